#pragma once

#include "agent_kernel/agent_kernel.h"
#include "agent_kernel/kernel_event.h"
#include "core/json.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <functional>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

// A kernel driven by the test: every accepted turn is kept with its request
// and handle; events are published when the test (or the turn script) says
// so, and a turn ends when its completion is completed.
class ScriptedAgentKernel final : public AgentKernel {
public:
    struct Turn {
        KernelTurnRequest request;
        KernelTurnHandle handle;
    };
    // Runs on the event loop right after a turn was accepted: the place to
    // publish the turn's events and complete it.
    using TurnScript = std::function<void(ScriptedAgentKernel &kernel, const Turn &turn)>;

    explicit ScriptedAgentKernel(AiKernel kernel = AiKernel::codex);

    AiKernel kind;
    TurnScript script;
    // Raised by startTurn instead of accepting.
    std::optional<QString> startFailure;
    // A turn's id is this prefix and the request's command id.
    QString turnIdPrefix = QStringLiteral("turn-");
    QList<Turn> turns;
    QStringList interrupted;
    // The answers to approval requests: engine request key and response.
    QList<std::pair<QString, Json>> approvalAnswers;

    // An event of this kernel; the creation time is fixed by `second` so that
    // message ids are stable.
    KernelEvent event(KernelEventKind kind, const QString &sessionId, const QString &turnId,
                      KernelEvent::Details details = {}) const;
    void publish(const KernelEvent &event) { events().publish(event); }
    void ask(const KernelApprovalRequest &request) { approvalRequests().publish(request); }

    QCoro::Task<void> start() override;
    QCoro::Task<KernelTurnHandle> startTurn(KernelTurnRequest request) override;
    QCoro::Task<void> interruptTurn(QString threadId, QString turnId) override;
    QCoro::Task<void> respondToApproval(QString engineRequestKey, JsonObject response) override;
};
