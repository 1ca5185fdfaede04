/*
 * Turns rows of the account database into chat messages and keeps lists of them in display order
 * without copies. messagesFromRows passes its rows to messageFromRow, and dedupeAccountMessages
 * merges copies and ends in sortTimeline, so its result satisfies isTimelineSorted. The functions
 * keep no state between calls. One comparison, timelineOrderLess, serves both the sort and the
 * check, so the two cannot disagree. appendActivityText stands apart and bounds a growing text.
 */
#include "providers/chat/message_timeline.h"

#include "core/json.h"
#include "core/text.h"
#include "services/account_sync/local_message_store.h"

#include <QtCore/QHash>
#include <QtCore/QUrl>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace message_timeline {

namespace {

// A metadata column's object; anything else is the empty object.
Json decodeMetadataColumn(const Json &row, std::string_view column)
{
    // The column holds JSON as text. Falling back to an object matters because messageFromRow
    // iterates the result and assigns string keys, which nlohmann rejects on an array or a plain
    // value.
    const std::optional<Json> parsed = json::parse(json::textForm(row, column));
    if (!parsed || !parsed->is_object())
        return Json::object();
    return *parsed;
}

// A column without a readable integer gives 0, so a row without a message_seq ends with serverSeq
// 0, which onItsWayToTheCloud counts as having no place in the cloud yet.
qint64 integerColumn(const Json &row, std::string_view column)
{
    return json::integerLenient(row, column).value_or(0);
}

// Folds the stored spellings into "mobile" for the user and "ai" for the agent, with an empty
// sender counting as the agent. The comparison is case-sensitive and any other name passes through
// trimmed, so " pc " becomes "ai" but "PC" stays "PC".
QString senderOf(const QString &stored)
{
    const QString sender = stored.trimmed();
    if (sender == QLatin1String("user") || sender == QLatin1String("mobile"))
        return QStringLiteral("mobile");
    if (sender.isEmpty() || sender == QLatin1String("assistant") || sender == QLatin1String("ai")
        || sender == QLatin1String("pc"))
        return QStringLiteral("ai");
    return sender;
}

// Only two statuses are singled out; an unknown or empty one counts as sent.
SendStatus sendStatusOf(const QString &status)
{
    if (status == QLatin1String("failed"))
        return SendStatus::failed;
    if (status == QLatin1String("queued_local"))
        return SendStatus::sending;
    return SendStatus::sent;
}

} // namespace

QString attachmentDownloadPath(const QString &attachmentId)
{
    return QStringLiteral("/api/v1/attachments/") + QString::fromLatin1(QUrl::toPercentEncoding(attachmentId));
}

std::optional<PushMessage> messageFromRow(const QString &sessionId, const AccountMessageRow &row)
{
    // Trimmed before the test, so an id of blanks counts as no attachment and the row then needs a
    // body to become a message.
    const QString attachmentId = json::textForm(row, "attachment_id").trimmed();
    const QString body = json::textForm(row, "body");
    const bool hasAttachment = !attachmentId.isEmpty();
    if (!hasAttachment && body.trimmed().isEmpty())
        return std::nullopt;

    PushMessage message;
    message.id = json::textForm(row, "message_id");
    message.sessionId = sessionId;
    // The turn's own id comes first; the client's id stands in while the row has none.
    message.conversationId = json::textForm(row, "turn_id");
    if (message.conversationId.isEmpty())
        message.conversationId = json::textForm(row, "client_turn_id");
    message.content = body;
    message.msgType = hasAttachment ? QStringLiteral("file") : QStringLiteral("text");
    message.eventType = QStringLiteral("chat");
    message.renderTarget = QStringLiteral("chat");
    message.commandName = QStringLiteral("reply");
    const QString mime = json::textForm(row, "attachment_mime_type");
    message.hasImage = mime.toLower().startsWith(QLatin1String("image/"));
    message.sender = senderOf(json::textForm(row, "sender"));
    message.chunkIndex = -1;
    message.isFinal = true;
    message.status = json::textForm(row, "status");
    message.createdAt = DateTime::fromMillisecondsSinceEpoch(integerColumn(row, "created_at"), true);
    message.fileId = attachmentId;
    message.fileName = json::textForm(row, "attachment_file_name");
    message.mime = mime.trimmed();
    message.fileSize = integerColumn(row, "attachment_byte_size");
    message.sha256 = json::textForm(row, "attachment_sha256");
    message.downloadUrl = hasAttachment ? attachmentDownloadPath(attachmentId) : QString();
    const Json attachmentMetadata = decodeMetadataColumn(row, "attachment_metadata_json");
    message.caption = json::textForm(attachmentMetadata, "caption");
    message.sendStatus = sendStatusOf(message.status);
    message.clientMessageId = json::textForm(row, "client_message_id");

    // Later writes win: the attachment's metadata overrides the message's on a shared key, and the
    // three keys set last override both. With {"a":1,"b":1} on the message and {"b":2} on the
    // attachment, the result holds a=1 and b=2 besides those three.
    Json metadata = decodeMetadataColumn(row, "metadata_json");
    if (hasAttachment) {
        for (const auto &[key, value] : attachmentMetadata.items())
            metadata[key] = value;
        metadata["attachment_id"] = json::fromString(attachmentId);
        metadata["attachment_state"] = json::fromString(json::textForm(row, "attachment_state"));
        metadata["local_path"] = json::fromString(json::textForm(row, "attachment_local_path"));
    }
    message.metadata = JsonObject(std::move(metadata));
    message.serverSeq = integerColumn(row, "message_seq");
    return message;
}

