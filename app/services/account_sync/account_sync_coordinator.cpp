/*
 * Wires the pull, outbox, body and attachment workers together through callbacks, opens the
 * account's database on demand, and carries out start, stop and disposal. The workers call back
 * for the database, for notices and when a loop ends, while the public calls are mostly handed on
 * to the worker concerned. start() recovers outbox leases before any loop runs; stop() clears the
 * running flag, wakes the loops and waits for them. Many coroutines take a lifetime token before
 * their first wait and test it afterwards, because the coordinator may have been destroyed in
 * between.
 */
#include "services/account_sync/account_sync_coordinator.h"

#include "models/push_message.h"
#include "services/account_sync/legacy_message_import.h"
#include "services/cloud/api_service.h"
#include "services/diagnostics/detached_task.h"

#include <QtCore/QUuid>

#include <utility>
#include <nlohmann/json.hpp>

namespace {

QString newUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

} // namespace

std::unique_ptr<AccountSyncCoordinator> AccountSyncCoordinator::isolated(ApiService &api, Context context)
{
    return std::make_unique<AccountSyncCoordinator>(api, std::move(context), false);
}

AccountSyncCoordinator::AccountSyncCoordinator(ApiService &api, Context context, bool databaseSingleInstance)
    : m_api(api)
    , m_clock(api.clock())
    , m_context(std::move(context))
    , m_databaseSingleInstance(databaseSingleInstance)
    , m_leaseOwner(newUuid())
    , m_bootId(newUuid())
{
    // Tested before the frame is built below, which dereferences the diagnostics pointer.
    if (!m_context.connections || !m_context.diagnostics)
        throw ArgumentError(QStringLiteral("context: the connection pool and the diagnostic log are required"));
    // Without them the database would keep the account's private text as it
    // is; a caller that wants that passes the identity hooks itself.
    if (!m_context.protectText || !m_context.revealText)
        throw ArgumentError(QStringLiteral("context: the cache cipher's protect and reveal hooks are required"));
    m_frame = std::make_unique<AccountSyncFrame>(api, m_context.deviceId, *m_context.diagnostics);

    // These callbacks capture this, so no worker may call one after the coordinator is gone; the
    // destructor therefore ends the workers itself.
    AccountSyncOwnerHooks owner;
    owner.accountDatabase = [this] { return database(); };
    owner.notify = [this](const QSet<QString> &sessionIds, qint64 throughSeq) { emitNotice(sessionIds, throughSeq); };
    owner.loopStopped = [this] { loopEnded(); };
    const auto startSync = [this] { return start(); };
    const auto wakeLoops = [this] { wake(); };

    AccountAttachmentHooks attachmentHooks;
    attachmentHooks.accountDatabase = owner.accountDatabase;
    attachmentHooks.protectText = m_context.protectText;
    attachmentHooks.startSync = startSync;
    attachmentHooks.wakeLoops = wakeLoops;
    // m_outbox is still null here and is read only when the callback runs. That breaks the cycle
    // between the two: the outbox needs the uploads by reference at construction, and the uploads
    // need the outbox only later.
    attachmentHooks.runOutboxPass = [this] { return m_outbox->processOutbox(); };
    m_attachments = std::make_unique<AccountAttachmentUploads>(*m_frame, std::move(attachmentHooks));

    AccountOutboxHooks outboxHooks;
    outboxHooks.owner = owner;
    outboxHooks.protectText = m_context.protectText;
    outboxHooks.revealText = m_context.revealText;
    outboxHooks.startSync = startSync;
    outboxHooks.wakeLoops = wakeLoops;
    // Holds references to the frame and the uploads, so both must be built before it and destroyed
    // after it.
    m_outbox = std::make_unique<AccountOutboxDelivery>(*m_frame, *m_attachments, m_leaseOwner, m_bootId,
                                                       std::move(outboxHooks));

    m_bodies = std::make_unique<AccountBodyDownloads>(*m_frame, owner);

    AccountSyncPullHooks pullHooks;
    pullHooks.owner = owner;
    pullHooks.wakeBodies = [this] { m_bodies->wakeDownloads(); };
    pullHooks.downloadBodies = [this](std::optional<DateTime> deadline) {
        return m_bodies->processPendingBodies(deadline);
    };
    pullHooks.flushOutbox = [this](AccountLocalDatabase *database) { return m_outbox->deliverAfterRestart(database); };
    m_pull = std::make_unique<AccountSyncPull>(*m_frame, std::move(pullHooks));
}

