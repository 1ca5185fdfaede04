/*
 * Names the words that count as consent for this agent and leaves the choosing to the shared ACP
 * option picker.
 */
#include "agent_kernel/devin/devin_permission_choice.h"

#include "agent_kernel/acp/acp_permission_choice.h"

std::optional<QString> pickAutoConfirmOption(const QList<Json> &options)
{
    static const AcpPermissionPolicy policy{
        .allowingWords = {"allow", "approve", "accept", "yes", "bypass"}, .kindIsAWord = true, .anyNonRefusal = true};
    return pickAcpPermissionOption(options, policy);
}
