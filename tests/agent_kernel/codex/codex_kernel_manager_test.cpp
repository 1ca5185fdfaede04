/*
 * Checks how the manager keeps its account status through refreshes, sign-ins, account events,
 * logout and runtime maintenance, with a backend whose answers the test gives by hand. A call on
 * the manager runs until it waits on a Completer in the backend; the test then completes it,
 * publishes an event or moves the virtual clock, and looks at the published status, the number of
 * reads and the captured log records. The manager owns the backend, and the fixture keeps only a
 * raw pointer to it. Reads are answered oldest first, so tests with several waiting reads depend
 * on the order in which they were started.
 */
#include "agent_kernel/codex/codex_kernel_manager.h"

#include "agent_kernel/codex/codex_kernel_adapter.h"
#include "agent_kernel/codex/memory_codex_thread_store.h"
#include "core/errors.h"
#include "core/virtual_clock.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "support/event_loop.h"
#include "support/json_fixture.h"
#include "support/temp_dir.h"

#include "codex_scenario.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using codex_scenario::kSignedIn;
using codex_scenario::kSignedOut;

// The email and the account fields are set for signedIn only; in other states the email argument
// is ignored. A signedIn status without an email is what the manager shows between an account
// update and the read that fills it in.
KernelAccountStatus accountWith(KernelAccountState state, const QString &email = {}, const QString &error = {})
{
    KernelAccountStatus status;
    status.state = state;
    if (state == KernelAccountState::signedIn) {
        status.authType = QStringLiteral("chatgpt");
        status.email = email;
        status.planType = QStringLiteral("plus");
    }
    status.error = error;
    return status;
}

// success has three values: true, false and nullopt, which the manager logs as null. The tests
// expect a different reaction to false with an error text than to false without one.
CodexAccountEvent loginCompleted(std::optional<bool> success, const QString &error = {})
{
    return {.method = QStringLiteral("account/login/completed"), .success = success, .error = error};
}

// Called without arguments it makes an update that carries no auth mode, which the manager cannot
// take as a status and answers with a read.
CodexAccountEvent accountUpdated(const QString &authMode = {}, const QString &planType = {})
{
    return {.method = QStringLiteral("account/updated"), .authMode = authMode, .planType = planType};
}

// Every account read waits until the test answers it.
class ScriptedAccountBackend final : public CodexAccountBackend {
public:
    // What was never answered fails when the backend goes, as the adapter's
    // requests do when its client closes. A read left waiting would keep the
    // manager's coroutines suspended on each other after the test, a cycle
    // that nothing frees.
    ~ScriptedAccountBackend() override
    {
        const StateError gone(QStringLiteral("The account backend was destroyed"));
        // The lists hold answered reads and logins too, so this also reaches Completers that were
        // completed long ago. It relies on a second completion doing nothing.
        for (const auto &read : std::as_const(reads))
            read.completeError(gone);
        for (const auto &login : std::as_const(logins))
            login.completeError(gone);
    }

    QCoro::Task<KernelAccountStatus> accountStatus() override
    {
        // Copies of a Completer share one state: completing the copy in the list resumes the
        // coroutine that waits on this local one.
        const Completer<KernelAccountStatus> read;
        reads.push_back(read);
        co_return co_await read;
    }

    QCoro::Task<KernelLoginChallenge> startLogin() override
    {
        const Completer<KernelLoginChallenge> login;
        logins.push_back(login);
        co_return co_await login;
    }

    QCoro::Task<void> logout() override
    {
        ++logoutCalls;
        // The throw happens inside the coroutine, so the manager meets the failure when it awaits
        // the task, as it would with a real adapter.
        if (logoutFailure)
            throw StateError(*logoutFailure);
        co_return;
    }

    Broadcast<CodexAccountEvent> &accountEvents() override { return events; }

    QCoro::Task<bool> beginRuntimeMaintenanceIfIdle() override
    {
        if (idle)
            ++maintenanceBegun;
        co_return idle;
    }

    void endRuntimeMaintenance() override { ++maintenanceEnded; }

