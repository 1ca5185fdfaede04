/*
 * Stores user messages and turn inputs as sealed rows of the local account database, and delivers
 * those rows and attachment uploads to the server from there. A queue method builds the JSON
 * payload, seals it, writes the row and then starts a forced pass without waiting for its result.
 * Passes from the loop and forced ones run through m_operation; a pass claims rows under a lease,
 * delivers them in turn and records each as committed, failed for good or due again later. Those
 * outcomes feed m_delays and the waiters in m_acceptanceWaiters, which waitForAcceptance uses. The
 * object may be gone after a co_await, so a lifetime token is checked before members are used
 * again.
 */
#include "services/account_sync/account_outbox_delivery.h"

#include "core/sha256.h"
#include "core/with_timeout.h"
#include "services/account_sync/account_attachment_uploads.h"
#include "services/account_sync/account_sync_loop.h"
#include "services/cloud/api_request_exception.h"
#include "services/cloud/api_service.h"
#include "services/diagnostics/detached_task.h"

#include <QtCore/QStringList>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

namespace {

// These three are the values of ClaimedOutboxItem::kind that deliverOutboxItem accepts; any other
// kind fails for good.
const QString kCreateTurn = QStringLiteral("create_turn");
const QString kTurnInput = QStringLiteral("turn_input");
const QString kAttachmentUpload = QStringLiteral("attachment_upload");

// The four model keys go together, only when a kernel type is given.
void addModelSelection(Json &payload, const QString &kernelType, const QString &modelSource, const QString &modelId,
                       const QString &reasoningEffort)
{
    // With a blank kernel type, the source, model and effort given are dropped as well. With one
    // present, all four keys are written, even if some of them are empty strings.
    if (kernelType.trimmed().isEmpty())
        return;
    payload["kernel_type"] = json::fromString(kernelType.trimmed());
    payload["model_source"] = json::fromString(modelSource.trimmed());
    payload["model_id"] = json::fromString(modelId.trimmed());
    payload["reasoning_effort"] = json::fromString(reasoningEffort.trimmed());
}

void requireTextOrAttachments(const QString &trimmed, const QString &given, const QStringList &attachmentIds)
{
    // Text of only spaces counts as empty, so "  " without attachments throws, while the same text
    // with one attachment id passes. The untrimmed text serves only for the error message.
    if (trimmed.isEmpty() && attachmentIds.isEmpty())
        throw ArgumentError(QStringLiteral("text: must not be empty (\"") + given + QStringLiteral("\")"));
}

// How a failed delivery is recorded: retried later, or failed for good.
struct DeliveryFailure {
    // When this is true, delay has no effect; cancelled is looked at only in that case.
    bool permanent = false;
    QString text;
    bool cancelled = false;
    // For a failure that is tried again: why the item has not left.
    AccountOutboxDelay delay = AccountOutboxDelay::unreachable;
};

// Rethrows the stored exception to sort it by type. Bad payloads, bad answers and cancelled
// uploads are permanent, since sending the same row again would end the same way. Anything not
// named here, such as a ConnectionError, is tried again.
DeliveryFailure classifyDeliveryFailure(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const AccountSyncHttpException &error) {
        // A 401 is retried even if the error says it is not retryable, because the same row can
        // succeed after a new sign-in. For example, 401 with retryable() false gives permanent =
        // !(false || true) = false, with signInNeeded as the reason.
        const bool signIn = error.statusCode() == 401;
        return {!(error.retryable() || signIn), error.message(), false,
                signIn ? AccountOutboxDelay::signInNeeded : AccountOutboxDelay::serverBusy};
    } catch (const AccountAttachmentUploadCancelled &error) {
        return {true, errorTextForm(error), true};
    } catch (const ArgumentError &error) {
        return {true, errorTextForm(error), false};
    } catch (const FormatError &error) {
        return {true, errorTextForm(error), false};
    } catch (...) {
        // Leaves delay at its default, unreachable.
        return {false, errorTextForm(std::current_exception()), false};
    }
}

} // namespace

