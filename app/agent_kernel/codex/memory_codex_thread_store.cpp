/*
 * Keeps the bindings in one hash that ends with the object; read and remove trim the id they look
 * up and write does not, so a binding is found only under an id without surrounding blanks.
 */
#include "agent_kernel/codex/memory_codex_thread_store.h"

QCoro::Task<std::optional<CodexThreadBinding>> MemoryCodexThreadStore::read(QString sessionId)
{
    const auto it = m_bindings.constFind(sessionId.trimmed());
    if (it == m_bindings.cend())
        co_return std::nullopt;
    co_return it.value();
}

QCoro::Task<void> MemoryCodexThreadStore::write(CodexThreadBinding binding)
{
    const QString key = binding.sessionId;
    m_bindings.insert(key, std::move(binding));
    co_return;
}

QCoro::Task<void> MemoryCodexThreadStore::remove(QString sessionId)
{
    m_bindings.remove(sessionId.trimmed());
    co_return;
}
