/*
 * Answers the agent's platform tool calls, and prepares remote workspaces and uploaded files for a
 * turn. A call enters through handler(), is dispatched by tool name, and is then either carried
 * out by the desktop workspace or delegated. Delegation posts the tool to the cloud under the
 * parent command's lease and polls the new command until it ends. The staging methods use the same
 * delegation and read the file's path and hash from its answer. Session and command state is
 * shared through the host state, so the coroutines check that it is still alive after an await
 * before using it again.
 */
#include "services/execution_host/remote_codex/remote_codex_tools.h"

#include "agent_kernel/codex/codex_server_request_handler.h"
#include "core/errors.h"
#include "services/cloud/api_service.h"
#include "services/cloud/routes/api_route.h"
#include "services/cloud/routes/api_worker_receipt_routes.h"
#include "services/execution_host/remote_codex/codex_tool_paths.h"
#include "services/execution_host/remote_codex/codex_tool_workspace.h"
#include "services/execution_host/execution_host_state.h"
#include "services/execution_host/execution_transport_retry.h"
#include "services/execution_host/owner_gone.h"

#include <QtCore/QFileInfo>

#include <nlohmann/json.hpp>

using namespace std::chrono_literals;

namespace {

JsonObject toolSuccess(const QString &text)
{
    return CodexServerRequestHandler::dynamicToolSuccess(text);
}

JsonObject toolFailure(const QString &text)
{
    return CodexServerRequestHandler::dynamicToolFailure(text);
}

// Trimming makes a blank argument equal to a missing one, which the tools' checks for required
// arguments rely on.
QString argumentText(const CodexDynamicToolCall &call, std::string_view key)
{
    return json::textForm(call.arguments.json(), key).trimmed();
}

// The last non-empty segment, with either separator.
QString remoteBaseName(const QString &path)
{
    // Works on a copy because replace() changes the string in place. "C:\work\in\a.pdf" splits
    // into "C:", "work", "in" and "a.pdf" and gives "a.pdf"; a trailing separator adds no empty
    // segment.
    const QStringList parts = QString(path).replace(u'\\', u'/').split(u'/', Qt::SkipEmptyParts);
    return parts.isEmpty() ? QString() : parts.last();
}

// The kernel's own answer for a session without tools.
JsonObject toolUnavailable()
{
    return toolFailure(QStringLiteral("Tovira tool is unavailable"));
}

// Lets the lambda in handler() return a task without being a coroutine itself. A coroutine lambda
// would read its captures through the closure, which may be gone by the time it resumes.
QCoro::Task<JsonObject> refusedAfterTeardown()
{
    co_return toolUnavailable();
}

// A failure whose text reaches the cloud as it stands.
class RemoteStagingError : public AppError {
public:
    using AppError::AppError;
};

} // namespace

// The state is kept by reference, so it may be used only while the host's token holds.
RemoteCodexTools::RemoteCodexTools(ExecutionHostState &state, LifetimeToken hostAlive,
                                   RemoteCodexToolsOptions options)
    : m_state(state)
    , m_hostAlive(std::move(hostAlive))
    , m_options(std::move(options))
{
}

CodexDynamicToolHandler RemoteCodexTools::handler()
{
    // The handler may be called after this object or the host has gone. Both tokens are therefore
    // copied into the lambda, and "this" is not used until they have been tested.
    return [this, alive = m_lifetime.token(), hostAlive = m_hostAlive](CodexDynamicToolCall call) {
        if (!alive || !hostAlive)
            return refusedAfterTeardown();
        return handleRemoteCodexDynamicTool(std::move(call));
    };
}

void RemoteCodexTools::ensureAlive(const LifetimeToken &alive) const
{
    // This object's own token is tested first: m_hostAlive is a member and may be read only while
    // that token holds. Coroutines call this after an await, and the exception it raises ends them
    // before they use stale state.
    if (!alive || !m_hostAlive)
        throwExecutionHostGone();
}

