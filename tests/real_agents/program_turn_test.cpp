// A user's turn through the program's roots exactly as the program makes
// them, against the development cloud as a real server on 127.0.0.1 and the
// real Codex program answering from the cloud's fake model: sign-in, the
// desktop registering as the account's worker, the turn going out through
// the account outbox, the cloud handing it to this desktop over the worker
// link, the Codex turn, its finalization, the pull of the reply into the
// account database and the chat state showing it; then sign-out.

#include "main/account_context.h"
#include "main/app_context.h"
#include "main/program_roots.h"

#include "core/preference_store.h"
#include "core/sqlite_connection_pool.h"
#include "providers/chat/message_provider.h"
#include "services/account_sync/account_local_database.h"
#include "services/account_sync/account_sync_coordinator.h"
#include "services/account_sync/chat_draft_store.h"
#include "services/account_sync/local_message_store.h"
#include "services/cloud/api_service.h"
#include "services/cloud/auth_service.h"
#include "services/cloud/routes/api_command_routes.h"
#include "services/execution_host/opencode_execution_host_service.h"

#include "real_program_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace {

constexpr auto kSession = "s-e2e";

class ProgramTurnTest : public RealProgramFixture {
protected:
    void SetUp() override
    {
        RealProgramFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        startSignedInRoots();
    }

    void TearDown() override
    {
        stopRoots();
        RealProgramFixture::TearDown();
    }

    // The session's turns as the cloud keeps them.
    std::vector<Json> cloudTurns() { return cloudTurnsOf(QString::fromLatin1(kSession)); }

    // A send with this kernel chosen in the composer.
    static MessageSendOptions on(AiKernel kernel)
    {
        MessageSendOptions options;
        options.kernel = kernel;
        options.modelSource = AiKernelLabel::wireName(kernel);
        return options;
    }
    static MessageSendOptions onCodex() { return on(AiKernel::codex); }

    static bool shows(const MessageProvider &chat, const QString &content, const QString &sender)
    {
        const QList<PushMessage> shown = chat.timelineMessages();
        return std::any_of(shown.begin(), shown.end(), [&](const PushMessage &message) {
            return message.content == content && message.sender == sender && !message.id.startsWith(u"local_");
        });
    }
};

} // namespace

TEST_F(ProgramTurnTest, AUsersTurnRunsOnThisDesktopsCodexAndTheReplyReachesTheChatThroughTheAccountDatabase)
{
    AccountContext &account = *context().account();
    MessageProvider &chat = account.openSession(QString::fromLatin1(kSession));
    waitForTask(chat.ready(), kRealWatchdog);
    waitForTask(chat.sendReply(QStringLiteral("Say hello"), 1, QStringLiteral("fake-model"), onCodex()),
                kRealWatchdog);

    const QString reply = QStringLiteral("Hello from the fake model.");
    ASSERT_TRUE(waitUntil([&] { return shows(chat, reply, QStringLiteral("ai")); }, kRealWatchdog));
    EXPECT_TRUE(shows(chat, QStringLiteral("Say hello"), QStringLiteral("mobile")));

    // The cloud ran it on this desktop's worker, which finalized it.
    const std::vector<Json> turns = cloudTurns();
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(json::text(turns[0], "state"), QStringLiteral("completed"));
    const Json state = cloud->state();
    const auto reply_command = std::find_if(state["commands"].begin(), state["commands"].end(), [](const Json &c) {
        return json::text(c, "session_id") == QLatin1String(kSession);
    });
    ASSERT_NE(reply_command, state["commands"].end());
    EXPECT_EQ(json::text(*reply_command, "worker_id"), QString::fromStdString(state["workers"][0].get<std::string>()));
    EXPECT_EQ(json::text(*reply_command, "status"), QStringLiteral("executed"));

    // The reply sits in the account's database on disk.
    AccountMessagePageRequest fresh;
    fresh.forceFresh = true;
    const AccountMessagePage stored =
        waitForTask(account.sync().sessionMessagePage(QString::fromLatin1(kSession), fresh), kRealWatchdog);
    EXPECT_TRUE(std::any_of(stored.rows.begin(), stored.rows.end(),
                            [&](const Json &row) { return json::text(row, "body") == reply; }));

    // Words typed and not sent; then the user signs out: the account's
    // context goes, and neither the draft nor a local copy of the chat stays.
    waitForTask(account.draftStore(QString::fromLatin1(kSession)).save(QStringLiteral("unsent words")), kRealWatchdog);
    waitForTask(context().auth().logout(), kRealWatchdog);
    EXPECT_EQ(context().account(), nullptr);
    ASSERT_TRUE(waitUntil(
        [&] {
            return context().preferences().keys(QString::fromLatin1(LocalMessageStore::kKeyPrefix)).isEmpty()
                   && context().preferences().keys(QString::fromLatin1(ChatDraftStore::kKeyPrefix)).isEmpty();
        },
        kRealWatchdog));
    SqliteConnectionPool connections;
    AccountLocalDatabaseOptions databaseOptions;
    databaseOptions.applicationSupportRoot = supportRoot();
    AccountLocalDatabase database(cloud->account(), connections, context().clock(), databaseOptions);
    EXPECT_EQ(waitForTask(database.loadDraft(QString::fromLatin1(kSession)), kRealWatchdog), std::nullopt);
    waitForTask(database.close(), kRealWatchdog);
}

