#pragma once

#include "models/push_message.h"
#include "services/account_sync/account_message_page.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <memory>
#include <vector>

// The messages of the rows of a session's newest page, kept by row: that
// page is read again after every change of the session, and the rows that
// came back unchanged are not converted again. A row counts as unchanged
// only when it equals the one kept, column for column.
class MessageRowMemo {
public:
    MessageRowMemo();
    ~MessageRowMemo();
    MessageRowMemo(const MessageRowMemo &) = delete;
    MessageRowMemo &operator=(const MessageRowMemo &) = delete;

    // What message_timeline::messagesFromRows gives for these rows; they
    // are kept for the next read in place of the last ones. Rows equal to
    // the last read's, in the same order, give the last read's list itself
    // (the same shared data), so that a caller can tell nothing changed.
    QList<PushMessage> read(const QString &sessionId, std::vector<AccountMessageRow> rows);

private:
    struct Rows;
    QString m_sessionId;
    std::unique_ptr<Rows> m_rows;
};
