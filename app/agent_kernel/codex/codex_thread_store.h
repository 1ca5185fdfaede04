#pragma once

#include "agent_kernel/codex/codex_thread_binding.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <optional>

// Where the Codex kernel keeps each chat session's thread binding.
class CodexThreadStore {
public:
    virtual ~CodexThreadStore() = default;

    // The binding of the session (the id is trimmed), or none.
    virtual QCoro::Task<std::optional<CodexThreadBinding>> read(QString sessionId) = 0;
    // Stores the binding under its session id, replacing the session's old one.
    virtual QCoro::Task<void> write(CodexThreadBinding binding) = 0;
    // Deletes the binding of the session (the id is trimmed), if any.
    virtual QCoro::Task<void> remove(QString sessionId) = 0;

protected:
    CodexThreadStore() = default;
    CodexThreadStore(const CodexThreadStore &) = delete;
    CodexThreadStore &operator=(const CodexThreadStore &) = delete;
};
