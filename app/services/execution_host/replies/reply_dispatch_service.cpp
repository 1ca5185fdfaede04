/*
 * Carries out the reply and uploaded-file commands of an execution host on the kernel the command
 * names, and hands back the outcome. A reply goes through fixed steps: its attachments are
 * downloaded, an edited conversation drops the old agent session, the prompt and the context
 * builders are made, and one kernel runs the turn. Codex turns are driven here; the platform
 * kernel and the ACP kernels have runners of their own, which reach relays, archives and recovery
 * through callbacks set in the constructor. attachHost has to come before a command is run. The
 * coroutines hold lifetime tokens and test them after waits, because the service or the host may
 * have ended meanwhile.
 */
#include "services/execution_host/replies/reply_dispatch_service.h"

#include "agent_kernel/agent_kernel.h"
#include "core/completer.h"
#include "core/errors.h"
#include "services/chat/reply_archive_service.h"
#include "services/cloud/api_service.h"
#include "services/execution_host/replies/acp_reply_kernel.h"
#include "services/execution_host/replies/acp_reply_runner.h"
#include "services/execution_host/execution_host_state.h"
#include "services/execution_host/remote_codex/codex_tool_paths.h"
#include "services/execution_host/replies/opencode_reply_runner.h"
#include "services/execution_host/replies/kernel_handoff_record.h"
#include "services/execution_host/owner_gone.h"
#include "services/execution_host/remote_codex/remote_codex_tools.h"
#include "services/execution_host/replies/reply_steering.h"
#include "services/execution_host/replies/turn_prompt.h"
#include "services/workspace/cloud_storage_turn_policy.h"
#include "services/workspace/safe_path_segment.h"
#include "services/workspace/workspace_file_rules.h"

#include <QtCore/QDir>
#include <QtCore/QSet>

#include <nlohmann/json.hpp>

namespace {

// Put before the stage names of a Codex turn, so that the trace shows for example
// codex_relay_prepare followed by codex_turn_start.
const QString kCodexStagePrefix = QStringLiteral("codex_");

// For answers made here and not by a kernel: the reply without content, and the JSON that
// describes an uploaded file.
ExecutionHostCommandOutcome completedWithText(const QString &text)
{
    return {ExecutionHostCommandState::completed, text, {}, KernelFailureKind::none};
}

} // namespace

// The inputs of one reply, read from its params.
struct ReplyDispatchService::ReplyInputs {
    QString sessionId;
    QString commandId;
    QString leaseToken;
    // Comes from the host's side of the command, not from the worker command's own fields like the
    // values around it.
    QString storageMode;
    QString text;
    QStringList attachmentIds;
    QString modelId;
    AiKernel kernel = AiKernel::kelvra;
    // Read for Codex alone, so it stays unset for the other kernels. Unset means that the turn
    // runs in a folder of this machine.
    std::optional<KernelExecutionEnvironment> environment;
    // The value "user_api" sends a platform kernel turn over the device's own API route; with
    // other values it takes the cloud route.
    QString modelSource;
    QString reasoningEffort;
    // Used by the ACP kernels, whose recovery record carries it; Codex and platform kernel turns
    // do not receive it.
    qint64 assignmentGeneration = 0;
    QString editedFromMessageId;
    // The session reset tests this flag and not the list, so an edit whose context has no entries
    // still starts a fresh session.
    bool hasEditedContext = false;
    QList<EditedContextEntry> editedContext;
    // Reaches the platform kernel alone, as its voiceEnabled option.
    bool voiceMode = false;
};

// Builds the runners before a host is attached: they get a reference to m_host, so state is looked
// up when a turn needs it. The preferences must be given, as they are dereferenced here. The
// callbacks capture this, which holds because the service owns the runners that keep them.
ReplyDispatchService::ReplyDispatchService(ReplyDispatchServices services)
    : m_services(std::move(services))
    , m_handoff(*m_services.preferences)
    , m_codexRelays([this](QString sessionId) { return createRelay(m_services.codex->kernel(), std::move(sessionId)); })
{
    AcpReplyRunnerServices acp;
    acp.devin = m_services.devin;
    acp.claude = m_services.claude;
    acp.antigravity = m_services.antigravity;
    acp.workspace = m_services.workspace;
    acp.sessionMemory = m_services.sessionMemory;
    // The ACP runner's relays come from the same function as the Codex ones, so both publish to
    // the host and archive final replies in the same way.
    acp.makeRelay = [this](AgentKernel &kernel, QString sessionId) {
        return createRelay(kernel, std::move(sessionId));
    };
    // Lets the ACP runner wrap its attempts in the context-overflow recovery of this class, which
    // calls back into that runner to reset a session or start a fresh one.
    acp.runRecoverably = [this](qint64 assignmentGeneration, QString commandId, AiKernel kernel, QString leaseToken,
                                KernelAttemptRunner runAttempt, QString sessionId, QString prompt,
                                KernelRelayPool::Relay relay) {
        return runRecoverableKernelReply(assignmentGeneration, std::move(commandId), kernel, std::move(leaseToken),
                                         std::move(runAttempt), std::move(sessionId), std::move(prompt),
                                         std::move(relay));
    };
    m_acp = std::make_unique<AcpReplyRunner>(m_host, std::move(acp));

    ReplySteeringServices steering;
    steering.codex = m_services.codex;
    steering.workspace = m_services.workspace;
    steering.claude = m_services.claude;
    steering.steerClaudeTurn = m_services.steerClaudeTurn;
    // A session counts as remote from the moment driveCodexTurn stores its environment until
    // runCodexReply cleans up. Between turns the answer is false, even if the last turn ran
    // remotely.
    steering.runsRemotely = [this](const QString &sessionId) {
        return m_codexExecutionEnvironments.contains(sessionId);
    };
    // The tools are looked up at the call and not captured, since attachHost makes them later than
    // this constructor runs.
    steering.stageRemoteAttachment = [this](QString sessionId, QString attachmentId, QString commandId, int index,
                                            QString leaseToken) {
        return remoteCodexTools().stageRemoteTurnAttachment(std::move(sessionId), std::move(attachmentId),
                                                            std::move(commandId), index, std::move(leaseToken));
    };
    // m_openCode is still empty at this point and is set a few lines below. The callback reads the
    // member when called, so it must not be called before the constructor has finished.
    steering.openCodeBindingOf = [this](const QString &sessionId) { return m_openCode->sessionBinding(sessionId); };
    m_steering = std::make_unique<ReplySteering>(m_host, std::move(steering));

    OpenCodeReplyRunnerServices openCode;
    openCode.openCode = m_services.openCode;
    openCode.skillMaterials = m_services.skillMaterials;
    openCode.computerControl = m_services.computerControl;
    openCode.workspace = m_services.workspace;
    openCode.archiveSinkOf = [this](const QString &sessionId) { return archiveSinkFor(sessionId); };
    m_openCode = std::make_unique<OpenCodeReplyRunner>(m_host, std::move(openCode));
}

