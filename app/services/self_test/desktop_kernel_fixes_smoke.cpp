/*
 * Checks a live Claude setup from stored credentials to a finished tool-using turn, and reports
 * the outcome as a JSON document and an exit code. The stages run in a fixed order over one shared
 * probe, each leaving there what later ones need: adapter, chosen model, cloud API, probe
 * sessions. The run is bounded by a deadline, and a stage may still be suspended when it expires,
 * so the probe is reference-counted and marked closed before clean-up starts. Clean-up then runs
 * after success and failure alike, puts the account default back where needed and deletes the
 * probe sessions. A clean-up step that records a failure also turns the result into a failure.
 */
#include "services/self_test/desktop_kernel_fixes_smoke.h"

#include "agent_kernel/acp/memory_devin_session_store.h"
#include "agent_kernel/claude/claude_kernel_adapter.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/with_timeout.h"
#include "models/push_message.h"
#include "models/session_agent_profile_state.h"
#include "services/cloud/api_service.h"
#include "services/cloud/auth_service.h"
#include "services/cloud/routes/api_profile_routes.h"
#include "services/cloud/routes/api_session_routes.h"
#include "services/desktop/local_cache_cipher.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/execution_host/agent_events/api_agent_event_queue.h"
#include "services/execution_host/agent_events/durable_agent_event_store.h"
#include "services/execution_host/relay/codex_event_relay_service.h"
#include "services/self_test/self_test_desktop_login.h"
#include "services/self_test/self_test_result.h"
#include "services/settings/api_endpoint_service.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTextStream>

#include <nlohmann/json.hpp>

namespace {

// The text the model has to carry from input.txt to output.txt and into its reply; the file,
// streamed and cloud checks all look for it.
const QString kKernelFixMarker = QStringLiteral("TOVIRA_KIRO_KEY_OK");
const QString kKernelFixModelSource = QStringLiteral("claude_code");

// The marker is deliberately absent from the prompt, which names just the files. A stored copy of
// the prompt therefore can't satisfy the later search for the marker in the session's messages.
QString kernelFixPrompt(const QString &folder)
{
    return QStringLiteral("Read \"") + folder + QStringLiteral("/input.txt\" with a tool. Use a shell command to write "
                                                              "its exact content into \"")
        + folder + QStringLiteral("/output.txt\". Then reply with exactly the content of input.txt.");
}

// Everything one run holds. Shared with the stages' task, which may still be
// suspended when the outer deadline has ended the run: what it touches stays
// alive, and `closed` stops it from going on.
struct KernelFixProbe {
    // Borrowed, so the clock must outlive a stage that is still suspended after the run has
    // returned.
    Clock *clock = nullptr;
    Json document = Json::object();
    // The first stage starts under this initial value and makes no kernelFixEnter call, so
    // stageEntered is not told about it.
    QString stage = QStringLiteral("read_configuration");
    bool closed = false;
    // Filled as the secrets are read and handed to failureText together with the failure. The
    // document itself records just whether each one was present.
    QStringList credentials;
    // Ids of the cloud sessions this run created, in order of creation. The first carries the
    // chosen model and later hosts the turn; clean-up deletes them all.
    QStringList probeSessions;
    // Empty until the desktop login stage has read the account default. Clean-up takes an empty
    // value to mean there is nothing to restore.
    std::optional<AccountAgentDefaultState> savedDefault;
    QString selectedModel;
    // The streamed reply, joined from the agent_delta messages in the order the relay delivers
    // them.
    QString deltas;
    std::function<void(const QString &)> stageEntered;

    // The order of these members matters: they are destroyed in reverse, so the relay goes before
    // the queues, API, adapter and log it was built on, and the login goes last because the
    // adapter and the API's token providers refer to it.
    std::unique_ptr<SelfTestDesktopLogin> login;
    std::unique_ptr<AgentDiagnosticLogService> log;
    std::unique_ptr<ClaudeKernelAdapter> adapter;
    std::unique_ptr<ApiService> api;
    std::unique_ptr<ApiAgentEventQueues> eventQueues;
    std::unique_ptr<CodexEventRelayService> relay;
    std::unique_ptr<QTemporaryDir> scratch;

