#pragma once

#include "core/broadcast.h"
#include "providers/shell/shell_services.h"
#include "services/desktop_update/app_update_info.h"

#include <QtCore/QMetaObject>
#include <QtCore/QPointer>

#include <functional>

class ApiService;
class DesktopUpdateService;
class ToviraLocalizationsContext;
class QWidget;
enum class DesktopUpdateState;

// How the main screen's prompt reads a state of the desktop update service:
// an up-to-date or paused service offers nothing and is not busy, so both
// read as idle.
ShellUpdateState shellUpdateStateOf(DesktopUpdateState state);

// Shows the update dialog over the service's record, modal to `parent`, and
// completes when it closes (or goes with its parent). The service's
// dialog-open flag is cleared then, even when nobody is left to await it, so
// that a screen gone meanwhile cannot keep every later prompt away.
QCoro::Task<void> runShellDesktopUpdateDialog(DesktopUpdateService &service, AppUpdateInfo update,
                                              ToviraLocalizationsContext &l10n, QPointer<QWidget> parent);

// The process's desktop update service as the main screen's update prompt
// reads it. The service and the API client are not owned and must outlive
// this object; the general settings page shows the same service, so the
// dialog-open flag is the service's own.
class ShellDesktopUpdates final : public ShellUpdateService {
public:
    // Opens the update dialog for the held record and completes when it
    // closes.
    using ShowDialog = std::function<QCoro::Task<void>(DesktopUpdateService &service, AppUpdateInfo update)>;

    ShellDesktopUpdates(DesktopUpdateService &service, ApiService &api, ShowDialog showDialog);
    ~ShellDesktopUpdates() override;
    ShellDesktopUpdates(const ShellDesktopUpdates &) = delete;
    ShellDesktopUpdates &operator=(const ShellDesktopUpdates &) = delete;

    ShellUpdateState state() const override;
    bool hasUpdateInfo() const override;
    bool dialogVisible() const override;
    void setDialogVisible(bool visible) override;
    QCoro::Task<bool> checkForUpdate() override;
    QCoro::Task<void> showDialog() override;
    Broadcast<ShellUpdateState> &changes() override { return m_changes; }

private:
    DesktopUpdateService &m_service;
    ApiService &m_api;
    ShowDialog m_showDialog;
    // Queued: the general settings page's manual check marks its dialog open
    // right after the check returns, in the same turn of the loop that
    // announced "available"; heard synchronously, the prompt would open a
    // second dialog beside the page's.
    Broadcast<ShellUpdateState> m_changes{BroadcastDelivery::queued};
    QMetaObject::Connection m_stateConnection;
};
