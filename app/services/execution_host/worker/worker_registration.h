#pragma once

#include "agent_kernel/ai_kernel.h"
#include "agent_kernel/kernel_model_option.h"
#include "core/broadcast.h"
#include "core/clock.h"
#include "core/lifetime.h"
#include "core/single_flight.h"
#include "services/execution_host/execution_host_neighbours.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>

class ExecutionHostState;

// What the host knows about the local Codex kernel at one moment.
struct CodexCatalogSnapshot {
    // The executable was found and its version query ran.
    bool codex = false;
    // "logged_in", "logged_out" or "error".
    QString authState = QStringLiteral("logged_out");
    // The trimmed output of "--version"; "" when it failed.
    QString runtimeVersion{};
    // Empty unless signed in.
    QList<KernelModelOption> catalog{};

    friend bool operator==(const CodexCatalogSnapshot &, const CodexCatalogSnapshot &) = default;
};

// The models of the user's own endpoint.
struct UserApiCatalogSnapshot {
    QString authState = QStringLiteral("logged_out");
    QList<KernelModelOption> catalog{};

    friend bool operator==(const UserApiCatalogSnapshot &, const UserApiCatalogSnapshot &) = default;
};

struct WorkerRegistrationOptions {
    // This device's stable id, awaited on every registration of a desktop:
    // a registration made before the id is known waits for it.
    std::function<QCoro::Task<QString>()> deviceId = {};
    // The computer's name, else "Desktop"; the device registry's when none.
    std::function<QString()> deviceName = {};
    // The application's package version; the package's own when none.
    std::function<QString()> appVersion = {};
    // Runs the Codex executable with "--version" and gives its trimmed
    // output ("" for a non-zero exit), raising when it cannot start or does
    // not end within the limit; a child process when none.
    std::function<QCoro::Task<QString>(QString executable)> codexVersion = {};
};

// Registration of a desktop worker and the kernel catalogues it publishes:
// per kernel, whether it is signed in on this machine and which models it
// offers. A cloud machine sends none of it: its worker id comes from its
// configuration and its catalogues are the defaults.
class WorkerRegistration {
public:
    static constexpr std::chrono::seconds kVersionProbeLimit{10};
    static constexpr std::chrono::seconds kCatalogRefreshInterval{120};

    // The state must outlive the registration.
    WorkerRegistration(ExecutionHostState &state, ExecutionHostNeighbours neighbours,
                       WorkerRegistrationOptions options);
    ~WorkerRegistration();
    WorkerRegistration(const WorkerRegistration &) = delete;
    WorkerRegistration &operator=(const WorkerRegistration &) = delete;

    // The worker id: "local_desktop_" and the device id once the cloud has
    // accepted the registration; the configured id on a cloud machine.
    // StateError "worker register failed: <status> <body>" for an answer
    // outside 2xx; transport failures are tried three times.
    QCoro::Task<QString> registerWorker(CodexCatalogSnapshot snapshot);
    // Never fails: the cloud snapshot when the executable is missing, fails
    // to start or does not answer in 10 s.
    QCoro::Task<CodexCatalogSnapshot> loadCodexCatalogSnapshot();
    // HttpError "Codex catalog publish failed: HTTP <status>" outside 2xx.
    QCoro::Task<void> publishCodexCatalog(CodexCatalogSnapshot snapshot);
    // Never fails.
    QCoro::Task<UserApiCatalogSnapshot> loadUserApiCatalogSnapshot();
    QCoro::Task<void> publishUserApiCatalog(UserApiCatalogSnapshot snapshot);
    // Never fail: failures are logged. The Claude publication goes on to
    // the Antigravity one, except when Claude's account is in error or
    // unavailable, which ends the whole call.
    QCoro::Task<void> publishClaudeCatalog();
    QCoro::Task<void> publishAntigravityCatalog();
    QCoro::Task<void> refreshCodexCatalog();
    // Single-flight: a call while one runs joins it.
    QCoro::Task<void> refreshKernelCatalogs();

    // A refresh every 120 s, replacing any earlier timer; a tick while the
    // previous refresh runs does nothing.
    void startCatalogRefresh();
    void stopCatalogRefresh();
    // Refreshes the Codex catalogue whenever a non-empty Codex catalogue is
    // saved while the host is started; once.
    void subscribeToCodexModelUpdates();
    void unsubscribeFromCodexModelUpdates();

    bool isRefreshing() const { return m_refresh.isRunning(); }

private:
    QCoro::Task<void> refreshAll();
    // False when the kernel's account is in error or unavailable; a failure
    // is logged and counts as true.
    QCoro::Task<bool> publishAcpCatalog(AiKernel kernel, QString label);
    QCoro::Task<QString> runCodexVersion(QString executable);
    bool publishes() const;

    ExecutionHostState &m_state;
    ExecutionHostNeighbours m_neighbours;
    WorkerRegistrationOptions m_options;
    SingleFlight<void> m_refresh;
    ClockTimer m_catalogRefreshTimer;
    BroadcastSubscription m_codexModelSubscription;
    bool m_subscribed = false;
    Lifetime m_lifetime;
};
