/*
 * Serves many chat sessions through one kernel interface by giving each session a kernel of its
 * own. Session operations such as startTurn queue their work on a chain for the trimmed session
 * id, where runtimeFor finds or makes the session's runtime; events and approvals pass on only
 * while that runtime is current. Restarting or stopping first detaches a runtime, then closes it
 * through one shared disposal. Coroutines that use members after a co_await check a lifetime token
 * first, since the object may be gone by then.
 */
#include "agent_kernel/session_scoped_kernel.h"

#include "core/errors.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

QString stoppingText()
{
    return QStringLiteral("SessionScopedKernel is stopping");
}

// " a " and "a" name the same session, so chains, runtimes and pending resets share one key.
QString trimmedSessionId(const QString &sessionId)
{
    QString trimmed = sessionId.trimmed();
    if (trimmed.isEmpty())
        throw ArgumentError(QStringLiteral("sessionId: must not be empty"));
    return trimmed;
}

// After the object is gone a waiting operation ends as a stopped one would:
// it must not touch the object any more.
void ensureAlive(const LifetimeToken &alive)
{
    if (!alive)
        throw StateError(stoppingText());
}

// Delivers the failure through a task instead of throwing at the call. The co_return is never
// reached, but it makes this function a coroutine; without it the throw would leave at once.
template<typename T>
QCoro::Task<T> stoppedTask()
{
    throw StateError(stoppingText());
    if constexpr (std::is_void_v<T>)
        co_return;
    else
        co_return T{};
}

} // namespace

struct SessionScopedKernel::Callbacks {
    SessionKernelFactory createKernel;
    DisposeKernel disposeKernel;
    ForgetSession forgetSession;
    RemoveBinding removeBinding;
};

// One kernel made for a session, with the state of that use of it. A restart leads to a new
// runtime instead of reusing this one, so a late callback can tell by the object whether it is
// still current.
struct SessionScopedKernel::SessionRuntime {
    QString sessionId;
    quint64 generation = 0;
    KernelPointer kernel;
    // After the kernel, so that they are cancelled while it still exists.
    BroadcastSubscription eventSubscription;
    BroadcastSubscription approvalSubscription;
    std::optional<KernelTurnHandle> activeTurn;
    std::optional<Completer<void>> closeOperation;
    bool detached = false;
};

namespace {

// Runs the disposal on its own, so that every caller of a runtime's close
// waits for the one operation, whoever started it.
template<typename Callbacks, typename Kernel>
QCoro::Task<void> disposeInto(Completer<void> done, std::shared_ptr<const Callbacks> callbacks, Kernel kernel)
{
    // Nothing awaits this task, so a failure must go into the completer; otherwise it would be
    // lost and the waiters would never finish.
    try {
        co_await callbacks->disposeKernel(std::move(kernel));
        done.complete();
    } catch (...) {
        done.completeError(std::current_exception());
    }
}

// Started without being awaited, so it holds the runtime weakly: a turn that never ends must not
// keep a closed runtime and its kernel alive.
template<typename Runtime>
QCoro::Task<void> clearActiveTurnWhenCompleted(std::weak_ptr<Runtime> weakRuntime, KernelTurnHandle handle)
{
    try {
        co_await handle.completion;
    } catch (...) {
        // Only the end of the turn matters here: its failure reaches
        // whoever awaits the handle that startTurn gave, as this same
        // completion.
    }
    const auto runtime = weakRuntime.lock();
    // The comparison includes the completion, so another turn that has the same ids is left alone.
    if (runtime && runtime->activeTurn == handle)
        runtime->activeTurn.reset();
}

} // namespace

SessionScopedKernel::SessionScopedKernel(std::shared_ptr<AgentKernel> baseKernel, SessionKernelFactory createKernel,
                                         DisposeKernel disposeKernel, ForgetSession forgetSession,
                                         RemoveBinding removeBinding, AgentDiagnosticLogService &diagnosticLog)
    : m_baseKernel(std::move(baseKernel))
    , m_callbacks(std::make_shared<const Callbacks>(Callbacks{std::move(createKernel), std::move(disposeKernel),
                                                              std::move(forgetSession), std::move(removeBinding)}))
    , m_diagnosticLog(diagnosticLog)
{
}

