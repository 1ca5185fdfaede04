/*
 * Runs the OpenCode turns of chat sessions and keeps one binding (client, server session and
 * relay) per session between turns. runReply claims the session, prepares skills and computer
 * control, lets driveTurn do the turn, and then undoes what was opened. driveTurn obtains the
 * binding, opens the relay's turn, sends the prompt, waits for completion, records the end and
 * delivers files. startAhead makes a binding before a turn; m_commands and m_turnSessions mark the
 * sessions whose bindings it must leave alone. The runner or its host can go during a wait, so
 * lifetime tokens are tested before members are used again.
 */
#include "services/execution_host/replies/opencode_reply_runner.h"

#include "core/completer.h"
#include "core/errors.h"
#include "core/task_value.h"
#include "services/execution_host/attached_host.h"
#include "services/execution_host/execution_host_state.h"
#include "services/execution_host/owner_gone.h"
#include "services/execution_host/replies/reply_dispatch_neighbours.h"
#include "services/execution_host/worker/worker_computer_control.h"

#include <nlohmann/json.hpp>

OpenCodeReplyRunner::OpenCodeReplyRunner(const AttachedHost &host, OpenCodeReplyRunnerServices services)
    : m_host(host)
    , m_services(std::move(services))
{
}

// Some callers ignore the returned reference and call this only for the refusal, so that a worker
// without OpenCode fails before anything is changed.
OpenCodeRuntimeServices &OpenCodeReplyRunner::runtime() const
{
    if (!m_services.openCode)
        throw UnsupportedOperationError(QStringLiteral("OpenCode turns are not available on this worker"));
    return *m_services.openCode;
}

QCoro::Task<OpenCodeHostBinding> OpenCodeReplyRunner::bindingFor(QString sessionId, QString model, AiModelRoute route,
                                                                 QString storageMode)
{
    runtime();
    // The folder is looked up for each request, so a session that has moved to another project
    // gets a binding for the new folder.
    const QString folder = m_services.workspace->projectPathForSession(sessionId);
    co_return co_await bindingOn(sessionId, folder, model.trimmed(), route, storageMode);
}

// The model must come in trimmed, as both callers pass it. prepareBinding stores the trimmed form,
// so " m1 " would not match the stored "m1" below and would cost a second round.
QCoro::Task<OpenCodeHostBinding> OpenCodeReplyRunner::bindingOn(QString sessionId, QString folder, QString model,
                                                                AiModelRoute route, QString storageMode)
{
    const LifetimeToken alive = m_lifetime.token();
    // The preparation checks the runner after each of its waits, so a
    // binding it hands over is of a runner that still lives. A caller that
    // joined a preparation for other settings (one made ahead of the turn)
    // has it made again for its own.
    for (int round = 0;; ++round) {
        const auto prepare = [this, sessionId, folder, model, route, storageMode] {
            return prepareBinding(sessionId, folder, model, route, storageMode);
        };
        // Preparations are keyed by session, so two requests for one session do not start servers
        // side by side.
        QCoro::Task<OpenCodeHostBinding> preparing = m_preparing.run(sessionId, prepare);
        const OpenCodeHostBinding binding = co_await std::move(preparing);
        const bool fits = binding.projectPath == folder && binding.model == model && binding.route == route
                          && binding.storageMode == storageMode;
        // At most two rounds run: a binding that does not fit in round 0 is prepared again, and
        // the result of round 1 is returned as it is. When the runner has gone, the loop must end
        // here, because another round would use m_preparing.
        if (fits || round == 1 || !alive)
            co_return binding;
    }
}

