/*
 * Builds the events of one diagnostic stream from a single time stamp and later checks that the
 * history read back holds exactly those events. forStamp() fixes all ids, texts and the hash up
 * front; chunkEvent() and finalEvent() turn them into messages, and verifyDesktopStreamHistory()
 * compares the history with the same lists. The builders and the check therefore have to agree
 * field by field: a change to one event field usually needs its counterpart changed in the check.
 */
#include "services/self_test/desktop_stream_probe.h"

#include "core/errors.h"
#include "core/sha256.h"

#include <QtCore/QSet>

#include <nlohmann/json.hpp>

namespace {

const QString kStreamProbeCommand = QStringLiteral("kelvra.stream_stability_probe");

PushMessage streamProbeEvent(const DesktopStreamProbe &probe, const DateTime &createdAt)
{
    // Holds the fields that chunk events and the final event share. The server sequence starts at
    // 0, a value the check refuses, so a history event passes only with a positive number in its
    // place.
    PushMessage event;
    event.sessionId = probe.sessionId;
    event.conversationId = probe.turnId;
    event.commandName = kStreamProbeCommand;
    event.hasImage = false;
    event.sender = QStringLiteral("pc");
    event.status = QStringLiteral("pending");
    event.createdAt = createdAt.toUtc();
    event.sendStatus = SendStatus::none;
    event.streamId = probe.turnId;
    event.serverSeq = 0;
    return event;
}

[[noreturn]] void streamHistoryMismatch(const QString &text)
{
    throw StateError(text);
}

} // namespace

DesktopStreamProbe DesktopStreamProbe::forStamp(qint64 microsecondsSinceEpoch)
{
    DesktopStreamProbe probe;
    probe.stamp = QString::number(microsecondsSinceEpoch);
    probe.sessionId = QStringLiteral("session_stream_smoke_") + probe.stamp;
    probe.displayName = QStringLiteral("__kelvra_stream_smoke_") + probe.stamp;
    probe.turnId = QStringLiteral("kelvra_desktop_stream_") + probe.stamp;
    for (int i = 0; i < kChunkCount; ++i) {
        probe.chunkTexts << chunkText(i);
        // Pads to three digits, so index 5 gives "_chunk_005" and the last chunk "_chunk_095".
        const QString number = QStringLiteral("%1").arg(i, 3, 10, QLatin1Char('0'));
        probe.eventIds << probe.turnId + QStringLiteral("_chunk_") + number;
    }
    // Has to come last: the check compares ids by position, and finalEvent() takes the last entry
    // as its own.
    probe.eventIds << probe.turnId + QStringLiteral("_final");
    probe.fullText = probe.chunkTexts.join(QString());
    probe.fullHash = sha256Hex(probe.fullText.toUtf8());
    return probe;
}

QString DesktopStreamProbe::chunkText(int index)
{
    // Index 12 gives "[12]", the fixed text, then 12 mod 11 = 1. The leading index makes each
    // chunk's text different, so swapped chunks show up in the content as well as in the ids.
    return QLatin1Char('[') + QString::number(index) + QStringLiteral("]Kelvra弱网流式校验-")
        + QString::number(index % 11) + QStringLiteral(";\n");
}

PushMessage DesktopStreamProbe::chunkEvent(int index, const DateTime &createdAt) const
{
    PushMessage event = streamProbeEvent(*this, createdAt);
    // The index must lie between 0 and 95. Entry 96 exists in the id list but not here, as it
    // belongs to the final event.
    const QString &text = chunkTexts.at(index);
    event.id = eventIds.at(index);
    event.content = text;
    event.msgType = QStringLiteral("stream");
    event.eventType = QStringLiteral("agent_delta");
    event.renderTarget = QStringLiteral("hidden");
    event.chunkIndex = index;
    event.isFinal = false;
    event.stage = QStringLiteral("delta");
    event.delta = text;
    Json metadata = Json::object();
    metadata["diagnostic"] = true;
    metadata["turn_id"] = json::fromString(turnId);
    // The check requires this number to equal the event's position in the history, just like the
    // chunk index.
    metadata["turn_seq"] = index;
    metadata["chunk_sha256"] = json::fromString(sha256Hex(text.toUtf8()));
    event.metadata = JsonObject(std::move(metadata));
    return event;
}