// --- enqueue ---

QCoro::Task<void> AccountOutboxDelivery::queueTurn(AccountTurnRequest request)
{
    // The trimmed text is what gets checked, sent and stored as the message body, so the local row
    // and the server's copy carry the same text.
    const QString text = request.text.trimmed();
    requireTextOrAttachments(text, request.text, request.attachmentIds);
    const DateTime createdAt = request.clientCreatedAt.toUtc();
    Json payload = Json::object();
    payload["client_turn_id"] = json::fromString(request.clientTurnId);
    payload["text"] = json::fromString(text);
    payload["attachment_ids"] = json::fromStringList(request.attachmentIds);
    // Raises a revision of 0 or less to 1; 7 stays 7.
    payload["agent_profile_revision"] = std::max<qint64>(request.agentProfileRevision, 1);
    addModelSelection(payload, request.kernelType, request.modelSource, request.modelId, request.reasoningEffort);
    payload["client_created_at"] = json::fromString(createdAt.toIso8601());
    const QString editedFrom = request.editedFromMessageId.trimmed();
    // This key, voice_mode and skill_ids are left out when unset rather than sent as empty or
    // false.
    if (!editedFrom.isEmpty())
        payload["edited_from_message_id"] = json::fromString(editedFrom);
    if (request.voiceMode)
        payload["voice_mode"] = true;
    if (!request.skillIds.isEmpty())
        payload["skill_ids"] = json::fromStringList(request.skillIds);
    const QString clientTurnId = request.clientTurnId;
    const qint64 createdAtMillis = createdAt.millisecondsSinceEpoch();
    // Captures by value, because queueUserMessage calls it only after it has suspended to seal the
    // texts.
    const WriteUserMessage write = [request, clientTurnId, createdAtMillis](AccountLocalDatabase &db,
                                                                           const SealedUserMessage &sealed) {
        UserMessageEnqueue row;
        row.sessionId = request.sessionId;
        // The local message id is derived from the client id, so turn id "a1" gives "local_a1"
        // each time.
        row.messageId = QStringLiteral("local_") + clientTurnId;
        row.clientMessageId = clientTurnId;
        row.clientTurnId = clientTurnId;
        row.bodyCipher = sealed.bodyCipher;
        row.bodySha256 = sealed.bodySha256;
        row.createdAt = createdAtMillis;
        row.createTurnPayloadCipher = sealed.payloadCipher;
        row.createTurnPayloadSha256 = sealed.payloadSha256;
        return db.enqueueUserMessage(row);
    };
    co_await queueUserMessage(request.sessionId, text, json::dump(payload), write);
}

// Works as queueTurn does, but for input to an existing turn. The turn id is not part of the
// payload: it goes into the row, and delivery puts it in the request path.
QCoro::Task<void> AccountOutboxDelivery::queueTurnInput(AccountTurnInputRequest request)
{
    const QString text = request.text.trimmed();
    requireTextOrAttachments(text, request.text, request.attachmentIds);
    const DateTime createdAt = request.clientCreatedAt.toUtc();
    Json payload = Json::object();
    payload["client_input_id"] = json::fromString(request.clientInputId);
    if (request.startNewTurnOnSelectionChange)
        payload["start_new_turn_on_selection_change"] = true;
    addModelSelection(payload, request.kernelType, request.modelSource, request.modelId, request.reasoningEffort);
    payload["text"] = json::fromString(text);
    payload["attachment_ids"] = json::fromStringList(request.attachmentIds);
    payload["client_created_at"] = json::fromString(createdAt.toIso8601());
    const qint64 createdAtMillis = createdAt.millisecondsSinceEpoch();
    const WriteUserMessage write = [request, createdAtMillis](AccountLocalDatabase &db,
                                                             const SealedUserMessage &sealed) {
        TurnInputEnqueue row;
        row.sessionId = request.sessionId;
        // Built from the input id rather than the turn id, so several inputs to one turn get
        // different local messages.
        row.messageId = QStringLiteral("local_") + request.clientInputId;
        row.clientInputId = request.clientInputId;
        row.turnId = request.turnId;
        row.bodyCipher = sealed.bodyCipher;
        row.bodySha256 = sealed.bodySha256;
        row.createdAt = createdAtMillis;
        row.payloadCipher = sealed.payloadCipher;
        row.payloadSha256 = sealed.payloadSha256;
        return db.enqueueTurnInput(row);
    };
    co_await queueUserMessage(request.sessionId, text, json::dump(payload), write);
}

