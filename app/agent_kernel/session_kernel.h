#pragma once

#include "agent_kernel/agent_kernel.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

// A kernel that serves one chat session inside a SessionScopedKernel: an ACP
// adapter made for that session alone. Only the operations its owner's
// callbacks need beyond AgentKernel are here.
class SessionKernel : public AgentKernel {
public:
    // Marks the kernel disposed and stops it: pending turns complete with the
    // status "cancelled" and its agent process is closed.
    virtual QCoro::Task<void> dispose() = 0;
    // Drops the kernel's state of that chat session and its stored native
    // session binding.
    virtual QCoro::Task<void> forgetSession(QString sessionId) = 0;

protected:
    SessionKernel() = default;
};
