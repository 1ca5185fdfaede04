#pragma once

#include "core/broadcast.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/lifetime.h"
#include "core/single_flight.h"
#include "models/client_update_signal.h"
#include "models/codex_runtime_layout.h"
#include "models/codex_runtime_manifest.h"
#include "models/codex_runtime_release_key.h"
#include "services/codex_runtime/codex_runtime_release_source.h"
#include "services/codex_runtime/codex_runtime_update_ports.h"
#include "services/codex_runtime/codex_runtime_update_snapshot.h"
#include "services/cloud/routes/api_profile_routes.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <array>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

class AgentDiagnosticLogService;
class ApiService;
class CodexKernelManager;
class CodexModelOptionsSink;
class DeviceRegistryService;

// What the runtime updater is made of. The production parts come from
// CodexRuntimeUpdateService::create; tests put fakes in their place.
struct CodexRuntimeUpdateOptions {
    std::unique_ptr<CodexRuntimeReleaseSource> source;
    std::unique_ptr<CodexRuntimeInstallations> installations;
    std::unique_ptr<CodexRuntimeKernelGate> kernel;
    // Not owned; outlives the updater.
    CodexModelOptionsSink *modelOptions = nullptr;
    AgentDiagnosticLogService *diagnosticLog = nullptr;
    Clock *clock = nullptr;
    CodexRuntimeProbe probe = probeCodexAppServer;
    // Sends one report of a signed runtime; none sends nothing. The updater
    // fills everything but the device id.
    std::function<QCoro::Task<void>(api_routes::CodexRuntimeUpdateReport)> report = {};
    // Asked once, on the first start or check.
    std::function<QString()> applicationVersion = {};
    // The folder of the running program, whose shipped runtime counts too.
    QString applicationFolder = {};
    // The runtime-update notices of the cloud; none listens to nothing.
    Broadcast<CodexRuntimeUpdateSignal> *signals = nullptr;
    CodexRuntimeLayout layout = CodexRuntimeLayout::host();
    // The key that signed manifests restored from the state file must verify
    // with.
    QString releaseKey = builtInCodexRuntimeReleaseKey();
    // Whole minutes from -60 to 60 added to the daily check's 24 hours; the
    // secure random source when none is given.
    std::function<int()> dailyJitterMinutes = {};
};

// Keeps the managed Codex runtime current with the newest stable official
// release: looks for it, has the source prepare it, installs it into the
// runtime store, switches to it only through the kernel's idle maintenance,
// tries it out and rolls back when the trial fails. Its progress is a
// snapshot for the settings page; "update-state.json" in the runtime root
// carries a pending installation and the retry schedule across restarts.
//
// One per process, held by the composition root. Everything runs on the
// event loop; start, check and activation are each single-flight.
class CodexRuntimeUpdateService {
public:
    static constexpr char kComponent[] = "codex.runtime_update";
    static constexpr std::array<std::chrono::seconds, 4> kRetrySchedule{
        std::chrono::seconds(600), std::chrono::seconds(3600), std::chrono::seconds(21600),
        std::chrono::seconds(86400)};
    static constexpr std::chrono::seconds kFirstCheckDelay{30};
    static constexpr std::chrono::seconds kIdlePollInterval{2};
    static constexpr std::chrono::hours kDailyInterval{24};

    explicit CodexRuntimeUpdateService(CodexRuntimeUpdateOptions options);
    ~CodexRuntimeUpdateService();
    CodexRuntimeUpdateService(const CodexRuntimeUpdateService &) = delete;
    CodexRuntimeUpdateService &operator=(const CodexRuntimeUpdateService &) = delete;

