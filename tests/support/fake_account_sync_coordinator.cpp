/*
 * Plays account sync from memory, with the test steering it through public fields and a few
 * methods. Page requests are answered at once or parked in a queue that releasePage() empties from
 * the front. Enqueued turns and inputs become rows of the newest page and then raise a notice, so
 * a listener can read them back. Acceptance waits and the test's accept() or reject() meet in one
 * map of completers keyed by event id, whichever side comes first.
 */
#include "support/fake_account_sync_coordinator.h"

#include "core/errors.h"
#include "core/with_timeout.h"

FakeAccountSyncCoordinator::FakeAccountSyncCoordinator(Clock &clock)
    : m_clock(clock)
{
}

// As the coordinator's dispose does: acceptance waits still open end as
// not accepted, so that no wait stays suspended for good.
FakeAccountSyncCoordinator::~FakeAccountSyncCoordinator()
{
    // The map is emptied first, so code that a completion resumes cannot change it under this
    // loop.
    const auto acceptances = std::exchange(m_acceptances, {});
    for (const auto &[eventId, acceptance] : acceptances)
        acceptance.complete(false);
}

void FakeAccountSyncCoordinator::emitNotice(QSet<QString> sessionIds)
{
    // Counted before publishing, so a listener that reads noticeCount() finds this notice
    // included.
    ++m_noticeCount;
    m_notices.publish(AccountSyncNotice(std::move(sessionIds)));
}

bool FakeAccountSyncCoordinator::releasePage()
{
    if (m_heldPages.empty())
        return false;
    // Taken off the queue before it is answered, so a requester that resumes and asks again cannot
    // meet its own old entry.
    HeldPage held = std::move(m_heldPages.front());
    m_heldPages.pop_front();
    held.answer.complete(pageFor(held.request));
    return true;
}

void FakeAccountSyncCoordinator::accept(const QString &eventId)
{
    acceptanceOf(eventId).complete(true);
}

void FakeAccountSyncCoordinator::reject(const QString &eventId, const QString &error)
{
    acceptanceOf(eventId).completeError(std::make_exception_ptr(StateError(error)));
}

Completer<bool> &FakeAccountSyncCoordinator::acceptanceOf(const QString &eventId)
{
    // Creates the completer on first mention, which lets accept() come before the wait. Entries
    // stay until destruction, so later waits on the same id share its outcome.
    return m_acceptances[eventId];
}

QCoro::Task<AccountLocalDatabase *> FakeAccountSyncCoordinator::database()
{
    throw StateError(QStringLiteral("the fake coordinator has no database"));
    // Never reached, but it makes this function a coroutine; without it the throw would leave the
    // call itself instead of ending the task.
    co_return nullptr;
}

QCoro::Task<void> FakeAccountSyncCoordinator::start()
{
    ++startCount;
    co_return;
}

QCoro::Task<bool> FakeAccountSyncCoordinator::pullUntilCaughtUp(std::chrono::milliseconds)
{
    ++pullCount;
    co_return caughtUp;
}

AccountMessagePage FakeAccountSyncCoordinator::pageFor(const AccountMessagePageRequest &request) const
{
    // The timestamp alone decides whether there is a cursor; the message id then picks the page,
    // and an unknown id gives an empty one.
    if (!request.beforeCreatedAt)
        return newestPage;
    const auto it = olderPages.find(request.beforeMessageId);
    return it == olderPages.end() ? AccountMessagePage{} : it->second;
}

QCoro::Task<AccountMessagePage> FakeAccountSyncCoordinator::sessionMessagePage(QString,
                                                                               AccountMessagePageRequest request)
{
    // Recorded before the failure check, so failed requests are listed too.
    pageRequests.push_back(request);
    if (auto failure = std::exchange(failNextPage, std::nullopt))
        throw StateError(*failure);
    if (!holdPages)
        co_return pageFor(request);
    // Both copies share one result: the queue keeps one to complete, this coroutine awaits the
    // other.
    const Completer<AccountMessagePage> answer;
    m_heldPages.push_back(HeldPage{request, answer});
    co_return co_await answer;
}

