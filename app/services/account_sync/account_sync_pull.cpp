/*
 * Brings the account's changes from the cloud into the local database. A pass, syncOnce, applies a
 * snapshot that is already staged in full, or else downloads one when the stored state calls for
 * it, or else polls for a batch, applies it, tells the owner and acknowledges it. The background
 * loop and catchUp both enter through runSerializedSync and share m_operation, and syncWithWake
 * repeats a pass whose long poll was cut short. m_pollNow and m_longPollAbort carry the wish for a
 * quick answer into a running pass. This object can end during a wait, so the longer coroutines
 * check a lifetime token before they touch members again.
 */
#include "services/account_sync/account_sync_pull.h"

#include "core/error_type_name.h"
#include "core/json.h"
#include "core/with_timeout.h"
#include "core/worker_thread.h"
#include "services/account_sync/account_local_database.h"
#include "services/account_sync/account_sync_loop.h"
#include "services/account_sync/snapshot_page.h"
#include "services/account_sync/snapshot_stage_state.h"
#include "services/account_sync/sync_apply_errors.h"
#include "services/account_sync/sync_payload_readers.h"
#include "services/cloud/api_request_exception.h"
#include "services/cloud/api_service.h"

#include <QtCore/QSet>
#include <QtCore/QStringList>

#include <nlohmann/json.hpp>

#include <exception>

using namespace std::chrono_literals;

// A long poll that wake() aborted; it never leaves syncWithWake.
class AccountSyncPull::SyncPollWoken : public std::exception {};

namespace {

// A key for which the reader finds no text gives an empty string, so callers treat a missing
// opaque_token and an empty one alike, as no cursor.
QString textMember(const Json &map, std::string_view key)
{
    return json::presentTextForm(map, key).value_or(QString());
}

// The answer body as a JSON object; FormatError with the text otherwise.
Json objectBody(const ApiAnswer &answer, const QString &notAnObject)
{
    std::optional<Json> parsed = json::parse(answer.body);
    if (!parsed || !parsed->is_object())
        throw FormatError(notAnObject);
    return std::move(*parsed);
}

} // namespace

// m_hooks is declared before m_loop, so loopStopped is already in place when the runner takes its
// copy. Swapping the two members would hand over a function that does not exist yet.
AccountSyncPull::AccountSyncPull(AccountSyncFrame &frame, AccountSyncPullHooks hooks)
    : m_frame(frame)
    , m_hooks(std::move(hooks))
    , m_loop(
          frame, QStringLiteral("pull"), [this] { return runLoopPass(); }, m_hooks.owner.loopStopped,
          [this](const std::exception_ptr &failure) { return retryAfterFailure(failure); })
{
}

AccountSyncPull::~AccountSyncPull()
{
    // The tokens held by suspended coroutines turn false here, so their next ensureAlive throws
    // ConnectionError instead of reaching into a destroyed object.
    m_lifetime.reset();
}

QCoro::Task<AccountSyncBatch> AccountSyncPull::readAnswer(QByteArray body)
{
    // The function carries its own handle on the bytes, so the worker thread does not read from
    // this coroutine's frame.
    std::function<AccountSyncBatch()> read = [body] { return AccountSyncBatch::fromPullAnswer(body); };
    co_return co_await runOnWorkerThread<AccountSyncBatch>(std::move(read));
}

void AccountSyncPull::wakePoll()
{
    // Set before the wake, so that a loop resumed by it already finds the flag. A poll in flight
    // is not cut short by this; the flag then stays set until the next poll takes it.
    m_pollNow = true;
    m_loop.wake();
}

void AccountSyncPull::abortLongPoll()
{
    // The signal is present while a poll that waits at least a second is in flight; at other times
    // there is nothing to cut short and the call does nothing.
    if (m_longPollAbort)
        m_longPollAbort->fire();
}

void AccountSyncPull::startPullLoop()
{
    m_loop.start(m_lifetime->token());
}

QCoro::Task<AccountSyncLoopRunner::Next> AccountSyncPull::runLoopPass()
{
    // The long poll is the wait: the next poll follows at once, unless the
    // server did not wait at all.
    const PassOutcome outcome = co_await runSerializedSync(std::nullopt, kLongPollWait);
    // idle is looked at before anything else: a batch that reports more to come but moved the
    // cursor nowhere still backs off, where looping at once would put the same question to the
    // server without pause.
    if (outcome.idle)
        co_return AccountSyncLoopRunner::Next::backOffAsAfterAFailure();
    co_return AccountSyncLoopRunner::Next::runAgain();
}

