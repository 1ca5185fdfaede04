#pragma once

#include "models/push_message.h"
#include "services/account_sync/account_message_page.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>
#include <vector>

// The pure steps of a session's chat timeline: reading the account
// database's rows, removing copies of one message, ordering, and bounding
// activity texts.
namespace message_timeline {

// The download path of an attachment; the id is one percent-encoded path
// segment, so an id holding "/", "?" or ".." cannot leave the route.
QString attachmentDownloadPath(const QString &attachmentId);

// The message of one row of a page; none for a row without an attachment
// whose body is blank. Depends on nothing but its arguments.
std::optional<PushMessage> messageFromRow(const QString &sessionId, const AccountMessageRow &row);

// The messages of a page's rows, in row order; a row without an attachment
// whose body is blank is skipped.
QList<PushMessage> messagesFromRows(const QString &sessionId, const std::vector<AccountMessageRow> &rows);

// One message per logical identity (the user's items) or id (anything
// else): a copy with a higher server_seq wins, at an equal server_seq a
// later created_at, else the first. The result is sorted.
QList<PushMessage> dedupeAccountMessages(const QList<PushMessage> &messages);

// Oldest first. Messages created at the same moment are ordered by
// server_seq and then id, and otherwise keep their order, so that redraws
// never swap rows.
void sortTimeline(QList<PushMessage> &messages);
// True when sortTimeline would leave the list as it is.
bool isTimelineSorted(const QList<PushMessage> &messages);

// The held text with the addition appended, keeping at most the newest
// LocalMessageStore::kMaxActivityContent units and never starting on the low half of a
// surrogate pair.
QString appendActivityText(const QString &held, const QString &addition);

} // namespace message_timeline
