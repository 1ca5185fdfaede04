/*
 * Sends a diagnostic reply through a real durable queue over a connection that loses some pushes,
 * then proves that the cloud stored and broadcast it correctly. runDesktopStreamSmoke() signs in,
 * streamSmokeStages() creates a session, connects the socket, queues the events, waits for the
 * commits and reads the history back, and streamSmokeCleanUp() takes everything down whether or
 * not a stage failed. All of them share one StreamSmokeRun, whose stage name tells where a failure
 * happened. The session itself is deleted after the queue has stopped, and the result document is
 * written last.
 */
#include "services/self_test/desktop_stream_smoke.h"

#include "core/broadcast.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/memory_credential_store.h"
#include "services/cloud/api_service.h"
#include "services/cloud/auth_service.h"
#include "services/cloud/routes/api_profile_routes.h"
#include "services/cloud/routes/api_session_routes.h"
#include "services/cloud/ws_service.h"
#include "services/desktop/local_cache_cipher.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/execution_host/agent_events/api_agent_event_queue.h"
#include "services/execution_host/agent_events/durable_agent_event_coordinator.h"
#include "services/execution_host/agent_events/durable_agent_event_store.h"
#include "services/self_test/desktop_stream_fault_client.h"
#include "services/self_test/desktop_stream_probe.h"
#include "services/self_test/self_test_desktop_login.h"
#include "services/self_test/self_test_result.h"

#include <QtCore/QDir>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>

#include <nlohmann/json.hpp>

#include <random>

namespace {

using namespace std::chrono_literals;

constexpr auto kStreamSmokeSocketWait = 20s;
constexpr auto kStreamSmokeSocketSettle = 500ms;
constexpr auto kStreamSmokeCommitWait = 180s;
constexpr auto kStreamSmokeDuplicateWait = 30s;
constexpr auto kStreamSmokeLiveWait = 15s;
constexpr auto kStreamSmokeLivePoll = 50ms;
constexpr auto kStreamSmokeTicketPoll = 20ms;
constexpr std::uint64_t kStreamSmokeJitterSeed = 20260816;

// What the WebSocket listeners fill in while the run goes on.
struct StreamSmokeLive {
    // A set, so an event that is broadcast more than once counts once.
    QSet<QString> eventIds;
    WsStatus status = WsStatus::disconnected;
};

// One run's state, kept in one place so that the clean-up sees whatever
// the stages got to make.
struct StreamSmokeRun {
    explicit StreamSmokeRun(Clock &clockIn, std::chrono::milliseconds limit)
        : clock(clockIn)
        , watch(clockIn)
        , deadline(clockIn.monotonic() + std::chrono::microseconds(limit))
        , limit(limit)
    {
    }

    Clock &clock;
    Stopwatch watch;
    std::chrono::microseconds deadline;
    std::chrono::milliseconds limit;
    QString stage;
    DesktopStreamProbe probe;
    bool sessionCreated = false;
    // Shared with the listeners, so a callback that still holds it never writes into a run that is
    // gone.
    std::shared_ptr<StreamSmokeLive> live = std::make_shared<StreamSmokeLive>();
    BroadcastSubscription messageSubscription;
    BroadcastSubscription statusSubscription;
    std::unique_ptr<WsService> socket;
    std::unique_ptr<QTemporaryDir> queueFolder;
    // The order of these members matters: they are destroyed from the last to the first, so the
    // queue goes before the log, cipher and API it was given, and the faulted API before the
    // client it sends through.
    std::unique_ptr<FaultInjectingClient> faults;
    std::unique_ptr<ApiService> faultedApi;
    std::unique_ptr<MemoryCredentialStore> queueCredentials;
    std::unique_ptr<LocalCacheCipher> queueCipher;
    std::unique_ptr<AgentDiagnosticLogService> queueLog;
    std::unique_ptr<DurableAgentEventCoordinator> queue;
    DesktopStreamVerification verification;

    void enter(const char *name)
    {
        // The name is set before the time check, so a run that is out of time reports the stage it
        // was about to begin.
        stage = QString::fromLatin1(name);
        if (clock.monotonic() >= deadline)
            throw TimeoutError(QStringLiteral("stream self-test ran out of time"), limit);
    }

    // The stage's own limit, cut short by the run's.
    std::chrono::microseconds until(std::chrono::microseconds wait) const
    {
        // With 60 s of the run left, a 180 s wait ends after 60 s.
        return std::min(clock.monotonic() + wait, deadline);
    }

