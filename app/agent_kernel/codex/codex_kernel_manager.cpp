/*
 * Keeps one account status for the kernel and publishes it when it changes, merging three sources:
 * status reads, account events pushed by the backend, and repeated probes during a sign-in. Work
 * in flight is never aborted; instead m_readGeneration and m_loginGeneration are bumped, and a
 * result that comes back with an older number is dropped. Coroutines take a LifetimeToken before
 * they wait and check it before touching members again, since the manager may be destroyed
 * meanwhile. The class also tracks remote session ids and runs maintenance work while the backend
 * is idle.
 */
#include "agent_kernel/codex/codex_kernel_manager.h"

#include "agent_kernel/codex/codex_kernel_adapter.h"
#include "core/errors.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/diagnostics/detached_task.h"

#include <nlohmann/json.hpp>

namespace {

// handleAccountEvent acts on these two event methods and ignores others.
const QString kLoginCompleted = QStringLiteral("account/login/completed");
const QString kAccountUpdated = QStringLiteral("account/updated");

// Forwards each call to an adapter it holds by reference, so the adapter has to outlive it.
class AdapterAccountBackend final : public CodexAccountBackend {
public:
    explicit AdapterAccountBackend(CodexKernelAdapter &adapter)
        : m_adapter(adapter)
    {
    }

    QCoro::Task<KernelAccountStatus> accountStatus() override { return m_adapter.accountStatus(); }
    QCoro::Task<KernelLoginChallenge> startLogin() override { return m_adapter.startLogin(); }
    QCoro::Task<void> logout() override { return m_adapter.logout(); }
    Broadcast<CodexAccountEvent> &accountEvents() override { return m_adapter.accountEvents(); }
    QCoro::Task<bool> beginRuntimeMaintenanceIfIdle() override { return m_adapter.beginRuntimeMaintenanceIfIdle(); }
    void endRuntimeMaintenance() override { m_adapter.endRuntimeMaintenance(); }

private:
    CodexKernelAdapter &m_adapter;
};

// Runs a read whose result nobody wants.
QCoro::Task<void> withoutResult(QCoro::Task<KernelAccountStatus> read)
{
    // Only the value is dropped; an exception from the read still leaves this coroutine.
    co_await read;
}

KernelAccountStatus statusWithState(KernelAccountState state, const QString &error = {})
{
    KernelAccountStatus status;
    status.state = state;
    status.error = error;
    return status;
}

} // namespace

CodexKernelManager::CodexKernelManager(std::unique_ptr<CodexKernelAdapter> adapter,
                                       AgentDiagnosticLogService &diagnosticLog, Clock &clock)
    : CodexKernelManager(std::move(adapter), nullptr, diagnosticLog, clock)
{
}

// A null backend means the adapter is wrapped, in which case the adapter must not be null. That
// wrapping dereferences m_adapter in the initializer list, so m_adapter has to be declared before
// m_backend.
CodexKernelManager::CodexKernelManager(std::unique_ptr<CodexKernelAdapter> adapter,
                                       std::unique_ptr<CodexAccountBackend> backend,
                                       AgentDiagnosticLogService &diagnosticLog, Clock &clock)
    : m_adapter(std::move(adapter))
    , m_backend(backend ? std::move(backend) : std::make_unique<AdapterAccountBackend>(*m_adapter))
    , m_diagnosticLog(diagnosticLog)
    , m_clock(clock)
{
    m_accountEventSubscription =
        m_backend->accountEvents().listen([this](const CodexAccountEvent &event) { handleAccountEvent(event); });
}

CodexKernelManager::~CodexKernelManager()
{
    // The event listener and both timer callbacks capture a raw this, so they are cancelled before
    // the members go away.
    m_accountEventSubscription.cancel();
    m_probeTimer.cancel();
    m_timeoutTimer.cancel();
}

void CodexKernelManager::startDetached(const QString &event, QCoro::Task<void> task)
{
    ::startDetached(m_diagnosticLog, m_lifetime.token(), QString::fromLatin1(kComponent), event, std::move(task));
}

void CodexKernelManager::startRefresh()
{
    // QCoro tasks start eagerly, so refreshAccount runs up to its first suspension right here,
    // before the detached wrapper receives the task.
    startDetached(QStringLiteral("account_refresh_failed"), withoutResult(refreshAccount()));
}

