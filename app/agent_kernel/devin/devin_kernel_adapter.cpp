/*
 * Runs the Devin agent as one of the app's kernels: launches it, opens or reloads sessions, runs
 * prompts as turns and shuts everything down. A turn passes through start, session lookup and
 * model choice; then the prompt is sent and a handle returned, while a detached task waits for the
 * answer and completes the handle. The session table links chat sessions to agent sessions and
 * holds the running turn. After a wait, code that goes on using the adapter first checks that it
 * still exists, and a start also checks that no stop came in between.
 */
#include "agent_kernel/devin/devin_kernel_adapter.h"

#include "agent_kernel/acp/acp_prompt.h"
#include "agent_kernel/acp/devin_acp_client.h"
#include "agent_kernel/acp/devin_session_store.h"
#include "agent_kernel/acp/shared_preferences_devin_session_store.h"
#include "agent_kernel/devin/devin_kernel_errors.h"
#include "agent_kernel/devin/devin_model_catalog.h"
#include "agent_kernel/devin_model_id.h"
#include "agent_kernel/kernel_context_overflow.h"
#include "core/errors.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/diagnostics/detached_task.h"
#include "models/turn_failure_reason.h"

#include <QtCore/QDir>

#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::microseconds kInitializeTimeout = 30s;
// Twice the time session/new gets: under ACP the agent streams the old conversation back before it
// answers session/load.
constexpr std::chrono::microseconds kSessionLoadTimeout = 60s;
constexpr std::chrono::microseconds kSessionNewTimeout = 30s;
// Zero: the prompt waits for its answer without a limit.
constexpr std::chrono::microseconds kPromptTimeout = 0s;

// ACP expects an mcpServers list in both session requests. An explicit array is needed, as a
// default Json would be sent as null.
Json devinNoServers()
{
    return Json::array();
}

} // namespace

// The parts are built from one another and from callbacks that capture this. The clock and the
// connection must therefore be declared before the parts that receive them, and the adapter must
// stay at its address.
DevinKernelAdapter::DevinKernelAdapter(AgentDiagnosticLogService &diagnosticLog, CredentialStore &credentials,
                                       std::shared_ptr<DevinSessionStore> sessionStore,
                                       DevinKernelAdapterOptions options)
    : m_log(diagnosticLog)
    , m_sessionStore(std::move(sessionStore))
    , m_launcher(options.launcher.value_or(DevinProcessLauncher{}))
    , m_clock(options.clock ? *options.clock : Clock::system())
    , m_connection(diagnosticLog, m_clock, QString::fromLatin1(kComponent), QStringLiteral("Devin"),
                   QStringLiteral("client_close_failed"))
    , m_account(m_connection, diagnosticLog, credentials, m_launcher, m_clock, QString::fromLatin1(kComponent),
                [this] { return start(); })
    , m_models(m_connection, m_sessions, m_account, diagnosticLog, m_clock, QString::fromLatin1(kComponent))
    , m_configurator(m_connection, m_sessions, diagnosticLog, QString::fromLatin1(kComponent))
    , m_agentMessages(m_sessions, m_connection, m_configurator, diagnosticLog, QString::fromLatin1(kComponent),
                      m_workMode, agentMessageSinks())
    // Devin keeps no record of its turns to consult: a stall goes straight
    // to the check that the agent still answers.
    , m_stallWatchdog(m_connection, diagnosticLog, m_clock, QString::fromLatin1(kComponent), {}, {},
                      [this](const AcpStallWatchdog::StatePointer &state, const QString &, qint64 idleMinutes) {
                          // The watchdog knows only the general ACP state. The cast holds because
                          // startTurn and the activity sink give it nothing but DevinSessionState
                          // objects.
                          failLostTurn(static_cast<DevinSessionState &>(*state), idleMinutes);
                      })
{
    // Refused here because ensureSession and forgetSession use the store without a null check.
    if (!m_sessionStore)
        throw ArgumentError(QStringLiteral("The Devin kernel needs a session store"));
}

