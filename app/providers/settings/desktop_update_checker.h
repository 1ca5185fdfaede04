#pragma once

#include "services/desktop_update/app_update_info.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <optional>

class ApiService;
class DesktopUpdateService;

// What the settings ask of the desktop update service: a manual check, the
// service's outcome when there was nothing to offer, and the flag that keeps
// the shell from opening a second update dialog.
class DesktopUpdateChecker {
public:
    enum class Outcome {
        upToDate,
        error,
        other,
    };

    virtual ~DesktopUpdateChecker() = default;
    virtual QCoro::Task<std::optional<AppUpdateInfo>> checkForUpdate() = 0;
    virtual Outcome outcome() const = 0;
    // The text of the service's last error.
    virtual QString errorMessage() const = 0;
    virtual void setDialogOpen(bool open) = 0;
    // The service the update dialog drives; none in tests of the page alone.
    virtual DesktopUpdateService *service() const = 0;
};

// The checker over the process's desktop update service, checking with the
// given API client. Neither is owned.
class DesktopUpdateServiceChecker : public DesktopUpdateChecker {
public:
    DesktopUpdateServiceChecker(DesktopUpdateService &service, ApiService &api);

    QCoro::Task<std::optional<AppUpdateInfo>> checkForUpdate() override;
    Outcome outcome() const override;
    QString errorMessage() const override;
    void setDialogOpen(bool open) override;
    DesktopUpdateService *service() const override { return &m_service; }

private:
    DesktopUpdateService &m_service;
    ApiService &m_api;
};