// Rethrows the failure to sort it by type, then decides from the run state. A 401 that is not
// retryable clears running and so ends the loop; a 503, or a 401 marked retryable, leaves running
// as it was and is retried while the coordinator runs.
bool AccountSyncPull::retryAfterFailure(const std::exception_ptr &failure)
{
    AccountSyncRunState &run = m_frame.runState();
    QString line;
    try {
        std::rethrow_exception(failure);
    } catch (const AccountSyncHttpException &error) {
        line = QStringLiteral("[account-sync] HTTP %1 %2 retryable=%3")
                   .arg(error.statusCode())
                   .arg(error.code().isEmpty() ? QStringLiteral("unknown") : error.code(),
                        error.retryable() ? QStringLiteral("true") : QStringLiteral("false"));
        const int status = error.statusCode();
        if (!error.retryable() && (status == 401 || status == 403 || status == 426))
            run.running = false;
    } catch (...) {
        line = QStringLiteral("[account-sync] retrying after ") + currentErrorTypeName();
    }
    if (!run.running || run.disposed) {
        // Requests that break off are expected during a stop, so the failure is recorded only when
        // the loop ends for another reason.
        if (!run.stopping)
            m_frame.recordLoopFailure(line, QStringLiteral("pull stopped"), failure);
        return false;
    }
    m_frame.recordLoopFailure(line, QStringLiteral("pull failed"), failure);
    return true;
}

QCoro::Task<AccountSyncPull::PassOutcome> AccountSyncPull::runSerializedSync(std::optional<DateTime> deadline,
                                                                            std::chrono::seconds waitSeconds)
{
    // A caller that wants an answer now must not sit out the loop's 25-second poll. The flag
    // reaches a running pass that has not come to its poll yet, and the signal ends a poll that is
    // already waiting. The loop's own call asks for 25 seconds and skips this.
    if (m_operation.isRunning() && waitSeconds == 0s) {
        m_pollNow = true;
        if (m_longPollAbort)
            m_longPollAbort->fire();
    }
    const auto pass = [this, deadline, waitSeconds] { return syncWithWake(deadline, waitSeconds); };
    if (!deadline)
        co_return co_await m_operation.run(pass);
    // The limit is put around the task as well as handed into the pass, because a pass shared with
    // another caller may have been started with a different deadline or with none.
    const std::chrono::milliseconds limit = m_frame.requestTimeout(deadline);
    QCoro::Task<PassOutcome> shared = m_operation.run(pass);
    const QString message = QStringLiteral("account sync time budget exhausted");
    co_return co_await withTimeout(m_frame.clock(), limit, std::move(shared), message);
}

QCoro::Task<void> AccountSyncPull::joinPullPass()
{
    return joinRunningPass(m_operation);
}

// Repeats syncOnce after a wake, inside the same m_operation run, so callers that share the pass
// get the outcome of the repeated poll and not the abort. There are at most two rounds: the second
// asks with no wait, gets no abort signal and so cannot be woken again.
QCoro::Task<AccountSyncPull::PassOutcome> AccountSyncPull::syncWithWake(std::optional<DateTime> deadline,
                                                                       std::chrono::seconds waitSeconds)
{
    const LifetimeToken alive = m_lifetime->token();
    for (;;) {
        // Every failure is caught whole and told apart afterwards: a handler
        // that lets others pass while a co_await is in its try block is
        // what this compiler gets wrong.
        std::exception_ptr failure;
        PassOutcome outcome;
        try {
            outcome = co_await syncOnce(deadline, waitSeconds);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure)
            co_return outcome;
        bool woken = false;
        try {
            std::rethrow_exception(failure);
        } catch (const SyncPollWoken &) {
            woken = true;
        } catch (...) {
            // Passed on below.
        }
        if (!woken || !alive)
            std::rethrow_exception(failure);
        // abortLongPoll fires the signal without setting m_pollNow, so without this line the
        // repeated poll would settle into another long wait.
        waitSeconds = 0s;
    }
}

