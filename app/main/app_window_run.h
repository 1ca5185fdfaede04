#pragma once

#include "main/tovira_frame.h"

#include <QtCore/QObject>

#include <memory>

// One run of the program with its window, made as the entry point makes it:
// the theme on the application, the frame started, and every termination
// request of the system (SIGTERM, SIGINT, SIGHUP; a console close or
// log-off on Windows) answered as the tray's quit answers it. At most one
// run watches the system's requests at a time.
class AppWindowRun : public QObject {
    Q_OBJECT

public:
    explicit AppWindowRun(AppFrameOptions options, QObject *parent = nullptr);
    // Stops watching the system's requests; the frame goes with the run.
    ~AppWindowRun() override;

    ToviraFrame &frame() { return *m_frame; }

Q_SIGNALS:
    // The run is over: the process ends with this code. Queued, so that the
    // frame has finished its own work when it arrives.
    void finished(int code);

private:
    std::unique_ptr<ToviraFrame> m_frame;
    bool m_watching = false;
};
