#pragma once

#include "core/broadcast.h"

#include <QtCore/QString>

#include <functional>

// The text lines of one output stream of a child process, the errors of that
// stream (such as malformed UTF-8) and its end. Delivery is synchronous:
// lines reach the listeners in the order the child wrote them, and before
// the child's exit is reported.
class JsonRpcLineStream {
public:
    [[nodiscard]] BroadcastSubscription listen(std::function<void(const QString &line)> onLine,
                                               std::function<void(const QString &error)> onError = {},
                                               std::function<void()> onEnd = {});

    void addLine(const QString &line);
    void addError(const QString &error);
    // Nothing follows: the child closed the stream.
    void addEnd();

    bool hasListeners() const { return m_events.hasListeners(); }
    // Runs once, when the first listener subscribes. A transport starts
    // reading only then, so that nothing the child writes early is lost.
    void setOnFirstListen(std::function<void()> onFirstListen);

private:
    enum class Kind { line, error, end };
    struct Event {
        QString text;
        Kind kind = Kind::line;
    };
    Broadcast<Event> m_events{BroadcastDelivery::synchronous};
    std::function<void()> m_onFirstListen;
    bool m_listened = false;
};