ReplyDispatchService::~ReplyDispatchService() = default;

// Links the service to its host and makes the remote Codex tools, which need the host's state and
// so cannot be made in the constructor. Until this has run, remoteCodexTools throws.
void ReplyDispatchService::attachHost(ExecutionHostState &state, LifetimeToken hostAlive)
{
    m_host.attach(state, std::move(hostAlive));
    RemoteCodexToolsOptions tools;
    // Answers with a copy of the environment, or with nothing when the session has no remote turn
    // in progress. The entry is put there by driveCodexTurn.
    tools.environmentOf = [this](const QString &sessionId) -> std::optional<KernelExecutionEnvironment> {
        const auto found = m_codexExecutionEnvironments.constFind(sessionId);
        return found == m_codexExecutionEnvironments.cend() ? std::nullopt : std::optional(found.value());
    };
    tools.projectPathForSession = [this](const QString &sessionId) {
        return m_services.workspace->projectPathForSession(sessionId);
    };
    tools.workspace = m_services.codexToolWorkspace;
    // The options carry the environment but no attachment ids: the files of such a turn come in as
    // filePaths, and prepareRemoteTurn is given an empty id list.
    tools.runCodexReply = [this](QString sessionId, QString prompt, QString commandId, QStringList filePaths,
                                 QString leaseToken, QStringList imagePaths, QString model, QString reasoningEffort,
                                 KernelExecutionEnvironment environment) {
        CodexReplyOptions options;
        options.executionEnvironment = std::move(environment);
        return runCodexReply(std::move(sessionId), std::move(prompt), std::move(commandId), std::move(filePaths),
                             std::move(leaseToken), std::move(imagePaths), std::move(model),
                             std::move(reasoningEffort), std::move(options));
    };
    m_remoteCodexTools = std::make_unique<RemoteCodexTools>(state, m_host.token(), std::move(tools));
}

// The one way to the tools within this class, so that a call before attachHost ends in the
// host-gone error and not in a null dereference.
RemoteCodexTools &ReplyDispatchService::remoteCodexTools() const
{
    if (!m_remoteCodexTools)
        throwExecutionHostGone();
    return *m_remoteCodexTools;
}

// ---- Small readers ------------------------------------------------------------

QString ReplyDispatchService::kernelContextOwner() const
{
    const ExecutionHostState &host = m_host.state();
    const QString account = host.api.accountCacheId();
    // Joins server and account, so that a change of either gives a different owner for the handoff
    // records. Without an account the worker stands in: base URL B and worker id w1 give B, a
    // newline, then "worker:w1".
    return host.api.baseUrl() + u'\n' + (account.isEmpty() ? QStringLiteral("worker:") + host.workerId : account);
}

// ---- Native sessions ----------------------------------------------------------

QCoro::Task<QString> ReplyDispatchService::nativeSessionIdentityFor(QString sessionId, AiKernel kernel)
{
    // Finds the id under which the kernel itself knows the session: Codex asks its thread store,
    // the platform kernel its binding in memory, and the ACP kernels the preferences. The platform
    // kernel's id is therefore not found before a binding has been made in this process.
    switch (kernel) {
    case AiKernel::codex: {
        // The copy of the shared pointer keeps the Codex kernel alive through the wait, even if
        // this service ends meanwhile.
        const std::shared_ptr<ReplyCodexKernel> codex = m_services.codex;
        co_return co_await codex->threadIdFor(sessionId);
    }
    case AiKernel::kelvra:
        // Without a binding a default one stands in, so the caller gets its default session id and
        // no error.
        co_return m_openCode->sessionBinding(sessionId).value_or(OpenCodeHostBinding()).serverSessionId;
    case AiKernel::claudeCode:
    case AiKernel::devin:
    case AiKernel::antigravity:
        co_return co_await AcpReplyKernel::storedAcpSessionId(*m_services.preferences, kernel, sessionId);
    }
    co_return QString();
}

QCoro::Task<void> ReplyDispatchService::removeScopedBinding(AiKernel kernel, QString sessionId)
{
    return AcpReplyKernel::removeScopedBinding(*m_services.preferences, kernel, std::move(sessionId));
}

// Drops the kernel's own session, so that the next turn begins without the old conversation.
// Besides edits, it serves the branch reset of a kernel handoff and the reset step of the overflow
// recovery.
QCoro::Task<void> ReplyDispatchService::resetAgentSessionForEdit(QString sessionId, AiKernel kernel)
{
    switch (kernel) {
    case AiKernel::codex: {
        const std::shared_ptr<ReplyCodexKernel> codex = m_services.codex;
        // Raises while the Codex session is still working. The reply then fails before a new turn
        // is started, and the running one keeps its thread.
        co_await codex->forgetSession(sessionId);
        co_return;
    }
    case AiKernel::kelvra:
        // This also stops the local server of the session's folder, so the next turn has to start
        // a server as well as a new session.
        co_await m_openCode->resetSession(sessionId);
        co_return;
    case AiKernel::claudeCode:
    case AiKernel::devin:
    case AiKernel::antigravity: {
        // Closes the session's agent and clears its binding, so that the
        // next turn starts a fresh agent session.
        co_await m_acp->restartSession(kernel, sessionId);
        co_return;
    }
    }
}