    // Zeros when the run failed before the client was made, so the result document can list the
    // faults in either case.
    DesktopStreamFaultMetrics metrics() const { return faults ? faults->metrics() : DesktopStreamFaultMetrics{}; }
};

// Polls until the condition holds; false once the time is up.
// The condition is a caller's named local, alive across the waits.
QCoro::Task<bool> streamSmokePollUntil(Clock &clock, const std::function<bool()> &condition,
                                       std::chrono::microseconds until, std::chrono::milliseconds step)
{
    // The condition is tested before the clock, so one that already holds succeeds even when the
    // time is up.
    while (!condition()) {
        if (clock.monotonic() >= until)
            co_return false;
        co_await clock.sleep(step);
    }
    co_return true;
}

// Waits for every ticket to report its event committed; a permanent failure
// of one ends the wait with that failure.
QCoro::Task<void> streamSmokeAwaitTickets(StreamSmokeRun &run, QList<DurableAgentEventTicket> tickets,
                                          std::chrono::microseconds until, QString timeoutText,
                                          std::chrono::milliseconds limit)
{
    // Tickets are looked at in order and the first open one ends the pass. If ticket 3 is still
    // open, a failure of ticket 5 is noticed only after ticket 3 has completed.
    std::function<bool()> allCommitted = [tickets] {
        for (const DurableAgentEventTicket &ticket : tickets) {
            if (!ticket.delivered.isCompleted())
                return false;
            // The value is not needed; the call is there to throw the failure of a ticket that
            // completed with one.
            ticket.delivered.result();
        }
        return true;
    };
    // The time given here is what ends the wait. The limit is only handed to the error, so the two
    // can differ when the run's deadline cuts the wait short.
    const bool committed = co_await streamSmokePollUntil(run.clock, allCommitted, until, kStreamSmokeTicketPoll);
    if (!committed)
        throw TimeoutError(timeoutText, limit);
}

QCoro::Task<void> streamSmokeStages(StreamSmokeRun &run, ApiService &api, QString token)
{
    DesktopStreamProbe &probe = run.probe;

    run.enter("create_isolated_session");
    api_routes::CreateSessionOptions sessionOptions;
    sessionOptions.sessionId = probe.sessionId;
    const Json created = co_await api_routes::createSession(api, probe.displayName, sessionOptions);
    // A missing or non-boolean "ok" fails as well. The flag below is set only after this check,
    // and the clean-up deletes a session only when it is set.
    if (json::boolean(created, "ok") != true)
        throw StateError(QStringLiteral("isolated_session_create_failed"));
    run.sessionCreated = true;
    WsServiceOptions socketOptions;
    ApiService *client = &api;
    // Asks the API for the token at each call instead of keeping a copy, so a token renewed during
    // the run is the one used.
    socketOptions.tokenProvider = [client]() -> std::optional<QString> { return client->userToken(); };
    socketOptions.clock = &run.clock;
    run.socket = std::make_unique<WsService>(api.baseUrl(), probe.sessionId, token, std::move(socketOptions));
    const std::shared_ptr<StreamSmokeLive> live = run.live;
    // Filters out other traffic: a message counts only when it belongs to this turn and carries
    // one of the probe's ids.
    const QSet<QString> wanted(probe.eventIds.cbegin(), probe.eventIds.cend());
    const QString turnId = probe.turnId;
    run.messageSubscription = run.socket->messages().listen([live, wanted, turnId](const PushMessage &message) {
        if (message.streamId == turnId && wanted.contains(message.id))
            live->eventIds.insert(message.id);
    });
    // Both listeners are in place before connect(), since the wait below learns of the connection
    // only through this one.
    run.statusSubscription = run.socket->status().listen([live](const WsStatus &status) { live->status = status; });

    run.enter("connect_backend_websocket");
    run.socket->connect();
    std::function<bool()> connected = [live] { return live->status == WsStatus::connected; };
    const std::chrono::microseconds socketUntil = run.until(kStreamSmokeSocketWait);
    const bool linked = co_await streamSmokePollUntil(run.clock, connected, socketUntil, kStreamSmokeLivePoll);
    if (!linked)
        throw TimeoutError(QStringLiteral("backend websocket did not connect"), kStreamSmokeSocketWait);
    // The socket is up before anything is queued, because the live check at the end counts only
    // what was broadcast while it was listening.
    co_await run.clock.sleep(kStreamSmokeSocketSettle);

    run.enter("open_durable_queue");
    run.queueFolder =
        std::make_unique<QTemporaryDir>(QDir::temp().filePath(QStringLiteral("kelvra_desktop_stream_queue_XXXXXX")));
    if (!run.queueFolder->isValid())
        throw FileSystemError(QStringLiteral("cannot make the queue folder"), run.queueFolder->path());
    // Only the queue's API sends through this client. Session creation, history and deletion use
    // the caller's API and see no injected faults.
    run.faults = std::make_unique<FaultInjectingClient>(run.clock);
    ApiServiceOptions faultedOptions;
    faultedOptions.userTokenProvider = [client]() -> std::optional<QString> { return client->userToken(); };
    faultedOptions.accountIdProvider = [client]() -> std::optional<QString> { return client->accountCacheId(); };
    faultedOptions.client = run.faults.get();
    faultedOptions.clock = &run.clock;
    run.faultedApi = std::make_unique<ApiService>(api.baseUrl(), QString(), std::move(faultedOptions));
    // A fresh store sealed with a key that lives only as long as the run:
    // nothing of the application's own queue or keychain is touched.
    run.queueCredentials = std::make_unique<MemoryCredentialStore>();
    run.queueCipher = std::make_unique<LocalCacheCipher>(*run.queueCredentials);
    const QDir folder(run.queueFolder->path());
    run.queueLog = std::make_unique<AgentDiagnosticLogService>(run.clock, EnvironmentMap{},
                                                               folder.filePath(QStringLiteral("logs")));
    auto store = std::make_unique<DurableAgentEventStore>(
        folder.filePath(QStringLiteral("agent-events.db")),
        DurableAgentEventStore::Cipher{run.queueCipher->encryptor(), run.queueCipher->decryptor()}, run.clock,
        *run.queueLog);
    // The fixed seed makes the random numbers the same in each run. The generator is shared
    // because a std::function can be copied, and copies must go on with one sequence instead of
    // each repeating it.
    auto generator = std::make_shared<std::mt19937_64>(kStreamSmokeJitterSeed);
    std::function<double()> random = [generator] {
        return std::uniform_real_distribution<double>(0.0, 1.0)(*generator);
    };
    run.queue = ApiAgentEventQueue::createForApi(*run.faultedApi, std::move(random), std::move(store), run.clock,
                                                 *run.queueLog);

    run.enter("enqueue_faulted_stream");
    QList<DurableAgentEventTicket> tickets;
    // Runs one step past the last chunk: 0 to 95 are chunks and 96 is the final event, 97 in all.
    // Each enqueue is awaited before the next, which keeps the events in the order the history
    // check expects.
    for (int i = 0; i <= DesktopStreamProbe::kChunkCount; ++i) {
        const PushMessage event = i < DesktopStreamProbe::kChunkCount ? probe.chunkEvent(i, run.clock.nowUtc())
                                                                      : probe.finalEvent(run.clock.nowUtc());
        const DurableAgentEventTicket ticket = co_await run.queue->enqueue(event.id, event.toJson(), probe.sessionId);
        tickets.append(ticket);
    }

    run.enter("wait_for_durable_commit");
    const QString commitTimeout = QStringLiteral("durable queue did not commit every event");
    const std::chrono::microseconds commitUntil = run.until(kStreamSmokeCommitWait);
    co_await streamSmokeAwaitTickets(run, tickets, commitUntil, commitTimeout, kStreamSmokeCommitWait);
    // Committed tickets alone are not enough; the queue must also report that it has nothing left
    // to do.
    const bool idle = co_await run.queue->waitUntilIdle();
    if (!idle)
        throw StateError(QStringLiteral("durable_queue_not_idle"));

    run.enter("verify_idempotent_duplicate");
    // Chunk 0 has been committed by now, so the same id sent again should come back as a
    // duplicate. The history read next must still hold 97 events, which shows that the repeat
    // added none.
    const PushMessage again = probe.chunkEvent(0, run.clock.nowUtc());
    const DurableAgentEventTicket duplicate = co_await run.queue->enqueue(again.id, again.toJson(), probe.sessionId);
    const QList<DurableAgentEventTicket> duplicates{duplicate};
    const QString duplicateTimeout = QStringLiteral("duplicate event was not committed");
    const std::chrono::microseconds duplicateUntil = run.until(kStreamSmokeDuplicateWait);
    co_await streamSmokeAwaitTickets(run, duplicates, duplicateUntil, duplicateTimeout, kStreamSmokeDuplicateWait);

    run.enter("read_back_server_history");
    QList<PushMessage> history;
    qint64 after = 0;
    while (true) {
        const qint64 from = after;
        const MessageHistoryPage page = co_await api_routes::getMessageEventsAfter(api, probe.sessionId, from);
        history += page.messages;
        if (!page.hasMore)
            break;
        // Without this check a cloud that answers "more" with an unchanged cursor would keep the
        // loop going for ever. After 50, a next cursor of 50 or less ends the run.
        if (page.nextSeq <= after)
            throw StateError(QStringLiteral("server_history_cursor_did_not_advance"));
        after = page.nextSeq;
    }
    run.verification = verifyDesktopStreamHistory(probe.chunkTexts, probe.eventIds, probe.fullText, probe.fullHash,
                                                  history);

    run.enter("verify_live_broadcast");
    std::function<bool()> allLive = [live] { return live->eventIds.size() >= DesktopStreamProbe::kChunkCount; };
    const std::chrono::microseconds liveUntil = run.until(kStreamSmokeLiveWait);
    // The outcome is not used: after a timeout the count check below still fails, and its message,
    // such as 95/96, says more than a timeout would.
    co_await streamSmokePollUntil(run.clock, allLive, liveUntil, kStreamSmokeLivePoll);
    if (live->eventIds.size() != DesktopStreamProbe::kChunkCount) {
        throw StateError(QStringLiteral("live stream count mismatch: ") + QString::number(live->eventIds.size())
                         + QLatin1Char('/') + QString::number(DesktopStreamProbe::kChunkCount));
    }
    const DesktopStreamFaultMetrics seen = run.metrics();
    // The client fails attempts 1, 19 and 58 before sending and drops the answers of 7, 33 and 79,
    // which gives three of each. The retries of the three dropped ones come back as duplicates,
    // and chunk 0 sent again makes four.
    if (seen.preSendFailures != 3 || seen.postCommitAckLosses != 3 || seen.duplicateAcknowledgements < 4)
        throw StateError(QStringLiteral("fault injection did not exercise all retry paths"));
}

qint64 streamSmokeElapsedMs(const StreamSmokeRun &run)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(run.watch.elapsed()).count();
}

