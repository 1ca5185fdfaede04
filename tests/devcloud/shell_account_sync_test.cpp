#include "main/account_context.h"
#include "main/app_context.h"
#include "main/app_context_shell_services.h"
#include "providers/chat/message_provider.h"
#include "providers/shell/tovira_shell_screen_state.h"
#include "services/cloud/auth_service.h"
#include "services/desktop_update/desktop_update_service.h"
#include "services/execution_host/execution_host_command_outcome.h"

#include "scripted_worker.h"
#include "support/dev_cloud_process.h"
#include "support/event_loop.h"
#include "support/fake_shell_services.h"
#include "support/map_keychain.h"
#include "support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

const QString kShellRemoteSession = QStringLiteral("s-remote");

// The main screen's state over the real process root and account context
// (account database, sync coordinator, chat states) of a desktop signed in
// to the development cloud; another device of the account and the
// account's worker are played by the test.
class ShellAccountSyncTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(cloud.start()) << cloud.error().toStdString(); }

    AppContextOptions options()
    {
        AppContextOptions made;
        made.applicationSupportRoot = root.filePath(QStringLiteral("support"));
        made.preferencesFile = root.filePath(QStringLiteral("data/preferences.json"));
        made.diagnosticLogFolder = root.filePath(QStringLiteral("logs"));
        made.documentsFolder = root.filePath(QStringLiteral("documents"));
        made.cloudBaseUrl = cloud.url();
        made.keychain = keychain;
        made.clock = &clock;
        made.executionHost = ExecutionHostConfig{};
        return made;
    }

    static std::optional<PushSession> listed(ToviraShellScreenState &state, const QString &sessionId)
    {
        const QList<PushSession> &sessions = state.workspace().sessions();
        const auto found = std::find_if(sessions.begin(), sessions.end(),
                                        [&](const PushSession &session) { return session.id == sessionId; });
        return found == sessions.end() ? std::nullopt : std::optional<PushSession>(*found);
    }

    DevCloudProcess cloud;
    TempDir root;
    VirtualClock clock;
    std::shared_ptr<MapKeychain> keychain = std::make_shared<MapKeychain>();
};

TEST_F(ShellAccountSyncTest, ASessionMadeOnAnotherDeviceAndItsReplyReachTheListTheChatStateAndTheUnreadMark)
{
    AppContext context(options());
    waitForTask(context.start());
    ASSERT_EQ(waitForTask(context.auth().login(cloud.account(), cloud.password())), std::nullopt);
    ASSERT_NE(context.account(), nullptr);
    AccountContext &account = *context.account();
    waitForTask(account.start());
    auto services = std::make_unique<AppContextShellServices>(context, account, std::make_unique<FakeShellDialogs>());
    // The update prompt reads the process's one update service, the one the
    // general settings page shows too.
    ShellUpdateService *updates = services->updates();
    ASSERT_NE(updates, nullptr);
    context.desktopUpdates().setDialogOpen(true);
    EXPECT_TRUE(updates->dialogVisible());
    context.desktopUpdates().setDialogOpen(false);
    auto state = std::make_unique<ToviraShellScreenState>(*services);
    state->initState();
    ASSERT_TRUE(waitUntil([&] { return !state->isWorkspaceLoadRunning(); }));
    EXPECT_FALSE(listed(*state, kShellRemoteSession));

    // The phone makes a session; the sync brings it into the list.
    const QString phone = json::text(cloud.signIn(QStringLiteral("device-phone")), "token");
    ASSERT_EQ(cloud.sendAs(phone, "POST", QStringLiteral("/api/sessions"),
                           Json{{"session_id", kShellRemoteSession.toStdString()}, {"display_name", "From the phone"}})
                  .status,
              200);
    ASSERT_TRUE(waitUntil([&] { return listed(*state, kShellRemoteSession).has_value(); }, 20s));
    EXPECT_EQ(listed(*state, kShellRemoteSession)->displayName, QStringLiteral("From the phone"));

    // The desktop looks at the session, then goes to the background, so no
    // read mark goes out for what arrives next.
    state->selectSession(*listed(*state, kShellRemoteSession));
    MessageProvider &chat = state->providerFor(kShellRemoteSession);
    waitForTask(chat.ready());
    state->didChangeAppLifecycleState(ShellLifecycle::hidden);

    // The phone starts a turn; the account's worker answers it.
    ScriptedWorker worker(cloud, phone, QStringLiteral("local_desktop_device-phone"));
    ASSERT_TRUE(worker.registerWorker());
    ASSERT_TRUE(worker.connect());
    const Json turn = {{"client_turn_id", "ct-phone-1"}, {"text", "Hello from the phone"},
                       {"attachment_ids", Json::array()}, {"agent_profile_revision", 1},
                       {"kernel_type", "codex"}, {"model_source", "codex"}, {"model_id", ""},
                       {"reasoning_effort", ""}, {"client_created_at", "2026-01-01T00:00:00Z"}};
    ASSERT_EQ(cloud.send("POST", QStringLiteral("/api/v1/sessions/%1/turns").arg(kShellRemoteSession), turn,
                         {{"Authorization", "Bearer " + phone.toUtf8()}, {"Idempotency-Key", "ct-phone-1"}})
                  .status,
              202);
    ASSERT_TRUE(worker.waitFor("worker_command"));
    const Json command = worker.last("worker_command");
    worker.ack(command);
    ExecutionHostCommandOutcome outcome;
    outcome.state = ExecutionHostCommandState::completed;
    outcome.finalText = QStringLiteral("Hello from the agent");
    const Json finalization = outcome.finalizationRequest(json::integerOr(command, "execution_assignment_generation", 0),
                                                          json::text(command, "id"),
                                                          json::text(command, "lease_token"), QStringLiteral("codex"));
    const DevCloudAnswer finalized =
        cloud.send("POST", QStringLiteral("/api/v1/local-worker/commands/%1/finalize").arg(json::text(command, "id")),
                   finalization, {{"Authorization", "Bearer " + phone.toUtf8()}, {"X-Kelvra-Worker-ID", worker.id().toUtf8()}});
    ASSERT_EQ(finalized.status, 200) << finalized.body.toStdString();

    // The user's words and the reply reach the open chat state; the reply is
    // unread in the list.
    const auto shows = [&chat](const QString &content, const QString &sender) {
        const QList<PushMessage> shown = chat.timelineMessages();
        return std::any_of(shown.begin(), shown.end(), [&](const PushMessage &message) {
            return message.content == content && message.sender == sender;
        });
    };
    ASSERT_TRUE(waitUntil([&] { return shows(QStringLiteral("Hello from the agent"), QStringLiteral("ai")); }, 20s));
    EXPECT_TRUE(shows(QStringLiteral("Hello from the phone"), QStringLiteral("mobile")));
    ASSERT_TRUE(waitUntil([&] { return listed(*state, kShellRemoteSession)->unreadCount == 1; }, 20s));

    // Back in the foreground the selected session is marked read, and the
    // cloud's answer clears the mark.
    state->didChangeAppLifecycleState(ShellLifecycle::resumed);
    EXPECT_TRUE(waitUntil([&] { return listed(*state, kShellRemoteSession)->unreadCount == 0; }, 20s));

    state->dispose();
    state.reset();
    services.reset();
    waitForTask(context.stop());
}

} // namespace