    void set(const char *key, Json value) { document[key] = std::move(value); }
    void setText(const char *key, const QString &value) { document[key] = value.toStdString(); }
};

// Raises once the run was ended from outside, so that a stage resumed late
// changes nothing more on the account.
void kernelFixCheckOpen(const KernelFixProbe &probe)
{
    // Stages check this after their awaits, since a suspension is where the deadline can end the
    // run. Clean-up must not call it: closed is already true by then, even after a successful run.
    if (probe.closed)
        throw StateError(QStringLiteral("kernel-fixes self-test already ended"));
}

void kernelFixEnter(KernelFixProbe &probe, const char *stage)
{
    // The check comes before the assignment, so a stage resumed late can't overwrite the stage
    // name that the result reports.
    kernelFixCheckOpen(probe);
    probe.stage = QString::fromLatin1(stage);
    if (probe.stageEntered)
        probe.stageEntered(probe.stage);
}

// Builds the login, log and adapter that the later stages use, then reads the stored endpoint and
// Claude key. A missing key is recorded as false and does not end the run here; the sign-in check
// in the next stage decides that.
QCoro::Task<void> kernelFixReadConfiguration(std::shared_ptr<KernelFixProbe> probe, DesktopKernelFixSmokeSetup setup)
{
    Clock &clock = *probe->clock;
    probe->login = setup.login();
    probe->log = std::make_unique<AgentDiagnosticLogService>(clock);
    ClaudeKernelAdapterOptions adapterOptions;
    adapterOptions.launcher = setup.claudeLauncher;
    adapterOptions.clock = &clock;
    probe->adapter = std::make_unique<ClaudeKernelAdapter>(*probe->log, probe->login->credentials(),
                                                           probe->login->preferences(),
                                                           std::make_shared<MemoryDevinSessionStore>(),
                                                           std::move(adapterOptions));

    ApiEndpointServiceOptions endpointOptions;
    endpointOptions.clock = &clock;
    ApiEndpointService endpoint(probe->login->preferences(), probe->login->credentials(), endpointOptions);
    QCoro::Task<ApiEndpointValues> readingEndpoint = endpoint.readStoredCurrent();
    const ApiEndpointValues stored = co_await std::move(readingEndpoint);
    kernelFixCheckOpen(*probe);
    // Stored before the next await, so a failure while reading the Claude key already has this
    // token in the list passed to failureText.
    probe->credentials << stored.authToken;
    QCoro::Task<QString> readingKey = probe->adapter->readApiKey();
    const QString claudeKey = co_await std::move(readingKey);
    kernelFixCheckOpen(*probe);
    probe->credentials << claudeKey;

    probe->setText("configured_endpoint", stored.baseUrl);
    probe->set("saved_endpoint_key", !stored.authToken.isEmpty());
    probe->set("saved_claude_key", !claudeKey.isEmpty());
}

QCoro::Task<void> kernelFixClaudeAccount(std::shared_ptr<KernelFixProbe> probe)
{
    kernelFixEnter(*probe, "claude_account");
    QCoro::Task<KernelAccountStatus> readingStatus = probe->adapter->accountStatus(true);
    const KernelAccountStatus status = co_await std::move(readingStatus);
    kernelFixCheckOpen(*probe);
    const bool signedIn = status.state == KernelAccountState::signedIn;
    probe->set("claude_signed_in", signedIn);
    if (!signedIn)
        throw StateError(QStringLiteral("Claude sign-in unavailable"));

    QCoro::Task<QList<KernelModelOption>> listing = probe->adapter->listModels();
    const QList<KernelModelOption> models = co_await std::move(listing);
    kernelFixCheckOpen(*probe);
    // Recorded before the selection, which raises on an empty list; the document then still shows
    // a count of 0 beside the error.
    probe->set("claude_model_count", qint64(models.size()));
    probe->selectedModel = selectKernelFixProbeModel(models).id;
    probe->setText("selected_model", probe->selectedModel);
}

// Signs in to the desktop account, builds the cloud API on that login and takes a copy of the
// account default. The copy has to exist before the next stage saves a model, or clean-up would
// have no earlier state to return to.
QCoro::Task<void> kernelFixDesktopLogin(std::shared_ptr<KernelFixProbe> probe, DesktopKernelFixSmokeSetup setup)
{
    kernelFixEnter(*probe, "desktop_login");
    AuthService &auth = probe->login->auth();
    QCoro::Task<void> loading = auth.load();
    co_await std::move(loading);
    kernelFixCheckOpen(*probe);
    // Loading alone may not leave a signed-in session, so one refresh is tried before the result
    // is recorded and a missing sign-in ends the run.
    if (!auth.isLoggedIn()) {
        QCoro::Task<void> refreshing = auth.refreshSessionAfterStartup();
        co_await std::move(refreshing);
        kernelFixCheckOpen(*probe);
    }
    probe->set("desktop_signed_in", auth.isLoggedIn());
    if (!auth.isLoggedIn())
        throw StateError(QStringLiteral("Desktop sign-in unavailable"));

    AuthService *login = &auth;
    ApiServiceOptions apiOptions;
    apiOptions.clock = probe->clock;
    // Asks the login at call time instead of keeping a copy of the token. Signed out, it still
    // returns a filled optional, holding an empty string, not nullopt. The captured pointer
    // belongs to probe->login, so the API must be disposed before the login.
    apiOptions.userTokenProvider = [login]() -> std::optional<QString> {
        return login->isLoggedIn() ? login->token() : QString();
    };
    apiOptions.accountIdProvider = [login]() -> std::optional<QString> { return login->email(); };
    probe->api = std::make_unique<ApiService>(setup.cloudBaseUrl, QString(), std::move(apiOptions));

    QCoro::Task<AccountAgentDefaultState> readingDefault = api_routes::getAccountAgentDefault(*probe->api);
    const AccountAgentDefaultState saved = co_await std::move(readingDefault);
    kernelFixCheckOpen(*probe);
    probe->savedDefault = saved;
}

QCoro::Task<QString> kernelFixCreateProbeSession(std::shared_ptr<KernelFixProbe> probe, QString name)
{
    QCoro::Task<Json> creating = api_routes::createSession(*probe->api, std::move(name));
    const Json created = co_await std::move(creating);
    const Json *session = json::member(created, "session");
    // A response without a session object and one with a blank id both end up as an empty id here,
    // and so raise the same error.
    const QString id = session ? json::textForm(*session, "id").trimmed() : QString();
    if (id.isEmpty())
        throw StateError(QStringLiteral("create session response is invalid"));
    // Listed even when the run has ended meanwhile: the session exists.
    probe->probeSessions << id;
    kernelFixCheckOpen(*probe);
    co_return id;
}

// Saves the chosen model on one session, then creates a second without naming a model and expects
// it to show the same choice. With "sonnet" selected, the second must report the claudeCode kernel
// and "sonnet". The second has to be created after the save has finished, or it could not reflect
// it.
QCoro::Task<void> kernelFixLastSelectedModel(std::shared_ptr<KernelFixProbe> probe)
{
    kernelFixEnter(*probe, "last_selected_model");
    QCoro::Task<QString> creatingFirst = kernelFixCreateProbeSession(probe, QStringLiteral("__kernel_fix_probe"));
    const QString first = co_await std::move(creatingFirst);
    QCoro::Task<SessionAgentProfileState> saving = api_routes::updateSessionAgentProfile(
        *probe->api, first, AiKernel::claudeCode, kKernelFixModelSource, probe->selectedModel);
    co_await std::move(saving);
    kernelFixCheckOpen(*probe);
    QCoro::Task<QString> creatingSecond = kernelFixCreateProbeSession(probe, QStringLiteral("__last_model_probe"));
    const QString second = co_await std::move(creatingSecond);
    QCoro::Task<SessionAgentProfileState> reading = api_routes::getSessionAgentProfile(*probe->api, second);
    const SessionAgentProfileState inherited = co_await std::move(reading);
    kernelFixCheckOpen(*probe);
    const bool inherits = kernelFixProfileShowsModel(inherited.kernel, inherited.modelId, probe->selectedModel);
    probe->set("new_session_inherits_model", inherits);
    if (!inherits)
        throw StateError(QStringLiteral("New session did not inherit the selected model"));
}

// Runs one real turn in a scratch folder and checks it in four places: the turn's status, the file
// written by the tool, the locally streamed text and the messages read back from the cloud. It
// needs the earlier stages' adapter, API, model and first probe session.
QCoro::Task<void> kernelFixToolsAndSync(std::shared_ptr<KernelFixProbe> probe, DesktopKernelFixSmokeSetup setup)
{
    kernelFixEnter(*probe, "claude_tools_and_sync");
    Clock &clock = *probe->clock;
    // Held by the probe, not by this coroutine, so that clean-up can remove it explicitly and
    // report a failed removal.
    probe->scratch =
        std::make_unique<QTemporaryDir>(QDir::temp().filePath(QStringLiteral("tovira-claude-key-probe-XXXXXX")));
    if (!probe->scratch->isValid())
        throw FileSystemError(QStringLiteral("cannot make the scratch folder"), probe->scratch->path());
    const QString folder = probe->scratch->path();
    QFile input(QDir(folder).filePath(QStringLiteral("input.txt")));
    // A short write counts as a failure too: the marker is 18 bytes, so a return of 10 raises just
    // as -1 does.
    if (!input.open(QIODevice::WriteOnly) || input.write(kKernelFixMarker.toUtf8()) != kKernelFixMarker.toUtf8().size())
        throw FileSystemError(QStringLiteral("cannot write the probe's input file"), input.fileName());
    // Closing flushes QFile's buffer, so the tool process finds the whole marker on disk when the
    // turn starts.
    input.close();

    // Relies on the last_selected_model stage having added at least one id; first() on an empty
    // list is not allowed.
    const QString sessionId = probe->probeSessions.first();
    const QString databasePath = setup.agentEventDatabase.isEmpty()
        ? DurableAgentEventStore::defaultDatabasePath(probe->login->applicationSupportRoot())
        : setup.agentEventDatabase;
    LocalCacheCipher &cipher = probe->login->cipher();
    ApiAgentEventQueueServices queueServices{clock, *probe->log,
                                             DurableAgentEventStore::Cipher{cipher.encryptor(), cipher.decryptor()},
                                             databasePath};
    probe->eventQueues = std::make_unique<ApiAgentEventQueues>(*probe->api, std::move(queueServices));

    // A plain pointer into the probe, because capturing the shared_ptr would let the probe keep
    // itself alive through the relay that holds this sink.
    QString *deltas = &probe->deltas;
    // A coroutine lambda's captures live in the lambda object, not in the coroutine frame. This
    // body never suspends before using deltas; adding a co_await ahead of that use would make it
    // depend on the lambda object still existing.
    CodexEventRelayService::MessageSink localSink = [deltas](PushMessage message) -> QCoro::Task<void> {
        if (message.eventType == QLatin1String("agent_delta"))
            *deltas += message.delta;
        co_return;
    };
    CodexEventRelayService::Options relayOptions;
    relayOptions.mirrorFinalToCloud = true;
    relayOptions.liveMirror = true;
    relayOptions.agentEvents = &probe->eventQueues->forCurrentAccount();
    relayOptions.diagnostics = probe->log.get();
    probe->relay = std::make_unique<CodexEventRelayService>(sessionId, *probe->adapter, std::move(localSink),
                                                            std::move(relayOptions));
    // Started ahead of the turn, so that the relay is already listening when the first delta
    // arrives.
    QCoro::Task<void> starting = probe->relay->start();
    co_await std::move(starting);
    kernelFixCheckOpen(*probe);

    KernelTurnRequest request;
    request.sessionId = sessionId;
    request.commandId = QStringLiteral("claude-key-") + QString::number(clock.nowUtc().microsecondsSinceEpoch());
    // The microsecond time stamp keeps command ids of successive runs apart.
    request.text = kernelFixPrompt(QDir::fromNativeSeparators(folder));
    request.workingDirectory = folder;
    request.model = probe->selectedModel;
    QCoro::Task<KernelTurnHandle> startingTurn = probe->adapter->startTurn(std::move(request));
    const KernelTurnHandle handle = co_await std::move(startingTurn);
    kernelFixCheckOpen(*probe);
    // The turn has its own limit inside the overall deadline, which gives a more specific error
    // when the turn is what hangs. The message shows whole seconds, cut off: a limit of 90.5 s
    // reads as 90.
    QCoro::Task<KernelTurnResult> waiting =
        withTimeout(clock, setup.turnTimeout, handle.completion.task(),
                    QStringLiteral("Claude turn did not finish within %1 s")
                        .arg(std::chrono::duration_cast<std::chrono::seconds>(setup.turnTimeout).count()));
    const KernelTurnResult turn = co_await std::move(waiting);
    kernelFixCheckOpen(*probe);
    // Both the collected deltas and the cloud copy come through the relay, so it is flushed before
    // either is examined.
    QCoro::Task<void> flushing = probe->relay->flush();
    co_await std::move(flushing);
    kernelFixCheckOpen(*probe);

    const bool completed = turn.status == QLatin1String("completed");
    QFile output(QDir(folder).filePath(QStringLiteral("output.txt")));
    // Trimming allows for the newline a shell command such as echo appends. A file that is missing
    // or can't be opened gives false instead of raising, so the remaining checks still get
    // recorded.
    const bool tools = output.open(QIODevice::ReadOnly) && QString::fromUtf8(output.readAll()).trimmed() == kKernelFixMarker;
    // Stricter than the cloud check below: apart from outer white space the streamed text must be
    // the marker alone, so a reply like "Done: " followed by the marker fails here but would pass
    // there.
    const bool rendered = probe->deltas.trimmed() == kKernelFixMarker;
    probe->set("claude_turn_completed", completed);
    probe->set("claude_tools_verified", tools);
    probe->set("local_render_verified", rendered);
    QCoro::Task<QList<PushMessage>> readingMessages = api_routes::getMessages(*probe->api, sessionId);
    const QList<PushMessage> messages = co_await std::move(readingMessages);
    kernelFixCheckOpen(*probe);
    bool production = false;
    for (const PushMessage &message : messages)
        production = production || message.content.contains(kKernelFixMarker);
    // All four results are in the document before the combined test raises, so a failed run shows
    // which of them was false.
    probe->set("production_message_verified", production);
    if (!(completed && tools && rendered && production))
        throw StateError(QStringLiteral("Claude tool/render/production verification failed"));
    // The one place that sets ok to true, reached after every stage has passed. A clean-up failure
    // can still set it back to false.
    probe->set("ok", true);
}

// The order is a dependency chain: the configuration stage makes the adapter, the account stage
// picks the model, the login stage makes the API and saves the default, and the last two use all
// of these. An exception in one skips the rest.
QCoro::Task<void> kernelFixStages(std::shared_ptr<KernelFixProbe> probe, DesktopKernelFixSmokeSetup setup)
{
    QCoro::Task<void> reading = kernelFixReadConfiguration(probe, setup);
    co_await std::move(reading);
    QCoro::Task<void> account = kernelFixClaudeAccount(probe);
    co_await std::move(account);
    QCoro::Task<void> login = kernelFixDesktopLogin(probe, setup);
    co_await std::move(login);
    QCoro::Task<void> carryOver = kernelFixLastSelectedModel(probe);
    co_await std::move(carryOver);
    QCoro::Task<void> tools = kernelFixToolsAndSync(probe, setup);
    co_await std::move(tools);
}

// Records the failure without raising, so the clean-up can go on to its next step. The log is null
// when the run failed before creating it, for instance while making the login; ok is cleared even
// then.
void kernelFixRecordCleanupFailure(KernelFixProbe &probe, const char *event, const std::exception_ptr &failure)
{
    probe.set("ok", false);
    if (probe.log)
        probe.log->recordFailure(QStringLiteral("self_test.kernel_fixes"), QString::fromLatin1(event), failure);
}

// Puts the account default back when it still shows the probe's change; the
// key stays absent when it does not.
QCoro::Task<void> kernelFixRestoreDefault(std::shared_ptr<KernelFixProbe> probe)
{
    try {
        QCoro::Task<AccountAgentDefaultState> reading = api_routes::getAccountAgentDefault(*probe->api);
        const AccountAgentDefaultState current = co_await std::move(reading);
        // Leaves the default alone when it no longer matches what the probe set, so a change made
        // elsewhere during the run is not overwritten.
        if (!kernelFixDefaultNeedsRestore(current, probe->selectedModel))
            co_return;
        const AccountAgentDefaultState &saved = *probe->savedDefault;
        // The values come from the state saved before the probe's change, but the revision from
        // the state just read, because that is the one being replaced.
        QCoro::Task<AccountAgentDefaultState> saving = api_routes::updateAccountAgentDefault(
            *probe->api, saved.kernel, saved.modelSource, saved.modelId, saved.reasoningEffort, current.revision);
        co_await std::move(saving);
        probe->set("account_default_restored", true);
    } catch (...) {
        probe->set("account_default_restored", false);
        kernelFixRecordCleanupFailure(*probe, "restore_account_default", std::current_exception());
    }
}

// Takes things down from user to used: the relay before the adapter and queues it refers to, the
// cloud calls while the API still works, and the API before the login that supplies its token.
// Null checks cover runs that stopped early, and separate try blocks keep a failed disposal or
// deletion from skipping the steps after it.
QCoro::Task<void> kernelFixCleanUp(std::shared_ptr<KernelFixProbe> probe)
{
    if (probe->relay) {
        try {
            QCoro::Task<void> disposing = probe->relay->dispose();
            co_await std::move(disposing);
        } catch (...) {
            kernelFixRecordCleanupFailure(*probe, "dispose_relay", std::current_exception());
        }
    }
    if (probe->adapter) {
        try {
            QCoro::Task<void> disposing = probe->adapter->dispose();
            co_await std::move(disposing);
        } catch (...) {
            kernelFixRecordCleanupFailure(*probe, "dispose_claude_adapter", std::current_exception());
        }
    }
    if (probe->api && probe->savedDefault) {
        QCoro::Task<void> restoring = kernelFixRestoreDefault(probe);
        co_await std::move(restoring);
    }
    // Stays true when no session was created, so an early failure reports a count of 0 and cleaned
    // as true.
    bool cleaned = true;
    // A session the stages add while this runs is still deleted.
    for (qsizetype index = 0; index < probe->probeSessions.size(); ++index) {
        try {
            QCoro::Task<void> deleting = api_routes::deleteSession(*probe->api, probe->probeSessions.at(index));
            co_await std::move(deleting);
        } catch (...) {
            cleaned = false;
            probe->set("cleanup_failed", true);
            kernelFixRecordCleanupFailure(*probe, "delete_probe_session", std::current_exception());
        }
    }
    probe->set("isolated_session_count", qint64(probe->probeSessions.size()));
    probe->set("isolated_sessions_cleaned", cleaned);
    if (probe->eventQueues) {
        try {
            QCoro::Task<void> disposing = probe->eventQueues->dispose();
            co_await std::move(disposing);
        } catch (...) {
            kernelFixRecordCleanupFailure(*probe, "dispose_agent_event_queue", std::current_exception());
        }
    }
    if (probe->api)
        probe->api->dispose();
    if (probe->login)
        probe->login->dispose();
    if (probe->scratch && !probe->scratch->remove())
        kernelFixRecordCleanupFailure(
            *probe, "remove_scratch_folder",
            std::make_exception_ptr(FileSystemError(QStringLiteral("cannot remove the scratch folder"),
                                                    probe->scratch->path())));
}

} // namespace