// ---- Context-overflow recovery ------------------------------------------------------

QCoro::Task<void> ReplyDispatchService::startFreshKernelSession(QString sessionId, AiKernel kernel)
{
    // Hands the kernel on unchecked, so it is meant for the kernels that runner serves: Claude
    // Code, Devin and Antigravity.
    return m_acp->startFreshSession(kernel, std::move(sessionId));
}

int ReplyDispatchService::acpRelayCount(AiKernel kernel) const
{
    return m_acp->relayCount(kernel);
}

QCoro::Task<ExecutionHostCommandOutcome>
ReplyDispatchService::runRecoverableKernelReply(qint64 assignmentGeneration, QString commandId, AiKernel kernel,
                                                QString leaseToken, KernelAttemptRunner runAttempt, QString sessionId,
                                                QString prompt, std::shared_ptr<CodexEventRelayService> relay)
{
    // Packs the reply into one record for the free function of the same name, which runs the
    // attempts and decides on recovery. This method adds the two steps that function cannot do
    // alone: dropping the agent session and starting a fresh one.
    const LifetimeToken alive = m_lifetime.token();
    RecoverableKernelReply reply;
    reply.assignmentGeneration = assignmentGeneration;
    reply.commandId = commandId;
    reply.leaseToken = leaseToken;
    reply.sessionId = sessionId;
    reply.prompt = prompt;
    reply.kernel = kernel;
    reply.relay = std::move(relay);
    reply.runAttempt = std::move(runAttempt);
    // The recovery may call this long after the reply began, so the token is tested before this is
    // touched. The lambda is no coroutine itself: with the service gone it throws at the call, not
    // at the await.
    reply.resetRuntime = [this, alive, sessionId, kernel]() -> QCoro::Task<void> {
        if (!alive)
            throwReplyDispatchGone();
        return resetAgentSessionForEdit(sessionId, kernel);
    };
    reply.startRuntime = [this, alive, sessionId, kernel]() -> QCoro::Task<void> {
        if (!alive)
            throwReplyDispatchGone();
        return startFreshKernelSession(sessionId, kernel);
    };
    // The leading colons pick the free function; without them the name would mean this method.
    QCoro::Task<ExecutionHostCommandOutcome> running =
        ::runRecoverableKernelReply(m_host.state(), m_host.token(), std::move(reply));
    co_return co_await std::move(running);
}

// ---- Kernel context -----------------------------------------------------------

QCoro::Task<std::optional<KernelContextTextBuilders>>
ReplyDispatchService::kernelContextTextBuilder(QString sessionId, AiKernel kernel, Json params,
                                               std::optional<KernelExecutionEnvironment> environment)
{
    // No builders is a normal result. When the params hold no handoff, or one that cannot be
    // parsed for this session and kernel, the turn runs with its prompt alone.
    const Json *handoff = json::member(params, "kernel_handoff");
    if (!handoff)
        co_return std::nullopt;
    const std::optional<KernelHandoffRecord> parsed = KernelHandoffRecord::parse(*handoff, sessionId, kernel);
    if (!parsed)
        co_return std::nullopt;
    const LifetimeToken alive = m_lifetime.token();
    const KernelHandoffRecord record = *parsed;
    // Read before the waits below and copied into the builders, so that the branch test and the
    // later context text use the same owner even if the account changes.
    const QString owner = kernelContextOwner();
    const QString current = co_await nativeSessionIdentityFor(sessionId, kernel);
    if (!alive)
        throwReplyDispatchGone();
    // Compares the native session as it is now with the handoff's branch. The id therefore has to
    // be read before the reset, which would change it.
    const bool reset = co_await m_handoff.needsBranchReset(kernel, current, owner, record, sessionId);
    if (!alive)
        throwReplyDispatchGone();
    // The reset is done before the builders are handed back, so the turn that uses them opens a
    // session that no longer holds the other branch.
    if (reset) {
        co_await resetAgentSessionForEdit(sessionId, kernel);
        if (!alive)
            throwReplyDispatchGone();
    }
    // The kernel the conversation comes from. Its native id is read after the reset, so if source
    // and target are the same kernel, it shows the state the reset left.
    const AiKernel source = AiKernelLabel::fromWireName(record.sourceKernel());
    const QString previous = co_await nativeSessionIdentityFor(sessionId, source);
    if (!alive)
        throwReplyDispatchGone();
    // With a remote environment the folder lies on the other machine: the path is built from its
    // cwd, but recordsExist stays false and the local disk is not searched for it.
    const QString folder = environment ? environment->cwd : m_services.workspace->projectPathForSession(sessionId);
    const QString replies = QDir(folder).filePath(QStringLiteral("data/replies"));
    const bool recordsExist = !environment && QDir(replies).exists();

    // The builders run inside the turn, after this coroutine has ended, so they hold copies of
    // their inputs. The handoff service is the exception, held by pointer as a member of this
    // object; the builders must not be called once the object is gone.
    KernelHandoffService *service = &m_handoff;
    const auto builder = [service, recordsExist, owner, record, replies, sessionId, previous,
                          kernel](bool withExchanges) -> KernelTurnRequest::ContextTextBuilder {
        return [=](QString nativeSessionId, QString prompt) {
            return service->prepare(recordsExist, prompt, withExchanges, nativeSessionId, owner, record, replies,
                                    sessionId, previous, kernel);
        };
    };
    // The two builders differ in one argument: the first asks for the earlier exchanges to be
    // included, the second leaves them out.
    co_return KernelContextTextBuilders{builder(true), builder(false)};
}

// ---- Reply dispatch -----------------------------------------------------------

QCoro::Task<std::optional<ExecutionHostCommandOutcome>> ReplyDispatchService::deliverSteerInput(HostSteerInput input)
{
    return m_steering->deliverInput(std::move(input));
}

