#pragma once

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <optional>

// An update of the desktop application that the cloud offers.
struct DesktopUpdateOffer {
    QString version;
    QString notes;
    // A forced update's dialog cannot be dismissed.
    bool forced = false;

    friend bool operator==(const DesktopUpdateOffer &, const DesktopUpdateOffer &) = default;
};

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
    virtual QCoro::Task<std::optional<DesktopUpdateOffer>> checkForUpdate() = 0;
    virtual Outcome outcome() const = 0;
    // The text of the service's last error.
    virtual QString errorMessage() const = 0;
    virtual void setDialogOpen(bool open) = 0;
};