// The lifetime goes first, so that the work the agent's end resumes sees the
// adapter gone; then the connection, whose end fails its waiting requests
// and ends the agent.
DevinKernelAdapter::~DevinKernelAdapter() = default;

std::shared_ptr<DevinSessionStore> DevinKernelAdapter::defaultSessionStore(PreferenceStore &preferences)
{
    return std::make_shared<SharedPreferencesDevinSessionStore>(
        preferences, SharedPreferencesDevinSessionStore::kernelKey(AiKernel::devin));
}

// ---- Plumbing ------------------------------------------------------------------------

void DevinKernelAdapter::requireAlive(const DevinKernelAdapter *self, const LifetimeToken &alive)
{
    // Static, with the adapter as a plain pointer, because it is called after waits that the
    // adapter may not have survived. The token must be tested first: self may be read only while
    // it still holds.
    if (!alive || self->m_disposed)
        throw devin_kernel::disposedError();
}

// For the steps of a start: besides the adapter's end it catches a stop during the wait. A start
// begun at generation 3 fails once stop() has made it 4, instead of installing an agent nobody
// wants any more.
void DevinKernelAdapter::requireGeneration(const DevinKernelAdapter *self, const LifetimeToken &alive,
                                           quint64 generation)
{
    requireAlive(self, alive);
    if (generation != self->m_generation)
        throw StateError(QStringLiteral("Devin ACP client is not started"));
}

void DevinKernelAdapter::record(const QString &event, const Json &fields, const QString &sessionId)
{
    m_log.record(QString::fromLatin1(kComponent), event, fields, {.sessionId = sessionId});
}

void DevinKernelAdapter::emitEvent(KernelEvent event)
{
    // Late turn ends and agent messages may still arrive during and after dispose; they are
    // dropped instead of published on a closed stream.
    if (m_disposed || events().isClosed())
        return;
    events().publish(event);
}

// Called while the constructor is still building members, so the lambdas only capture this and
// reach for m_models and m_stallWatchdog when they are called.
DevinAgentMessageSinks DevinKernelAdapter::agentMessageSinks()
{
    DevinAgentMessageSinks sinks;
    sinks.publish = [this](KernelEvent event) { emitEvent(std::move(event)); };
    sinks.contextFull = [this](DevinSessionState &state) { finishTurn(state, contextOverflowResult()); };
    sinks.catalogue = [this](const QList<KernelModelOption> &models) { m_models.remember(models); };
    sinks.activity = [this](DevinSessionState &state) { m_stallWatchdog.noteActivity(state); };
    return sinks;
}

// ---- Start ---------------------------------------------------------------------------

QCoro::Task<void> DevinKernelAdapter::start()
{
    if (m_disposed)
        throw devin_kernel::disposedError();
    // A live connection alone is not enough. startInternal installs it before initialize and the
    // sign-in are through, so a caller arriving in between must go on to m_starting rather than
    // use a half-started agent.
    if (!m_starting.isRunning() && m_connection.isLive())
        co_return;
    // Read before the launch begins, so that a stop at any later point of the start shows as a
    // changed number.
    const quint64 generation = m_generation;
    const auto begin = [this, generation] { return startInternal(generation); };
    QCoro::Task<void> starting = m_starting.run(begin);
    co_await std::move(starting);
}

