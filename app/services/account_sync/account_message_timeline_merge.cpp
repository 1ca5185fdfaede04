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
    // The senders as stored, told without a look at each character.
    if (sender == QLatin1String("ai") || sender == QLatin1String("pc") || sender == QLatin1String("assistant"))
        return true;
    if (sender == QLatin1String("mobile") || sender == QLatin1String("user"))
        return false;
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

namespace {

bool isAssistantFinalChat(const PushMessage &message)
{
    return isAssistantSender(message.sender) && message.isFinal && !message.isEphemeralStream()
           && message.msgType == QLatin1String("text") && message.eventType == QLatin1String("chat")
           && message.renderTarget == QLatin1String("chat");
}

} // namespace

std::optional<QString> assistantFinalTurnKey(const PushMessage &message)
{
    if (!isAssistantFinalChat(message))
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
//
// `distinct` tells whether dedupeCombined would keep every message of the
// result: nothing was dropped or replaced here, and no final reply shares
// its id with another message. Only the final replies' keys are left to
// check: with nothing dropped, final turns, and the other messages' ids and
// identities, are already distinct.
QList<PushMessage> dedupeAuthoritativeKeyed(const QList<PushMessage> &messages, std::vector<MergeKeys> &keys,
                                            bool *distinct = nullptr)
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
    QSet<QString> finalIds;
    bool idsClash = false;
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
                // A final reply with a logical identity (a flag in its
                // metadata can give it one) is rare: left to dedupeCombined.
                idsClash = idsClash || messageKeys.identity.has_value();
                if (distinct && !message.id.isEmpty()) {
                    idsClash = idsClash || byId.contains(message.id) || finalIds.contains(message.id);
                    finalIds.insert(message.id);
                }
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
        if (distinct && !message.id.isEmpty())
            idsClash = idsClash || finalIds.contains(message.id);
        index(message, messageKeys.identity, size);
        keep(message, std::move(messageKeys));
    }
    if (distinct)
        *distinct = !own && !idsClash;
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

namespace {

// One key of hasDistinctMergeKeys, as views into its message: the parts
// the merge's key strings join, told apart by kind as the merge keeps them
// in separate tables.
struct MergeKeyView {
    enum Kind : quint8 { finalTurn, fileIdentity, textIdentity, id };
    Kind kind;
    QStringView first;
    QStringView second;

    friend bool operator==(const MergeKeyView &, const MergeKeyView &) = default;
};

size_t qHash(const MergeKeyView &key, size_t seed = 0)
{
    return qHashMulti(seed, quint8(key.kind), key.first, key.second);
}

} // namespace

bool account_timeline_merge::hasDistinctMergeKeys(const QList<PushMessage> &messages)
{
    // The merge's own key strings would cost a string per message; the
    // parts they join tell the same, except where a part holds the U+0000
    // that separates them, which is left to the full dedupe.
    const auto joinable = [](QStringView part) { return !part.contains(QChar(u'\0')); };
    QSet<MergeKeyView> seen;
    seen.reserve(messages.size() * 2);
    const auto fresh = [&seen](const MergeKeyView &key) {
        const qsizetype before = seen.size();
        seen.insert(key);
        return seen.size() > before;
    };
    for (const PushMessage &message : messages) {
        const std::optional<MessageLogicalIdentityParts> identity = messageLogicalIdentityParts(message);
        if (isAssistantFinalChat(message)) {
            const QStringView session = QStringView(message.sessionId).trimmed();
            const QStringView turn = QStringView(message.conversationId).trimmed();
            if (!session.isEmpty() && !turn.isEmpty()) {
                if (identity || !joinable(session) || !joinable(turn)
                    || !fresh(MergeKeyView{MergeKeyView::finalTurn, session, turn}))
                    return false;
            }
        }
        if (identity) {
            if (!joinable(identity->sessionId) || !joinable(identity->key)
                || !fresh(MergeKeyView{identity->file ? MergeKeyView::fileIdentity : MergeKeyView::textIdentity,
                                       identity->sessionId, identity->key}))
                return false;
        }
        if (!message.id.isEmpty() && !fresh(MergeKeyView{MergeKeyView::id, message.id, {}}))
            return false;
    }
    return true;
}

