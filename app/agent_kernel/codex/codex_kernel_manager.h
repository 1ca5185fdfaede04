#pragma once

#include "agent_kernel/codex/codex_account_event.h"
#include "agent_kernel/kernel_account.h"
#include "core/broadcast.h"
#include "core/clock.h"
#include "core/completer.h"
#include "core/json.h"
#include "core/lifetime.h"

#include <QtCore/QSet>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

class AgentDiagnosticLogService;
class CodexKernelAdapter;
struct AgentDiagnosticRecordOptions;

// The account side of the Codex kernel that the manager drives. The manager
// of the process reaches its adapter through it; tests put a scripted one in
// its place to decide when each read answers.
class CodexAccountBackend {
public:
    virtual ~CodexAccountBackend() = default;

    // Never fails: a failure arrives as the error state.
    virtual QCoro::Task<KernelAccountStatus> accountStatus() = 0;
    virtual QCoro::Task<KernelLoginChallenge> startLogin() = 0;
    virtual QCoro::Task<void> logout() = 0;
    virtual Broadcast<CodexAccountEvent> &accountEvents() = 0;
    virtual QCoro::Task<bool> beginRuntimeMaintenanceIfIdle() = 0;
    virtual void endRuntimeMaintenance() = 0;
};

// The owner of the Codex kernel, one per process (the composition root
// creates and holds it): keeps the Codex sign-in status and publishes every
// change of it, runs the sign-in with a reconciliation that notices when the
// user has finished signing in in the browser, keeps the sessions whose Codex
// turn runs for a worker command, and swaps the Codex runtime while no turn
// runs.
//
// Everything runs on the event loop. Instead of locks, generations decide
// which result counts: an invalidation makes every account read still under
// way change nothing, and stopping a sign-in makes every probe and timer of
// it do nothing.
class CodexKernelManager {
public:
    static constexpr std::chrono::seconds kLoginProbeInterval{1};
    static constexpr std::chrono::seconds kLoginReconciliationTimeout{600};
    static constexpr char kComponent[] = "codex.account";

    CodexKernelManager(std::unique_ptr<CodexKernelAdapter> adapter, AgentDiagnosticLogService &diagnosticLog,
                       Clock &clock);
    // The account operations go to `backend` instead of the adapter.
    CodexKernelManager(std::unique_ptr<CodexKernelAdapter> adapter, std::unique_ptr<CodexAccountBackend> backend,
                       AgentDiagnosticLogService &diagnosticLog, Clock &clock);
    ~CodexKernelManager();
    CodexKernelManager(const CodexKernelManager &) = delete;
    CodexKernelManager &operator=(const CodexKernelManager &) = delete;

    CodexKernelAdapter &adapter() { return *m_adapter; }

    KernelAccountStatus accountStatus() const { return m_accountStatus; }
    // One value per change, delivered on the event loop; no replay.
    Broadcast<KernelAccountStatus> &accountStatuses() { return m_accountStatuses; }

    // The loaded status at once (unless it is an error), else a read.
    QCoro::Task<KernelAccountStatus> initializeAccount();
    // Concurrent calls share one read, unless the reads were invalidated
    // since it started.
    QCoro::Task<KernelAccountStatus> refreshAccount();
    // Shows signingIn and watches the account until the sign-in completes,
    // fails or times out. Fails with the adapter's failure.
    QCoro::Task<KernelLoginChallenge> startLogin();
    // Fails with the adapter's failure, publishing nothing.
    QCoro::Task<void> logout();
    // Publishes the error state with the error's text.
    void reportAccountError(const std::exception_ptr &error);
    void reportAccountError(const QString &error);

    // Sessions whose Codex turn runs for a worker command. Ids are trimmed.
    void beginRemoteSession(const QString &sessionId);
    void endRemoteSession(const QString &sessionId);
    bool isRemoteSession(const QString &sessionId) const;

    // Runs the action while the adapter is held stopped; false, without
    // running it, when a turn runs or is being admitted. A failure of the
    // action reaches the caller after the hold is released.
    QCoro::Task<bool> runIdleRuntimeMaintenance(std::function<QCoro::Task<void>()> action);

    // Every account read still under way changes nothing when it ends, and
    // the next initializeAccount reads again.
    void invalidateAccountReads();

private:
    void record(const QString &event, const Json &fields, const QString &level = QStringLiteral("info"));
    void setAccountStatus(const KernelAccountStatus &status);
    QCoro::Task<KernelAccountStatus> readAccount(qint64 generation);
    QCoro::Task<void> runRead(Completer<KernelAccountStatus> read, qint64 generation);
    // Starts a refresh that nobody awaits.
    void startRefresh();
    // Starts work nobody awaits; a failure escaping it is recorded as `event`.
    void startDetached(const QString &event, QCoro::Task<void> task);
    void handleAccountEvent(const CodexAccountEvent &event);
    void acceptAuthoritativeAccountUpdate(const CodexAccountEvent &event);
    QCoro::Task<void> hydrateAuthoritativeAccount(qint64 generation);
    bool isLoginReconciliationActive() const { return m_loginDeadline.has_value(); }
    void beginLoginReconciliation();
    void scheduleLoginProbe(std::chrono::microseconds delay);
    QCoro::Task<void> probeLoginAccount(qint64 generation);
    void handleLoginReconciliationTimeout(qint64 generation);
    void cancelLoginReconciliation(const QString &reason);

    std::unique_ptr<CodexKernelAdapter> m_adapter;
    std::unique_ptr<CodexAccountBackend> m_backend;
    AgentDiagnosticLogService &m_diagnosticLog;
    Clock &m_clock;

    KernelAccountStatus m_accountStatus;
    Broadcast<KernelAccountStatus> m_accountStatuses{BroadcastDelivery::queued};
    bool m_accountLoaded = false;
    qint64 m_readGeneration = 0;
    std::optional<Completer<KernelAccountStatus>> m_inFlightRead;
    qint64 m_inFlightReadGeneration = -1;
    bool m_refreshQueued = false;

    qint64 m_loginGeneration = 0;
    // On the clock's monotonic scale; a reconciliation is active while set.
    std::optional<std::chrono::microseconds> m_loginDeadline;
    ClockTimer m_probeTimer;
    ClockTimer m_timeoutTimer;
    int m_probeCount = 0;
    std::optional<qint64> m_probeInFlight;

    QSet<QString> m_remoteSessions;

    Lifetime m_lifetime;
    BroadcastSubscription m_accountEventSubscription;
};