SessionScopedKernel::~SessionScopedKernel()
{
    // Waiting operations may still hold runtimes; none of them passes
    // anything on from now.
    for (const RuntimePointer &runtime : std::as_const(m_runtimes)) {
        runtime->detached = true;
        runtime->eventSubscription.cancel();
        runtime->approvalSubscription.cancel();
    }
}

QCoro::Task<void> SessionScopedKernel::start()
{
    throwIfStopping();
    const std::shared_ptr<AgentKernel> base = m_baseKernel;
    co_await base->start();
}

QCoro::Task<void> SessionScopedKernel::startSession(QString sessionId)
{
    const QString id = trimmedSessionId(sessionId);
    throwIfStopping();
    const LifetimeToken alive = m_lifetime.token();
    // The lambda returns a task instead of being a coroutine, so its captures need not outlive a
    // suspension; startSessionInChain owns copies of its arguments.
    auto operation = [this, alive, id]() -> QCoro::Task<void> {
        if (!alive)
            return stoppedTask<void>();
        return startSessionInChain(alive, id);
    };
    const QCoro::Task<void> queued = m_chains.run(id, std::move(operation));
    co_await queued;
}

QCoro::Task<void> SessionScopedKernel::startSessionInChain(LifetimeToken alive, QString sessionId)
{
    // Checked again because a stop may have begun while the operation waited in the chain.
    throwIfStopping();
    co_await runtimeFor(alive, sessionId);
}

QCoro::Task<KernelTurnHandle> SessionScopedKernel::startTurn(KernelTurnRequest request)
{
    const QString id = trimmedSessionId(request.sessionId);
    throwIfStopping();
    const LifetimeToken alive = m_lifetime.token();
    auto operation = [this, alive, id, request = std::move(request)]() -> QCoro::Task<KernelTurnHandle> {
        if (!alive)
            return stoppedTask<KernelTurnHandle>();
        return startTurnInChain(alive, request, id);
    };
    const QCoro::Task<KernelTurnHandle> queued = m_chains.run(id, std::move(operation));
    co_return co_await queued;
}

QCoro::Task<KernelTurnHandle> SessionScopedKernel::startTurnInChain(LifetimeToken alive, KernelTurnRequest request,
                                                                    QString sessionId)
{
    throwIfStopping();
    const RuntimePointer runtime = co_await runtimeFor(alive, sessionId);
    ensureAlive(alive);
    // The chain is free again once a turn is accepted, not when it ends, so this check is what
    // keeps a session to one turn at a time.
    if (runtime->activeTurn)
        throw StateError(QStringLiteral("Session already has an active turn: ") + sessionId);
    const KernelPointer kernel = runtime->kernel;
    const KernelTurnHandle handle = co_await kernel->startTurn(std::move(request));
    ensureAlive(alive);
    // A restart detaches the runtime at once, even while this start is pending; its turn must not
    // be recorded as active then.
    if (!isCurrent(*runtime))
        throw StateError(QStringLiteral("Session runtime was replaced while starting a turn"));
    runtime->activeTurn = handle;
    // Must follow the assignment: with a completion that has already ended this can run through at
    // once, and a turn stored afterwards would never be cleared.
    clearActiveTurnWhenCompleted(std::weak_ptr<SessionRuntime>(runtime), handle);
    co_return handle;
}

QCoro::Task<void> SessionScopedKernel::interruptTurn(QString threadId, QString turnId)
{
    // Goes around the chains, so it need not wait for queued work. Ids come from separate kernels
    // and may coincide: if two sessions both run thread "1", turn "1", neither is interrupted and
    // the call throws.
    std::vector<KernelPointer> matches;
    for (const RuntimePointer &runtime : std::as_const(m_runtimes)) {
        if (isCurrent(*runtime) && runtime->activeTurn && runtime->activeTurn->threadId == threadId
            && runtime->activeTurn->turnId == turnId)
            matches.push_back(runtime->kernel);
    }
    if (matches.size() != 1)
        throw StateError(QStringLiteral("Unknown or ambiguous active kernel turn"));
    const KernelPointer kernel = matches.front();
    co_await kernel->interruptTurn(std::move(threadId), std::move(turnId));
}