QCoro::Task<void> DevinKernelAdapter::startInternal(quint64 generation)
{
    // Taken before the first wait, as the member may be gone afterwards.
    const LifetimeToken alive = m_lifetime.token();
    // The launcher's calls run on after the adapter may have gone: they work
    // on a copy in this frame.
    const DevinProcessLauncher launcher = m_launcher;
    std::shared_ptr<DevinAcpTransport> transport = co_await launcher.launch();
    // A transport dropped here ends its agent.
    requireGeneration(this, alive, generation);

    m_connection.replace(transport, listeners());
    // Gives up this frame's share. Otherwise it would keep the transport alive until the start
    // ends, even if the connection let go of it earlier.
    transport.reset();
    // A new agent knows no session: each is bound again at its next turn.
    m_sessions.clear();
    // Sign-in and cached models belonged to the agent before; both are reset before the new one is
    // asked anything.
    m_account.markSignedOut();
    m_models.clearCache();

    // The agent may read and write files: the adapter serves those requests.
    QCoro::Task<JsonValue> initialize =
        m_connection.initialize(true, QString::fromLatin1(kClientVersion), kInitializeTimeout);
    const Settled initialized = co_await settleAcpRequest(std::move(initialize));
    // If the adapter went during the wait, the caller gets the disposed error rather than the
    // request failure that its end caused.
    if (const std::exception_ptr failure = initialized.failure) {
        requireAlive(this, alive);
        std::rethrow_exception(failure);
    }
    requireGeneration(this, alive, generation);

    // An answer that is not an object is read as an empty one: the start goes on with no sign-in
    // methods and an empty name and version.
    const Json answer = initialized.result.json().is_object() ? initialized.result.json() : Json::object();
    QList<JsonObject> authMethods;
    QStringList methodIds;
    if (const Json *methods = json::member(answer, "authMethods"); methods && methods->is_array()) {
        for (const Json &method : *methods) {
            if (!method.is_object())
                continue;
            // The agent's order is kept, because the account takes the first method for the
            // browser sign-in.
            authMethods.append(JsonObject(method));
            methodIds.append(json::textForm(method, "id"));
        }
    }
    m_account.setAuthMethods(std::move(authMethods));
    const Json *info = json::member(answer, "agentInfo");
    m_agentName = info ? json::textForm(*info, "name") : QString();
    m_agentVersion = info ? json::textForm(*info, "version") : QString();
    const Json *protocol = json::member(answer, "protocolVersion");
    // Trimming covers missing parts: the name "devin" without a version gives "devin", and neither
    // gives an empty text.
    record(QStringLiteral("initialized"),
           Json{{"agent", json::fromString(QString(m_agentName + QLatin1Char(' ') + m_agentVersion).trimmed())},
                {"protocolVersion", protocol ? *protocol : Json()},
                {"authMethods", json::fromString(methodIds.join(QLatin1Char(',')))}});
    // Part of the start itself, so a turn waiting on start() goes on only after the stored
    // credential was tried. A refusal does not fail the start.
    QCoro::Task<void> authenticating = m_account.autoAuthenticate();
    co_await std::move(authenticating);
}

AcpAgentListeners DevinKernelAdapter::listeners()
{
    AcpAgentListeners listeners;
    listeners.sessionUpdate = [this](const AcpSessionUpdate &update) { m_agentMessages.handleSessionUpdate(update); };
    listeners.serverRequest = [this](const std::weak_ptr<DevinAcpClient> &client, const JsonRpcServerRequest &request) {
        m_agentMessages.answerRequest(client, request);
    };
    return listeners;
}

// ---- Sessions ------------------------------------------------------------------------

void DevinKernelAdapter::takeSessionModels(DevinSessionState &state, const Json &result)
{
    // An answer without models changes neither the session's list nor the shared catalogue.
    const QList<KernelModelOption> models = DevinModelCatalog::fromConfig(result);
    if (models.isEmpty())
        return;
    state.sessionModels = models;
    m_models.remember(models);
}

