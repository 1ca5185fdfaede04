#pragma once

#include "core/date_time.h"
#include "core/json.h"

#include <QtCore/QString>

// The Codex thread that a chat session runs on, with what the thread was
// started with. Sessions continue their thread across restarts from it.
struct CodexThreadBinding {
    QString sessionId{};
    QString threadId{};
    QString cwd{};
    QString modelId{};
    // "" for a thread on this computer.
    QString executionEnvironmentId{};
    // UTC; the epoch when the stored form has none.
    DateTime updatedAt{};
    // The kernel adapter's protocol version when it wrote the binding; 0 when
    // the stored form has none.
    qint64 protocolVersion = 0;

    // Strict, unlike most readers: a binding names a thread to resume, so a
    // damaged one is raised (FormatError) rather than read as something else.
    // Texts are trimmed; the session and thread ids must not be blank;
    // optional texts must be texts when present (null counts as absent);
    // "updated_at" must parse as a time and "protocol_version" must be a
    // whole number of 0 or more, or a text holding one.
    static CodexThreadBinding fromJson(const Json &json);
    // Keys in field order; the time as UTC ISO-8601 with a trailing "Z".
    Json toJson() const;

    friend bool operator==(const CodexThreadBinding &, const CodexThreadBinding &) = default;
};
