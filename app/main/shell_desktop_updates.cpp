/*
 * Adapts the desktop update service to the interface the main screen's prompt reads, and runs the
 * update dialog. Queries and the dialog-open flag go straight to the service, so no copy here can
 * fall out of step with it. Its state signal is translated and published through the queued
 * broadcast. Showing the dialog is left to a callable passed in at construction, which receives
 * the service and its current record.
 */
#include "main/shell_desktop_updates.h"

#include "dialogs/asked_dialog.h"

#include "core/completer.h"
#include "dialogs/desktop_update_dialog.h"
#include "services/desktop_update/desktop_update_service.h"

#include <QtWidgets/QWidget>

ShellUpdateState shellUpdateStateOf(DesktopUpdateState state)
{
    switch (state) {
    case DesktopUpdateState::checking:
        return ShellUpdateState::checking;
    case DesktopUpdateState::available:
        return ShellUpdateState::available;
    case DesktopUpdateState::downloading:
        return ShellUpdateState::downloading;
    case DesktopUpdateState::verifying:
        return ShellUpdateState::verifying;
    case DesktopUpdateState::readyToInstall:
        return ShellUpdateState::readyToInstall;
    case DesktopUpdateState::installing:
        return ShellUpdateState::installing;
    case DesktopUpdateState::error:
        return ShellUpdateState::failed;
    case DesktopUpdateState::idle:
    case DesktopUpdateState::upToDate:
    case DesktopUpdateState::paused:
        break;
    }
    return ShellUpdateState::idle;
}

QCoro::Task<void> runShellDesktopUpdateDialog(DesktopUpdateService &service, AppUpdateInfo update,
                                              ToviraLocalizationsContext &l10n, QPointer<QWidget> parent)
{
    // The wait can outlast the service, so the reference is not used after it. The guarded pointer
    // reads null once the service is destroyed, and then there is no flag left to clear.
    QPointer<DesktopUpdateService> guardedService(&service);
    auto *dialog = new DesktopUpdateDialog(service, std::move(update), l10n, parent);
    dialog->setObjectName(QStringLiteral("shellDesktopUpdateDialog"));
    const DialogAnswer closed = co_await askDialog(dialog);
    if (guardedService)
        guardedService->setDialogOpen(false);
}

ShellDesktopUpdates::ShellDesktopUpdates(DesktopUpdateService &service, ApiService &api, ShowDialog showDialog)
    : m_service(service)
    , m_api(api)
    , m_showDialog(std::move(showDialog))
{
    // The lambda captures this without a receiver object, so Qt cannot end the connection when
    // this object goes. The destructor does it through the kept handle; otherwise a later state
    // change would publish through a destroyed object.
    m_stateConnection = QObject::connect(&service, &DesktopUpdateService::stateChanged,
                                         [this](DesktopUpdateState state) { m_changes.publish(shellUpdateStateOf(state)); });
}

ShellDesktopUpdates::~ShellDesktopUpdates()
{
    QObject::disconnect(m_stateConnection);
}

ShellUpdateState ShellDesktopUpdates::state() const
{
    return shellUpdateStateOf(m_service.state());
}

bool ShellDesktopUpdates::hasUpdateInfo() const
{
    return m_service.update().has_value();
}

bool ShellDesktopUpdates::dialogVisible() const
{
    return m_service.isDialogOpen();
}

void ShellDesktopUpdates::setDialogVisible(bool visible)
{
    m_service.setDialogOpen(visible);
}

QCoro::Task<bool> ShellDesktopUpdates::checkForUpdate()
{
    // Nothing of this object is touched after the wait.
    const std::optional<AppUpdateInfo> found = co_await m_service.checkForUpdate(m_api);
    co_return found.has_value();
}

QCoro::Task<void> ShellDesktopUpdates::showDialog()
{
    // With no callable or no held record this completes at once, showing nothing.
    if (!m_showDialog || !m_service.update())
        co_return;
    QCoro::Task<void> shown = m_showDialog(m_service, *m_service.update());
    co_await std::move(shown);
}