    // Answers the oldest read that has no answer yet.
    void answer(const KernelAccountStatus &status)
    {
        // Oldest first matters when a stale read and its successor both wait: the first answer
        // goes to the stale one, the second to the new one.
        for (const auto &read : reads) {
            if (!read.isCompleted()) {
                read.complete(status);
                // The loop must end here. complete() can resume the manager, which may start
                // another read at once and append to the list being walked.
                return;
            }
        }
        // This marks the test as failed but does not stop it, so later expectations still run.
        ADD_FAILURE() << "no account read is waiting";
    }

    int pendingReads() const
    {
        return int(std::count_if(reads.begin(), reads.end(), [](const auto &read) { return !read.isCompleted(); }));
    }

    // Answered reads stay in the list, so its size is the number of reads ever started, while
    // pendingReads() counts those still waiting.
    QList<Completer<KernelAccountStatus>> reads;
    QList<Completer<KernelLoginChallenge>> logins;
    // Synchronous delivery runs the manager's listener inside publish(), so a test can check the
    // outcome on the next line without running the event loop.
    Broadcast<CodexAccountEvent> events{BroadcastDelivery::synchronous};
    std::optional<QString> logoutFailure;
    int logoutCalls = 0;
    bool idle = true;
    int maintenanceBegun = 0;
    int maintenanceEnded = 0;
};

class CodexKernelManagerTest : public ::testing::Test {
protected:
    CodexKernelManagerTest()
    {
        // Listening starts before the manager exists, so that no record it writes is missed. Other
        // components' records are dropped, which lets tests compare exact counts.
        m_recordSubscription = log.records().listen([this](const JsonObject &record) {
            if (json::string(record.json(), "component") == QLatin1String("codex.account"))
                records.push_back(record);
        });
        auto scripted = std::make_unique<ScriptedAccountBackend>();
        backend = scripted.get();
        CodexKernelAdapterOptions options;
        options.threadStore = std::make_shared<MemoryCodexThreadStore>();
        options.clock = &clock;
        // The manager needs a real adapter, but its account operations go to the scripted backend,
        // so these tests start no server for them.
        manager = std::make_unique<CodexKernelManager>(std::make_unique<CodexKernelAdapter>(std::move(options)),
                                                       std::move(scripted), log, clock);
    }

    // Reads and sign-ins a test left waiting end after the manager is gone:
    // what resumes then must not touch it. The log writes what it was given.
    void TearDown() override
    {
        // The manager owns the backend, so the lists are copied before reset() destroys both. The
        // copied Completers keep their shared state alive.
        const QList<Completer<KernelAccountStatus>> reads = backend->reads;
        const QList<Completer<KernelLoginChallenge>> logins = backend->logins;
        manager.reset();
        for (const Completer<KernelAccountStatus> &read : reads)
            read.complete(kSignedOut);
        for (const Completer<KernelLoginChallenge> &login : logins)
            login.complete(KernelLoginChallenge{});
        waitForTask(log.whenWritten());
    }

    QList<Json> recordsNamed(const char *event) const
    {
        QList<Json> found;
        for (const auto &record : records) {
            if (json::string(record.json(), "event") == QLatin1String(event))
                found.push_back(record.json());
        }
        return found;
    }

    // Gives the reasons in log order. Tests compare the whole list, so they also prove that a
    // sign-in stopped once and not a second time for another reason. A record without a reason
    // shows up as an empty string instead of vanishing.
    QStringList stopReasons() const
    {
        QStringList reasons;
        for (const auto &record : recordsNamed("login_reconciliation_stopped"))
            reasons.push_back(json::string(record["fields"], "reason").value_or(QString()));
        return reasons;
    }

    // Starts a sign-in whose challenge has arrived, and lets the first probe
    // start its read.
    void signingIn()
    {
        // startTask runs the manager up to its first wait, so the backend's login is already in
        // the list on the next line. On return the manager shows signingIn, and probe 1 is the one
        // read waiting; tests count their probes from there.
        auto login = startTask(manager->startLogin());
        backend->logins.last().complete(KernelLoginChallenge{.authUrl = QStringLiteral("https://auth.example/x")});
        ASSERT_TRUE(login->done);
        clock.flush();
        ASSERT_EQ(backend->pendingReads(), 1);
    }

