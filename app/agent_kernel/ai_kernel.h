#pragma once

#include <QtCore/QString>

// The kinds of kernel. The order is fixed: it is used as an index.
enum class AiKernel {
    kelvra,
    codex,
    claudeCode,
    devin,
    antigravity,
};

namespace AiKernelLabel {

// "kelvra", "codex", "claude_code", "devin" or "antigravity".
QString wireName(AiKernel kernel);
// Trimmed and lower-cased, then matched against the wire names and value
// names; anything unknown, the empty text included, is the own kernel.
AiKernel fromWireName(const QString &name);

} // namespace AiKernelLabel
