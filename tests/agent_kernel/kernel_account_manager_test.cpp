/*
 * Drives KernelAccountManager with an adapter whose account readings stay open until the test
 * answers them, and with a virtual clock, so that overlapping calls and ten-minute waits run in a
 * fixed order. The parameterized tests run once for each of three kernel profiles and take their
 * expectations from the profile's own flags, so one body covers kernels that behave differently.
 * Statuses reach the fixture through a stream with queued delivery, so a test settles before it
 * looks at what was published. The tests at the end cover behaviour that belongs to one kernel.
 */
#include "agent_kernel/kernel_account_manager.h"

#include "agent_kernel/acp/acp_prompt.h"
#include "core/errors.h"
#include "core/virtual_clock.h"

#include "support/event_loop.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;

// An adapter whose every account reading waits until the test answers it.
class ScriptedAccountAdapter final : public KernelAccountAdapter {
public:
    // Keeps one copy of the completer in reads and waits on the other; completing the stored one
    // resumes this call. The flag and the completer are added together, so an index means the same
    // reading in both lists.
    QCoro::Task<KernelAccountStatus> accountStatus(bool refresh) override
    {
        refreshFlags.push_back(refresh);
        const Completer<KernelAccountStatus> reading;
        reads.push_back(reading);
        co_return co_await reading;
    }

    // Counts the call before it may throw, so a failed attempt is counted too.
    QCoro::Task<KernelLoginChallenge> startLogin() override
    {
        ++loginCalls;
        if (!loginError.isEmpty())
            throw StateError(loginError);
        co_return KernelLoginChallenge{QStringLiteral("https://sign.in/"), QString(), QString()};
    }

    QCoro::Task<void> logout() override
    {
        ++logoutCalls;
        co_return;
    }

    // Reports whether a stored credential signed the user in. With the default of false, the
    // manager has to go on to the ordinary login.
    QCoro::Task<bool> authenticateWithCredential() override
    {
        ++credentialCalls;
        co_return hasCredential;
    }

    QCoro::Task<void> retryAccountNow() override
    {
        ++retryCalls;
        co_return;
    }

    // A refused key is not recorded, so savedKeys holds only the keys that were accepted.
    QCoro::Task<void> saveApiKey(QString key) override
    {
        if (!keyError.isEmpty())
            throw StateError(keyError);
        savedKeys.push_back(key);
        co_return;
    }

    // Answers the n-th reading.
    void answer(std::size_t index, KernelAccountState state, const QString &authType = QStringLiteral("scripted"))
    {
        // The check ends only this helper, not the calling test, but it keeps a reading that was
        // never started from being accessed out of bounds.
        ASSERT_LT(index, reads.size());
        reads[index].complete(KernelAccountStatus{state, authType, QString(), QString(), QString()});
    }

    // As a disposed kernel does: the readings left unanswered fail, so that
    // the checks waiting on them end.
    void failUnanswered()
    {
        // The loop covers answered readings as well, so it relies on a second completion having no
        // effect.
        for (const Completer<KernelAccountStatus> &reading : reads)
            reading.completeError(StateError(QStringLiteral("adapter disposed")));
    }

    std::vector<Completer<KernelAccountStatus>> reads;
    std::vector<bool> refreshFlags;
    QString loginError;
    QString keyError;
    std::vector<QString> savedKeys;
    bool hasCredential = false;
    int loginCalls = 0;
    int logoutCalls = 0;
    int credentialCalls = 0;
    int retryCalls = 0;
};

// Holds a function instead of a profile, so each test builds its own when the fixture is
// constructed.
struct ManagerCase {
    const char *name;
    KernelAccountProfile (*profile)();
};

class KernelAccountManagerTest : public ::testing::TestWithParam<ManagerCase> {
protected:
    // Listening starts before a test can call the manager, so the first published status is caught
    // as well.
    KernelAccountManagerTest()
    {
        subscription = manager.accountStatuses().listen([this](const KernelAccountStatus &status) {
            published.push_back(status);
        });
    }

    // The body runs while the members still exist, so the coroutines waiting for a reading end
    // before the manager and the clock are destroyed.
    ~KernelAccountManagerTest() override { adapter->failUnanswered(); }

    // Lets the stream's queued deliveries run.
    static void settle() { waitForTask(afterPostedAcpEvents()); }