// Common end of both queue methods. The parameters are taken by value because the coroutine uses
// them after it has suspended.
QCoro::Task<void> AccountOutboxDelivery::queueUserMessage(QString sessionId, QString text, QByteArray payloadJson,
                                                         WriteUserMessage write)
{
    const LifetimeToken alive = m_lifetime->token();
    // A copy in the coroutine's own frame: the second protect call comes after a suspension with
    // no lifetime check between, so it must not go through m_hooks.
    const AccountLocalDatabase::ProtectText protect = m_hooks.protectText;
    SealedUserMessage sealed;
    sealed.bodyCipher = co_await protect(text);
    // Both hashes are taken of the plain text, not of the cipher. deliverOutboxItem compares the
    // payload hash with what it gets after opening the cipher, so the two sides must hash the same
    // bytes.
    sealed.bodySha256 = sha256Hex(text.toUtf8());
    sealed.payloadCipher = co_await protect(QString::fromUtf8(payloadJson));
    sealed.payloadSha256 = sha256Hex(payloadJson);
    if (!alive)
        throw ConnectionError(QStringLiteral("account sync coordinator is closed"));
    AccountLocalDatabase *db = co_await m_hooks.owner.accountDatabase();
    if (!alive)
        throw ConnectionError(QStringLiteral("account sync coordinator is closed"));
    // Once this returns, the row is stored. The ConnectionError below therefore doesn't mean that
    // nothing was queued, while the later check after startSync returns quietly.
    co_await write(*db, sealed);
    if (!alive)
        throw ConnectionError(QStringLiteral("account sync coordinator is closed"));
    // The chat state shows the local message at once.
    m_hooks.owner.notify({sessionId.trimmed()}, 0);
    co_await m_hooks.startSync();
    if (!alive)
        co_return;
    m_hooks.wakeLoops();
    // Forced, so the pass does not depend on the run state being marked as running. The caller
    // gets control back before delivery ends; waitForAcceptance is the way to learn the outcome.
    startDetached(m_frame.diagnostics(), alive, QStringLiteral("account-sync"), QStringLiteral("outbox pass"),
                  processOutbox(true));
}

// --- the loop ---

AccountOutboxDelivery::AccountOutboxDelivery(AccountSyncFrame &frame, AccountAttachmentUploads &attachments,
                                             QString leaseOwner, QString bootId, AccountOutboxHooks hooks)
    : m_frame(frame)
    , m_attachments(attachments)
    , m_leaseOwner(std::move(leaseOwner))
    , m_bootId(std::move(bootId))
    , m_hooks(std::move(hooks))
    , m_loop(frame, QStringLiteral("outbox"), [this] { return runLoopPass(); }, m_hooks.owner.loopStopped)
{
}

AccountOutboxDelivery::~AccountOutboxDelivery()
{
    // Ends the lifetime before any member is destroyed, so coroutines that resume later find their
    // token false and leave the members alone.
    m_lifetime.reset();
}

void AccountOutboxDelivery::wakeDelivery()
{
    m_loop.wake();
}

void AccountOutboxDelivery::startOutboxLoop()
{
    m_loop.start(m_lifetime->token());
}

