#pragma once

#include "core/json.h"
#include "core/lifetime.h"
#include "platform/program_invocation.h"
#include "services/execution_host/attached_host.h"
#include "services/execution_host/worker/worker_command.h"

#include <QtCore/QString>
#include <QtCore/QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>

class HostOpenCodeRuntime;
class HostSkillMaterials;
class ProcessRunner;
struct CodexExecServerSnapshot;

// What a cloud machine's maintenance works with. Every member is optional:
// without it the process's own value is used.
struct CloudMachineRuntimeOptions {
    // The image's runtime folder and the name of its staging script in it.
    QString runtimeRoot{};
    QString stagingScriptName{};
    std::function<ProgramInvocation(const QString &script, const QString &installer, const QString &sha256,
                                    const QString &runtimeRoot)>
        stagingInvocation{};
    // Runs the staging script; real child processes on the host's clock
    // when none. Not owned.
    ProcessRunner *processRunner = nullptr;
    // The application's data folder, created when missing.
    std::function<QString()> dataFolder{};
    // The hosts an installer may come from: the cloud API's own and the
    // alternative download host.
    QString cloudApiHost{};
    QString alternativeDownloadHost{};
    // Gives the installer's path once its bytes match the hash.
    std::function<QCoro::Task<QString>(QString installer, QString sha256, QUrl url)> download{};
    // The OpenCode server's version text; empty when it cannot be read.
    std::function<QCoro::Task<QString>()> openCodeVersion{};
    std::function<QCoro::Task<CodexExecServerSnapshot>()> execServerSnapshot{};
    // "<version>+<build>".
    QString appVersion{};
};

// A cloud machine's own upkeep, on behalf of the execution host: the storage
// report it sends the cloud, recovery of its OpenCode runtime, and staging
// of a new version of the desktop application through the image's script.
class CloudMachineRuntime {
public:
    static constexpr std::chrono::seconds kReportTimeout{20};
    static constexpr std::chrono::seconds kStagingTimeout{120};
    static constexpr const char *kStagedMarker = "KELVRA_NATIVE_UPDATE_SCHEDULED";
    static constexpr const char *kAlternativeDownloadHost = "downloads.tovira.app";

    CloudMachineRuntime(std::shared_ptr<HostSkillMaterials> skillMaterials, CloudMachineRuntimeOptions options = {});
    ~CloudMachineRuntime();
    CloudMachineRuntime(const CloudMachineRuntime &) = delete;
    CloudMachineRuntime &operator=(const CloudMachineRuntime &) = delete;

    // Called once by the host's constructor: its shared state, valid while
    // the token lives.
    void attachHost(ExecutionHostState &state, LifetimeToken hostAlive);
    // The OpenCode bindings and servers that a recovery stops; held weakly,
    // as their owner holds the workspace that holds this.
    void attachOpenCode(std::weak_ptr<HostOpenCodeRuntime> openCode);

    // Only on a running cloud machine with a worker id. Never raises: a
    // refusal or failure becomes a host log line.
    QCoro::Task<void> reportCloudStorage();
    // "restart_runtime", "stop_active" or "clear_cache" (trimmed, any case):
    // gives the action. FormatError "unsupported cloud recovery action" for
    // any other.
    QCoro::Task<QString> handleCloudRecovery(QString action);
    // Gives the staging script's marker. FormatError "native update URL is
    // not approved" or "native update SHA-256 is invalid"; StateError "cloud
    // runtime update script is missing" or "cloud runtime update staging
    // failed"; TimeoutError after 120 s; a download's own failure.
    QCoro::Task<QString> stageNativeUpdate(WorkerCommand command);

    // https, no port but 443, no user, query or fragment, and a setup path
    // of one of the two approved hosts.
    bool isApprovedInstallerUrl(const QUrl &url) const;

private:
    QCoro::Task<void> sendStorageReport();
    QCoro::Task<void> stopOpenCode();
    QString dataFolder() const;

    std::shared_ptr<HostSkillMaterials> m_skillMaterials;
    CloudMachineRuntimeOptions m_options;
    std::weak_ptr<HostOpenCodeRuntime> m_openCode;
    std::unique_ptr<ProcessRunner> m_ownRunner;
    AttachedHost m_host;
    Lifetime m_lifetime;
};