TEST_F(ProgramTurnTest, TheSessionOutlivesARestartOfTheCloudOnItsDataAndTheNextTurnRunsOnThisDesktop)
{
    MessageProvider &chat = context().account()->openSession(QString::fromLatin1(kSession));
    waitForTask(chat.ready(), kRealWatchdog);
    waitForTask(chat.sendReply(QStringLiteral("Say hello"), 1, QStringLiteral("fake-model"), onCodex()),
                kRealWatchdog);
    const QString reply = QStringLiteral("Hello from the fake model.");
    ASSERT_TRUE(waitUntil([&] { return shows(chat, reply, QStringLiteral("ai")); }, kRealWatchdog));

    // The same address and data file: the program's worker link and sync
    // find their way back, and the session goes on where it was.
    const QString port = cloud->url().section(QLatin1Char(':'), -1);
    ASSERT_TRUE(cloud->stop());
    cloud = std::make_unique<DevCloudProcess>(
        QStringList{QStringLiteral("--data"), cloudData(), QStringLiteral("--port"), port});
    ASSERT_TRUE(cloud->start()) << cloud->error().toStdString();
    ASSERT_EQ(cloudTurns().size(), 1u);

    waitForTask(chat.sendReply(QStringLiteral("Say hello again"), 1, QStringLiteral("fake-model"), onCodex()),
                kRealWatchdog);
    const auto replies = [&] {
        const QList<PushMessage> shown = chat.timelineMessages();
        return std::count_if(shown.begin(), shown.end(), [&](const PushMessage &message) {
            return message.content == reply && message.sender == u"ai" && !message.id.startsWith(u"local_");
        });
    };
    ASSERT_TRUE(waitUntil([&] { return replies() == 2; }, kRealWatchdog)) << cloud->state().dump();
    const std::vector<Json> turns = cloudTurns();
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(json::text(turns[1], "state"), QStringLiteral("completed"));
}

