#pragma once

#include "real_agent_install.h"

#include "agent_kernel/codex/codex_process_launcher.h"
#include "core/environment.h"

#include "support/event_loop.h"
#include "devcloud/fake_model_server.h"
#include "support/temp_dir.h"

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QString>

#include <gtest/gtest.h>

#include <chrono>

// The real program starts in about a second; the bound only stops a broken
// run from hanging.
inline constexpr std::chrono::milliseconds kRealWatchdog = 60s;

inline const QByteArray kQuietConfig = "suppress_unstable_features_warning = true\n";

// Codex set up to call the fake model server, failing at once instead of
// retrying a failed call. `extra` is appended as is (feature tables).
inline QByteArray fakeProviderConfig(const QString &serverUrl, const QByteArray &extra = {})
{
    return kQuietConfig + R"(model = "fake-model"
model_provider = "fake"

[model_providers.fake]
name = "fake"
base_url = ")" + serverUrl.toUtf8()
           + R"(/v1"
wire_api = "responses"
env_key = "FAKE_API_KEY"
request_max_retries = 0
stream_max_retries = 0
)" + extra;
}

inline QByteArray fakeProviderConfig(const FakeModelServer &server, const QByteArray &extra = {})
{
    return fakeProviderConfig(server.url(), extra);
}

// Codex set up as scripts/run-app sets it up: the fake model server is a
// provider that takes Codex's own login (`codex login --with-api-key`) as
// OpenAI's does, over streamed HTTPS only. OpenAI's own provider tries the
// Responses API over a WebSocket first and reconnects five times before it
// falls back. The model may ask the user a question (the approval cue).
inline QByteArray signedInProviderConfig(const QString &serverUrl)
{
    return kQuietConfig + R"(model_provider = "devcloud"

[model_providers.devcloud]
name = "Development cloud"
base_url = ")" + serverUrl.toUtf8()
           + R"(/v1"
wire_api = "responses"
requires_openai_auth = true
supports_websockets = false

[features]
default_mode_request_user_input = true
)";
}

// Stores a key of no value the way a user signs Codex in with one (its own
// `login --with-api-key`), in the given Codex home; with the provider of
// signedInProviderConfig() Codex then reports an account and lists models.
inline void signInCodex(const QString &executable, const QString &codexHome, const QString &home)
{
    QProcess login;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("CODEX_HOME"), codexHome);
    environment.insert(QStringLiteral("HOME"), home);
    login.setProcessEnvironment(environment);
    login.setProcessChannelMode(QProcess::MergedChannels);
    login.start(executable, {QStringLiteral("login"), QStringLiteral("--with-api-key")});
    ASSERT_TRUE(login.waitForStarted());
    login.write("fake-key\n");
    login.closeWriteChannel();
    ASSERT_TRUE(login.waitForFinished(int(std::chrono::milliseconds(kRealWatchdog).count())));
    ASSERT_EQ(login.exitCode(), 0) << login.readAll().toStdString();
}

// Text a piece every 50 ms for twice the watchdog: the stream ends when the
// client cuts it, never on its own while a test waits, however slow the
// machine.
inline FakeModelReply textUntilCut()
{
    const auto pieces = int(2 * kRealWatchdog / 50ms);
    return FakeModelReply::slowText(QStringList(pieces, QStringLiteral("tick ")), 50ms);
}

// The child's environment apart from what the test sets: nothing of the
// machine's proxies, OpenAI account or Codex key. The fake servers listen on
// the loopback address, which no proxy may stand in front of.
inline EnvironmentMap machineIndependentEnvironment()
{
    EnvironmentMap environment;
    for (const QString &name : currentEnvironment().keys()) {
        if (name.startsWith(QLatin1String("OPENAI_"), Qt::CaseInsensitive))
            environment.insert(name, QString());
    }
    environment.insert(QStringLiteral("CODEX_API_KEY"), QString());
    for (const char *proxy : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "FTP_PROXY"}) {
        environment.insert(QString::fromLatin1(proxy), QString());
        environment.insert(QString::fromLatin1(proxy).toLower(), QString());
    }
    const QString loopback = QStringLiteral("127.0.0.1,localhost");
    environment.insert(QStringLiteral("NO_PROXY"), loopback);
    environment.insert(QStringLiteral("no_proxy"), loopback);
    return environment;
}

// The installed Codex binary of the required version (skipping the test
// without it), a Codex home and a working folder of the test, and a launcher
// that starts the binary with that home and nothing of the machine's own
// Codex, home folder or network settings.
class RealCodexFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        const RealAgentProgram codex = realCodexProgram();
        if (!codex.isAvailable())
            GTEST_SKIP() << codex.unavailableReason.toStdString();
        executable = codex.path;
        QDir().mkpath(workFolder());
    }

    QString codexHome() const { return folder.filePath(QStringLiteral("codex-home")); }
    QString workFolder() const { return folder.filePath(QStringLiteral("work")); }

    // Writes the home's config.toml and gives the launcher for it.
    CodexProcessLauncher launcherWithConfig(const QByteArray &config)
    {
        folder.write(QStringLiteral("codex-home/config.toml"), config);
        CodexProcessLauncher launcher;
        launcher.executable = executable;
        launcher.environment = machineIndependentEnvironment();
        launcher.environment.insert({
            {QStringLiteral("KELVRA_CODEX_HOME"), codexHome()},
            {QStringLiteral("KELVRA_CODEX_LEGACY_HOME"), codexHome()},
            {QStringLiteral("CODEX_HOME"), QString()},
            {QStringLiteral("HOME"), folder.filePath(QStringLiteral("home"))},
            {QStringLiteral("XDG_DATA_HOME"), folder.filePath(QStringLiteral("home/data"))},
            {QStringLiteral("XDG_CONFIG_HOME"), folder.filePath(QStringLiteral("home/config"))},
            {QStringLiteral("XDG_CACHE_HOME"), folder.filePath(QStringLiteral("home/cache"))},
            {QStringLiteral("FAKE_API_KEY"), QStringLiteral("fake-key")},
        });
        return launcher;
    }

    TempDir folder;
    QString executable;
};