QCoro::Task<void> SessionScopedKernel::respondToApproval(QString scopedKey, JsonObject response)
{
    const auto found = m_approvalRoutes.constFind(scopedKey);
    if (found == m_approvalRoutes.cend() || !isCurrent(*found->runtime))
        throw StateError(QStringLiteral("Unknown or obsolete kernel approval: ") + scopedKey);
    // Copied because the map may change during the await, which would leave the iterator invalid.
    const ApprovalRoute route = found.value();
    const KernelPointer kernel = route.runtime->kernel;
    const LifetimeToken alive = m_lifetime.token();
    // A failure leaves the route in place, so that the answer can be given
    // again.
    co_await kernel->respondToApproval(route.ownKey, std::move(response));
    // The answer has been delivered, so the loss of this object is no failure here, unlike in
    // startTurnInChain.
    if (!alive)
        co_return;
    const auto now = m_approvalRoutes.find(scopedKey);
    if (now != m_approvalRoutes.end() && now->runtime == route.runtime && now->ownKey == route.ownKey)
        m_approvalRoutes.erase(now);
}

QCoro::Task<void> SessionScopedKernel::restartSession(QString sessionId)
{
    const QString id = trimmedSessionId(sessionId);
    throwIfStopping();
    // Recorded before queueing, so that an operation already waiting in the chain clears the old
    // native session before it makes a new runtime.
    m_sessionsToReset.insert(id);
    // Its events and approvals stop now, not when the chain gets to it.
    if (const RuntimePointer runtime = m_runtimes.value(id))
        detach(*runtime);
    const LifetimeToken alive = m_lifetime.token();
    auto operation = [this, alive, id]() -> QCoro::Task<void> {
        if (!alive)
            return stoppedTask<void>();
        return restartSessionInChain(alive, id);
    };
    const QCoro::Task<void> queued = m_chains.run(id, std::move(operation));
    co_await queued;
}

QCoro::Task<void> SessionScopedKernel::restartSessionInChain(LifetimeToken alive, QString sessionId)
{
    // An operation queued before this restart may have cleared the binding
    // already and made a runtime with a new native session since; that one
    // must go too.
    m_sessionsToReset.insert(sessionId);
    const RuntimePointer runtime = m_runtimes.value(sessionId);
    if (runtime) {
        detach(*runtime);
        // If this or the reset below throws, the detached runtime stays in the map and the reset
        // stays pending; the next runtimeFor carries on from there.
        co_await closeRuntime(runtime);
        ensureAlive(alive);
    }
    // An existing runtime's kernel is asked to forget the session; without one, clearBinding uses
    // removeBinding instead.
    const KernelPointer kernel = runtime ? runtime->kernel : KernelPointer();
    co_await clearBinding(alive, sessionId, kernel);
    ensureAlive(alive);
    if (runtime && m_runtimes.value(sessionId) == runtime)
        m_runtimes.remove(sessionId);
}

// The action is awaited inside the session's chain, so a queued start or restart waits for it.
// False means it was not run because no turn was active.
QCoro::Task<bool> SessionScopedKernel::withActiveSessionKernel(QString sessionId, SessionKernelAction action)
{
    const QString id = trimmedSessionId(sessionId);
    throwIfStopping();
    const LifetimeToken alive = m_lifetime.token();
    auto operation = [this, alive, id, action = std::move(action)]() -> QCoro::Task<bool> {
        if (!alive)
            return stoppedTask<bool>();
        return withActiveSessionKernelInChain(id, action);
    };
    const QCoro::Task<bool> queued = m_chains.run(id, std::move(operation));
    co_return co_await queued;
}

QCoro::Task<bool> SessionScopedKernel::withActiveSessionKernelInChain(QString sessionId, SessionKernelAction action)
{
    const RuntimePointer runtime = m_runtimes.value(sessionId);
    if (!runtime || !isCurrent(*runtime) || !runtime->activeTurn)
        co_return false;
    const KernelPointer kernel = runtime->kernel;
    co_return co_await action(kernel);
}

QCoro::Task<void> SessionScopedKernel::stopRuntimes()
{
    const LifetimeToken alive = m_lifetime.token();
    return m_stop.run([this, alive] {
        // Nothing of a closing runtime reaches the users from here on.
        for (const RuntimePointer &runtime : std::as_const(m_runtimes))
            detach(*runtime);
        return stopAll(alive);
    });
}

