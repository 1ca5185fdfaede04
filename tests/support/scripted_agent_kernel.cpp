/*
 * Stands in for an agent kernel by recording what it is asked and leaving the outcome to the test.
 * startTurn() stores the request with its handle and queues the script, if one is set. Interrupts
 * and approval answers are only noted down: neither ends a turn nor publishes an event.
 */
#include "support/scripted_agent_kernel.h"

#include "core/errors.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>

ScriptedAgentKernel::ScriptedAgentKernel(AiKernel kernel)
    : kind(kernel)
{
}

KernelEvent ScriptedAgentKernel::event(KernelEventKind eventKind, const QString &sessionId, const QString &turnId,
                                       KernelEvent::Details details) const
{
    // A time given by the caller is kept; otherwise all events share one fixed instant.
    if (!details.createdAt)
        details.createdAt = DateTime::fromMicrosecondsSinceEpoch(1'700'000'000'000'000, true);
    return KernelEvent(kind, eventKind, sessionId, turnId, std::move(details));
}

QCoro::Task<void> ScriptedAgentKernel::start()
{
    co_return;
}

QCoro::Task<KernelTurnHandle> ScriptedAgentKernel::startTurn(KernelTurnRequest request)
{
    if (startFailure)
        throw StateError(*startFailure);
    // With the default prefix, session "s1" and command "c1" give thread "thread-s1" and turn
    // "turn-c1".
    KernelTurnHandle handle{QStringLiteral("thread-") + request.sessionId,
                            turnIdPrefix + request.commandId, {}};
    const Turn turn{request, handle};
    turns.append(turn);
    if (script) {
        // Queued rather than called here, so that startTurn() can return the handle before the
        // script publishes events for it.
        QTimer::singleShot(0, QCoreApplication::instance(), [this, turn] { script(*this, turn); });
    }
    co_return handle;
}

QCoro::Task<void> ScriptedAgentKernel::interruptTurn(QString threadId, QString turnId)
{
    interrupted.append(threadId + u'/' + turnId);
    co_return;
}

QCoro::Task<void> ScriptedAgentKernel::respondToApproval(QString engineRequestKey, JsonObject response)
{
    approvalAnswers.append({engineRequestKey, response.json()});
    co_return;
}
