/*
 * Hands out a session's relay from the cache, or makes it through a single flight keyed by session
 * id, so callers that overlap wait for the same start. A relay enters the cache once its making
 * has succeeded.
 */
#include "services/execution_host/relay/kernel_relay_pool.h"

#include "services/execution_host/relay/codex_event_relay_service.h"
#include "services/execution_host/owner_gone.h"

KernelRelayPool::KernelRelayPool(RelayMaker make)
    : m_make(std::move(make))
{
}

QCoro::Task<KernelRelayPool::Relay> KernelRelayPool::relayFor(QString sessionId)
{
    if (const auto cached = m_relays.constFind(sessionId); cached != m_relays.cend())
        co_return cached.value();
    // A second command of the session arriving while the first makes the
    // relay shares it: two relays would show every live message twice.
    const auto make = [this, sessionId] { return makeRelay(sessionId); };
    QCoro::Task<Relay> starting = m_starting.run(sessionId, make);
    co_return co_await std::move(starting);
}

QCoro::Task<KernelRelayPool::Relay> KernelRelayPool::makeRelay(QString sessionId)
{
    // Taken before the wait, because the pool may be destroyed during it; touching m_relays
    // afterwards would then reach a dead object.
    const LifetimeToken alive = m_lifetime.token();
    QCoro::Task<Relay> making = m_make(sessionId);
    const Relay relay = co_await std::move(making);
    if (!alive)
        throwReplyDispatchGone();
    m_relays.insert(sessionId, relay);
    co_return relay;
}

QList<KernelRelayPool::Relay> KernelRelayPool::take()
{
    const QList<Relay> taken = m_relays.values();
    m_relays.clear();
    return taken;
}

QCoro::Task<void> KernelRelayPool::disposeAll(QList<Relay> relays)
{
    // Relays are disposed one after another, in the list's order.
    for (const Relay &relay : relays)
        co_await relay->dispose();
}