QCoro::Task<OpenCodeHostBinding> OpenCodeReplyRunner::prepareBinding(QString sessionId, QString folder, QString model,
                                                                     AiModelRoute route, QString storageMode)
{
    const LifetimeToken alive = m_lifetime.token();
    // The token comes first, because m_host is a member of the runner and may not be read once the
    // runner is gone.
    const auto ensureAlive = [&] {
        if (!alive || m_host.gone())
            throwExecutionHostGone();
    };
    runtime();
    // Held here so that the services stay alive across the waits even if the runner, and its own
    // pointer to them, goes.
    const std::shared_ptr<OpenCodeRuntimeServices> servers = m_services.openCode;
    const QString trimmedModel = model.trimmed();
    if (const auto existing = m_bindings.constFind(sessionId); existing != m_bindings.cend()) {
        // A copy, because the iterator may not be used after a wait in which another session's
        // binding was added or removed.
        const OpenCodeHostBinding binding = existing.value();
        // A session bound to another folder since (a project binding the
        // user accepted) works in that folder from its next turn on.
        if (binding.storageMode == storageMode && binding.route == route && binding.model == trimmedModel
            && binding.projectPath == folder) {
            const std::shared_ptr<OpenCodeApiClient> api = binding.api;
            // Matching settings are not enough, since the server may have died since the last
            // turn. An unhealthy one falls through to the replacement below.
            const bool healthy = co_await api->healthCheck();
            ensureAlive();
            if (healthy) {
                co_await binding.relay->start();
                ensureAlive();
                co_return binding;
            }
        }
        // Replaced: its relay goes and its folder's server is stopped before
        // a new one starts.
        m_bindings.remove(sessionId);
        // The entry has already left m_bindings, so if this or a later step fails, the session has
        // no binding rather than one with a disposed relay.
        co_await binding.relay->dispose();
        ensureAlive();
        // Stops the server of the old binding's folder, not of the requested one: for a session
        // that moved from folder A to folder B, A is stopped here and B is started below.
        co_await servers->stop(binding.projectPath);
        ensureAlive();
    }
    const OpenCodeRuntime server = co_await servers->ensureStarted(trimmedModel, route, folder, storageMode);
    ensureAlive();
    OpenCodeHostBinding binding;
    binding.api = servers->createApiClient(server);
    binding.serverSessionId = co_await binding.api->createSession();
    ensureAlive();
    // The relay's sinks capture the host and the host's token instead of this, so they do not
    // depend on the runner. A message that arrives after the host's end is dropped.
    ExecutionHostState *host = &m_host.state();
    const LifetimeToken hostAlive = m_host.token();
    OpenCodeRuntimeServices::MessageSink local = [host, hostAlive](PushMessage message) -> QCoro::Task<void> {
        if (hostAlive)
            host->publishLocalAgentMessage(message);
        co_return;
    };
    // Without a factory the relay is given an empty function as its archive sink.
    OpenCodeRuntimeServices::ArchiveSink archive =
        m_services.archiveSinkOf ? m_services.archiveSinkOf(sessionId) : OpenCodeRuntimeServices::ArchiveSink();
    // Spoken outputs go to the cloud for the session's active command, as
    // long as the host lives.
    OpenCodeRuntimeServices::VoiceSink voice = [host, hostAlive](OpenCodeVoiceToolOutput output) {
        if (!hostAlive)
            return finishedTask();
        return pushOpenCodeVoiceToolOutput(*host, std::move(output));
    };
    binding.relay = servers->createEventRelay(sessionId, binding.api, binding.serverSessionId, std::move(local),
                                             std::move(archive), std::move(voice));
    co_await binding.relay->start();
    ensureAlive();
    // These four values are what the next request is compared with, here and in bindingOn.
    binding.projectPath = folder;
    binding.storageMode = storageMode;
    binding.route = route;
    binding.model = trimmedModel;
    // Stored last, after the relay has started, so a failure in an earlier step leaves no
    // half-made binding for a later turn to find.
    m_bindings.insert(sessionId, binding);
    co_return binding;
}

