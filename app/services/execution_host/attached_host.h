#pragma once

#include "core/lifetime.h"

#include <QtCore/QString>

#include <functional>

class ExecutionHostState;

// The execution host as the reply turns see it: its shared state, usable
// while the host's token lives. Empty until the host attaches.
class AttachedHost {
public:
    void attach(ExecutionHostState &state, LifetimeToken alive);

    // Not attached yet, or the host is gone.
    bool gone() const { return !m_state || !m_alive; }
    // throwExecutionHostGone once gone.
    ExecutionHostState &state() const;
    LifetimeToken token() const { return m_alive; }
    // True once the host is gone or the command's cancel flag is set.
    bool isCancelled(const QString &commandId) const;
    // A kernel request's cancel test: isCancelled of the command, also after
    // this object is gone.
    std::function<bool()> cancelTestFor(const QString &commandId) const;

private:
    ExecutionHostState *m_state = nullptr;
    LifetimeToken m_alive;
};
