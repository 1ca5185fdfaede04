#pragma once

#include "agent_kernel/ai_kernel.h"
#include "core/json.h"
#include "core/json_object.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

// The hand-off record that the cloud attaches to a reply command (its
// "kernel_handoff" parameter) when a conversation moves to another kernel:
// the last exchanges of the conversation, oldest first, and the identity of
// the switch. Only parse() makes a checked one.
struct KernelHandoffRecord {
    // Compact UTF-8 JSON bytes; a larger record is refused as a whole.
    static constexpr qsizetype kMaxEncodedBytes = 49152;
    static constexpr qsizetype kMaxExchanges = 3;

    // The object as it came, every member kept.
    JsonObject payload{};
    // Its "history" entries: objects with "user_seq", "user",
    // "assistant_seq" and "assistant", and whatever else the cloud put in.
    QList<JsonObject> history{};

    // The "source_kernel" text.
    QString sourceKernel() const;
    // "branch_seq", 0 when absent or null.
    qint64 branchSeq() const;

    // None for a null value. Anything else must be a valid record for this
    // session and target kernel, else FormatError with one of
    // "Invalid kernel handoff payload", "Invalid kernel handoff identity",
    // "Invalid handoff exchange", "Invalid handoff message order" or
    // "Invalid handoff history boundary".
    static std::optional<KernelHandoffRecord> parse(const Json &value, const QString &sessionId, AiKernel targetKernel);

    friend bool operator==(const KernelHandoffRecord &, const KernelHandoffRecord &) = default;
};