QCoro::Task<AccountSyncLoopRunner::Next> AccountOutboxDelivery::runLoopPass()
{
    // Taken before the first suspension. In the check after the pass, the token has to be tested
    // before run, which refers to state held by the frame.
    const LifetimeToken alive = m_lifetime->token();
    const AccountSyncRunState &run = m_frame.runState();
    co_await processOutbox();
    // Gone or stopped: the loop that awaits this finds it so and ends.
    if (!alive || !run.running || run.disposed)
        co_return AccountSyncLoopRunner::Next::runAgain();
    AccountLocalDatabase *db = co_await m_hooks.owner.accountDatabase();
    if (!alive)
        co_return AccountSyncLoopRunner::Next::runAgain();
    const std::optional<qint64> next = co_await db->nextOutboxAttemptMonotonicMillis();
    if (!alive)
        co_return AccountSyncLoopRunner::Next::runAgain();
    // Sleeps until the next row is due, or until woken when none waits.
    std::optional<std::chrono::milliseconds> wait;
    // Both values are on the m_frame.elapsedMillis() scale. With the next attempt at 5000 and 3200
    // elapsed, the loop sleeps 1800 ms; a row already overdue gives 0 rather than a negative wait.
    if (next)
        wait = std::chrono::milliseconds(std::max<qint64>(*next - m_frame.elapsedMillis(), 0));
    co_return AccountSyncLoopRunner::Next::sleepUntilWoken(wait);
}

// A caller that joins a running pass gets that pass as it was started; its own force value is not
// applied.
QCoro::Task<void> AccountOutboxDelivery::processOutbox(bool force)
{
    // A caller that arrives while a pass runs joins it; the wake its
    // enqueue sent makes the loop run another pass.
    const auto pass = [this, force] { return processOutboxOnce(force); };
    co_await m_operation.run(pass);
}

QCoro::Task<void> AccountOutboxDelivery::deliverAfterRestart(AccountLocalDatabase *database)
{
    const LifetimeToken alive = m_lifetime->token();
    // Leases are recovered before the pass claims rows, so that rows freed here can be part of
    // that same claim.
    co_await database->recoverOutboxLeases(m_bootId, m_frame.elapsedMillis());
    if (!alive)
        co_return;
    co_await processOutbox(true);
}

QCoro::Task<void> AccountOutboxDelivery::joinOutboxPass()
{
    return joinRunningPass(m_operation);
}

QCoro::Task<void> AccountOutboxDelivery::processOutboxOnce(bool force)
{
    const AccountSyncRunState &run = m_frame.runState();
    // force replaces only the running check. Without a sign-in nothing is claimed, forced or not.
    if (!(run.running || force) || !m_frame.signedIn())
        co_return;
    const LifetimeToken alive = m_lifetime->token();
    AccountLocalDatabase *db = co_await m_hooks.owner.accountDatabase();
    if (!alive)
        co_return;
    // The claim gives each row a lease for kLeaseMillis, and every later change of a row passes
    // that lease back. When such a change reports false, m_delays and the waiters are left as they
    // are.
    const std::vector<ClaimedOutboxItem> claimed =
        co_await db->claimOutbox(m_leaseOwner, m_bootId, kLeaseMillis, m_frame.elapsedMillis());
    if (!alive)
        co_return;
    for (const ClaimedOutboxItem &item : claimed) {
        // The exception is kept for later because C++ does not allow co_await inside a catch
        // block, and recording the failure needs it. One item's failure does not stop the items
        // after it.
        std::exception_ptr failure;
        try {
            co_await deliverOutboxItem(item);
        } catch (...) {
            failure = std::current_exception();
        }
        // Comes before the failure is looked at: the ConnectionError that a closed coordinator
        // raises inside deliverOutboxItem is not recorded as a failed attempt.
        if (!alive)
            co_return;
        if (!failure)
            continue;
        const DeliveryFailure outcome = classifyDeliveryFailure(failure);
        if (outcome.permanent) {
            const bool changed = co_await db->markClaimedOutboxPermanentFailure(item.lease(), outcome.text);
            if (!alive)
                co_return;
            if (changed) {
                m_delays.erase(item.eventId);
                if (item.kind == kAttachmentUpload)
                    m_attachments.completeAttachmentUploadError(item.eventId, failure);
                resolveOutboxAcceptance(item.eventId, false);
            }
            // Done even if the row did not change, so the cancel mark does not outlast this
            // attempt.
            if (outcome.cancelled)
                m_attachments.clearAttachmentCancellation(item.eventId);
        } else {
            // attemptCount does not include the attempt that just failed, so a first failure with
            // count 0 uses backoffDelay(1).
            const qint64 next = m_frame.elapsedMillis() + AccountSyncFrame::backoffDelay(item.attemptCount + 1).count();
            const bool rescheduled = co_await db->scheduleOutboxRetry(next, item.lease(), outcome.text);
            if (!alive)
                co_return;
            if (rescheduled) {
                // Set before the waiters are completed, so delay() already gives the reason when
                // they resume.
                m_delays[item.eventId] = outcome.delay;
                // Whoever waits learns now that it has not been accepted
                // yet, rather than when the wait runs out.
                resolveOutboxAcceptance(item.eventId, false);
            }
        }
        // Reached only after a failure; deliverOutboxItem sends the notice for a delivered item
        // itself.
        m_hooks.owner.notify({item.sessionId}, 0);
    }
}