// For the two snapshot routes that start from local state and have no batch to acknowledge; the
// reset route in syncOnce takes the same steps with the acknowledgement in between. There is no
// event list to collect sessions from, so notify gets an empty set. The page refresh comes last,
// so the listeners and the body loop do not wait for it.
QCoro::Task<void> AccountSyncPull::afterSnapshot(AccountLocalDatabase *database, qint64 throughSeq)
{
    m_hooks.owner.notify({}, throughSeq);
    m_hooks.wakeBodies();
    co_await database->refreshMostRecentMessagePages();
}

// The routes that apply a snapshot return with more set, so that changes made after the snapshot's
// sequence are fetched by a following pass. They also leave m_pollNow alone unless a poll has
// already taken it.
QCoro::Task<AccountSyncPull::PassOutcome> AccountSyncPull::syncOnce(std::optional<DateTime> deadline,
                                                                   std::chrono::seconds waitSeconds)
{
    const LifetimeToken alive = m_lifetime->token();
    const AccountSyncRunState &run = m_frame.runState();
    const auto ensureAlive = [&] {
        if (!alive)
            throw ConnectionError(QStringLiteral("account sync coordinator is closed"));
    };
    AccountLocalDatabase *db = co_await m_hooks.owner.accountDatabase();
    ensureAlive();
    const Json state = co_await db->syncState();
    ensureAlive();
    const std::optional<SnapshotStageState> stage = co_await db->currentSnapshotStage();
    ensureAlive();

    // An empty page token means that the last page is staged, the same condition that ends the
    // download loop, so only the apply is left and no request is needed. A stage with pages still
    // to come falls through and can be taken up again by downloadAndApplySnapshot.
    if (stage && stage->nextPageToken.isEmpty()) {
        const SyncApplyResult applied =
            co_await db->applyStagedSnapshot(deadline, stage->nextToken, stage->snapshotId, stage->throughSeq);
        ensureAlive();
        co_await afterSnapshot(db, applied.throughSeq);
        co_return PassOutcome{true};
    }
    const QString snapshotState = textMember(state, "snapshot_state");
    const QString updatedAt = QString::number(sync_payload::asInt(state, "updated_at"));
    // A complete stage has already been applied and returned above, so a state that still says
    // applying has nothing it could apply.
    if (snapshotState == QLatin1String("applying"))
        throw SyncBatchValidationException(QStringLiteral("snapshot apply state is missing its staged data"));
    const QString token = textMember(state, "opaque_token").trimmed();
    std::optional<QString> snapshotKey;
    // The keys hang on updated_at, so a retry against an unchanged state sends the same one: with
    // updated_at 1700 it is snapshot:local-recovery:1700 or snapshot:initial:1700. An empty token
    // alone does not ask for a snapshot; once last_applied_seq is above 0 the pass polls without a
    // since parameter.
    if (snapshotState == QLatin1String("required"))
        snapshotKey = QStringLiteral("snapshot:local-recovery:") + updatedAt;
    else if (token.isEmpty() && sync_payload::asInt(state, "last_applied_seq") == 0)
        snapshotKey = QStringLiteral("snapshot:initial:") + updatedAt;
    if (snapshotKey) {
        const SyncApplyResult applied = co_await downloadAndApplySnapshot(db, deadline, *snapshotKey);
        ensureAlive();
        co_await afterSnapshot(db, applied.throughSeq);
        co_return PassOutcome{true};
    }

    const HttpHeaders pullHeaders = m_frame.headers();
    // Read and cleared with no wait in between, so one wish for a quick answer shortens one poll,
    // and a wake that comes later counts for the next. The flag starts out true, so the first poll
    // does not wait either.
    const std::chrono::seconds wait = m_pollNow ? 0s : waitSeconds;
    m_pollNow = false;
    QList<std::pair<QString, QString>> query;
    if (!token.isEmpty())
        query.push_back({QStringLiteral("since"), token});
    query.push_back({QStringLiteral("limit"), QStringLiteral("200")});
    query.push_back({QStringLiteral("max_bytes"), QStringLiteral("1048576")});
    query.push_back({QStringLiteral("wait_seconds"), QString::number(wait.count())});
    const QUrl url = m_frame.route({QStringLiteral("api"), QStringLiteral("v1"), QStringLiteral("sync")}, query);
    std::optional<OneShotSignal> abort;
    // Only a waiting poll can be aborted. This is also what ends the repetition in syncWithWake,
    // since a poll without a signal never turns into SyncPollWoken.
    if (wait >= 1s)
        abort.emplace();
    // Wakers fire the member; the local copy is kept because isFired is asked below, after the
    // member has been reset.
    m_longPollAbort = abort;
    AccountSyncFrame::RequestOptions options;
    options.abort = abort;
    const std::chrono::milliseconds timeout = m_frame.requestTimeout(deadline);
    const Stopwatch polled(m_frame.clock());
    ApiAnswer answer;
    std::exception_ptr failure;
    try {
        answer = co_await m_frame.request("GET", url, pullHeaders, timeout, options);
    } catch (...) {
        failure = std::current_exception();
    }
    // Comes before the failure is looked at, because the next step on either path touches
    // m_longPollAbort.
    ensureAlive();
    if (failure) {
        m_longPollAbort.reset();
        bool aborted = false;
        try {
            std::rethrow_exception(failure);
        } catch (const AccountSyncRequestAborted &) {
            aborted = true;
        } catch (...) {
            // Passed on below.
        }
        // An abort is a wake only when this poll's own signal fired and the coordinator goes on.
        // During a stop it is passed on as a failure, so that the pass ends instead of polling
        // again.
        if (aborted && abort && abort->isFired() && !run.stopping && !run.disposed)
            throw SyncPollWoken();
        std::rethrow_exception(failure);
    }
    if (m_longPollAbort && abort && *m_longPollAbort == *abort)
        m_longPollAbort.reset();
    if (answer.statusCode != 200)
        throw AccountSyncFrame::answerError(answer);
    // Taken before the answer is read, so parsing time does not count. With a wait of 25 seconds
    // an answer after 2 gives true; with a wait of 0 it is false, so a poll that did not wait is
    // not reported as idle.
    const bool answeredEarly = polled.elapsed() < wait;
    const AccountSyncBatch batch = co_await readAnswer(answer.body);
    ensureAlive();

    // The cursor must start over. The batch's last sequence and next token go along as what the
    // snapshot handle is expected to carry, and the batch id in the key keeps a repeated request
    // for the same reset under one key.
    if (batch.resetRequired) {
        const SyncApplyResult applied = co_await downloadAndApplySnapshot(
            db, deadline, QStringLiteral("snapshot:") + batch.batchId, batch.lastSeq, batch.nextToken);
        ensureAlive();
        m_hooks.owner.notify({}, applied.throughSeq);
        m_hooks.wakeBodies();
        co_await ackBatch(batch, deadline);
        ensureAlive();
        co_await db->refreshMostRecentMessagePages();
        co_return PassOutcome{true};
    }

    const SyncApplyResult applied = co_await db->applySyncBatch(batch);
    ensureAlive();
    // sessions drops duplicates, while messageSessions keeps one entry for each matching event:
    // two message events of one session give one entry in the first and two in the second. Events
    // without a session id reach neither, though they were applied with the batch.
    QSet<QString> sessions;
    QStringList messageSessions;
    for (const AccountSyncEvent &event : batch.events) {
        if (event.sessionId.isEmpty())
            continue;
        sessions.insert(event.sessionId);
        if (event.eventType.startsWith(QLatin1String("message."))
            || event.eventType.startsWith(QLatin1String("attachment.")))
            messageSessions.push_back(event.sessionId);
    }
    m_hooks.owner.notify(sessions, applied.throughSeq);
    if (!batch.events.empty())
        m_hooks.wakeBodies();
    // Sent only after the batch is stored, so an interruption in between leaves it unacknowledged,
    // not acknowledged and lost. If this request fails, the pass fails although the batch is
    // already applied and announced.
    co_await ackBatch(batch, deadline);
    ensureAlive();
    co_await db->refreshRecentMessagePages(messageSessions);
    // Replays of applied events move nothing forward either.
    const bool progressed = applied.throughSeq > sync_payload::asInt(state, "last_applied_seq");
    // With last_applied_seq at 40 before the poll, an early answer that leaves the sequence at 40
    // is idle, and one that reaches 41 is not.
    co_return PassOutcome{batch.hasMore, answeredEarly && !progressed};
}

