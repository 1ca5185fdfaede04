#pragma once

#include "main/app_context.h"
#include "main/program_roots.h"
#include "services/cloud/auth_service.h"

#include "core/environment.h"
#include "core/path_style.h"
#include "models/codex_runtime_layout.h"
#include "services/codex_runtime/codex_runtime_store.h"
#include "services/desktop/runtime_paths.h"
#include "services/execution_host/execution_host_config.h"

#include "real_agent_install.h"
#include "real_codex_fixture.h"

#include "support/dev_cloud_process.h"
#include "support/environment_override.h"
#include "support/event_loop.h"
#include "support/map_keychain.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <optional>
#include <vector>

// The pinned real Codex package as the runtime the program's updater would
// have installed and activated, in the runtime root of the environment: its
// files, linked, with the install receipt beside them. The receipt is
// written through the test's folder, which holds the root.
inline void installCodexAsManagedRuntime(const QString &executable, const TempDir &folder)
{
    const QDir package(QFileInfo(executable).absolutePath() + QStringLiteral("/.."));
    const QString version = requiredCodexVersion();
    const QString root = RuntimePaths::codexRuntimeRootFor(currentEnvironment(), hostPathStyle());
    const QString installed = root + QStringLiteral("/versions/") + version;
    ASSERT_TRUE(QDir().mkpath(installed));
    for (const QString &entry : package.entryList(QDir::AllEntries | QDir::NoDotAndDotDot))
        ASSERT_TRUE(QFile::link(package.absoluteFilePath(entry), installed + QLatin1Char('/') + entry));
    const Json receipt{{"schema", 1},
                       {"version", version.toStdString()},
                       {"executable", CodexRuntimeLayout::host().executablePath.toStdString()}};
    folder.write(QDir(folder.path()).relativeFilePath(installed + QStringLiteral("/.installed.json")),
                 QByteArray::fromStdString(receipt.dump()));
    waitForTask(CodexRuntimeStore(root).activate(version));
}

// The program as a user runs it, on one machine: the development cloud as a
// real server on 127.0.0.1, the real Codex program installed as the runtime
// the program's updater would have activated, whose only provider is the
// cloud's model gateway, and a home, data folders and environment of the
// test's own. A test makes the program's roots (or its whole frame) over
// contextOptions(), and ends them before this fixture's TearDown runs.
class RealProgramFixture : public RealCodexFixture {
protected:
    void SetUp() override
    {
        RealCodexFixture::SetUp();
        if (IsSkipped())
            return;
        cloud = std::make_unique<DevCloudProcess>(QStringList{QStringLiteral("--data"), cloudData()});
        ASSERT_TRUE(cloud->start()) << cloud->error().toStdString();
        // Found before the environment below moves the cache folder.
        claude = realClaudeAcp();
        // The program's Codex is the real one, with a home whose only
        // provider is the cloud's model gateway; nothing of the machine's
        // own accounts, proxies or home folder reaches it.
        folder.write(QStringLiteral("codex-home/config.toml"), fakeProviderConfig(cloud->url()));
        EnvironmentMap environment = machineIndependentEnvironment();
        environment.insert({
            {QStringLiteral("KELVRA_CODEX_PATH"), executable},
            {QStringLiteral("KELVRA_CODEX_HOME"), codexHome()},
            {QStringLiteral("KELVRA_CODEX_LEGACY_HOME"), codexHome()},
            {QStringLiteral("CODEX_HOME"), QString()},
            {QStringLiteral("HOME"), home()},
            {QStringLiteral("XDG_DATA_HOME"), home() + QStringLiteral("/data")},
            {QStringLiteral("XDG_CONFIG_HOME"), home() + QStringLiteral("/config")},
            {QStringLiteral("XDG_CACHE_HOME"), home() + QStringLiteral("/cache")},
            {QStringLiteral("FAKE_API_KEY"), QStringLiteral("fake-key")},
            // Claude Code as the development setup runs it: no update
            // checks, no traffic beside the model's, no key or address of
            // the machine's own.
            {QStringLiteral("ANTHROPIC_BASE_URL"), QString()},
            {QStringLiteral("ANTHROPIC_API_KEY"), QString()},
            {QStringLiteral("ANTHROPIC_AUTH_TOKEN"), QString()},
            {QStringLiteral("CLAUDE_CONFIG_DIR"), home() + QStringLiteral("/.claude")},
            {QStringLiteral("DISABLE_AUTOUPDATER"), QStringLiteral("1")},
            {QStringLiteral("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"), QStringLiteral("1")},
            {QStringLiteral("IS_SANDBOX"), QStringLiteral("1")},
        });
        if (claude.entry.isAvailable()) {
            environment.insert(QStringLiteral("TOVIRA_NODE_PATH"), claude.node);
            environment.insert(QStringLiteral("TOVIRA_CLAUDE_ACP_PATH"), claude.entry.path);
            environment.insert(QStringLiteral("TOVIRA_CLAUDE_PATH"), QString());
        }
        for (auto it = environment.cbegin(); it != environment.cend(); ++it) {
            const QByteArray &name = m_names.emplace_back(it.key().toUtf8());
            m_environment.push_back(std::make_unique<EnvironmentOverride>(
                name.constData(), it.value().isEmpty() ? std::nullopt : std::optional(it.value().toUtf8())));
        }
        installManagedCodexRuntime();
    }

