#pragma once

#include "core/broadcast.h"

#include <QtCore/QString>

#include <functional>

// A line of a child's output that could not be taken as text: its bytes are
// not valid UTF-8, or it is longer than the stream's limit.
struct JsonRpcRefusedLine {
    QString reason;
    // What is kept of its bytes (the start of a line over the limit), for a
    // reader that still looks into it.
    QByteArray bytes;
};

// The text lines of one output stream of a child process, the lines it
// refused and its end. A refused line stands alone: the lines after it come
// as usual. Delivery is synchronous: lines reach the listeners in the order
// the child wrote them, and before the child's exit is reported.
class JsonRpcLineStream {
public:
    [[nodiscard]] BroadcastSubscription listen(std::function<void(const QString &line)> onLine,
                                               std::function<void(const JsonRpcRefusedLine &line)> onRefused = {},
                                               std::function<void()> onEnd = {});

    void addLine(const QString &line);
    void addRefused(const QString &reason, const QByteArray &bytes = {});
    // Nothing follows: the child closed the stream.
    void addEnd();

    bool hasListeners() const { return m_events.hasListeners(); }
    // Runs once, when the first listener subscribes. A transport starts
    // reading only then, so that nothing the child writes early is lost.
    void setOnFirstListen(std::function<void()> onFirstListen);

private:
    enum class Kind { line, refused, end };
    struct Event {
        QString text;
        Kind kind = Kind::line;
        QByteArray bytes{};
    };
    Broadcast<Event> m_events{BroadcastDelivery::synchronous};
    std::function<void()> m_onFirstListen;
    bool m_listened = false;
};
