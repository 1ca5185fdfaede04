#include "services/account_sync/account_message_timeline_merge.h"

#include <nlohmann/json.hpp>

#include <QtCore/QHash>
#include <QtCore/QSet>

#include <algorithm>
#include <optional>
#include <vector>

namespace account_timeline_merge {

bool isAssistantSender(const QString &sender)
{
    const QStringView trimmed = QStringView(sender).trimmed();
    const bool ascii = std::all_of(trimmed.begin(), trimmed.end(), [](QChar c) { return c.unicode() < 0x80; });
    if (ascii) {
        // Called for every message of every merge: no copy where ASCII
        // case folding gives what toLower() would.
        return trimmed.compare(QLatin1String("pc"), Qt::CaseInsensitive) == 0
               || trimmed.compare(QLatin1String("ai"), Qt::CaseInsensitive) == 0
               || trimmed.compare(QLatin1String("assistant"), Qt::CaseInsensitive) == 0;
    }
    const QString who = trimmed.toString().toLower();
    return who == QLatin1String("pc") || who == QLatin1String("ai") || who == QLatin1String("assistant");
}

std::optional<QString> turnKey(const PushMessage &message)
{
    const QString session = message.sessionId.trimmed();
    const QString turn = message.conversationId.trimmed();
    if (session.isEmpty() || turn.isEmpty())
        return std::nullopt;
    return session + QChar(u'\0') + turn + QChar(u'\0') + QLatin1String("assistant_final_chat");
}

std::optional<QString> assistantFinalTurnKey(const PushMessage &message)
{
    if (!isAssistantSender(message.sender) || !message.isFinal || message.isEphemeralStream()
        || message.msgType != QLatin1String("text") || message.eventType != QLatin1String("chat")
        || message.renderTarget != QLatin1String("chat"))
        return std::nullopt;
    return turnKey(message);
}

std::optional<QString> streamTurnKey(const PushMessage &message)
{
    if (!isAssistantSender(message.sender) || message.msgType != QLatin1String("stream")
        || message.renderTarget != QLatin1String("chat"))
        return std::nullopt;
    return turnKey(message);
}

bool isWorkerLocalMessage(const PushMessage &message)
{
    if (message.renderTarget == QLatin1String("activity"))
        return true;
    const Json *worker = message.metadata.value("origin_worker_id");
    return worker && !json::asTextForm(*worker).value_or(QString()).trimmed().isEmpty();
}

bool isComposerOptimisticAttachment(const PushMessage &message)
{
    if (!message.isFile() || !message.isFromUser())
        return false;
    const Json *flag = message.metadata.value("composer_optimistic_attachment");
    return flag && flag->is_boolean() && flag->get<bool>();
}

bool isNewer(const PushMessage &a, const PushMessage &b)
{
    if (a.serverSeq != b.serverSeq)
        return a.serverSeq > b.serverSeq;
    if (a.sendStatus != b.sendStatus)
        return a.sendStatus == SendStatus::sent;
    if (a.isFile() == b.isFile())
        return a.createdAt.isAfter(b.createdAt);
    return a.isFile();
}

namespace {

// The keys the merge matches a message by, worked out once per message.
struct MergeKeys {
    std::optional<QString> finalTurn;
    std::optional<QString> identity;
};

MergeKeys mergeKeysOf(const PushMessage &message)
{
    return MergeKeys{assistantFinalTurnKey(message), messageLogicalIdentity(message)};
}

// dedupeAuthoritative, with the keys of each message kept beside it. The
// result shares the input's items until a message is dropped or replaced:
// most merges find nothing to drop, and a copy of every message is what a
// merge of a long chat would otherwise spend most on.
QList<PushMessage> dedupeAuthoritativeKeyed(const QList<PushMessage> &messages, std::vector<MergeKeys> &keys)
{
    std::optional<QList<PushMessage>> own;
    qsizetype size = 0;
    const auto held = [&](qsizetype position) -> const PushMessage & {
        return own ? own->at(position) : messages.at(position);
    };
    // Called at the first message that is not kept as it is.
    const auto diverge = [&] {
        if (!own) {
            own = messages.first(size);
            own->reserve(messages.size());
        }
    };
    keys.clear();
    keys.reserve(size_t(messages.size()));
    // Sized once for the whole list: growing them rehashes every key again.
    QHash<QString, qsizetype> byFinalTurn;
    byFinalTurn.reserve(messages.size());
    QHash<QString, qsizetype> byIdentity;
    byIdentity.reserve(messages.size());
    QHash<QString, qsizetype> byId;
    byId.reserve(messages.size());
    const auto index = [&](const PushMessage &message, const std::optional<QString> &identity, qsizetype position) {
        if (!message.id.isEmpty())
            byId.insert(message.id, position);
        if (identity)
            byIdentity.insert(*identity, position);
    };
    // The newer copy takes the position; whatever pointed at the copy it
    // replaces no longer does.
    const auto replaceAt = [&](const PushMessage &message, MergeKeys messageKeys, qsizetype position) {
        diverge();
        if (!isNewer(message, held(position)))
            return;
        const auto pointsHere = [position](QHash<QString, qsizetype>::iterator entry) {
            return entry.value() == position;
        };
        byIdentity.removeIf(pointsHere);
        byId.removeIf(pointsHere);
        (*own)[position] = message;
        index(message, messageKeys.identity, position);
        keys[size_t(position)] = std::move(messageKeys);
    };
    const auto keep = [&](const PushMessage &message, MergeKeys messageKeys) {
        if (own)
            own->append(message);
        ++size;
        keys.push_back(std::move(messageKeys));
    };
    for (const PushMessage &message : messages) {
        MergeKeys messageKeys = mergeKeysOf(message);
        if (messageKeys.finalTurn) {
            if (const auto found = byFinalTurn.constFind(*messageKeys.finalTurn); found != byFinalTurn.cend()) {
                diverge();
                if (isNewer(message, held(*found))) {
                    (*own)[*found] = message;
                    keys[size_t(*found)] = std::move(messageKeys);
                }
            } else {
                byFinalTurn.insert(*messageKeys.finalTurn, size);
                keep(message, std::move(messageKeys));
            }
            continue;
        }
        if (messageKeys.identity) {
            if (const auto found = byIdentity.constFind(*messageKeys.identity); found != byIdentity.cend()) {
                replaceAt(message, std::move(messageKeys), *found);
                continue;
            }
        }
        if (!message.id.isEmpty()) {
            if (const auto found = byId.constFind(message.id); found != byId.cend()) {
                replaceAt(message, std::move(messageKeys), *found);
                continue;
            }
        }
        index(message, messageKeys.identity, size);
        keep(message, std::move(messageKeys));
    }
    return own ? *own : messages;
}

// dedupeCombined over messages whose keys are known; shares the input's
// items while nothing is left out.
QList<PushMessage> dedupeCombinedKeyed(const QList<PushMessage> &messages, const std::vector<MergeKeys> &keys)
{
    std::optional<QList<PushMessage>> own;
    QSet<QString> finalTurns;
    finalTurns.reserve(messages.size());
    QSet<QString> identities;
    identities.reserve(messages.size());
    QSet<QString> ids;
    ids.reserve(messages.size());
    for (qsizetype i = 0; i < messages.size(); ++i) {
        const PushMessage &message = messages[i];
        const MergeKeys &messageKeys = keys[size_t(i)];
        const bool repeated = (messageKeys.finalTurn && finalTurns.contains(*messageKeys.finalTurn))
                              || (messageKeys.identity && identities.contains(*messageKeys.identity))
                              || (!message.id.isEmpty() && ids.contains(message.id));
        // A final turn counts as seen even when the message goes for
        // another reason.
        if (messageKeys.finalTurn)
            finalTurns.insert(*messageKeys.finalTurn);
        if (repeated) {
            if (!own) {
                own = messages.first(i);
                own->reserve(messages.size());
            }
            continue;
        }
        if (!message.id.isEmpty())
            ids.insert(message.id);
        if (messageKeys.identity)
            identities.insert(*messageKeys.identity);
        if (own)
            own->append(message);
    }
    return own ? *own : messages;
}

} // namespace

QList<PushMessage> dedupeAuthoritative(const QList<PushMessage> &messages)
{
    std::vector<MergeKeys> keys;
    return dedupeAuthoritativeKeyed(messages, keys);
}

QList<PushMessage> dedupeCombined(const QList<PushMessage> &messages)
{
    std::vector<MergeKeys> keys;
    keys.reserve(size_t(messages.size()));
    for (const PushMessage &message : messages)
        keys.push_back(mergeKeysOf(message));
    return dedupeCombinedKeyed(messages, keys);
}

} // namespace account_timeline_merge

