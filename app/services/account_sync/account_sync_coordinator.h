#pragma once

#include "core/broadcast.h"
#include "core/clock.h"
#include "core/completer.h"
#include "core/errors.h"
#include "core/lifetime.h"
#include "core/one_shot_signal.h"
#include "services/account_sync/account_attachment_upload.h"
#include "services/account_sync/account_attachment_uploads.h"
#include "services/account_sync/account_body_downloads.h"
#include "services/account_sync/account_chat_sync_source.h"
#include "services/account_sync/account_local_database.h"
#include "services/account_sync/account_outbox_delivery.h"
#include "services/account_sync/account_sync_frame.h"
#include "services/account_sync/account_sync_http_exception.h"
#include "services/account_sync/account_sync_pull.h"
#include "services/account_sync/account_turn_request.h"
#include "services/cloud/api_request.h"
#include "services/cloud/api_request_exception.h"

#include <QtCore/QSet>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class AgentDiagnosticLogService;
class ApiService;
class SqliteConnectionPool;
struct PushMessage;

// What a coordinator needs besides its API client.
struct AccountSyncCoordinatorContext {
    SqliteConnectionPool *connections = nullptr;
    // The process-wide cache cipher's two operations; required.
    AccountLocalDatabase::ProtectText protectText;
    AccountLocalDatabase::RevealText revealText;
    // This installation's device id, sent with every account-sync request.
    std::function<QString()> deviceId;
    // Where the loops record the failures they retry.
    AgentDiagnosticLogService *diagnostics = nullptr;
    // Empty: the platform's application-support folder.
    QString applicationSupportRoot;
};

// Keeps one account's database in step with the cloud's account-sync API:
// the pull loop (long poll, apply, acknowledgement, snapshots), the body loop
// (message bodies sent by reference) and the outbox loop (turns, inputs and
// attachment uploads, exactly once across restarts), all on the event loop.
//
// The coordinator owns the lifecycle, the account's database and the
// notices; each loop is an object of its own that it owns (the pull side in
// account_sync_pull.h, bodies in account_body_downloads.h, the outbox in
// account_outbox_delivery.h with its uploads in account_attachment_uploads.h),
// sharing the request frame and run state of account_sync_frame.h.
class AccountSyncCoordinator : public AccountChatSyncSource {
public:
    using Context = AccountSyncCoordinatorContext;

    static constexpr std::chrono::seconds kAcceptanceWait = AccountOutboxDelivery::kAcceptanceWait;
    static constexpr std::chrono::milliseconds kDefaultCatchUpBudget = AccountSyncPull::kDefaultCatchUpBudget;
    static constexpr qint64 kAttachmentMaxBytes = AccountAttachmentUploads::kMaxBytes;
    static constexpr int kAttachmentRequestTries = AccountAttachmentUploads::kRequestTries;

    // A coordinator of its own with a database handle shared with nobody,
    // for a background sync.
    static std::unique_ptr<AccountSyncCoordinator> isolated(ApiService &api, Context context);

    // The application's one is made by the signed-in account's context, with
    // the database handle shared with the account's other holders. The API
    // client must outlive the coordinator.
    AccountSyncCoordinator(ApiService &api, Context context, bool databaseSingleInstance = true);
    ~AccountSyncCoordinator() override;
    AccountSyncCoordinator(const AccountSyncCoordinator &) = delete;
    AccountSyncCoordinator &operator=(const AccountSyncCoordinator &) = delete;

    // The open database of the client's current account, reopened for
    // another account when the client switched; StateError "authenticated
    // account is required" without one.
    QCoro::Task<AccountLocalDatabase *> database() override;
    Broadcast<AccountSyncNotice> &notices() override { return m_notices; }
    qint64 noticeCount() const override { return m_noticeCount; }
    QCoro::Task<AccountMessagePage> sessionMessagePage(QString sessionId, AccountMessagePageRequest request = {}) override;
    // Copies the chat texts of a session's legacy local messages into the
    // current account's database (legacy_message_import.h); raises as
    // database() does when nobody is signed in.
    QCoro::Task<void> importLegacyMessages(QString sessionId, QList<PushMessage> messages) override;

