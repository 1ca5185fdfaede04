#include "support/event_loop.h"
#include "support/json_fixture.h"
#include "support/loopback_program.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// The stream check as a user starts it: the program with its switch, signed
// in through the keychain, against the development cloud.
class DesktopStreamLoopbackProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString failure = program.start();
        ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
        const QString notStored = program.storeDesktopLogin();
        ASSERT_TRUE(notStored.isEmpty()) << notStored.toStdString();
    }

    ProgramRun runStreamCheck()
    {
        return program.run({{QStringLiteral("KELVRA_DESKTOP_STREAM_SMOKE_TEST"), QStringLiteral(" Desktop_To_Backend ")},
                            {QStringLiteral("KELVRA_DESKTOP_STREAM_SMOKE_RESULT_PATH"), resultPath}},
                           resultPath);
    }

    int leftoverSessions()
    {
        const QString token = json::text(program.cloud().signIn(), "token");
        const Json listed = program.cloud().sendAs(token, "GET", QStringLiteral("/api/sessions")).json();
        int count = 0;
        for (const Json &session : listed.value("sessions", Json::array())) {
            if (json::text(session, "id").startsWith(QLatin1String("session_stream_smoke_")))
                ++count;
        }
        return count;
    }

    LoopbackProgram program;
    QString resultPath = program.folder().filePath(QStringLiteral("results/stream.json"));
};

TEST_F(DesktopStreamLoopbackProgramTest, PassesWithTheStoredSignInAndLeavesNoSession)
{
    const ProgramRun run = runStreamCheck();

    ASSERT_TRUE(run.document) << run.output.toStdString();
    const Json &result = *run.document;
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString() << result.dump(2);
    EXPECT_EQ(jsonKeys(result),
              (QStringList{"ok", "stage", "server", "durable", "strict_order", "zero_missing", "zero_duplicates",
                           "live_broadcast_events", "elapsed_ms", "faults", "verification", "started_at",
                           "finished_at", "isolated_session_cleaned"}))
        << result.dump(2);
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["stage"], "complete");
    EXPECT_EQ(result["server"], "127.0.0.1");
    EXPECT_EQ(result["durable"], true);
    EXPECT_EQ(result["faults"]["attempts"], 104) << result["faults"].dump();
    EXPECT_EQ(result["verification"]["committed_events"], 97);
    EXPECT_EQ(result["isolated_session_cleaned"], true);
    EXPECT_EQ(leftoverSessions(), 0);
}

TEST_F(DesktopStreamLoopbackProgramTest, AHistoryTheCloudCannotReadBackFailsThereAndStillDeletesTheSession)
{
    program.cloud().addFault(QStringLiteral("GET /api/messages=fail:503"));
    const ProgramRun run = runStreamCheck();

    ASSERT_TRUE(run.document) << run.output.toStdString();
    const Json &result = *run.document;
    EXPECT_EQ(run.exitCode, 1) << run.output.toStdString();
    EXPECT_EQ(jsonKeys(result), (QStringList{"ok", "stage", "error", "elapsed_ms", "faults", "started_at",
                                                      "finished_at", "isolated_session_cleaned"}))
        << result.dump(2);
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["stage"], "read_back_server_history");
    EXPECT_NE(result["error"].get<std::string>().find("injected failure"), std::string::npos) << result.dump(2);
    EXPECT_EQ(result["isolated_session_cleaned"], true);
    EXPECT_EQ(leftoverSessions(), 0);
}

} // namespace
