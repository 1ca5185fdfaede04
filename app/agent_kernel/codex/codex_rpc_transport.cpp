/*
 * Carries lines and stream errors through one broadcast, so listeners get both in the order they
 * were added.
 */
#include "agent_kernel/codex/codex_rpc_transport.h"

BroadcastSubscription CodexRpcLineStream::listen(std::function<void(const QString &line)> onLine,
                                                 std::function<void(const QString &error)> onError)
{
    BroadcastSubscription subscription = m_events.listen(
        [onLine = std::move(onLine), onError = std::move(onError)](const Event &event) {
            // An error without an onError callback is dropped; onLine has no such check and must
            // be callable.
            if (!event.isError)
                onLine(event.line);
            else if (onError)
                onError(event.line);
        });
    if (!m_listened) {
        // Set before the callback runs, so a nested listen() cannot start it twice. The
        // subscription already exists by then, so lines added by the callback reach this listener.
        m_listened = true;
        if (m_onFirstListen)
            m_onFirstListen();
    }
    return subscription;
}

void CodexRpcLineStream::addLine(const QString &line)
{
    m_events.publish(Event{line, false});
}

void CodexRpcLineStream::addError(const QString &error)
{
    m_events.publish(Event{error, true});
}

void CodexRpcLineStream::setOnFirstListen(std::function<void()> onFirstListen)
{
    m_onFirstListen = std::move(onFirstListen);
}
