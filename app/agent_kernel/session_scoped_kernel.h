#pragma once

#include "agent_kernel/agent_kernel.h"
#include "agent_kernel/session_kernel.h"
#include "core/keyed_serial_chain.h"
#include "core/lifetime.h"
#include "core/single_flight.h"

#include <QtCore/QHash>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>

class AgentDiagnosticLogService;

// Gives every chat session its own isolated kernel, made on demand by a
// factory, and shows them all as one AgentKernel: one merged event stream,
// one merged approval stream whose keys say which instance must answer, at
// most one active turn per session, and operations serialised per session.
//
// Only the current runtime of a session (not detached, and the one the
// runtimes map holds) passes events and approvals through, takes answers
// and is found by interruptTurn. A disposal failure that the operation at
// hand cannot pass on to its caller is recorded in the diagnostic log.
class SessionScopedKernel final : public AgentKernel {
public:
    using KernelPointer = std::shared_ptr<SessionKernel>;
    // Session id to a new, isolated kernel; never the base kernel.
    using SessionKernelFactory = std::function<KernelPointer(QString sessionId)>;
    // Disposes a session kernel that was closed.
    using DisposeKernel = std::function<QCoro::Task<void>(KernelPointer kernel)>;
    // Makes a live kernel forget its stored native session of that chat
    // session.
    using ForgetSession = std::function<QCoro::Task<void>(KernelPointer kernel, QString sessionId)>;
    // Removes the stored native session binding of a session without a live
    // kernel.
    using RemoveBinding = std::function<QCoro::Task<void>(QString sessionId)>;
    using SessionKernelAction = std::function<QCoro::Task<bool>(KernelPointer kernel)>;

    // Only start is passed on to the base kernel.
    SessionScopedKernel(std::shared_ptr<AgentKernel> baseKernel, SessionKernelFactory createKernel,
                        DisposeKernel disposeKernel, ForgetSession forgetSession, RemoveBinding removeBinding,
                        AgentDiagnosticLogService &diagnosticLog);
    ~SessionScopedKernel() override;

    QCoro::Task<void> start() override;
    // Serialised on the request's session; the request reaches the session's
    // kernel unchanged.
    QCoro::Task<KernelTurnHandle> startTurn(KernelTurnRequest request) override;
    // Not serialised, so it reaches a turn while the session is busy.
    QCoro::Task<void> interruptTurn(QString threadId, QString turnId) override;
    // scopedKey is the key of the merged approval stream: "scoped-", the
    // runtime's generation, "-" and the kernel's own key.
    QCoro::Task<void> respondToApproval(QString scopedKey, JsonObject response) override;

    // Makes and starts the session's runtime when it has none.
    QCoro::Task<void> startSession(QString sessionId);
    // Ends the session's runtime and clears its stored native binding, so
    // that its next turn starts a fresh agent conversation.
    QCoro::Task<void> restartSession(QString sessionId);
    // Runs the action with the kernel of the session's current runtime when
    // that runtime has an active turn and gives what the action gives; false
    // without running it otherwise.
    QCoro::Task<bool> withActiveSessionKernel(QString sessionId, SessionKernelAction action);
    // Closes every runtime; a call while a stop runs joins it. Afterwards the
    // object is usable again.
    QCoro::Task<void> stopRuntimes();

    bool isStopping() const { return m_stop.isRunning(); }

private:
    struct Callbacks;
    struct SessionRuntime;
    using RuntimePointer = std::shared_ptr<SessionRuntime>;
    // Where the answer to a scoped approval key goes.
    struct ApprovalRoute {
        RuntimePointer runtime;
        QString ownKey;
    };

    QCoro::Task<void> startSessionInChain(LifetimeToken alive, QString sessionId);
    QCoro::Task<KernelTurnHandle> startTurnInChain(LifetimeToken alive, KernelTurnRequest request,
                                                   QString sessionId);
    QCoro::Task<bool> withActiveSessionKernelInChain(QString sessionId, SessionKernelAction action);
    QCoro::Task<void> restartSessionInChain(LifetimeToken alive, QString sessionId);
    QCoro::Task<void> stopAll(LifetimeToken alive);
    QCoro::Task<RuntimePointer> runtimeFor(LifetimeToken alive, QString sessionId);
    QCoro::Task<void> clearBinding(LifetimeToken alive, QString sessionId, KernelPointer kernel);
    QCoro::Task<void> closeRuntime(RuntimePointer runtime);

    void recordDisposeFailure(const QString &sessionId, const std::exception_ptr &failure) const;
    void throwIfStopping() const;
    bool isCurrent(const SessionRuntime &runtime) const;
    void attach(const RuntimePointer &runtime);
    void detach(SessionRuntime &runtime);

    std::shared_ptr<AgentKernel> m_baseKernel;
    std::shared_ptr<const Callbacks> m_callbacks;
    AgentDiagnosticLogService &m_diagnosticLog;
    QHash<QString, RuntimePointer> m_runtimes;
    KeyedSerialChain<QString> m_chains;
    QHash<QString, ApprovalRoute> m_approvalRoutes;
    QSet<QString> m_sessionsToReset;
    SingleFlight<void> m_stop;
    quint64 m_generation = 0;
    // Last, so that waiting coroutines see the object gone before any other
    // member is destroyed.
    Lifetime m_lifetime;
};