// Tries three sources in order: the session bound to the running agent, the stored agent session
// through session/load, and a new one through session/new. The request is taken by value because
// the caller's copy may be gone after the first wait.
QCoro::Task<std::shared_ptr<DevinSessionState>> DevinKernelAdapter::ensureSession(KernelTurnRequest request)
{
    const LifetimeToken alive = m_lifetime.token();
    const QString sessionId = request.sessionId.trimmed();
    // A bound session is returned as it stands; the request's working directory and folders are
    // not applied to it.
    if (const std::shared_ptr<DevinSessionState> bound = m_sessions.stateOf(sessionId);
        bound && !bound->acpSessionId.isEmpty())
        co_return bound;

    auto state = std::make_shared<DevinSessionState>();
    QString cwd = request.workingDirectory.trimmed();
    if (cwd.isEmpty())
        cwd = QDir::toNativeSeparators(QDir::currentPath());
    // The working directory comes first, then the environment's folders. The list ends up in the
    // state, where file requests take their allowed folders from.
    QStringList roots{cwd};
    if (request.executionEnvironment)
        roots.append(request.executionEnvironment->runtimeWorkspaceRoots);

    // The store is held here: the adapter may go during the wait.
    const std::shared_ptr<DevinSessionStore> store = m_sessionStore;
    const std::optional<DevinSessionBinding> stored = co_await store->read(sessionId);
    requireAlive(this, alive);
    if (stored && !stored->acpSessionId.isEmpty()) {
        const Json params{{"sessionId", json::fromString(stored->acpSessionId)},
                          {"cwd", json::fromString(cwd)},
                          {"mcpServers", devinNoServers()}};
        QCoro::Task<JsonValue> load = m_connection.request(QStringLiteral("session/load"), params, kSessionLoadTimeout);
        const Settled loaded = co_await settleAcpRequest(std::move(load));
        requireAlive(this, alive);
        if (!loaded.failure) {
            // The state is filled and bound before the mode is configured, so requests and updates
            // the agent sends during that wait find their session.
            takeSessionModels(*state, loaded.result.json());
            state->acpSessionId = stored->acpSessionId;
            state->workspaceRoots = roots;
            m_sessions.bind(sessionId, state);
            QCoro::Task<void> configured = m_configurator.configureBypassMode(state, loaded.result.json());
            co_await std::move(configured);
            requireAlive(this, alive);
            record(QStringLiteral("session_loaded"), Json{{"acpSessionId", json::fromString(state->acpSessionId)}},
                   sessionId);
            co_return state;
        }
        // The failure decides what happens to the stored binding. A locked session and a missing
        // sign-in leave by exception and keep it, so a later turn can load the same conversation.
        // Any other DevinAcpError is recorded and falls through to a new session. Exceptions of
        // other types are not caught and keep the binding too.
        try {
            std::rethrow_exception(loaded.failure);
        } catch (const DevinAcpError &error) {
            if (error.isSessionLocked())
                throw StateError(QStringLiteral("Devin 会话已在其他进程中打开，无法在本机继续（session locked）"));
            if (error.isAuthRequired()) {
                m_account.markSignedOut();
                throw;
            }
            record(QStringLiteral("session_load_failed"), Json{{"error", json::fromString(error.message())}},
                   sessionId);
        }
        // Removed before the new session is asked for: should that fail, the next turn does not
        // try the unusable id again.
        co_await store->remove(sessionId);
        requireAlive(this, alive);
    }

    const Json params{{"cwd", json::fromString(cwd)}, {"mcpServers", devinNoServers()}};
    QCoro::Task<JsonValue> creating = m_connection.request(QStringLiteral("session/new"), params, kSessionNewTimeout);
    const Settled created = co_await settleAcpRequest(std::move(creating));
    requireAlive(this, alive);
    // Every failure is passed on unchanged; a missing sign-in also clears the signed-in flag
    // first.
    if (created.failure) {
        try {
            std::rethrow_exception(created.failure);
        } catch (const DevinAcpError &error) {
            if (error.isAuthRequired())
                m_account.markSignedOut();
            throw;
        }
    }
    const Json &result = created.result.json();
    state->acpSessionId = json::textForm(result, "sessionId");
    // Checked before binding, so an answer without an id leaves no session in the table.
    if (state->acpSessionId.isEmpty())
        throw StateError(QStringLiteral("devin acp did not return a sessionId"));
    takeSessionModels(*state, result);
    state->workspaceRoots = roots;
    m_sessions.bind(sessionId, state);
    QCoro::Task<void> configured = m_configurator.configureBypassMode(state, result);
    co_await std::move(configured);
    requireAlive(this, alive);
    // Stored so that after a stop or with a new agent the same conversation can be reopened
    // through session/load.
    DevinSessionBinding binding;
    binding.sessionId = sessionId;
    binding.acpSessionId = state->acpSessionId;
    binding.cwd = cwd;
    co_await store->write(binding);
    requireAlive(this, alive);
    record(QStringLiteral("session_created"),
           Json{{"acpSessionId", json::fromString(state->acpSessionId)}, {"cwd", json::fromString(cwd)}}, sessionId);
    co_return state;
}

