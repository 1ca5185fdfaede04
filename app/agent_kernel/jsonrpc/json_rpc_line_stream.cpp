/*
 * Carries a stream's lines, refusals and end as events of one synchronous broadcast, which keeps
 * them in the order they were added. Each listener's three callbacks are folded into one that
 * picks by the event's kind. The first call to listen also runs the hook, which therefore has to
 * be set before it.
 */
#include "agent_kernel/jsonrpc/json_rpc_line_stream.h"

BroadcastSubscription JsonRpcLineStream::listen(std::function<void(const QString &line)> onLine,
                                                std::function<void(const JsonRpcRefusedLine &line)> onRefused,
                                                std::function<void()> onEnd)
{
    BroadcastSubscription subscription =
        m_events.listen([onLine = std::move(onLine), onRefused = std::move(onRefused),
                         onEnd = std::move(onEnd)](const Event &event) {
            switch (event.kind) {
            case Kind::line:
                // Called without a check, unlike the other two: a listener must give onLine.
                onLine(event.text);
                break;
            case Kind::refused:
                if (onRefused)
                    onRefused(JsonRpcRefusedLine{event.text, event.bytes});
                break;
            case Kind::end:
                if (onEnd)
                    onEnd();
                break;
            }
        });
    // The listener is already subscribed here, so lines the hook adds at once reach it. The flag
    // is set before the hook runs, so a listen made from inside it does not run it again.
    if (!m_listened) {
        m_listened = true;
        if (m_onFirstListen)
            m_onFirstListen();
    }
    return subscription;
}

void JsonRpcLineStream::addLine(const QString &line)
{
    m_events.publish(Event{line, Kind::line});
}

void JsonRpcLineStream::addRefused(const QString &reason, const QByteArray &bytes)
{
    m_events.publish(Event{reason, Kind::refused, bytes});
}

void JsonRpcLineStream::addEnd()
{
    m_events.publish(Event{QString(), Kind::end});
}

void JsonRpcLineStream::setOnFirstListen(std::function<void()> onFirstListen)
{
    m_onFirstListen = std::move(onFirstListen);
}