// Runs one reply from its params to its outcome. Text of the wrong type raises before a file is
// fetched, and failures of the download, the reset or the kernel pass to the caller. A failure to
// note the handoff progress afterwards is logged and does not change the outcome.
QCoro::Task<ExecutionHostCommandOutcome> ReplyDispatchService::runReply(HostReplyCommand command)
{
    const LifetimeToken alive = m_lifetime.token();
    // Both references point into the command, a parameter kept in the coroutine's frame, so they
    // stay good across the waits below.
    const WorkerCommand &reply = command.command;
    const Json &params = reply.params.json();
    if (reply.textIsNotAString)
        throw FormatError(QStringLiteral("reply text must be a string"));
    ReplyInputs inputs;
    inputs.sessionId = reply.sessionId;
    inputs.commandId = reply.commandId;
    inputs.leaseToken = reply.leaseToken;
    inputs.storageMode = command.storageMode;
    inputs.text = reply.text;
    inputs.attachmentIds = reply.attachmentIds;
    inputs.modelId = reply.modelId;
    inputs.kernel = reply.kernel;
    if (inputs.kernel == AiKernel::codex)
        inputs.environment = codex_tools::codexExecutionEnvironment(params);
    inputs.modelSource = reply.modelSource;
    inputs.reasoningEffort = reply.reasoningEffort;
    inputs.assignmentGeneration = reply.assignmentGeneration;
    inputs.editedFromMessageId = reply.editedFromMessageId;
    inputs.hasEditedContext = reply.hasEditedContext;
    inputs.editedContext = turn_prompt::editedContextFromParams(json::member(params, "edited_context"));
    inputs.voiceMode = reply.voiceMode;

    // Attachments without text still make a turn. With neither, the command completes at once,
    // without resetting a session or starting a kernel.
    if (inputs.text.isEmpty() && inputs.attachmentIds.isEmpty())
        co_return completedWithText(QStringLiteral("empty reply"));

    QList<MaterializedCommandAttachment> attachments;
    if (!inputs.attachmentIds.isEmpty()) {
        const std::shared_ptr<ReplyWorkspace> workspace = m_services.workspace;
        // Raises when one attachment fails, so a turn does not start with part of its files.
        attachments = co_await workspace->materializeCommandAttachments(inputs.sessionId, inputs.attachmentIds,
                                                                       inputs.commandId, inputs.leaseToken);
        if (!alive)
            throwReplyDispatchGone();
    }
    QStringList filePaths;
    QStringList imagePaths;
    for (const MaterializedCommandAttachment &attachment : attachments) {
        // Images travel in a list of their own because the kernels take them as a separate input.
        // A photo and a PDF give one entry in each list.
        const bool image = isImageAttachment(attachment.path, attachment.mediaType);
        (image ? imagePaths : filePaths).append(attachment.path);
    }

    // Both the id of the edited message and its context are needed. The session is dropped because
    // the agent would otherwise still remember the messages the edit replaced; the prompt built
    // next brings the edited context along.
    if (!inputs.editedFromMessageId.isEmpty() && inputs.hasEditedContext) {
        co_await resetAgentSessionForEdit(inputs.sessionId, inputs.kernel);
        if (!alive)
            throwReplyDispatchGone();
    }
    QString prompt =
        turn_prompt::turnPromptWithEditedContext(inputs.text, inputs.editedFromMessageId, inputs.editedContext);
    // The last argument is false for a remote environment, whose agent cannot open the copies
    // downloaded to this machine.
    prompt = turn_prompt::turnPromptWithAttachments(prompt, attachments, !inputs.environment);

    // Comes after the edit reset, so that the handoff judges the native session as this turn will
    // find it.
    std::optional<KernelContextTextBuilders> builders =
        co_await kernelContextTextBuilder(inputs.sessionId, inputs.kernel, params, inputs.environment);
    if (!alive)
        throwReplyDispatchGone();
    // Taken before the turn, so that its progress is noted under the account it began with, even
    // if another one signs in while it runs.
    const QString owner = kernelContextOwner();

    const ExecutionHostCommandOutcome outcome =
        co_await runSelectedKernel(inputs, prompt, filePaths, imagePaths, std::move(builders));
    // The progress note below says that the kernel has seen this input, which holds after a
    // completed turn alone. A failed or interrupted one leaves the earlier note in place.
    if (!alive || m_host.gone() || outcome.state != ExecutionHostCommandState::completed)
        co_return outcome;

    // The turn is over and its outcome settled, so an error in here is logged and not raised;
    // raising it would report a completed reply as failed.
    try {
        // Asked anew and not reused from before, since the turn may have created or replaced the
        // native session.
        const QString nativeId = co_await nativeSessionIdentityFor(inputs.sessionId, inputs.kernel);
        if (!alive)
            co_return outcome;
        co_await m_handoff.rememberCompletedInput(reply.kernelBranchSeq, reply.inputMessageSeq, inputs.kernel,
                                                  nativeId, owner, inputs.sessionId);
    } catch (...) {
        if (alive && !m_host.gone())
            m_host.state().log(QStringLiteral("kernel handoff watermark failed: ")
                               + errorTextForm(std::current_exception()));
    }
    co_return outcome;
}

