#pragma once

#include "agent_kernel/kernel_account.h"
#include "agent_kernel/kernel_model_option.h"
#include "core/lifetime.h"

#include <QtCore/QList>

#include <qcoro/qcorotask.h>

class CodexAppServerConnection;

// The requests of the Codex kernel that are not about a turn: the account,
// sign-in and sign-out, the model list and the health check. The account
// read and the sign-in are tried once more on a new app server after the
// connection failed.
class CodexAccountRequests {
public:
    explicit CodexAccountRequests(CodexAppServerConnection &connection)
        : m_connection(connection)
    {
    }
    CodexAccountRequests(const CodexAccountRequests &) = delete;
    CodexAccountRequests &operator=(const CodexAccountRequests &) = delete;

    // Never fails: a failure gives the error state.
    QCoro::Task<KernelAccountStatus> accountStatus();
    QCoro::Task<KernelLoginChallenge> startLogin();
    QCoro::Task<void> logout();
    QCoro::Task<QList<KernelModelOption>> listModels();
    // Never fails: an app server that cannot be started or read is unhealthy.
    QCoro::Task<bool> healthCheck();

private:
    CodexAppServerConnection &m_connection;

    // Last: destroyed first.
    Lifetime m_lifetime;
};
