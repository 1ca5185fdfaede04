#pragma once

#include "core/broadcast.h"
#include "core/clock.h"
#include "core/completer.h"
#include "core/date_time.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/lifetime.h"
#include "core/one_shot_signal.h"
#include "core/single_flight.h"
#include "services/account_sync/account_local_database.h"
#include "services/account_sync/account_attachment_upload.h"
#include "services/account_sync/account_chat_sync_source.h"
#include "services/account_sync/account_turn_request.h"
#include "services/account_sync/account_sync_http_exception.h"
#include "services/cloud/api_request.h"
#include "services/cloud/api_request_exception.h"

#include <QtCore/QHash>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <map>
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
    // The process-wide cache cipher's two operations.
    AccountLocalDatabase::ProtectText protectText;
    AccountLocalDatabase::RevealText revealText;
    // This installation's device id, sent with every account-sync request.
    std::function<QString()> deviceId;
    // Where the loops record the failures they retry.
    AgentDiagnosticLogService *diagnostics = nullptr;
    // Empty: the platform's application-support folder.
    QString applicationSupportRoot;
};

// A request of the coordinator ended by an abort: a stop, dispose or wake,
// or its own time-out.
class AccountSyncRequestAborted : public ConnectionError {
public:
    explicit AccountSyncRequestAborted(const QUrl &url);
};

class AccountAttachmentUploadCancelled : public AppError {
public:
    AccountAttachmentUploadCancelled();
};

// The lower-cased, trimmed name's ending decides; "application/octet-stream"
// when none of the known endings matches.
QString attachmentMimeType(const QString &fileName);

// Keeps one account's database in step with the cloud's account-sync API:
// the pull loop (long poll, apply, acknowledgement, snapshots), the body loop
// (message bodies sent by reference) and the outbox loop (turns, inputs and
// attachment uploads, exactly once across restarts), all on the event loop.
//
// The coordinator's operations live in one file per concern: lifecycle and
// the HTTP frame (account_sync_coordinator.cpp), the pull side (_pull.cpp),
// message bodies (_bodies.cpp), the outbox (_outbox.cpp), attachments
// (_attachments.cpp).
class AccountSyncCoordinator : public AccountChatSyncSource {
public:
    using Context = AccountSyncCoordinatorContext;

    static constexpr std::chrono::seconds kRequestTimeout{30};
    static constexpr std::chrono::seconds kOutboxRequestTimeout{15};
    static constexpr std::chrono::seconds kAttachmentRequestTimeout{120};
    static constexpr std::chrono::seconds kLongPollWait{25};
    static constexpr std::chrono::seconds kAcceptanceWait{15};
    static constexpr std::chrono::milliseconds kDefaultCatchUpBudget{120000};
    static constexpr qint64 kOutboxLeaseMillis = 900'000;
    static constexpr int kCatchUpIterations = 50;
    static constexpr int kBodyGroupSize = 4;
    static constexpr int kBodiesPerPass = 10'000;
    static constexpr qint64 kBodyCeilingBytes = qint64(64) << 20;
    static constexpr qint64 kAttachmentMaxBytes = 104'857'600;
    static constexpr qint64 kAttachmentMaxChunk = 1'048'576;
    static constexpr int kAttachmentRequestTries = 6;
    static constexpr std::chrono::seconds kCancellationMemory{1200};

    // The coordinator attached to this API client, made on first use; it
    // lives as long as the client and does not keep it alive. The context
    // of the first call is the one used.
    static AccountSyncCoordinator &shared(ApiService &api, Context context);
    // A coordinator of its own with a database handle shared with nobody,
    // for a background sync.
    static std::unique_ptr<AccountSyncCoordinator> isolated(ApiService &api, Context context);

    AccountSyncCoordinator(ApiService &api, Context context, bool databaseSingleInstance);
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

    bool isRunning() const { return m_running; }
    bool isDisposed() const { return m_disposed; }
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
    struct RequestOptions {
        std::optional<QByteArray> body;
        std::optional<OneShotSignal> abort;
        std::optional<qint64> answerLimit;
    };
    class SyncPollWoken;

    // frame
    HttpHeaders headers(bool json = false, const QString &idempotencyKey = {}) const;
    QCoro::Task<ApiAnswer> request(QByteArray method, QUrl url, HttpHeaders headers, std::chrono::milliseconds timeout,
                                   RequestOptions options = {});
    std::chrono::milliseconds requestTimeout(const std::optional<DateTime> &deadline) const;
    void checkActive() const;
    QCoro::Task<void> waitOnSignal(OneShotSignal signal, std::optional<std::chrono::milliseconds> timeout);
    void emitNotice(const QSet<QString> &sessionIds, qint64 throughSeq);
    QCoro::Task<ApiAnswer> sendOutboxRequest(QByteArray body, QString idempotencyKey, QUrl url);
    QUrl route(const QStringList &path, const QList<std::pair<QString, QString>> &query = {}) const;
    bool signedIn() const;
    // A failure a loop retries: the console line and the diagnostic log.
    void recordLoopFailure(const QString &consoleLine, const QString &event, const std::exception_ptr &failure) const;
    void startLoopsIfRunning();
    void loopEnded();

