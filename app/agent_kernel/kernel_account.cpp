/*
 * Finds a state's name by using its enum value as an index, so the table must keep the enum's
 * order.
 */
#include "agent_kernel/kernel_account.h"

#include <array>

namespace {

constexpr std::array kAccountStateNames{"unavailable", "signedOut", "signingIn", "signedIn", "error"};

} // namespace

QString enumName(KernelAccountState state)
{
    return QString::fromLatin1(kAccountStateNames.at(std::size_t(state)));
}

QString enumText(KernelAccountState state)
{
    return QStringLiteral("KernelAccountState.") + enumName(state);
}
