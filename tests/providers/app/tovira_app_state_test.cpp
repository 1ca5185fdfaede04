/*
 * Feeds ToviraAppState sign-in changes, clock ticks, show requests, tray choices and window
 * closes, and compares what it asked for with an expected list. RecordingAppServices writes its
 * service calls into one string list, and the fixture adds the show, hide and quitting signals to
 * the same list, so one comparison checks both the steps and their order. A test sets the starting
 * sign-in state before makeState and, where start-up may have left entries, empties the list with
 * take before the step it judges. Time passes by advancing the virtual clock, not by waiting.
 */
#include "providers/app/tovira_app_services.h"
#include "providers/app/tovira_app_state.h"

#include "core/virtual_clock.h"
#include "services/cloud/device_registry_service.h"
#include "services/cloud/push_wake_bus.h"
#include "support/event_loop.h"

#include <QtCore/QStringList>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// The process as the root sees it, recording what the root asks of it.
class RecordingAppServices final : public ToviraAppServices {
public:
    AppSignInState signInState() const override { return state; }
    Broadcast<AppSignInState> &signInChanged() override { return changes; }

    // The call is recorded before the answer is chosen, so a check that throws still appears in
    // the list. A revoked answer throws the exception type that leads to a logout; an offline
    // answer throws a plain runtime error, which the state reports as ignored.
    QCoro::Task<void> registerCurrentDevice() override
    {
        calls << QStringLiteral("register device");
        if (deviceAnswer == DeviceAnswer::revoked)
            throw DeviceRevokedException();
        if (deviceAnswer == DeviceAnswer::offline)
            throw std::runtime_error("offline");
        co_return;
    }
    // Publishes the signed-out state itself, so the state under test learns of the sign-out
    // through the broadcast, as it does for other sign-in changes.
    QCoro::Task<void> logout() override
    {
        calls << QStringLiteral("logout");
        change(AppSignInState{true, false, false, QString()});
        co_return;
    }
    bool minimizeToTrayEnabled() const override { return minimizeToTray; }
    QCoro::Task<void> startExecutionHost() override
    {
        calls << QStringLiteral("start host");
        co_return;
    }
    QCoro::Task<void> stopForQuit() override
    {
        calls << QStringLiteral("stop all");
        co_return;
    }
    void exitProcess(int code) override { calls << QStringLiteral("exit %1").arg(code); }
    void wakeAccountSync() override { calls << QStringLiteral("wake sync"); }
    QCoro::Task<void> resumeReactions() override
    {
        calls << QStringLiteral("resume");
        co_return;
    }
    // Keeps the event name and drops the exception, so a test can tell which failure was
    // swallowed: device_check_failed is listed as "ignored device_check_failed".
    void recordIgnoredFailure(const QString &event, std::exception_ptr) override
    {
        calls << QStringLiteral("ignored ") + event;
    }

    // Stores the new state before publishing it, so a listener that calls signInState() during the
    // broadcast reads the new value and not the previous one.
    void change(const AppSignInState &next)
    {
        state = next;
        changes.publish(next);
    }
    // Hands over the calls recorded since the last take and clears the list, so that the next
    // expectation covers one step alone.
    QStringList take()
    {
        QStringList taken = calls;
        calls.clear();
        return taken;
    }

    enum class DeviceAnswer { active, revoked, offline };
    AppSignInState state;
    Broadcast<AppSignInState> changes;
    DeviceAnswer deviceAnswer = DeviceAnswer::active;
    bool minimizeToTray = true;
    // The fixture's signal handlers append here too, which keeps service calls and window signals
    // in the order they happened.
    QStringList calls;
};

// Across these five states the first flag is false only while loading, the second is true only
// when signed in, and the third is true when there is an account to restore. The string is the
// account's address, which ends up in the root key.
const AppSignInState kLoading{false, false, false, QString()};
const AppSignInState kSignedOut{true, false, false, QString()};
const AppSignInState kRestorable{true, false, true, QStringLiteral("ada@example.com")};
const AppSignInState kSignedIn{true, true, true, QStringLiteral("ada@example.com")};
const AppSignInState kOtherSignedIn{true, true, true, QStringLiteral("bob@example.com")};

// One sign-in state with the key and the screen it must give. cloudMachine sways the screen alone,
// since toviraRootKey does not take it.
struct FirstScreenCase {
    const char *name;
    AppSignInState state;
    bool cloudMachine;
    const char *key;
    ToviraFirstScreen screen;
};

class FirstScreenTable : public ::testing::TestWithParam<FirstScreenCase> {};

TEST_P(FirstScreenTable, FollowsTheLoadAndSignInOfTheAccountService)
{
    const FirstScreenCase &row = GetParam();
    EXPECT_EQ(toviraRootKey(row.state), QString::fromUtf8(row.key));
    EXPECT_EQ(toviraFirstScreen(row.state, row.cloudMachine), row.screen);
}

