#pragma once

#include "models/push_message.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class AccountSnapshotStorage;
class Clock;

// The last known file list of a session, as an account snapshot
// {"saved_at": UTC ISO-8601, "files": [PushMessage, ...]} under the namespace
// "session_file_catalog" and the session id. Holds no state of its own.
class SessionFileCatalogCache {
public:
    static constexpr const char *kNamespace = "session_file_catalog";

    SessionFileCatalogCache(AccountSnapshotStorage &storage, const Clock &clock);

    QCoro::Task<void> save(QString account, QString sessionId, QList<PushMessage> files) const;
    // The stored file messages in stored order; entries that are not file
    // messages are dropped and non-object entries skipped. None when nothing
    // is stored, "files" is not a list, or any entry fails to parse.
    QCoro::Task<std::optional<QList<PushMessage>>> load(QString account, QString sessionId) const;
    QCoro::Task<void> clear(QString account, QString sessionId) const;

private:
    AccountSnapshotStorage *m_storage;
    const Clock *m_clock;
};
