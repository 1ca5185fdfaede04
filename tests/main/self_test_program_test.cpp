#include "core/json.h"
#include "support/fake_codex_app_server.h"
#include "support/json_fixture.h"
#include "support/temp_dir.h"

#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

struct SelfTestRun {
    int exitCode = -1;
    QByteArray output;
    std::optional<Json> document;
};

// The built program started with a self-test's switch, in folders of the
// test's own (no stored sign-in) and without a display.
class SelfTestProgramTest : public ::testing::Test {
protected:
    SelfTestRun start(const QList<std::pair<QString, QString>> &variables)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
            environment.insert(QString::fromLatin1(name), folder.filePath(QString::fromLatin1(name).toLower()));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("KELVRA_HEADLESS_AUTH_TOKEN"));
        for (const auto &[name, value] : variables)
            environment.insert(name, value);

        QProcess program;
        program.setProcessEnvironment(environment);
        program.setProcessChannelMode(QProcess::MergedChannels);
        program.start(QStringLiteral(TOVIRA_PROGRAM), {});
        SelfTestRun run;
        EXPECT_TRUE(program.waitForFinished(60'000));
        run.exitCode = program.exitCode();
        run.output = program.readAll();
        QFile result(resultPath);
        if (result.open(QIODevice::ReadOnly))
            run.document = json::parse(result.readAll());
        return run;
    }

    TempDir folder;
    // In a folder that does not exist yet.
    QString resultPath = folder.filePath(QStringLiteral("results/deeper/cloud.json"));
};

TEST_F(SelfTestProgramTest, CloudDevelopmentWithoutASignInWritesItsFailureDocument)
{
    const SelfTestRun run = start({{"KELVRA_HEADLESS_SMOKE_TEST", " Cloud_Development "},
                                   {"KELVRA_HEADLESS_RESULT_PATH", resultPath}});

    EXPECT_EQ(run.exitCode, 1) << run.output.toStdString();
    ASSERT_TRUE(run.document) << run.output.toStdString();
    EXPECT_EQ(jsonKeys(*run.document),
              (QStringList{"ok", "started_at", "finished_at", "stage", "isolated_session_cleaned", "error"}));
    EXPECT_EQ((*run.document)["ok"], false);
    EXPECT_EQ((*run.document)["stage"], "load_desktop_account");
    EXPECT_EQ((*run.document)["error"], "Bad state: desktop_login_required");
    EXPECT_EQ((*run.document)["isolated_session_cleaned"], false);
}

TEST_F(SelfTestProgramTest, CloudDevelopmentRefusesAnUnknownKernelBeforeAnyCall)
{
    const SelfTestRun run = start({{"KELVRA_HEADLESS_SMOKE_TEST", "cloud_development"},
                                   {"KELVRA_HEADLESS_AUTH_TOKEN", "token-from-the-launcher"},
                                   {"KELVRA_HEADLESS_CLOUD_KERNEL", " Claude_Code "},
                                   {"KELVRA_HEADLESS_RESULT_PATH", resultPath}});

    EXPECT_EQ(run.exitCode, 1) << run.output.toStdString();
    ASSERT_TRUE(run.document) << run.output.toStdString();
    EXPECT_EQ((*run.document)["stage"], "load_desktop_account");
    EXPECT_EQ((*run.document)["error"], "Bad state: unsupported cloud smoke kernel: claude_code");
}

