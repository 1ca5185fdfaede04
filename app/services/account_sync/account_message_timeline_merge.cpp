#include "services/account_sync/account_message_timeline_merge.h"

#include <nlohmann/json.hpp>

#include <QtCore/QHash>
#include <QtCore/QSet>

namespace account_timeline_merge {

bool isAssistantSender(const QString &sender)
{
    const QString who = sender.trimmed().toLower();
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

QList<PushMessage> dedupeAuthoritative(const QList<PushMessage> &messages)
{
    QList<PushMessage> result;
    QHash<QString, qsizetype> byFinalTurn;
    QHash<QString, qsizetype> byIdentity;
    QHash<QString, qsizetype> byId;
    const auto index = [&](const PushMessage &message, qsizetype position) {
        if (!message.id.isEmpty())
            byId.insert(message.id, position);
        if (const std::optional<QString> identity = messageLogicalIdentity(message))
            byIdentity.insert(*identity, position);
    };
    // The newer copy takes the position; whatever pointed at the copy it
    // replaces no longer does.
    const auto replaceAt = [&](const PushMessage &message, qsizetype position) {
        if (!isNewer(message, result[position]))
            return;
        const auto pointsHere = [position](QHash<QString, qsizetype>::iterator entry) {
            return entry.value() == position;
        };
        byIdentity.removeIf(pointsHere);
        byId.removeIf(pointsHere);
        result[position] = message;
        index(message, position);
    };
    for (const PushMessage &message : messages) {
        if (const std::optional<QString> finalKey = assistantFinalTurnKey(message)) {
            if (const auto found = byFinalTurn.constFind(*finalKey); found != byFinalTurn.cend()) {
                if (isNewer(message, result[*found]))
                    result[*found] = message;
            } else {
                byFinalTurn.insert(*finalKey, result.size());
                result.append(message);
            }
            continue;
        }
        const std::optional<QString> identity = messageLogicalIdentity(message);
        if (identity && byIdentity.contains(*identity)) {
            replaceAt(message, byIdentity.value(*identity));
            continue;
        }
        if (!message.id.isEmpty() && byId.contains(message.id)) {
            replaceAt(message, byId.value(message.id));
            continue;
        }
        index(message, result.size());
        result.append(message);
    }
    return result;
}

QList<PushMessage> dedupeCombined(const QList<PushMessage> &messages)
{
    QList<PushMessage> result;
    QSet<QString> finalTurns;
    QSet<QString> identities;
    QSet<QString> ids;
    for (const PushMessage &message : messages) {
        if (const std::optional<QString> finalKey = assistantFinalTurnKey(message)) {
            if (finalTurns.contains(*finalKey))
                continue;
            finalTurns.insert(*finalKey);
        }
        const std::optional<QString> identity = messageLogicalIdentity(message);
        if (identity && identities.contains(*identity))
            continue;
        if (!message.id.isEmpty() && ids.contains(message.id))
            continue;
        if (!message.id.isEmpty())
            ids.insert(message.id);
        if (identity)
            identities.insert(*identity);
        result.append(message);
    }
    return result;
}

} // namespace account_timeline_merge

using namespace account_timeline_merge;

QList<PushMessage> mergeAccountMessageTimeline(const QList<PushMessage> &authoritative,
                                               const QList<PushMessage> &local)
{
    const QList<PushMessage> reduced = dedupeAuthoritative(authoritative);

    QSet<QString> authoritativeFinals;
    QSet<QString> authoritativeFiles;
    for (const PushMessage &message : reduced) {
        if (const std::optional<QString> key = assistantFinalTurnKey(message))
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

    QSet<QString> localFinals;
    QHash<QString, QString> renderIdentityByTurn;
    for (const PushMessage &message : workerLocal) {
        const std::optional<QString> finalKey = assistantFinalTurnKey(message);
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
    joined.reserve(reduced.size() + workerLocal.size() + pendingAttachments.size());
    for (const PushMessage &message : reduced) {
        const std::optional<QString> key = assistantFinalTurnKey(message);
        const auto identity = key ? renderIdentityByTurn.constFind(*key) : renderIdentityByTurn.cend();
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
    for (const PushMessage &message : workerLocal) {
        if (const std::optional<QString> finalKey = assistantFinalTurnKey(message);
            finalKey && authoritativeFinals.contains(*finalKey))
            continue;
        if (const std::optional<QString> streamKey = streamTurnKey(message);
            streamKey && (authoritativeFinals.contains(*streamKey) || localFinals.contains(*streamKey)))
            continue;
        joined.append(message);
    }
    joined.append(pendingAttachments);
    return dedupeCombined(joined);
}
