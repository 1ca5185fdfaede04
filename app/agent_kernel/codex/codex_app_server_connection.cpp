/*
 * Keeps one app server client for all callers. start() waits out maintenance and a running
 * retirement, then lets a single launch() build, initialize and subscribe the client that m_client
 * holds from then on. A client leaves m_client either through close(), which awaits its closing,
 * or through retire(), which detaches it at once and closes it in detached work that later starts
 * wait for; withTransportRetry() joins these by retiring a failed client and starting again. The
 * object may be destroyed during a wait, so coroutines check a lifetime token before they touch
 * members again. Turn admissions are counted in a shared state that may outlive the connection.
 */
#include "agent_kernel/codex/codex_app_server_connection.h"

#include "agent_kernel/codex/codex_rpc_client.h"
#include "agent_kernel/codex/codex_rpc_transport.h"
#include "agent_kernel/codex/process_codex_rpc_transport.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include <nlohmann/json.hpp>

namespace {

CodexRpcException notRunning()
{
    // The flag makes withTransportRetry() treat a missing or closed client like a broken
    // transport, so the operation gets its second attempt.
    return CodexRpcException(QStringLiteral("Codex App Server is not running"), std::nullopt,
                             JsonValue(Json{{"transport_failure", true}}));
}

} // namespace

// ---- Admission ------------------------------------------------------------------

CodexTurnAdmission::CodexTurnAdmission(std::shared_ptr<State> state, QString sessionId)
    : m_state(std::move(state))
    , m_sessionId(std::move(sessionId))
{
    // The count and the set change together, here and in release(). The set holds an id only once,
    // so a session must not be admitted again while isAdmitting() is true for it.
    ++m_state->count;
    m_state->sessions.insert(m_sessionId);
}

// The source is left without a state, so its destructor releases nothing and the admission stays
// counted once.
CodexTurnAdmission::CodexTurnAdmission(CodexTurnAdmission &&other) noexcept
    : m_state(std::exchange(other.m_state, nullptr))
    , m_sessionId(std::move(other.m_sessionId))
{
}

CodexTurnAdmission &CodexTurnAdmission::operator=(CodexTurnAdmission &&other) noexcept
{
    if (this != &other) {
        // The admission held so far ends before the new one is taken over; otherwise its count
        // would never drop and a disposal would wait forever.
        release();
        m_state = std::exchange(other.m_state, nullptr);
        m_sessionId = std::move(other.m_sessionId);
    }
    return *this;
}

void CodexTurnAdmission::release()
{
    // Emptying the member first turns a second call into a no-op. The local pointer keeps the
    // state alive while complete() runs code that may destroy this object.
    const std::shared_ptr<State> state = std::exchange(m_state, nullptr);
    if (!state)
        return;
    --state->count;
    state->sessions.remove(m_sessionId);
    // With two turn starts admitted, the first release takes the count from 2 to 1 and wakes
    // nobody; the second takes it to 0 and completes `ended`. The completer is taken out of the
    // state, so a later wait creates a fresh one.
    if (state->count == 0) {
        // Last: a disposal waiting on it resumes inside complete().
        if (const auto ended = std::exchange(state->ended, std::nullopt))
            ended->complete();
    }
}

// ---- Connection -----------------------------------------------------------------

CodexAppServerConnection::CodexAppServerConnection(CodexProcessLauncher launcher, Clock &clock,
                                                   CodexAdapterDiagnostics diagnostics,
                                                   CodexAppServerHandlers handlers)
    : m_launcher(std::move(launcher))
    , m_clock(clock)
    , m_diagnostics(diagnostics)
    , m_handlers(std::move(handlers))
{
}

// The listeners and the heartbeat point at this object: they end with it.
// The client may outlive it inside a running close or a waiting request.
CodexAppServerConnection::~CodexAppServerConnection() = default;

StateError CodexAppServerConnection::disposedError()
{
    return StateError(QStringLiteral("Codex kernel has been disposed"));
}