// Fetches one uploaded file, runs a turn on it unless the command only wants it staged, and
// answers with JSON giving the file's id, local path and hash. When a turn runs and does not
// complete, its own outcome is the answer instead.
QCoro::Task<ExecutionHostCommandOutcome> ReplyDispatchService::runUploadedFile(HostReplyCommand command)
{
    const LifetimeToken alive = m_lifetime.token();
    // Stands before the metadata checks and the download, so that a storage mode it turns down
    // costs no transfer.
    CloudStorageTurnPolicy::requireStorageGrowth(command.storageMode);
    const WorkerCommand &upload = command.command;
    const Json &params = upload.params.json();
    const QString fileId = upload.files.fileId.trimmed();
    // A command without file_name gets the name "attachment". A name that was sent but leaves no
    // usable last path segment is refused, not replaced.
    const QString sentName = json::member(params, "file_name") ? upload.files.fileName : QStringLiteral("attachment");
    if (fileId.isEmpty() || safePathSegment(pathBaseName(sentName)).isEmpty())
        throw FormatError(QStringLiteral("uploaded file metadata is incomplete"));

    // A remote environment gets the file itself, and always a Codex turn on
    // it; nothing comes to this worker.
    if (const std::optional<KernelExecutionEnvironment> environment = codex_tools::codexExecutionEnvironment(params)) {
        // The environment is looked at before the kernel, so a remote command for another kernel
        // fails with an error and does not run on this machine by mistake.
        if (upload.kernel != AiKernel::codex)
            throw StateError(QStringLiteral("Remote execution attachments require the Codex kernel"));
        QCoro::Task<ExecutionHostCommandOutcome> staging = remoteCodexTools().stageRemoteCodexUploadedFile(
            upload.sessionId, params, upload.commandId, *environment, fileId, upload.leaseToken, sentName);
        co_return co_await std::move(staging);
    }

    const std::shared_ptr<ReplyWorkspace> workspace = m_services.workspace;
    QCoro::Task<QString> downloading = workspace->downloadUploadedFile(upload);
    const QString localPath = co_await std::move(downloading);
    if (!alive)
        throwReplyDispatchGone();

    // An absent stage_only counts as false, so an upload starts a turn unless the command says
    // otherwise.
    const bool stageOnly = json::boolean(params, "stage_only").value_or(false);
    if (!stageOnly) {
        QStringList lines;
        const QString caption = json::textForm(params, "caption").trimmed();
        // Leaves out a caption that merely repeats the file name, as it tells the agent nothing
        // about the request.
        if (!caption.isEmpty() && caption != sentName)
            lines.append(caption);
        lines << QStringLiteral("The user uploaded a file for this task. The verified local file is:") << localPath
              << QStringLiteral("Inspect the file and complete the user request. Do not claim the file was "
                                "unavailable.");
        const QString prompt = lines.join(u'\n');
        const bool image = isImageAttachment(localPath, json::textForm(params, "mime").trimmed().toLower());
        const QStringList onlyFile{localPath};
        // Exactly one of the two lists gets the file: an image goes to imagePaths and leaves
        // filePaths empty, other files the reverse.
        const QStringList filePaths = image ? QStringList() : onlyFile;
        const QStringList imagePaths = image ? onlyFile : QStringList();
        ExecutionHostCommandOutcome turn{ExecutionHostCommandState::completed, {}, {}, KernelFailureKind::none};
        // The turns below get default options, so they carry no context from another kernel, and
        // this path does not move the handoff progress that runReply notes.
        switch (upload.kernel) {
        case AiKernel::codex: {
            QCoro::Task<ExecutionHostCommandOutcome> run =
                runCodexReply(upload.sessionId, prompt, upload.commandId, filePaths, upload.leaseToken, imagePaths,
                              upload.modelId, upload.reasoningEffort, CodexReplyOptions{});
            turn = co_await std::move(run);
            break;
        }
        case AiKernel::claudeCode:
        case AiKernel::antigravity:
        case AiKernel::devin: {
            QCoro::Task<ExecutionHostCommandOutcome> run = m_acp->runReply(
                upload.kernel, upload.sessionId, prompt, upload.assignmentGeneration, upload.commandId, filePaths,
                upload.leaseToken, imagePaths, upload.modelId, upload.reasoningEffort, AcpReplyRunner::Options{});
            turn = co_await std::move(run);
            break;
        }
        case AiKernel::kelvra: {
            const bool userApi = upload.modelSource == u"user_api";
            if (userApi && m_host.state().isCloudMachine())
                throw StateError(QStringLiteral("user API credentials are available only on the user desktop"));
            const Json *skills = json::member(params, "skill_ids");
            // Skill materials are prepared when the command lists at least one skill and the model
            // runs on the cloud route. An empty skill_ids array gives false, as does "user_api"
            // with skills listed.
            const bool withSkills = !userApi && skills && skills->is_array() && !skills->empty();
            // A file that is no image reaches the agent through the prompt.
            QCoro::Task<ExecutionHostCommandOutcome> run = m_openCode->runReply(
                upload.sessionId, prompt, upload.commandId, upload.leaseToken, imagePaths, withSkills, upload.modelId,
                userApi ? AiModelRoute::deviceApi : AiModelRoute::kelvraCloud, command.storageMode,
                OpenCodeReplyRunner::Options{});
            turn = co_await std::move(run);
            break;
        }
        }
        if (!alive)
            throwReplyDispatchGone();
        // Passes on the failure or interruption as it is, so the caller does not take the file for
        // handled.
        if (turn.state != ExecutionHostCommandState::completed)
            co_return turn;
    }

    Json result = Json::object();
    result["file_id"] = json::fromString(fileId);
    result["local_path"] = json::fromString(localPath);
    // The hash is the one the command sent, brought to one form: "AB12" with blanks around it
    // becomes "ab12".
    result["sha256"] = json::fromString(upload.files.sha256.trimmed().toLower());
    co_return completedWithText(json::dumpText(result));
}

// Returns normally when the host has taken the outcome and both host and service are still there;
// otherwise it throws. Callers can therefore go on using members after the wait without a test of
// their own.
QCoro::Task<void> ReplyDispatchService::recordTurnEnd(QString commandId, ExecutionHostCommandOutcome outcome)
{
    const LifetimeToken alive = m_lifetime.token();
    if (m_host.gone())
        throwReplyDispatchGone();
    co_await m_host.state().recordTurnEnd(std::move(commandId), std::move(outcome));
    if (!alive || m_host.gone())
        throwReplyDispatchGone();
}

