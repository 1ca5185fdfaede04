#include "real_codex_fixture.h"

#include "core/json.h"

#include "devcloud/fake_model_server.h"
#include "support/headless_program_environment.h"
#include "support/json_fixture.h"
#include "support/loopback_program.h"

#include <QtCore/QDir>
#include <QtCore/QProcess>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// The built program runs its Codex self-test against the real Codex, which
// calls the fake model server. Codex counts as signed in only with a sign-in
// of its own: an API key stored by its own login command, for a provider
// that takes it (the set-up of scripts/run-app).
class DesktopCodexRealProgramTest : public RealCodexFixture {
protected:
    QString home() const { return folder.filePath(QStringLiteral("codex-home")); }

    // Stores the key the way a user signs Codex in with one.
    void signIn() { signInCodex(executable, home(), folder.filePath(QStringLiteral("home"))); }

    // The program's environment: the test's folders, nothing of the
    // machine's proxies or OpenAI settings.
    QProcessEnvironment environment()
    {
        QProcessEnvironment made = headlessProgramEnvironment(folder);
        const EnvironmentMap machine = machineIndependentEnvironment();
        for (auto it = machine.cbegin(); it != machine.cend(); ++it) {
            if (it.value().isEmpty())
                made.remove(it.key());
            else
                made.insert(it.key(), it.value());
        }
        made.remove(QStringLiteral("CODEX_HOME"));
        return made;
    }
};

TEST_F(DesktopCodexRealProgramTest, ARealTurnRunsTheCommandAndRelaysBothParagraphs)
{
    FakeModelServer server;
    server.script({FakeModelReply::toolCall(
                       QStringLiteral("exec_command"),
                       R"({"cmd":"printf KELVRA_CODEX_COMMAND_OK > kelvra-codex-command-smoke.txt"})"),
                   FakeModelReply::text({QStringLiteral("KELVRA_CODEX_DESKTOP_OK_FIRST"), QStringLiteral("\n\n"),
                                         QStringLiteral("KELVRA_CODEX_DESKTOP_OK_SECOND")})});
    folder.write(QStringLiteral("codex-home/config.toml"), signedInProviderConfig(server.url()));
    signIn();
    const QString resultPath = folder.filePath(QStringLiteral("results/codex.json"));

    // Codex homes inside the test's folder.
    const QList<std::pair<QString, QString>> variables{
        {QStringLiteral("KELVRA_HEADLESS_SMOKE_TEST"), QStringLiteral("desktop_codex")},
        {QStringLiteral("KELVRA_HEADLESS_RESULT_PATH"), resultPath},
        {QStringLiteral("KELVRA_CODEX_PATH"), executable},
        {QStringLiteral("KELVRA_CODEX_HOME"), home()},
        {QStringLiteral("KELVRA_CODEX_LEGACY_HOME"), home()},
    };
    const ProgramRun run =
        runInEnvironment(QStringLiteral(TOVIRA_PROGRAM), {}, environment(), variables, resultPath, kRealWatchdog);

    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    ASSERT_TRUE(run.document) << run.output.toStdString();
    const Json &document = *run.document;
    EXPECT_EQ(jsonKeys(document),
              (QStringList{"ok", "stage", "started_at", "finished_at", "executable", "health_check_passed",
                           "signed_in", "account_type", "model_count", "selected_model", "selected_effort",
                           "supported_efforts", "turn_completed", "command_activity_received",
                           "command_artifact_verified", "approval_request_received", "adapter_stream_received",
                           "adapter_paragraph_boundary_received", "adapter_final_received",
                           "remote_paragraph_segment_received", "ui_stream_received", "ui_final_received"}))
        << document.dump(2);
    EXPECT_EQ(document["stage"], "completed") << document.dump(2);
    EXPECT_EQ(document["executable"], executable.toStdString());
    EXPECT_EQ(document["account_type"], "apiKey");
    EXPECT_GT(document["model_count"].get<int>(), 0);
    EXPECT_FALSE(json::text(document, "selected_model").isEmpty());
    EXPECT_FALSE(document["supported_efforts"].empty());
    for (const char *flag : {"health_check_passed", "signed_in", "turn_completed", "command_activity_received",
                             "command_artifact_verified", "adapter_stream_received",
                             "adapter_paragraph_boundary_received", "adapter_final_received",
                             "remote_paragraph_segment_received", "ui_stream_received", "ui_final_received"})
        EXPECT_EQ(document[flag], true) << flag;
    EXPECT_EQ(document["approval_request_received"], false);

    // The model was asked with the stored key and the chosen model, and the
    // command's output went back to it.
    const QList<FakeRequest> calls = server.responsesRequests();
    ASSERT_EQ(calls.size(), 2);
    // Both calls were streamed answers at the first try: no attempt at a
    // transport the server does not offer (each shows the user
    // "Reconnecting…").
    EXPECT_EQ(server.requests().size(), 2);
    EXPECT_EQ(calls.first().header("authorization"), QByteArray("Bearer fake-key"));
    EXPECT_EQ(calls.first().json().value("model", ""), document["selected_model"].get<std::string>());
    EXPECT_NE(calls.first().json().dump().find("kelvra-codex-command-smoke.txt"), std::string::npos);
    EXPECT_NE(calls.at(1).json().dump().find("function_call_output"), std::string::npos);
    // Nothing of the run stays behind: no app server, no scratch folder.
    EXPECT_TRUE(processesWithHome(home()).isEmpty());
    EXPECT_TRUE(QDir(folder.filePath(QStringLiteral("tmpdir")))
                    .entryList({QStringLiteral("kelvra-desktop-codex-*")}, QDir::Dirs)
                    .isEmpty());
}

} // namespace
