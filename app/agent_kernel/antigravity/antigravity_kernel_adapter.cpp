/*
 * Runs chat turns on an Antigravity agent server over ACP. start() launches and initialises one
 * server; startTurn() binds the chat session to a server session, sends the prompt and returns a
 * handle, while completePrompt() waits detached for the answer. Updates that arrive meanwhile
 * become kernel events. Two maps, chat id to state and server session id to chat id, change
 * together. A stop raises m_generation, so a start it overtakes gives up, and coroutines check a
 * lifetime token after a wait before they touch the adapter again.
 */
#include "agent_kernel/antigravity/antigravity_kernel_adapter.h"

#include "agent_kernel/acp/acp_prompt.h"
#include "agent_kernel/acp/devin_acp_client.h"
#include "agent_kernel/acp/devin_acp_error.h"
#include "agent_kernel/acp/devin_session_store.h"
#include "agent_kernel/acp/shared_preferences_devin_session_store.h"
#include "agent_kernel/antigravity/antigravity_connection_error.h"
#include "agent_kernel/antigravity/antigravity_model_options.h"
#include "agent_kernel/antigravity/antigravity_server_messages.h"
#include "agent_kernel/kernel_context_overflow.h"
#include "core/credential_store.h"
#include "core/errors.h"
#include "core/with_timeout.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/diagnostics/detached_task.h"

#include <QtCore/QDir>

#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::microseconds kAgyInitializeTimeout = 60s;
// Bounds each binding request on its own. A turn that fails at resume, load and both tries of
// session/new can wait 4 x 90 s, six minutes, not counting the starts in between.
constexpr std::chrono::microseconds kAgySessionBindTimeout = 90s;
constexpr std::chrono::microseconds kAgySetConfigTimeout = 30s;
constexpr std::chrono::microseconds kAgySetModeTimeout = 15s;
constexpr std::chrono::microseconds kAgyRetryPause = 250ms;
constexpr std::chrono::microseconds kAgyLaterCleanUp = 3s;
// JSON-RPC's code for a method the receiver does not offer.
constexpr qint64 kAgyMethodNotFound = -32601;
// Zero: the client waits for the prompt's answer without a limit; the
// adapter's own limit ends the turn.
constexpr std::chrono::microseconds kAgyNoClientLimit = 0s;

const QString kAgyNotSignedIn = QStringLiteral(
    "Antigravity 未登录。请在设置 → Antigravity 中用你自己的 Google 账号登录，或先登录 Antigravity CLI（agy）。");

// One flag for all adapters: the legacy key is gone once any of them
// removed it.
bool g_legacyApiKeyRemoved = false;

Json agyNoServers()
{
    return Json::array();
}

bool agyIsAuthFailure(const std::exception_ptr &failure)
{
    // An AntigravityConnectionError reads as false here even when its kind is "auth", so
    // ensureSession() passes it on with its own text.
    try {
        std::rethrow_exception(failure);
    } catch (const DevinAcpError &error) {
        return AntigravityConnectionError::isAuthError(error);
    } catch (...) {
        // Any other failure is no sign-in request.
        return false;
    }
}

// A resume or load that failed in a way a new session may cure.
bool agyIsRetryableBindFailure(const std::exception_ptr &failure)
{
    // A sign-in refusal is a DevinAcpError as well and would read as retryable, so callers have to
    // test agyIsAuthFailure() first.
    try {
        std::rethrow_exception(failure);
    } catch (const DevinAcpError &) {
        return true;
    } catch (const TimeoutError &) {
        return true;
    } catch (...) {
        // Anything else ends the binding.
        return false;
    }
}

} // namespace

AntigravityKernelAdapter::AntigravityKernelAdapter(AgentDiagnosticLogService &diagnosticLog,
                                                   CredentialStore &credentials,
                                                   std::shared_ptr<DevinSessionStore> sessionStore,
                                                   AntigravityKernelAdapterOptions options)
    : m_log(diagnosticLog)
    , m_credentials(credentials)
    , m_sessionStore(std::move(sessionStore))
    , m_launcher(options.launcher.value_or(AntigravityProcessLauncher{}))
    , m_clock(options.clock ? *options.clock : Clock::system())
    , m_connection(diagnosticLog, m_clock, QString::fromLatin1(kComponent), QStringLiteral("Antigravity"),
                   QStringLiteral("stop_failed"))
    // The server keeps no record of its turns to consult: a stall goes
    // straight to the check that it still answers. The prompt's own limit
    // usually ends a silent turn first.
    , m_stallWatchdog(m_connection, diagnosticLog, m_clock, QString::fromLatin1(kComponent), {}, {},
                      [this](const AcpStallWatchdog::StatePointer &state, const QString &, qint64 idleMinutes) {
                          // The downcast relies on startTurn() giving the watchdog
                          // AntigravitySessionState objects.
                          failLostTurn(static_cast<AntigravitySessionState &>(*state), idleMinutes);
                      })
{
    if (!m_sessionStore)
        throw ArgumentError(QStringLiteral("The Antigravity kernel needs a session store"));
    // A launcher that came without a clock shares the adapter's, so a clock set in the options
    // applies to both.
    if (!m_launcher.clock)
        m_launcher.clock = &m_clock;
    m_probeTail.complete();
}

