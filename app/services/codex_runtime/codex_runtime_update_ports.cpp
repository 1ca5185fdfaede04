/*
 * Connects the runtime updater's ports to the real store and kernel manager, and tries a runtime
 * out by talking to its app server. The two adapters only forward: the task of the store or the
 * manager is handed back as it is, so its errors reach the updater unchanged. The trial stands
 * apart from both. It starts a child process of its own, sends its requests in a fixed order and
 * closes the client whatever the answer was.
 */
#include "services/codex_runtime/codex_runtime_update_ports.h"

#include "agent_kernel/codex/codex_kernel_adapter.h"
#include "agent_kernel/codex/codex_kernel_manager.h"
#include "agent_kernel/codex/codex_process_launcher.h"
#include "agent_kernel/codex/codex_rpc_client.h"
#include "agent_kernel/codex/process_codex_rpc_transport.h"
#include "models/codex_runtime_manifest.h"

#include <nlohmann/json.hpp>

using namespace std::chrono_literals;

StoreCodexRuntimeInstallations::StoreCodexRuntimeInstallations(CodexRuntimeStore store)
    : m_store(std::move(store))
{
}

QCoro::Task<void> StoreCodexRuntimeInstallations::initialize()
{
    return m_store.initialize();
}

QCoro::Task<QString> StoreCodexRuntimeInstallations::currentVersion(QString applicationFolder)
{
    return m_store.currentVersion(std::move(applicationFolder));
}

QCoro::Task<void> StoreCodexRuntimeInstallations::retainOnlySelected(QString applicationFolder)
{
    return m_store.retainOnlySelected(std::move(applicationFolder));
}

QString StoreCodexRuntimeInstallations::downloadsDirectory() const
{
    return m_store.downloadsDirectory();
}

QString StoreCodexRuntimeInstallations::updateStateFile() const
{
    return m_store.updateStateFile();
}

QString StoreCodexRuntimeInstallations::versionDirectory(const QString &version) const
{
    return m_store.versionDirectory(version);
}

QCoro::Task<bool> StoreCodexRuntimeInstallations::isInstalled(CodexRuntimeManifest manifest)
{
    return m_store.isInstalled(std::move(manifest));
}

QCoro::Task<QString> StoreCodexRuntimeInstallations::installStaged(CodexRuntimeManifest manifest, QString archiveFile)
{
    return m_store.installStaged(std::move(manifest), std::move(archiveFile));
}

QCoro::Task<void> StoreCodexRuntimeInstallations::activate(QString version)
{
    return m_store.activate(std::move(version));
}

QCoro::Task<QString> StoreCodexRuntimeInstallations::rollback(QString failedVersion)
{
    return m_store.rollback(std::move(failedVersion));
}

// Keeps a reference only, so the manager must outlive the gate.
ManagerCodexRuntimeKernelGate::ManagerCodexRuntimeKernelGate(CodexKernelManager &manager)
    : m_manager(manager)
{
}

QCoro::Task<bool> ManagerCodexRuntimeKernelGate::runIdleRuntimeMaintenance(std::function<QCoro::Task<void>()> action)
{
    return m_manager.runIdleRuntimeMaintenance(std::move(action));
}

bool ManagerCodexRuntimeKernelGate::isSignedIn() const
{
    return m_manager.accountStatus().state == KernelAccountState::signedIn;
}

QCoro::Task<QList<KernelModelOption>> ManagerCodexRuntimeKernelGate::listModels()
{
    return m_manager.adapter().listModels();
}

QCoro::Task<bool> probeCodexAppServer(QString executable, QString clientVersion, bool signedIn)
{
    // Declared outside the try block because the client is closed after it: C++ allows no co_await
    // inside a catch handler.
    std::unique_ptr<CodexRpcClient> client;
    bool passed = false;
    try {
        CodexProcessLauncher launcher;
        launcher.executable = executable;
        std::shared_ptr<ProcessCodexRpcTransport> transport = co_await launcher.launch();
        client = std::make_unique<CodexRpcClient>(std::move(transport));
        co_await client->initialize(clientVersion);
        Json accountParams = Json::object();
        accountParams["refreshToken"] = false;
        const JsonValue account = co_await client->requestWithTimeout(QStringLiteral("account/read"),
                                                                      JsonObject(accountParams), 15s);
        const Json *accountValue = account.json().is_object() ? json::member(account.json(), "account") : nullptr;
        // Signed out, the account answer does not matter and the models are asked for at once.
        // Signed in, a missing or null "account" skips the second request and leaves passed at
        // false.
        if (!signedIn || (accountValue && !accountValue->is_null())) {
            Json modelParams = Json::object();
            modelParams["includeHidden"] = false;
            modelParams["limit"] = 1;
            const JsonValue models = co_await client->requestWithTimeout(QStringLiteral("model/list"),
                                                                         JsonObject(modelParams), 20s);
            // An empty array passes too: what counts is that the server answers in the right form,
            // not that it offers a model.
            const Json *data = models.json().is_object() ? json::member(models.json(), "data") : nullptr;
            passed = data && data->is_array();
        }
    } catch (const std::exception &) {
        // Any failure of the trial is its answer: the runtime does not work.
        passed = false;
    }
    // Null when the launch itself failed. After a failed handshake or request the client exists
    // and is closed here like after a passed trial.
    if (client) {
        try {
            co_await client->close();
        } catch (const std::exception &) {
            // The trial's answer stands; the child ends with its transport.
        }
    }
    co_return passed;
}
