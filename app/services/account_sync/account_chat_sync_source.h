#pragma once

#include "core/json.h"
#include "models/push_message.h"
#include "services/account_sync/account_attachment_upload.h"
#include "services/account_sync/account_message_page.h"
#include "services/account_sync/account_outbox_records.h"
#include "services/account_sync/account_session_sync_source.h"
#include "services/account_sync/account_turn_request.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <optional>

// What a session's chat state needs of the account-sync coordinator of its
// API client: the session's pages, the change notices, the queueing of turns
// and turn inputs with the wait for the cloud's acceptance, attachment
// uploads and the one-time import of the legacy message cache. The reads
// that go through the account database have default implementations on
// database(), so the coordinator only supplies its own operations.
class AccountChatSyncSource : public AccountSessionSyncSource {
public:
    // How many notices were emitted so far.
    virtual qint64 noticeCount() const = 0;
    virtual QCoro::Task<AccountMessagePage> sessionMessagePage(QString sessionId,
                                                               AccountMessagePageRequest request = {}) = 0;
    virtual QCoro::Task<void> enqueueTurn(AccountTurnRequest request) = 0;
    virtual QCoro::Task<void> enqueueTurnInput(AccountTurnInputRequest request) = 0;
    // True when the cloud took the outbox item, false for an empty id or
    // without an answer within 15 s; StateError with the rejection when the
    // item failed for good.
    virtual QCoro::Task<bool> waitForOutboxAcceptance(QString eventId) = 0;
    // Why a turn or input queued by this run has not left yet, once a
    // delivery of it failed and is to be tried again; none otherwise.
    virtual std::optional<AccountOutboxDelay> outboxDelay(const QString &eventId) const = 0;
    // A link to the cloud came back after it was lost: what waits out a
    // back-off is delivered now.
    virtual void connectionRestored() = 0;
    virtual QCoro::Task<AccountAttachmentUpload> uploadAttachmentPath(AccountAttachmentUploadRequest request) = 0;
    virtual QCoro::Task<void> cancelPendingAttachment(QString attachmentId, QString clientUploadId) = 0;

    // Imports the cached plain texts of a session once.
    virtual QCoro::Task<void> importLegacyMessages(QString sessionId, QList<PushMessage> messages) = 0;
    // The session's newest turns row, or none.
    virtual QCoro::Task<std::optional<Json>> latestTurn(QString sessionId);
    // The failure text of the session's newest user message; "" when none.
    virtual QCoro::Task<QString> latestSendFailure(QString sessionId);
};