// The lifetime goes first, so that work the server's end resumes sees the
// adapter gone; then the connection, whose end fails its waiting requests
// and ends the server.
AntigravityKernelAdapter::~AntigravityKernelAdapter() = default;

std::shared_ptr<DevinSessionStore> AntigravityKernelAdapter::defaultSessionStore(PreferenceStore &preferences)
{
    return std::make_shared<SharedPreferencesDevinSessionStore>(
        preferences, SharedPreferencesDevinSessionStore::kernelKey(AiKernel::antigravity));
}

QList<KernelModelOption> AntigravityKernelAdapter::modelOptionsFrom(const Json &answer)
{
    return antigravityModelOptionsFrom(answer);
}

QList<KernelModelOption> AntigravityKernelAdapter::fallbackModels()
{
    return antigravityFallbackModels();
}

QString AntigravityKernelAdapter::pickAutoConfirmOption(const QList<Json> &options)
{
    return antigravityConfirmOption(options);
}

std::optional<QString> AntigravityKernelAdapter::signInUrlIn(const QString &line)
{
    return antigravitySignInUrlIn(line);
}

// ---- Plumbing ------------------------------------------------------------------------

void AntigravityKernelAdapter::requireAlive(const AntigravityKernelAdapter *self, const LifetimeToken &alive)
{
    // The token is tested first, and the order matters: once it has expired, self points to a
    // destroyed adapter and must not be read. That is also why this takes self as a parameter.
    if (!alive || self->m_disposed)
        throw StateError(QStringLiteral("Antigravity kernel has been disposed"));
}

void AntigravityKernelAdapter::requireGeneration(const AntigravityKernelAdapter *self, const LifetimeToken &alive,
                                                 quint64 generation)
{
    // This has to pass before self is read for its generation.
    requireAlive(self, alive);
    // A difference means the adapter was stopped since the caller noted its number. A start begun
    // at generation 3 and resumed after a stop finds 4 and gives up, so it does not put a server
    // in place that nobody wants any more.
    if (generation != self->m_generation)
        throw StateError(QStringLiteral("Antigravity ACP client is not started"));
}

void AntigravityKernelAdapter::record(const QString &event, const Json &fields, const QString &sessionId)
{
    m_log.record(QString::fromLatin1(kComponent), event, fields, {.sessionId = sessionId});
}

void AntigravityKernelAdapter::emitEvent(KernelEventKind kind, const QString &sessionId, const QString &turnId,
                                         KernelEvent::Details details)
{
    // Late work may still try to report after disposal, when there are no listeners left to tell.
    if (m_disposed || events().isClosed())
        return;
    events().publish(KernelEvent(AiKernel::antigravity, kind, sessionId, turnId, std::move(details)));
}

// ---- Start ---------------------------------------------------------------------------

QCoro::Task<void> AntigravityKernelAdapter::start()
{
    if (m_disposed)
        throw StateError(QStringLiteral("Antigravity kernel has been disposed"));
    // A live connection alone is not enough to return early. startInternal() puts the connection
    // in place before the server has answered initialize, so a caller arriving in between has to
    // wait for the running start.
    if (!m_starting.isRunning() && m_connection.isLive())
        co_return;
    // Taken when the start is asked for, so a stop at any later point makes this start outdated.
    const quint64 generation = m_generation;
    const auto begin = [this, generation] { return startInternal(generation); };
    QCoro::Task<void> starting = m_starting.run(begin);
    co_await std::move(starting);
}

QCoro::Task<void> AntigravityKernelAdapter::removeLegacyApiKey()
{
    if (g_legacyApiKeyRemoved)
        co_return;
    const LifetimeToken alive = m_lifetime.token();
    // The store is reached through this local reference, because the adapter may be gone once the
    // removal resumes.
    CredentialStore &credentials = m_credentials;
    std::exception_ptr failure;
    try {
        co_await credentials.remove(QString::fromLatin1(kLegacyApiKeyEntry));
        // The flag is a global, so setting it is valid even if the adapter went during the wait.
        g_legacyApiKeyRemoved = true;
    } catch (...) {
        failure = std::current_exception();
    }
    // Tried again at the next start, account reading or sign-out.
    if (failure && alive)
        record(QStringLiteral("legacy_key_remove_failed"), Json{{"error", json::fromString(errorMessage(failure))}});
}

