/*
 * Turns operations on commands, approvals, computer control and conversation projects into HTTP
 * requests and reads the JSON answers into the callers' types. Each function builds an ApiRequest
 * with routeRequest and gives it to ApiService, or to sendForSuccess when the caller needs no
 * content back. Workspace commands and cloud recovery take a second stage: their start answer only
 * names a command, and waitForCommand polls getCommandStatus until that command ends or the time
 * runs out. Nothing is kept here between calls.
 */
#include "services/cloud/routes/api_command_routes.h"

#include "core/clock.h"
#include "core/errors.h"
#include "core/lifetime.h"
#include "models/agent_approval_item.h"
#include "models/computer_control_run_state.h"
#include "models/project_binding_proposal_item.h"
#include "services/cloud/api_request.h"
#include "services/cloud/api_service.h"
#include "services/cloud/routes/api_route.h"

#include <QtCore/QUuid>

#include <cstring>

#include <nlohmann/json.hpp>

using namespace std::chrono_literals;

namespace api_routes {

namespace {

// Creating and updating a project both promise the resulting project to their caller, so an answer
// without one is an error and not an empty result.
JsonObject requiredProject(const Json &answer)
{
    return JsonObject(requiredObject(answer, "project", QStringLiteral("project missing")));
}

constexpr const char *kStatePrefix = "Bad state: ";

// What differs between the two operations that send a command and wait for
// its outcome.
struct CommandWait {
    // Raised as a FormatError when the start answer names no command, since there is then nothing
    // to poll.
    QString missingIdText;
    // Used only when a command that ended badly left no result text of its own.
    QString failureText;
    QString timeoutText;
    // Slept after a poll that found the command unfinished, so polls start this far apart plus the
    // time the request itself took.
    std::chrono::milliseconds pause;
    // Counted from the moment waiting begins; the time taken by the start request is not included.
    std::chrono::milliseconds limit;
};

// Polls the command named by the start answer until it ends; gives the last
// status answer of an executed command. The first poll follows at once, and
// the deadline is only checked between polls, so a poll that starts just
// before it still counts.
QCoro::Task<Json> waitForCommand(ApiService &api, Json startAnswer, CommandWait wait)
{
    const QString commandId = json::textForm(startAnswer, "command_id").trimmed();
    if (commandId.isEmpty())
        throw FormatError(wait.missingIdText);

    Clock &clock = api.clock();
    // A pause between polls may outlast the client (the program closing
    // it): the wait then ends instead of polling through a freed client.
    const LifetimeToken alive = api.lifetimeToken();
    // A monotonic reading is not moved by changes to the wall clock. With a pause of 350 ms, a
    // limit of 1000 ms and instant answers, polls run at 0, 350 and 700 ms, and the check at 1050
    // ms raises the time-out. A limit of zero raises it before the first poll.
    const std::chrono::microseconds deadline = clock.monotonic() + wait.limit;
    const std::chrono::microseconds pause = wait.pause;
    for (;;) {
        // Tested on each pass, ahead of the next use of the client, because any of the pauses may
        // be the one it does not survive.
        if (!alive)
            throw StateError(QStringLiteral("the cloud client has stopped"));
        // Only the waiting ends here. No cancellation is sent, so the command may still be carried
        // out after the caller has seen the time-out.
        if (clock.monotonic() >= deadline)
            throw TimeoutError(wait.timeoutText, wait.limit);
        // A poll that throws ends the whole wait with that error; it is not tried again.
        const Json answer = co_await getCommandStatus(api, commandId);
        // Case and surrounding spaces do not matter, so " Executed" matches. A status not named
        // below, an empty one included, counts as still running and is polled until the deadline.
        const QString status = json::textForm(answer, "status").trimmed().toLower();
        if (status == QLatin1String("executed"))
            co_return answer;
        // All three ends raise the same error type, so a caller can tell a cancelled command from
        // an expired one only by the text.
        if (status == QLatin1String("failed") || status == QLatin1String("cancelled")
            || status == QLatin1String("expired")) {
            // The worker's result is already a failure's text form: a
            // worker's state error keeps its one "Bad state: ".
            QString result = json::textForm(answer, "result").trimmed();
            // A result of "Bad state: disk full" is thrown as "disk full"; a blank result gives
            // way to the operation's own failure text.
            if (result.startsWith(QLatin1String(kStatePrefix)))
                result = result.mid(int(std::strlen(kStatePrefix))).trimmed();
            throw StateError(result.isEmpty() ? wait.failureText : result);
        }
        co_await clock.sleep(pause);
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Commands

QCoro::Task<Json> sendCommand(ApiService &api, QString sessionId, QString command, QString paramsJson,
                              SendCommandOptions options)
{
    Json body = Json::object();
    body["session_id"] = json::fromString(sessionId);
    body["command"] = json::fromString(command);
    // The parameters travel as a string that holds JSON text, not as a nested object, so the
    // caller has to serialize them first, as executeWorkspaceCommand does.
    body["params"] = json::fromString(paramsJson);
    // An absent id and an empty one are treated alike: the field is left out of the body.
    if (options.clientMessageId && !options.clientMessageId->isEmpty())
        body["client_message_id"] = json::fromString(*options.clientMessageId);
    // Only absence leaves the field out; an attempt of 0 is sent.
    if (options.attempt)
        body["attempt"] = *options.attempt;
    const ApiRequest request = routeRequest("POST", {QStringLiteral("api"), QStringLiteral("commands")}, body, 10s);
    co_return co_await api.send(request);
}

QCoro::Task<Json> getCommandStatus(ApiService &api, QString commandId)
{
    // The answer is returned uninterpreted; waitForCommand decides what each status means.
    const ApiRequest request = routeRequest("GET", {QStringLiteral("api"), QStringLiteral("commands"), commandId}, 10s);
    co_return co_await api.send(request);
}

QCoro::Task<Json> interruptSession(ApiService &api, QString sessionId)
{
    // The id forms a segment in the middle of the path, so a blank one is refused before any
    // request is built.
    const QString id = sessionId.trimmed();
    if (id.isEmpty())
        throw ArgumentError(QStringLiteral("sessionId is required"));
    const ApiRequest request =
        routeRequest("POST", {QStringLiteral("api"), QStringLiteral("sessions"), id, QStringLiteral("interrupt")}, 10s);
    co_return co_await api.send(request);
}

QCoro::Task<Json> executeWorkspaceCommand(ApiService &api, QString command, Json params, QString sessionId,
                                          std::chrono::milliseconds timeout)
{
    // Checked before anything is sent, and case matters: "workspace_list" passes, "Workspace_list"
    // does not.
    if (!command.startsWith(QLatin1String("workspace_")))
        throw ArgumentError(QStringLiteral("workspace command required"));

    const QString paramsJson = json::dumpText(params);
    const Json started = co_await sendCommand(api, sessionId, command, paramsJson);
    // Unless the start answer reports success as true, the call ends here without polling. The
    // cloud's own error text is preferred, and the fixed text stands in when that is blank.
    if (json::boolean(started, "success") != std::optional<bool>(true)) {
        const QString error = json::textForm(started, "error");
        throw StateError(error.trimmed().isEmpty() ? QStringLiteral("工作区指令发送失败") : error);
    }

    CommandWait wait{
        .missingIdText = QStringLiteral("工作区指令缺少 command_id"),
        .failureText = QStringLiteral("工作区操作失败"),
        .timeoutText = QStringLiteral("工作区操作超时"),
        .pause = 350ms,
        .limit = timeout,
    };
    const Json answer = co_await waitForCommand(api, started, std::move(wait));

    const QString result = json::textForm(answer, "result");
    // A command may succeed with nothing to report. The empty object keeps the promise that a
    // normal return is a JSON object.
    if (result.trimmed().isEmpty())
        co_return Json::object();
    std::optional<Json> parsed = json::parse(result);
    // Valid JSON is not enough: a result of "[1]" parses but is refused, because callers read
    // named members from it.
    if (!parsed || !parsed->is_object())
        throw FormatError(QStringLiteral("工作区指令返回格式无效"));
    co_return std::move(*parsed);
}

QCoro::Task<void> runCloudRecovery(ApiService &api, QString action, std::chrono::milliseconds timeout)
{
    Json body = Json::object();
    body["action"] = json::fromString(action.trimmed());
    // Made anew for each call, so two recoveries with the same action still carry different
    // request ids.
    body["request_id"] = json::fromString(QUuid::createUuid().toString(QUuid::WithoutBraces));
    const ApiRequest request = onOwnConnection(
        routeRequest("POST", {QStringLiteral("api"), QStringLiteral("cloud"), QStringLiteral("recovery")}, body, 15s));
    // No success flag is examined here; a start answer without a command id is caught by
    // waitForCommand.
    const Json started = co_await api.send(request);

    CommandWait wait{
        .missingIdText = QStringLiteral("云开发恢复请求缺少 command_id"),
        .failureText = QStringLiteral("云开发恢复操作失败"),
        .timeoutText = QStringLiteral("云开发恢复操作超时"),
        .pause = 500ms,
        .limit = timeout,
    };
    // The final status answer is dropped: returning normally means the command was executed, and
    // every other end arrives as an exception.
    co_await waitForCommand(api, started, std::move(wait));
}

// ---------------------------------------------------------------------------
// Approvals and computer control

QCoro::Task<QList<AgentApprovalItem>> listAgentApprovals(ApiService &api, QString sessionId)
{
    ApiRequest request = onOwnConnection(routeRequest("GET", {QStringLiteral("api"), QStringLiteral("agent-approvals")}, 15s));
    request.query = {{QStringLiteral("session_id"), sessionId}};
    const Json answer = co_await api.send(request);
    QList<AgentApprovalItem> approvals;
    forEachObject(answer, "approvals", [&](const Json &item) { approvals.append(AgentApprovalItem::fromJson(item)); });
    co_return approvals;
}

QCoro::Task<void> decideAgentApproval(ApiService &api, QString approvalId, bool approved, QString deviceId)
{
    Json body = Json::object();
    body["decision"] = approved ? "approved" : "rejected";
    body["result"] = Json::object();
    ApiRequest request = onOwnConnection(routeRequest(
        "POST", {QStringLiteral("api"), QStringLiteral("agent-approvals"), approvalId, QStringLiteral("decision")}, body,
        15s));
    // The deciding device is named in a header, while the body carries only the decision and an
    // empty result object.
    request.extraHeaders = {{QByteArrayLiteral("X-Kelvra-Device-ID"), deviceId.toUtf8()}};
    co_await sendForSuccess(api, request);
}

QCoro::Task<std::optional<ComputerControlRunState>> getComputerControlState(ApiService &api, QString sessionId)
{
    ApiRequest request =
        onOwnConnection(routeRequest("GET", {QStringLiteral("api"), QStringLiteral("computer-control")}, 15s));
    request.query = {{QStringLiteral("session_id"), sessionId.trimmed()}};
    const Json answer = co_await api.send(request);
    // A session without a run is an ordinary state, so a missing, null or non-object "run" gives
    // no value and raises nothing.
    const Json *run = json::member(answer, "run");
    if (!run || !run->is_object())
        co_return std::nullopt;
    co_return ComputerControlRunState::fromJson(*run);
}

QCoro::Task<ComputerControlRunState> sendComputerControlAction(ApiService &api, QString action, QString runId)
{
    Json body = Json::object();
    body["action"] = json::fromString(action.trimmed());
    const ApiRequest request = onOwnConnection(routeRequest(
        "POST", {QStringLiteral("api"), QStringLiteral("computer-control"), runId.trimmed(), QStringLiteral("action")},
        body, 15s));
    // Unlike the state query above, an action is aimed at a particular run, so an answer that
    // lacks it is treated as incomplete.
    const Json answer = co_await api.send(request);
    co_return ComputerControlRunState::fromJson(
        requiredObject(answer, "run", QStringLiteral("computer control response is incomplete")));
}

// ---------------------------------------------------------------------------
// Conversation projects and binding proposals

QCoro::Task<QList<JsonObject>> getConversationProjects(ApiService &api, bool includeArchived)
{
    ApiRequest request = routeRequest("GET", {QStringLiteral("api"), QStringLiteral("projects")}, 10s);
    // When archived projects are not wanted the parameter is omitted, not sent as "false".
    if (includeArchived)
        request.query = {{QStringLiteral("include_archived"), QStringLiteral("true")}};
    const Json answer = co_await api.send(request);
    QList<JsonObject> projects;
    forEachObject(answer, "projects", [&](const Json &item) {
        // A project without an id would be of no use to callers: updating it, marking it read and
        // adding a session all put the id in the path.
        if (!json::textForm(item, "id").trimmed().isEmpty())
            projects.append(JsonObject(item));
    });
    co_return projects;
}

QCoro::Task<JsonObject> createConversationProject(ApiService &api, NewConversationProject project)
{
    Json body = Json::object();
    body["name"] = json::fromString(project.name.trimmed());
    // A blank type is sent as "none", so the field is always present, unlike the binding fields
    // below.
    const QString executionType = project.executionType.trimmed();
    body["execution_type"] = json::fromString(executionType.isEmpty() ? QStringLiteral("none") : executionType);
    // The pointers lead into the parameter held by this coroutine, so they stay valid for the loop
    // that follows.
    const std::pair<const char *, const QString *> bindings[] = {
        {"binding_device_id", &project.bindingDeviceId},
        {"binding_device_name", &project.bindingDeviceName},
        {"binding_project_id", &project.bindingProjectId},
        {"binding_project_name", &project.bindingProjectName},
        {"binding_project_path", &project.bindingProjectPath},
    };
    for (const auto &[key, value] : bindings) {
        const QString trimmed = value->trimmed();
        // Each binding field is judged by itself: a device id of "  " adds no key, while a path
        // given beside it is still sent.
        if (!trimmed.isEmpty())
            body[key] = json::fromString(trimmed);
    }
    const ApiRequest request = routeRequest("POST", {QStringLiteral("api"), QStringLiteral("projects")}, body, 15s);
    const Json answer = co_await api.send(request);
    co_return requiredProject(answer);
}

QCoro::Task<JsonObject> updateConversationProject(ApiService &api, QString projectId, ConversationProjectChange change)
{
    // Only the fields that were set go into the patch. Setting just pinned to false sends
    // {"pinned": false} and nothing about the name or archiving. A name that is set but blank is
    // still sent, as an empty string.
    Json body = Json::object();
    if (change.name)
        body["name"] = json::fromString(change.name->trimmed());
    if (change.pinned)
        body["pinned"] = *change.pinned;
    if (change.archived)
        body["archived"] = *change.archived;
    const ApiRequest request =
        routeRequest("PATCH", {QStringLiteral("api"), QStringLiteral("projects"), projectId.trimmed()}, body, 15s);
    const Json answer = co_await api.send(request);
    co_return requiredProject(answer);
}

QCoro::Task<void> markConversationProjectRead(ApiService &api, QString projectId)
{
    // The request carries an empty JSON object as its body; the path alone says which project is
    // meant.
    const Json body = Json::object();
    const ApiRequest request = routeRequest(
        "POST", {QStringLiteral("api"), QStringLiteral("projects"), projectId.trimmed(), QStringLiteral("mark-read")},
        body, 15s);
    co_await sendForSuccess(api, request);
}

QCoro::Task<Json> createSessionInConversationProject(ApiService &api, QString projectId)
{
    Json body = Json::object();
    // Every session created here starts under this fixed name; the caller has no say in it.
    body["name"] = "新会话";
    const ApiRequest request = routeRequest(
        "POST", {QStringLiteral("api"), QStringLiteral("projects"), projectId.trimmed(), QStringLiteral("sessions")},
        body, 15s);
    co_return co_await api.send(request);
}

QCoro::Task<QList<ProjectBindingProposalItem>> listProjectBindingProposals(ApiService &api, QString sessionId)
{
    const ApiRequest request = onOwnConnection(routeRequest(
        "GET", {QStringLiteral("api"), QStringLiteral("sessions"), sessionId, QStringLiteral("binding-proposals")},
        15s));
    const Json answer = co_await api.send(request);
    QList<ProjectBindingProposalItem> proposals;
    forEachObject(answer, "proposals", [&](const Json &item) {
        ProjectBindingProposalItem proposal = ProjectBindingProposalItem::fromJson(item);
        // Proposals already decided are left out, and so are those without an id, because
        // decideProjectBindingProposal needs the id to address its answer.
        if (!proposal.id.isEmpty() && proposal.isPending())
            proposals.append(std::move(proposal));
    });
    co_return proposals;
}

QCoro::Task<void> decideProjectBindingProposal(ApiService &api, QString sessionId, QString proposalId, bool accepted)
{
    Json body = Json::object();
    // These words differ from the "approved" and "rejected" of decideAgentApproval, so the two
    // bodies cannot be exchanged.
    body["decision"] = accepted ? "accepted" : "declined";
    const ApiRequest request = onOwnConnection(routeRequest("POST",
                                                            {QStringLiteral("api"), QStringLiteral("sessions"), sessionId,
                                                             QStringLiteral("binding-proposals"), proposalId,
                                                             QStringLiteral("decision")},
                                                            body, 15s));
    co_await sendForSuccess(api, request);
}

} // namespace api_routes