void CodexKernelManager::record(const QString &event, const Json &fields, const QString &level)
{
    AgentDiagnosticRecordOptions options;
    options.level = level;
    m_diagnosticLog.record(QString::fromLatin1(kComponent), event, fields, options);
}

// ---- Status ----------------------------------------------------------------

void CodexKernelManager::setAccountStatus(const KernelAccountStatus &status)
{
    // An unchanged status is neither logged nor published, so callers may set the same status
    // repeatedly without notifying listeners.
    if (status == m_accountStatus)
        return;
    const KernelAccountState from = m_accountStatus.state;
    // Stored before publishing, so a listener that asks the manager for its status sees the new
    // one.
    m_accountStatus = status;
    Json fields = Json::object();
    fields["from"] = enumName(from).toStdString();
    fields["to"] = enumName(status.state).toStdString();
    // The log gets only the presence of an error, not its text.
    fields["has_error"] = !status.error.isEmpty();
    record(QStringLiteral("account_state_changed"), fields,
           status.state == KernelAccountState::error ? QStringLiteral("warning") : QStringLiteral("info"));
    m_accountStatuses.publish(status);
}

void CodexKernelManager::invalidateAccountReads()
{
    // A read started at generation 4 finds 5 when it returns and is discarded, and refreshAccount
    // will no longer join it. Clearing m_accountLoaded makes initializeAccount read again, so
    // callers that already know the new status set the flag back to true after this call.
    ++m_readGeneration;
    m_accountLoaded = false;
}

// ---- Account reads -----------------------------------------------------------

QCoro::Task<KernelAccountStatus> CodexKernelManager::readAccount(qint64 generation)
{
    const LifetimeToken alive = m_lifetime.token();
    const KernelAccountStatus status = co_await m_backend->accountStatus();
    // An outdated read yields the current status instead of its own result. If the manager is
    // gone, m_accountStatus can't be touched, so the raw result is returned.
    if (!alive || generation != m_readGeneration)
        co_return alive ? KernelAccountStatus(m_accountStatus) : status;
    // A signed-in result ends a running sign-in. Any other result must not overwrite signingIn
    // while probing goes on, so the caller gets the current status and m_accountLoaded stays as it
    // was.
    if (status.state == KernelAccountState::signedIn)
        cancelLoginReconciliation(QStringLiteral("account_signed_in"));
    else if (isLoginReconciliationActive() && m_accountStatus.state == KernelAccountState::signingIn)
        co_return KernelAccountStatus(m_accountStatus);
    m_accountLoaded = true;
    setAccountStatus(status);
    co_return status;
}

QCoro::Task<void> CodexKernelManager::runRead(Completer<KernelAccountStatus> read, qint64 generation)
{
    // Performs one read and settles the completer that all joined refreshAccount callers wait on.
    // Errors are caught and handed to those callers through the completer.
    const LifetimeToken alive = m_lifetime.token();
    std::exception_ptr error;
    std::optional<KernelAccountStatus> status;
    try {
        status = co_await readAccount(generation);
    } catch (...) {
        error = std::current_exception();
    }
    if (alive) {
        // After an invalidation a newer read may have taken the slot; only the read that still
        // owns it may clear it.
        if (m_inFlightRead && *m_inFlightRead == read) {
            m_inFlightRead.reset();
            m_inFlightReadGeneration = -1;
        }
        // An update event arrived during this read, which may have missed the change, so one more
        // read follows. The slot is cleared first, otherwise the refresh could join the read that
        // is just ending.
        if (m_refreshQueued) {
            m_refreshQueued = false;
            startRefresh();
        }
    }
    // Done even when the manager is gone, so that waiting callers are not left hanging.
    if (error)
        read.completeError(error);
    else
        read.complete(std::move(*status));
}

QCoro::Task<KernelAccountStatus> CodexKernelManager::refreshAccount()
{
    // Concurrent callers share a running read only if it belongs to the current generation; after
    // an invalidation a new one starts beside the old.
    if (m_inFlightRead && m_inFlightReadGeneration == m_readGeneration) {
        // Copied because runRead resets m_inFlightRead while this coroutine still waits.
        const Completer<KernelAccountStatus> running = *m_inFlightRead;
        co_return co_await running;
    }
    const Completer<KernelAccountStatus> read;
    // The slot is filled before runRead is called, because that task starts at once. If it
    // finished without suspending, a slot filled afterwards would never be cleared.
    m_inFlightRead = read;
    m_inFlightReadGeneration = m_readGeneration;
    startDetached(QStringLiteral("account_read_failed"), runRead(read, m_readGeneration));
    co_return co_await read;
}