QCoro::Task<void> SessionScopedKernel::stopAll(LifetimeToken alive)
{
    // Operations already queued see the stop when their turn comes.
    std::vector<QCoro::Task<void>> drains;
    // An empty operation at the end of a chain finishes after those queued before it, so awaiting
    // it drains the chain.
    for (const QString &key : m_chains.keys())
        drains.push_back(m_chains.run(key, [] { return finishedTask(); }));
    for (QCoro::Task<void> &drain : drains)
        co_await drain;
    ensureAlive(alive);

    // Every close is started before the first is awaited, so one slow disposal does not delay the
    // start of the others.
    std::vector<std::pair<QString, QCoro::Task<void>>> closes;
    for (const RuntimePointer &runtime : m_runtimes.values())
        closes.emplace_back(runtime->sessionId, closeRuntime(runtime));
    std::vector<std::pair<QString, std::exception_ptr>> failures;
    for (auto &[sessionId, close] : closes) {
        try {
            co_await close;
        } catch (...) {
            failures.emplace_back(sessionId, std::current_exception());
        }
    }
    ensureAlive(alive);
    // Emptied also when a disposal failed: the object is usable again, with
    // no runtimes, and the failure is still reported.
    m_runtimes.clear();
    m_approvalRoutes.clear();
    if (failures.empty())
        co_return;
    // The caller is given the first failure.
    for (auto it = failures.begin() + 1; it != failures.end(); ++it)
        recordDisposeFailure(it->first, it->second);
    // If sessions A and B fail in that order, B's failure goes to the diagnostic log and A's to
    // the caller.
    std::rethrow_exception(failures.front().second);
}