QCoro::Task<void> AccountOutboxDelivery::deliverOutboxItem(ClaimedOutboxItem item)
{
    // Checked before anything is opened or sent. The FormatError is classified as permanent, so
    // the row is not tried again.
    if (item.kind != kCreateTurn && item.kind != kTurnInput && item.kind != kAttachmentUpload)
        throw FormatError(QStringLiteral("unsupported account outbox kind"));
    const LifetimeToken alive = m_lifetime->token();
    const AccountLocalDatabase::RevealText reveal = m_hooks.revealText;
    const std::optional<QString> opened = co_await reveal(item.payloadCipher);
    if (!alive)
        throw ConnectionError(QStringLiteral("account sync coordinator is closed"));
    // A payload that can't be opened, or whose text no longer matches the hash stored at enqueue,
    // is never sent and fails for good.
    if (!opened || sha256Hex(opened->toUtf8()) != item.payloadSha256)
        throw FormatError(QStringLiteral("outbox payload integrity failed"));
    AccountLocalDatabase *db = co_await m_hooks.owner.accountDatabase();
    if (!alive)
        throw ConnectionError(QStringLiteral("account sync coordinator is closed"));

    // Attachments go through m_attachments instead of the turn request below, and end here.
    if (item.kind == kAttachmentUpload) {
        const std::optional<Json> payload = json::parse(*opened);
        if (!payload || !payload->is_object())
            throw FormatError(QStringLiteral("attachment outbox payload must be an object"));
        const AccountAttachmentUpload upload = co_await m_attachments.uploadV1Attachment(*payload);
        if (!alive)
            throw ConnectionError(QStringLiteral("account sync coordinator is closed"));
        const bool committed = co_await db->markOutboxCommitted(item.lease());
        if (!alive)
            throw ConnectionError(QStringLiteral("account sync coordinator is closed"));
        // The upload is reported as complete only if the row was committed under this lease. The
        // waiters hear of it before the attachment's own completion.
        if (committed) {
            m_delays.erase(item.eventId);
            resolveOutboxAcceptance(item.eventId, true);
            m_attachments.completeAttachmentUpload(item.eventId, upload);
            m_hooks.owner.notify({item.sessionId}, 0);
        }
        co_return;
    }

    QStringList path{QStringLiteral("api"), QStringLiteral("v1"), QStringLiteral("sessions"), item.sessionId,
                     QStringLiteral("turns")};
    // A new turn posts to api/v1/sessions/<session>/turns; an input adds /<turn>/inputs to that.
    if (item.kind == kTurnInput)
        path << item.clientTurnId << QStringLiteral("inputs");
    const QUrl url = m_frame.route(path);
    const ApiAnswer answer = co_await sendOutboxRequest(opened->toUtf8(), item.clientTurnId, url);
    if (!alive)
        throw ConnectionError(QStringLiteral("account sync coordinator is closed"));
    // Any other status, 204 included, becomes an error that classifyDeliveryFailure sorts by its
    // code. A 401 that is left after the token refresh also ends up here.
    if (answer.statusCode != 200 && answer.statusCode != 201 && answer.statusCode != 202)
        throw AccountSyncFrame::answerError(answer);
    const std::optional<Json> body = json::parse(answer.body);
    // A success status alone is not enough: without a non-empty turn_id the answer raises a
    // FormatError, which is permanent.
    if (!body || !body->is_object() || json::presentTextForm(*body, "turn_id").value_or(QString()).isEmpty())
        throw FormatError(QStringLiteral("create turn response is incomplete"));
    const bool committed = co_await db->markOutboxCommitted(item.lease());
    if (!alive)
        throw ConnectionError(QStringLiteral("account sync coordinator is closed"));
    // Only the delay and the waiters depend on the commit; the notice and the wake below happen
    // either way.
    if (committed) {
        m_delays.erase(item.eventId);
        resolveOutboxAcceptance(item.eventId, true);
    }
    m_hooks.owner.notify({item.sessionId}, 0);
    m_hooks.wakeLoops();
}

