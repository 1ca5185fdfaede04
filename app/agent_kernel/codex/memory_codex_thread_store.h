#pragma once

#include "agent_kernel/codex/codex_thread_store.h"

#include <QtCore/QHash>

// Bindings in memory only, for runs that must leave no trace on disk. It
// checks nothing: a binding is kept exactly as it was written.
class MemoryCodexThreadStore final : public CodexThreadStore {
public:
    MemoryCodexThreadStore() = default;

    QCoro::Task<std::optional<CodexThreadBinding>> read(QString sessionId) override;
    // Keyed by the binding's session id as it stands, untrimmed.
    QCoro::Task<void> write(CodexThreadBinding binding) override;
    QCoro::Task<void> remove(QString sessionId) override;

private:
    QHash<QString, CodexThreadBinding> m_bindings;
};