AccountSyncCoordinator::~AccountSyncCoordinator()
{
    m_lifetime.reset();
    // Each loop ends its lifetime and wakes itself if it sleeps, so that no
    // coroutine stays suspended on a signal nobody can fire any more; then
    // the frame aborts the requests in flight. Their coroutines find their
    // lifetime tokens gone.
    m_pull.reset();
    // The workers go in the reverse order of their construction, so the outbox is gone before the
    // uploads it refers to, and the frame goes last.
    m_bodies.reset();
    m_outbox.reset();
    m_attachments.reset();
    m_frame.reset();
    // A stop() still waiting here resumes, finds its token dead and returns without touching a
    // member.
    if (m_loopsEnded)
        std::exchange(m_loopsEnded, std::nullopt)->fire();
}

qint64 AccountSyncCoordinator::monotonicMillis() const
{
    return m_frame->elapsedMillis();
}

AccountSyncHttpException AccountSyncCoordinator::responseError(const ApiAnswer &answer)
{
    return AccountSyncFrame::answerError(answer);
}

std::chrono::milliseconds AccountSyncCoordinator::retryDelay(qint64 attempt)
{
    return AccountSyncFrame::backoffDelay(attempt);
}

std::chrono::milliseconds AccountSyncCoordinator::retryDelay(qint64 attempt, double random)
{
    return AccountSyncFrame::backoffDelay(attempt, random);
}

// --- database ---

QCoro::Task<AccountLocalDatabase *> AccountSyncCoordinator::database()
{
    const QString account = m_api.accountCacheId();
    if (account.isEmpty())
        throw StateError(QStringLiteral("authenticated account is required"));
    // Taken before the first wait, because m_lifetime itself cannot be read once the coordinator
    // is destroyed.
    const LifetimeToken alive = m_lifetime->token();
    if (m_openDatabase && (m_openDatabaseAccount.isEmpty() || m_openDatabaseAccount == account)) {
        m_openDatabaseAccount = account;
        AccountLocalDatabase *held = m_openDatabase.get();
        // Awaited even for a handle that exists already: it is stored before its open() finishes,
        // so a second caller may find it not yet open. After a failed open the handle also stays,
        // and the next call for the same account tries again here.
        co_await held->open();
        if (!alive)
            std::rethrow_exception(accountSyncClosed());
        co_return held;
    }
    // Reached when the client switched accounts, say from A to B. The handle for A leaves
    // m_openDatabase before close() suspends, so a concurrent caller cannot be served a database
    // that is being closed.
    if (m_openDatabase) {
        std::unique_ptr<AccountLocalDatabase> old = std::move(m_openDatabase);
        m_openDatabaseAccount.clear();
        AccountLocalDatabase *closing = old.get();
        m_retiredDatabases.push_back(std::move(old));
        co_await closing->close();
        if (!alive)
            std::rethrow_exception(accountSyncClosed());
        // The wait above let other callers run. Creating a handle regardless would destroy theirs
        // while they use it; the recursive call also compares the accounts afresh, as the client
        // may have switched once more.
        if (m_openDatabase) {
            // Another caller opened one meanwhile: serve from it.
            AccountLocalDatabase *result = co_await database();
            co_return result;
        }
    }
    AccountLocalDatabaseOptions options;
    options.protectText = m_context.protectText;
    options.revealText = m_context.revealText;
    options.singleInstance = m_databaseSingleInstance;
    options.applicationSupportRoot = m_context.applicationSupportRoot;
    // Stored before open() is awaited, so that callers arriving meanwhile share this handle and do
    // not create a second one.
    m_openDatabase = std::make_unique<AccountLocalDatabase>(account, *m_context.connections, m_clock, options);
    m_openDatabaseAccount = account;
    AccountLocalDatabase *opened = m_openDatabase.get();
    co_await opened->open();
    if (!alive)
        std::rethrow_exception(accountSyncClosed());
    co_return opened;
}