// Turns the common inputs into the call each kernel's runner expects. The context builder goes to
// all of them, the recovery builder to the ACP kernels alone, since their turns run under the
// overflow recovery.
QCoro::Task<ExecutionHostCommandOutcome>
ReplyDispatchService::runSelectedKernel(ReplyInputs inputs, QString prompt, QStringList filePaths,
                                        QStringList imagePaths, std::optional<KernelContextTextBuilders> builders)
{
    switch (inputs.kernel) {
    case AiKernel::codex: {
        CodexReplyOptions options;
        // Used when the environment is remote: driveCodexTurn then has the attachments staged
        // there by id, in place of the local paths left out below.
        options.attachmentIds = inputs.attachmentIds;
        options.executionEnvironment = inputs.environment;
        if (builders)
            options.contextTextBuilder = builders->contextTextBuilder;
        // A remote environment cannot reach local copies of the attachments.
        const QStringList localFiles = inputs.environment ? QStringList() : filePaths;
        QCoro::Task<ExecutionHostCommandOutcome> run =
            runCodexReply(inputs.sessionId, prompt, inputs.commandId, localFiles, inputs.leaseToken, imagePaths,
                          inputs.modelId, inputs.reasoningEffort, std::move(options));
        co_return co_await std::move(run);
    }
    case AiKernel::kelvra:
    {
        if (inputs.modelSource == u"user_api" && m_host.state().isCloudMachine())
            throw StateError(QStringLiteral("user API credentials are available only on the user desktop"));
        // The opposite of this value is passed as the skill-materials argument, so replies on the
        // cloud route ask for skill materials without a look at skill_ids, unlike uploaded files.
        const bool userApi = inputs.modelSource == u"user_api";
        OpenCodeReplyRunner::Options options;
        options.voiceEnabled = inputs.voiceMode;
        if (builders)
            options.contextTextBuilder = builders->contextTextBuilder;
        // File paths are not passed: the prompt lists them.
        QCoro::Task<ExecutionHostCommandOutcome> run = m_openCode->runReply(
            inputs.sessionId, prompt, inputs.commandId, inputs.leaseToken, imagePaths, !userApi, inputs.modelId,
            userApi ? AiModelRoute::deviceApi : AiModelRoute::kelvraCloud, inputs.storageMode, std::move(options));
        // The runner records the turn's end before its files go out.
        co_return co_await std::move(run);
    }
    case AiKernel::claudeCode:
    case AiKernel::antigravity:
    case AiKernel::devin: {
        AcpReplyRunner::Options options;
        if (builders) {
            options.contextTextBuilder = builders->contextTextBuilder;
            options.recoveryTextBuilder = builders->recoveryTextBuilder;
        }
        QCoro::Task<ExecutionHostCommandOutcome> run =
            m_acp->runReply(inputs.kernel, inputs.sessionId, prompt, inputs.assignmentGeneration, inputs.commandId,
                            filePaths, inputs.leaseToken, imagePaths, inputs.modelId, inputs.reasoningEffort,
                            std::move(options));
        const ExecutionHostCommandOutcome outcome = co_await std::move(run);
        // An attempt records the end it gives before its files go out; an
        // end the recovery made itself (a failed or stopped recovery) is
        // recorded here.
        co_await recordTurnEnd(inputs.commandId, outcome);
        co_return outcome;
    }
    }
    throw StateError(QStringLiteral("unknown kernel"));
}

// ---- Codex relays ---------------------------------------------------------------

QCoro::Task<std::shared_ptr<CodexEventRelayService>> ReplyDispatchService::codexRelayFor(QString sessionId)
{
    // The pool makes a relay through the callback given in the constructor, which ends up in
    // createRelay with the Codex kernel.
    return m_codexRelays.relayFor(std::move(sessionId));
}

// Makes a session's relay and starts it before handing it out, so that callers get one that
// already listens. If the start fails, the error passes on and no relay is returned.
QCoro::Task<std::shared_ptr<CodexEventRelayService>> ReplyDispatchService::createRelay(AgentKernel &kernel,
                                                                                       QString sessionId)
{
    ExecutionHostState &host = m_host.state();
    const LifetimeToken hostAlive = m_host.token();
    // The sink holds the host's state with its token and not this service. A message that arrives
    // after the host has ended is dropped and raises nothing.
    ExecutionHostState *hostState = &host;
    CodexEventRelayService::MessageSink local = [hostState, hostAlive](PushMessage message) -> QCoro::Task<void> {
        if (hostAlive)
            hostState->publishLocalAgentMessage(message);
        co_return;
    };
    CodexEventRelayService::Options options;
    options.diagnostics = &host.diagnostics;
    options.replyArchiveSink = archiveSinkFor(sessionId);
    auto relay = std::make_shared<CodexEventRelayService>(sessionId, kernel, std::move(local), std::move(options));
    co_await relay->start();
    co_return relay;
}

// Gives an empty sink when there are no archive folders, which leaves replies unarchived.
// Otherwise the session's folder is looked up here, once, and a failure to make that folder passes
// to the caller.
CodexEventRelayService::ArchiveSink ReplyDispatchService::archiveSinkFor(const QString &sessionId) const
{
    if (!m_services.archiveFolders)
        return {};
    auto archive = std::make_shared<ReplyArchiveService>(m_services.workspace->projectPathForSession(sessionId),
                                                         *m_services.archiveFolders);
    // The sink owns the archive through the captured pointer, so the archive lives as long as a
    // copy of the sink does.
    return [archive](ReplyArchiveEntry entry) { return archive->archive(std::move(entry)); };
}

// Ends the three groups of relays one after another. If the service is gone after a wait it
// returns quietly: the caller wants an end to the relays, and the members that held the rest can
// no longer be reached.
QCoro::Task<void> ReplyDispatchService::disposeRelays()
{
    const LifetimeToken alive = m_lifetime.token();
    co_await m_openCode->disposeBindings();
    if (!alive)
        co_return;
    co_await disposeCodexRelays();
    if (!alive)
        co_return;
    co_await m_acp->disposeRelays();
}