QCoro::Task<KernelAccountStatus> CodexKernelManager::initializeAccount()
{
    // A loaded status is reused, except an error, which is read again.
    if (m_accountLoaded && m_accountStatus.state != KernelAccountState::error)
        co_return KernelAccountStatus(m_accountStatus);
    co_return co_await refreshAccount();
}

// ---- Account events ----------------------------------------------------------

void CodexKernelManager::handleAccountEvent(const CodexAccountEvent &event)
{
    if (event.method == kLoginCompleted) {
        Json fields = Json::object();
        fields["success"] = event.success ? Json(*event.success) : Json();
        fields["has_error"] = !event.error.isEmpty();
        record(QStringLiteral("login_completion_received"), fields);
        // A missing success flag counts as success. Success is not taken as proof of sign-in: a
        // probe or a read has to confirm it.
        if (event.success.value_or(true)) {
            if (isLoginReconciliationActive())
                startDetached(QStringLiteral("login_probe_failed"), probeLoginAccount(m_loginGeneration));
            else
                startRefresh();
        } else if (!event.error.isEmpty()) {
            cancelLoginReconciliation(QStringLiteral("login_failed"));
            invalidateAccountReads();
            setAccountStatus(statusWithState(KernelAccountState::error, event.error));
        } else {
            // Failure without an error text says nothing about the account, so its state is read
            // instead of being set to error.
            cancelLoginReconciliation(QStringLiteral("login_not_completed"));
            startRefresh();
        }
    } else if (event.method == kAccountUpdated) {
        // An update with an auth mode is accepted as fact; without one it is only a hint to look
        // again. During a read the hint is remembered in a single flag, so several such events
        // lead to one follow-up read.
        if (!event.authMode.isEmpty())
            acceptAuthoritativeAccountUpdate(event);
        else if (isLoginReconciliationActive())
            startDetached(QStringLiteral("login_probe_failed"), probeLoginAccount(m_loginGeneration));
        else if (!m_inFlightRead)
            startRefresh();
        else
            m_refreshQueued = true;
    }
}

void CodexKernelManager::acceptAuthoritativeAccountUpdate(const CodexAccountEvent &event)
{
    // The new status is built without an email from the event, so a known one is carried over.
    // Coming from signingIn it stays empty until hydration fills it.
    const QString email =
        m_accountStatus.state == KernelAccountState::signedIn ? m_accountStatus.email : QString();
    // Must precede setting m_accountLoaded, which it clears, and the hydration below, which needs
    // the new generation number.
    invalidateAccountReads();
    cancelLoginReconciliation(QStringLiteral("account_updated"));
    m_accountLoaded = true;
    KernelAccountStatus status;
    status.state = KernelAccountState::signedIn;
    status.authType = event.authMode;
    status.email = email;
    status.planType = event.planType;
    setAccountStatus(status);
    Json fields = Json::object();
    fields["auth_mode"] = event.authMode.toStdString();
    fields["has_plan_type"] = !event.planType.isEmpty();
    record(QStringLiteral("account_update_accepted"), fields);
    startDetached(QStringLiteral("account_update_hydration_failed"), hydrateAuthoritativeAccount(m_readGeneration));
}

QCoro::Task<void> CodexKernelManager::hydrateAuthoritativeAccount(qint64 generation)
{
    // Completes the accepted status with details from a full read. A failure is only logged, and
    // the status taken from the event stands.
    const LifetimeToken alive = m_lifetime.token();
    std::optional<KernelAccountStatus> status;
    std::exception_ptr error;
    try {
        status = co_await m_backend->accountStatus();
    } catch (...) {
        error = std::current_exception();
    }
    if (!alive)
        co_return;
    if (error) {
        Json fields = Json::object();
        fields["error"] = errorMessage(error).toStdString();
        record(QStringLiteral("account_update_hydration_failed"), fields, QStringLiteral("warning"));
        co_return;
    }
    // A read that doesn't report signedIn can't undo the accepted update, nor can one overtaken by
    // a later invalidation.
    if (generation != m_readGeneration || status->state != KernelAccountState::signedIn)
        co_return;
    m_accountLoaded = true;
    setAccountStatus(*status);
}

// ---- Sign-in -----------------------------------------------------------------