    // pull
    void startLoop();
    QCoro::Task<void> runLoop();
    // Waits on the loop's signal (made when there is none) until a wake or
    // the timeout; clears it afterwards when it is still the same.
    QCoro::Task<void> waitForLoopWake(std::optional<OneShotSignal> AccountSyncCoordinator::*slot,
                                      std::optional<std::chrono::milliseconds> timeout);
    QCoro::Task<bool> runSerializedSync(std::optional<DateTime> deadline, std::chrono::seconds waitSeconds);
    QCoro::Task<bool> syncWithWake(std::optional<DateTime> deadline, std::chrono::seconds waitSeconds);
    QCoro::Task<bool> syncOnce(std::optional<DateTime> deadline, std::chrono::seconds waitSeconds);
    QCoro::Task<void> afterSnapshot(AccountLocalDatabase *database, qint64 throughSeq);
    QCoro::Task<void> ackBatch(AccountSyncBatch batch, std::optional<DateTime> deadline);
    QCoro::Task<SyncApplyResult> downloadAndApplySnapshot(AccountLocalDatabase *database,
                                                          std::optional<DateTime> deadline, QString snapshotKey,
                                                          std::optional<qint64> expectedThroughSeq = std::nullopt,
                                                          QString expectedNextToken = {});
    QCoro::Task<bool> catchUp(bool withOutbox, std::chrono::milliseconds budget);

    // bodies
    void startBodyLoop();
    QCoro::Task<void> runBodyLoop();
    QCoro::Task<bool> processPendingBodies(std::optional<DateTime> deadline = std::nullopt);
    QCoro::Task<bool> runBodyPass(std::optional<DateTime> deadline);
    QCoro::Task<bool> downloadPendingBodies(AccountLocalDatabase *database, std::optional<DateTime> deadline);
    QCoro::Task<void> downloadMessageBody(AccountLocalDatabase *database, Json row, std::optional<DateTime> deadline);
    QUrl bodyDownloadUrl(const QString &downloadUrl) const;
    void wakeBodyDownloads();

    // outbox
    struct SealedUserMessage {
        QString bodyCipher;
        QString bodySha256;
        QString payloadCipher;
        QString payloadSha256;
    };
    // Writes the optimistic message and its outbox row in one transaction.
    using WriteUserMessage = std::function<QCoro::Task<void>(AccountLocalDatabase &, const SealedUserMessage &)>;
    // Seals the text and payload, writes them, tells listeners and starts
    // the delivery.
    QCoro::Task<void> queueUserMessage(QString sessionId, QString text, QByteArray payloadJson,
                                       WriteUserMessage write);
    void startOutboxLoop();
    QCoro::Task<void> runOutboxLoop();
    QCoro::Task<void> processOutbox(bool force = false);
    QCoro::Task<void> processOutboxOnce(bool force);
    QCoro::Task<void> deliverOutboxItem(ClaimedOutboxItem item);
    void resolveOutboxAcceptance(const QString &eventId, bool accepted);
    void completeAttachmentUploadError(const QString &clientUploadId, std::exception_ptr failure);

    // attachments
    QCoro::Task<AccountAttachmentUpload> uploadV1Attachment(Json payload);
    QCoro::Task<ApiAnswer> retryAttachmentRequest(std::function<QCoro::Task<ApiAnswer>()> send,
                                                  QString cancelUploadId = {});
    QCoro::Task<void> waitForRequestRetry(std::chrono::milliseconds delay);
    void throwIfAttachmentCancelled(const QString &clientUploadId) const;
    void clearAttachmentCancellation(const QString &clientUploadId);
    void reportProgress(const QString &clientUploadId, double progress) const;

    ApiService &m_api;
    Clock &m_clock;
    Context m_context;
    bool m_databaseSingleInstance;
    Stopwatch m_monotonic;
    QString m_leaseOwner;
    QString m_bootId;
    Broadcast<AccountSyncNotice> m_notices;

    std::unique_ptr<AccountLocalDatabase> m_openDatabase;
    QString m_openDatabaseAccount;
    // Databases of an account the client left: closed, kept until dispose
    // because a caller may still hold one.
    std::vector<std::unique_ptr<AccountLocalDatabase>> m_retiredDatabases;

    bool m_running = false;
    bool m_pullLoopActive = false;
    bool m_outboxLoopActive = false;
    bool m_bodyLoopActive = false;
    bool m_stopping = false;
    bool m_disposed = false;
    bool m_pollNow = true;
    quint64 m_outboxWakeGeneration = 0;
    quint64 m_bodyWakeGeneration = 0;
    qint64 m_noticeCount = 0;
    qint64 m_lastNoticeSeq = -1;

    SingleFlight<bool> m_pullOperation;
    SingleFlight<void> m_outboxOperation;
    SingleFlight<bool> m_bodyOperation;
    std::optional<OneShotSignal> m_pullWait;
    std::optional<OneShotSignal> m_outboxWait;
    std::optional<OneShotSignal> m_bodyWait;
    std::optional<OneShotSignal> m_longPollAbort;
    std::vector<OneShotSignal> m_abortSignals;
    // Fired when the last loop ends; what stop() waits on.
    std::optional<OneShotSignal> m_loopsEnded;
    std::optional<Completer<void>> m_disposal;

    std::map<QString, Completer<AccountAttachmentUpload>> m_uploadCompleters;
    std::map<QString, std::vector<Completer<bool>>> m_acceptanceWaiters;
    std::map<QString, std::function<void(const QString &)>> m_attachmentIdCallbacks;
    std::map<QString, std::function<void(double)>> m_progressCallbacks;
    QSet<QString> m_cancelledUploads;
    std::map<QString, ClockTimer> m_cancellationTimers;

    // Ended first thing in the destructor, so that a coroutine its
    // teardown resumes finds the coordinator gone.
    std::optional<Lifetime> m_lifetime{std::in_place};
};
