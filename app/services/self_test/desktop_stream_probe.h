#pragma once

#include "core/date_time.h"
#include "core/json.h"
#include "models/push_message.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

// The values of one stream self-test run, all made from one stamp (the UTC
// time in epoch microseconds, as decimal text): the isolated session, the
// turn, the reply's 96 chunks and the ids of its 97 events.
struct DesktopStreamProbe {
    static constexpr int kChunkCount = 96;

    QString stamp;
    QString sessionId;
    QString displayName;
    // Also the stream id and the conversation id of every event.
    QString turnId;
    QStringList chunkTexts;
    QString fullText;
    // Lower-case hex SHA-256 of the full text's UTF-8 bytes.
    QString fullHash;
    // The 96 chunk events' ids, then the final event's.
    QStringList eventIds;

    static DesktopStreamProbe forStamp(qint64 microsecondsSinceEpoch);
    // "[i]Kelvra弱网流式校验-(i mod 11);\n".
    static QString chunkText(int index);

    // Chunk event `index` (0 to 95) and the final event, as they are queued.
    PushMessage chunkEvent(int index, const DateTime &createdAt) const;
    PushMessage finalEvent(const DateTime &createdAt) const;
};

// What the read-back history proved; keys in the document's order.
struct DesktopStreamVerification {
    qint64 committedEvents = 0;
    qint64 streamChunks = 0;
    qint64 firstServerSeq = 0;
    qint64 lastServerSeq = 0;
    qint64 uniqueEventIds = 0;
    QString contentSha256;

    Json toJson() const;
};

// Checks that the cloud's history is exactly the probe's stream: every event
// once, in order, under rising server sequences, the chunks as sent and the
// final snapshot with its valid hash. StateError with the first mismatch
// found ("history count mismatch: 96/97", "duplicate committed event IDs",
// "event order mismatch at index 5", "server sequence is not strictly
// increasing", "stream chunk contract mismatch at index 3", "reassembled
// stream content mismatch", "final snapshot contract mismatch").
DesktopStreamVerification verifyDesktopStreamHistory(const QStringList &chunkTexts, const QStringList &eventIds,
                                                     const QString &fullText, const QString &fullHash,
                                                     const QList<PushMessage> &history);
