// A voice turn of the platform kernel through the program's roots exactly as
// the program makes them, against the development cloud as a real server on
// 127.0.0.1 and the real OpenCode server with the program's own tools: the
// cloud's fake model calls each of the three tools, and the chat gets the
// file with its caption, the project-binding proposal and the spoken text.

#include "main/account_context.h"
#include "main/app_context.h"
#include "main/program_roots.h"

#include "providers/chat/message_provider.h"
#include "services/cloud/auth_service.h"

#include "real_program_fixture.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace {

constexpr auto kPlatformSession = "s-platform";

class RealAgentPlatformTurnTest : public RealProgramFixture {
protected:
    void SetUp() override
    {
        // Found before the fixture's environment moves the cache folder.
        const RealAgentProgram server = realOpenCodeProgram();
        if (!server.isAvailable())
            GTEST_SKIP() << server.unavailableReason.toStdString();
        RealProgramFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_server = std::make_unique<EnvironmentOverride>("KELVRA_OPENCODE_PATH", server.path.toUtf8());
        startSignedInRoots();
    }

    void TearDown() override
    {
        stopRoots();
        RealProgramFixture::TearDown();
        m_server.reset();
    }

    static Json toolCall(const char *name, const Json &arguments, const char *callId)
    {
        return Json{{"kind", "tool_call"}, {"name", name}, {"arguments", arguments}, {"call_id", callId}};
    }

private:
    std::unique_ptr<EnvironmentOverride> m_server;
};

} // namespace

TEST_F(RealAgentPlatformTurnTest, AVoiceTurnWhoseModelCallsTheThreeToolsDeliversAFileAProposalAndTheSpokenText)
{
    // The unbound session works in the home folder: the report lies there,
    // the project elsewhere on this computer.
    folder.write(QStringLiteral("home/report.txt"), "weekly numbers");
    const QString project = QFileInfo(folder.write(QStringLiteral("projects/alpha/README.md"), "alpha")).absolutePath();
    const Json script{
        {"replies",
         Json::array({toolCall("kelvra_send_file", Json{{"path", "report.txt"}, {"caption", "The weekly report"}}, "call_file"),
                      toolCall("kelvra_propose_project_binding",
                               Json{{"project_path", project.toStdString()}, {"project_name", "Alpha"}}, "call_bind"),
                      toolCall("kelvra_speak", Json{{"text", "The report is on its way."}, {"purpose", "result"}}, "call_speak"),
                      Json{{"kind", "text"}, {"deltas", Json::array({"All three ", "done."})}}})}};
    ASSERT_EQ(cloud->admin("POST", QStringLiteral("/devcloud/model-script"), script).status, 200);

    MessageProvider &chat = context().account()->openSession(QString::fromLatin1(kPlatformSession));
    waitForTask(chat.ready(), kRealWatchdog);
    MessageSendOptions options;
    options.kernel = AiKernel::kelvra;
    options.modelSource = QStringLiteral("kelvra");
    options.voiceEnabled = true;
    waitForTask(chat.sendReply(QStringLiteral("Send me the report"), 1, QStringLiteral("fake-model"), options),
                kRealWatchdog);

    const auto shown = [&](const QString &content, const QString &type) {
        const QList<PushMessage> messages = chat.timelineMessages();
        return std::any_of(messages.begin(), messages.end(), [&](const PushMessage &message) {
            return message.content == content && message.msgType == type && !message.id.startsWith(u"local_");
        });
    };
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("All three done."), QStringLiteral("text")); }, kRealWatchdog))
        << cloud->state().dump();
    const std::vector<Json> turns = cloudTurnsOf(QString::fromLatin1(kPlatformSession));
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(json::text(turns[0], "state"), QStringLiteral("completed"));
    EXPECT_EQ(json::text(turns[0], "kernel_type"), QStringLiteral("kelvra"));

    // The file, as the session's file message with its caption.
    const Json state = cloud->state();
    const auto file = std::find_if(state["messages"].begin(), state["messages"].end(), [](const Json &message) {
        return json::text(message, "session_id") == QLatin1String(kPlatformSession)
               && json::text(message, "msg_type") == QLatin1String("file");
    });
    ASSERT_NE(file, state["messages"].end()) << state["messages"].dump();
    EXPECT_EQ(json::text(*file, "content"), QStringLiteral("The weekly report"));
    EXPECT_FALSE(json::text(*file, "file_id").isEmpty());

    // The proposal, waiting for the user's confirmation.
    const Json proposals = state["binding_proposals"];
    ASSERT_EQ(proposals.size(), 1u) << proposals.dump();
    EXPECT_EQ(json::text(proposals[0], "session_id"), QString::fromLatin1(kPlatformSession));
    EXPECT_EQ(json::text(proposals[0], "status"), QStringLiteral("pending"));
    EXPECT_EQ(json::text(proposals[0], "project_name"), QStringLiteral("Alpha"));
    EXPECT_EQ(json::text(proposals[0], "project_path"), QFileInfo(project).canonicalFilePath());

    // The spoken result, said when the turn ended.
    const Json spoken = cloud->admin("GET", QStringLiteral("/devcloud/voice/state")).json()["tool_outputs"];
    ASSERT_EQ(spoken.size(), 1u) << spoken.dump();
    EXPECT_EQ(json::text(spoken[0], "text"), QStringLiteral("The report is on its way."));
    EXPECT_EQ(json::text(spoken[0], "purpose"), QStringLiteral("result"));
    EXPECT_EQ(json::text(spoken[0], "tool_call_id"), QStringLiteral("call_speak"));
    EXPECT_EQ(json::text(spoken[0], "session_id"), QString::fromLatin1(kPlatformSession));

    // Every entry the tools left was sent on and removed.
    EXPECT_TRUE(QDir(home() + QStringLiteral("/.kelvra/outbox")).isEmpty());
    EXPECT_TRUE(QDir(home() + QStringLiteral("/.kelvra/binding-proposals")).isEmpty());
}