    // Members are destroyed in reverse order: the manager goes before the log, the log folder and
    // the clock that it or the log uses, and the subscription goes before the records its listener
    // fills.
    VirtualClock clock;
    TempDir logFolder;
    AgentDiagnosticLogService log{clock, EnvironmentMap{}, logFolder.path()};
    QList<JsonObject> records;
    ScriptedAccountBackend *backend = nullptr;
    std::unique_ptr<CodexKernelManager> manager;

private:
    BroadcastSubscription m_recordSubscription;
};

TEST_F(CodexKernelManagerTest, RefreshesShareOneReadUntilTheReadsAreInvalidated)
{
    auto first = startTask(manager->refreshAccount());
    auto second = startTask(manager->refreshAccount());
    // The second refresh joins the read of the first, so one answer ends both.
    EXPECT_EQ(backend->reads.size(), 1);

    manager->invalidateAccountReads();
    auto third = startTask(manager->refreshAccount());
    ASSERT_EQ(backend->reads.size(), 2);

    // The stale read answers first: its result is not published.
    backend->answer(kSignedIn);
    ASSERT_TRUE(first->done && second->done);
    // Callers of the stale read are not left waiting: they get the manager's current status, still
    // the initial unavailable, and not the signedIn that the read brought.
    EXPECT_EQ(first->value->state, KernelAccountState::unavailable);
    EXPECT_EQ(manager->accountStatus().state, KernelAccountState::unavailable);

    backend->answer(kSignedOut);
    ASSERT_TRUE(third->done);
    EXPECT_EQ(*third->value, kSignedOut);
    EXPECT_EQ(manager->accountStatus(), kSignedOut);

    // Once the read has ended the next refresh reads anew.
    auto fourth = startTask(manager->refreshAccount());
    EXPECT_EQ(backend->reads.size(), 3);
    backend->answer(kSignedOut);
    EXPECT_TRUE(fourth->done);
}

TEST_F(CodexKernelManagerTest, PublishesEachChangeOnceWithARecord)
{
    QList<KernelAccountStatus> published;
    auto subscription =
        manager->accountStatuses().listen([&](const KernelAccountStatus &status) { published.push_back(status); });

    const KernelAccountStatus failed = accountWith(KernelAccountState::error, {}, QStringLiteral("boom"));
    // The repeated signedOut is deliberate: three answers must give two publications and two
    // records, since an unchanged status is neither published nor logged.
    for (const auto &answer : {kSignedOut, kSignedOut, failed}) {
        auto refresh = startTask(manager->refreshAccount());
        backend->answer(answer);
        ASSERT_TRUE(refresh->done);
    }
    // Lets deliveries that are still queued arrive before the published list is compared.
    drainEvents();

    EXPECT_EQ(published, (QList<KernelAccountStatus>{kSignedOut, failed}));
    const auto changes = recordsNamed("account_state_changed");
    ASSERT_EQ(changes.size(), 2);
    EXPECT_EQ(changes[0]["fields"], jsonFixture(R"({"from":"unavailable","to":"signedOut","has_error":false})"));
    EXPECT_EQ(json::string(changes[0], "level"), QStringLiteral("info"));
    EXPECT_EQ(changes[1]["fields"], jsonFixture(R"({"from":"signedOut","to":"error","has_error":true})"));
    EXPECT_EQ(json::string(changes[1], "level"), QStringLiteral("warning"));
}

TEST_F(CodexKernelManagerTest, InitializeAnswersTheLoadedStatusButReadsAgainAfterAnError)
{
    auto initial = startTask(manager->initializeAccount());
    backend->answer(accountWith(KernelAccountState::error, {}, QStringLiteral("offline")));
    ASSERT_TRUE(initial->done);

    // An error does not count as loaded, so this call starts a second read. The signedIn that
    // follows does count, and the third call answers without a read.
    auto retry = startTask(manager->initializeAccount());
    ASSERT_EQ(backend->reads.size(), 2);
    backend->answer(kSignedIn);
    ASSERT_TRUE(retry->done);

    auto loaded = startTask(manager->initializeAccount());
    ASSERT_TRUE(loaded->done);
    EXPECT_EQ(*loaded->value, kSignedIn);
    EXPECT_EQ(backend->reads.size(), 2);
}

