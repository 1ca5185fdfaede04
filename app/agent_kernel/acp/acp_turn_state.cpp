/*
 * Ends a turn by emptying its state first, then publishing, then completing the future.
 */
#include "agent_kernel/acp/acp_turn_state.h"

#include <utility>

void finishAcpTurn(AcpTurnState &state, const KernelTurnResult &result,
                   const std::function<void(KernelEventKind, const QString &, KernelEvent::Details)> &publish)
{
    state.stallTimer.cancel();
    // Taken out before publishing, so code that publish runs sees no active turn, and a completer
    // it sets for a new turn is not cleared here.
    const std::optional<Completer<KernelTurnResult>> completion = std::exchange(state.turnCompletion, std::nullopt);
    const QString turnId = std::exchange(state.activeTurnId, std::nullopt).value_or(QString());
    if (result.status == QLatin1String("failed") && !result.error.isEmpty())
        publish(KernelEventKind::error, turnId, {.threadId = state.acpSessionId, .text = result.error});
    publish(KernelEventKind::turnCompleted, turnId,
         {.threadId = state.acpSessionId, .text = result.error, .status = result.status});
    if (completion)
        completion->complete(result);
}