// A failed import is recorded and does not stop the start; an account that is really missing shows
// later, when the server asks for a sign-in.
void AntigravityKernelAdapter::ensureAccountCredential()
{
    try {
        if (m_launcher.importCliAccount())
            record(QStringLiteral("account_imported_from_cli"));
    } catch (const std::exception &error) {
        record(QStringLiteral("account_import_failed"), Json{{"error", json::fromString(errorMessage(error))}});
    }
}

void AntigravityKernelAdapter::cleanStaleExtractions()
{
    try {
        // The count is in bytes and the record in whole megabytes, rounded down: 5767168 bytes are
        // logged as 5, and anything below 1048576 as 0.
        const qint64 freed = m_launcher.cleanStaleExtractions();
        if (freed > 0)
            record(QStringLiteral("temp_cleaned"), Json{{"freed_mb", freed / (1024 * 1024)}});
    } catch (const std::exception &error) {
        record(QStringLiteral("temp_clean_failed"), Json{{"error", json::fromString(errorMessage(error))}});
    }
}

// Brings up a server for the given generation. After each wait the generation is checked again, so
// a stop or disposal in between ends the start with an error instead of letting it write over
// newer state.
QCoro::Task<void> AntigravityKernelAdapter::startInternal(quint64 generation)
{
    const LifetimeToken alive = m_lifetime.token();
    // A new server knows no session: each is bound again at its next turn,
    // through its stored binding.
    m_sessions.clear();
    m_appSessionByAcpSession.clear();
    // The flag speaks of one server's output. Left over from the previous server, it would make
    // requestSessionNew() take an unrelated failure for a missing sign-in.
    m_signInUrlSeen = false;
    co_await removeLegacyApiKey();
    requireGeneration(this, alive, generation);
    // Runs before the launch, so that an account taken over from the CLI is in place when the
    // server starts.
    ensureAccountCredential();
    cleanStaleExtractions();

    // The launcher's calls run on after the adapter may have gone: they work
    // on a copy in this frame.
    const AntigravityProcessLauncher launcher = m_launcher;
    std::shared_ptr<DevinAcpTransport> transport = co_await launcher.launch();
    // A transport dropped here ends its server.
    requireGeneration(this, alive, generation);

    // The listeners go in before initialize is sent, so a sign-in address or an error line printed
    // during initialisation is already handled.
    m_connection.replace(transport, listeners());
    // Leaves the connection in charge of the transport. A reference kept in this frame would hold
    // on to the server during the wait below, even after a stop had dropped it.
    transport.reset();

    // The server gets no file access: it works on the disk itself.
    QCoro::Task<JsonValue> initialize =
        m_connection.initialize(false, QString::fromLatin1(kClientVersion), kAgyInitializeTimeout);
    const Settled initialized = co_await settleAcpRequest(std::move(initialize));
    if (const std::exception_ptr failure = initialized.failure) {
        // A disposed adapter reports its disposal and not the request failure that the disposal
        // caused.
        requireAlive(this, alive);
        std::rethrow_exception(failure);
    }
    requireGeneration(this, alive, generation);

    // The agent's name and version serve the log alone; an answer without them is accepted.
    const Json &answer = initialized.result.json();
    const Json *info = answer.is_object() ? json::member(answer, "agentInfo") : nullptr;
    if (info && info->is_object()) {
        const QString agent = json::textForm(*info, "name") + QLatin1Char(' ') + json::textForm(*info, "version");
        record(QStringLiteral("initialized"), Json{{"agent", json::fromString(agent.trimmed())}});
    }
}

AcpAgentListeners AntigravityKernelAdapter::listeners()
{
    AcpAgentListeners listeners;
    // The server's error output also tells of a sign-in it waits for.
    listeners.errorLine = [this](const QString &line) { onErrorLine(line); };
    listeners.sessionUpdate = [this](const AcpSessionUpdate &update) { onSessionUpdate(update); };
    listeners.serverRequest = [this](const std::weak_ptr<DevinAcpClient> &client, const JsonRpcServerRequest &request) {
        onServerRequest(client, request);
    };
    return listeners;
}

// ---- What the server sends on its own ------------------------------------------------