void CodexAppServerConnection::requireAlive(const LifetimeToken &alive)
{
    if (!alive)
        throw disposedError();
}

CodexAppServerConnection::ClientPointer CodexAppServerConnection::requireClient() const
{
    // A client can be closed and still sit in m_client until it is retired, so a null check alone
    // is not enough.
    if (!m_client || m_client->isClosed())
        throw notRunning();
    return m_client;
}

// For work that waited with a client in hand. A restart meanwhile puts another object into
// m_client, and what the old app server answered must not be used with the new one.
void CodexAppServerConnection::requireCurrentClient(const ClientPointer &client) const
{
    if (m_disposed || !client || m_client != client)
        throw StateError(QStringLiteral("Codex connection changed while loading thread"));
}

QCoro::Task<void> CodexAppServerConnection::start()
{
    if (m_disposed)
        throw disposedError();
    const LifetimeToken alive = m_lifetime.token();
    co_await waitForRuntimeMaintenance();
    // A disposal opens the maintenance gate to let its waiters go, so m_disposed has to be read
    // again here or they would launch a new app server.
    if (!alive || m_disposed)
        throw disposedError();
    co_await waitForRetirement();
    requireAlive(alive);
    // A present client counts as started, open or not; requireClient() makes that check.
    if (!m_client) {
        auto begin = [this] { return launch(); };
        co_await m_starting.run(begin);
    }
}

QCoro::Task<void> CodexAppServerConnection::launch()
{
    m_diagnostics.record(QStringLiteral("kernel_start_requested"), {});
    const LifetimeToken alive = m_lifetime.token();
    const CodexAdapterDiagnostics diagnostics = m_diagnostics;
    // A copy: the launch may outlast this object.
    const CodexProcessLauncher launcher = m_launcher;
    // Tells the failure record whether the child's launch or the handshake went wrong.
    QString phase = QStringLiteral("launch");
    ClientPointer client;
    // Kept for after the try block, because a catch handler may not contain a co_await and the
    // cleanup below has to wait.
    std::exception_ptr failure;
    try {
        std::shared_ptr<CodexRpcTransport> transport = co_await launcher.launch();
        if (!alive)
            throw disposedError();
        client = std::make_shared<CodexRpcClient>(std::move(transport), m_clock);
        phase = QStringLiteral("initialize");
        co_await client->initialize(QString::fromLatin1(kClientVersion));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive) {
        // The owner went away while the app server was starting: end the
        // child without touching the owner.
        if (client)
            co_await closeGivenUp(client, alive, diagnostics);
        // With the owner gone, callers get the disposed error whatever the launch itself failed
        // with.
        throw disposedError();
    }
    if (failure) {
        Json fields = CodexAdapterDiagnostics::errorFields(failure);
        fields["phase"] = json::fromString(phase);
        m_diagnostics.record(QStringLiteral("kernel_start_failed"), fields, {.level = QStringLiteral("error")});
        if (client)
            co_await closeGivenUp(client, alive, diagnostics);
        std::rethrow_exception(failure);
    }
    // Disposed while launching: the fresh client is closed before it is stored or subscribed. The
    // launch then ends without an error and leaves m_client empty, which requireClient() reports.
    if (m_disposed) {
        co_await client->close();
        co_return;
    }
    subscribe(client);
    // retire() leaves the timer running, so after a restart it is usually still active and must
    // not be created twice.
    if (!m_heartbeat.isActive()) {
        m_heartbeat = m_clock.periodic(kHeartbeatInterval, [this] {
            if (m_handlers.heartbeat)
                m_handlers.heartbeat();
        });
    }
    m_diagnostics.record(QStringLiteral("kernel_started"), {});
}

