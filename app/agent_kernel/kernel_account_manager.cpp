/*
 * Keeps one kernel's account status, read through the adapter, and publishes it when it changes.
 * Plain refreshes share a reading in flight. A login shows the signing-in state, runs the sign-in,
 * then probes at intervals until a reading says signed in, a reading fails or the give-up timer
 * fires; a generation number turns checks of an abandoned login into no-ops. The manager may be
 * destroyed during an await, so coroutines hold the adapter themselves and look at a lifetime
 * token before they touch members again.
 */
#include "agent_kernel/kernel_account_manager.h"

#include "core/errors.h"

KernelAccountProfile KernelAccountProfile::devin()
{
    KernelAccountProfile profile;
    profile.kernelWord = QStringLiteral("devin");
    // Both a signed-out reading and a login try the stored credential first.
    profile.storedCredentialFirst = true;
    profile.loginTimeoutText = QStringLiteral("Devin login timed out");
    return profile;
}

KernelAccountProfile KernelAccountProfile::claudeCode()
{
    KernelAccountProfile profile;
    profile.kernelWord = QStringLiteral("claude");
    profile.refreshTakesForce = true;
    // The first check after a login waits a whole interval; a zero delay would probe at once.
    profile.firstProbeDelay = KernelAccountManager::kProbeInterval;
    profile.probesRefresh = true;
    profile.loginTimeoutText = QStringLiteral("Claude 登录超时");
    return profile;
}

KernelAccountProfile KernelAccountProfile::antigravity()
{
    KernelAccountProfile profile;
    profile.kernelWord = QStringLiteral("antigravity");
    // Has an effect only together with refreshTakesForce, without which refreshAccount ignores the
    // force.
    profile.forcedFirstRefresh = true;
    profile.refreshTakesForce = true;
    profile.firstProbeDelay = KernelAccountManager::kProbeInterval;
    profile.probesRefresh = true;
    profile.loginTimeoutText = QStringLiteral("Antigravity 登录超时");
    profile.refreshAfterLogout = true;
    return profile;
}

KernelAccountManager::KernelAccountManager(KernelAccountProfile profile, std::shared_ptr<KernelAccountAdapter> adapter,
                                           Clock &clock)
    : m_profile(std::move(profile))
    , m_adapter(std::move(adapter))
    , m_clock(clock)
{
    // Checks the member, because the parameter has already been moved from.
    if (!m_adapter)
        throw ArgumentError(QStringLiteral("A kernel account manager needs an adapter"));
}

KernelAccountManager::~KernelAccountManager() = default;

KernelAccountStatus KernelAccountManager::statusOf(KernelAccountState state, const QString &error) const
{
    // The kernel word fills authType; email and plan stay empty.
    return {state, m_profile.kernelWord, QString(), QString(), error};
}

void KernelAccountManager::setAccountStatus(const KernelAccountStatus &status)
{
    // authType is left out of the comparison, so a change in it alone is stored but not published.
    const bool same = status.state == m_status.state && status.email == m_status.email
                      && status.planType == m_status.planType && status.error == m_status.error;
    m_status = status;
    if (!same)
        m_statuses.publish(status);
}

void KernelAccountManager::reportAccountError(const std::exception_ptr &error)
{
    setAccountStatus(statusOf(KernelAccountState::error, errorMessage(error)));
}

QCoro::Task<KernelAccountStatus> KernelAccountManager::initializeAccount()
{
    // A copy: QCoro moves from a member named in co_return.
    if (m_initialized)
        co_return KernelAccountStatus(m_status);
    // Set before the reading: a second call made while the first still reads returns the present
    // status at once instead of waiting.
    m_initialized = true;
    QCoro::Task<KernelAccountStatus> reading = refreshAccount(m_profile.forcedFirstRefresh);
    co_return co_await std::move(reading);
}

QCoro::Task<KernelAccountStatus> KernelAccountManager::refreshAccount(bool forceRefresh)
{
    // In a profile without refreshTakesForce, even a forced call joins the running reading.
    const bool forced = m_profile.refreshTakesForce && forceRefresh;
    if (m_refresh && !forced) {
        const Completer<KernelAccountStatus> running = *m_refresh;
        co_return co_await running;
    }
    const Completer<KernelAccountStatus> reading;
    // Registered before readInto starts, because that coroutine runs at once and may finish before
    // it returns; its reset must find this entry.
    m_refresh = reading;
    // Runs to its end whoever waits for it; it never fails.
    readInto(reading, forced);
    co_return co_await reading;
}

QCoro::Task<void> KernelAccountManager::readInto(Completer<KernelAccountStatus> reading, bool refresh)
{
    const LifetimeToken alive = m_lifetime.token();
    const std::shared_ptr<KernelAccountAdapter> adapter = m_adapter;
    // Copied now, as the profile may be gone after the first await.
    const bool tryCredential = m_profile.storedCredentialFirst;
    KernelAccountStatus status;
    std::exception_ptr failure;
    try {
        status = co_await adapter->accountStatus(refresh);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure && tryCredential && status.state == KernelAccountState::signedOut) {
        try {
            // If the second reading fails, status has not been assigned and keeps the signed-out
            // value.
            if (co_await adapter->authenticateWithCredential())
                status = co_await adapter->accountStatus(refresh);
        } catch (...) {
            // The stored credential could not sign in: the signed-out
            // reading stands.
        }
    }
    // The profile's kernel word is out of reach now, but the reading is still completed so that
    // its waiters do not hang.
    if (!alive) {
        reading.complete(failure ? KernelAccountStatus{KernelAccountState::error, QString(), QString(), QString(),
                                                       errorMessage(failure)}
                                 : status);
        co_return;
    }
    if (failure)
        status = statusOf(KernelAccountState::error, errorMessage(failure));
    setAccountStatus(status);
    // A forced refresh may have put a newer reading here meanwhile; that one must stay so that
    // later callers can join it.
    if (m_refresh && *m_refresh == reading)
        m_refresh.reset();
    // Completed last, so that waiters find the status stored and this reading no longer open to
    // join.
    reading.complete(status);
}

