/*
 * Turns an approval kind into its bare name, using the enumerator's value as the index into a
 * table in declaration order.
 */
#include "agent_kernel/kernel_approval_request.h"

#include <array>

namespace {

constexpr std::array kApprovalKindNames{"commandExecution", "fileChange", "permissions", "userInput", "dynamicTool", "unknown"};

} // namespace

QString enumName(KernelApprovalKind kind)
{
    return QString::fromLatin1(kApprovalKindNames.at(std::size_t(kind)));
}

QString enumText(KernelApprovalKind kind)
{
    return QStringLiteral("KernelApprovalKind.") + enumName(kind);
}