QCoro::Task<void> ReplyDispatchService::disposeCodexRelays()
{
    if (!m_host.gone()) {
        // Works on a copy of the keys, so the loop holds even if ending a session changes the
        // active commands.
        for (const QString &sessionId : m_host.state().activeCommands.keys())
            m_services.codex->endRemoteSession(sessionId.trimmed());
    }
    // The relays leave the pool before the wait, so a turn that asks for one meanwhile does not
    // get a relay that is being disposed. Nothing of this object is used after that wait.
    const QList<KernelRelayPool::Relay> relays = m_codexRelays.take();
    co_await KernelRelayPool::disposeAll(relays);
}

// ---- The Codex runner -------------------------------------------------------------

QCoro::Task<ExecutionHostCommandOutcome>
ReplyDispatchService::runCodexReply(QString sessionId, QString prompt, QString commandId, QStringList filePaths,
                                    QString leaseToken, QStringList imagePaths, QString model,
                                    QString reasoningEffort, CodexReplyOptions options)
{
    // Surrounds one Codex turn with what it needs from the host: a relay, the active command, the
    // remote mark and a tool handler. driveCodexTurn does the turn itself, and the end of this
    // method takes all but the relay back, which stays in the pool for the session's next turn.
    const LifetimeToken alive = m_lifetime.token();
    if (m_host.state().isCloudMachine())
        throw StateError(QStringLiteral("Codex account execution is only available on a local desktop"));
    m_host.state().log(QStringLiteral("Codex turn starting command_id=") + commandId);
    // The relay is made ready before the turn starts, so that it hears the first events. The work
    // is passed as a function so that it begins inside the traced stage.
    const auto prepare = [this, sessionId] { return codexRelayFor(sessionId); };
    QCoro::Task<std::shared_ptr<CodexEventRelayService>> preparing =
        m_host.state().traceStage(prepare, commandId, kCodexStagePrefix + QStringLiteral("relay_prepare"), sessionId);
    const std::shared_ptr<CodexEventRelayService> relay = co_await std::move(preparing);
    if (!alive || m_host.gone())
        throwExecutionHostGone();
    // From here on, files from the session's outbox go out under this command. It is set after the
    // relay wait, so a failed preparation leaves no active command to clear.
    m_host.state().activateSessionCommand(sessionId, ActiveCommandContext{commandId, leaseToken});

    // The protected section: whatever fails from here on, the session is
    // unmarked, its tool handler removed and its command cleared.
    bool markedRemote = false;
    // The two flags let the cleanup undo just what was done: if the registration throws, the
    // remote mark is removed but no handler is unregistered.
    bool toolsRegistered = false;
    // Keeps the error until the cleanup is done, so that success and failure share the same
    // cleanup code; it is then raised again unchanged.
    std::exception_ptr failure;
    ExecutionHostCommandOutcome outcome;
    try {
        m_services.codex->beginRemoteSession(sessionId);
        markedRemote = true;
        // The platform tools serve the agent's calls when a factory for them was given, otherwise
        // the remote Codex tools do. The latter throw when no host was attached, which lands in
        // the catch below.
        m_services.codex->registerDynamicToolHandler(sessionId, m_services.codexPlatformTools
                                                                    ? m_services.codexPlatformTools(sessionId)
                                                                    : remoteCodexTools().handler());
        toolsRegistered = true;
        outcome = co_await driveCodexTurn(sessionId, prompt, commandId, filePaths, imagePaths, model,
                                          reasoningEffort, std::move(options), relay);
    } catch (...) {
        failure = std::current_exception();
    }
    // With the service gone its members must not be touched, so the cleanup is skipped. The host
    // may end on its own, hence the separate test before its command is cleared.
    if (alive) {
        if (toolsRegistered)
            m_services.codex->unregisterDynamicToolHandler(sessionId);
        if (markedRemote)
            m_services.codex->endRemoteSession(sessionId);
        // Ends the time in which steering sees the session as remote. For a local turn there is no
        // entry and the call does nothing.
        m_codexExecutionEnvironments.remove(sessionId);
        if (!m_host.gone())
            m_host.state().clearSessionCommand(sessionId, commandId);
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return outcome;
}

// Takes one turn from staging to delivery. Errors up to the recording of the end are raised to
// runCodexReply, apart from the relay's event handling; errors in the deliveries after it are
// logged. It relies on the caller for the active command and for removing the environment stored
// here.
QCoro::Task<ExecutionHostCommandOutcome>
ReplyDispatchService::driveCodexTurn(QString sessionId, QString prompt, QString commandId, QStringList filePaths,
                                     QStringList imagePaths, QString model, QString reasoningEffort,
                                     CodexReplyOptions options, std::shared_ptr<CodexEventRelayService> relay)
{
    const LifetimeToken alive = m_lifetime.token();
    // Called after waits and before this or the host is used again. It captures by reference,
    // which holds because it is not used outside this coroutine.
    const auto ensureAlive = [&] {
        if (!alive || m_host.gone())
            throwExecutionHostGone();
    };
    if (options.executionEnvironment) {
        // Stored before the staging, because the remote tools look up the session's environment
        // through the callback from attachHost.
        m_codexExecutionEnvironments.insert(sessionId, *options.executionEnvironment);
        QCoro::Task<QStringList> preparing =
            remoteCodexTools().prepareRemoteTurn(sessionId, commandId, options.attachmentIds);
        const QStringList staged = co_await std::move(preparing);
        ensureAlive();
        for (const QString &path : staged) {
            // An uploaded file may already be in the list when its turn arrives here. With
            // filePaths a and staged files a and b, the kernel gets a and b, not a twice.
            if (!filePaths.contains(path))
                filePaths.append(path);
        }
    }
    // Catches a stop that came while the relay or the remote files were prepared, so that no turn
    // is started for it.
    m_host.state().throwIfCancelled(commandId);

    KernelTurnRequest request;
    request.sessionId = sessionId;
    request.commandId = commandId;
    request.text = prompt;
    request.workingDirectory = options.executionEnvironment
                                   ? options.executionEnvironment->cwd
                                   : m_services.workspace->projectPathForSession(sessionId);
    request.model = model;
    request.reasoningEffort = reasoningEffort;
    request.imagePaths = imagePaths;
    request.filePaths = filePaths;
    request.executionEnvironment = options.executionEnvironment;
    // Lets the kernel notice a stop that comes after the test above, while it is still starting
    // the turn.
    request.isCancelled = m_host.cancelTestFor(commandId);
    request.contextTextBuilder = options.contextTextBuilder;

    // The pointer stays good as long as the Codex service does, which owns the kernel. The request
    // is copied into the function, so it does not depend on this frame.
    AgentKernel *kernel = &m_services.codex->kernel();
    const auto start = [kernel, request] { return kernel->startTurn(request); };
    // The trace gets the numbers of files and images, not their paths.
    HostStageOptions startOptions{.fields = JsonObject(Json{
                                      {"model", json::fromString(model)},
                                      {"reasoning_effort", json::fromString(reasoningEffort)},
                                      {"file_count", qint64(filePaths.size())},
                                      {"image_count", qint64(imagePaths.size())},
                                      {"remote_environment", options.executionEnvironment.has_value()},
                                  })};
    QCoro::Task<KernelTurnHandle> starting =
        m_host.state().traceStage(start, commandId, kCodexStagePrefix + QStringLiteral("turn_start"), sessionId,
                                  startOptions);
    const KernelTurnHandle handle = co_await std::move(starting);
    ensureAlive();

    // Closes the gap while the turn was starting: a stop in that time found no handle to act on.
    // The handle is stored and the flag read with no wait between them, so a stop is seen either
    // here or by whoever finds the handle.
    if (const std::shared_ptr<WorkerCommandExecution> *execution = m_host.state().executions.find(commandId)) {
        // A copy of the shared pointer, because the table of executions may change during the wait
        // for the interrupt.
        const std::shared_ptr<WorkerCommandExecution> record = *execution;
        record->turnHandle = handle;
        if (record->cancelRequested) {
            const std::shared_ptr<ReplyCodexKernel> codex = m_services.codex;
            co_await codex->interruptSession(sessionId);
            ensureAlive();
        }
    }

    // An interrupted turn is waited for as well: the outcome comes from this result, not from the
    // interrupt's answer.
    const Completer<KernelTurnResult> completion = handle.completion;
    const auto wait = [completion] { return completion.task(); };
    HostStageOptions waitOptions{.threadId = handle.threadId, .turnId = handle.turnId};
    QCoro::Task<KernelTurnResult> waiting = m_host.state().traceStage(
        wait, commandId, kCodexStagePrefix + QStringLiteral("turn_completion_wait"), sessionId, waitOptions);
    const KernelTurnResult result = co_await std::move(waiting);
    ensureAlive();
    m_host.state().finishCommandWork(sessionId, commandId);

    // The turn's last events are handled on this machine first, which gives
    // its final text; then its end is recorded durably, before anything of
    // it goes out (the cloud copies' commits, the agent's files, the
    // finalization): a process that dies from here on answers a redelivery
    // of the command with this outcome instead of running the turn again.
    try {
        // A failure here does not end the turn. The final text is then whatever the relay had
        // gathered by that time.
        co_await relay->handleReceivedEvents();
    } catch (...) {
        if (alive && !m_host.gone())
            m_host.state().log(QStringLiteral("Codex terminal relay flush failed command_id=") + commandId
                               + QStringLiteral(" error=") + errorTextForm(std::current_exception()));
    }
    ensureAlive();
    // Taken by turn id, because the relay serves the session's turns one after another and may
    // have handled events of another one.
    const QString finalText = relay->takeCompletedFinalText(handle.turnId);
    const ExecutionHostCommandOutcome outcome = ExecutionHostCommandOutcome::fromKernelResult(result, finalText);
    // Stands outside the try blocks on purpose: if the end cannot be recorded, the error is raised
    // and none of the deliveries below begins.
    co_await m_host.state().recordTurnEnd(commandId, outcome);
    ensureAlive();

    // The outcome is recorded by now, so a failed flush is logged and the outcome stays as it is.
    try {
        const auto drain = [relay] { return relay->flush(); };
        QCoro::Task<void> draining =
            m_host.state().traceStage(drain, commandId, kCodexStagePrefix + QStringLiteral("relay_flush"), sessionId);
        co_await std::move(draining);
    } catch (...) {
        if (alive && !m_host.gone())
            m_host.state().log(QStringLiteral("Codex terminal relay flush failed command_id=") + commandId
                               + QStringLiteral(" error=") + errorTextForm(std::current_exception()));
    }
    ensureAlive();

    // Files go out after a completed turn on this machine. This step does not deliver those of a
    // failed or interrupted turn, and a remote agent writes to a folder that is not here.
    if (outcome.state == ExecutionHostCommandState::completed && !options.executionEnvironment) {
        try {
            const std::shared_ptr<ReplyWorkspace> workspace = m_services.workspace;
            const QString folder = workspace->projectPathForSession(sessionId);
            // Passing no entry ids asks for the whole outbox. The function holds its own reference
            // to the workspace, so the delivery can finish even if this service ends.
            const auto deliver = [workspace, sessionId, folder] {
                return workspace->flushOpenCodeOutbox(sessionId, folder, std::nullopt);
            };
            QCoro::Task<void> delivering = m_host.state().traceStage(
                deliver, commandId, kCodexStagePrefix + QStringLiteral("file_outbox_flush"), sessionId);
            co_await std::move(delivering);
        } catch (...) {
            if (alive && !m_host.gone())
                m_host.state().log(QStringLiteral("Codex terminal file flush failed command_id=") + commandId
                                   + QStringLiteral(" error=") + errorTextForm(std::current_exception()));
        }
        ensureAlive();
    }
    m_host.state().log(QStringLiteral("Codex turn ended command_id=") + commandId + QStringLiteral(" status=")
                       + executionHostCommandStateName(outcome.state));
    co_return outcome;
}

// ---- The platform kernel's runner ----------------------------------------------------

int ReplyDispatchService::openCodeBindingCount() const
{
    return m_openCode->bindingCount();
}