QCoro::Task<KernelLoginChallenge> KernelAccountManager::startLogin()
{
    const LifetimeToken alive = m_lifetime.token();
    const std::shared_ptr<KernelAccountAdapter> adapter = m_adapter;
    setAccountStatus(statusOf(KernelAccountState::signingIn));
    if (m_profile.storedCredentialFirst) {
        bool signedIn = false;
        try {
            signedIn = co_await adapter->authenticateWithCredential();
        } catch (...) {
            // Without a working stored credential the adapter's own sign-in
            // runs.
        }
        if (!alive)
            co_return KernelLoginChallenge{};
        // A working credential does not set the status itself: it stays signingIn until a probe
        // reads signedIn.
        if (signedIn) {
            beginReconciliation();
            co_return KernelLoginChallenge{};
        }
    }
    KernelLoginChallenge challenge;
    std::exception_ptr failure;
    try {
        challenge = co_await adapter->startLogin();
    } catch (...) {
        failure = std::current_exception();
    }
    // With the manager gone, a failure is dropped and the empty challenge returned.
    if (!alive)
        co_return challenge;
    // The failure goes both into the published status and to the caller, and no probing starts.
    if (failure) {
        reportAccountError(failure);
        std::rethrow_exception(failure);
    }
    beginReconciliation();
    co_return challenge;
}

void KernelAccountManager::beginReconciliation()
{
    cancelReconciliation();
    // Starting from 0, the cancel above makes it 1 and this makes it 2; both timers carry 2, and
    // any later cancel outdates them.
    const quint64 generation = ++m_loginGeneration;
    m_giveUpTimer = m_clock.singleShot(kLoginGiveUp, [this, generation] {
        if (generation != m_loginGeneration)
            return;
        cancelReconciliation();
        // Another state, such as one set by a refresh during the wait, is left alone.
        if (m_status.state == KernelAccountState::signingIn)
            setAccountStatus(statusOf(KernelAccountState::signedOut, m_profile.loginTimeoutText));
    });
    // Comes last: with a zero delay the probe starts right here, and its success must find the
    // give-up timer already set to cancel it.
    scheduleProbe(generation, m_profile.firstProbeDelay);
}

void KernelAccountManager::cancelReconciliation()
{
    m_probeTimer.cancel();
    m_giveUpTimer.cancel();
    // A check waiting for its reading now finds its generation gone.
    ++m_loginGeneration;
}

void KernelAccountManager::scheduleProbe(quint64 generation, std::chrono::microseconds delay)
{
    if (delay.count() == 0) {
        probe(generation);
        return;
    }
    m_probeTimer = m_clock.singleShot(delay, [this, generation] { probe(generation); });
}

QCoro::Task<void> KernelAccountManager::probe(quint64 generation)
{
    if (generation != m_loginGeneration)
        co_return;
    const LifetimeToken alive = m_lifetime.token();
    const std::shared_ptr<KernelAccountAdapter> adapter = m_adapter;
    KernelAccountStatus status;
    bool read = false;
    try {
        status = co_await adapter->accountStatus(m_profile.probesRefresh);
        read = true;
    } catch (...) {
        // A failed reading ends the checks; the give-up timer still runs.
    }
    // Checked again, since a logout, a new login or the give-up may have come during the reading.
    if (!alive || generation != m_loginGeneration || !read)
        co_return;
    if (status.state == KernelAccountState::signedIn) {
        // Cancelled before publishing, so that a login started in response to the new status is
        // not cancelled with this one.
        cancelReconciliation();
        setAccountStatus(status);
        co_return;
    }
    // Any other state, error included, is not published; it only leads to the next check.
    scheduleProbe(generation, kProbeInterval);
}

QCoro::Task<void> KernelAccountManager::logout()
{
    const LifetimeToken alive = m_lifetime.token();
    const std::shared_ptr<KernelAccountAdapter> adapter = m_adapter;
    // Stops the checks first, so that a late probe cannot report signedIn during the logout.
    cancelReconciliation();
    co_await adapter->logout();
    if (!alive)
        co_return;
    if (m_profile.refreshAfterLogout) {
        QCoro::Task<KernelAccountStatus> reading = refreshAccount(true);
        co_await std::move(reading);
        co_return;
    }
    setAccountStatus(statusOf(KernelAccountState::signedOut));
}

QCoro::Task<KernelAccountStatus> KernelAccountManager::saveApiKey(QString key)
{
    const LifetimeToken alive = m_lifetime.token();
    const std::shared_ptr<KernelAccountAdapter> adapter = m_adapter;
    co_await adapter->saveApiKey(key);
    // A status must be returned and none can be read without the manager, so this fails even
    // though the adapter's call has succeeded.
    if (!alive)
        throw StateError(QStringLiteral("The kernel account manager is gone"));
    QCoro::Task<KernelAccountStatus> reading = refreshAccount(true);
    co_return co_await std::move(reading);
}

QCoro::Task<KernelAccountStatus> KernelAccountManager::retryAccount()
{
    const LifetimeToken alive = m_lifetime.token();
    const std::shared_ptr<KernelAccountAdapter> adapter = m_adapter;
    // Must finish before the refresh, which could otherwise get the cached error again.
    co_await adapter->retryAccountNow();
    if (!alive)
        throw StateError(QStringLiteral("The kernel account manager is gone"));
    QCoro::Task<KernelAccountStatus> reading = refreshAccount(true);
    co_return co_await std::move(reading);
}
