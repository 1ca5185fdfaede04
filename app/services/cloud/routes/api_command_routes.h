#pragma once

#include "core/json.h"
#include "core/json_object.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

class ApiService;
struct AgentApprovalItem;
struct ComputerControlRunState;
struct ProjectBindingProposalItem;

// The command, approval, computer-control and conversation-project routes of
// the cloud. Each is one request through the given client (which must outlive
// the call); failures are the client's ApiRequestException, TimeoutError and
// ConnectionError, plus the errors each function names.
namespace api_routes {

// ---------------------------------------------------------------------------
// Commands

struct SendCommandOptions {
    // Sent only when given and not empty; the reliable sender's event id.
    std::optional<QString> clientMessageId = {};
    // The number of the current try; sent only when given.
    std::optional<qint64> attempt = {};
};

// POST /api/commands. `paramsJson` goes out as a JSON text, not an object.
// The answer object: callers read "success", "command_id" and "error".
QCoro::Task<Json> sendCommand(ApiService &api, QString sessionId, QString command, QString paramsJson,
                              SendCommandOptions options = {});
// GET /api/commands/<id>; callers read "status" and "result".
QCoro::Task<Json> getCommandStatus(ApiService &api, QString commandId);
// POST /api/sessions/<id>/interrupt without a body. ArgumentError
// "sessionId is required" for a blank id, before anything is sent.
QCoro::Task<Json> interruptSession(ApiService &api, QString sessionId);

// Sends a "workspace_" command and polls its status every 350 ms until it
// ends or `timeout` passes. Gives the command's result object (the empty
// object for a blank result). ArgumentError for a command without the
// prefix; StateError when the cloud refuses it or it ends failed, cancelled
// or expired; FormatError for a missing command id or a result that is not
// a JSON object; TimeoutError at the deadline. A wait that fails leaves the
// command running on the cloud side.
QCoro::Task<Json> executeWorkspaceCommand(ApiService &api, QString command, Json params, QString sessionId,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(20));
// POST /api/cloud/recovery, then the same poll every 500 ms until the
// recovery command is executed.
QCoro::Task<void> runCloudRecovery(ApiService &api, QString action,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(90));

// ---------------------------------------------------------------------------
// Approvals and computer control

// The open approvals of a session, in the cloud's order.
QCoro::Task<QList<AgentApprovalItem>> listAgentApprovals(ApiService &api, QString sessionId);
// Posts "approved" or "rejected"; the device id travels in the
// X-Kelvra-Device-ID header after the JSON headers.
QCoro::Task<void> decideAgentApproval(ApiService &api, QString approvalId, bool approved, QString deviceId);
// The session's run; none when the answer holds no run object.
QCoro::Task<std::optional<ComputerControlRunState>> getComputerControlState(ApiService &api, QString sessionId);
// The run after the action. FormatError "computer control response is
// incomplete" when the answer holds no run object.
QCoro::Task<ComputerControlRunState> sendComputerControlAction(ApiService &api, QString action, QString runId);

// ---------------------------------------------------------------------------
// Conversation projects and binding proposals

struct NewConversationProject {
    QString name = {};
    // "none" when blank.
    QString executionType = {};
    // Each sent only when not blank.
    QString bindingDeviceId = {};
    QString bindingDeviceName = {};
    QString bindingProjectId = {};
    QString bindingProjectName = {};
    QString bindingProjectPath = {};
};

// Only the given members are sent; the main screen changes one at a time.
struct ConversationProjectChange {
    std::optional<QString> name = {};
    std::optional<bool> pinned = {};
    std::optional<bool> archived = {};
};

// The project objects of the answer, in order; objects whose trimmed "id" is
// empty are dropped.
QCoro::Task<QList<JsonObject>> getConversationProjects(ApiService &api, bool includeArchived = false);
// The created project object; FormatError "project missing" without one.
QCoro::Task<JsonObject> createConversationProject(ApiService &api, NewConversationProject project);
// The changed project object; FormatError "project missing" without one.
QCoro::Task<JsonObject> updateConversationProject(ApiService &api, QString projectId,
                                                  ConversationProjectChange change);
QCoro::Task<void> markConversationProjectRead(ApiService &api, QString projectId);
// The answer object; its "session" is the new session.
QCoro::Task<Json> createSessionInConversationProject(ApiService &api, QString projectId);
// The session's proposals that have an id and are still pending.
QCoro::Task<QList<ProjectBindingProposalItem>> listProjectBindingProposals(ApiService &api, QString sessionId);
// The user's answer to a pending proposal: accepted (the session was bound
// to its folder) or declined.
QCoro::Task<void> decideProjectBindingProposal(ApiService &api, QString sessionId, QString proposalId, bool accepted);

} // namespace api_routes
