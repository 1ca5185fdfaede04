// The manager over a real adapter and the fake app server.

#include "agent_kernel/codex/codex_kernel_manager.h"

#include "codex_kernel_adapter_fixture.h"
#include "codex_scenario.h"

namespace {

using codex_scenario::kSignedIn;

// Each fragment is one expected request and its reply, one JSON object per line. The closing
// newline lets fragments be joined with + into a longer scenario.
const QString kSignedOutRead = QStringLiteral(R"({"expect":"account/read","params":{"refreshToken":false}}
{"reply":{"result":{"account":null}}}
)");

const QString kSignedInRead = QStringLiteral(R"({"expect":"account/read","params":{"refreshToken":false}}
{"reply":{"result":{"account":{"type":"chatgpt","email":"ann@example.com","planType":"plus"}}}}
)");

const QString kLoginStart = QStringLiteral(R"({"expect":"account/login/start","params":{"type":"chatgpt"}}
{"reply":{"result":{"loginId":"login-1","authUrl":"https://auth.example/start"}}}
)");

// The adapter's account operations, counting the account reads that have
// started and ended, so that the test moves the clock only while none runs.
class CountingAccountBackend final : public CodexAccountBackend {
public:
    explicit CountingAccountBackend(CodexKernelAdapter &adapter)
        : m_adapter(adapter)
    {
    }

    // The start is counted before the co_await and the end after it, so while a read is suspended
    // startedReads is ahead, say 3 against 2. Equal counts mean that no read is under way.
    QCoro::Task<KernelAccountStatus> accountStatus() override
    {
        ++startedReads;
        const KernelAccountStatus status = co_await m_adapter.accountStatus();
        ++endedReads;
        co_return status;
    }
    QCoro::Task<KernelLoginChallenge> startLogin() override { return m_adapter.startLogin(); }
    QCoro::Task<void> logout() override { return m_adapter.logout(); }
    Broadcast<CodexAccountEvent> &accountEvents() override { return m_adapter.accountEvents(); }
    QCoro::Task<bool> beginRuntimeMaintenanceIfIdle() override { return m_adapter.beginRuntimeMaintenanceIfIdle(); }
    void endRuntimeMaintenance() override { m_adapter.endRuntimeMaintenance(); }

    int startedReads = 0;
    int endedReads = 0;

private:
    // The manager takes over the adapter's unique_ptr, but the object keeps its address, so this
    // reference stays good after the move.
    CodexKernelAdapter &m_adapter;
};

class CodexKernelManagerScenarioTest : public CodexKernelAdapterTest {
protected:
    // createManager moves the adapter into the manager, so it has to be disposed through the
    // manager, and before the base fixture tears down. A test that failed before createManager has
    // no manager to dispose.
    void TearDown() override
    {
        if (manager) {
            EXPECT_EQ(waitForError(manager->adapter().dispose()), std::nullopt);
        }
        CodexKernelAdapterTest::TearDown();
    }

    // The counting backend must be built from *adapter, and its raw pointer kept, before both
    // unique_ptrs are moved into the manager. Afterwards backend points to an object the manager
    // owns.
    void createManager(const QString &scenario)
    {
        create(scenario);
        auto counting = std::make_unique<CountingAccountBackend>(*adapter);
        backend = counting.get();
        manager = std::make_unique<CodexKernelManager>(std::move(adapter), std::move(counting), *log, clock);
    }

    std::vector<Json> accountRecords(const char *event) const
    {
        std::vector<Json> found;
        for (const Json &record : recordsOf(event)) {
            if (record.value("component", "") == "codex.account")
                found.push_back(record);
        }
        return found;
    }

    // Moves the clock from timer to timer while the sign-in shows, each time
    // once no account read runs any more.
    void advanceWhileSigningIn()
    {
        // The bound turns a sign-in that never ends into a failure instead of an endless loop. Ten
        // minutes at one probe a second need roughly 600 steps, so 2000 leaves ample room.
        for (int step = 0; step < 2000; ++step) {
            ASSERT_TRUE(waitUntil([&] { return backend->endedReads == backend->startedReads; }));
            // The state is looked at only after the running read has ended, since that read may be
            // the one that ends the sign-in.
            if (manager->accountStatus().state != KernelAccountState::signingIn)
                return;
            ASSERT_TRUE(clock.nextTimerIn());
            // Jumping by exactly the time to the next timer skips no probe and adds no extra time,
            // so tests can compare the elapsed time exactly.
            clock.advance(*clock.nextTimerIn());
        }
        FAIL() << "the sign-in did not end";
    }