TEST_F(ProgramTurnTest, AReplyWithAnAttachmentFetchesItIntoTheCommandsInboxBeforeTheCodexTurn)
{
    // A chat file uploaded as the phone would, then a reply that names it.
    const QByteArray bytes = "attached notes";
    const QString path = folder.write(QStringLiteral("phone/notes.txt"), bytes);
    const Json uploaded = waitForTask(context().api().uploadFilePath(QString::fromLatin1(kSession), path,
                                                                     QStringLiteral("notes.txt"), QStringLiteral("mobile")),
                                      kRealWatchdog);
    const std::string fileId = json::text(uploaded, "file_id").toStdString();
    ASSERT_FALSE(fileId.empty()) << uploaded.dump();
    const Json params{{"text", "Read the attached notes"},
                      {"attachment_ids", Json::array({fileId})},
                      {"kernel_type", "codex"},
                      {"model_id", "fake-model"}};
    const DevCloudAnswer posted =
        cloud->sendAs(context().auth().token(), "POST", QStringLiteral("/api/commands"),
                      Json{{"session_id", kSession}, {"command", "reply"}, {"client_message_id", "m-attach"}, {"params", params}});
    ASSERT_EQ(posted.status, 200) << posted.body.toStdString();

    ASSERT_TRUE(waitUntil(
        [&] {
            const std::vector<Json> turns = cloudTurns();
            return turns.size() == 1 && json::text(turns[0], "state") == QLatin1String("completed");
        },
        kRealWatchdog))
        << cloud->state().dump();
    // The unbound session works in the home folder: the file is there,
    // verified, under the command's inbox.
    const QString commandId = json::text(posted.json(), "command_id");
    QFile fetched(home() + QStringLiteral("/.kelvra/inbox/") + commandId + QStringLiteral("/00-notes.txt"));
    ASSERT_TRUE(fetched.open(QIODevice::ReadOnly)) << fetched.fileName().toStdString();
    EXPECT_EQ(fetched.readAll(), bytes);
}

TEST_F(ProgramTurnTest, AnInterruptFromTheCloudEndsTheRunningCodexTurnOnThisDesktop)
{
    // The model streams until the turn is cut.
    const DevCloudAnswer scripted = scriptEndlessReply();
    ASSERT_EQ(scripted.status, 200) << scripted.body.toStdString();

    QString streamed;
    const BroadcastSubscription deltas =
        context().executionHost().localAgentMessages().listen([&](const PushMessage &message) {
            if (message.msgType == u"stream" && message.eventType == u"agent_delta")
                streamed += message.content;
        });
    MessageProvider &chat = context().account()->openSession(QString::fromLatin1(kSession));
    waitForTask(chat.ready(), kRealWatchdog);
    waitForTask(chat.sendReply(QStringLiteral("Count for ever"), 1, QStringLiteral("fake-model"), onCodex()),
                kRealWatchdog);
    // The model's text streams out of the Codex turn on this desktop.
    ASSERT_TRUE(waitUntil([&] { return streamed.contains(u"tick"); }, kRealWatchdog));

    const Json interrupted =
        waitForTask(api_routes::interruptSession(context().api(), QString::fromLatin1(kSession)), kRealWatchdog);
    EXPECT_TRUE(interrupted.value("interrupted", false)) << interrupted.dump();
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::vector<Json> turns = cloudTurns();
            return turns.size() == 1 && json::text(turns[0], "state") == QLatin1String("interrupted");
        },
        kRealWatchdog))
        << cloud->state().dump();
    const Json state = cloud->state();
    ASSERT_EQ(state["interrupts"].size(), 1u);
    EXPECT_EQ(state["interrupts"][0]["accepted"], true) << state["interrupts"].dump();
}

TEST_F(ProgramTurnTest, TheSameTurnRunsOnTheRealClaudeCodeAdapterWithTheUsersOwnKeyAndAddress)
{
    if (!claude.entry.isAvailable())
        GTEST_SKIP() << claude.entry.unavailableReason.toStdString();
    // The user's Claude key and address, as the settings keep them: the
    // cloud's model gateway answers the Messages API.
    keychain->entries.insert(QStringLiteral("Tovira/claude.api_key"), QStringLiteral("sk-ant-fake"));
    ASSERT_TRUE(context().preferences().setString(QStringLiteral("claude.base_url"), cloud->url()));

    MessageProvider &chat = context().account()->openSession(QString::fromLatin1(kSession));
    waitForTask(chat.ready(), kRealWatchdog);
    // No model chosen: the adapter's default.
    waitForTask(chat.sendReply(QStringLiteral("Say hello"), 1, QString(), on(AiKernel::claudeCode)), kRealWatchdog);

    ASSERT_TRUE(waitUntil([&] { return shows(chat, QStringLiteral("Hello from the fake model."), QStringLiteral("ai")); },
                          kRealWatchdog))
        << cloud->state().dump();
    const std::vector<Json> turns = cloudTurns();
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(json::text(turns[0], "kernel_type"), QStringLiteral("claude_code"));
    EXPECT_EQ(json::text(turns[0], "state"), QStringLiteral("completed"));
}