QCoro::Task<KernelLoginChallenge> CodexKernelManager::startLogin()
{
    const LifetimeToken alive = m_lifetime.token();
    cancelLoginReconciliation(QStringLiteral("login_restarted"));
    invalidateAccountReads();
    setAccountStatus(statusWithState(KernelAccountState::signingIn));
    record(QStringLiteral("login_started"), Json::object());
    // Probing starts before the backend is asked, so a completion event that arrives during that
    // call already finds the sign-in active.
    beginLoginReconciliation();

    std::exception_ptr error;
    KernelLoginChallenge challenge;
    try {
        challenge = co_await m_backend->startLogin();
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        if (alive) {
            cancelLoginReconciliation(QStringLiteral("login_start_failed"));
            invalidateAccountReads();
            setAccountStatus(statusWithState(KernelAccountState::error, errorMessage(error)));
        }
        // The caller gets the exception in either case; the status is changed only if the manager
        // still exists.
        std::rethrow_exception(error);
    }
    if (alive) {
        Json fields = Json::object();
        // Only the presence of the URLs and the code is logged, not their values.
        fields["has_auth_url"] = !challenge.authUrl.isEmpty();
        fields["has_verification_url"] = !challenge.verificationUrl.isEmpty();
        fields["has_user_code"] = !challenge.userCode.isEmpty();
        record(QStringLiteral("login_challenge_ready"), fields);
    }
    co_return challenge;
}

void CodexKernelManager::beginLoginReconciliation()
{
    const qint64 generation = ++m_loginGeneration;
    m_probeCount = 0;
    m_loginDeadline = m_clock.monotonic() + kLoginReconciliationTimeout;
    m_timeoutTimer = m_clock.singleShot(kLoginReconciliationTimeout,
                                        [this, generation] { handleLoginReconciliationTimeout(generation); });
    scheduleLoginProbe(std::chrono::microseconds(0));
}

void CodexKernelManager::scheduleLoginProbe(std::chrono::microseconds delay)
{
    if (!isLoginReconciliationActive())
        return;
    // One timer serves all probes, so a new schedule replaces the pending one rather than adding
    // to it.
    m_probeTimer.cancel();
    const qint64 generation = m_loginGeneration;
    m_probeTimer = m_clock.singleShot(delay, [this, generation] {
        startDetached(QStringLiteral("login_probe_failed"), probeLoginAccount(generation));
    });
}

QCoro::Task<void> CodexKernelManager::probeLoginAccount(qint64 generation)
{
    if (generation != m_loginGeneration || !isLoginReconciliationActive())
        co_return;
    // One status request per attempt at a time. A probe triggered by an event while another is
    // waiting is put off by one interval.
    if (m_probeInFlight == generation) {
        scheduleLoginProbe(kLoginProbeInterval);
        co_return;
    }
    // Probes can also be triggered by events, so the deadline is checked here besides the timeout
    // timer. The active check above has to guarantee that m_loginDeadline is set.
    if (m_clock.monotonic() > *m_loginDeadline) {
        handleLoginReconciliationTimeout(generation);
        co_return;
    }
    m_probeInFlight = generation;
    ++m_probeCount;

    const LifetimeToken alive = m_lifetime.token();
    KernelAccountStatus status;
    try {
        status = co_await m_backend->accountStatus();
    } catch (...) {
        // The adapter's read turns failures into the error state; do the
        // same should anything else fail, so that probing goes on.
        status = statusWithState(KernelAccountState::error, errorMessage(std::current_exception()));
    }
    if (!alive)
        co_return;
    // A newer attempt may have recorded its own probe by now, and that entry must survive.
    if (m_probeInFlight == generation)
        m_probeInFlight.reset();
    if (generation != m_loginGeneration || !isLoginReconciliationActive())
        co_return;

    if (status.state == KernelAccountState::signedIn) {
        // Saved first, because cancelLoginReconciliation resets the count to zero.
        const int probeCount = m_probeCount;
        invalidateAccountReads();
        cancelLoginReconciliation(QStringLiteral("login_confirmed"));
        m_accountLoaded = true;
        setAccountStatus(status);
        Json fields = Json::object();
        fields["probe_count"] = probeCount;
        record(QStringLiteral("login_confirmed"), fields);
        co_return;
    }
    // Limits logging to probes 1, 10, 20, 30 and so on.
    if (m_probeCount == 1 || m_probeCount % 10 == 0) {
        Json fields = Json::object();
        fields["probe_count"] = m_probeCount;
        fields["observed_state"] = enumName(status.state).toStdString();
        record(QStringLiteral("login_reconciliation_pending"), fields);
    }
    // Any state other than signedIn, errors included, leads to another probe until the deadline
    // passes.
    scheduleLoginProbe(kLoginProbeInterval);
}