    std::vector<KernelAccountState> publishedStates() const
    {
        std::vector<KernelAccountState> states;
        for (const KernelAccountStatus &status : published)
            states.push_back(status.state);
        return states;
    }

    // The order of these members matters. The manager is built from the adapter and the clock, so
    // both come before it. Destruction runs backwards: the subscription goes first, so no delivery
    // can reach published after it is gone.
    VirtualClock clock;
    std::shared_ptr<ScriptedAccountAdapter> adapter = std::make_shared<ScriptedAccountAdapter>();
    KernelAccountManager manager{GetParam().profile(), adapter, clock};
    std::vector<KernelAccountStatus> published;
    BroadcastSubscription subscription;
};

} // namespace

// The second call does not join the reading in flight: it returns at once with unavailable, the
// status held before any answer. Only the first call waits. A third call, made after the answer,
// gets signedIn and still starts no new reading.
TEST_P(KernelAccountManagerTest, InitializingTwiceReadsOnceAndTheSecondCallGetsTheStatusHeldThen)
{
    const auto first = startTask(manager.initializeAccount());
    const auto second = startTask(manager.initializeAccount());
    ASSERT_TRUE(waitUntil([&] { return second->done; }));
    EXPECT_EQ(second->value->state, KernelAccountState::unavailable);
    ASSERT_EQ(adapter->reads.size(), 1u);
    EXPECT_EQ(adapter->refreshFlags[0], manager.profile().forcedFirstRefresh);

    adapter->answer(0, KernelAccountState::signedIn);
    ASSERT_TRUE(waitUntil([&] { return first->done; }));
    EXPECT_EQ(first->value->state, KernelAccountState::signedIn);
    EXPECT_EQ(waitForTask(manager.initializeAccount()).state, KernelAccountState::signedIn);
    EXPECT_EQ(adapter->reads.size(), 1u);
    // Handing the status out leaves it in place.
    EXPECT_EQ(manager.accountStatus().authType, QStringLiteral("scripted"));
}

// Two plain refreshes wait on reading 0. If the profile honours force, the forced call opens
// reading 1 and the plain call after it joins that newer one, so the pairs end with different
// states. If not, all four share reading 0 and end signed out.
TEST_P(KernelAccountManagerTest, PlainRefreshesShareOneReadAndAForcedOneStartsAnother)
{
    const auto first = startTask(manager.refreshAccount());
    const auto second = startTask(manager.refreshAccount());
    EXPECT_EQ(adapter->reads.size(), 1u);

    const auto forced = startTask(manager.refreshAccount(true));
    const auto afterForced = startTask(manager.refreshAccount());
    const bool forceCounts = manager.profile().refreshTakesForce;
    ASSERT_EQ(adapter->reads.size(), forceCounts ? 2u : 1u);

    adapter->answer(0, KernelAccountState::signedOut);
    if (forceCounts) {
        EXPECT_EQ(adapter->refreshFlags, (std::vector<bool>{false, true}));
        adapter->answer(1, KernelAccountState::signedIn);
    } else if (manager.profile().storedCredentialFirst) {
        // Signed out: the stored credential is tried, and there is none.
        ASSERT_TRUE(waitUntil([&] { return adapter->credentialCalls == 1; }));
    }
    ASSERT_TRUE(waitUntil([&] { return first->done && second->done && forced->done && afterForced->done; }));
    EXPECT_EQ(first->value->state, KernelAccountState::signedOut);
    // The whole status is compared here, not just the state, since both calls were served by the
    // same reading.
    EXPECT_EQ(*second->value, *first->value);
    EXPECT_EQ(afterForced->value->state, forced->value->state);
    EXPECT_EQ(forced->value->state, forceCounts ? KernelAccountState::signedIn : KernelAccountState::signedOut);
}