// Ends what the stages made, in order; each failure is kept and the rest
// still runs.
QCoro::Task<QStringList> streamSmokeCleanUp(StreamSmokeRun &run, QStringList credentials)
{
    QStringList failures;
    // Listeners go first, so that closing the socket does not call them.
    run.messageSubscription.cancel();
    run.statusSubscription.cancel();
    if (run.socket) {
        run.socket->dispose();
        run.socket.reset();
    }
    if (run.queue) {
        try {
            // The queue is ended while its API and client still exist, as it may need both to
            // finish.
            co_await run.queue->dispose();
        } catch (...) {
            failures << self_test::failureText(std::current_exception(), credentials);
        }
    }
    if (run.faultedApi)
        run.faultedApi->dispose();
    // Aborts requests that are still open and refuses later ones. The client object stays, because
    // its metrics are read for the document afterwards.
    if (run.faults)
        run.faults->close();
    // The queue was given a reference to the log, so it has to go first.
    run.queue.reset();
    run.queueLog.reset();
    // Comes last, since the queue's database and the log files lie in this folder.
    if (run.queueFolder && !run.queueFolder->remove())
        failures << QStringLiteral("cannot delete the queue folder ") + run.queueFolder->path();
    co_return failures;
}

} // namespace

QCoro::Task<int> runDesktopStreamSmoke(DesktopStreamSmokeSetup setup)
{
    Clock &clock = setup.clock ? *setup.clock : Clock::system();
    const DateTime startedAt = clock.nowUtc();
    // Made outside the try block, so the clean-up and the document can use it however early the
    // run fails.
    StreamSmokeRun run(clock, setup.deadline);
    std::optional<QString> path;
    std::unique_ptr<SelfTestDesktopLogin> login;
    std::unique_ptr<ApiService> api;
    QStringList credentials;
    std::exception_ptr failure;
    qint64 elapsedMs = 0;

    // Set directly instead of through enter(), as the run's time has only just begun.
    run.stage = QStringLiteral("load_desktop_account");
    try {
        // Worked out before the sign-in, so a failure there already has a file to be written to.
        path = self_test::resultPath(setup.environment, QStringLiteral("KELVRA_DESKTOP_STREAM_SMOKE_RESULT_PATH"),
                                     QStringLiteral("kelvra-desktop-stream-smoke.json"));
        login = setup.login();
        AuthService *auth = &login->auth();
        co_await auth->load();
        co_await auth->refreshSessionAfterStartup();
        // Read after the refresh, which may have replaced the tokens, and before the login check,
        // so that this failure is also turned into text with them at hand.
        credentials = QStringList{auth->token(), auth->refreshToken()};
        if (!auth->isLoggedIn())
            throw StateError(QStringLiteral("desktop_login_required"));
        ApiServiceOptions apiOptions;
        apiOptions.userTokenProvider = [auth]() -> std::optional<QString> { return auth->token(); };
        apiOptions.accountIdProvider = [auth]() -> std::optional<QString> { return auth->email(); };
        apiOptions.clock = &clock;
        api = std::make_unique<ApiService>(setup.cloudBaseUrl, QString(), std::move(apiOptions));
        // One stamp names the session, the turn and all events, which keeps runs started at
        // different microseconds apart.
        run.probe = DesktopStreamProbe::forStamp(clock.nowUtc().microsecondsSinceEpoch());
        const QString token = auth->token();
        co_await streamSmokeStages(run, *api, token);
    } catch (...) {
        // C++ does not allow co_await inside a handler, so the failure is kept here and the
        // awaited clean-up runs after the block.
        failure = std::current_exception();
    }
    // Measured before the clean-up, so its time is left out, while "finished_at" below includes
    // it.
    elapsedMs = streamSmokeElapsedMs(run);

    const QStringList cleanupFailures = co_await streamSmokeCleanUp(run, credentials);
    bool cleaned = false;
    bool sessionLeft = false;
    QString cleanupError = cleanupFailures.join(QStringLiteral("; "));
    // Done after the queue has stopped, so it cannot push into the session any more, and before
    // the API is disposed, since the call needs it.
    if (run.sessionCreated && api) {
        try {
            co_await api_routes::deleteDiagnosticStreamSession(*api, run.probe.sessionId);
            cleaned = true;
        } catch (...) {
            sessionLeft = true;
            const QString text = self_test::failureText(std::current_exception(), credentials);
            cleanupError = cleanupError.isEmpty() ? text : cleanupError + QStringLiteral("; ") + text;
        }
    }

    Json document = Json::object();
    document["ok"] = !failure;
    if (!failure) {
        document["stage"] = "complete";
        document["server"] = json::fromString(QUrl(setup.cloudBaseUrl).host());
        // These four are constants because this branch is reached only when the commit waits and
        // the history check have passed; a missing, repeated or misplaced event would have thrown.
        document["durable"] = true;
        document["strict_order"] = true;
        document["zero_missing"] = true;
        document["zero_duplicates"] = true;
        document["live_broadcast_events"] = qint64(run.live->eventIds.size());
    } else {
        // The stage last entered, which is the one that failed.
        document["stage"] = json::fromString(run.stage);
        document["error"] = json::fromString(self_test::failureText(failure, credentials));
    }
    document["elapsed_ms"] = elapsedMs;
    document["faults"] = run.metrics().toJson();
    if (!failure)
        document["verification"] = run.verification.toJson();
    document["started_at"] = json::fromString(self_test::timestamp(startedAt));

    if (api)
        api->dispose();
    if (login)
        login->dispose();
    document["finished_at"] = json::fromString(self_test::timestamp(clock.nowUtc()));
    if (!cleanupError.isEmpty()) {
        document["cleanup_error"] = json::fromString(cleanupError);
        // A passing run whose clean-up failed fails there; a failed run
        // keeps its own stage and error.
        if (!failure) {
            document["ok"] = false;
            // A session left in the cloud outranks the other clean-up failures in the stage name;
            // the error text still lists them all.
            document["stage"] = sessionLeft ? "cleanup_isolated_session" : "cleanup";
        }
    }
    // Also false when no session was made, so read it together with the stage and "cleanup_error".
    document["isolated_session_cleaned"] = cleaned;
    // No safe default path: the write below fails and says so.
    co_return self_test::finish(path.value_or(QString()), document);
}