void AntigravityKernelAdapter::onSessionUpdate(const AcpSessionUpdate &update)
{
    const QString acpSessionId = update.acpSessionId;
    // An unmapped server session falls back to its own id, which normally finds no state, so the
    // update is dropped below.
    const QString sessionId = m_appSessionByAcpSession.value(acpSessionId, acpSessionId);
    const std::shared_ptr<AntigravitySessionState> state = m_sessions.value(sessionId);
    // An update after its turn ended has nothing to join.
    if (!state || !state->hasActiveTurn())
        return;
    // Any update for a running turn counts as a sign of life, also one that yields no event.
    m_stallWatchdog.noteActivity(*state);
    AntigravityUpdateReading reading = readAntigravityUpdate(update, state->toolKinds);
    if (reading.contextFull) {
        // The turn is finished before the cancel goes out. When the prompt's answer arrives,
        // completePrompt() finds the turn over and drops it, so the overflow stays the reported
        // reason.
        finishTurn(*state, {QStringLiteral("failed"), QStringLiteral("context_window_full: Antigravity 会话上下文已满"),
                            KernelFailureKind::contextOverflow});
        // The server would go on with a prompt whose turn is over.
        m_connection.sendCancel(acpSessionId);
        return;
    }
    const QString turnId = state->activeTurnId.value_or(QString());
    for (AcpUpdateEvent &event : reading.events) {
        // The thread id is the server's session id, the same value the turn handle carries and
        // interruptTurn() takes.
        event.details.threadId = acpSessionId;
        emitEvent(event.kind, sessionId, turnId, std::move(event.details));
    }
}

// Every permission request is answered at once: the sessions run in the
// server's "yolo" mode.
void AntigravityKernelAdapter::onServerRequest(const std::weak_ptr<DevinAcpClient> &weakClient,
                                               const JsonRpcServerRequest &request)
{
    // The answer has to go to the client that asked, since request ids belong to its connection.
    // If that client is gone, nobody waits for an answer.
    const ClientPointer client = weakClient.lock();
    if (!client)
        return;
    // Any other request is refused with an error, because a server left without an answer might
    // wait for it.
    if (request.method != QLatin1String("session/request_permission")) {
        startDetached(m_log, m_lifetime.token(), QString::fromLatin1(kComponent), QStringLiteral("answer_failed"),
                      client->respondError(request.id, kAgyMethodNotFound, QStringLiteral("Method not found")));
        return;
    }
    const QString acpSessionId = json::textForm(request.params.json(), "sessionId");
    // The request counts as activity when its session is known; it is answered in either case.
    if (const std::shared_ptr<AntigravitySessionState> state =
            m_sessions.value(m_appSessionByAcpSession.value(acpSessionId, acpSessionId)))
        m_stallWatchdog.noteActivity(*state);
    QList<Json> options;
    if (const Json *offered = json::member(request.params.json(), "options"); offered && offered->is_array()) {
        for (const Json &option : *offered) {
            if (option.is_object())
                options.append(option);
        }
    }
    // An empty choice means that no offered option was suitable, and the request is then answered
    // and recorded as cancelled.
    const QString chosen = antigravityConfirmOption(options);
    startDetached(m_log, m_lifetime.token(), QString::fromLatin1(kComponent), QStringLiteral("answer_failed"),
                  client->respond(request.id, JsonObject(antigravityPermissionOutcome(chosen))));
    record(chosen.isEmpty() ? QStringLiteral("approval_auto_cancelled") : QStringLiteral("approval_auto_responded"),
           Json{{"option_id", json::fromString(chosen)}});
}

void AntigravityKernelAdapter::onErrorLine(const QString &line)
{
    // A line with a sign-in address goes to the sign-in listeners. The log gets only the fact that
    // one was printed, not the line.
    const std::optional<QString> url = antigravitySignInUrlIn(line);
    if (!url) {
        record(QStringLiteral("stderr"), Json{{"line", json::fromString(line)}});
        return;
    }
    // Set before the stop below, which fails the requests still waiting. requestSessionNew() then
    // reads the flag to tell that failure from a network one.
    m_signInUrlSeen = true;
    if (!m_signInUrls.isClosed())
        m_signInUrls.publish(*url);
    record(QStringLiteral("login_url_printed"));
    // Outside a sign-in the server waits for a user who is not there.
    if (!m_loginInProgress)
        stopBestEffort();
}

// ---- Sessions ------------------------------------------------------------------------