void CodexKernelManager::handleLoginReconciliationTimeout(qint64 generation)
{
    // Both the timer and a late probe can get here; the first one bumps the generation through the
    // cancel, so the second returns.
    if (generation != m_loginGeneration || !isLoginReconciliationActive())
        return;
    Json fields = Json::object();
    fields["probe_count"] = m_probeCount;
    // Logged before the cancel, which would zero the probe count.
    record(QStringLiteral("login_reconciliation_timed_out"), fields, QStringLiteral("warning"));
    invalidateAccountReads();
    cancelLoginReconciliation(QStringLiteral("timeout"));
    m_accountLoaded = true;
    // An expired sign-in ends as signedOut without an error text.
    setAccountStatus(statusWithState(KernelAccountState::signedOut));
}

void CodexKernelManager::cancelLoginReconciliation(const QString &reason)
{
    // Evaluated before anything is cleared, so that a stop is logged only if something was
    // running. The generation is bumped regardless.
    const bool existed = isLoginReconciliationActive() || m_probeTimer.isActive() || m_timeoutTimer.isActive();
    ++m_loginGeneration;
    m_probeTimer.cancel();
    m_timeoutTimer.cancel();
    m_loginDeadline.reset();
    m_probeCount = 0;
    if (existed) {
        Json fields = Json::object();
        fields["reason"] = reason.toStdString();
        record(QStringLiteral("login_reconciliation_stopped"), fields);
    }
}

// ---- Sign-out and errors -----------------------------------------------------

QCoro::Task<void> CodexKernelManager::logout()
{
    const LifetimeToken alive = m_lifetime.token();
    // Done before waiting, so that a probe or read already under way can't bring back a signed-in
    // status. If the backend throws, the exception reaches the caller, the status stays, and
    // m_accountLoaded remains false.
    cancelLoginReconciliation(QStringLiteral("logout"));
    invalidateAccountReads();
    co_await m_backend->logout();
    if (!alive)
        co_return;
    m_accountLoaded = true;
    setAccountStatus(statusWithState(KernelAccountState::signedOut));
}

void CodexKernelManager::reportAccountError(const std::exception_ptr &error)
{
    reportAccountError(errorMessage(error));
}

void CodexKernelManager::reportAccountError(const QString &error)
{
    // m_accountLoaded is left false, so the next initializeAccount reads again.
    cancelLoginReconciliation(QStringLiteral("account_error"));
    invalidateAccountReads();
    setAccountStatus(statusWithState(KernelAccountState::error, error));
}

// ---- Remote sessions ---------------------------------------------------------

void CodexKernelManager::beginRemoteSession(const QString &sessionId)
{
    // Ids are trimmed in all three session methods, so " a " and "a" name the same session; blank
    // ids are not stored.
    const QString id = sessionId.trimmed();
    if (!id.isEmpty())
        m_remoteSessions.insert(id);
}

void CodexKernelManager::endRemoteSession(const QString &sessionId)
{
    m_remoteSessions.remove(sessionId.trimmed());
}

bool CodexKernelManager::isRemoteSession(const QString &sessionId) const
{
    return m_remoteSessions.contains(sessionId.trimmed());
}

// ---- Runtime maintenance -----------------------------------------------------

QCoro::Task<bool> CodexKernelManager::runIdleRuntimeMaintenance(std::function<QCoro::Task<void>()> action)
{
    const LifetimeToken alive = m_lifetime.token();
    const bool idle = co_await m_backend->beginRuntimeMaintenanceIfIdle();
    // False means the action was not run.
    if (!idle || !alive)
        co_return false;
    std::exception_ptr error;
    try {
        co_await action();
    } catch (...) {
        // Held back so that maintenance is ended after a failed action too, before the exception
        // goes on to the caller.
        error = std::current_exception();
    }
    if (alive) {
        m_backend->endRuntimeMaintenance();
        // The action may have changed the account, so earlier reads no longer count. After a
        // failure no refresh is started here, but the next initializeAccount reads anew.
        invalidateAccountReads();
    }
    if (error)
        std::rethrow_exception(error);
    if (alive)
        startRefresh();
    co_return true;
}