QList<PushMessage> messagesFromRows(const QString &sessionId, const std::vector<AccountMessageRow> &rows)
{
    QList<PushMessage> messages;
    messages.reserve(qsizetype(rows.size()));
    for (const Json &row : rows) {
        if (std::optional<PushMessage> message = messageFromRow(sessionId, row))
            messages.push_back(std::move(*message));
    }
    return messages;
}

QList<PushMessage> dedupeAccountMessages(const QList<PushMessage> &messages)
{
    // Shares the input's items until a copy is dropped or replaced, which
    // most pages never need.
    std::optional<QList<PushMessage>> own;
    // Counts the messages kept so far. Until own exists they are exactly the first size items of
    // the input, so the positions in both maps fit the input and the later copy alike.
    qsizetype size = 0;
    QHash<QString, qsizetype> byId;
    byId.reserve(messages.size());
    QHash<QString, qsizetype> byLogicalIdentity;
    byLogicalIdentity.reserve(messages.size());
    for (const PushMessage &message : messages) {
        // A message with a logical identity is looked up by that alone, even when its id is
        // already known. Its id is still recorded below, so a later message without a logical
        // identity can match it by id.
        const std::optional<QString> logical = messageLogicalIdentity(message);
        std::optional<qsizetype> found;
        if (logical) {
            if (const auto it = byLogicalIdentity.constFind(*logical); it != byLogicalIdentity.cend())
                found = *it;
        } else if (!message.id.isEmpty()) {
            if (const auto it = byId.constFind(message.id); it != byId.cend())
                found = *it;
        }
        if (!found) {
            const qsizetype position = size++;
            if (own)
                own->push_back(message);
            if (!message.id.isEmpty())
                byId.insert(message.id, position);
            if (logical)
                byLogicalIdentity.insert(*logical, position);
            continue;
        }
        // This is the first copy met, so everything before it was kept and the prefix is the
        // result so far. For ids a, b, a the third message finds size 2 and own starts as [a, b].
        if (!own) {
            own = messages.first(size);
            own->reserve(messages.size());
        }
        const PushMessage &held = own->at(*found);
        // With a held copy at serverSeq 5, an incoming 7 replaces it and a 4 is dropped; another 5
        // replaces it only if created later, so a full tie keeps the held one.
        const bool incomingIsNewer = message.serverSeq > held.serverSeq
                                     || (message.serverSeq == held.serverSeq && held.createdAt < message.createdAt);
        // Replacing in place keeps the positions stored in both maps valid; the sort at the end
        // settles the order.
        if (incomingIsNewer)
            (*own)[*found] = message;
    }
    // The list is implicitly shared, so sorting this copy leaves the caller's list untouched.
    QList<PushMessage> result = own ? *own : messages;
    sortTimeline(result);
    return result;
}

namespace {

// A message of the user's that has not reached the cloud yet. Its time is
// this computer's time of sending; the cloud gives every message it takes
// its own, later time. The outbox delivers in order, so such a message
// comes after everything the cloud already holds.
bool onItsWayToTheCloud(const PushMessage &message)
{
    return message.serverSeq <= 0 && message.isFromUser()
        && (message.status == QLatin1String("pending") || message.status == QLatin1String("queued_local"));
}

bool timelineOrderLess(const PushMessage &a, const PushMessage &b)
{
    // The group is compared before the time: a queued message created at 1000 still comes after a
    // cloud message created at 2000. Within one group the time decides, then the sequence, then
    // the id.
    const bool aOnItsWay = onItsWayToTheCloud(a);
    if (aOnItsWay != onItsWayToTheCloud(b))
        return !aOnItsWay;
    if (a.createdAt != b.createdAt)
        return a.createdAt < b.createdAt;
    if (a.serverSeq != b.serverSeq)
        return a.serverSeq < b.serverSeq;
    return a.id < b.id;
}

} // namespace

void sortTimeline(QList<PushMessage> &messages)
{
    // Pages come in order and are sorted again after each merge: a look
    // costs far less than the moves of a sort that would change nothing.
    if (!isTimelineSorted(messages))
        std::stable_sort(messages.begin(), messages.end(), timelineOrderLess);
}

// Uses the sort's own comparison, so messages that compare equal count as sorted in whatever order
// they stand. An empty list or a single message is sorted.
bool isTimelineSorted(const QList<PushMessage> &messages)
{
    return std::is_sorted(messages.cbegin(), messages.cend(), timelineOrderLess);
}

QString appendActivityText(const QString &held, const QString &addition)
{
    // An addition that fills the limit alone leaves no room for the held text, which is dropped
    // whole. This also keeps the count passed to rightCodeUnits below above zero.
    if (addition.size() >= LocalMessageStore::kMaxActivityContent)
        return LocalMessageStore::compactActivityContent(addition);
    // Only the held text is cut, from its front. If the limit were 10, a held text of 8 units and
    // an addition of 4 would keep the last 6 held units, making 10.
    return rightCodeUnits(held, LocalMessageStore::kMaxActivityContent - addition.size()) + addition;
}

} // namespace message_timeline