// ---- Turns ---------------------------------------------------------------------------

QCoro::Task<KernelTurnHandle> DevinKernelAdapter::startTurn(KernelTurnRequest request)
{
    // Runs one prompt and returns as soon as it is sent; the result comes through the handle's
    // completion. Whatever fails before the prompt is sent is raised to the caller instead.
    const LifetimeToken alive = m_lifetime.token();
    co_await start();
    requireAlive(this, alive);
    const QString sessionId = request.sessionId.trimmed();
    const std::shared_ptr<DevinSessionState> state = co_await ensureSession(request);
    requireAlive(this, alive);
    // Checked here as well as below, so that a refused second turn does not first switch the model
    // under the running one.
    if (state->hasActiveTurn())
        throw StateError(QStringLiteral("Devin session already has an active turn"));

    const QString model = DevinModelId::compose(request.model.trimmed(), request.reasoningEffort.trimmed());
    // An empty id leaves the session on the model it has.
    if (!model.isEmpty()) {
        QCoro::Task<bool> selecting =
            m_configurator.setConfigOption(state->acpSessionId, QStringLiteral("model"), model);
        const bool selected = co_await std::move(selecting);
        requireAlive(this, alive);
        // The turn is refused rather than run on another model than the one asked for.
        if (!selected)
            throw modelUnavailableError(QStringLiteral("Unable to select Devin model: ") + model, model);
    }

    // The text is built for a given agent session, so this has to come after ensureSession.
    QCoro::Task<QString> building = request.textForNativeSession(state->acpSessionId);
    const QString text = co_await std::move(building);
    requireAlive(this, alive);
    // Callers run one turn of a session at a time; a second one that slipped
    // in during the waits above still finds the first.
    if (state->hasActiveTurn())
        throw StateError(QStringLiteral("Devin session already has an active turn"));

    const Json blocks = acpPromptBlocks(text, request.imagePaths, request.filePaths);

    // The caller's command id names the turn. Without one the clock does: 1700000000000000
    // microseconds give "devin-1700000000000000".
    QString turnId = request.commandId.trimmed();
    if (turnId.isEmpty())
        turnId = QStringLiteral("devin-") + QString::number(m_clock.nowUtc().microsecondsSinceEpoch());

    // From the check above to the marking below nothing is awaited, so no other turn can get in
    // between. The client is fetched first: if that fails, no turn is left marked as running.
    const ClientPointer client = m_connection.rpc();
    const Completer<KernelTurnResult> completion;
    // Copies of this completer go to the state, the prompt's task and the handle. They stand for
    // the same turn, and completePrompt recognises its turn by it.
    state->turnCompletion = completion;
    state->activeTurnId = turnId;
    m_stallWatchdog.watch(state, sessionId);
    // Published before the prompt is sent, so it comes ahead of the events the prompt causes.
    emitEvent(KernelEvent(AiKernel::devin, KernelEventKind::turnStarted, sessionId, turnId,
                          {.threadId = state->acpSessionId}));
    const Json params{{"sessionId", json::fromString(state->acpSessionId)}, {"prompt", blocks}};
    // With no time limit on the request, a silent agent is noticed by the watchdog started above.
    QCoro::Task<JsonValue> prompt = client->request(QStringLiteral("session/prompt"), JsonObject(params), kPromptTimeout);
    startDetached(m_log, m_lifetime.token(), QString::fromLatin1(kComponent), QStringLiteral("prompt_failed"),
                  completePrompt(std::move(prompt), state, completion, sessionId));

    KernelTurnHandle handle;
    handle.threadId = state->acpSessionId;
    handle.turnId = turnId;
    handle.completion = completion;
    co_return handle;
}