// Prefers the exact id "sonnet", then the first default, then the first entry. For "opus"
// (default) and "sonnet" it picks "sonnet"; for "opus" and "haiku" (default) it picks "haiku". An
// empty list raises, so first() is always given an element.
KernelModelOption selectKernelFixProbeModel(const QList<KernelModelOption> &models)
{
    if (models.isEmpty())
        throw StateError(QStringLiteral("Claude model list is empty"));
    for (const KernelModelOption &model : models) {
        if (model.id == QLatin1String("sonnet"))
            return model;
    }
    for (const KernelModelOption &model : models) {
        if (model.isDefault)
            return model;
    }
    return models.first();
}

bool kernelFixProfileShowsModel(AiKernel kernel, const QString &modelId, const QString &selectedModel)
{
    return kernel == AiKernel::claudeCode && modelId == selectedModel;
}

// The probe saves its model without a reasoning effort, so an effort in the current default points
// to another change. With "sonnet" selected, claudeCode with "sonnet" and no effort needs
// restoring; the same with effort "high" does not.
bool kernelFixDefaultNeedsRestore(const AccountAgentDefaultState &current, const QString &selectedModel)
{
    return kernelFixProfileShowsModel(current.kernel, current.modelId, selectedModel)
        && current.reasoningEffort.isEmpty();
}