TEST_P(KernelAccountManagerTest, AFailedReadBecomesAnErrorStatusAndASameStatusIsNotPublishedAgain)
{
    const auto failing = startTask(manager.initializeAccount());
    ASSERT_EQ(adapter->reads.size(), 1u);
    adapter->reads[0].completeError(StateError(QStringLiteral("no server")));
    ASSERT_TRUE(waitUntil([&] { return failing->done; }));
    EXPECT_EQ(failing->value->state, KernelAccountState::error);
    EXPECT_EQ(failing->value->error, QStringLiteral("no server"));
    // A failed reading brings no authType of its own, so the manager fills in the profile's word.
    EXPECT_EQ(failing->value->authType, manager.profile().kernelWord);
    // Initializing again keeps the error without reading.
    EXPECT_EQ(waitForTask(manager.initializeAccount()).state, KernelAccountState::error);
    EXPECT_EQ(adapter->reads.size(), 1u);

    // Both rounds answer signedIn and differ only in authType. The failed reading was index 0, so
    // the rounds answer indexes 1 and 2. Only the first of them may be published, as the list of
    // states below shows.
    for (const char *authType : {"first", "second"}) {
        const auto reading = startTask(manager.refreshAccount());
        adapter->answer(adapter->reads.size() - 1, KernelAccountState::signedIn, QString::fromLatin1(authType));
        ASSERT_TRUE(waitUntil([&] { return reading->done; }));
    }
    settle();
    EXPECT_EQ(publishedStates(), (std::vector<KernelAccountState>{KernelAccountState::error, KernelAccountState::signedIn}));
    // The replacement is kept even when it is not published.
    EXPECT_EQ(manager.accountStatus().authType, QStringLiteral("second"));
}

TEST_P(KernelAccountManagerTest, ASignInNeverFinishedGivesUpAfterTenMinutes)
{
    const KernelLoginChallenge challenge = waitForTask(manager.startLogin());
    EXPECT_EQ(challenge.authUrl, QStringLiteral("https://sign.in/"));
    EXPECT_EQ(manager.accountStatus().state, KernelAccountState::signingIn);

    // Every check finds the user still signing in; each schedules the next.
    const auto delay = manager.profile().firstProbeDelay;
    // Reaches the moment of the first check, which depends on the profile.
    clock.advance(delay);
    for (std::size_t check = 0; check < 3; ++check) {
        ASSERT_TRUE(waitUntil([&] { return adapter->reads.size() == check + 1; }));
        EXPECT_EQ(adapter->refreshFlags[check], manager.profile().probesRefresh);
        adapter->answer(check, KernelAccountState::signedOut);
        // The two timers are the give-up and the next check. Waiting for both makes sure that the
        // answer has been handled; advancing earlier would move the clock before the next check
        // was scheduled, and it would come too late.
        ASSERT_TRUE(waitUntil([&] { return clock.activeTimerCount() == 2; }));
        clock.advance(KernelAccountManager::kProbeInterval);
    }
    ASSERT_TRUE(waitUntil([&] { return adapter->reads.size() == 4; }));
    // The clock already stands at the first delay plus three intervals, so this step lands exactly
    // on the give-up time, counted from the start of the login. The fourth reading is still open
    // at that moment.
    clock.advance(KernelAccountManager::kLoginGiveUp - delay - 3 * KernelAccountManager::kProbeInterval);
    EXPECT_EQ(manager.accountStatus().state, KernelAccountState::signedOut);
    EXPECT_EQ(manager.accountStatus().error, manager.profile().loginTimeoutText);
    // The check still waiting for its reading is dropped, and none follows.
    adapter->answer(3, KernelAccountState::signedIn);
    // Long enough for a further check to fall due if one had been left scheduled.
    clock.advance(1min);
    settle();
    EXPECT_EQ(adapter->reads.size(), 4u);
    EXPECT_EQ(manager.accountStatus().state, KernelAccountState::signedOut);
}

// A signed-out answer to a check keeps the sign-in going, but the same answer to a refresh the
// user asked for ends it. The give-up must then find nothing to do: no extra status is published
// and the time-out text is not set.
TEST_P(KernelAccountManagerTest, TheGiveUpPublishesNothingOnceARefreshLeftTheSigningInState)
{
    waitForTask(manager.startLogin());
    // A kernel that checks at once has its first check waiting already.
    const std::size_t index = adapter->reads.size();
    const auto reading = startTask(manager.refreshAccount(true));
    adapter->answer(index, KernelAccountState::signedOut);
    ASSERT_TRUE(waitUntil([&] { return reading->done; }));
    settle();
    // Taken after settling, so deliveries already queued are not mistaken for something the
    // give-up published.
    const std::size_t before = published.size();

    clock.advance(KernelAccountManager::kLoginGiveUp);
    settle();
    EXPECT_EQ(published.size(), before);
    EXPECT_EQ(manager.accountStatus().error, QString());
}