TEST_F(CodexKernelManagerTest, SignInProbesEverySecondUntilTheAccountIsSignedIn)
{
    signingIn();
    EXPECT_EQ(manager->accountStatus().state, KernelAccountState::signingIn);
    ASSERT_EQ(recordsNamed("login_challenge_ready").size(), 1);
    EXPECT_EQ(recordsNamed("login_challenge_ready")[0]["fields"],
              jsonFixture(R"({"has_auth_url":true,"has_verification_url":false,"has_user_code":false})"));

    // Probe 1 already waits when the loop begins. Each round answers probe n and finds probe n + 1
    // exactly one second later, so after 20 rounds probe 21 is waiting. The 999 ms and 1 ms steps
    // show that it comes neither early nor late.
    for (int probe = 1; probe <= 20; ++probe) {
        backend->answer(kSignedOut);
        EXPECT_EQ(backend->pendingReads(), 0);
        clock.advance(999ms);
        EXPECT_EQ(backend->pendingReads(), 0) << "probe " << probe << " came early";
        clock.advance(1ms);
        ASSERT_EQ(backend->pendingReads(), 1) << "after probe " << probe;
    }
    // A refresh that reads signedOut meanwhile leaves the sign-in showing.
    auto refresh = startTask(manager->refreshAccount());
    // Two reads wait here: the first answer goes to probe 21, the second to the refresh.
    backend->answer(kSignedOut);
    backend->answer(kSignedOut);
    ASSERT_TRUE(refresh->done);
    EXPECT_EQ(manager->accountStatus().state, KernelAccountState::signingIn);

    QList<qint64> pendingCounts;
    for (const auto &record : recordsNamed("login_reconciliation_pending")) {
        pendingCounts.push_back(json::integer(record["fields"], "probe_count").value_or(-1));
        EXPECT_EQ(json::string(record["fields"], "observed_state"), QStringLiteral("signedOut"));
    }
    // Pending records come for the first probe and every tenth after it, so probe 21 leaves none.
    EXPECT_EQ(pendingCounts, (QList<qint64>{1, 10, 20}));

    clock.advance(1s);
    backend->answer(kSignedIn);
    EXPECT_EQ(manager->accountStatus(), kSignedIn);
    ASSERT_EQ(recordsNamed("login_confirmed").size(), 1);
    // Twenty rounds, probe 21 and this last one make 22. The refresh in between was a read but not
    // a probe, so it is not counted.
    EXPECT_EQ(json::integer(recordsNamed("login_confirmed")[0]["fields"], "probe_count"), 22);
    EXPECT_EQ(stopReasons(), QStringList{QStringLiteral("login_confirmed")});

    const auto readsBefore = backend->reads.size();
    clock.advance(10s);
    EXPECT_EQ(backend->reads.size(), readsBefore);
}

TEST_F(CodexKernelManagerTest, ACompletedLoginProbesAtOnceButNeverBesideARunningProbe)
{
    signingIn();
    backend->events.publish(loginCompleted(true));
    // The login's completion finds probe 1 still reading and must not start another.
    EXPECT_EQ(backend->reads.size(), 1) << "a second probe ran beside the first";

    backend->answer(kSignedOut);
    clock.advance(1s);
    ASSERT_EQ(backend->reads.size(), 2);
    backend->answer(kSignedOut);

    // No probe reads now: the completion probes at once.
    backend->events.publish(loginCompleted(std::nullopt));
    // The clock has not moved since the last answer, so this third read comes from the event and
    // not from the one-second timer.
    ASSERT_EQ(backend->reads.size(), 3);
    backend->answer(kSignedIn);
    EXPECT_EQ(manager->accountStatus(), kSignedIn);
    EXPECT_EQ(recordsNamed("login_completion_received").size(), 2);
    EXPECT_EQ(recordsNamed("login_completion_received")[1]["fields"],
              jsonFixture(R"({"success":null,"has_error":false})"));
}