using namespace account_timeline_merge;

QList<PushMessage> mergeAccountMessageTimeline(const QList<PushMessage> &authoritative,
                                               const QList<PushMessage> &local)
{
    std::vector<MergeKeys> reducedKeys;
    const QList<PushMessage> reduced = dedupeAuthoritativeKeyed(authoritative, reducedKeys);

    QSet<QString> authoritativeFinals;
    authoritativeFinals.reserve(reduced.size());
    QSet<QString> authoritativeFiles;
    for (qsizetype i = 0; i < reduced.size(); ++i) {
        const PushMessage &message = reduced[i];
        if (const std::optional<QString> &key = reducedKeys[size_t(i)].finalTurn)
            authoritativeFinals.insert(*key);
        if (message.msgType == QLatin1String("file") && !message.fileId.trimmed().isEmpty())
            authoritativeFiles.insert(message.fileId.trimmed());
    }

    QList<PushMessage> workerLocal;
    QList<PushMessage> pendingAttachments;
    for (const PushMessage &message : local) {
        if (isWorkerLocalMessage(message))
            workerLocal.append(message);
        if (isComposerOptimisticAttachment(message) && !authoritativeFiles.contains(message.fileId.trimmed()))
            pendingAttachments.append(message);
    }

    std::vector<MergeKeys> workerLocalKeys;
    workerLocalKeys.reserve(size_t(workerLocal.size()));
    QSet<QString> localFinals;
    QHash<QString, QString> renderIdentityByTurn;
    for (const PushMessage &message : workerLocal) {
        workerLocalKeys.push_back(mergeKeysOf(message));
        const std::optional<QString> &finalKey = workerLocalKeys.back().finalTurn;
        if (finalKey)
            localFinals.insert(*finalKey);
        const std::optional<QString> key = finalKey ? finalKey : streamTurnKey(message);
        if (!key)
            continue;
        const QString identity = messageRenderIdentity(message).trimmed();
        if (!identity.isEmpty() && !renderIdentityByTurn.contains(*key))
            renderIdentityByTurn.insert(*key, identity);
    }

    if (workerLocal.isEmpty() && pendingAttachments.isEmpty())
        return dedupeCombinedKeyed(reduced, reducedKeys);
    QList<PushMessage> joined;
    std::vector<MergeKeys> joinedKeys;
    joined.reserve(reduced.size() + workerLocal.size() + pendingAttachments.size());
    joinedKeys.reserve(size_t(joined.capacity()));
    for (qsizetype i = 0; i < reduced.size(); ++i) {
        const PushMessage &message = reduced[i];
        const std::optional<QString> &key = reducedKeys[size_t(i)].finalTurn;
        const auto identity = key ? renderIdentityByTurn.constFind(*key) : renderIdentityByTurn.cend();
        // Taking over the render identity changes neither key.
        joinedKeys.push_back(std::move(reducedKeys[size_t(i)]));
        if (identity == renderIdentityByTurn.cend()) {
            joined.append(message);
            continue;
        }
        // The server's reply is drawn in the row the live reply held.
        PushMessage::Changes changes;
        changes.metadata = message.metadata;
        changes.metadata->set("ui_render_identity", json::fromString(*identity));
        joined.append(message.copyWith(changes));
    }
    for (qsizetype i = 0; i < workerLocal.size(); ++i) {
        const PushMessage &message = workerLocal[i];
        if (const std::optional<QString> &finalKey = workerLocalKeys[size_t(i)].finalTurn;
            finalKey && authoritativeFinals.contains(*finalKey))
            continue;
        if (const std::optional<QString> streamKey = streamTurnKey(message);
            streamKey && (authoritativeFinals.contains(*streamKey) || localFinals.contains(*streamKey)))
            continue;
        joined.append(message);
        joinedKeys.push_back(std::move(workerLocalKeys[size_t(i)]));
    }
    for (const PushMessage &message : pendingAttachments) {
        joined.append(message);
        joinedKeys.push_back(mergeKeysOf(message));
    }
    return dedupeCombinedKeyed(joined, joinedKeys);
}