std::optional<AccountOutboxDelay> AccountOutboxDelivery::delay(const QString &eventId) const
{
    // Reasons live in memory only, from a rescheduled failure until the row is committed or fails
    // for good. None means that no retry was recorded here, not that the item was delivered.
    const auto found = m_delays.find(eventId);
    return found == m_delays.end() ? std::nullopt : std::optional(found->second);
}

QCoro::Task<void> AccountOutboxDelivery::deliverWaitingNow()
{
    const LifetimeToken alive = m_lifetime->token();
    AccountLocalDatabase *db = co_await m_hooks.owner.accountDatabase();
    if (!alive)
        co_return;
    // Only moves the due times and leaves the sending to the woken loop. Recorded delays stay
    // until an attempt settles them.
    co_await db->makeWaitingOutboxDue(m_frame.elapsedMillis());
    if (!alive)
        co_return;
    m_hooks.wakeLoops();
}

// Sends once, and once more if the answer is 401 and the token could be refreshed. The second
// answer is returned whatever its status; if the refresh fails, the caller gets the first 401.
QCoro::Task<ApiAnswer> AccountOutboxDelivery::sendOutboxRequest(QByteArray body, QString idempotencyKey, QUrl url)
{
    const LifetimeToken alive = m_lifetime->token();
    AccountSyncFrame::RequestOptions first;
    first.body = body;
    const HttpHeaders firstHeaders = m_frame.headers(true, idempotencyKey);
    const ApiAnswer answer = co_await m_frame.request("POST", url, firstHeaders, kRequestTimeout, first);
    if (!alive)
        throw ConnectionError(QStringLiteral("account sync coordinator is closed"));
    if (answer.statusCode != 401)
        co_return answer;
    const bool refreshed = co_await m_frame.api().refreshAuthToken();
    if (!alive)
        throw ConnectionError(QStringLiteral("account sync coordinator is closed"));
    if (!refreshed)
        co_return answer;
    AccountSyncFrame::RequestOptions second;
    second.body = body;
    // Built again instead of reusing the first headers, since the refresh may change them. Body
    // and idempotency key stay the same, so both sends stand for one request.
    const HttpHeaders secondHeaders = m_frame.headers(true, idempotencyKey);
    co_return co_await m_frame.request("POST", url, secondHeaders, kRequestTimeout, second);
}

