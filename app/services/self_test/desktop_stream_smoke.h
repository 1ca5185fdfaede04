#pragma once

#include "core/environment.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>

class Clock;
class SelfTestDesktopLogin;

// What the program gives the stream self-test.
struct DesktopStreamSmokeSetup {
    EnvironmentMap environment;
    QString cloudBaseUrl;
    Clock *clock = nullptr;
    // The stored sign-in of this desktop.
    std::function<std::unique_ptr<SelfTestDesktopLogin>()> login;
    // The whole run's limit: a run that passes it fails in the stage it
    // reached.
    std::chrono::milliseconds deadline = std::chrono::seconds(900);
};

// The stream self-test as "KELVRA_DESKTOP_STREAM_SMOKE_TEST"
// "desktop_to_backend" asks: a reply of 96 chunks and its final message
// pushed through a durable agent-event queue of its own over a client that
// loses some pushes before sending and some answers after the cloud
// committed them, in an isolated diagnostic session that is deleted at the
// end; then the cloud's history, its live broadcast and the injected faults
// are checked. The result document goes to
// "KELVRA_DESKTOP_STREAM_SMOKE_RESULT_PATH" or the user's temporary folder.
// Gives the exit code: 0 when the document says ok.
QCoro::Task<int> runDesktopStreamSmoke(DesktopStreamSmokeSetup setup);