bool RemoteCodexTools::parentStillRuns(const CodexDynamicToolCall &call, const ActiveCommandContext &context,
                                       bool contextGiven) const
{
    // A caller that named its command is tied to that execution and its lease: the same command id
    // under a new lease token counts as stopped. This does not depend on which command the session
    // has active.
    if (contextGiven) {
        const std::shared_ptr<WorkerCommandExecution> *execution = m_state.executions.find(context.commandId);
        return execution && (*execution)->leaseToken == context.leaseToken;
    }
    // Without a given context the session's active command decides, and only its id is compared. A
    // session that has moved on to another command ends the wait.
    const ActiveCommandContext *active = m_state.activeCommands.find(call.sessionId);
    return active && active->commandId == context.commandId;
}

// ---- Delegation -------------------------------------------------------------------

QCoro::Task<JsonObject> RemoteCodexTools::delegateCodexExecutionTool(CodexDynamicToolCall call, Json arguments,
                                                                     QString tool,
                                                                     std::optional<ActiveCommandContext> commandContext)
{
    const LifetimeToken alive = m_lifetime.token();
    const bool contextGiven = commandContext.has_value();
    // Copied rather than pointed to, because the session's entry can change or vanish during the
    // awaits below. The copy also keeps the ids that parentStillRuns() compares with.
    ActiveCommandContext context;
    if (commandContext) {
        context = *commandContext;
    } else if (const ActiveCommandContext *active = m_state.activeCommands.find(call.sessionId)) {
        context = *active;
    } else {
        co_return toolFailure(QStringLiteral("The parent Tovira command is no longer active"));
    }

    Json body = Json::object();
    body["lease_token"] = json::fromString(context.leaseToken);
    body["call_id"] = json::fromString(call.callId);
    body["tool"] = json::fromString(tool);
    body["arguments"] = std::move(arguments);
    const QStringList toolPath{QStringLiteral("api"), QStringLiteral("workers"), QStringLiteral("commands"),
                               context.commandId, QStringLiteral("execution-tool")};
    ApiRequest request =
        api_routes::withWorkerHeaders(api_routes::routeRequest("POST", toolPath, body, 15s), m_state.routeIdentity());
    // Relies on withWorkerHeaders() having filled exactHeaders, so it must follow that call.
    request.exactHeaders->append({"X-Kelvra-Worker-ID", m_state.workerId.toUtf8()});
    QCoro::Task<ApiAnswer> posting = fetchWithExecutionTransportRetry(m_state.api, m_state.clock, request);
    const ApiAnswer accepted = co_await std::move(posting);
    ensureAlive(alive);
    // A refusal by the cloud is returned as a failed tool result that the agent can read, not
    // raised as an exception.
    if (!accepted.isSuccess())
        co_return toolFailure(QStringLiteral("Tovira execution tool delegation failed: HTTP ")
                              + QString::number(accepted.statusCode));
    const std::optional<Json> acceptedBody = json::parse(accepted.body);
    // A body that is not JSON, is no object or has no id gives an empty id in each case, and
    // without an id there is nothing to poll.
    const QString delegatedId =
        acceptedBody && acceptedBody->is_object() ? json::textForm(*acceptedBody, "command_id").trimmed() : QString();
    if (delegatedId.isEmpty())
        co_return toolFailure(QStringLiteral("Tovira execution tool returned no command id"));

    const QStringList statusPath{QStringLiteral("api"), QStringLiteral("commands"), delegatedId};
    const ApiRequest statusRequest =
        api_routes::withWorkerHeaders(api_routes::routeRequest("GET", statusPath, 15s), m_state.routeIdentity());
    // The loop has no deadline of its own. It ends on a final status, a failed status request, the
    // end of the parent command or a teardown. Any other status, including the empty one from an
    // unreadable body, leads to another poll after the interval.
    for (;;) {
        // Tested before each request, so a cancelled parent is noticed within about one poll and
        // the agent does not wait for a result that its command can no longer use.
        if (!parentStillRuns(call, context, contextGiven))
            co_return toolFailure(QStringLiteral("The parent Tovira command stopped before the tool completed"));
        QCoro::Task<ApiAnswer> polling = fetchWithExecutionTransportRetry(m_state.api, m_state.clock, statusRequest);
        const ApiAnswer answer = co_await std::move(polling);
        ensureAlive(alive);
        if (!answer.isSuccess())
            co_return toolFailure(QStringLiteral("Tovira execution tool status failed: HTTP ")
                                  + QString::number(answer.statusCode));
        const std::optional<Json> decoded = json::parse(answer.body);
        const bool isObject = decoded && decoded->is_object();
        const QString status = isObject ? json::textForm(*decoded, "status").trimmed().toLower() : QString();
        const QString result = isObject ? json::textForm(*decoded, "result").trimmed() : QString();
        // The status was lower-cased above, so "Executed" matches too. An empty result is replaced
        // by a fixed sentence, which gives the agent some text to read.
        if (status == u"executed")
            co_return toolSuccess(result.isEmpty() ? QStringLiteral("Tovira execution tool completed") : result);
        if (status == u"failed" || status == u"cancelled" || status == u"expired")
            co_return toolFailure(result.isEmpty() ? QStringLiteral("Tovira execution tool failed") : result);
        co_await m_state.clock.sleep(kPollInterval);
        ensureAlive(alive);
    }
}

