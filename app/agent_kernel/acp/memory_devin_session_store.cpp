/*
 * Keeps bindings in a map for the life of the object, with coroutines that finish without waiting
 * on anything.
 */
#include "agent_kernel/acp/memory_devin_session_store.h"

MemoryDevinSessionStore::MemoryDevinSessionStore(Bindings bindings)
    : m_bindings(std::move(bindings))
{
}

QCoro::Task<std::optional<DevinSessionBinding>> MemoryDevinSessionStore::read(QString sessionId)
{
    const auto it = m_bindings.constFind(sessionId.trimmed());
    if (it == m_bindings.cend())
        co_return std::nullopt;
    co_return it.value();
}

QCoro::Task<void> MemoryDevinSessionStore::write(DevinSessionBinding binding)
{
    // Copied first, so that the key does not depend on the binding moved in the same call.
    const QString sessionId = binding.sessionId;
    m_bindings.insert(sessionId, std::move(binding));
    co_return;
}

QCoro::Task<void> MemoryDevinSessionStore::remove(QString sessionId)
{
    m_bindings.remove(sessionId.trimmed());
    co_return;
}