// A restorable account already gets the main screen, but under a "restoring:" key, so the later
// "signed-in:" key counts as a new one. The two cloud rows reuse the signed-out and loading
// states: their keys stay the same while the screen becomes none.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirstScreenTable,
    ::testing::Values(
        FirstScreenCase{"loading", kLoading, false, "loading", ToviraFirstScreen::credentialRestore},
        FirstScreenCase{"signedOut", kSignedOut, false, "signed-out", ToviraFirstScreen::signInGate},
        FirstScreenCase{"restorable", kRestorable, false, "restoring:ada@example.com", ToviraFirstScreen::mainScreen},
        FirstScreenCase{"signedIn", kSignedIn, false, "signed-in:ada@example.com", ToviraFirstScreen::mainScreen},
        // An e-mail left behind without a refresh token restores nothing.
        FirstScreenCase{"emailOnly", AppSignInState{true, false, false, QStringLiteral("ada@example.com")}, false,
                        "signed-out", ToviraFirstScreen::signInGate},
        FirstScreenCase{"cloudSignedOut", kSignedOut, true, "signed-out", ToviraFirstScreen::none},
        FirstScreenCase{"cloudLoading", kLoading, true, "loading", ToviraFirstScreen::none}),
    [](const ::testing::TestParamInfo<FirstScreenCase> &info) { return std::string(info.param.name); });

// The state lives in a local variable of the test body and so dies before these members, which
// matters because makeState hands it the services, the clock and the address of showRequests.
class ToviraAppStateTest : public ::testing::Test {
protected:
    std::unique_ptr<ToviraAppState> makeState(bool cloudMachine = false)
    {
        // The tray icon is passed as a callback that reads trayIconShown when asked, so a test may
        // change the flag after the state is built.
        auto state = std::make_unique<ToviraAppState>(
            services, clock, cloudMachine, [this] { return trayIconShown; }, &showRequests);
        QObject::connect(state.get(), &ToviraAppState::rootKeyChanged,
                         [this](const QString &key) { keys << key; });
        // Lambdas connected without a context object run inside the emitting call, so each entry
        // lands at the exact point of the signal. Signals emitted within the constructor are not
        // recorded, as the connections come after it.
        QObject::connect(state.get(), &ToviraAppState::showWindowRequested, [this] { services.calls << "show"; });
        QObject::connect(state.get(), &ToviraAppState::hideWindowRequested, [this] { services.calls << "hide"; });
        QObject::connect(state.get(), &ToviraAppState::quitting, [this] { services.calls << "drop tray and window"; });
        return state;
    }

    VirtualClock clock;
    RecordingAppServices services;
    Broadcast<std::monostate> showRequests;
    bool trayIconShown = true;
    QStringList keys;
};

TEST_F(ToviraAppStateTest, SignInSignOutAndAnotherAccountEachReKeyTheScreenTree)
{
    services.state = kLoading;
    auto state = makeState();
    services.change(kRestorable);
    services.change(kSignedIn);
    // A token refresh of the same account keeps the tree.
    services.change(kSignedIn);
    services.change(kSignedOut);
    services.change(kOtherSignedIn);
    // The starting "loading" key is not in the list, as no change led to it. The keys of the two
    // accounts differ by the address alone, and that is enough to give the second account a new
    // tree.
    EXPECT_EQ(keys, QStringList({"restoring:ada@example.com", "signed-in:ada@example.com", "signed-out",
                                 "signed-in:bob@example.com"}));
    EXPECT_EQ(state->firstScreen(), ToviraFirstScreen::mainScreen);
}

TEST_F(ToviraAppStateTest, ChecksTheDeviceEvery45SecondsWhileSignedInAndSignsOutWhenRevoked)
{
    services.state = kSignedOut;
    auto state = makeState();
    EXPECT_FALSE(state->isDeviceCheckRunning());
    // This is more than two periods of 45 s, so a timer running while signed out would have left
    // an entry.
    clock.advance(120s);
    EXPECT_TRUE(services.take().isEmpty());

    services.change(kSignedIn);
    // The sign-in itself checks once, then every 45 s.
    EXPECT_EQ(services.take(), QStringList({"register device"}));
    EXPECT_TRUE(state->isDeviceCheckRunning());
    // The steps of 44 s and 1 s pin the period from both sides: a shorter one would fail the first
    // check, a longer one the second.
    clock.advance(44s);
    EXPECT_TRUE(services.take().isEmpty());
    clock.advance(1s);
    EXPECT_EQ(services.take(), QStringList({"register device"}));

    // A failure other than a revocation waits for the next tick.
    services.deviceAnswer = RecordingAppServices::DeviceAnswer::offline;
    clock.advance(45s);
    EXPECT_EQ(services.take(), QStringList({"register device", "ignored device_check_failed"}));
    EXPECT_EQ(state->rootKey(), "signed-in:ada@example.com");

    services.deviceAnswer = RecordingAppServices::DeviceAnswer::revoked;
    clock.advance(45s);
    // The root key changes through the broadcast sent by logout, so the test waits for the key
    // before it reads the list.
    ASSERT_TRUE(waitUntil([&] { return state->rootKey() == "signed-out"; }));
    EXPECT_EQ(services.take(), QStringList({"register device", "logout"}));
    EXPECT_FALSE(state->isDeviceCheckRunning());
    // Two full periods without a call show that the timer has really stopped, and not only that
    // the flag turned false.
    clock.advance(90s);
    EXPECT_TRUE(services.take().isEmpty());
}