TEST_F(CodexKernelManagerTest, AFailedLoginEndsTheSignIn)
{
    signingIn();
    backend->events.publish(loginCompleted(false, QStringLiteral("access denied")));
    EXPECT_EQ(manager->accountStatus(), accountWith(KernelAccountState::error, {}, QStringLiteral("access denied")));
    EXPECT_EQ(stopReasons(), QStringList{QStringLiteral("login_failed")});

    // The probe under way and every later tick change nothing.
    backend->answer(kSignedIn);
    clock.advance(5s);
    EXPECT_EQ(backend->reads.size(), 1);
    EXPECT_EQ(manager->accountStatus().state, KernelAccountState::error);

    // Not loaded: the next initialize reads.
    auto initialize = startTask(manager->initializeAccount());
    EXPECT_EQ(backend->reads.size(), 2);
    backend->answer(kSignedOut);
    EXPECT_TRUE(initialize->done);
}

TEST_F(CodexKernelManagerTest, ALoginNotCompletedWithoutAnErrorReadsTheAccount)
{
    signingIn();
    backend->events.publish(loginCompleted(false));
    EXPECT_EQ(stopReasons(), QStringList{QStringLiteral("login_not_completed")});
    // With no error to show, the manager stops probing and asks the account itself. Two reads now
    // wait: the stopped probe and the new one.
    ASSERT_EQ(backend->reads.size(), 2);
    backend->answer(kSignedIn); // the stopped probe
    // The stopped probe's signedIn is dropped, and signingIn stays on show until the new read
    // answers.
    EXPECT_EQ(manager->accountStatus().state, KernelAccountState::signingIn);
    backend->answer(kSignedOut);
    EXPECT_EQ(manager->accountStatus(), kSignedOut);
    clock.advance(5s);
    EXPECT_EQ(backend->reads.size(), 2);
}

TEST_F(CodexKernelManagerTest, TheSignInTimesOutAfterTenMinutes)
{
    signingIn();
    int probes = 0;
    // The limit of 700 seconds only keeps the loop finite; the timeout should end it at about 600.
    // Each round answers the waiting probe before the clock moves, because a probe left waiting
    // would hold back the next one.
    for (int second = 0; second < 700 && manager->accountStatus().state == KernelAccountState::signingIn; ++second) {
        while (backend->pendingReads() > 0) {
            backend->answer(kSignedOut);
            ++probes;
        }
        clock.advance(1s);
    }
    EXPECT_EQ(manager->accountStatus(), kSignedOut);
    const auto timedOut = recordsNamed("login_reconciliation_timed_out");
    ASSERT_EQ(timedOut.size(), 1);
    EXPECT_EQ(json::string(timedOut[0], "level"), QStringLiteral("warning"));
    // A probe is counted when it starts. One that was still reading when the timeout struck is in
    // the record's count, so it is added here.
    probes += backend->pendingReads();
    EXPECT_EQ(json::integer(timedOut[0]["fields"], "probe_count"), probes);
    EXPECT_GE(probes, 600);
    EXPECT_EQ(stopReasons(), QStringList{QStringLiteral("timeout")});

    // Loaded: initialize answers at once.
    const auto readsBefore = backend->reads.size();
    clock.advance(10s);
    auto initialize = startTask(manager->initializeAccount());
    EXPECT_TRUE(initialize->done);
    EXPECT_EQ(backend->reads.size(), readsBefore);
}

TEST_F(CodexKernelManagerTest, AFailedLoginStartShowsTheErrorAndReachesTheCaller)
{
    auto login = startTask(manager->startLogin());
    // The login fails before a challenge arrives, so probing never begins. That is why the list of
    // reads is still empty five seconds later.
    backend->logins.last().completeError(std::make_exception_ptr(StateError(QStringLiteral("no browser"))));
    ASSERT_TRUE(login->done);
    ASSERT_TRUE(login->error);
    EXPECT_EQ(errorMessage(login->error), QStringLiteral("no browser"));
    EXPECT_EQ(manager->accountStatus(), accountWith(KernelAccountState::error, {}, QStringLiteral("no browser")));
    EXPECT_EQ(stopReasons(), QStringList{QStringLiteral("login_start_failed")});
    clock.advance(5s);
    EXPECT_TRUE(backend->reads.isEmpty());
}