// ---- Staging ------------------------------------------------------------------------

RemoteCodexTools::StagedFile RemoteCodexTools::stagedFileOf(const JsonObject &response)
{
    // Only the JSON boolean true counts; a missing flag or the text "true" is a failure. The
    // response's own text then becomes the error, with the fixed sentence as a fallback.
    const Json *success = response.value("success");
    if (!success || !success->is_boolean() || !success->get<bool>())
        throw RemoteStagingError(
            codex_tools::dynamicToolResultText(response, QStringLiteral("Remote attachment staging failed")));
    // On success the first text item is itself a JSON document. For example, {"local_path": "
    // D:/w/a.pdf ", "sha256": "AB12"} gives the path "D:/w/a.pdf" and the hash "ab12".
    const std::optional<Json> metadata = json::parse(codex_tools::dynamicToolResultText(response, {}));
    if (!metadata || !metadata->is_object())
        throw FormatError(QStringLiteral("Remote attachment staging returned invalid metadata"));
    StagedFile staged{json::textForm(*metadata, "local_path").trimmed(),
                      json::textForm(*metadata, "sha256").trimmed().toLower()};
    // Only the path is required; a missing hash is passed on as an empty string.
    if (staged.remotePath.isEmpty())
        throw FormatError(QStringLiteral("Remote attachment staging returned no file path"));
    return staged;
}

QCoro::Task<MaterializedCommandAttachment>
RemoteCodexTools::stageRemoteTurnAttachment(QString sessionId, QString attachmentId, QString commandId, int index,
                                            QString leaseToken)
{
    // The index keeps the call ids of one command apart: command "c7" with two attachments gives
    // "stage-c7-0" and "stage-c7-1".
    const CodexDynamicToolCall call{.sessionId = sessionId,
                                    .callId = QStringLiteral("stage-") + commandId + u'-' + QString::number(index)};
    Json arguments = Json::object();
    arguments["attachment_id"] = json::fromString(attachmentId);
    // Passing the context explicitly makes the delegation follow this command and lease instead of
    // looking up the session's active command.
    const std::optional<ActiveCommandContext> context = ActiveCommandContext{commandId, leaseToken};
    const QString tool = QStringLiteral("stage_uploaded_file");
    const JsonObject response = co_await delegateCodexExecutionTool(call, std::move(arguments), tool, context);
    const StagedFile staged = stagedFileOf(response);
    MaterializedCommandAttachment attachment;
    attachment.attachmentId = attachmentId;
    attachment.fileName = remoteBaseName(staged.remotePath);
    attachment.path = staged.remotePath;
    attachment.sha256 = staged.sha256;
    // No MIME type is known here, so the remote path alone has to tell whether this is an image.
    attachment.isImage = isImageAttachment(staged.remotePath, {});
    co_return attachment;
}

