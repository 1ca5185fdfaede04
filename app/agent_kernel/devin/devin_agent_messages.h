#pragma once

#include "agent_kernel/devin/devin_session_state.h"
#include "agent_kernel/devin/devin_session_table.h"
#include "agent_kernel/devin/devin_work_mode.h"
#include "agent_kernel/kernel_event.h"
#include "agent_kernel/kernel_model_option.h"
#include "core/json.h"
#include "core/json_value.h"
#include "core/lifetime.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <functional>
#include <memory>

class AcpAgentConnection;
class AgentDiagnosticLogService;
class DevinAcpClient;
class DevinSessionConfigurator;
struct AcpSessionUpdate;
struct JsonRpcServerRequest;

// Where the Devin adapter takes what its agent's messages lead to.
struct DevinAgentMessageSinks {
    // A kernel event to publish.
    std::function<void(KernelEvent event)> publish;
    // The agent said that the session's context window is full: its running
    // turn ends.
    std::function<void(DevinSessionState &state)> contextFull;
    // A model catalogue the agent reported for one of its sessions.
    std::function<void(const QList<KernelModelOption> &models)> catalogue;
    // A sign of life from the agent for the session of the state.
    std::function<void(DevinSessionState &state)> activity;
};

// What the Devin agent sends on its own: session updates become kernel
// events, permission requests are answered at once in the work mode (the
// adapter publishes no approval request), and file requests are served
// inside the bound session's folders. Answers are not waited for.
class DevinAgentMessages {
public:
    DevinAgentMessages(const DevinSessionTable &sessions, AcpAgentConnection &connection,
                       DevinSessionConfigurator &configurator, AgentDiagnosticLogService &log, QString component,
                       DevinAcpWorkMode workMode, DevinAgentMessageSinks sinks);
    DevinAgentMessages(const DevinAgentMessages &) = delete;
    DevinAgentMessages &operator=(const DevinAgentMessages &) = delete;

    void handleSessionUpdate(const AcpSessionUpdate &update);
    // Given the client the request came on, held weakly: an answer to an
    // agent that was replaced goes nowhere.
    void answerRequest(const std::weak_ptr<DevinAcpClient> &client, const JsonRpcServerRequest &request);

private:
    using ClientPointer = std::shared_ptr<DevinAcpClient>;

    void noteActivity(const QString &acpSessionId);
    void handleConfigOptionUpdate(const std::shared_ptr<DevinSessionState> &state, const Json &configOptions);
    void handlePermissionRequest(const ClientPointer &client, const JsonRpcServerRequest &request);
    void handleFsRead(const ClientPointer &client, const JsonRpcServerRequest &request);
    void handleFsWrite(const ClientPointer &client, const JsonRpcServerRequest &request);
    void answer(const ClientPointer &client, const JsonValue &id, const Json &result);
    void answerError(const ClientPointer &client, const JsonValue &id, qint64 code, const QString &message);
    void record(const QString &event, const Json &fields, const QString &sessionId);

    const DevinSessionTable &m_sessions;
    AcpAgentConnection &m_connection;
    DevinSessionConfigurator &m_configurator;
    AgentDiagnosticLogService &m_log;
    const QString m_component;
    const DevinAcpWorkMode m_workMode;
    DevinAgentMessageSinks m_sinks;

    // Last: destroyed first.
    Lifetime m_lifetime;
};
