#pragma once

#include <QtCore/QString>

#include <array>

// The kinds of kernel. The order is fixed: a value's position is its index.
enum class AiKernel {
    kelvra,
    codex,
    claudeCode,
    devin,
    antigravity,
};

// Every kind, in the order of their values.
inline constexpr std::array<AiKernel, 5> kAllAiKernels{AiKernel::kelvra, AiKernel::codex, AiKernel::claudeCode,
                                                      AiKernel::devin, AiKernel::antigravity};

struct AiKernelLabel {
    // "kelvra", "codex", "claude_code", "devin", "antigravity".
    static QString wireName(AiKernel kernel);
    // Trimmed and lower-cased before matching; an unknown or empty name reads
    // as kelvra.
    static AiKernel fromWireName(const QString &name);
};

// The value's own name ("claudeCode"), as diagnostic records write it.
QString enumName(AiKernel kernel);
// "AiKernel." and the value's name.
QString enumText(AiKernel kernel);
