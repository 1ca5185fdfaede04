#pragma once

#include "agent_kernel/kernel_account.h"
#include "agent_kernel/kernel_account_adapter.h"
#include "core/broadcast.h"
#include "core/clock.h"
#include "core/completer.h"
#include "core/lifetime.h"

#include <QtCore/QSet>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

// Where the account managers of the ACP kernels differ.
struct KernelAccountProfile {
    // The auth type of every status a manager builds itself.
    QString kernelWord{};
    // initializeAccount reads with a forced refresh.
    bool forcedFirstRefresh = false;
    // refreshAccount's force flag starts a new read and reaches the adapter
    // as its refresh flag; without it every refresh shares the one in
    // flight and the adapter is read plainly.
    bool refreshTakesForce = false;
    // A signed-out reading, and a sign-in, try the adapter's stored
    // credential first.
    bool storedCredentialFirst = false;
    // After a sign-in starts, the first check waits this long (zero: at
    // once); each later one waits two seconds.
    std::chrono::microseconds firstProbeDelay{0};
    // The sign-in checks read the adapter with its refresh flag.
    bool probesRefresh = false;
    // Published as the error of the signed-out status when the user has
    // not finished signing in after ten minutes.
    QString loginTimeoutText{};
    // Sign-out ends with a forced refresh instead of a signed-out status.
    bool refreshAfterLogout = false;

    static KernelAccountProfile devin();
    static KernelAccountProfile claudeCode();
    static KernelAccountProfile antigravity();
};

// One kernel's sign-in state for the whole application: it reads the
// adapter's status (one shared read at a time), publishes every change,
// runs the sign-in with checks every two seconds until the adapter reports
// the user signed in (giving up after ten minutes), signs out, and keeps the
// set of chat sessions whose turns the execution host runs for the cloud.
//
// Everything runs on the event loop; timers run on the clock.
class KernelAccountManager {
public:
    static constexpr std::chrono::seconds kProbeInterval{2};
    static constexpr std::chrono::seconds kLoginGiveUp{600};

    KernelAccountManager(KernelAccountProfile profile, std::shared_ptr<KernelAccountAdapter> adapter,
                         Clock &clock = Clock::system());
    virtual ~KernelAccountManager();
    KernelAccountManager(const KernelAccountManager &) = delete;
    KernelAccountManager &operator=(const KernelAccountManager &) = delete;

    const KernelAccountProfile &profile() const { return m_profile; }
    // At first unavailable, with every text empty.
    const KernelAccountStatus &accountStatus() const { return m_status; }
    // Changes only, delivered on the event loop in the order published; no
    // replay: a new listener reads accountStatus() first.
    Broadcast<KernelAccountStatus> &accountStatuses() { return m_statuses; }

    // The first call refreshes; every later one gives the status held at
    // that moment without reading anything.
    QCoro::Task<KernelAccountStatus> initializeAccount();
    // Never fails: a failed read becomes an error status, published and
    // given back.
    QCoro::Task<KernelAccountStatus> refreshAccount(bool forceRefresh = false);
    // Publishes signingIn and starts the sign-in; fails (after publishing
    // the error status) with the adapter's failure.
    QCoro::Task<KernelLoginChallenge> startLogin();
    // Ends a running sign-in, signs the adapter out and publishes what
    // follows. Passes the adapter's failure on before publishing anything.
    QCoro::Task<void> logout();
    void reportAccountError(const std::exception_ptr &error);
    // Stores the kernel's API key (an empty key deletes it), then reads
    // afresh.
    QCoro::Task<KernelAccountStatus> saveApiKey(QString key);
    // Forgets the adapter's cached error, then reads afresh.
    QCoro::Task<KernelAccountStatus> retryAccount();

    void beginRemoteSession(const QString &sessionId) { m_remoteSessions.insert(sessionId); }
    void endRemoteSession(const QString &sessionId) { m_remoteSessions.remove(sessionId); }
    bool isRemoteSession(const QString &sessionId) const { return m_remoteSessions.contains(sessionId); }

protected:
    KernelAccountAdapter &accountAdapter() const { return *m_adapter; }

private:
    KernelAccountStatus statusOf(KernelAccountState state, const QString &error = {}) const;
    // The new status always becomes the current one; it reaches the stream
    // only when its state, e-mail, plan type or error text differ.
    void setAccountStatus(const KernelAccountStatus &status);
    QCoro::Task<void> readInto(Completer<KernelAccountStatus> reading, bool refresh);
    void beginReconciliation();
    void cancelReconciliation();
    void scheduleProbe(quint64 generation, std::chrono::microseconds delay);
    QCoro::Task<void> probe(quint64 generation);

    const KernelAccountProfile m_profile;
    const std::shared_ptr<KernelAccountAdapter> m_adapter;
    Clock &m_clock;
    KernelAccountStatus m_status{};
    Broadcast<KernelAccountStatus> m_statuses{BroadcastDelivery::queued};
    std::optional<Completer<KernelAccountStatus>> m_refresh;
    bool m_initialized = false;
    // Moves on at every beginning and end of a sign-in's checks: a timer or
    // check of an earlier one sees it changed and does nothing.
    quint64 m_loginGeneration = 0;
    ClockTimer m_probeTimer;
    ClockTimer m_giveUpTimer;
    QSet<QString> m_remoteSessions;
    // Last: destroyed first.
    Lifetime m_lifetime;
};
