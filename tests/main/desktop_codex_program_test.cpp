#include "core/json.h"

#include "services/self_test/desktop_codex_smoke_scenario.h"
#include "support/fake_codex_app_server.h"
#include "support/headless_program_environment.h"
#include "support/loopback_program.h"
#include "support/temp_dir.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string_view>

#include <unistd.h>

namespace {

// The document with both times checked for their form and then fixed, so
// the rest compares whole, keys in order.
std::string codexDocumentWithoutTimes(Json document)
{
    static const QRegularExpression form(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.(\d{3}|\d{6})Z$)"));
    for (const char *key : {"started_at", "finished_at"}) {
        const QString time = json::text(document, key);
        EXPECT_TRUE(form.match(time).hasMatch()) << key << ": " << time.toStdString();
        document[key] = "<time>";
    }
    return document.dump(2);
}

// What the fake's signed-in turn gives when everything reaches both sides.
Json codexPassDocument()
{
    Json expected = Json::object();
    expected["ok"] = true;
    expected["stage"] = "completed";
    expected["started_at"] = "<time>";
    expected["finished_at"] = "<time>";
    expected["executable"] = FakeCodexAppServer::program().toStdString();
    expected["health_check_passed"] = true;
    expected["signed_in"] = true;
    expected["account_type"] = "chatgpt";
    expected["plan_type"] = "plus";
    expected["model_count"] = 3;
    expected["selected_model"] = "gpt-x";
    expected["selected_effort"] = "high";
    expected["supported_efforts"] = {"high", "minimal", "xhigh"};
    expected["turn_completed"] = true;
    for (const char *flag : {"command_activity_received", "command_artifact_verified", "approval_request_received",
                             "adapter_stream_received", "adapter_paragraph_boundary_received",
                             "adapter_final_received", "remote_paragraph_segment_received", "ui_stream_received",
                             "ui_final_received"})
        expected[flag] = std::string_view(flag) != "approval_request_received";
    return expected;
}

// The built program run with the Codex self-test's switch against the fake
// Codex app server, in folders of the test's own (its temporary folder too,
// where the scratch folder is made).
class DesktopCodexProgramTest : public ::testing::Test {
protected:
    ProgramRun run(const QString &scenario, QList<std::pair<QString, QString>> variables)
    {
        server = std::make_unique<FakeCodexAppServer>(codex_smoke_scenario::kHandshake + scenario);
        variables.append({QStringLiteral("KELVRA_CODEX_PATH"), FakeCodexAppServer::program()});
        variables.append({QStringLiteral("KELVRA_CODEX_HOME"), folder.filePath(QStringLiteral("codex"))});
        const EnvironmentMap fakeVariables = server->variables();
        for (auto it = fakeVariables.cbegin(); it != fakeVariables.cend(); ++it)
            variables.append({it.key(), it.value()});
        return runInEnvironment(QStringLiteral(TOVIRA_PROGRAM), {}, headlessProgramEnvironment(folder), variables,
                                resultPath, std::chrono::minutes(3));
    }

    QStringList scratchFolders() const
    {
        return QDir(folder.filePath(QStringLiteral("tmpdir")))
            .entryList({QStringLiteral("kelvra-desktop-codex-*")}, QDir::Dirs | QDir::Hidden);
    }