void CodexAppServerConnection::subscribe(const ClientPointer &client)
{
    m_client = client;
    // The failure listener is registered on the very client it reports, so a strong capture would
    // let that client keep itself alive.
    const std::weak_ptr<CodexRpcClient> weak = client;
    m_subscriptions.push_back(client->notifications().listen([this](const CodexRpcNotification &value) {
        if (m_handlers.notification)
            m_handlers.notification(value);
    }));
    m_subscriptions.push_back(client->serverRequests().listen([this](const CodexRpcServerRequest &value) {
        if (m_handlers.serverRequest)
            m_handlers.serverRequest(value);
    }));
    m_subscriptions.push_back(client->failures().listen([this, weak](const CodexRpcException &error) {
        if (const ClientPointer failed = weak.lock(); failed && m_handlers.transportFailure)
            m_handlers.transportFailure(failed, error);
    }));
    m_subscriptions.push_back(client->diagnostics().listen([this](const QString &message) {
        m_diagnostics.record(QStringLiteral("app_server_diagnostic"), Json{{"message", json::fromString(message)}},
                             {.level = QStringLiteral("warning")});
    }));
}

void CodexAppServerConnection::cancelSubscriptions()
{
    // Moved out first, so that m_subscriptions is already empty while the cancels run.
    std::vector<BroadcastSubscription> subscriptions = std::move(m_subscriptions);
    m_subscriptions.clear();
    for (BroadcastSubscription &subscription : subscriptions)
        subscription.cancel();
}

QCoro::Task<JsonValue> CodexAppServerConnection::withTransportRetry(ClientOperation operation)
{
    const LifetimeToken alive = m_lifetime.token();
    // At most two attempts. A transport failure in the first retires the client and goes round
    // again; a second one, or a different error, goes to the caller. An operation may therefore
    // run twice, and its first run may already have reached the app server.
    for (int attempt = 1;; ++attempt) {
        std::exception_ptr failure;
        std::optional<CodexRpcException> transportFailure;
        // The client this attempt ran on: only that one is retired below, not
        // a newer one another caller may have started meanwhile.
        ClientPointer used;
        try {
            co_await start();
            if (!alive)
                throw disposedError();
            // Noted before requireClient(), so that a closed client which makes that call throw is
            // still the one retired below.
            used = m_client;
            const ClientPointer client = requireClient();
            const JsonValue result = co_await operation(client);
            co_return result;
        } catch (const CodexRpcException &error) {
            if (error.hasFlag("transport_failure"))
                transportFailure = error;
            failure = std::current_exception();
        } catch (...) {
            failure = std::current_exception();
        }
        if (attempt >= 2 || !transportFailure || !alive)
            std::rethrow_exception(failure);
        // A dying client fails its pending requests at once but reports its
        // own failure later, on the event loop. Retiring it here drops that
        // report, so the owner hears of the failure here instead.
        if (used && used == m_client && m_handlers.transportFailure)
            m_handlers.transportFailure(used, *transportFailure);
        // The failed client may already be retiring; then this waits for it.
        const Completer<void> retirement = retire(used);
        // A local completer, so this wait stays valid if the connection goes away; runRetirement()
        // completes it in that case too.
        co_await retirement;
        if (!alive)
            throw disposedError();
    }
}

QCoro::Task<void> CodexAppServerConnection::close()
{
    const LifetimeToken alive = m_lifetime.token();
    co_await waitForRetirement();
    requireAlive(alive);
    cancelSubscriptions();
    m_heartbeat.cancel();
    m_heartbeat = ClockTimer();
    // Taken out before the wait: client() is null from here on, and the local pointer keeps the
    // client alive until its close has finished.
    if (const ClientPointer client = std::exchange(m_client, nullptr))
        co_await client->close();
}

QCoro::Task<void> CodexAppServerConnection::waitForRetirement()
{
    if (!m_retirement)
        co_return;
    // A copy, because runRetirement() resets the member before it completes the waiters.
    const Completer<void> retirement = *m_retirement;
    co_await retirement;
}

