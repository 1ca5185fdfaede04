#pragma once

#include "agent_kernel/acp/devin_session_store.h"

#include <QtCore/QMap>

// Bindings in memory only, for runs that must leave no trace on disk (the
// kernel self-test). It checks nothing: read gives whatever was put under
// the trimmed id.
class MemoryDevinSessionStore final : public DevinSessionStore {
public:
    using Bindings = QMap<QString, DevinSessionBinding>;

    // Starts with the bindings given, keyed by chat session id.
    explicit MemoryDevinSessionStore(Bindings bindings = {});

    QCoro::Task<std::optional<DevinSessionBinding>> read(QString sessionId) override;
    QCoro::Task<void> write(DevinSessionBinding binding) override;
    QCoro::Task<void> remove(QString sessionId) override;

    const Bindings &bindings() const { return m_bindings; }

private:
    Bindings m_bindings;
};