    TempDir folder;
    std::unique_ptr<FakeCodexAppServer> server;
    // In a folder that does not exist yet.
    QString resultPath = folder.filePath(QStringLiteral("results/deeper/codex.json"));
};

TEST_F(DesktopCodexProgramTest, AWholeSignedInTurnPassesAndLeavesNoScratchFolder)
{
    const ProgramRun run = this->run(codex_smoke_scenario::signedInTurn(),
                                             {{"KELVRA_HEADLESS_SMOKE_TEST", " Desktop_Codex "},
                                              {"KELVRA_HEADLESS_RESULT_PATH", resultPath}});

    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    ASSERT_TRUE(run.document) << run.output.toStdString();
    EXPECT_EQ(codexDocumentWithoutTimes(*run.document), codexPassDocument().dump(2));
    EXPECT_TRUE(scratchFolders().isEmpty()) << scratchFolders().join(QLatin1Char(' ')).toStdString();
    // The turn ran in the scratch folder, which the app server was told.
    const QString scratchPrefix = folder.filePath(QStringLiteral("tmpdir/kelvra-desktop-codex-"));
    EXPECT_TRUE(server->received().join(QLatin1Char('\n')).contains(scratchPrefix));
}

// A turn that fails, with credentials in its error: without a result path
// the document goes to the user's own folder under the temporary one.
TEST_F(DesktopCodexProgramTest, AFailedTurnWritesItsSanitisedFailureToTheDefaultPlace)
{
    resultPath = folder.filePath(QStringLiteral("tmpdir/tovira-self-test-%1/kelvra-desktop-codex-smoke.json")
                                     .arg(::geteuid()));
    const ProgramRun run = this->run(
        codex_smoke_scenario::signedInTurn({.failure = "model refused: Bearer sk-live-42, password=hunter2"}),
        {{"KELVRA_HEADLESS_SMOKE_TEST", "desktop_codex"}});

    EXPECT_EQ(run.exitCode, 1) << run.output.toStdString();
    ASSERT_TRUE(run.document) << run.output.toStdString();
    // Everything reached both sides; only the turn's end was a failure.
    Json expected = codexPassDocument();
    expected["ok"] = false;
    expected["stage"] = "run_codex_turn";
    expected["turn_completed"] = false;
    expected["error"] = "Bad state: model refused: Bearer [redacted], password=[redacted]";
    EXPECT_EQ(codexDocumentWithoutTimes(*run.document), expected.dump(2));
    EXPECT_TRUE(scratchFolders().isEmpty());
}

TEST_F(DesktopCodexProgramTest, ASignedOutAccountEndsBeforeTheModelList)
{
    const ProgramRun run =
        this->run(codex_smoke_scenario::kSignedOutTwice,
                  {{"KELVRA_HEADLESS_SMOKE_TEST", "DESKTOP_CODEX"}, {"KELVRA_HEADLESS_RESULT_PATH", resultPath}});

    EXPECT_EQ(run.exitCode, 1) << run.output.toStdString();
    ASSERT_TRUE(run.document) << run.output.toStdString();
    Json expected = Json::object();
    expected["ok"] = false;
    expected["stage"] = "read_codex_account";
    expected["started_at"] = "<time>";
    expected["finished_at"] = "<time>";
    expected["executable"] = FakeCodexAppServer::program().toStdString();
    expected["health_check_passed"] = true;
    expected["signed_in"] = false;
    expected["model_count"] = 0;
    expected["supported_efforts"] = Json::array();
    for (const char *flag : {"turn_completed", "command_activity_received", "command_artifact_verified",
                             "approval_request_received", "adapter_stream_received",
                             "adapter_paragraph_boundary_received", "adapter_final_received",
                             "remote_paragraph_segment_received", "ui_stream_received", "ui_final_received"})
        expected[flag] = false;
    expected["error"] = "Bad state: codex_account_not_signed_in";
    EXPECT_EQ(codexDocumentWithoutTimes(*run.document), expected.dump(2));
    EXPECT_TRUE(scratchFolders().isEmpty());
}

// Someone planted a link where the user's own temporary folder belongs: the
// document has no safe place, which the program says in one line.
TEST_F(DesktopCodexProgramTest, NoSafePlaceForTheDefaultDocumentEndsWithOneLine)
{
    const QString planted = folder.filePath(QStringLiteral("tmpdir/tovira-self-test-%1").arg(::geteuid()));
    QDir().mkpath(folder.filePath(QStringLiteral("tmpdir")));
    QDir().mkpath(folder.filePath(QStringLiteral("elsewhere")));
    ASSERT_TRUE(QFile::link(folder.filePath(QStringLiteral("elsewhere")), planted));
    resultPath = folder.filePath(QStringLiteral("elsewhere/kelvra-desktop-codex-smoke.json"));

    const ProgramRun run =
        this->run(codex_smoke_scenario::signedInTurn(), {{"KELVRA_HEADLESS_SMOKE_TEST", "desktop_codex"}});

    EXPECT_EQ(run.exitCode, 1) << run.output.toStdString();
    QList<QByteArray> said;
    for (const QByteArray &line : run.output.split('\n')) {
        if (line.startsWith("[self-test]"))
            said << line;
    }
    ASSERT_EQ(said.size(), 1) << run.output.toStdString();
    EXPECT_TRUE(said.front().startsWith("[self-test] result write failed: ")) << said.front().toStdString();
    EXPECT_FALSE(run.document);
}

} // namespace