// Reading 0 belongs to the check and is left open while the sign-out runs. Its later signedIn
// answer must not bring the account back, and no new check may follow.
TEST_P(KernelAccountManagerTest, SignOutDuringACheckDropsItsAnswer)
{
    waitForTask(manager.startLogin());
    clock.advance(manager.profile().firstProbeDelay);
    ASSERT_TRUE(waitUntil([&] { return adapter->reads.size() == 1; }));

    const auto signingOut = startTask(manager.logout());
    // Holds without any waiting: the manager calls the adapter before its logout first suspends.
    EXPECT_EQ(adapter->logoutCalls, 1);
    const bool refreshes = manager.profile().refreshAfterLogout;
    // Some profiles read the account again after a logout. That reading has index 1, because the
    // check's reading still holds index 0, and it is a forced one.
    if (refreshes) {
        ASSERT_TRUE(waitUntil([&] { return adapter->reads.size() == 2; }));
        EXPECT_TRUE(adapter->refreshFlags[1]);
        adapter->answer(1, KernelAccountState::signedOut);
    }
    ASSERT_TRUE(waitUntil([&] { return signingOut->done; }));
    EXPECT_EQ(manager.accountStatus().state, KernelAccountState::signedOut);
    adapter->answer(0, KernelAccountState::signedIn);
    clock.advance(1min);
    settle();
    EXPECT_EQ(manager.accountStatus().state, KernelAccountState::signedOut);
    EXPECT_EQ(adapter->reads.size(), refreshes ? 2u : 1u);
}

// The signing-in state is published before the adapter is asked, which is why the list shows it
// ahead of the error. After the failure neither a check nor the give-up may remain: a full give-up
// period passes without a reading.
TEST_P(KernelAccountManagerTest, AFailedSignInPublishesTheErrorAndPassesItOn)
{
    adapter->loginError = QStringLiteral("cannot start");
    EXPECT_EQ(waitForError(manager.startLogin()), QStringLiteral("cannot start"));
    EXPECT_EQ(manager.accountStatus().state, KernelAccountState::error);
    EXPECT_EQ(manager.accountStatus().error, QStringLiteral("cannot start"));
    settle();
    EXPECT_EQ(publishedStates(), (std::vector<KernelAccountState>{KernelAccountState::signingIn, KernelAccountState::error}));
    clock.advance(KernelAccountManager::kLoginGiveUp);
    EXPECT_TRUE(adapter->reads.empty());
}

// Marks are not counted: s1 is begun twice, and a single end removes it while s2 stays.
TEST_P(KernelAccountManagerTest, RemoteSessionMarksAreASet)
{
    manager.beginRemoteSession(QStringLiteral("s1"));
    manager.beginRemoteSession(QStringLiteral("s1"));
    manager.beginRemoteSession(QStringLiteral("s2"));
    manager.endRemoteSession(QStringLiteral("s1"));
    EXPECT_FALSE(manager.isRemoteSession(QStringLiteral("s1")));
    EXPECT_TRUE(manager.isRemoteSession(QStringLiteral("s2")));
}

// The case name becomes the last part of the test's name, so it has to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Kernels, KernelAccountManagerTest,
                         ::testing::Values(ManagerCase{"Devin", &KernelAccountProfile::devin},
                                           ManagerCase{"ClaudeCode", &KernelAccountProfile::claudeCode},
                                           ManagerCase{"Antigravity", &KernelAccountProfile::antigravity}),
                         [](const ::testing::TestParamInfo<ManagerCase> &info) { return std::string(info.param.name); });

// ---- What only one kernel does -------------------------------------------------------------

TEST(DevinKernelManagerTest, AStoredCredentialSignsInAtOnce)
{
    VirtualClock clock;
    const auto adapter = std::make_shared<ScriptedAccountAdapter>();
    adapter->hasCredential = true;
    KernelAccountManager manager(KernelAccountProfile::devin(), adapter, clock);

    const KernelLoginChallenge challenge = waitForTask(manager.startLogin());
    // There is no page for the user to open, so the challenge comes back empty and the adapter's
    // own login is not called.
    EXPECT_EQ(challenge, KernelLoginChallenge{});
    EXPECT_EQ(adapter->loginCalls, 0);
    // The first check runs without waiting for the clock.
    ASSERT_TRUE(waitUntil([&] { return adapter->reads.size() == 1; }));
    adapter->answer(0, KernelAccountState::signedIn);
    ASSERT_TRUE(waitUntil([&] { return manager.accountStatus().state == KernelAccountState::signedIn; }));
    // Past the give-up time the state must still be signedIn and no further reading started, which
    // shows that a successful check ends the whole sign-in watch.
    clock.advance(KernelAccountManager::kLoginGiveUp);
    EXPECT_EQ(manager.accountStatus().state, KernelAccountState::signedIn);
    EXPECT_EQ(adapter->reads.size(), 1u);
}

