#pragma once

#include "models/push_message.h"
#include "services/account_sync/account_local_database.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <optional>

// The row a message of the legacy local store becomes in the account
// database; none for a message that is not imported (a blank id, or any
// type but "text": stream deltas, heartbeats and files stay out).
std::optional<LegacyMessageRow> legacyMessageRow(const QString &sessionId, const PushMessage &message);

// Copies the plain chat texts of a session's legacy messages into the account
// database, one message after the other, each in its own transaction. A
// failure stops the import at that message, keeps the ones before it and
// reaches the caller. Running it again adds nothing: stored message ids and
// a known session are left as they are.
QCoro::Task<void> importLegacyMessages(AccountLocalDatabase &database, QString sessionId, QList<PushMessage> messages);