Completer<void> CodexAppServerConnection::retire(ClientPointer client)
{
    // A null client, or one no longer current, starts no second close. The caller still gets
    // something to await, so repeated reports about the same client need no special care.
    if (!client || client != m_client) {
        if (m_retirement)
            return *m_retirement;
        const Completer<void> finished;
        finished.complete();
        return finished;
    }
    // Reset before the handler runs, so the handler finds no current client and a nested retire()
    // of the same one takes the branch above.
    m_client.reset();
    if (m_handlers.clientRetired)
        m_handlers.clientRetired();
    // The listeners leave together with their client, since the next subscribe() fills
    // m_subscriptions for a new one.
    auto subscriptions = std::make_shared<std::vector<BroadcastSubscription>>(std::move(m_subscriptions));
    m_subscriptions.clear();
    const Completer<void> done;
    // Stored before the work is created: a QCoro task starts running when called, and
    // runRetirement() looks for its own completer in this member.
    m_retirement = done;
    m_diagnostics.startDetached(m_lifetime.token(), QStringLiteral("client_retirement_failed"),
                                runRetirement(client, std::move(subscriptions), done));
    return done;
}

QCoro::Task<void> CodexAppServerConnection::runRetirement(
    ClientPointer client, std::shared_ptr<std::vector<BroadcastSubscription>> subscriptions, Completer<void> done)
{
    const LifetimeToken alive = m_lifetime.token();
    for (BroadcastSubscription &subscription : *subscriptions)
        subscription.cancel();
    // A close failure does not come out of this call, so `done` is completed below and nobody
    // waits for it in vain.
    co_await closeGivenUp(client, alive, m_diagnostics);
    // Clears only its own entry; a newer retirement has to stay visible to waitForRetirement().
    // The reset comes before complete(), so resumed waiters no longer find this one.
    if (alive && m_retirement && *m_retirement == done)
        m_retirement.reset();
    done.complete();
}

QCoro::Task<void> CodexAppServerConnection::closeGivenUp(ClientPointer client, LifetimeToken owner,
                                                         CodexAdapterDiagnostics diagnostics)
{
    std::exception_ptr failure;
    try {
        co_await client->close();
    } catch (...) {
        failure = std::current_exception();
    }
    // Once the owner is gone the close is part of its teardown, and the log
    // is only known to live as long as the owner.
    if (failure && owner)
        diagnostics.record(QStringLiteral("app_server_close_failed"), CodexAdapterDiagnostics::errorFields(failure),
                           {.level = QStringLiteral("warning")});
}

// ---- Runtime maintenance ------------------------------------------------------------

QCoro::Task<void> CodexAppServerConnection::waitForRuntimeMaintenance()
{
    const LifetimeToken alive = m_lifetime.token();
    // A loop, because a new hold may be in place by the time a waiter resumes.
    while (m_maintenanceHold) {
        const Completer<void> hold = *m_maintenanceHold;
        co_await hold;
        requireAlive(alive);
    }
}

void CodexAppServerConnection::holdForMaintenance()
{
    // An existing hold is kept: replacing its completer would strand the coroutines already
    // waiting on it.
    if (!m_maintenanceHold)
        m_maintenanceHold = Completer<void>();
}

void CodexAppServerConnection::endRuntimeMaintenance()
{
    // The member is emptied before completing, so that resumed waiters find the gate open and
    // leave their loop.
    if (const auto hold = std::exchange(m_maintenanceHold, std::nullopt))
        hold->complete();
}

// ---- Admission ------------------------------------------------------------------------

CodexTurnAdmission CodexAppServerConnection::admit(const QString &sessionId)
{
    return CodexTurnAdmission(m_admissions, sessionId);
}

QCoro::Task<void> CodexAppServerConnection::admissionsEnded()
{
    if (m_admissions->count == 0)
        co_return;
    // Created on demand and shared by later waiters; release() completes it when the count reaches
    // zero.
    if (!m_admissions->ended)
        m_admissions->ended = Completer<void>();
    const Completer<void> ended = *m_admissions->ended;
    co_await ended;
}