// Takes the batch by value, so the coroutine owns it while it waits. No member is touched after
// the request, so there is no lifetime check here; callers make theirs when it returns.
QCoro::Task<void> AccountSyncPull::ackBatch(AccountSyncBatch batch, std::optional<DateTime> deadline)
{
    Json body = Json::object();
    body["batch_id"] = json::fromString(batch.batchId);
    body["next_token"] = json::fromString(batch.nextToken);
    AccountSyncFrame::RequestOptions options;
    options.body = json::dump(body);
    const QUrl url =
        m_frame.route({QStringLiteral("api"), QStringLiteral("v1"), QStringLiteral("sync"), QStringLiteral("ack")});
    const HttpHeaders ackHeaders = m_frame.headers(true, QStringLiteral("ack:") + batch.batchId);
    const std::chrono::milliseconds timeout = m_frame.requestTimeout(deadline);
    const ApiAnswer answer = co_await m_frame.request("POST", url, ackHeaders, timeout, options);
    if (answer.statusCode != 200)
        throw AccountSyncFrame::answerError(answer);
}

QCoro::Task<SyncApplyResult> AccountSyncPull::downloadAndApplySnapshot(AccountLocalDatabase *database,
                                                                       std::optional<DateTime> deadline,
                                                                       QString snapshotKey,
                                                                       std::optional<qint64> expectedThroughSeq,
                                                                       QString expectedNextToken)
{
    const LifetimeToken alive = m_lifetime->token();
    const auto ensureAlive = [&] {
        if (!alive)
            throw ConnectionError(QStringLiteral("account sync coordinator is closed"));
    };
    const QUrl handleUrl = m_frame.route(
        {QStringLiteral("api"), QStringLiteral("v1"), QStringLiteral("sync"), QStringLiteral("snapshots")});
    const HttpHeaders handleHeaders = m_frame.headers(false, snapshotKey);
    const std::chrono::milliseconds handleTimeout = m_frame.requestTimeout(deadline);
    const ApiAnswer handleAnswer = co_await m_frame.request("POST", handleUrl, handleHeaders, handleTimeout);
    ensureAlive();
    // Either status is accepted, and the body is read as a snapshot handle in both cases.
    if (handleAnswer.statusCode != 200 && handleAnswer.statusCode != 202)
        throw AccountSyncFrame::answerError(handleAnswer);
    const SnapshotHandle handle =
        SnapshotHandle::fromJson(objectBody(handleAnswer, QStringLiteral("snapshot handle must be an object")),
                                 expectedThroughSeq, expectedNextToken);

    SnapshotStageState stage = co_await database->beginOrResumeSnapshotStage(handle.snapshotId, handle.throughSeq,
                                                                             handle.nextToken, handle.pageToken);
    ensureAlive();
    SnapshotPageChain chain;
    // Starts from the stage's token and not the handle's, so a resumed stage goes on after the
    // pages it already holds, and a complete one skips the loop.
    QString pageToken = stage.nextPageToken;
    while (!pageToken.isEmpty()) {
        chain.beforeFetch(pageToken, stage.pageCount);
        const QUrl pageUrl = m_frame.route({QStringLiteral("api"), QStringLiteral("v1"), QStringLiteral("sync"),
                                    QStringLiteral("snapshots"), handle.snapshotId},
                                   {{QStringLiteral("page_token"), pageToken}});
        const HttpHeaders pageHeaders = m_frame.headers();
        const std::chrono::milliseconds pageTimeout = m_frame.requestTimeout(deadline);
        const ApiAnswer page = co_await m_frame.request("GET", pageUrl, pageHeaders, pageTimeout);
        ensureAlive();
        if (page.statusCode != 200)
            throw AccountSyncFrame::answerError(page);
        const QString contentSha256 = QString::fromLatin1(page.header("x-content-sha256").value_or(QByteArray()));
        SnapshotPage parsed = SnapshotPage::parse(page.body, contentSha256, handle, stage.entityCount, pageToken);
        // The returned stage replaces the old one, so the next round passes on counts that include
        // this page. Each page is staged before the next is requested, which is what leaves
        // something to resume after a failure.
        stage = co_await database->stageSnapshotPage(std::move(parsed.entities), parsed.nextPageToken, pageToken,
                                                     handle.snapshotId);
        ensureAlive();
        // Only the entities were moved out of parsed, so its token can still be read here; an
        // empty one ends the loop.
        pageToken = parsed.nextPageToken;
    }
    m_frame.requestTimeout(deadline);
    co_return co_await database->applyStagedSnapshot(deadline, handle.nextToken, handle.snapshotId,
                                                     handle.throughSeq);
}

