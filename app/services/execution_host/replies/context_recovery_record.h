#pragma once

#include "core/json.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

// The cloud's record of one context recovery of a command, with the compact
// conversation snapshot the recovery attempt starts from. Made only from
// the cloud's answer, which is checked strictly: the snapshot goes into the
// agent's prompt.
struct ContextRecoveryRecord {
    // The largest snapshot accepted, in UTF-8 bytes.
    static constexpr qsizetype kMaxSnapshotBytes = 49'152;

    // Trimmed, never empty.
    QString recoveryId{};
    // As the cloud returned it; one of recoveryStates().
    QString state{};
    // Exactly as received.
    QString snapshotJson{};
    // The cloud made the record for this request.
    bool created = false;

    // "detected", "snapshot_created", "runtime_killed", "runtime_started",
    // "replaying", "completed", "failed", "cancelled".
    static const QStringList &recoveryStates();

    // FormatError "Invalid context recovery response" without the record's
    // texts, "Invalid context recovery snapshot" when the record is not
    // this command's first recovery or its snapshot is too large or fails
    // its hash, "Invalid context recovery snapshot identity" when the
    // snapshot is not this session's version 1 with at most 3 turns.
    static ContextRecoveryRecord fromResponse(const Json &response, qint64 assignmentGeneration,
                                              const QString &commandId, const QString &sessionId);

    // The prompt of the recovery attempt: the fixed hand-over paragraphs, the
    // snapshot and the request text as the runner received it.
    QString prompt(const QString &requestText) const;
};