    // The model's next reply streams "tick " every 50 ms for longer than any
    // wait of a test, so the turn runs until something cuts it.
    DevCloudAnswer scriptEndlessReply()
    {
        Json pieces = Json::array();
        for (int i = 0; i < int(2 * kRealWatchdog / std::chrono::milliseconds(50)); ++i)
            pieces.push_back("tick ");
        return cloud->admin(
            "POST", QStringLiteral("/devcloud/model-script"),
            Json{{"replies", Json::array({Json{{"kind", "slow_text"}, {"deltas", pieces}, {"interval_ms", 50}}})}});
    }

    // The program's roots must be gone by now.
    void TearDown() override
    {
        if (cloud) {
            // A cloud started again within the test shares the home folder.
            cloud.reset();
            // Every agent the program started ended with it. A short account
            // query (Claude Code's "auth status", bounded by its own time
            // limit) may still be finishing: it is not an agent.
            waitUntil([&] { return processesWithHome(home()).isEmpty(); }, std::chrono::seconds(20));
            const QList<qint64> left = processesWithHome(home());
            QStringList commands;
            for (const qint64 pid : left) {
                QFile line(QStringLiteral("/proc/%1/cmdline").arg(pid));
                commands << (line.open(QIODevice::ReadOnly) ? QString::fromUtf8(line.readAll().replace('\0', ' ')) : QString());
            }
            EXPECT_TRUE(left.isEmpty()) << commands.join(QStringLiteral("; ")).toStdString();
        }
        m_environment.clear();
    }

    // The program's options over this machine's folders and the cloud.
    AppContextOptions contextOptions() const
    {
        AppContextOptions options;
        // The data folder of the environment: where the program keeps its
        // account databases and where its Codex launcher finds its runtimes.
        options.applicationSupportRoot = supportRoot();
        options.preferencesFile = folder.filePath(QStringLiteral("data/preferences.json"));
        options.diagnosticLogFolder = folder.filePath(QStringLiteral("logs"));
        options.documentsFolder = folder.filePath(QStringLiteral("documents"));
        options.cloudBaseUrl = cloud->url();
        options.keychain = keychain;
        options.executionHost = ExecutionHostConfig{};
        return options;
    }

    QString home() const { return folder.filePath(QStringLiteral("home")); }
    QString supportRoot() const { return home() + QStringLiteral("/data"); }
    QString cloudData() const { return folder.filePath(QStringLiteral("cloud.db")); }

    void installManagedCodexRuntime() { installCodexAsManagedRuntime(executable, folder); }

    // A session's turns as the cloud keeps them.
    std::vector<Json> cloudTurnsOf(const QString &sessionId)
    {
        const Json state = cloud->state();
        std::vector<Json> turns;
        for (const Json &turn : state["turns"]) {
            if (json::text(turn, "session_id") == sessionId)
                turns.push_back(turn);
        }
        return turns;
    }

    // The program's roots over contextOptions(), started and signed in as
    // the cloud's account, with this desktop's worker registered.
    void startSignedInRoots()
    {
        roots = std::make_unique<ProgramRoots>(contextOptions());
        waitForTask(roots->start(), kRealWatchdog);
        ASSERT_EQ(waitForTask(context().auth().login(cloud->account(), cloud->password()), kRealWatchdog), std::nullopt);
        ASSERT_TRUE(waitUntil([&] { return context().account() != nullptr; }, kRealWatchdog));
        ASSERT_TRUE(waitUntil([&] { return !cloud->state()["workers"].empty(); }, kRealWatchdog));
    }

    // Ends what startSignedInRoots() started; a test's TearDown calls it
    // before this fixture's.
    void stopRoots()
    {
        if (roots) {
            EXPECT_EQ(waitForError(roots->stop(), kRealWatchdog), std::nullopt);
            roots.reset();
        }
    }

    AppContext &context() const { return roots->context(); }

    std::unique_ptr<ProgramRoots> roots;
    std::unique_ptr<DevCloudProcess> cloud;
    RealClaudeAcp claude;
    std::shared_ptr<MapKeychain> keychain = std::make_shared<MapKeychain>();

private:
    std::list<QByteArray> m_names;
    std::vector<std::unique_ptr<EnvironmentOverride>> m_environment;
};