TEST_F(SelfTestProgramTest, CodexFindsTheProgramNamedByTheEnvironmentAndReportsASignedOutAccount)
{
    const FakeCodexAppServer server(QStringLiteral(R"({"expect":"initialize"}
{"reply":{"result":{"userAgent":"fake"}}}
{"expect":"initialized"}
{"expect":"account/read"}
{"reply":{"result":{"account":null}}}
{"expect":"account/read"}
{"reply":{"result":{"account":null}}}
)"));
    QList<std::pair<QString, QString>> variables{{"KELVRA_HEADLESS_SMOKE_TEST", "DESKTOP_CODEX"},
                                                 {"KELVRA_HEADLESS_RESULT_PATH", resultPath},
                                                 {"KELVRA_CODEX_PATH", FakeCodexAppServer::program()},
                                                 {"KELVRA_CODEX_HOME", folder.filePath(QStringLiteral("codex"))}};
    const EnvironmentMap fakeVariables = server.variables();
    for (auto it = fakeVariables.cbegin(); it != fakeVariables.cend(); ++it)
        variables.append({it.key(), it.value()});
    const SelfTestRun run = start(variables);

    EXPECT_EQ(run.exitCode, 1) << run.output.toStdString();
    ASSERT_TRUE(run.document) << run.output.toStdString();
    EXPECT_EQ((*run.document)["stage"], "read_codex_account");
    EXPECT_EQ((*run.document)["executable"], FakeCodexAppServer::program().toStdString());
    EXPECT_EQ((*run.document)["health_check_passed"], true);
    EXPECT_EQ((*run.document)["signed_in"], false);
    EXPECT_EQ((*run.document)["error"], "Bad state: codex_account_not_signed_in");
}

// Here the user's credential store cannot be reached (no session bus), so the
// stored configuration cannot be read: the test fails in its first stage and
// still writes its document. The stream switch set as well loses to it.
TEST_F(SelfTestProgramTest, KernelFixesWithoutItsStoredConfigurationEndsInTheFirstStage)
{
    const SelfTestRun run = start({{"KELVRA_HEADLESS_SMOKE_TEST", "desktop_kernel_fixes"},
                                   {"KELVRA_DESKTOP_STREAM_SMOKE_TEST", "desktop_to_backend"},
                                   {"KELVRA_HEADLESS_RESULT_PATH", resultPath}});

    EXPECT_EQ(run.exitCode, 1) << run.output.toStdString();
    ASSERT_TRUE(run.document) << run.output.toStdString();
    EXPECT_EQ(jsonKeys(*run.document), (QStringList{"ok", "error", "isolated_session_count", "isolated_sessions_cleaned", "stage",
                                 "finished_at"}))
        << run.document->dump(2);
    EXPECT_EQ(run.document->value("ok", Json()), false);
    EXPECT_EQ(run.document->value("stage", Json()), "read_configuration");
    EXPECT_TRUE(json::text(*run.document, "error").startsWith(QStringLiteral("Cannot read credential")))
        << run.document->dump(2);
    EXPECT_EQ(run.document->value("isolated_session_count", Json()), 0);
    EXPECT_EQ(run.document->value("isolated_sessions_cleaned", Json()), true);
}

TEST_F(SelfTestProgramTest, KernelFixesWithAnEmptyResultPathCannotWriteItsDocument)
{
    const SelfTestRun run = start({{"KELVRA_HEADLESS_SMOKE_TEST", "desktop_kernel_fixes"},
                                   {"KELVRA_HEADLESS_RESULT_PATH", ""}});

    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.output.contains("[self-test] result write failed: ")) << run.output.toStdString();
}

TEST_F(SelfTestProgramTest, StreamWithoutASignInWritesItsFailureDocument)
{
    const SelfTestRun run = start({{"KELVRA_DESKTOP_STREAM_SMOKE_TEST", " Desktop_To_Backend "},
                                   {"KELVRA_DESKTOP_STREAM_SMOKE_RESULT_PATH", resultPath}});

    EXPECT_EQ(run.exitCode, 1) << run.output.toStdString();
    ASSERT_TRUE(run.document) << run.output.toStdString();
    QStringList keys;
    for (const auto &[key, value] : run.document->items())
        keys << QString::fromStdString(key);
    EXPECT_EQ(keys, (QStringList{"ok", "stage", "error", "elapsed_ms", "faults", "started_at", "finished_at",
                                 "isolated_session_cleaned"}));
    EXPECT_EQ((*run.document)["stage"], "load_desktop_account");
    EXPECT_EQ((*run.document)["error"], "Bad state: desktop_login_required");
    EXPECT_EQ((*run.document)["faults"]["attempts"], 0);
    EXPECT_EQ((*run.document)["isolated_session_cleaned"], false);
}

TEST_F(SelfTestProgramTest, VoiceReportsItsFirstFailureAndWritesOnlyWhenAskedTo)
{
    const QString speech = folder.write(QStringLiteral("speech.pcm"), QByteArray(3200, '\x01'));
    const SelfTestRun withoutSignIn = start({{"KELVRA_HEADLESS_SMOKE_TEST", " Desktop_Voice "},
                                             {"KELVRA_HEADLESS_VOICE_PCM", speech},
                                             {"KELVRA_HEADLESS_RESULT_PATH", resultPath}});
    EXPECT_EQ(withoutSignIn.exitCode, 1) << withoutSignIn.output.toStdString();
    ASSERT_TRUE(withoutSignIn.document) << withoutSignIn.output.toStdString();
    EXPECT_EQ((*withoutSignIn.document)["stage"], "load_desktop_voice_test");
    EXPECT_EQ((*withoutSignIn.document)["error"], "Bad state: desktop_login_required");

    ASSERT_TRUE(QFile::remove(resultPath));
    const SelfTestRun withoutPath = start({{"KELVRA_HEADLESS_SMOKE_TEST", "desktop_voice"},
                                           {"KELVRA_HEADLESS_RESULT_PATH", "  "}});
    EXPECT_EQ(withoutPath.exitCode, 1) << withoutPath.output.toStdString();
    EXPECT_FALSE(withoutPath.document);
}

TEST_F(SelfTestProgramTest, AnUnwritableResultEndsWithOneLineAndCodeOne)
{
    QFile blocker(folder.filePath(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    resultPath = folder.filePath(QStringLiteral("blocker/cloud.json"));
    const SelfTestRun run = start({{"KELVRA_HEADLESS_SMOKE_TEST", "cloud_development"},
                                   {"KELVRA_HEADLESS_RESULT_PATH", resultPath}});

    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.output.contains("[self-test] result write failed: ")) << run.output.toStdString();
}

} // namespace