QCoro::Task<Json> AntigravityKernelAdapter::requestSessionNew(Json params)
{
    // Makes at most two attempts, the second on a new server and only after a recoverable failure.
    // For example, a "connection reset" at the first attempt stops the server, waits 250 ms and
    // starts another; a second failure is thrown as a connection error.
    const LifetimeToken alive = m_lifetime.token();
    for (int attempt = 1;; ++attempt) {
        std::exception_ptr failure;
        try {
            // Inside the loop because the stop after a failure leaves no server for the next
            // attempt. A failing start is judged by the same rules as a failing session/new.
            co_await start();
            requireAlive(this, alive);
            QCoro::Task<JsonValue> creating =
                m_connection.request(QStringLiteral("session/new"), params, kAgySessionBindTimeout);
            const JsonValue answer = co_await std::move(creating);
            co_return answer.json();
        } catch (...) {
            failure = std::current_exception();
        }
        requireAlive(this, alive);
        const bool authFailure = agyIsAuthFailure(failure);
        // The whole server is stopped, not just this request, so running turns of other sessions
        // end with it.
        stopBestEffort();
        if (authFailure || m_signInUrlSeen) {
            // After a printed sign-in URL the server's failures are the
            // missing sign-in, whatever they say.
            if (m_signInUrlSeen && !authFailure)
                throw AntigravityConnectionError(QStringLiteral("auth"), QString());
            std::rethrow_exception(failure);
        }
        if (attempt >= 2 || !AntigravityConnectionError::isRecoverable(failure))
            throw AntigravityConnectionError::from(failure);
        // The recorded attempt is a plain 1 because a retry can follow only the first one.
        record(QStringLiteral("session_new_retry"),
               Json{{"attempt", 1}, {"error", json::fromString(errorMessage(failure))}});
        co_await m_clock.sleep(kAgyRetryPause);
        requireAlive(this, alive);
    }
}

QCoro::Task<std::shared_ptr<AntigravitySessionState>> AntigravityKernelAdapter::ensureSession(KernelTurnRequest request)
{
    // Gives the state of a session bound on the current server. It takes the first that works: the
    // state already in the map, the stored binding through resume and then load, or a new server
    // session whose binding is then stored.
    const LifetimeToken alive = m_lifetime.token();
    const QString sessionId = request.sessionId.trimmed();
    if (const auto *bound = m_sessions.find(sessionId))
        co_return *bound;

    // The state stays out of the maps until bindSession() puts it there. A restart inside
    // requestSessionNew() clears the maps and so does not lose it.
    auto state = std::make_shared<AntigravitySessionState>();
    QString cwd = request.workingDirectory.trimmed();
    if (cwd.isEmpty())
        cwd = QDir::toNativeSeparators(QDir::currentPath());
    const Json base{{"cwd", json::fromString(cwd)}, {"mcpServers", agyNoServers()}};

    // The store is held here: the adapter may go during the wait.
    const std::shared_ptr<DevinSessionStore> store = m_sessionStore;
    const std::optional<DevinSessionBinding> stored = co_await store->read(sessionId);
    requireAlive(this, alive);
    if (stored && !stored->acpSessionId.isEmpty()) {
        // A protocol error or a time-out of resume leads on to load, and the same from load leads
        // on to a new session.
        for (const char *method : {"session/resume", "session/load"}) {
            Json params = base;
            params["sessionId"] = json::fromString(stored->acpSessionId);
            QCoro::Task<JsonValue> binding =
                m_connection.request(QString::fromLatin1(method), params, kAgySessionBindTimeout);
            const Settled bound = co_await settleAcpRequest(std::move(binding));
            requireAlive(this, alive);
            if (!bound.failure) {
                state->acpSessionId = stored->acpSessionId;
                co_await bindSession(sessionId, state, bound.result.json());
                requireAlive(this, alive);
                record(QStringLiteral("session_resumed"), Json{{"method", method}}, sessionId);
                co_return state;
            }
            // Tested before the retryable kinds, which include it: without a sign-in, a new
            // session would be refused as well.
            if (agyIsAuthFailure(bound.failure))
                throw StateError(kAgyNotSignedIn);
            if (!agyIsRetryableBindFailure(bound.failure))
                std::rethrow_exception(bound.failure);
            record(QStringLiteral("session_resume_failed"),
                   Json{{"method", method}, {"error", json::fromString(errorMessage(bound.failure))}}, sessionId);
        }
        // Reached only when both methods failed. Removing the binding spares the next turn the
        // same two attempts if creating the new session fails too.
        co_await store->remove(sessionId);
        requireAlive(this, alive);
    }

    Json answer;
    std::exception_ptr failure;
    try {
        answer = co_await requestSessionNew(base);
    } catch (...) {
        failure = std::current_exception();
    }
    requireAlive(this, alive);
    if (failure) {
        if (agyIsAuthFailure(failure))
            throw StateError(kAgyNotSignedIn);
        std::rethrow_exception(failure);
    }
    state->acpSessionId = answer.is_object() ? json::textForm(answer, "sessionId") : QString();
    // Without an id no later request could name the session, so an answer lacking one counts as a
    // failure.
    if (state->acpSessionId.isEmpty())
        throw StateError(QStringLiteral("agy_acp_server did not return a sessionId"));
    co_await bindSession(sessionId, state, answer);
    requireAlive(this, alive);
    DevinSessionBinding binding;
    binding.sessionId = sessionId;
    binding.acpSessionId = state->acpSessionId;
    binding.cwd = cwd;
    // Stored after the binding has succeeded, so that what a later server is asked to resume is a
    // session that was really created.
    co_await store->write(binding);
    requireAlive(this, alive);
    record(QStringLiteral("session_created"), Json::object(), sessionId);
    co_return state;
}

