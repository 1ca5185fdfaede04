#include "main/app_main.h"

#include "core/environment.h"
#include "core/errors.h"
#include "main/self_test_switch.h"
#include "main/tovira_frame.h"
#include "platform/open_file_limit.h"
#include "platform/termination_requests.h"
#include "theme/tovira_desktop_theme.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtCore/QPointer>
#include <QtWidgets/QApplication>

#include <optional>

namespace {

// Starts the frame; a run that must end at once (another instance runs)
// ends the event loop with its code.
QCoro::Task<void> startFrame(QPointer<ToviraFrame> frame)
{
    std::optional<int> exitNow;
    try {
        exitNow = co_await frame->start();
    } catch (...) {
        printFailure(QStringLiteral("[main] start-up failed: "), std::current_exception());
        exitNow = 1;
    }
    if (frame && exitNow)
        Q_EMIT frame->exitRequested(*exitNow);
}

} // namespace

int appMain(const QStringList &arguments)
{
    // Before any listener opens: its connections are capped, but the cap is
    // only safe with room above it for the program's files.
    raiseOpenFileLimit();
    // A self-test runs alone, before any window, instance check or service.
    const SelfTestSwitch selfTest = selectedSelfTest(currentEnvironment());
    if (selfTest != SelfTestSwitch::none)
        return runSelfTest(selfTest);

    if (auto *application = qobject_cast<QApplication *>(QCoreApplication::instance()))
        ToviraDesktopTheme::light().apply(*application);
    ToviraFrame frame(AppFrameOptions::forCurrentUser(arguments));
    QObject::connect(&frame, &ToviraFrame::exitRequested, QCoreApplication::instance(),
                     [](int code) { QCoreApplication::exit(code); }, Qt::QueuedConnection);
    QObject *loop = QCoreApplication::instance();
    QPointer<ToviraFrame> target(&frame);
    watchTerminationRequests([loop, target] {
        QMetaObject::invokeMethod(
            loop,
            [target] {
                if (target)
                    target->requestQuit();
            },
            Qt::QueuedConnection);
    });
    startFrame(target);
    const int code = QCoreApplication::exec();
    stopWatchingTerminationRequests();
    return code;
}