QCoro::Task<AccountMessagePage> AccountSyncCoordinator::sessionMessagePage(QString sessionId,
                                                                          AccountMessagePageRequest request)
{
    const LifetimeToken alive = m_lifetime->token();
    AccountLocalDatabase *db = co_await database();
    if (!alive)
        std::rethrow_exception(accountSyncClosed());
    co_return co_await db->sessionMessagePage(sessionId, request);
}

QCoro::Task<void> AccountSyncCoordinator::importLegacyMessages(QString sessionId, QList<PushMessage> messages)
{
    const LifetimeToken alive = m_lifetime->token();
    AccountLocalDatabase *db = co_await database();
    if (!alive)
        std::rethrow_exception(accountSyncClosed());
    // The leading :: selects the free function; without it the name would find this member.
    co_await ::importLegacyMessages(*db, std::move(sessionId), std::move(messages));
}

// --- lifecycle ---

QCoro::Task<void> AccountSyncCoordinator::start()
{
    AccountSyncRunState &run = m_frame->runState();
    if (run.disposed || run.stopping || run.running || !m_frame->signedIn() || m_api.accountCacheId().isEmpty())
        co_return;
    const LifetimeToken alive = m_lifetime->token();
    AccountLocalDatabase *db = co_await database();
    if (!alive)
        co_return;
    // Done while running is still false, so the outbox loop cannot begin before the leases have
    // been recovered.
    co_await db->recoverOutboxLeases(m_bootId, monotonicMillis());
    // Tested again because stop(), dispose() or another start() may have acted during the waits.
    // Two overlapping calls can both get this far, and only the first goes on to start the loops.
    if (!alive || run.disposed || run.stopping || run.running)
        co_return;
    run.running = true;
    startLoopsIfRunning();
}

void AccountSyncCoordinator::startLoopsIfRunning()
{
    // wake() comes through here too, and stop() calls wake() after clearing the flag; without this
    // test stopping would start the loops again.
    if (!m_frame->runState().running)
        return;
    m_pull->startPullLoop();
    m_outbox->startOutboxLoop();
    m_bodies->startBodyLoop();
}

void AccountSyncCoordinator::loopEnded()
{
    // With the pull and outbox loops ended but the body loop active, nothing fires yet. The member
    // is emptied before the signal fires, so a resumed coroutine never finds a used signal in it.
    if (!m_pull->loopActive() && !m_outbox->loopActive() && !m_bodies->loopActive() && m_loopsEnded)
        std::exchange(m_loopsEnded, std::nullopt)->fire();
}

std::optional<AccountOutboxDelay> AccountSyncCoordinator::outboxDelay(const QString &eventId) const
{
    return m_outbox->delay(eventId);
}

void AccountSyncCoordinator::connectionRestored()
{
    const AccountSyncRunState &run = m_frame->runState();
    // The running flag is not consulted, so a reconnect asks for delivery even while the loops are
    // not started.
    if (run.disposed || run.stopping || !m_frame->signedIn())
        return;
    startDetached(m_frame->diagnostics(), m_lifetime->token(), QStringLiteral("account-sync"),
                  QStringLiteral("delivery after reconnect"), m_outbox->deliverWaitingNow());
}

void AccountSyncCoordinator::wake()
{
    // Sleeping loops are woken and a long poll in flight is cut short, so the pull loop need not
    // sit out its server wait before it notices the change.
    m_pull->wakePoll();
    m_outbox->wakeDelivery();
    m_bodies->wakeDownloads();
    m_pull->abortLongPoll();
    startLoopsIfRunning();
}

QCoro::Task<void> AccountSyncCoordinator::stop()
{
    const LifetimeToken alive = m_lifetime->token();
    AccountSyncRunState &run = m_frame->runState();
    // Both flags change before wake(), so a loop that resumes sees that it must end, and start()
    // has no effect until stopping is cleared at the end.
    run.stopping = true;
    run.running = false;
    wake();
    m_frame->abortAll();
    // A loop clears its flag as it ends; the last one to end fires this.
    if (m_pull->loopActive() || m_outbox->loopActive() || m_bodies->loopActive()) {
        // Overlapping stop() calls wait on the same signal; replacing it would strand the earlier
        // waiter.
        if (!m_loopsEnded)
            m_loopsEnded.emplace();
        // A local copy, since loopEnded() empties the member before it fires.
        const OneShotSignal ended = *m_loopsEnded;
        co_await ended;
        if (!alive)
            co_return;
    }
    // A pass can run without its loop, as through the uploads' runOutboxPass callback, so ended
    // loops alone do not prove that the work has finished.
    co_await m_pull->joinPullPass();
    if (!alive)
        co_return;
    co_await m_outbox->joinOutboxPass();
    if (!alive)
        co_return;
    co_await m_bodies->joinBodyPass();
    if (!alive)
        co_return;
    run.stopping = false;
}