void FakeAccountSyncCoordinator::storeQueuedUserMessage(const QString &clientId, const QString &text,
                                                        const DateTime &createdAt)
{
    // For client id "c1" the row gets message_id "local_c1", and "c1" as both client_message_id
    // and client_turn_id, also when it comes from a turn input.
    newestPage.rows.push_back(Json::object({{"message_id", "local_" + clientId.toStdString()},
                                            {"message_seq", 0},
                                            {"client_message_id", clientId.toStdString()},
                                            {"client_turn_id", clientId.toStdString()},
                                            {"turn_id", ""},
                                            {"sender", "user"},
                                            {"status", "queued_local"},
                                            {"body", text.toStdString()},
                                            {"metadata_json", ""},
                                            {"created_at", createdAt.millisecondsSinceEpoch()},
                                            {"attachment_id", ""}}));
}

QCoro::Task<void> FakeAccountSyncCoordinator::enqueueTurn(AccountTurnRequest request)
{
    // The exchange clears the failure, so it hits one enqueue only, and that one leaves no row,
    // turn or notice.
    if (auto failure = std::exchange(failNextEnqueue, std::nullopt))
        throw StateError(*failure);
    storeQueuedUserMessage(request.clientTurnId, request.text, request.clientCreatedAt);
    // Copied out because the next line moves the request away.
    const QString sessionId = request.sessionId;
    turns.push_back(std::move(request));
    emitNotice({sessionId});
    co_return;
}

QCoro::Task<void> FakeAccountSyncCoordinator::enqueueTurnInput(AccountTurnInputRequest request)
{
    // Shared with enqueueTurn(): whichever call comes first uses the failure up.
    if (auto failure = std::exchange(failNextEnqueue, std::nullopt))
        throw StateError(*failure);
    storeQueuedUserMessage(request.clientInputId, request.text, request.clientCreatedAt);
    const QString sessionId = request.sessionId;
    turnInputs.push_back(std::move(request));
    emitNotice({sessionId});
    co_return;
}

QCoro::Task<bool> FakeAccountSyncCoordinator::waitForOutboxAcceptance(QString eventId)
{
    acceptanceWaits.push_back(eventId);
    if (eventId.isEmpty())
        co_return false;
    // A copy, not a reference, because the destructor empties the map while this wait may still be
    // suspended.
    const Completer<bool> done = acceptanceOf(eventId);
    try {
        co_return co_await withTimeout(m_clock, std::chrono::seconds(15), done.task(), QStringLiteral("acceptance"));
    } catch (const TimeoutError &) {
        // Only the timeout turns into false; the StateError from reject() passes on to the
        // awaiter.
        co_return false;
    }
}

QCoro::Task<AccountAttachmentUpload> FakeAccountSyncCoordinator::uploadAttachmentPath(AccountAttachmentUploadRequest)
{
    throw UnsupportedOperationError(QStringLiteral("the fake coordinator uploads nothing"));
    co_return AccountAttachmentUpload{};
}

QCoro::Task<void> FakeAccountSyncCoordinator::cancelPendingAttachment(QString, QString)
{
    co_return;
}

QCoro::Task<void> FakeAccountSyncCoordinator::importLegacyMessages(QString sessionId, QList<PushMessage> messages)
{
    legacyImports.push_back({sessionId, messages});
    co_return;
}

QCoro::Task<std::optional<Json>> FakeAccountSyncCoordinator::latestTurn(QString)
{
    // A copy: co_return moves from what it is given.
    const std::optional<Json> row = turnRow;
    co_return row;
}

QCoro::Task<QString> FakeAccountSyncCoordinator::latestSendFailure(QString)
{
    const QString failure = sendFailure;
    co_return failure;
}
