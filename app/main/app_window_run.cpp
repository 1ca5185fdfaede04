#include "main/app_window_run.h"

#include "core/errors.h"
#include "platform/termination_requests.h"
#include "theme/tovira_desktop_theme.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtCore/QPointer>
#include <QtWidgets/QApplication>

#include <optional>

namespace {

// Starts the frame; a run that must end at once (another instance runs)
// ends with its code.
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

AppWindowRun::AppWindowRun(AppFrameOptions options, QObject *parent)
    : QObject(parent)
{
    if (auto *application = qobject_cast<QApplication *>(QCoreApplication::instance()))
        ToviraDesktopTheme::light().apply(*application);
    m_frame = std::make_unique<ToviraFrame>(std::move(options));
    connect(m_frame.get(), &ToviraFrame::exitRequested, this, &AppWindowRun::finished, Qt::QueuedConnection);
    // The request may arrive on a thread of the system's: it is handed to
    // the event loop, and it quits only a frame that still exists.
    QObject *loop = QCoreApplication::instance();
    QPointer<ToviraFrame> target(m_frame.get());
    m_watching = watchTerminationRequests([loop, target] {
        QMetaObject::invokeMethod(
            loop,
            [target] {
                if (target)
                    target->requestQuit();
            },
            Qt::QueuedConnection);
    });
    startFrame(target);
}

AppWindowRun::~AppWindowRun()
{
    if (m_watching)
        stopWatchingTerminationRequests();
}