// Enters the session in both maps, reads the model data from the server's answer and switches the
// session to "yolo" mode. A mode that cannot be set is recorded but does not undo the binding.
QCoro::Task<void> AntigravityKernelAdapter::bindSession(QString sessionId,
                                                        std::shared_ptr<AntigravitySessionState> state, Json answer)
{
    const LifetimeToken alive = m_lifetime.token();
    m_sessions.insert(sessionId, state);
    m_appSessionByAcpSession.insert(state->acpSessionId, sessionId);
    if (answer.is_object()) {
        if (const Json *models = json::member(answer, "models"); models && models->is_object())
            state->currentModelId = json::textForm(*models, "currentModelId");
        const QList<KernelModelOption> options = antigravityModelOptionsFrom(answer);
        // Replaced only by a list with entries, so an answer without models keeps the catalog
        // known so far.
        if (!options.isEmpty())
            m_catalog = options;
    }
    // The mode is first set as a config option; if the server refuses, session/set_mode is tried
    // as a second way to the same setting.
    QCoro::Task<bool> configuring = setConfigOption(state, QStringLiteral("mode"), QStringLiteral("yolo"));
    if (co_await std::move(configuring))
        co_return;
    requireAlive(this, alive);
    const Json params{{"sessionId", json::fromString(state->acpSessionId)}, {"modeId", "yolo"}};
    QCoro::Task<AcpSettled> setting =
        m_connection.settledRequest(QStringLiteral("session/set_mode"), params, kAgySetModeTimeout);
    const AcpSettled set = co_await std::move(setting);
    // The token is tested again because the adapter may have gone while the request ran, and
    // record() uses its members.
    if (set.failure && alive)
        record(QStringLiteral("yolo_mode_failed"), Json{{"error", json::fromString(errorMessage(set.failure))}});
}

// Reports every failure as false instead of throwing, which leaves the weight of it to the caller:
// a refused mode has a second way, a refused model ends the start of the turn.
QCoro::Task<bool> AntigravityKernelAdapter::setConfigOption(std::shared_ptr<AntigravitySessionState> state,
                                                            QString configId, QString value)
{
    const AcpSettled set =
        co_await m_connection.setConfigOption(state->acpSessionId, configId, value, kAgySetConfigTimeout);
    co_return !set.failure;
}

// ---- Turns ---------------------------------------------------------------------------

QCoro::Task<KernelTurnHandle> AntigravityKernelAdapter::startTurn(KernelTurnRequest request)
{
    // Prepares everything that can fail, meaning server, session, model and text, before it marks
    // the turn as active. A failure on the way thus leaves the session free for the next attempt.
    const LifetimeToken alive = m_lifetime.token();
    co_await start();
    requireAlive(this, alive);
    const QString sessionId = request.sessionId.trimmed();
    const std::shared_ptr<AntigravitySessionState> state = co_await ensureSession(request);
    requireAlive(this, alive);
    // Checked before the model is touched, since the switch would otherwise hit the session of a
    // turn that is still running.
    if (state->hasActiveTurn())
        throw StateError(QStringLiteral("Antigravity session already has an active turn"));

    const QString model = request.model.trimmed();
    // An empty model keeps whatever the session uses, and the model already in use costs no
    // request.
    if (!model.isEmpty() && model != state->currentModelId) {
        QCoro::Task<bool> selecting = setConfigOption(state, QStringLiteral("model"), model);
        const bool selected = co_await std::move(selecting);
        requireAlive(this, alive);
        if (!selected)
            throw StateError(QStringLiteral("Unable to select Antigravity model: ") + model);
        // Noted only once the server has accepted it; noted earlier, a refused model would be
        // skipped as current at the next turn.
        state->currentModelId = model;
    }

    QCoro::Task<QString> building = request.textForNativeSession(state->acpSessionId);
    const QString text = co_await std::move(building);
    requireAlive(this, alive);
    // A second turn that slipped in during the waits above still finds the
    // first.
    if (state->hasActiveTurn())
        throw StateError(QStringLiteral("Antigravity session already has an active turn"));

    const Json blocks = acpPromptBlocks(text, request.imagePaths, request.filePaths, QStringLiteral("image/png"));

    QString turnId = request.commandId.trimmed();
    // Without a command id the clock supplies one, in microseconds since the epoch, such as
    // antigravity-1700000000000000.
    if (turnId.isEmpty())
        turnId = QStringLiteral("antigravity-") + QString::number(m_clock.nowUtc().microsecondsSinceEpoch());

    const ClientPointer client = m_connection.rpc();
    const Completer<KernelTurnResult> completion;
    // The turn is fully set up before turnStarted is published. Listeners run inside publish(),
    // and one that calls interruptSession() has to find the turn active.
    state->turnCompletion = completion;
    state->activeTurnId = turnId;
    m_stallWatchdog.watch(state, sessionId);
    // Published before the prompt is sent, so that no event of the turn can come ahead of its
    // start.
    emitEvent(KernelEventKind::turnStarted, sessionId, turnId, {.threadId = state->acpSessionId});
    const Json params{{"sessionId", json::fromString(state->acpSessionId)}, {"prompt", blocks}};
    QCoro::Task<JsonValue> prompt = client->request(QStringLiteral("session/prompt"), JsonObject(params), kAgyNoClientLimit);
    QCoro::Task<JsonValue> limited =
        withTimeout(m_clock, kPromptLimit, std::move(prompt), QStringLiteral("Antigravity prompt timed out"));
    // Waits for the answer apart from this call, so the handle returns while the turn runs. The
    // outcome reaches the caller through the completion.
    startDetached(m_log, m_lifetime.token(), QString::fromLatin1(kComponent), QStringLiteral("prompt_failed"),
                  completePrompt(std::move(limited), state, completion, sessionId));

    KernelTurnHandle handle;
    handle.threadId = state->acpSessionId;
    handle.turnId = turnId;
    handle.completion = completion;
    co_return handle;
}