TEST_F(CodexKernelManagerTest, AnAccountUpdateWithAnAuthModeIsTakenAtOnceAndFilledInLater)
{
    auto refresh = startTask(manager->refreshAccount());
    backend->answer(kSignedOut);
    // This read starts before the update and is still waiting when the event comes, so its answer
    // describes an older account.
    auto staleRefresh = startTask(manager->refreshAccount());

    backend->events.publish(accountUpdated(QStringLiteral("chatgpt"), QStringLiteral("plus")));
    // The event brings the auth mode and plan but no email, so the status is signedIn with an
    // empty email until the hydration answers.
    EXPECT_EQ(manager->accountStatus(), accountWith(KernelAccountState::signedIn));
    ASSERT_EQ(recordsNamed("account_update_accepted").size(), 1);
    EXPECT_EQ(recordsNamed("account_update_accepted")[0]["fields"],
              jsonFixture(R"({"auth_mode":"chatgpt","has_plan_type":true})"));

    // Read 1 was the first refresh, read 2 is the stale one and read 3 is the hydration that the
    // update started.
    ASSERT_EQ(backend->reads.size(), 3);
    backend->answer(kSignedOut); // the read from before the update
    EXPECT_EQ(manager->accountStatus(), accountWith(KernelAccountState::signedIn));
    backend->answer(kSignedIn); // the hydration
    EXPECT_EQ(manager->accountStatus(), kSignedIn);

    auto initialize = startTask(manager->initializeAccount());
    EXPECT_TRUE(initialize->done);
    EXPECT_EQ(backend->reads.size(), 3);
}

TEST_F(CodexKernelManagerTest, AnAccountUpdateDuringASignInEndsItAndKeepsNoStaleEmail)
{
    signingIn();
    backend->events.publish(accountUpdated(QStringLiteral("apikey")));
    // Built by hand because accountWith fills in another auth type and a plan. This update names
    // no plan, so the plan stays empty.
    KernelAccountStatus expected;
    expected.state = KernelAccountState::signedIn;
    expected.authType = QStringLiteral("apikey");
    EXPECT_EQ(manager->accountStatus(), expected);
    EXPECT_EQ(stopReasons(), QStringList{QStringLiteral("account_updated")});

    // The hydration sees no account: the update stands.
    backend->answer(kSignedOut); // the stopped probe
    backend->answer(kSignedOut); // the hydration
    // A hydration may add details but not undo the update: a signedOut answer leaves the apikey
    // status as it was.
    EXPECT_EQ(manager->accountStatus(), expected);
    clock.advance(5s);
    EXPECT_EQ(backend->reads.size(), 2);
}

TEST_F(CodexKernelManagerTest, AnAccountUpdateWithoutAnAuthModeDuringAReadReadsOnceMoreAfterIt)
{
    auto refresh = startTask(manager->refreshAccount());
    // Both updates arrive while a read is under way. They start nothing now and together ask for a
    // single further read, so the total becomes 2 and not 3.
    backend->events.publish(accountUpdated());
    backend->events.publish(accountUpdated());
    EXPECT_EQ(backend->reads.size(), 1);
    backend->answer(kSignedOut);
    ASSERT_TRUE(refresh->done);
    // The further read starts inside answer(), as soon as the first one has ended.
    ASSERT_EQ(backend->reads.size(), 2);
    backend->answer(kSignedIn);
    EXPECT_EQ(manager->accountStatus(), kSignedIn);
    EXPECT_EQ(backend->reads.size(), 2);

    // Without a read in flight it reads at once; during a sign-in it probes.
    backend->events.publish(accountUpdated());
    EXPECT_EQ(backend->reads.size(), 3);
}

TEST_F(CodexKernelManagerTest, LogoutPublishesSignedOutOnlyWhenTheAdapterSucceeds)
{
    auto refresh = startTask(manager->refreshAccount());
    backend->answer(kSignedIn);

    backend->logoutFailure = QStringLiteral("Codex App Server is not running");
    EXPECT_EQ(waitForError(manager->logout()), QStringLiteral("Codex App Server is not running"));
    // A failed logout leaves the account as it was, so the manager does not show signedOut while
    // the adapter may still be signed in.
    EXPECT_EQ(manager->accountStatus(), kSignedIn);

    backend->logoutFailure.reset();
    waitForTask(manager->logout());
    EXPECT_EQ(manager->accountStatus(), kSignedOut);
    auto initialize = startTask(manager->initializeAccount());
    EXPECT_TRUE(initialize->done);
    // A successful logout counts as a loaded status: initialize answers signedOut at once, and the
    // refresh at the start remains the only read.
    EXPECT_EQ(backend->reads.size(), 1);
}

