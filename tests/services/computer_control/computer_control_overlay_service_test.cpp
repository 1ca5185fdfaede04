/*
 * Feeds run states and native clicks to the overlay service and checks what it sends to the window
 * side, to the local handler and to the cloud. Published states come out as update or hide calls
 * on the channel, while a click goes first to the local callback and then to the cloud, whose
 * answer becomes the new state on display. The fixture records both outgoing sides as plain lists.
 * A separate test covers how the region selector's executable is located.
 */
#include "services/computer_control/computer_control_overlay_service.h"

#include "core/errors.h"
#include "core/virtual_clock.h"
#include "services/cloud/api_service.h"
#include "services/computer_control/computer_control_overlay_channel.h"
#include "services/computer_control/region_picker_service.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include "devcloud/fake_cloud.h"
#include "support/event_loop.h"
#include "support/temp_dir.h"

#include <QtCore/QDir>
#include <QtCore/QJsonDocument>
#include <QtCore/QVariantMap>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// The sequence number defaults to 1, so the cloud answer with 5 in the click test counts as newer.
ComputerControlRunState overlayRun(const QString &status, qint64 seq = 1)
{
    ComputerControlRunState run;
    run.id = QStringLiteral("run-1");
    run.commandId = QStringLiteral("cmd-1");
    run.status = status;
    run.detail = QStringLiteral("clicking");
    run.stateSeq = seq;
    return run;
}

// The run id is deliberately a wrong one: the service must act on the run of its last state, which
// the request path with "run-1" confirms.
QVariantMap overlayAction(const QVariant &action)
{
    return {{QStringLiteral("run_id"), QStringLiteral("ignored")}, {QStringLiteral("action"), action}};
}

// Records the action before it may throw, so a failed attempt still shows in the list. The flag
// and the text are passed by value and so live in the coroutine's own frame.
QCoro::Task<void> recordOverlayLocalAction(QStringList *actions, bool fail, QString action)
{
    actions->append(action);
    if (fail)
        throw StateError(QStringLiteral("no run on this desktop"));
    co_return;
}

class ComputerControlOverlayServiceTest : public ::testing::Test {
protected:
    ComputerControlOverlayServiceTest()
    {
        // Set before the service starts, so no call to the window side can be missed.
        channel.setRunnerHandler([this](const QString &method, const QVariant &arguments) {
            // Each call becomes the method, a space and compact JSON with its keys in alphabetical
            // order. Without arguments the JSON part is empty, hence "hide " with its trailing
            // space.
            calls << method + QStringLiteral(" ") + QString::fromUtf8(QJsonDocument::fromVariant(arguments).toJson(QJsonDocument::Compact));
            return ComputerControlOverlayChannel::Answer::success;
        });
        service.start(states);
    }

    // Waits until the click is fully handled, so the local and cloud effects can be checked on the
    // next line.
    void click(const QVariant &arguments, const QString &method = QStringLiteral("action"))
    {
        waitForTask(service.handleNativeCall(method, arguments));
    }

    VirtualClock clock;
    FakeCloud cloud;
    ApiService api{cloud.url(), QString(),
                   ApiServiceOptions{.userTokenProvider = [] { return std::optional<QString>(QStringLiteral("tok")); },
                                     .clock = &clock}};
    TempDir dir;
    AgentDiagnosticLogService log{clock, EnvironmentMap{}, dir.filePath(QStringLiteral("logs"))};
    ComputerControlOverlayChannel channel;
    // Synchronous delivery means the listener has run when publish returns, so the tests need no
    // waiting between publishing and checking.
    Broadcast<ComputerControlRunState> states{BroadcastDelivery::synchronous};
    QStringList calls;
    QStringList localActions;
    bool localFails = false;
    // The failure flag is read when an action arrives, not when the service is built, so a test
    // can switch it midway.
    ComputerControlOverlayService service{api, channel, log, [this](QString action) {
                                              return recordOverlayLocalAction(&localActions, localFails,
                                                                              std::move(action));
                                          }};
};

TEST_F(ComputerControlOverlayServiceTest, ActiveStatesShowTheBarAndOthersHideIt)
{
    const QStringList shown{"starting", "controlling", "awaiting_confirmation", "user_takeover", "stopping"};
    for (const QString &status : shown)
        states.publish(overlayRun(status));
    states.publish(overlayRun(QStringLiteral("completed")));
    states.publish(overlayRun(QStringLiteral("interrupted")));
    // Five shown states and two ended ones make seven calls, one per state; indexes 5 and 6 are
    // the ended ones.
    ASSERT_EQ(calls.size(), 7);
    EXPECT_EQ(calls.at(1), QStringLiteral(R"(update {"detail":"clicking","run_id":"run-1","status":"controlling"})"));
    EXPECT_EQ(calls.at(5), QStringLiteral("hide "));
    EXPECT_EQ(calls.at(6), QStringLiteral("hide "));
}