QCoro::Task<void> AntigravityKernelAdapter::completePrompt(QCoro::Task<JsonValue> prompt,
                                                           std::shared_ptr<AntigravitySessionState> state,
                                                           Completer<KernelTurnResult> completion, QString sessionId)
{
    const LifetimeToken alive = m_lifetime.token();
    const Settled answered = co_await settleAcpPrompt(std::move(prompt));
    // Compares the completer and not just whether some turn is active. The late answer of an ended
    // turn would otherwise finish a newer turn of the same session.
    if (!alive || !state->isRunningTurn(completion))
        co_return;
    bool timedOut = false;
    if (answered.failure) {
        try {
            std::rethrow_exception(answered.failure);
        } catch (const TimeoutError &) {
            // The prompt has no limit of its own: this is the adapter's.
            timedOut = true;
        } catch (...) {
            // Read by promptFailureResult.
        }
    }
    if (timedOut) {
        record(QStringLiteral("prompt_timeout"), Json::object(), sessionId);
        // Finished before the stop, which clears the maps that finishTurn() needs and would end
        // the turn without this message.
        finishTurn(*state, {QStringLiteral("failed"), QStringLiteral("Antigravity 响应超时，请检查 Google 网络/TLS 后重试"),
                            KernelFailureKind::other});
        // A server that was silent for the whole limit is not used again; the next turn starts a
        // new one.
        stopBestEffort();
        co_return;
    }
    finishTurn(*state, answered.failure ? promptFailureResult(answered.failure, sessionId)
                                        : acpStopReasonResult(answered.result.json()));
}

KernelTurnResult AntigravityKernelAdapter::promptFailureResult(const std::exception_ptr &failure,
                                                               const QString &sessionId)
{
    // The failure kind is worked out from the text before any branch, so it travels with the
    // result even when the user sees the sign-in message instead of that text.
    const QString text = errorMessage(failure);
    const bool overflow = isKernelContextOverflowText(text);
    const KernelFailureKind kind = overflow ? KernelFailureKind::contextOverflow : KernelFailureKind::other;
    if (agyIsAuthFailure(failure)) {
        record(QStringLiteral("auth_required"), Json::object(), sessionId);
        return {QStringLiteral("failed"), kAgyNotSignedIn, kind};
    }
    if (overflow)
        return {QStringLiteral("failed"), QStringLiteral("context_window_full: Antigravity 会话上下文已满"), kind};
    return {QStringLiteral("failed"), text, kind};
}

void AntigravityKernelAdapter::finishTurn(AntigravitySessionState &state, const KernelTurnResult &result)
{
    // Looked up in the map, so a turn has to be finished before a stop clears it; afterwards its
    // events would carry an empty session id.
    const QString sessionId = m_appSessionByAcpSession.value(state.acpSessionId);
    // Refers to the local sessionId and is therefore valid only while this call runs.
    const auto publish = [this, &sessionId](KernelEventKind kind, const QString &turnId, KernelEvent::Details details) {
        emitEvent(kind, sessionId, turnId, std::move(details));
    };
    finishAcpTurn(state, result, publish);
}

void AntigravityKernelAdapter::failLostTurn(AntigravitySessionState &state, qint64 idleMinutes)
{
    // Ends the turn first for the same reason as the prompt's time-out: the stop clears the
    // session maps.
    finishTurn(state, acpAgentLostResult(QStringLiteral("Antigravity"), idleMinutes));
    // As after the prompt's time-out: the next turn starts a new server.
    stopBestEffort();
}

