/*
 * Hands out one event relay per session, made on first demand. Callers that arrive during the
 * making wait on the same Completer, which passes them its relay or its failure. A failed making
 * is forgotten, so a later call starts afresh. take empties the pool of finished relays, which
 * disposeAll can then dispose.
 */
#include "services/execution_host/kernel_relay_pool.h"

#include "core/errors.h"
#include "services/execution_host/codex_event_relay_service.h"

KernelRelayPool::KernelRelayPool(RelayMaker make)
    : m_make(std::move(make))
{
}

QCoro::Task<KernelRelayPool::Relay> KernelRelayPool::relayFor(QString sessionId)
{
    if (const auto cached = m_relays.constFind(sessionId); cached != m_relays.cend())
        co_return cached.value();
    if (const auto starting = m_starting.constFind(sessionId); starting != m_starting.cend()) {
        // A second command of the session arriving while the first makes the
        // relay shares it: two relays would show every live message twice.
        const Completer<Relay> pending = starting.value();
        co_return co_await pending;
    }
    const LifetimeToken alive = m_lifetime.token();
    const Completer<Relay> made;
    // Registered before the maker runs, so a call arriving during its wait finds this entry
    // instead of making a second relay.
    m_starting.insert(sessionId, made);
    Relay relay;
    try {
        QCoro::Task<Relay> making = m_make(sessionId);
        relay = co_await std::move(making);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (alive)
            m_starting.remove(sessionId);
        made.completeError(failure);
        std::rethrow_exception(failure);
    }
    if (!alive) {
        // Waiters hold their own copy of the completer and still get an answer, though the pool's
        // maps must no longer be touched.
        made.completeError(StateError(QStringLiteral("reply dispatch is gone")));
        throw StateError(QStringLiteral("reply dispatch is gone"));
    }
    m_starting.remove(sessionId);
    m_relays.insert(sessionId, relay);
    made.complete(relay);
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
    for (const Relay &relay : relays)
        co_await relay->dispose();
}