QCoro::Task<void> OpenCodeReplyRunner::startAhead(QString sessionId, JsonObject binding, QString model,
                                                 AiModelRoute route)
{
    const LifetimeToken alive = m_lifetime.token();
    // Starting ahead is optional, so missing services end it quietly, whereas a turn would be
    // refused with an error.
    if (!m_services.openCode || !m_services.workspace || m_host.gone() || m_host.state().isCloudMachine())
        co_return;
    QString folder;
    try {
        folder = m_services.workspace->projectPathAhead(sessionId, binding);
    } catch (...) {
        // A folder that is not there now fails the turn itself.
    }
    const QString trimmedModel = model.trimmed();
    // With no usable selection, what was started ahead for the previous one is given up too.
    if (sessionId.isEmpty() || folder.isEmpty()) {
        cancelAhead();
        co_return;
    }
    // A repeated call for the same selection neither restarts nor releases what the first call
    // began.
    if (m_ahead.sessionId == sessionId && m_ahead.folder == folder && m_ahead.model == trimmedModel
        && m_ahead.route == route)
        co_return;
    cancelAhead();
    // A session with a turn of its own keeps what the turn made.
    if (m_commands.contains(sessionId) || m_turnSessions.contains(sessionId))
        co_return;
    // The last field, made, is true only when the session had no binding yet. releaseAhead reads
    // it and leaves alone a binding that was there before.
    Ahead ahead{sessionId, folder, trimmedModel, route, !m_bindings.contains(sessionId)};
    m_ahead = ahead;
    // Marks this start as the current one. If it gets 5 and cancelAhead raises the counter to 6
    // during the wait below, the comparison at the end sees 5 against 6 and releases the binding
    // that was made in the meantime. The release from cancelAhead itself may have come too early
    // to find it.
    const quint64 generation = ++m_aheadGeneration;
    try {
        // Desktop turns run without a storage mode.
        QCoro::Task<OpenCodeHostBinding> preparing = bindingOn(sessionId, folder, trimmedModel, route, QString());
        co_await std::move(preparing);
    } catch (...) {
        // A failed start ahead is only logged.
        if (alive && !m_host.gone())
            m_host.state().log(QStringLiteral("OpenCode start ahead failed session_id=") + sessionId
                               + QStringLiteral(" error=") + errorTextForm(std::current_exception()));
    }
    // Must come before the generation is read, since the counter is a member of the runner.
    if (!alive || m_host.gone())
        co_return;
    // The selection moved on while the server started.
    if (generation != m_aheadGeneration)
        co_await releaseAhead(ahead);
}

void OpenCodeReplyRunner::cancelAhead()
{
    // An empty session id means that nothing was started ahead.
    if (m_ahead.sessionId.isEmpty())
        return;
    // Copied because m_ahead is cleared before the release, which still needs the session and
    // folder.
    const Ahead ahead = m_ahead;
    m_ahead = Ahead{};
    ++m_aheadGeneration;
    // Runs on by itself; it checks the runner after each wait.
    releaseAhead(ahead);
}

QCoro::Task<void> OpenCodeReplyRunner::releaseAhead(Ahead ahead)
{
    const LifetimeToken alive = m_lifetime.token();
    // Checked at the time of release and not only at the start: a turn may have claimed the
    // session since, and its binding must stay.
    if (!ahead.made || m_commands.contains(ahead.sessionId) || m_turnSessions.contains(ahead.sessionId)
        || !m_services.openCode)
        co_return;
    // There may be no binding yet, when the start is still running, or one for another folder.
    // Neither is the one to release here.
    const auto found = m_bindings.constFind(ahead.sessionId);
    if (found == m_bindings.cend() || found->projectPath != ahead.folder)
        co_return;
    // Taken out before the first wait, so a turn that begins meanwhile makes its own binding
    // instead of using one whose relay is being disposed. It also keeps this binding out of the
    // search for other users of the folder below.
    const OpenCodeHostBinding binding = m_bindings.take(ahead.sessionId);
    const std::shared_ptr<OpenCodeRuntimeServices> servers = m_services.openCode;
    // Folders are compared trimmed and in lower case, so "C:/Work " and "c:/work" count as the
    // same one.
    const QString key = ahead.folder.trimmed().toLower();
    bool shared = false;
    for (const OpenCodeHostBinding &other : std::as_const(m_bindings))
        shared = shared || other.projectPath.trimmed().toLower() == key;
    try {
        co_await binding.relay->dispose();
        // There is one server per folder, so it keeps running while another session's binding
        // still works in that folder.
        if (!shared)
            co_await servers->stop(ahead.folder);
    } catch (...) {
        if (alive && !m_host.gone())
            m_host.state().log(QStringLiteral("OpenCode release of a server started ahead failed session_id=")
                               + ahead.sessionId + QStringLiteral(" error=") + errorTextForm(std::current_exception()));
    }
}