namespace {

// Copies of one message share their texts: told apart without reading them.
bool sameText(const QString &a, const QString &b)
{
    return (a.constData() == b.constData() && a.size() == b.size()) || a == b;
}

} // namespace

bool account_timeline_merge::hasSameMergeKeys(const PushMessage &a, const PushMessage &b)
{
    // Everything the final turn key, the logical identity and the id are
    // made of: who sent it (isFromUser also looks at the type and the
    // turn), what it is and where it shows, and the metadata flag that can
    // make a message the user's.
    return sameText(a.id, b.id) && sameText(a.sessionId, b.sessionId) && sameText(a.conversationId, b.conversationId)
           && sameText(a.sender, b.sender) && a.isFinal == b.isFinal && sameText(a.msgType, b.msgType)
           && sameText(a.eventType, b.eventType) && sameText(a.renderTarget, b.renderTarget)
           && sameText(a.clientMessageId, b.clientMessageId) && sameText(a.fileId, b.fileId)
           && a.metadata == b.metadata;
}

QList<PushMessage> mergeAccountMessageTimeline(const QList<PushMessage> &authoritative,
                                               const QList<PushMessage> &local, bool *settled,
                                               bool authoritativeIsDistinct)
{
    if (settled)
        *settled = false;
    std::vector<MergeKeys> reducedKeys;
    bool distinct = authoritativeIsDistinct;
    // A distinct list is its own reduction; its keys are worked out below
    // only if something of this device's is joined to it.
    const QList<PushMessage> reduced =
        distinct ? authoritative : dedupeAuthoritativeKeyed(authoritative, reducedKeys, &distinct);
    const auto dedupeReduced = [&] { return distinct ? reduced : dedupeCombinedKeyed(reduced, reducedKeys); };

    QList<PushMessage> workerLocal;
    QList<PushMessage> optimisticAttachments;
    for (const PushMessage &message : local) {
        if (isWorkerLocalMessage(message))
            workerLocal.append(message);
        if (isComposerOptimisticAttachment(message))
            optimisticAttachments.append(message);
    }
    // The sets below cost a pass over the whole chat: only built when there
    // is something of this device's to join.
    QList<PushMessage> pendingAttachments;
    if (!optimisticAttachments.isEmpty()) {
        QSet<QString> authoritativeFiles;
        for (const PushMessage &message : reduced) {
            if (message.msgType == QLatin1String("file") && !message.fileId.trimmed().isEmpty())
                authoritativeFiles.insert(message.fileId.trimmed());
        }
        for (const PushMessage &message : std::as_const(optimisticAttachments)) {
            if (!authoritativeFiles.contains(message.fileId.trimmed()))
                pendingAttachments.append(message);
        }
    }
    if (workerLocal.isEmpty() && pendingAttachments.isEmpty()) {
        if (settled) {
            // Merged into its own result again, the result joins nothing
            // and comes back as it is, unless some message of it would be
            // taken for this device's.
            *settled = std::none_of(reduced.cbegin(), reduced.cend(), [](const PushMessage &message) {
                return isWorkerLocalMessage(message) || isComposerOptimisticAttachment(message);
            });
        }
        return dedupeReduced();
    }

    if (authoritativeIsDistinct) {
        reducedKeys.reserve(size_t(reduced.size()));
        for (const PushMessage &message : reduced)
            reducedKeys.push_back(mergeKeysOf(message));
    }
    QSet<QString> authoritativeFinals;
    authoritativeFinals.reserve(reduced.size());
    for (const MergeKeys &keys : reducedKeys) {
        if (keys.finalTurn)
            authoritativeFinals.insert(*keys.finalTurn);
    }
    std::vector<MergeKeys> workerLocalKeys;
    workerLocalKeys.reserve(size_t(workerLocal.size()));
    QSet<QString> localFinals;
    QHash<QString, QString> renderIdentityByTurn;
    for (const PushMessage &message : std::as_const(workerLocal)) {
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
    for (const PushMessage &message : std::as_const(pendingAttachments)) {
        joined.append(message);
        joinedKeys.push_back(mergeKeysOf(message));
    }
    return dedupeCombinedKeyed(joined, joinedKeys);
}