TEST_F(CodexKernelManagerTest, AReportedErrorEndsTheSignIn)
{
    signingIn();
    manager->reportAccountError(std::make_exception_ptr(StateError(QStringLiteral("cannot open the browser"))));
    EXPECT_EQ(manager->accountStatus(),
              accountWith(KernelAccountState::error, {}, QStringLiteral("cannot open the browser")));
    EXPECT_EQ(stopReasons(), QStringList{QStringLiteral("account_error")});
    // As after a failed login, the late answer of the running probe is dropped and the timer
    // starts no further one.
    backend->answer(kSignedIn);
    clock.advance(5s);
    EXPECT_EQ(backend->reads.size(), 1);
    EXPECT_EQ(manager->accountStatus().state, KernelAccountState::error);
}

TEST_F(CodexKernelManagerTest, RuntimeMaintenanceRunsTheActionOnlyWhileIdle)
{
    int actions = 0;
    // The lambda's coroutine reaches the counter through the closure, so the closure is a named
    // variable that outlives the task.
    const auto action = [&]() -> QCoro::Task<void> {
        ++actions;
        co_return;
    };

    backend->idle = false;
    EXPECT_FALSE(waitForTask(manager->runIdleRuntimeMaintenance(action)));
    EXPECT_EQ(actions, 0);
    // Maintenance that never began must not be ended, so a refusal leaves this counter at 0.
    EXPECT_EQ(backend->maintenanceEnded, 0);

    backend->idle = true;
    EXPECT_TRUE(waitForTask(manager->runIdleRuntimeMaintenance(action)));
    EXPECT_EQ(actions, 1);
    EXPECT_EQ(backend->maintenanceEnded, 1);
    // The task has finished while this read still waits, so maintenance does not hold its caller
    // until the account is known.
    ASSERT_EQ(backend->reads.size(), 1) << "the account is read again afterwards";
    backend->answer(kSignedIn);
    EXPECT_EQ(manager->accountStatus(), kSignedIn);

    const auto failing = []() -> QCoro::Task<void> {
        throw StateError(QStringLiteral("activation failed"));
        // The co_return is never reached, but it makes the lambda a coroutine, so the exception
        // travels in the task instead of leaving the call itself.
        co_return;
    };
    EXPECT_EQ(waitForError(manager->runIdleRuntimeMaintenance(failing)), QStringLiteral("activation failed"));
    // Maintenance is ended even when the action throws; otherwise the adapter would stay in
    // maintenance. The failure reaches the caller, and no read follows by itself.
    EXPECT_EQ(backend->maintenanceEnded, 2);
    EXPECT_EQ(backend->reads.size(), 1);
    // The reads were invalidated: initialize reads again.
    auto initialize = startTask(manager->initializeAccount());
    EXPECT_EQ(backend->reads.size(), 2);
}

TEST_F(CodexKernelManagerTest, RemoteSessionIdsAreTrimmed)
{
    manager->beginRemoteSession(QStringLiteral("  s-1 \n"));
    // An id of blanks trims to nothing and is not registered, which is why the empty id below is
    // not a remote session.
    manager->beginRemoteSession(QStringLiteral("   "));
    EXPECT_TRUE(manager->isRemoteSession(QStringLiteral("s-1")));
    // The id is trimmed on lookup as well as on registration, so padding on either side still
    // finds the same session.
    EXPECT_TRUE(manager->isRemoteSession(QStringLiteral(" s-1")));
    EXPECT_FALSE(manager->isRemoteSession(QString()));
    manager->endRemoteSession(QStringLiteral("s-1"));
    EXPECT_FALSE(manager->isRemoteSession(QStringLiteral("s-1")));
}

} // namespace
