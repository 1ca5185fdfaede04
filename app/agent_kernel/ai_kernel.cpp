#include "agent_kernel/ai_kernel.h"

#include <array>

namespace {

struct KernelNames {
    AiKernel kernel;
    const char16_t *wireName;
    const char16_t *valueName;
};

constexpr std::array<KernelNames, 5> kKernels{{
    {AiKernel::kelvra, u"kelvra", u"kelvra"},
    {AiKernel::codex, u"codex", u"codex"},
    {AiKernel::claudeCode, u"claude_code", u"claudeCode"},
    {AiKernel::devin, u"devin", u"devin"},
    {AiKernel::antigravity, u"antigravity", u"antigravity"},
}};

} // namespace

namespace AiKernelLabel {

QString wireName(AiKernel kernel)
{
    for (const KernelNames &names : kKernels) {
        if (names.kernel == kernel)
            return QString::fromUtf16(names.wireName);
    }
    return QStringLiteral("kelvra");
}

AiKernel fromWireName(const QString &name)
{
    const QString normalized = name.trimmed().toLower();
    // The value name is compared too, exactly: "claudeCode" can never match
    // lower-cased text, which is why "claudecode" reads as the own kernel.
    for (const KernelNames &names : kKernels) {
        if (normalized == QString::fromUtf16(names.wireName) || normalized == QString::fromUtf16(names.valueName))
            return names.kernel;
    }
    return AiKernel::kelvra;
}

} // namespace AiKernelLabel