// ---- Interrupts, forgetting, stop and dispose -------------------------------------------

QCoro::Task<void> AntigravityKernelAdapter::interruptTurn(QString threadId, QString)
{
    // The thread id already is the server's session id, so no lookup is needed, and a session has
    // one turn at a time, so the turn id adds nothing. The cancel does not end the turn here; the
    // server's answer to the prompt does.
    m_connection.sendCancel(threadId);
    // With no wait in the body, this is what makes the function a coroutine.
    co_return;
}

QCoro::Task<bool> AntigravityKernelAdapter::interruptSession(QString sessionId)
{
    // Takes the chat session's id, unlike interruptTurn(). The result is false when nothing runs
    // that could be cancelled, and true means only that the cancel was sent.
    const std::shared_ptr<AntigravitySessionState> state = m_sessions.value(sessionId.trimmed());
    if (!m_connection.isLive() || !state || !state->hasActiveTurn())
        co_return false;
    m_connection.sendCancel(state->acpSessionId);
    co_return true;
}

QCoro::Task<void> AntigravityKernelAdapter::forgetSession(QString sessionId)
{
    const QString id = sessionId.trimmed();
    // The state leaves both maps at once; a mapping left behind would still lead from the server's
    // session to a forgotten chat.
    if (const std::optional<std::shared_ptr<AntigravitySessionState>> state = m_sessions.take(id))
        m_appSessionByAcpSession.remove((*state)->acpSessionId);
    const std::shared_ptr<DevinSessionStore> store = m_sessionStore;
    co_await store->remove(id);
}

QCoro::Task<void> AntigravityKernelAdapter::respondToApproval(QString engineRequestKey, JsonObject)
{
    // Permission requests are answered as they arrive and none is kept, so no key can match. The
    // co_return below is not reached but makes this a coroutine, so the error comes out of the
    // task and not out of the call.
    throw StateError(QStringLiteral("Unknown Antigravity approval request: ") + engineRequestKey);
    co_return;
}

// Ends the server and every session on it. The turns still running are collected first and handed
// to the connection's close; their states are no longer reachable once the maps are cleared.
QCoro::Task<void> AntigravityKernelAdapter::stop()
{
    const LifetimeToken alive = m_lifetime.token();
    // Raised before any wait, so that a start still under way gives up at its next check.
    ++m_generation;
    QList<Completer<KernelTurnResult>> running;
    for (const auto &[key, state] : m_sessions.entries()) {
        // The turn's id and completer stay: the prompt's late outcome then
        // finds the turn ended and drops itself.
        state->stallTimer.cancel();
        if (state->hasActiveTurn())
            running.append(*state->turnCompletion);
    }
    m_sessions.clear();
    m_appSessionByAcpSession.clear();
    // Read before the close, after which the client is gone. Without a server there are no files
    // of its own to clean up.
    const bool hadServer = m_connection.hasClient();
    QCoro::Task<void> closing = m_connection.close(running);
    co_await std::move(closing);
    if (!hadServer || !alive)
        co_return;
    cleanStaleExtractions();
    // The server's own files may outlive its exit by a moment.
    m_laterCleanUp = m_clock.singleShot(kAgyLaterCleanUp, [this] { cleanStaleExtractions(); });
}

// Does the stop for callers that cannot wait for it: a failure ends in the log and not in an
// exception.
QCoro::Task<void> AntigravityKernelAdapter::stopRecording()
{
    const LifetimeToken alive = m_lifetime.token();
    std::exception_ptr failure;
    try {
        co_await stop();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && alive)
        record(QStringLiteral("stop_failed"), Json{{"error", json::fromString(errorMessage(failure))}});
}

void AntigravityKernelAdapter::stopBestEffort()
{
    // QCoro tasks run at once up to their first wait. The generation is therefore raised and the
    // maps are cleared before this returns, and only the closing of the server goes on in the
    // background.
    startDetached(m_log, m_lifetime.token(), QString::fromLatin1(kComponent), QStringLiteral("stop_failed"),
                  stopRecording());
}

QCoro::Task<void> AntigravityKernelAdapter::dispose()
{
    // Set before the stop begins: from here on start() refuses, waiting coroutines fail their
    // checks and emitEvent() drops what it is given. Turns ended by this stop thus publish no
    // event through it.
    m_disposed = true;
    m_stallWatchdog.close();
    const std::function<void()> closeStreams = [this] {
        events().close();
        approvalRequests().close();
        m_signInUrls.close();
    };
    // The arguments are evaluated here, so stop() is already under way when disposeAcpAdapter()
    // receives its task. The token goes along because closeStreams uses the adapter itself.
    return disposeAcpAdapter(stop(), m_lifetime.token(), closeStreams);
}