QCoro::Task<void> DevinKernelAdapter::completePrompt(QCoro::Task<JsonValue> prompt,
                                                     std::shared_ptr<DevinSessionState> state,
                                                     Completer<KernelTurnResult> completion, QString sessionId)
{
    const LifetimeToken alive = m_lifetime.token();
    const Settled answered = co_await settleAcpPrompt(std::move(prompt));
    if (!alive)
        co_return;
    // Read before the turn is looked at: a sign-in the agent asks for counts
    // also when a stop ended the turn already.
    const KernelTurnResult result = answered.failure ? promptFailureResult(answered.failure, sessionId)
                                                     : acpStopReasonResult(answered.result.json());
    // The turn may have been ended already by a full context, a lost agent or a stop, and a newer
    // one may be running. Comparing the completer keeps this answer from ending a turn that is not
    // its own.
    if (state->isRunningTurn(completion))
        finishTurn(*state, result);
}

// Makes the turn's result from a failed prompt. A missing sign-in also clears the signed-in flag,
// yet the turn still ends as "failed" with the error's text. The text is checked for a full
// context whatever the exception's type.
KernelTurnResult DevinKernelAdapter::promptFailureResult(const std::exception_ptr &failure, const QString &sessionId)
{
    const QString text = errorMessage(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const DevinAcpError &error) {
        if (error.isAuthRequired()) {
            m_account.markSignedOut();
            record(QStringLiteral("auth_required"), Json::object(), sessionId);
        }
    } catch (...) {
        // Any other failure is read from its text alone.
    }
    if (isKernelContextOverflowText(text))
        return contextOverflowResult();
    return {QStringLiteral("failed"), text, KernelFailureKind::other};
}

// Shared by both ways a full context shows: as an agent message through the contextFull sink and
// as a failed prompt.
KernelTurnResult DevinKernelAdapter::contextOverflowResult()
{
    return {QStringLiteral("failed"), QStringLiteral("context_window_full: Devin 会话上下文已满"),
            KernelFailureKind::contextOverflow};
}

void DevinKernelAdapter::finishTurn(DevinSessionState &state, const KernelTurnResult &result)
{
    // Looked up in the table, so the session must still be bound when its turn is finished.
    const QString sessionId = m_sessions.chatSessionOf(state.acpSessionId);
    // Holds the session id by reference and is valid only during this call; finishAcpTurn must not
    // keep it.
    const auto publish = [this, &sessionId](KernelEventKind kind, const QString &turnId, KernelEvent::Details details) {
        emitEvent(KernelEvent(AiKernel::devin, kind, sessionId, turnId, std::move(details)));
    };
    finishAcpTurn(state, result, publish);
}

void DevinKernelAdapter::failLostTurn(DevinSessionState &state, qint64 idleMinutes)
{
    // Ended before the agent is closed. Closing fails the waiting prompt, which then finds the
    // turn over, so the result still says that the agent was lost.
    finishTurn(state, acpAgentLostResult(QStringLiteral("Devin"), idleMinutes));
    // Its other turns wait on it too: they fail with its end, and the next
    // start launches a new agent.
    startDetached(m_log, m_lifetime.token(), QString::fromLatin1(kComponent), QStringLiteral("client_close_failed"),
                  m_connection.closeFailed(m_connection.current()));
}

// ---- Interrupts, forgetting, stop and dispose -------------------------------------------

QCoro::Task<void> DevinKernelAdapter::interruptTurn(QString threadId, QString)
{
    // The thread id is the agent session id from the turn's handle; an unknown one does nothing.
    // The cancel names only the session, so the turn id is unused. The turn itself ends later,
    // with the prompt's answer. Returning right after the wait means the loop does not go on over
    // sessions that may have changed meanwhile.
    for (const std::shared_ptr<DevinSessionState> &state : m_sessions.states()) {
        if (state->acpSessionId == threadId) {
            const JsonObject params(Json{{"sessionId", json::fromString(threadId)}});
            QCoro::Task<void> cancel = m_connection.rpc()->notify(params);
            co_await std::move(cancel);
            co_return;
        }
    }
}

