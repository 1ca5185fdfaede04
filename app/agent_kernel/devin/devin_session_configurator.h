#pragma once

#include "agent_kernel/devin/devin_session_state.h"
#include "agent_kernel/devin/devin_session_table.h"
#include "core/json.h"
#include "core/lifetime.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <memory>

class AcpAgentConnection;
class AgentDiagnosticLogService;

// Sets the options of the Devin agent's sessions: a configuration value
// such as the model, and the bypass work mode every session runs in. A
// refusal, or no answer, is recorded and read as "not set", never raised.
class DevinSessionConfigurator {
public:
    // `sessions` names the chat session in the records.
    DevinSessionConfigurator(AcpAgentConnection &connection, const DevinSessionTable &sessions,
                             AgentDiagnosticLogService &log, QString component);
    DevinSessionConfigurator(const DevinSessionConfigurator &) = delete;
    DevinSessionConfigurator &operator=(const DevinSessionConfigurator &) = delete;

    // Puts the session into the bypass mode that `config` (a session's
    // answer or its configuration update) offers, as a config option, else
    // as a mode. Single-flight per session: a call while one runs waits for
    // it and leaves its own configuration unread.
    QCoro::Task<void> configureBypassMode(std::shared_ptr<DevinSessionState> state, Json config);
    // False (recorded) when the agent refuses or does not answer.
    QCoro::Task<bool> setConfigOption(QString acpSessionId, QString configId, QString value);

private:
    QCoro::Task<void> configureBypassModeInternal(std::shared_ptr<DevinSessionState> state, Json config);
    void record(const QString &event, const Json &fields, const QString &sessionId = {});

    AcpAgentConnection &m_connection;
    const DevinSessionTable &m_sessions;
    AgentDiagnosticLogService &m_log;
    const QString m_component;

    // Last: destroyed first.
    Lifetime m_lifetime;
};