// Turns a failed stage or an expired deadline into an error entry in the document instead of
// raising it. Clean-up runs outside that try block, once the outcome of the stages is settled.
QCoro::Task<Json> runDesktopKernelFixSmokeDocument(DesktopKernelFixSmokeSetup setup)
{
    Clock &clock = setup.clock ? *setup.clock : Clock::system();
    auto probe = std::make_shared<KernelFixProbe>();
    probe->clock = &clock;
    probe->stageEntered = setup.stageEntered;
    // Failure is the starting value, so a run cut short at any point can't be read as a success.
    probe->set("ok", false);

    std::exception_ptr failure;
    try {
        const auto limit = setup.deadline;
        QCoro::Task<void> stages = kernelFixStages(probe, setup);
        QCoro::Task<void> bounded =
            withTimeout(clock, limit, std::move(stages), QStringLiteral("kernel-fixes self-test ran out of time"));
        co_await std::move(bounded);
    } catch (...) {
        failure = std::current_exception();
    }
    // From here on a stage still suspended changes nothing more.
    probe->closed = true;
    if (failure) {
        probe->set("ok", false);
        probe->setText("error", self_test::failureText(failure, probe->credentials));
    }
    QCoro::Task<void> cleaning = kernelFixCleanUp(probe);
    co_await std::move(cleaning);
    // Read after clean-up, yet still the stage the run reached, since kernelFixEnter refuses to
    // change it once closed is set. A full run reports "claude_tools_and_sync".
    probe->setText("stage", probe->stage);
    probe->setText("finished_at", self_test::timestamp(clock.nowUtc()));
    // Returns a copy, as a suspended stage may go on sharing the probe and its document.
    co_return Json(probe->document);
}