QCoro::Task<void> OpenCodeReplyRunner::disposeBindings()
{
    // The loop runs over a local copy, because m_bindings may change, or go with the runner,
    // during the waits. The servers themselves are not stopped here.
    const QList<OpenCodeHostBinding> bindings = m_bindings.values();
    m_bindings.clear();
    for (const OpenCodeHostBinding &binding : bindings)
        co_await binding.relay->dispose();
}

QCoro::Task<bool> OpenCodeReplyRunner::abortSession(QString sessionId)
{
    // False tells the caller that the session has no binding and nothing was sent; a refused abort
    // raises instead.
    const std::optional<OpenCodeHostBinding> binding = sessionBinding(sessionId);
    if (!binding)
        co_return false;
    // The binding's client is held across the wait; nothing of the runner is
    // touched after it. The turn ends through the server's events.
    const std::shared_ptr<OpenCodeApiClient> api = binding->api;
    QCoro::Task<void> aborting = api->abortSession(binding->serverSessionId);
    co_await std::move(aborting);
    co_return true;
}

void OpenCodeReplyRunner::cancelTurn(const QString &sessionId)
{
    // Ends the turn in the relay only and sends the server nothing, unlike abortSession. A session
    // without a binding is left as it is.
    if (const std::optional<OpenCodeHostBinding> binding = sessionBinding(sessionId))
        binding->relay->cancelTurn();
}

void OpenCodeReplyRunner::stopAll()
{
    if (m_services.openCode)
        m_services.openCode->stopAll();
}

void OpenCodeReplyRunner::dispose()
{
    if (m_services.openCode)
        m_services.openCode->dispose();
}

std::optional<OpenCodeHostBinding> OpenCodeReplyRunner::sessionBinding(const QString &sessionId) const
{
    // Returns a copy with its own shared pointers, so callers can keep it across a wait while the
    // table changes.
    const auto found = m_bindings.constFind(sessionId);
    return found == m_bindings.cend() ? std::nullopt : std::optional(found.value());
}

QCoro::Task<void> OpenCodeReplyRunner::resetSession(QString sessionId)
{
    // Without servers there is no binding either: the refusal comes first.
    // The servers are held across the wait, so that they are stopped even
    // when the runner goes meanwhile.
    runtime();
    const std::shared_ptr<OpenCodeRuntimeServices> servers = m_services.openCode;
    // Taken out before the first wait, so a turn that starts meanwhile does not pick up the relay
    // that is about to be disposed.
    const std::optional<OpenCodeHostBinding> binding =
        m_bindings.contains(sessionId) ? std::optional(m_bindings.take(sessionId)) : std::nullopt;
    // Looked up before the waits, while the runner is certain to be there. The folder's server is
    // stopped even when the session had no binding.
    const QString folder = m_services.workspace->projectPathForSession(sessionId);
    if (binding)
        co_await binding->relay->dispose();
    co_await servers->stop(folder);
}