    QCoro::Task<void> start() override;
    // Aborts every request in flight and waits until no loop runs; start()
    // may run the coordinator again.
    QCoro::Task<void> stop();
    // Final: only the first call acts.
    QCoro::Task<void> dispose();
    void wake() override;

    bool isRunning() const { return m_frame->runState().running; }
    bool isDisposed() const { return m_frame->runState().disposed; }
    const QString &leaseOwner() const { return m_leaseOwner; }
    const QString &bootId() const { return m_bootId; }
    // Whole milliseconds since construction on the clock's monotonic scale.
    qint64 monotonicMillis() const;

    // --- pull side ---

    // True when caught up (or nothing to do), false when the budget or the
    // iteration limit ran out first.
    QCoro::Task<bool> pullUntilCaughtUp(std::chrono::milliseconds budget = kDefaultCatchUpBudget) override;
    // One forced outbox pass, then the pull catch-up.
    QCoro::Task<bool> synchronizeUntilCaughtUp();

    // --- outbox ---

    QCoro::Task<void> enqueueTurn(AccountTurnRequest request) override;
    QCoro::Task<void> enqueueTurnInput(AccountTurnInputRequest request) override;
    // True when accepted, false when not within 15 s (or disposed); StateError
    // with the rejection when the row failed for good.
    QCoro::Task<bool> waitForOutboxAcceptance(QString eventId) override;
    std::optional<AccountOutboxDelay> outboxDelay(const QString &eventId) const override;
    void connectionRestored() override;

    // --- attachments ---

    QCoro::Task<AccountAttachmentUpload> uploadAttachmentPath(AccountAttachmentUploadRequest request) override;
    QCoro::Task<void> cancelPendingAttachment(QString attachmentId, QString clientUploadId) override;

    // --- the HTTP frame (public for its own tests) ---

    // The error an answer stands for: the body's error object alone decides
    // retryability; without one the status does.
    static AccountSyncHttpException responseError(const ApiAnswer &answer);
    // 1 s doubled per attempt up to 256 s, times 0.8 to 1.2, never under 1 s.
    static std::chrono::milliseconds retryDelay(qint64 attempt);
    static std::chrono::milliseconds retryDelay(qint64 attempt, double random);

private:
    void startLoopsIfRunning();
    // Fires what stop() waits on once no loop is active.
    void loopEnded();
    void emitNotice(const QSet<QString> &sessionIds, qint64 throughSeq);

    ApiService &m_api;
    Clock &m_clock;
    Context m_context;
    bool m_databaseSingleInstance;
    QString m_leaseOwner;
    QString m_bootId;
    Broadcast<AccountSyncNotice> m_notices;

    std::unique_ptr<AccountLocalDatabase> m_openDatabase;
    QString m_openDatabaseAccount;
    // Databases of an account the client left: closed, kept until dispose
    // because a caller may still hold one.
    std::vector<std::unique_ptr<AccountLocalDatabase>> m_retiredDatabases;

    qint64 m_noticeCount = 0;
    qint64 m_lastNoticeSeq = -1;
    // Fired when the last loop ends; what stop() waits on.
    std::optional<OneShotSignal> m_loopsEnded;
    std::optional<Completer<void>> m_disposal;

    // The loops share the frame; the destructor ends the loops before it.
    std::unique_ptr<AccountSyncFrame> m_frame;
    std::unique_ptr<AccountAttachmentUploads> m_attachments;
    std::unique_ptr<AccountOutboxDelivery> m_outbox;
    std::unique_ptr<AccountBodyDownloads> m_bodies;
    std::unique_ptr<AccountSyncPull> m_pull;

    // Ended first thing in the destructor, so that a coroutine its
    // teardown resumes finds the coordinator gone.
    std::optional<Lifetime> m_lifetime{std::in_place};
};