QCoro::Task<bool> AccountSyncPull::catchUp(bool withOutbox, std::chrono::milliseconds budget)
{
    if (budget <= 0ms)
        throw ArgumentError(QStringLiteral("catch-up limits must be positive"));
    const AccountSyncRunState &run = m_frame.runState();
    if (run.disposed || !m_frame.signedIn() || m_frame.api().accountCacheId().isEmpty())
        co_return true;
    const LifetimeToken alive = m_lifetime->token();
    const auto ensureAlive = [&] {
        if (!alive)
            throw ConnectionError(QStringLiteral("account sync coordinator is closed"));
    };
    // One deadline covers the outbox, the joined pass and all rounds below; the budget does not
    // start anew for each.
    const DateTime deadline = m_frame.clock().nowUtc().plus(budget);
    const auto beforeDeadline = [&] { return m_frame.clock().nowUtc().isBefore(deadline); };
    AccountLocalDatabase *db = co_await m_hooks.owner.accountDatabase();
    ensureAlive();
    if (withOutbox) {
        co_await m_hooks.flushOutbox(db);
        ensureAlive();
        // flushOutbox is given no deadline, so the budget is checked once it returns: a flush of
        // 130 seconds against a budget of 120 gives false before anything is pulled.
        if (!beforeDeadline())
            co_return false;
    }
    // A pass that was already running may have read the server before what
    // the caller waits for existed: let it finish (its long poll cut short),
    // so that every pass counted below starts after this call.
    if (m_operation.isRunning()) {
        m_pollNow = true;
        if (m_longPollAbort)
            m_longPollAbort->fire();
        co_await joinPullPass();
        ensureAlive();
    }
    // Read after the joined pass has ended, so that its progress is not credited to the first
    // round below.
    Json state = co_await db->syncState();
    ensureAlive();
    qint64 pending = co_await db->pendingMessageBodyCount();
    ensureAlive();
    for (int iteration = 0; iteration < kCatchUpIterations && !run.disposed && beforeDeadline(); ++iteration) {
        // A time-out at the deadline is the budget running out; one before
        // it is a request's own limit and a failure.
        std::exception_ptr failure;
        bool caughtUp = false;
        try {
            const PassOutcome outcome = co_await runSerializedSync(deadline, 0s);
            ensureAlive();
            // Bodies are fetched only once the server has no further batch. While more is set,
            // caughtUp stays false and the next round pulls again.
            if (!outcome.more)
                caughtUp = co_await m_hooks.downloadBodies(deadline);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            bool timedOut = false;
            try {
                std::rethrow_exception(failure);
            } catch (const TimeoutError &) {
                timedOut = true;
            } catch (...) {
                // Passed on below.
            }
            // With a budget of 10 seconds, a time-out after 4 is passed on as a failure, and one
            // at 10 becomes the false below.
            if (!timedOut || !alive || beforeDeadline())
                std::rethrow_exception(failure);
            co_return false;
        }
        ensureAlive();
        if (caughtUp)
            co_return true;
        const Json next = co_await db->syncState();
        ensureAlive();
        const qint64 pendingNow = co_await db->pendingMessageBodyCount();
        ensureAlive();
        // A round must change the token, change the sequence or lower the number of pending
        // bodies. With the cursor unchanged, going from 12 bodies to 9 carries on, while 12 to 12
        // or to 13 throws instead of using up the remaining rounds.
        if (textMember(next, "opaque_token") == textMember(state, "opaque_token")
            && sync_payload::asInt(next, "last_applied_seq") == sync_payload::asInt(state, "last_applied_seq")
            && pendingNow >= pending)
            throw SyncBatchValidationException(QStringLiteral("sync continuation did not advance its cursor"));
        // The next round is measured against this one and not against the start, so earlier
        // progress cannot hide a standstill.
        state = next;
        pending = pendingNow;
    }
    co_return false;
}