    CountingAccountBackend *backend = nullptr;
    std::unique_ptr<CodexKernelManager> manager;
};

TEST_F(CodexKernelManagerScenarioTest, TwoRefreshesSendOneAccountRead)
{
    // The second reply differs from the first, so the signedOut result further down can only come
    // from a second request.
    createManager(kSignedInRead + kSignedOutRead);
    auto first = startTask(manager->refreshAccount());
    auto second = startTask(manager->refreshAccount());
    ASSERT_TRUE(waitUntil([&] { return first->done && second->done; }));
    EXPECT_EQ(*first->value, kSignedIn);
    EXPECT_EQ(*second->value, kSignedIn);
    EXPECT_EQ(manager->accountStatus(), kSignedIn);
    EXPECT_EQ(received("account/read").size(), 1u);

    // Without the invalidation initializeAccount would answer the loaded signedIn status and send
    // nothing.
    manager->invalidateAccountReads();
    EXPECT_EQ(waitForTask(manager->initializeAccount()).state, KernelAccountState::signedOut);
    EXPECT_EQ(received("account/read").size(), 2u);
}

TEST_F(CodexKernelManagerScenarioTest, SignInProbesTheAccountUntilItIsSignedIn)
{
    QString scenario = kLoginStart;
    // Eleven signedOut replies and one signedIn make 12 probes. The first runs at second 0 and the
    // twelfth at second 11, hence 11 seconds but 12 reads.
    for (int probe = 1; probe <= 11; ++probe)
        scenario += kSignedOutRead;
    scenario += kSignedInRead;
    createManager(scenario);

    const KernelLoginChallenge challenge = waitForTask(manager->startLogin());
    EXPECT_EQ(challenge.authUrl, QStringLiteral("https://auth.example/start"));
    EXPECT_EQ(manager->accountStatus().state, KernelAccountState::signingIn);

    const auto started = clock.monotonic();
    advanceWhileSigningIn();
    EXPECT_EQ(manager->accountStatus(), kSignedIn);
    EXPECT_EQ(clock.monotonic() - started, std::chrono::seconds(11)) << "one probe a second";
    EXPECT_EQ(received("account/read").size(), 12u);

    std::vector<qint64> pending;
    for (const Json &record : accountRecords("login_reconciliation_pending"))
        pending.push_back(record["fields"].value("probe_count", qint64(-1)));
    // Of the eleven probes that found no account, only the first and the tenth leave a pending
    // record.
    EXPECT_EQ(pending, (std::vector<qint64>{1, 10}));
    ASSERT_EQ(accountRecords("login_confirmed").size(), 1u);
    EXPECT_EQ(accountRecords("login_confirmed")[0]["fields"], jsonFixture(R"({"probe_count":12})"));

    // The scenario has no reply left, and a confirmed sign-in must not probe again however far the
    // clock moves.
    clock.advance(5s);
    drainEvents();
    EXPECT_EQ(received("account/read").size(), 12u);
}

TEST_F(CodexKernelManagerScenarioTest, SignInEndsSignedOutAfterTenMinutes)
{
    QString scenario = kLoginStart;
    // A few more replies than the 600 seconds call for, so that the timeout ends the sign-in and
    // not a scenario that has run out.
    for (int probe = 0; probe < 605; ++probe)
        scenario += kSignedOutRead;
    createManager(scenario);
    waitForTask(manager->startLogin());

    const auto started = clock.monotonic();
    advanceWhileSigningIn();

    EXPECT_EQ(manager->accountStatus(), KernelAccountStatus{.state = KernelAccountState::signedOut});
    EXPECT_EQ(clock.monotonic() - started, std::chrono::seconds(600));
    const auto timedOut = accountRecords("login_reconciliation_timed_out");
    ASSERT_EQ(timedOut.size(), 1u);
    EXPECT_EQ(timedOut[0].value("level", ""), "warning");
    const qint64 probes = timedOut[0]["fields"].value("probe_count", qint64(-1));
    EXPECT_GE(probes, 600);
    // The last probe may be counted before its request has reached the server, so the test waits
    // for the two numbers to meet.
    EXPECT_TRUE(waitUntil([&] { return received("account/read").size() == std::size_t(probes); }));
}

} // namespace
