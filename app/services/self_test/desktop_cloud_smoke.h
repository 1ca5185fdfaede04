#pragma once

#include "core/environment.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>

class ApiService;
class Clock;
class SelfTestDesktopLogin;

// What the program gives the cloud development self-test.
struct DesktopCloudSmokeSetup {
    EnvironmentMap environment;
    QString cloudBaseUrl;
    Clock *clock = nullptr;
    // The stored sign-in; asked for only when the environment gives no token.
    std::function<std::unique_ptr<SelfTestDesktopLogin>()> login;
    // The outbox's client message id for a session.
    std::function<QString(const QString &sessionId)> clientMessageId;
};

// Runs the cloud development self-test as "KELVRA_HEADLESS_SMOKE_TEST"
// "cloud_development" asks: the probe turn (or, with
// "KELVRA_HEADLESS_CLOUD_RECOVERY_ONLY", only the recovery), its result
// document written to "KELVRA_HEADLESS_RESULT_PATH" or the user's temporary
// folder. Gives the exit code: 0 when the document says ok.
QCoro::Task<int> runDesktopCloudSmoke(DesktopCloudSmokeSetup setup);

// Waits, at most 45 s, reading every 500 ms, until the command is
// "executed", "failed", "cancelled" or "expired". TimeoutError "cloud
// recovery did not finish the active command" at the deadline.
QCoro::Task<void> waitForCloudCommandTerminal(ApiService &api, QString commandId, Clock &clock);