// --- acceptance ---

void AccountOutboxDelivery::resolveOutboxAcceptance(const QString &eventId, bool accepted)
{
    const auto found = m_acceptanceWaiters.find(eventId);
    if (found == m_acceptanceWaiters.end())
        return;
    // A copy, because completing a waiter can resume waitForAcceptance, which removes its entry
    // from this very list. Nothing is erased here; each waiter cleans up after itself.
    const std::vector<Completer<bool>> waiters = found->second;
    for (const Completer<bool> &waiter : waiters)
        waiter.complete(accepted);
}

// Gives true when the item was accepted or its row no longer exists. False means a blank id, a
// closed coordinator, a retry still to come or a wait that ran out. A permanent failure throws a
// StateError with the stored reason.
QCoro::Task<bool> AccountOutboxDelivery::waitForAcceptance(QString eventId)
{
    const QString id = eventId.trimmed();
    if (id.isEmpty())
        co_return false;
    const LifetimeToken alive = m_lifetime->token();
    AccountLocalDatabase *db = co_await m_hooks.owner.accountDatabase();
    if (!alive)
        co_return false;
    // The column holds "" rather than NULL for a row that never failed.
    const auto rejection = [](const Json &row) {
        const QString error = json::text(row, "last_error");
        return StateError(error.isEmpty() ? QStringLiteral("Message was rejected") : error);
    };
    const auto failedForGood = [](const Json &row) {
        return json::text(row, "state") == QLatin1String("permanent_failure");
    };
    const std::optional<Json> row = co_await db->outboxItem(id);
    if (!alive)
        co_return false;
    if (!row)
        co_return true;
    if (failedForGood(*row))
        throw rejection(*row);

    const Completer<bool> waiter;
    // Registered before the row is read again. An outcome recorded after the first read took its
    // data, but before this line, would otherwise complete nobody, and the caller would wait the
    // full time.
    m_acceptanceWaiters[id].push_back(waiter);
    std::exception_ptr failure;
    bool accepted = false;
    try {
        const std::optional<Json> again = co_await db->outboxItem(id);
        // If a pass completed the waiter during the second read, that result stands. Otherwise a
        // missing row means accepted, and a recorded delay means that an attempt has already
        // failed, so the answer is false at once.
        if (alive && !waiter.isCompleted()) {
            if (!again)
                waiter.complete(true);
            else if (failedForGood(*again) || m_delays.count(id) != 0)
                waiter.complete(false);
        }
        const bool settled = co_await finishesWithin(m_frame.clock(), kAcceptanceWait, waiter.task());
        // Completing it ends the task that the wait above left running.
        if (!settled)
            waiter.complete(false);
        accepted = waiter.result();
        // False alone doesn't tell a retry from a final rejection, so the row is read once more
        // and a final one is thrown with its reason. This is skipped once the run state is
        // disposed.
        if (alive && !accepted && !m_frame.runState().disposed) {
            const std::optional<Json> last = co_await db->outboxItem(id);
            if (alive && last && failedForGood(*last))
                throw rejection(*last);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs after success and failure alike, which is why the exception is held until below. The
    // entry is looked up again because abandonWaiters may have emptied the map meanwhile, and only
    // this call's waiter is removed, as others may wait for the same id.
    if (alive) {
        const auto found = m_acceptanceWaiters.find(id);
        if (found != m_acceptanceWaiters.end()) {
            std::erase(found->second, waiter);
            if (found->second.empty())
                m_acceptanceWaiters.erase(found);
        }
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return accepted;
}

void AccountOutboxDelivery::abandonWaiters()
{
    // The map is emptied before any waiter is completed, so a waiter that resumes and cleans up
    // finds no entry and can't change the lists this loop walks.
    auto waiters = std::exchange(m_acceptanceWaiters, {});
    for (auto &[id, list] : waiters) {
        for (const Completer<bool> &waiter : list)
            waiter.complete(false);
    }
}
