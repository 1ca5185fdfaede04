/*
 * Carries messages of the older local store over into the account database. importLegacyMessages
 * walks the list in its given order and asks legacyMessageRow for each row. A message without a
 * row is passed over, and each insert is awaited before the next row is built.
 */
#include "services/account_sync/legacy_message_import.h"

namespace {

QString legacyStatus(SendStatus status)
{
    // The two enumerators without a text of their own leave the switch and share the "committed"
    // return below.
    switch (status) {
    case SendStatus::failed:
        return QStringLiteral("failed");
    case SendStatus::sending:
        return QStringLiteral("queued_local");
    case SendStatus::none:
    case SendStatus::sent:
        break;
    }
    return QStringLiteral("committed");
}

} // namespace

std::optional<LegacyMessageRow> legacyMessageRow(const QString &sessionId, const PushMessage &message)
{
    // The trim only serves the test: an id " m1 " passes and goes into the row with its blanks.
    if (message.id.trimmed().isEmpty() || message.msgType != QLatin1String("text"))
        return std::nullopt;
    LegacyMessageRow row;
    row.messageId = message.id;
    row.clientMessageId = message.clientMessageId;
    row.clientTurnId = message.conversationId;
    // Exactly these two: the legacy store kept the sender as the cloud sent it.
    row.sender = message.sender == QLatin1String("mobile") || message.sender == QLatin1String("user")
        ? QStringLiteral("user")
        : QStringLiteral("assistant");
    row.body = message.content;
    row.status = legacyStatus(message.sendStatus);
    row.createdAt = message.createdAt.millisecondsSinceEpoch();
    // A sequence of 0 or below is not copied, so messageSeq keeps its default.
    if (message.serverSeq >= 1)
        row.messageSeq = message.serverSeq;
    row.sessionId = sessionId;
    return row;
}

QCoro::Task<void> importLegacyMessages(AccountLocalDatabase &database, QString sessionId, QList<PushMessage> messages)
{
    for (const PushMessage &message : messages) {
        std::optional<LegacyMessageRow> row = legacyMessageRow(sessionId, message);
        if (!row)
            continue;
        co_await database.importLegacyMessage(std::move(*row));
    }
}