QCoro::Task<QStringList> RemoteCodexTools::prepareRemoteTurn(QString sessionId, QString commandId,
                                                             QStringList attachmentIds)
{
    const LifetimeToken alive = m_lifetime.token();
    const CodexDynamicToolCall call{.sessionId = sessionId, .callId = QStringLiteral("prepare-") + commandId};
    const QString tool = QStringLiteral("prepare_workspace");
    // No context is passed, so the session's command must already be active; otherwise the
    // delegation answers with a failure, which is raised below.
    const JsonObject prepared = co_await delegateCodexExecutionTool(call, Json::object(), tool, std::nullopt);
    ensureAlive(alive);
    const Json *success = prepared.value("success");
    if (!success || !success->is_boolean() || !success->get<bool>())
        throw RemoteStagingError(
            codex_tools::dynamicToolResultText(prepared, QStringLiteral("Remote workspace preparation failed")));
    // Looked up after the preparation, because the entry may have changed while it ran. The token
    // is copied since the pointer must not be kept across the awaits in the loop.
    const ActiveCommandContext *active = m_state.activeCommands.find(sessionId);
    const QString leaseToken = active ? active->leaseToken : QString();
    QStringList staged;
    // Attachments are staged one at a time, so the returned paths follow the order of the ids. The
    // first failure is raised and the remaining attachments are not tried.
    for (int index = 0; index < attachmentIds.size(); ++index) {
        const MaterializedCommandAttachment attachment =
            co_await stageRemoteTurnAttachment(sessionId, attachmentIds[index], commandId, index, leaseToken);
        ensureAlive(alive);
        staged.append(attachment.path);
    }
    co_return staged;
}

