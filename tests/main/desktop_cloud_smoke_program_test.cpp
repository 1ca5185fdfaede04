/*
 * Runs the built program as a separate process with the cloud check switched on, and judges it by
 * its exit code, the result document it writes and what the development cloud still lists
 * afterwards. The fixture starts the cloud and signs in; each test chooses environment variables,
 * possibly injects faults, runs the check and compares the document with an expectation. Asking
 * the cloud for its sessions is the independent proof of whether the probe's session was deleted.
 */
#include "support/cloud_smoke_document.h"
#include "support/event_loop.h"
#include "support/loopback_program.h"

#include <QtCore/QFile>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

// The cloud development check as a user starts it: the built program with
// its switch, against the development cloud and its simulated cloud machine.

namespace {

class DesktopCloudSmokeLoopbackProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Gives the reason for a failure as text, with an empty string for success;
        // storeDesktopLogin() below follows the same convention.
        const QString failure = program.start();
        ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
        token = json::text(program.cloud().signIn(), "token");
        ASSERT_FALSE(token.isEmpty());
    }

    // The program with the switch (written as a user might) and these
    // variables; a pass takes a few of the runner's 2 s polls at most.
    ProgramRun runCheck(QList<std::pair<QString, QString>> variables)
    {
        // The spaces and capitals must not keep the program from recognising the switch.
        variables.append({QStringLiteral("KELVRA_HEADLESS_SMOKE_TEST"), QStringLiteral(" Cloud_Development ")});
        variables.append({QStringLiteral("KELVRA_HEADLESS_RESULT_PATH"), resultPath});
        // Removes the document of an earlier run. A program that wrote nothing would otherwise be
        // judged by the old one, which matters where a test runs the check in a loop.
        QFile::remove(resultPath);
        return program.run(variables, resultPath);
    }

    // Asks the cloud directly with the fixture's token instead of believing the document's own
    // account of the cleanup.
    bool sessionListed(const QString &sessionId)
    {
        const Json listed = program.cloud().sendAs(token, "GET", QStringLiteral("/api/sessions")).json();
        for (const Json &entry : listed["sessions"]) {
            if (json::text(entry, "id") == sessionId)
                return true;
        }
        return false;
    }

    LoopbackProgram program;
    QString token;
    // Initialised from program.folder(), so it must stay declared after program: members are
    // initialised in the order of declaration.
    QString resultPath = program.folder().filePath(QStringLiteral("results/deeper/cloud.json"));
};

TEST_F(DesktopCloudSmokeLoopbackProgramTest, PassesOnBothKernelsWithTheTokenFromTheEnvironment)
{
    struct KernelCase {
        const char *variable;
        const char *kernel;
    };
    // An empty variable selects "kelvra", and " CODEX " is trimmed and lower-cased to "codex".
    for (const KernelCase &c : {KernelCase{"", "kelvra"}, KernelCase{" CODEX ", "codex"}}) {
        SCOPED_TRACE(c.kernel);
        const ProgramRun run = runCheck({{QStringLiteral("KELVRA_HEADLESS_AUTH_TOKEN"), token},
                                         {QStringLiteral("KELVRA_HEADLESS_CLOUD_KERNEL"), QString::fromLatin1(c.variable)}});
        // Fatal, because the lines below dereference the document; the program's output is shown
        // to explain why none was written.
        ASSERT_TRUE(run.document) << run.output.toStdString();
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString() << run.document->dump(2);
        CloudSmokeExpectation expected;
        expected.kernel = QString::fromLatin1(c.kernel);
        expectCloudSmokeDocument(*run.document, expected);
        EXPECT_FALSE(sessionListed(json::text(*run.document, "session_id")));
    }
}

