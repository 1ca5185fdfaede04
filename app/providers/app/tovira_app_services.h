#pragma once

#include "core/broadcast.h"
#include "providers/app/app_sign_in_state.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <exception>

// What the application root's state asks of the process: the composition
// roots behind one narrow interface, so that the state runs in tests without
// them.
class ToviraAppServices {
public:
    virtual ~ToviraAppServices() = default;

    virtual AppSignInState signInState() const = 0;
    // Notified after every change of the sign-in (load, sign-in, sign-out,
    // token refresh).
    virtual Broadcast<AppSignInState> &signInChanged() = 0;

    // Registers this device with the cloud under the current access token;
    // fails with DeviceRevokedException when the cloud revoked the device.
    virtual QCoro::Task<void> registerCurrentDevice() = 0;
    // Signs out; the sign-in state then notifies.
    virtual QCoro::Task<void> logout() = 0;

    // The general setting "general.minimize_to_tray".
    virtual bool minimizeToTrayEnabled() const = 0;

    virtual QCoro::Task<void> startExecutionHost() = 0;
    // Stops every service of the process and its children (agents,
    // servers), bounded by its own deadline; never fails.
    virtual QCoro::Task<void> stopForQuit() = 0;
    // Ends the event loop with the code.
    virtual void exitProcess(int code) = 0;

    // A push wake hint arrived: account sync looks for news.
    virtual void wakeAccountSync() = 0;
    // The application came back to the foreground: catch up the sync, wake
    // the diagnostic uploader, refresh the Codex account, look for a Codex
    // runtime update. Not awaited by the root.
    virtual QCoro::Task<void> resumeReactions() = 0;

    // A failure the root ignores by design, kept in the diagnostic log.
    virtual void recordIgnoredFailure(const QString &event, std::exception_ptr failure) = 0;
};