// Gives the session's current runtime, or closes a detached one and makes its replacement: clear
// the binding if a reset is pending, create, register, attach, start. Must run inside the
// session's chain, because two calls at once could both create a kernel for one id.
QCoro::Task<SessionScopedKernel::RuntimePointer> SessionScopedKernel::runtimeFor(LifetimeToken alive,
                                                                                 QString sessionId)
{
    throwIfStopping();
    if (const RuntimePointer existing = m_runtimes.value(sessionId)) {
        if (isCurrent(*existing))
            co_return existing;
        // It is detached and unsubscribed already; a kernel that failed to
        // dispose must not keep the session from getting a new one.
        std::exception_ptr disposeFailure;
        try {
            co_await closeRuntime(existing);
        } catch (...) {
            disposeFailure = std::current_exception();
        }
        ensureAlive(alive);
        if (disposeFailure)
            recordDisposeFailure(sessionId, disposeFailure);
        co_await clearBinding(alive, sessionId, existing->kernel);
        ensureAlive(alive);
        if (m_runtimes.value(sessionId) == existing)
            m_runtimes.remove(sessionId);
    }

    // Covers a reset asked for when there was no runtime, or again since the step above.
    co_await clearBinding(alive, sessionId, KernelPointer());
    ensureAlive(alive);
    throwIfStopping();

    const KernelPointer kernel = m_callbacks->createKernel(sessionId);
    // A kernel shared with the base or another session would be disposed for both when one session
    // closes.
    bool shared = !kernel || static_cast<const AgentKernel *>(kernel.get()) == m_baseKernel.get();
    for (const RuntimePointer &runtime : std::as_const(m_runtimes))
        shared = shared || runtime->kernel == kernel;
    if (shared)
        throw StateError(QStringLiteral("SessionKernelFactory must create an isolated kernel"));

    const auto runtime = std::make_shared<SessionRuntime>();
    runtime->sessionId = sessionId;
    runtime->generation = ++m_generation;
    runtime->kernel = kernel;
    // Registered and attached before the start, so that events sent while starting pass the
    // isCurrent check and a restart or stop can find the runtime to detach it.
    m_runtimes.insert(sessionId, runtime);
    attach(runtime);

    // A catch block may not contain co_await, so the exception is kept and the cleanup runs after
    // it.
    std::exception_ptr failure;
    try {
        co_await kernel->start();
        ensureAlive(alive);
        if (!isCurrent(*runtime) || isStopping())
            throw StateError(QStringLiteral("Session runtime was stopped while starting"));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return runtime;

    ensureAlive(alive);
    detach(*runtime);
    // The caller is given the start failure.
    std::exception_ptr disposeFailure;
    try {
        co_await closeRuntime(runtime);
    } catch (...) {
        disposeFailure = std::current_exception();
    }
    ensureAlive(alive);
    if (disposeFailure)
        recordDisposeFailure(sessionId, disposeFailure);
    // A pending restart of the session still needs this runtime's kernel to
    // forget the native session.
    if (m_runtimes.value(sessionId) == runtime && !m_sessionsToReset.contains(sessionId))
        m_runtimes.remove(sessionId);
    std::rethrow_exception(failure);
}

QCoro::Task<void> SessionScopedKernel::clearBinding(LifetimeToken alive, QString sessionId, KernelPointer kernel)
{
    if (!m_sessionsToReset.contains(sessionId))
        co_return;
    // The callbacks outlive this object while their tasks run.
    const std::shared_ptr<const Callbacks> callbacks = m_callbacks;
    if (kernel)
        co_await callbacks->forgetSession(std::move(kernel), sessionId);
    else
        co_await callbacks->removeBinding(sessionId);
    ensureAlive(alive);
    // Only a success takes the session out: a failure is tried again by the
    // next runtime lookup.
    m_sessionsToReset.remove(sessionId);
}

// Disposes a runtime's kernel once, however many callers there are: the first starts the disposal,
// and later ones wait on the same completer for the same result.
QCoro::Task<void> SessionScopedKernel::closeRuntime(RuntimePointer runtime)
{
    if (!runtime->closeOperation) {
        const Completer<void> done;
        // Stored before the disposal starts, because disposeInto can enter the callback at once,
        // and a close requested from there must find this operation.
        runtime->closeOperation = done;
        detach(*runtime);
        runtime->eventSubscription.cancel();
        runtime->approvalSubscription.cancel();
        disposeInto(done, m_callbacks, runtime->kernel);
    }
    const Completer<void> operation = *runtime->closeOperation;
    co_await operation;
}

// Takes the disposal failures that no caller is given, because another error goes first or the
// work continues.
void SessionScopedKernel::recordDisposeFailure(const QString &sessionId, const std::exception_ptr &failure) const
{
    m_diagnosticLog.recordFailure(QStringLiteral("session_kernel"), QStringLiteral("session_kernel_dispose_failed"),
                                  failure, {.sessionId = sessionId});
}

void SessionScopedKernel::throwIfStopping() const
{
    if (isStopping())
        throw StateError(stoppingText());
}

// The flag ends a runtime at once; the address comparison also rejects one whose place in the map
// is empty or taken by a successor.
bool SessionScopedKernel::isCurrent(const SessionRuntime &runtime) const
{
    if (runtime.detached)
        return false;
    const auto found = m_runtimes.constFind(runtime.sessionId);
    return found != m_runtimes.cend() && found.value().get() == &runtime;
}

void SessionScopedKernel::attach(const RuntimePointer &runtime)
{
    const LifetimeToken alive = m_lifetime.token();
    // The runtime owns the kernel and the subscriptions, so a listener holding it strongly could
    // keep them all alive in a cycle.
    const std::weak_ptr<SessionRuntime> weakRuntime = runtime;
    runtime->eventSubscription = runtime->kernel->events().listen([this, alive, weakRuntime](const KernelEvent &event) {
        const RuntimePointer runtime = weakRuntime.lock();
        if (!alive || !runtime || !isCurrent(*runtime) || event.sessionId != runtime->sessionId)
            return;
        events().publish(event);
    });
    runtime->approvalSubscription = runtime->kernel->approvalRequests().listen(
        [this, alive, weakRuntime](const KernelApprovalRequest &request) {
            const RuntimePointer runtime = weakRuntime.lock();
            if (!alive || !runtime || !isCurrent(*runtime) || request.sessionId != runtime->sessionId)
                return;
            // Key "7" in generation 3 becomes "scoped-3-7", so a kernel made after a restart can
            // use "7" again without meeting an old route.
            const QString scopedKey = QStringLiteral("scoped-") + QString::number(runtime->generation)
                + QLatin1Char('-') + request.engineRequestKey;
            // Stored before publishing, so that a listener that answers at once finds the route.
            m_approvalRoutes.insert(scopedKey, ApprovalRoute{runtime, request.engineRequestKey});
            KernelApprovalRequest scoped = request;
            scoped.engineRequestKey = scopedKey;
            approvalRequests().publish(scoped);
        });
}

// Silences the runtime and makes its open approvals unanswerable, but leaves it in the map and its
// kernel undisposed. Repeating it does no more.
void SessionScopedKernel::detach(SessionRuntime &runtime)
{
    runtime.detached = true;
    m_approvalRoutes.removeIf([&runtime](const auto &entry) { return entry.value().runtime.get() == &runtime; });
}