TEST_F(ToviraAppStateTest, ACloudMachineNeverChecksTheDeviceNorShowsOrClosesAWindow)
{
    services.state = kSignedIn;
    auto state = makeState(true);
    EXPECT_EQ(state->firstScreen(), ToviraFirstScreen::none);
    EXPECT_FALSE(state->isDeviceCheckRunning());
    // On an ordinary machine these steps would record device checks, a show and a hide, as the
    // other tests demonstrate. Here the list must stay empty through the whole run.
    services.change(kOtherSignedIn);
    clock.advance(100s);
    showRequests.publish({});
    waitForTask(state->onWindowClose());
    EXPECT_TRUE(services.take().isEmpty());

    // The background reactions stay.
    PushWakeBus::publish(PushWakeHint{});
    state->didResume();
    EXPECT_EQ(services.take(), QStringList({"wake sync", "resume"}));
}

TEST_F(ToviraAppStateTest, ASecondInstanceShowsTheWindowWithoutStartingTheHostButTheTrayStartsIt)
{
    services.state = kSignedIn;
    auto state = makeState();
    services.take();
    showRequests.publish({});
    EXPECT_EQ(services.take(), QStringList({"show"}));
    // The show signal is recorded ahead of "start host", so the window is asked for before the
    // host start is requested.
    waitForTask(state->onTrayMenuItemClick(QStringLiteral("show")));
    EXPECT_EQ(services.take(), QStringList({"show", "start host"}));
    waitForTask(state->onTrayShow());
    EXPECT_EQ(services.take(), QStringList({"show", "start host"}));
}

// The expected text is the recorded list joined with commas, so a single string fixes both the
// steps and their order.
struct CloseCase {
    const char *name;
    bool minimizeToTray;
    bool trayIconShown;
    const char *expected;
};

// The rows come in through WithParamInterface because TestWithParam would bring a second Test base
// beside the one the fixture already has.
class CloseTable : public ToviraAppStateTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseTable, HidesToTheTrayIconElseStopsEverythingThenExitsWithZero)
{
    services.state = kSignedIn;
    services.minimizeToTray = GetParam().minimizeToTray;
    trayIconShown = GetParam().trayIconShown;
    auto state = makeState();
    services.take();
    waitForTask(state->onWindowClose());
    EXPECT_EQ(services.take().join(", "), QString::fromUtf8(GetParam().expected));
    // Hiding leaves the device check running and quitting ends it, so the expected flag follows
    // from the text: true for "hide", false for the two quit rows.
    EXPECT_EQ(state->isDeviceCheckRunning(), std::string(GetParam().expected) == "hide");
}

// Hiding needs both the setting and a visible icon; with either one false the close becomes a
// quit. The services stop first, then the tray and window go, and the exit comes last.
INSTANTIATE_TEST_SUITE_P(
    Cases, CloseTable,
    ::testing::Values(CloseCase{"toTray", true, true, "hide"},
                      CloseCase{"quit", false, true, "stop all, drop tray and window, exit 0"},
                      // A desktop without a tray: the window could not come back.
                      CloseCase{"noTrayIcon", true, false, "stop all, drop tray and window, exit 0"}),
    [](const ::testing::TestParamInfo<CloseCase> &info) { return std::string(info.param.name); });

TEST_F(ToviraAppStateTest, TrayQuitStopsOnceEvenWhenChosenTwice)
{
    services.state = kSignedIn;
    auto state = makeState();
    services.take();
    waitForTask(state->onTrayMenuItemClick(QStringLiteral("quit")));
    waitForTask(state->onTrayMenuItemClick(QStringLiteral("quit")));
    // After a quit the show signal still goes out, but "start host" is missing from the list: a
    // stopped host is not brought back.
    waitForTask(state->onTrayMenuItemClick(QStringLiteral("show")));
    EXPECT_EQ(services.take(), QStringList({"stop all", "drop tray and window", "exit 0", "show"}));
}

} // namespace