PushMessage DesktopStreamProbe::finalEvent(const DateTime &createdAt) const
{
    PushMessage event = streamProbeEvent(*this, createdAt);
    event.id = eventIds.constLast();
    event.content = fullText;
    event.msgType = QStringLiteral("text");
    event.eventType = QStringLiteral("chat");
    event.renderTarget = QStringLiteral("chat");
    // Continues the numbering after the last chunk, 95, so the final event carries 96 here and in
    // "turn_seq".
    event.chunkIndex = kChunkCount;
    event.isFinal = true;
    event.stage = QStringLiteral("final");
    event.delta = QString();
    Json metadata = Json::object();
    metadata["diagnostic"] = true;
    metadata["turn_id"] = json::fromString(turnId);
    metadata["turn_seq"] = kChunkCount;
    metadata["final_content_sha256"] = json::fromString(fullHash);
    event.metadata = JsonObject(std::move(metadata));
    return event;
}

Json DesktopStreamVerification::toJson() const
{
    Json object = Json::object();
    object["committed_events"] = committedEvents;
    object["stream_chunks"] = streamChunks;
    object["first_server_seq"] = firstServerSeq;
    object["last_server_seq"] = lastServerSeq;
    object["unique_event_ids"] = uniqueEventIds;
    object["content_sha256"] = json::fromString(contentSha256);
    return object;
}

DesktopStreamVerification verifyDesktopStreamHistory(const QStringList &chunkTexts, const QStringList &eventIds,
                                                     const QString &fullText, const QString &fullHash,
                                                     const QList<PushMessage> &history)
{
    // Comes first because the loops below index both lists by the same position.
    if (history.size() != eventIds.size()) {
        streamHistoryMismatch(QStringLiteral("history count mismatch: ") + QString::number(history.size())
                              + QLatin1Char('/') + QString::number(eventIds.size()));
    }
    QSet<QString> unique;
    for (const PushMessage &event : history)
        unique.insert(event.id);
    // A repeated id would also fail the order check, but here it gets a message that names the
    // real cause.
    if (unique.size() != history.size())
        streamHistoryMismatch(QStringLiteral("duplicate committed event IDs"));

    for (qsizetype i = 0; i < history.size(); ++i) {
        if (history[i].id != eventIds[i])
            streamHistoryMismatch(QStringLiteral("event order mismatch at index ") + QString::number(i));
        // Gaps are allowed and repeats are not: 5, 6, 9 passes, while 5, 5 fails. The first number
        // only has to be above 0.
        if (history[i].serverSeq <= 0 || (i > 0 && history[i].serverSeq <= history[i - 1].serverSeq))
            streamHistoryMismatch(QStringLiteral("server sequence is not strictly increasing"));
    }

    // Keeps the index inside the history if more texts than events are passed in. For a full probe
    // this is the smaller of 96 and 97, which leaves the final event out of the loop.
    const qsizetype chunks = std::min(chunkTexts.size(), history.size());
    QString reassembled;
    for (qsizetype j = 0; j < chunks; ++j) {
        const PushMessage &event = history[j];
        const std::optional<double> turnSeq = json::number(event.metadata.json(), "turn_seq");
        // A missing "turn_seq" gives an empty optional, which differs from every number and so
        // counts as a mismatch.
        if (event.msgType != QLatin1String("stream") || event.isFinal || event.chunkIndex != j
            || event.content != chunkTexts[j] || event.delta != chunkTexts[j] || turnSeq != double(j)) {
            streamHistoryMismatch(QStringLiteral("stream chunk contract mismatch at index ") + QString::number(j));
        }
        reassembled += event.content;
    }
    // Each chunk has matched its own text by now, so this fails only when the full text passed in
    // is not the join of the chunks compared.
    if (reassembled != fullText)
        streamHistoryMismatch(QStringLiteral("reassembled stream content mismatch"));

    // Empty lists with an empty full text pass all checks above, and constLast() must not be
    // called on an empty list.
    if (history.isEmpty())
        streamHistoryMismatch(QStringLiteral("final snapshot contract mismatch"));
    const PushMessage &last = history.constLast();
    const QString lastHash = json::text(last.metadata.json(), "final_content_sha256");
    // The stored hash has to equal the expected one, and the message's own hash check has to pass
    // too.
    if (last.msgType != QLatin1String("text") || !last.isFinal || last.content != fullText || lastHash != fullHash
        || !last.hasValidFinalContentHash()) {
        streamHistoryMismatch(QStringLiteral("final snapshot contract mismatch"));
    }

    DesktopStreamVerification verification;
    verification.committedEvents = history.size();
    verification.streamChunks = chunkTexts.size();
    verification.firstServerSeq = history.constFirst().serverSeq;
    verification.lastServerSeq = last.serverSeq;
    verification.uniqueEventIds = unique.size();
    // Equal to the hash in the final event's metadata, as the check above has shown.
    verification.contentSha256 = fullHash;
    return verification;
}