TEST_F(DesktopCloudSmokeLoopbackProgramTest, PassesWithTheStoredDesktopLogin)
{
    const QString notStored = program.storeDesktopLogin();
    ASSERT_TRUE(notStored.isEmpty()) << notStored.toStdString();
    // No token variable is passed, so the login stored just above has to serve.
    const ProgramRun run = runCheck({});
    ASSERT_TRUE(run.document) << run.output.toStdString();
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString() << run.document->dump(2);
    expectCloudSmokeDocument(*run.document, CloudSmokeExpectation{});
}

TEST_F(DesktopCloudSmokeLoopbackProgramTest, FailuresFromTheCloudEndInTheirStageWithTheExactDocument)
{
    // A fault to inject and the end it must lead to: the stage reached, whether the session was
    // deleted, and the exact error text.
    struct FaultCase {
        const char *name;
        QStringList faults;
        const char *stage;
        bool cleaned;
        const char *error;
    };
    // In the first case the machine's reply fails but the deletion works, so the session is gone.
    // In the second the deletion itself fails, at the cleanup stage and again in the cleanup that
    // follows, which is why the same message stands twice in the error.
    const std::vector<FaultCase> cases{
        {"machineStreamError",
         {QStringLiteral("VM /cloud-vm/reply=fail")},
         "wait_for_opencode_reply_and_file",
         true,
         "Bad state: the agent on the cloud machine stopped: injected failure (status 500)"},
        {"deletionFails",
         {QStringLiteral("DELETE /api/sessions/*=fail")},
         "cleanup_session",
         false,
         "injected failure; cleanup failed: injected failure"},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one cloud. Without clearing, the failing reply of the first case would
        // also stop the second before it reached its deletion.
        ASSERT_EQ(program.cloud().admin("DELETE", QStringLiteral("/devcloud/faults")).status, 200);
        for (const QString &fault : c.faults)
            program.cloud().addFault(fault);
        const ProgramRun run = runCheck({{QStringLiteral("KELVRA_HEADLESS_AUTH_TOKEN"), token}});
        ASSERT_TRUE(run.document) << run.output.toStdString();
        EXPECT_EQ(run.exitCode, 1);
        CloudSmokeExpectation expected;
        expected.ok = false;
        expected.stage = QString::fromLatin1(c.stage);
        expected.assignment = false;
        expected.cleaned = c.cleaned;
        expected.error = QString::fromLatin1(c.error);
        expectCloudSmokeDocument(*run.document, expected);
        // A session that was not cleaned up must still be listed: cleaned false expects true here.
        EXPECT_EQ(sessionListed(json::text(*run.document, "session_id")), !c.cleaned);
    }
}

TEST_F(DesktopCloudSmokeLoopbackProgramTest, RecoveryOnlyStopsAStuckProbeAndDeletesIt)
{
    program.cloud().addFault(QStringLiteral("VM /cloud-vm/reply=drop@1"));
    const QString stuckSession = QStringLiteral("session_desktop_cloud_smoke_stuck");
    // Leaves a session with a command under way for the recovery to find. The command's id is
    // needed below, and an empty one means the probe did not start.
    const QString stuckCommand = startStuckCloudProbe(program.cloud(), token, stuckSession);
    ASSERT_FALSE(stuckCommand.isEmpty());

    // The session and the command are both named in the variables, and the expected document must
    // carry the same two.
    const ProgramRun run = runCheck({{QStringLiteral("KELVRA_HEADLESS_AUTH_TOKEN"), token},
                                     {QStringLiteral("KELVRA_HEADLESS_CLOUD_RECOVERY_ONLY"), QStringLiteral("stop_active")},
                                     {QStringLiteral("KELVRA_HEADLESS_CLOUD_CLEANUP_SESSION"), stuckSession},
                                     {QStringLiteral("KELVRA_HEADLESS_CLOUD_CLEANUP_COMMAND"), stuckCommand}});
    ASSERT_TRUE(run.document) << run.output.toStdString();
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString() << run.document->dump(2);
    expectCloudSmokeDocument(*run.document, CloudSmokeExpectation::recovery(stuckSession, stuckCommand));
    EXPECT_FALSE(sessionListed(stuckSession));
}

} // namespace
