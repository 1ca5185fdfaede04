#pragma once

#include "core/broadcast.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <functional>

// The text lines of one output stream of the Codex app server, or the
// errors of that stream (such as malformed UTF-8). Delivery is synchronous:
// lines reach the listeners in the order the child wrote them, and before
// the child's exit is reported.
class CodexRpcLineStream {
public:
    [[nodiscard]] BroadcastSubscription listen(std::function<void(const QString &line)> onLine,
                                               std::function<void(const QString &error)> onError = {});

    void addLine(const QString &line);
    void addError(const QString &error);

    bool hasListeners() const { return m_events.hasListeners(); }
    // Runs once, when the first listener subscribes. A transport starts
    // reading only then, so that nothing the child writes early is lost.
    void setOnFirstListen(std::function<void()> onFirstListen);

private:
    struct Event {
        QString line;
        bool isError = false;
    };
    Broadcast<Event> m_events{BroadcastDelivery::synchronous};
    std::function<void()> m_onFirstListen;
    bool m_listened = false;
};

// The line-delimited standard streams of one Codex app-server process.
class CodexRpcTransport {
public:
    virtual ~CodexRpcTransport() = default;

    // Standard output, decoded as UTF-8 and split into lines.
    virtual CodexRpcLineStream &outputLines() = 0;
    // The same for standard error.
    virtual CodexRpcLineStream &errorLines() = 0;
    // The child's exit code, once it has ended. Any number of callers may
    // wait; it fails only when the transport is destroyed first.
    virtual QCoro::Task<int> exitCode() = 0;
    // Writes one line (a line feed is added) to the child's standard input.
    virtual QCoro::Task<void> writeLine(QString line) = 0;
    // Shuts the child down. Every call shares the first call's operation.
    virtual QCoro::Task<void> close() = 0;
};
