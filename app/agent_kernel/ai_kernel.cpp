/*
 * Converts kernel kinds to and from their text forms through two tables indexed by the enum value,
 * so a new kind needs an entry at its own position in both.
 */
#include "agent_kernel/ai_kernel.h"

#include <array>

namespace {

constexpr std::array kWireNames{"kelvra", "codex", "claude_code", "devin", "antigravity"};
constexpr std::array kKernelNames{"kelvra", "codex", "claudeCode", "devin", "antigravity"};

} // namespace

QString AiKernelLabel::wireName(AiKernel kernel)
{
    return QString::fromLatin1(kWireNames.at(std::size_t(kernel)));
}

AiKernel AiKernelLabel::fromWireName(const QString &name)
{
    // " Claude_Code " becomes "claude_code" and matches the wire name at index 2, which is
    // claudeCode.
    const QString normalized = name.trimmed().toLower();
    // The value names take part too, but compared exactly against lower-cased
    // text "claudeCode" can never match.
    for (const AiKernel kernel : kAllAiKernels) {
        if (normalized == QLatin1String(kWireNames.at(std::size_t(kernel)))
            || normalized == QLatin1String(kKernelNames.at(std::size_t(kernel))))
            return kernel;
    }
    return AiKernel::kelvra;
}

QString enumName(AiKernel kernel)
{
    return QString::fromLatin1(kKernelNames.at(std::size_t(kernel)));
}

QString enumText(AiKernel kernel)
{
    return QStringLiteral("AiKernel.") + enumName(kernel);
}