QCoro::Task<ExecutionHostCommandOutcome> OpenCodeReplyRunner::runReply(QString sessionId, QString prompt,
                                                                       QString commandId,
                                                   QString leaseToken, QStringList imagePaths, bool withSkillMaterials,
                                                   QString model, AiModelRoute route, QString storageMode,
                                                   Options options)
{
    const LifetimeToken alive = m_lifetime.token();
    runtime();
    m_host.state().log(QStringLiteral("OpenCode turn starting command_id=") + commandId);
    // A second command of the session is refused before it touches the
    // binding: replacing the binding for another model would end the first
    // command's turn.
    const ActiveCommandContext *active = m_host.state().activeCommands.find(sessionId);
    // activeCommands learns of a command only when driveTurn has opened its turn; m_commands
    // covers the preparation before that. With "a" claimed, a call for "b" is refused, while
    // another call for "a" passes.
    const QString running = m_commands.value(sessionId);
    if ((active && active->commandId != commandId) || (!running.isEmpty() && running != commandId))
        throw StateError(QStringLiteral("This session already has an active agent command"));
    // Nothing is awaited between the check above and this claim, so no other coroutine on the same
    // thread can claim the session in between.
    m_commands.insert(sessionId, commandId);
    // A binding made ahead for the session is the turn's now.
    m_turnSessions.insert(sessionId);
    if (m_ahead.sessionId == sessionId) {
        // Forgotten without a release, because the turn takes the binding over. If the start is
        // still running, the raised generation makes it call releaseAhead, which sees this
        // command's claim and leaves the binding in place.
        m_ahead = Ahead{};
        ++m_aheadGeneration;
    }
    // Compares the id first, so a claim that belongs to another command is not removed. The mark
    // in m_turnSessions stays, which keeps startAhead away from the session after the turn too.
    const auto release = [this, sessionId, commandId] {
        if (m_commands.value(sessionId) == commandId)
            m_commands.remove(sessionId);
    };

    // Nothing is undone when the materials cannot be made.
    std::shared_ptr<SkillRuntimeTurn> skills;
    if (withSkillMaterials && m_services.skillMaterials) {
        try {
            const std::shared_ptr<OpenCodeSkillMaterials> materials = m_services.skillMaterials;
            const QString workerId = m_host.state().workerId;
            skills = co_await materials->materialize(commandId, leaseToken, workerId);
            if (!alive || m_host.gone())
                throwExecutionHostGone();
        } catch (...) {
            // The claim lives in the runner, so it can be given back only while the runner does.
            if (alive)
                release();
            throw;
        }
    }

    // The binding whose relay's turn this command opened, if it did.
    auto opened = std::make_shared<std::optional<OpenCodeHostBinding>>();
    // Together with opened, this records how far the turn got. driveTurn reports through opened
    // because it has no return value when it throws.
    bool controlOpened = false;
    std::exception_ptr failure;
    ExecutionHostCommandOutcome outcome;
    try {
        if (skills && skills->usesComputerControl()) {
            const QStringList entrypoints = skills->componentEntrypoints();
            if (entrypoints.isEmpty() || !m_services.computerControl)
                throw StateError(QStringLiteral("computer control component is unavailable"));
            const std::shared_ptr<OpenCodeComputerControl> control = m_services.computerControl;
            const QString workerId = m_host.state().workerId;
            co_await control->start(commandId, entrypoints.first(), leaseToken, sessionId, workerId);
            // Set before the check for a gone host, so that a run which did open is still finished
            // below when that check throws.
            controlOpened = true;
            if (!alive || m_host.gone())
                throwExecutionHostGone();
        }
        outcome = co_await driveTurn(sessionId, prompt, commandId, leaseToken, imagePaths, model, route,
                                               storageMode, std::move(options), skills, opened);
    } catch (...) {
        // Kept rather than handled here, because the clean-up has to wait on tasks and C++ allows
        // no co_await inside a catch block.
        failure = std::current_exception();
    }
    if (alive && controlOpened) {
        const std::shared_ptr<OpenCodeComputerControl> control = m_services.computerControl;
        try {
            // A failure to finish the run is logged and does not replace the turn's own outcome or
            // error.
            co_await control->finish(commandId, !failure);
        } catch (...) {
            if (alive && !m_host.gone())
                m_host.state().log(QStringLiteral("computer control finish failed command_id=") + commandId
                                   + QStringLiteral(" error=") + errorTextForm(std::current_exception()));
        }
    }
    // Tested again, because finishing the computer-control run was another wait.
    if (alive) {
        // Only a turn this command opened is cancelled, never another's.
        if (*opened)
            (*opened)->relay->cancelTurn();
        release();
        if (!m_host.gone())
            m_host.state().clearSessionCommand(sessionId, commandId);
        // The context was set only once the turn was opened, on its folder.
        if (m_services.openCode && *opened)
            m_services.openCode->clearKelvraCommandContext((*opened)->projectPath);
    }
    // The materials are held by this coroutine, so they are removed even when the runner has gone;
    // only the log line needs the runner and host.
    if (skills) {
        try {
            co_await skills->cleanup();
        } catch (...) {
            if (alive && !m_host.gone())
                m_host.state().log(QStringLiteral("skill material cleanup failed command_id=") + commandId
                                   + QStringLiteral(" error=") + errorTextForm(std::current_exception()));
        }
    }
    // Raised only now, after all clean-up has had its chance to run.
    if (failure)
        std::rethrow_exception(failure);
    co_return outcome;
}