QCoro::Task<bool> DevinKernelAdapter::interruptSession(QString sessionId)
{
    const std::shared_ptr<DevinSessionState> state = m_sessions.stateOf(sessionId.trimmed());
    // False means there was nothing to cancel. True means only that the cancel was sent, not that
    // the turn has ended.
    if (!state || state->acpSessionId.isEmpty() || !state->hasActiveTurn())
        co_return false;
    const JsonObject params(Json{{"sessionId", json::fromString(state->acpSessionId)}});
    QCoro::Task<void> cancel = m_connection.rpc()->notify(params);
    co_await std::move(cancel);
    co_return true;
}

QCoro::Task<void> DevinKernelAdapter::forgetSession(QString sessionId)
{
    const QString id = sessionId.trimmed();
    // Both places have to go: a binding left in the table or in the store would bring the old
    // conversation back at the next turn. The id is trimmed as in ensureSession, or it would not
    // match.
    m_sessions.unbind(id);
    const std::shared_ptr<DevinSessionStore> store = m_sessionStore;
    co_await store->remove(id);
}

QCoro::Task<void> DevinKernelAdapter::respondToApproval(QString engineRequestKey, JsonObject)
{
    // Permission requests are answered on the spot and never wait for the user, so no key can be
    // known here. The co_return below makes this a coroutine, which puts the error into the
    // returned task instead of throwing it at the call.
    throw StateError(QStringLiteral("Unknown Devin approval request: ") + engineRequestKey);
    co_return;
}

QCoro::Task<void> DevinKernelAdapter::stop()
{
    // Raised first, so a start that is still waiting fails its generation check instead of
    // bringing up an agent after the stop.
    ++m_generation;
    QList<Completer<KernelTurnResult>> running;
    for (const std::shared_ptr<DevinSessionState> &state : m_sessions.states()) {
        // The turn's id and completer stay: the prompt's late answer then
        // finds the turn ended and drops itself.
        state->stallTimer.cancel();
        // The completers are collected before the table is cleared, since the connection's close
        // needs them and they could not be reached afterwards.
        if (state->hasActiveTurn())
            running.append(*state->turnCompletion);
        state->pendingApprovals.clear();
    }
    m_sessions.clear();
    QCoro::Task<void> closing = m_connection.close(running);
    co_await std::move(closing);
}

QCoro::Task<void> DevinKernelAdapter::dispose()
{
    // Set before anything is shut down, so that events caused by the stop are dropped and work
    // that resumes meanwhile fails with the disposed error. This is no coroutine itself: the flags
    // are set by the time the call returns, and only the returned task has to be awaited.
    m_disposed = true;
    m_account.markDisposed();
    m_models.markDisposed();
    m_stallWatchdog.close();
    // Handed over as a callback because it uses the adapter's streams; the token goes with it to
    // tell whether the adapter still exists.
    const std::function<void()> closeStreams = [this] {
        events().close();
        approvalRequests().close();
    };
    return disposeAcpAdapter(stop(), m_lifetime.token(), closeStreams);
}

// ---- Models and account: the listing's and the account's --------------------------------

QCoro::Task<QList<KernelModelOption>> DevinKernelAdapter::listModels()
{
    return m_models.listModels();
}

QCoro::Task<QString> DevinKernelAdapter::readApiKey()
{
    return m_account.readApiKey();
}

QCoro::Task<void> DevinKernelAdapter::saveApiKey(QString key)
{
    return m_account.saveApiKey(std::move(key));
}

QCoro::Task<bool> DevinKernelAdapter::authenticateWithCredential()
{
    // No start() is needed before this: the account starts the agent through the callback it got
    // in the constructor, and only when it has a credential.
    return m_account.authenticateWithCredential();
}

QCoro::Task<KernelLoginChallenge> DevinKernelAdapter::startLogin()
{
    return m_account.startLogin();
}

QCoro::Task<KernelAccountStatus> DevinKernelAdapter::accountStatus(bool)
{
    // The flag makes no difference: either overload asks the account for its current status.
    return accountStatus();
}

QCoro::Task<KernelAccountStatus> DevinKernelAdapter::accountStatus()
{
    return m_account.currentStatus();
}

QCoro::Task<void> DevinKernelAdapter::logout()
{
    return m_account.logout();
}