QCoro::Task<ExecutionHostCommandOutcome>
RemoteCodexTools::stageRemoteCodexUploadedFile(QString sessionId, Json params, QString commandId,
                                               KernelExecutionEnvironment environment, QString fileId,
                                               QString leaseToken, QString fileName)
{
    const LifetimeToken alive = m_lifetime.token();
    // Must come before the delegation, which is given no context and finds the command through the
    // session.
    m_state.activateSessionCommand(sessionId, ActiveCommandContext{commandId, leaseToken});
    // The exception is held back so that the session's command is cleared on success and on
    // failure alike, and is raised again afterwards.
    std::exception_ptr failure;
    ExecutionHostCommandOutcome outcome;
    try {
        const CodexDynamicToolCall call{.sessionId = sessionId, .callId = QStringLiteral("stage-") + commandId};
        const QString tool = QStringLiteral("stage_uploaded_file");
        const JsonObject response = co_await delegateCodexExecutionTool(call, Json::object(), tool, std::nullopt);
        ensureAlive(alive);
        const StagedFile staged = stagedFileOf(response);
        const QString caption = json::textForm(params, "caption").trimmed();
        // The MIME type sent with the upload is considered together with the remote path. The
        // answer decides below how the file is handed to the turn.
        const bool image = isImageAttachment(
            staged.remotePath, json::textForm(params, "mime").trimmed().toLower());
        QStringList lines;
        // A caption that merely repeats the file name tells the agent nothing, so only a different
        // one is put before the instructions.
        if (!caption.isEmpty() && caption != fileName)
            lines.append(caption);
        lines << QStringLiteral("The user uploaded a file for this task. The verified remote file is:")
              << staged.remotePath
              << QStringLiteral("Inspect the file and complete the user request. Do not claim the file was "
                                "unavailable.");
        const QStringList onlyPath{staged.remotePath};
        // A copy of the callable, so it stays valid for as long as the turn runs.
        const RemoteCodexReplyRunner run = m_options.runCodexReply;
        if (!run)
            throw UnsupportedOperationError(QStringLiteral("Codex turns are not available on this worker"));
        // The path goes into exactly one of the two lists: an image into the image list, anything
        // else into the file list.
        QCoro::Task<ExecutionHostCommandOutcome> running =
            run(sessionId, lines.join(u'\n'), commandId, image ? QStringList() : onlyPath, leaseToken,
                image ? onlyPath : QStringList(), json::textForm(params, "model_id"),
                json::textForm(params, "reasoning_effort"), environment);
        outcome = co_await std::move(running);
        ensureAlive(alive);
        // A completed turn reports the staged file instead of its reply text, as JSON with
        // file_id, remote_path and sha256. Other states keep the outcome the runner gave.
        if (outcome.state == ExecutionHostCommandState::completed) {
            Json text = Json::object();
            text["file_id"] = json::fromString(fileId);
            text["remote_path"] = json::fromString(staged.remotePath);
            text["sha256"] = json::fromString(staged.sha256);
            outcome = {ExecutionHostCommandState::completed, json::dumpText(text), {}, KernelFailureKind::none};
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // After a teardown the state may no longer exist, so it is left alone. This tests the tokens
    // directly because ensureAlive() would raise and hide the failure that was kept.
    if (alive && m_hostAlive)
        m_state.clearSessionCommand(sessionId, commandId);
    if (failure)
        std::rethrow_exception(failure);
    co_return outcome;
}

// ---- The platform tools -------------------------------------------------------------

QCoro::Task<JsonObject> RemoteCodexTools::handleRemoteCodexDynamicTool(CodexDynamicToolCall call)
{
    // This decides the route of the whole call: with an environment the file tools are delegated
    // to the remote machine, without one they work on this one.
    const std::optional<KernelExecutionEnvironment> remote =
        m_options.environmentOf ? m_options.environmentOf(call.sessionId) : std::nullopt;
    const QString tool = call.tool;
    if (tool == u"kelvra_send_file" || tool == u"kelvra_delete") {
        // Relative paths are placed under this folder: the remote working folder, else the
        // session's project, else an empty text when no lookup was supplied.
        const QString folder = remote                           ? remote->cwd
                               : m_options.projectPathForSession ? m_options.projectPathForSession(call.sessionId)
                                                                 : QString();
        if (tool == u"kelvra_send_file")
            co_return co_await sendFile(std::move(call), remote, folder);
        co_return co_await deletePaths(std::move(call), remote, folder);
    }
    if (tool == u"kelvra_find_projects") {
        // Both tests are needed: a session can have a remote environment while this host is a
        // desktop, and a cloud machine can run a session without one.
        if (remote || m_state.isCloudMachine())
            co_return toolFailure(QStringLiteral("Project search is only available on a local desktop"));
        co_return co_await findProjects(std::move(call));
    }
    if (tool == u"kelvra_propose_project_binding") {
        if (remote || m_state.isCloudMachine())
            co_return toolFailure(QStringLiteral("Project binding proposals are only available on a local desktop"));
        co_return co_await proposeProjectBinding(std::move(call));
    }
    co_return toolFailure(QStringLiteral("Unknown Tovira tool"));
}

QCoro::Task<JsonObject> RemoteCodexTools::sendFile(CodexDynamicToolCall call,
                                                   std::optional<KernelExecutionEnvironment> remote, QString folder)
{
    const QString path = argumentText(call, "path");
    if (path.isEmpty())
        co_return toolFailure(QStringLiteral("path is required"));
    const QString caption = argumentText(call, "caption");
    if (remote) {
        Json arguments = Json::object();
        // The cloud gets a path relative to the workspace, never the agent's own text. A path
        // outside the workspace raises an error before anything is posted. Whether the file exists
        // is not checked here, since it lies on another machine.
        arguments["file_path"] = json::fromString(codex_tools::remoteWorkspaceRelativePath(remote->cwd, path));
        arguments["caption"] = json::fromString(caption);
        const QString tool = QStringLiteral("send_file");
        co_return co_await delegateCodexExecutionTool(call, std::move(arguments), tool, std::nullopt);
    }
    const QString resolved = codex_tools::resolveCodexToolPath(folder, path);
    // The resolved path is what gets read, so that is what must not be a
    // link; the text the agent wrote may name any path.
    const QFileInfo file(resolved);
    // isFile() follows links and is true for a link to a regular file, so links have to be asked
    // about separately.
    if (file.isSymLink() || !file.isFile())
        co_return toolFailure(QStringLiteral("Only an existing regular file can be sent"));
    // The local shared pointer keeps the workspace alive during the upload, even if this object
    // goes meanwhile.
    const std::shared_ptr<CodexToolWorkspace> workspace = m_options.workspace;
    if (!workspace)
        co_return toolUnavailable();
    co_await workspace->uploadWorkerFile(call.sessionId, resolved, caption);
    co_return toolSuccess(QStringLiteral("File sent to the current Tovira conversation"));
}

QCoro::Task<JsonObject> RemoteCodexTools::deletePaths(CodexDynamicToolCall call,
                                                      std::optional<KernelExecutionEnvironment> remote,
                                                      QString folder)
{
    const Json &arguments = call.arguments.json();
    QStringList given;
    // A "paths" value that is no array, or that holds only blank entries, leaves the list empty
    // and is answered like a missing argument.
    if (const Json *paths = json::member(arguments, "paths"); paths && paths->is_array()) {
        for (const Json &entry : *paths) {
            const QString text = json::asTextForm(entry).value_or(QString()).trimmed();
            if (!text.isEmpty())
                given.append(text);
        }
    }
    if (given.isEmpty())
        co_return toolFailure(QStringLiteral("paths is required"));
    const bool recursive = json::boolean(arguments, "recursive").value_or(false);
    const QString reason = json::textForm(arguments, "reason");
    if (remote) {
        Json relative = Json::array();
        // Every path is converted before the request is built, so a single one outside the
        // workspace raises an error and none of the paths is sent for deletion.
        for (const QString &path : given)
            relative.push_back(json::fromString(codex_tools::remoteWorkspaceRelativePath(remote->cwd, path)));
        Json delegated = Json::object();
        delegated["paths"] = std::move(relative);
        delegated["recursive"] = recursive;
        delegated["reason"] = json::fromString(reason);
        const QString tool = QStringLiteral("safe_delete");
        co_return co_await delegateCodexExecutionTool(call, std::move(delegated), tool, std::nullopt);
    }
    const std::shared_ptr<CodexToolWorkspace> workspace = m_options.workspace;
    if (!workspace)
        co_return toolUnavailable();
    QStringList resolved;
    for (const QString &path : given)
        resolved.append(codex_tools::resolveCodexToolPath(folder, path));
    const CodexToolTrashResult moved = co_await workspace->moveToTrash(resolved, reason, recursive);
    // A partial move counts as a success, since some targets are already gone from their place.
    // Two moved and one failed gives "2 target(s) moved to Tovira Trash; operation ...; 1
    // target(s) failed". The separate failure texts are returned only when nothing was moved.
    if (moved.movedCount > 0) {
        QString text = QString::number(moved.movedCount) + QStringLiteral(" target(s) moved to Tovira Trash; operation ")
                       + moved.operationId;
        if (!moved.failures.isEmpty())
            text += QStringLiteral("; ") + QString::number(moved.failures.size()) + QStringLiteral(" target(s) failed");
        co_return toolSuccess(text);
    }
    co_return toolFailure(moved.failures.isEmpty() ? QStringLiteral("No files were moved") : moved.failures.join(u'\n'));
}

QCoro::Task<JsonObject> RemoteCodexTools::findProjects(CodexDynamicToolCall call)
{
    const QString query = argumentText(call, "query");
    if (query.isEmpty())
        co_return toolFailure(QStringLiteral("query is required"));
    const std::shared_ptr<CodexToolWorkspace> workspace = m_options.workspace;
    if (!workspace)
        co_return toolUnavailable();
    const QList<CodexToolProjectCandidate> found = co_await workspace->findProjects(query, call.sessionId);
    Json candidates = Json::array();
    // Only the prepared JSON form of each candidate goes to the agent. A search without matches is
    // still a success, with an empty candidates array.
    for (const CodexToolProjectCandidate &candidate : found)
        candidates.push_back(candidate.toolJson);
    Json answer = Json::object();
    answer["candidates"] = std::move(candidates);
    co_return toolSuccess(json::dumpText(answer));
}

QCoro::Task<JsonObject> RemoteCodexTools::proposeProjectBinding(CodexDynamicToolCall call)
{
    const QString candidateId = argumentText(call, "candidate_id");
    if (candidateId.isEmpty())
        co_return toolFailure(QStringLiteral("candidate_id is required; call kelvra_find_projects first"));
    const std::shared_ptr<CodexToolWorkspace> workspace = m_options.workspace;
    if (!workspace)
        co_return toolUnavailable();
    // The agent passes back only an id; the name, path and fingerprint of the proposal come from
    // the stored candidate, so altered values from the agent cannot enter it.
    const std::optional<CodexToolProjectCandidate> candidate = workspace->resolveCandidate(candidateId, call.sessionId);
    if (!candidate)
        co_return toolFailure(QStringLiteral("candidate is missing, expired, or no longer valid; search again"));
    co_await workspace->createProjectBindingProposal(candidateId, candidate->pathFingerprint, candidate->projectName,
                                                     candidate->displayPath, call.sessionId);
    // Consumed only after the proposal has been sent: if sending raises, this line is not reached
    // and the candidate is not used up. The call goes through the local workspace pointer, so it
    // does not need this object to be alive still.
    workspace->consumeCandidate(candidateId, call.sessionId);
    co_return toolSuccess(QStringLiteral("Project binding proposal sent to the user for confirmation"));
}