QCoro::Task<ExecutionHostCommandOutcome> OpenCodeReplyRunner::driveTurn(QString sessionId, QString prompt, QString commandId,
                                                    QString leaseToken, QStringList imagePaths, QString model,
                                                    AiModelRoute route, QString storageMode, Options options,
                                                    std::shared_ptr<SkillRuntimeTurn> skills,
                                                    std::shared_ptr<std::optional<OpenCodeHostBinding>> opened)
{
    const LifetimeToken alive = m_lifetime.token();
    const auto ensureAlive = [&] {
        if (!alive || m_host.gone())
            throwExecutionHostGone();
    };
    const auto prepare = [this, sessionId, model, route, storageMode] {
        return bindingFor(sessionId, model, route, storageMode);
    };
    QCoro::Task<OpenCodeHostBinding> preparing =
        m_host.state().traceStage(prepare, commandId, QStringLiteral("opencode_binding_prepare"), sessionId);
    const OpenCodeHostBinding binding = co_await std::move(preparing);
    ensureAlive();
    m_host.state().log(QStringLiteral("OpenCode binding ready command_id=") + commandId);
    co_await binding.relay->start();
    ensureAlive();
    // A command stopped while its binding was prepared ends here, before a relay turn is opened,
    // so opened stays empty and there is no turn to cancel.
    m_host.state().throwIfCancelled(commandId);
    // The turn is opened before the prompt is sent, so that the events answering the prompt find
    // an open turn. If this raises, opened stays empty.
    const Completer<void> completion = binding.relay->beginTurn(commandId);
    *opened = binding;
    m_host.state().activateSessionCommand(sessionId, ActiveCommandContext{commandId, leaseToken});
    // Set under the binding's folder, the same key runReply uses to clear it.
    m_services.openCode->setKelvraCommandContext(binding.projectPath, commandId, leaseToken);
    if (options.contextTextBuilder) {
        const KernelTurnRequest::ContextTextBuilder builder = options.contextTextBuilder;
        prompt = co_await builder(binding.serverSessionId, prompt);
        ensureAlive();
    }
    // Looked up again because a stop may have come while the context was built. No prompt has been
    // sent yet, so ending the relay's turn is enough and the server needs no abort.
    if (const std::shared_ptr<WorkerCommandExecution> *execution = m_host.state().executions.find(commandId);
        execution && (*execution)->cancelRequested) {
        binding.relay->cancelTurn();
        throw KernelTurnCancelledException();
    }

    // Done after the context builder, so the skills' runtime block stands in front of the built
    // context as well.
    if (skills)
        prompt = skills->composeOpenCodePrompt(prompt);
    const std::shared_ptr<OpenCodeApiClient> api = binding.api;
    // The server gets the prefixed name, for example "kelvra/m1" for "m1" on the cloud route,
    // while the trace fields below keep the model as it was given.
    const QString routedModel = openCodeModelForRoute(model, route);
    const QString serverSession = binding.serverSessionId;
    const bool voice = options.voiceEnabled;
    const auto send = [api, imagePaths, routedModel, serverSession, prompt, voice] {
        return api->sendPrompt(imagePaths, routedModel, serverSession, prompt, voice);
    };
    HostStageOptions sendOptions{.fields = JsonObject(Json{
                                     {"model_route", json::fromString(aiModelRouteName(route))},
                                     {"model", json::fromString(model)},
                                     {"image_count", qint64(imagePaths.size())},
                                     {"voice_enabled", voice},
                                 })};
    QCoro::Task<void> sending =
        m_host.state().traceStage(send, commandId, QStringLiteral("opencode_prompt_acceptance"), sessionId,
                                  sendOptions);
    // Ends when the server has accepted the prompt, not when it has answered; the answer comes
    // through the relay, and its end through completion.
    co_await std::move(sending);
    ensureAlive();
    m_host.state().log(QStringLiteral("OpenCode prompt accepted command_id=") + commandId);

    const auto wait = [completion] { return completion.task(); };
    QCoro::Task<void> waiting =
        m_host.state().traceStage(wait, commandId, QStringLiteral("opencode_turn_completion_wait"), sessionId);
    co_await std::move(waiting);
    ensureAlive();
    m_host.state().finishCommandWork(sessionId, commandId);

    // The relay is drained before its final text and outbox ids are read below.
    const std::shared_ptr<OpenCodeTurnRelay> relay = binding.relay;
    const auto drain = [relay] { return relay->flush(); };
    QCoro::Task<void> draining =
        m_host.state().traceStage(drain, commandId, QStringLiteral("opencode_relay_flush"), sessionId);
    co_await std::move(draining);
    ensureAlive();

    // The turn has ended with what the relay holds. A stop aborts the
    // server's session, which ends the turn with what it had written: that
    // is an interrupted turn, not a completed one. Its end is recorded
    // before the agent's files go out: a process that dies from here on
    // answers a redelivery of the command with it instead of running the
    // turn again.
    const std::shared_ptr<WorkerCommandExecution> *execution = m_host.state().executions.find(commandId);
    // The flag is read after the waits, so a stop during the turn counts. A command without an
    // execution record is taken as not stopped.
    const bool stopped = execution && (*execution)->cancelRequested;
    // A stopped turn that had written "abc" gives interrupted, "abc" and cancelled; without the
    // stop it gives completed, "abc" and none.
    const ExecutionHostCommandOutcome outcome{stopped ? ExecutionHostCommandState::interrupted
                                                      : ExecutionHostCommandState::completed,
                                              relay->takeCompletedFinalText(), {},
                                              stopped ? KernelFailureKind::cancelled : KernelFailureKind::none};
    QCoro::Task<void> recording = m_host.state().recordTurnEnd(commandId, outcome);
    co_await std::move(recording);
    ensureAlive();

    // Held in a variable because reporting the failure to the chat is itself a wait, which a catch
    // block does not allow.
    std::exception_ptr deliveryFailure;
    try {
        const std::shared_ptr<ReplyWorkspace> workspace = m_services.workspace;
        const QString folder = binding.projectPath;
        const QStringList entries = relay->completedOutboxIds();
        const auto deliver = [workspace, sessionId, folder, entries] {
            return workspace->flushOpenCodeOutbox(sessionId, folder, entries);
        };
        QCoro::Task<void> delivering =
            m_host.state().traceStage(deliver, commandId, QStringLiteral("opencode_file_outbox_flush"), sessionId);
        co_await std::move(delivering);
    } catch (...) {
        deliveryFailure = std::current_exception();
    }
    // Comes before the delivery failure is looked at, so a gone host ends the turn with its own
    // error and the host is not used for logging.
    ensureAlive();
    if (deliveryFailure) {
        // The reply stands; the chat shows that its files did not arrive.
        m_host.state().log(QStringLiteral("OpenCode file delivery failed command_id=") + commandId
                           + QStringLiteral(" error=") + errorTextForm(deliveryFailure));
        co_await relay->reportDeliveryError();
        ensureAlive();
    }
    m_host.state().log(QStringLiteral("OpenCode turn completed command_id=") + commandId);
    // The same outcome that was recorded above; failed file delivery does not change it.
    co_return outcome;
}