// The first reading says signed out, the stored credential is accepted, and the caller gets the
// answer of the second reading, not the first. The credential is tried once for the whole refresh.
TEST(DevinKernelManagerTest, ASignedOutReadingTriesTheStoredCredentialAndReadsAgain)
{
    VirtualClock clock;
    const auto adapter = std::make_shared<ScriptedAccountAdapter>();
    adapter->hasCredential = true;
    KernelAccountManager manager(KernelAccountProfile::devin(), adapter, clock);

    const auto reading = startTask(manager.refreshAccount());
    adapter->answer(0, KernelAccountState::signedOut);
    ASSERT_TRUE(waitUntil([&] { return adapter->reads.size() == 2; }));
    adapter->answer(1, KernelAccountState::signedIn);
    ASSERT_TRUE(waitUntil([&] { return reading->done; }));
    EXPECT_EQ(reading->value->state, KernelAccountState::signedIn);
    EXPECT_EQ(adapter->credentialCalls, 1);
}

// The adapter is told to retry before the reading starts, and the reading is forced so that an
// earlier result is not reused.
TEST(AntigravityKernelManagerTest, RetryForgetsTheAdaptersErrorAndReadsAfresh)
{
    VirtualClock clock;
    const auto adapter = std::make_shared<ScriptedAccountAdapter>();
    KernelAccountManager manager(KernelAccountProfile::antigravity(), adapter, clock);

    const auto retried = startTask(manager.retryAccount());
    ASSERT_TRUE(waitUntil([&] { return adapter->reads.size() == 1; }));
    EXPECT_EQ(adapter->retryCalls, 1);
    EXPECT_EQ(adapter->refreshFlags, std::vector<bool>{true});
    adapter->answer(0, KernelAccountState::signedIn);
    ASSERT_TRUE(waitUntil([&] { return retried->done; }));
    EXPECT_EQ(retried->value->state, KernelAccountState::signedIn);
}

TEST(ClaudeKernelManagerTest, SavingAKeyReadsAfreshAndTheAdaptersRefusalReachesTheCaller)
{
    VirtualClock clock;
    const auto adapter = std::make_shared<ScriptedAccountAdapter>();
    KernelAccountManager manager(KernelAccountProfile::claudeCode(), adapter, clock);

    // A plain refresh in flight does not answer for the key's new status.
    const auto plain = startTask(manager.refreshAccount());
    const auto saved = startTask(manager.saveApiKey(QStringLiteral("sk-1")));
    ASSERT_TRUE(waitUntil([&] { return adapter->reads.size() == 2; }));
    EXPECT_EQ(adapter->savedKeys, std::vector<QString>{QStringLiteral("sk-1")});
    EXPECT_EQ(adapter->refreshFlags, (std::vector<bool>{false, true}));
    // The newer reading is answered first: the save finishes with signedIn while the plain refresh
    // is still waiting on reading 0.
    adapter->answer(1, KernelAccountState::signedIn);
    ASSERT_TRUE(waitUntil([&] { return saved->done; }));
    EXPECT_EQ(saved->value->state, KernelAccountState::signedIn);
    // The plain refresh has to be finished by hand, because this test does not use the fixture
    // that fails open readings at its end.
    adapter->answer(0, KernelAccountState::signedOut);
    ASSERT_TRUE(waitUntil([&] { return plain->done; }));

    // The adapter's refusal passes through to the caller with its own text, and the count of
    // readings stays at 2 because nothing is read after a key that was not saved.
    adapter->keyError = QStringLiteral("busy");
    EXPECT_EQ(waitForError(manager.saveApiKey(QString())), QStringLiteral("busy"));
    EXPECT_EQ(adapter->reads.size(), 2u);
}