    // The updater of the application: the official source with its own
    // client, the store at the Codex runtime root (the data folder's
    // "Runtime/Codex" unless given), the process's kernel manager, reports
    // through the cloud client with this device's id.
    static std::unique_ptr<CodexRuntimeUpdateService> create(ApiService &api, DeviceRegistryService &devices,
                                                             CodexKernelManager &manager,
                                                             CodexModelOptionsSink &modelOptions,
                                                             AgentDiagnosticLogService &diagnosticLog, Clock &clock,
                                                             QString runtimeRoot = {});

    // Restores the state, prunes old runtimes, resumes a pending activation
    // and arms the timers (first check after 30 s, then daily). Completes at
    // once when disposed or already started; a failure is raised and leaves
    // no timer armed.
    QCoro::Task<void> start();
    // One check for a newer release, with everything it leads to. While a
    // check runs, every call shares it, whatever its `manual` flag. A manual
    // check ignores the retry window. Only a failure before the release is
    // asked for (the store or the version) is raised; later ones end in
    // retryWait.
    QCoro::Task<void> checkNow(bool manual = false);
    // Cancels the timers and the subscription and closes the source;
    // afterwards nothing starts and nobody is notified.
    void dispose();

    const CodexRuntimeUpdateSnapshot &snapshot() const { return m_snapshot; }
    // Every change of the snapshot, inside the change.
    Broadcast<CodexRuntimeUpdateSnapshot> &changes() { return m_changes; }

private:
    struct SavedState;

    QCoro::Task<void> runStart();
    QCoro::Task<void> runCheck(bool manual);
    QCoro::Task<void> runCheckPhases(bool manual);
    QCoro::Task<void> activate();
    QCoro::Task<void> runActivation();
    QCoro::Task<void> activationStep(CodexRuntimeManifest manifest);
    QCoro::Task<void> finishActivation(CodexRuntimeManifest manifest);
    QCoro::Task<void> stageArchive(CodexRuntimeManifest manifest, QString currentVersion);

    void restoreState();
    SavedState readSavedState() const;
    void writeState(std::optional<qint64> retryAttempt = std::nullopt);
    void setSnapshot(const CodexRuntimeUpdateSnapshot &snapshot, bool notify = true);
    void readApplicationVersion();

    // Snapshot retryWait with the wait of this attempt; writes the next
    // attempt. Gives the retry time.
    DateTime enterRetryWait(qint64 attempt, const QString &current, const QString &target, const QString &code);
    QCoro::Task<void> scheduleManifestCheckRetry(QString currentVersion, QString code);
    QCoro::Task<void> scheduleManifestRetry(CodexRuntimeManifest manifest, QString code);
    void armRetryTimer(const DateTime &at);
    void armDailyTimer();
    void startDetachedCheck(const QString &event);
    QCoro::Task<void> report(CodexRuntimeManifest manifest, QString state, QString code);
    QString classify(const std::exception_ptr &failure) const;

    void record(const QString &event, const Json &fields, const QString &level = QStringLiteral("info"));
    void recordFailure(const QString &event, const Json &fields, const std::exception_ptr &failure);

    CodexRuntimeUpdateOptions m_options;
    AgentDiagnosticLogService &m_log;
    Clock &m_clock;
    std::optional<QString> m_applicationVersion;

    CodexRuntimeUpdateSnapshot m_snapshot;
    Broadcast<CodexRuntimeUpdateSnapshot> m_changes{BroadcastDelivery::synchronous};
    std::optional<CodexRuntimeManifest> m_pending;
    QString m_officialIntegrity;
    // The failed trial of the activation under way, if it failed.
    std::exception_ptr m_probeFailure;

    ClockTimer m_firstCheckTimer;
    ClockTimer m_dailyTimer;
    ClockTimer m_retryTimer;
    ClockTimer m_idlePollTimer;
    BroadcastSubscription m_signalSubscription;

    SingleFlight<void> m_startFlight;
    SingleFlight<void> m_checkFlight;
    SingleFlight<void> m_activationFlight;
    bool m_started = false;
    bool m_disposed = false;
    bool m_resetPending = false;

    Lifetime m_lifetime;
};
