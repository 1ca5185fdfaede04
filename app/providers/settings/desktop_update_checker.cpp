/*
 * Forwards the settings page's update questions to the desktop update service and narrows that
 * service's states to the three outcomes the page tells apart.
 */
#include "providers/settings/desktop_update_checker.h"

#include "services/desktop_update/desktop_update_service.h"

DesktopUpdateServiceChecker::DesktopUpdateServiceChecker(DesktopUpdateService &service, ApiService &api)
    : m_service(service)
    , m_api(api)
{
}

QCoro::Task<std::optional<AppUpdateInfo>> DesktopUpdateServiceChecker::checkForUpdate()
{
    // Hands the service's task straight on, so this method needs no coroutine frame of its own.
    return m_service.checkForUpdate(m_api);
}

DesktopUpdateChecker::Outcome DesktopUpdateServiceChecker::outcome() const
{
    switch (m_service.state()) {
    case DesktopUpdateState::error:
        return Outcome::error;
    case DesktopUpdateState::upToDate:
        return Outcome::upToDate;
    // States other than these two end up as the page's neutral "no update available" text.
    default:
        return Outcome::other;
    }
}

QString DesktopUpdateServiceChecker::errorMessage() const
{
    return m_service.buildErrorMessage();
}

void DesktopUpdateServiceChecker::setDialogOpen(bool open)
{
    m_service.setDialogOpen(open);
}