TEST_F(ComputerControlOverlayServiceTest, AClickActsHereFirstThenInTheCloud)
{
    cloud.on("POST", QStringLiteral("/api/computer-control/run-1/action"),
             FakeResponse::json(200, R"({"run":{"id":"run-1","status":"user_takeover","state_seq":5}})"));
    // Before any state, with an empty action, or with another method:
    // nothing happens.
    click(overlayAction(QStringLiteral("takeover")));
    states.publish(overlayRun(QStringLiteral("controlling")));
    click(overlayAction(QStringLiteral("  ")));
    // A number instead of text; the next click sends bare text instead of a map. Both must be
    // dropped without an error.
    click(overlayAction(42));
    click(QStringLiteral("takeover"));
    click(overlayAction(QStringLiteral("takeover")), QStringLiteral("update"));
    EXPECT_TRUE(localActions.isEmpty());
    EXPECT_TRUE(cloud.requests().isEmpty());

    localFails = true; // a local failure does not keep the action from the cloud
    // The spaces are trimmed before the action reaches either side.
    click(overlayAction(QStringLiteral(" takeover ")));
    EXPECT_EQ(localActions, QStringList{QStringLiteral("takeover")});
    ASSERT_EQ(cloud.requests().size(), 1);
    EXPECT_EQ(cloud.requests().first().json(), Json({{"action", "takeover"}}));
    // The run was "controlling" until now, so this status can only have come from the cloud's
    // answer.
    EXPECT_EQ(service.lastState()->status, QStringLiteral("user_takeover"));
    EXPECT_TRUE(calls.last().startsWith(QStringLiteral("update ")));
    EXPECT_TRUE(calls.last().contains(QStringLiteral("user_takeover")));

    // A failing cloud leaves the last state on display.
    cloud.on("POST", QStringLiteral("/api/computer-control/run-1/action"), FakeResponse::json(500, "{}"));
    const qsizetype before = calls.size();
    click(overlayAction(QStringLiteral("stop")));
    // No further call to the window side: the failed request neither hides the bar nor redraws it.
    EXPECT_EQ(calls.size(), before);
    EXPECT_EQ(service.lastState()->status, QStringLiteral("user_takeover"));
}

TEST_F(ComputerControlOverlayServiceTest, DisposeHidesAndStopsListening)
{
    service.start(states); // a second start subscribes no second time
    states.publish(overlayRun(QStringLiteral("controlling")));
    // With two subscriptions the same state would have been sent twice.
    EXPECT_EQ(calls.size(), 1);
    service.dispose();
    EXPECT_EQ(calls.last(), QStringLiteral("hide "));
    EXPECT_FALSE(channel.hasApplicationHandler());
    states.publish(overlayRun(QStringLiteral("stopping")));
    // The count stays at one update and one hide, so the state published after dispose had no
    // effect.
    EXPECT_EQ(calls.size(), 2);
}

TEST(RegionPickerServiceTest, FindsTheSelectorByVariableOrFolderWalk)
{
    TempDir dir;
    const QString shipped = dir.write(QStringLiteral("app/runtime/tools/screen_region_selector"), "x");
    const QString own = dir.write(QStringLiteral("elsewhere/own_selector"), "x");
    // Three levels below "app", so the walk has to climb from "c" past "b" and "a" before it finds
    // the runtime folder.
    const QString exeFolder = dir.filePath(QStringLiteral("app/a/b/c"));
    QDir().mkpath(exeFolder);
    struct Case {
        const char *name;
        EnvironmentMap environment;
        QString folder;
        QString expected;
    };
    // A variable that is blank or names a missing file is passed over and the walk decides. When
    // that finds nothing either, the result is the path where the selector would lie under the
    // starting folder, although no file is there.
    const Case cases[] = {
        {"variable names a file", {{"SCREEN_REGION_SELECTOR_EXE", own}}, exeFolder, own},
        {"variable names a missing file", {{"SCREEN_REGION_SELECTOR_EXE", own + "-gone"}}, exeFolder, shipped},
        {"blank variable", {{"SCREEN_REGION_SELECTOR_EXE", "  "}}, exeFolder, shipped},
        {"three folders below", {}, exeFolder, shipped},
        {"nothing found", {}, dir.filePath(QStringLiteral("elsewhere")),
         QDir::toNativeSeparators(dir.filePath(QStringLiteral("elsewhere/runtime/tools/screen_region_selector")))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RegionPickerService::resolveExePath(c.environment, c.folder), c.expected);
    }
    // Eight folders at most: nine below the shipped one is too deep.
    const QString deep = dir.filePath(QStringLiteral("app/1/2/3/4/5/6/7/8"));
    // The walk looks in "8" down to "1", which makes eight folders, and stops before "app", the
    // ninth. The result is therefore the fallback path under the starting folder.
    QDir().mkpath(deep);
    EXPECT_EQ(RegionPickerService::resolveExePath({}, deep),
              QDir::toNativeSeparators(deep + QStringLiteral("/runtime/tools/screen_region_selector")));
}

} // namespace