QString desktopKernelFixResultPath(const EnvironmentMap &environment)
{
    // The variable's presence decides, not its content: once set, its value is returned as it
    // stands. Otherwise the temporary folder is looked up, which may raise;
    // runDesktopKernelFixSmoke catches that.
    const QString variable = QStringLiteral("KELVRA_HEADLESS_RESULT_PATH");
    if (environment.contains(variable))
        return environment.value(variable);
    return self_test::userTemporaryFolder() + QStringLiteral("/tovira-kernel-fixes.json");
}

namespace {

// Takes its arguments by value so that they live in the coroutine frame after the caller has
// returned. An absent path doesn't stop the test; it replaces writing the document with one line
// on stdout and exit code 1.
QCoro::Task<int> kernelFixRunAndWrite(DesktopKernelFixSmokeSetup setup, std::optional<QString> path,
                                      QString pathFailure)
{
    QCoro::Task<Json> running = runDesktopKernelFixSmokeDocument(std::move(setup));
    const Json document = co_await std::move(running);
    if (!path) {
        QTextStream(stdout) << QStringLiteral("[self-test] result write failed: ") << pathFailure << Qt::endl;
        co_return 1;
    }
    co_return self_test::finish(path, document);
}

} // namespace

// An ordinary function, not a coroutine: the path is settled from the environment before setup is
// moved into the task it returns.
QCoro::Task<int> runDesktopKernelFixSmoke(DesktopKernelFixSmokeSetup setup)
{
    std::optional<QString> path;
    QString pathFailure;
    try {
        path = desktopKernelFixResultPath(setup.environment);
    } catch (const std::exception &error) {
        // The user's temporary folder cannot be used safely: the test still
        // runs (it undoes its own changes), but its document has no place.
        pathFailure = errorMessage(error);
    }
    return kernelFixRunAndWrite(std::move(setup), std::move(path), std::move(pathFailure));
}