QCoro::Task<void> AccountSyncCoordinator::dispose()
{
    // Later calls wait for the first one to finish instead of tearing down a second time.
    if (m_disposal) {
        const Completer<void> running = *m_disposal;
        co_await running;
        co_return;
    }
    const Completer<void> done;
    m_disposal = done;
    const LifetimeToken alive = m_lifetime->token();
    // Set before stop(), which clears only stopping when it is done; this flag is what keeps
    // start() barred afterwards.
    m_frame->runState().disposed = true;
    std::exception_ptr failure;
    try {
        co_await stop();
        if (!alive)
            co_return;
        if (m_openDatabase) {
            AccountLocalDatabase *held = m_openDatabase.get();
            co_await held->close();
            if (!alive)
                co_return;
        }
        for (const auto &retired : m_retiredDatabases)
            co_await retired->close();
        if (!alive)
            co_return;
    } catch (...) {
        // Kept for later, so that waiters, uploads and the notice stream are still ended below
        // when stopping or closing fails.
        failure = std::current_exception();
    }
    m_outbox->abandonWaiters();
    // An upload waiting for its row's next attempt ends here; the row stays
    // in the outbox for the next start.
    m_attachments->abandonUploads();
    m_notices.close();
    if (failure) {
        done.completeError(failure);
        std::rethrow_exception(failure);
    }
    done.complete();
}

// --- notices ---

void AccountSyncCoordinator::emitNotice(const QSet<QString> &sessionIds, qint64 throughSeq)
{
    if (m_notices.isClosed())
        return;
    // With 7 as the last sequence, an empty set at 7 is dropped, while a named session at 7 or an
    // empty set at 8 is published. The last sequence starts at -1, so a first empty notice at 0
    // passes.
    if (sessionIds.isEmpty() && throughSeq == m_lastNoticeSeq)
        return;
    // Only ever raised: a notice at 0 after one at 7 leaves it at 7.
    if (throughSeq > m_lastNoticeSeq)
        m_lastNoticeSeq = throughSeq;
    // Counted before publishing, so a listener that reads noticeCount() finds its own notice
    // included.
    ++m_noticeCount;
    m_notices.publish(AccountSyncNotice(sessionIds));
}

// --- the loops' public faces ---

QCoro::Task<bool> AccountSyncCoordinator::pullUntilCaughtUp(std::chrono::milliseconds budget)
{
    co_return co_await m_pull->catchUp(false, budget);
}

QCoro::Task<bool> AccountSyncCoordinator::synchronizeUntilCaughtUp()
{
    co_return co_await m_pull->catchUp(true, kDefaultCatchUpBudget);
}

// Arguments of these coroutines come by value and so live in the coroutine's frame; a reference to
// a caller's temporary could dangle after the first wait.
QCoro::Task<void> AccountSyncCoordinator::enqueueTurn(AccountTurnRequest request)
{
    co_await m_outbox->queueTurn(std::move(request));
}

QCoro::Task<void> AccountSyncCoordinator::enqueueTurnInput(AccountTurnInputRequest request)
{
    co_await m_outbox->queueTurnInput(std::move(request));
}

QCoro::Task<bool> AccountSyncCoordinator::waitForOutboxAcceptance(QString eventId)
{
    co_return co_await m_outbox->waitForAcceptance(std::move(eventId));
}

QCoro::Task<AccountAttachmentUpload>
AccountSyncCoordinator::uploadAttachmentPath(AccountAttachmentUploadRequest request)
{
    co_return co_await m_attachments->uploadPath(std::move(request));
}

QCoro::Task<void> AccountSyncCoordinator::cancelPendingAttachment(QString attachmentId, QString clientUploadId)
{
    co_await m_attachments->cancelPending(std::move(attachmentId), std::move(clientUploadId));
}
