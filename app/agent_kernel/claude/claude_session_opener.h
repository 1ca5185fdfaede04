#pragma once

#include "agent_kernel/claude/claude_session_state.h"
#include "agent_kernel/claude/claude_session_table.h"
#include "agent_kernel/kernel_turn.h"
#include "core/json.h"
#include "core/lifetime.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <memory>

class AcpAgentConnection;
class AgentDiagnosticLogService;
class ClaudeAccount;
class Clock;
class DevinAcpError;
class DevinSessionStore;

// Binds chat sessions to agent sessions of the running agent: the stored
// agent session resumed (else loaded), else a new one whose binding is
// stored, each put into the agent's most permissive mode it offers; and sets
// a session's configuration options.
class ClaudeSessionOpener {
public:
    using StatePointer = std::shared_ptr<ClaudeSessionState>;

    ClaudeSessionOpener(AcpAgentConnection &connection, ClaudeSessionTable &sessions, ClaudeAccount &account,
                        std::shared_ptr<DevinSessionStore> store, AgentDiagnosticLogService &log, Clock &clock,
                        QString component);
    ClaudeSessionOpener(const ClaudeSessionOpener &) = delete;
    ClaudeSessionOpener &operator=(const ClaudeSessionOpener &) = delete;

    // The session's bound state, else a newly bound one. An agent that wants
    // a sign-in fails it with the hint for the user.
    QCoro::Task<StatePointer> ensureSession(KernelTurnRequest request);
    // False when the agent refused the value (recorded); the options the
    // agent answered with replace the state's.
    QCoro::Task<bool> setConfigOption(StatePointer state, QString configId, QString value);
    // Work resumed after the kernel was disposed fails with its StateError.
    void close() { m_closed = true; }

private:
    void bindState(const QString &sessionId, const StatePointer &state, const Json &answer);
    QCoro::Task<void> applyPermissionMode(StatePointer state);
    void requireOpen(const LifetimeToken &alive) const;
    // An agent that wants a sign-in: the account status is read anew, and
    // the failure is the hint for the user.
    void failOnSignInRefusal(const DevinAcpError &error);
    void logEvent(const QString &event, const Json &fields, const QString &sessionId = {});

    AcpAgentConnection &m_connection;
    ClaudeSessionTable &m_sessions;
    ClaudeAccount &m_account;
    std::shared_ptr<DevinSessionStore> m_store;
    AgentDiagnosticLogService &m_log;
    Clock &m_clock;
    const QString m_component;
    bool m_closed = false;

    // Last: destroyed first.
    Lifetime m_lifetime;
};
