/*
 * Carries approval requests from a kernel to the cloud and brings the decisions back. A request
 * enters through a subscription or a direct handler call, is posted, and then waits in its
 * kernel's pending map until a decision, the end of its command or refuseAllPending takes it out.
 * Entries leave the map before the kernel is answered, which keeps one from being answered twice.
 * A decision that arrives before the post returns is parked in m_earlyDecisions, where forward
 * looks once the entry is pending. Posting and answering suspend, so the code after them relies on
 * the lifetime token or on its own copies.
 */
#include "services/execution_host/worker/worker_approvals.h"

#include "core/errors.h"
#include "services/cloud/api_service.h"
#include "services/cloud/routes/api_route.h"
#include "services/cloud/routes/api_worker_receipt_routes.h"
#include "services/diagnostics/detached_task.h"
#include "services/execution_host/execution_host_state.h"

#include <nlohmann/json.hpp>

namespace {

const QString kApprovalComponent = QString::fromLatin1(ExecutionHostState::kComponent);

} // namespace

WorkerApprovals::WorkerApprovals(ExecutionHostState &state, std::shared_ptr<HostApprovalKernel> codex,
                                 std::shared_ptr<HostApprovalKernel> devin)
    : m_state(state)
    , m_codex(std::move(codex))
    , m_devin(std::move(devin))
    // For the object's whole life, not only while started: a request that
    // the cloud accepts during a stop still needs its refusal.
    , m_settled(state.commandSettled().listen([this](const QString &commandId) { refuseCommand(commandId); }))
{
}

WorkerApprovals::~WorkerApprovals() = default;

void WorkerApprovals::subscribe()
{
    // Builds one listener per kernel. The listener itself returns without waiting for the cloud;
    // forwarding goes on as a detached task tied to this object's lifetime, and its failure is
    // recorded under the given name.
    const auto listen = [this](Kernel kernel) {
        return [this, kernel](const KernelApprovalRequest &request) {
            startDetached(m_state.diagnostics, m_lifetime.token(), kApprovalComponent,
                          QStringLiteral("approval_forward_failed"), forward(kernel, request));
        };
    };
    if (m_codex)
        m_codexRequests = m_codex->approvalRequests().listen(listen(Kernel::codex));
    if (m_devin)
        m_devinRequests = m_devin->approvalRequests().listen(listen(Kernel::devin));
}

// Stops new requests only. Entries already pending stay and can still be decided or refused, and
// m_settled keeps listening.
void WorkerApprovals::unsubscribe()
{
    m_codexRequests.cancel();
    m_devinRequests.cancel();
}

HostApprovalKernel *WorkerApprovals::kernelOf(Kernel kernel) const
{
    return kernel == Kernel::codex ? m_codex.get() : m_devin.get();
}

OrderedMap<WorkerApprovals::Pending> &WorkerApprovals::pendingOf(Kernel kernel)
{
    return kernel == Kernel::codex ? m_pendingCodex : m_pendingDevin;
}

QCoro::Task<void> WorkerApprovals::handleCodexApprovalRequest(KernelApprovalRequest request)
{
    return forward(Kernel::codex, std::move(request));
}

QCoro::Task<void> WorkerApprovals::handleDevinApprovalRequest(KernelApprovalRequest request)
{
    return forward(Kernel::devin, std::move(request));
}

// An execution that is still listed but already has an outcome counts as finished.
bool WorkerApprovals::commandStillRuns(const QString &commandId) const
{
    const std::shared_ptr<WorkerCommandExecution> *execution = m_state.executions.find(commandId);
    return execution && !(*execution)->outcome;
}

QCoro::Task<void> WorkerApprovals::forward(Kernel kernel, KernelApprovalRequest request)
{
    // Taken before the first suspension, because afterwards the object may be gone and the token
    // is the one thing that can be asked without touching a member.
    const LifetimeToken alive = m_lifetime.token();
    HostApprovalKernel *source = kernelOf(kernel);
    const ActiveCommandContext *active = m_state.activeCommands.find(request.sessionId);
    // Requests of sessions the desktop runs itself are answered by its own
    // approval panel.
    if (!source || !active || !source->isRemoteSession(request.sessionId))
        co_return;
    // Copies the request and the command id, since the active context belongs to the shared state
    // and may change or disappear while the post is under way. The pointer is not used after that
    // call.
    const Pending pending{request, active->commandId};
    QString approvalId;
    std::exception_ptr failure;
    try {
        approvalId = co_await post(request, active->commandId, active->leaseToken);
    } catch (...) {
        // The error is kept rather than handled here, so that the lifetime check below comes
        // before any use of members on both the success and the failure path.
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    if (failure) {
        m_state.log((kernel == Kernel::codex ? QStringLiteral("Codex approval delivery failed: ")
                                             : QStringLiteral("Devin approval delivery failed: "))
                    + errorTextForm(failure));
        // Nothing has been added to the pending map yet, so the kernel is refused directly from
        // the local copy.
        answerDetached(kernel, pending, false, {});
        co_return;
    }
    // The command may have settled while the cloud answered: nobody would
    // decide for it any more.
    if (!commandStillRuns(pending.commandId)) {
        answerDetached(kernel, pending, false, {});
        co_return;
    }
    // The entry must be in the map before the early decision is applied, because
    // handleCodexApprovalDecision finds it there. In the reverse order the decision would only be
    // parked again.
    pendingOf(kernel).insert(approvalId, pending);
    dropStaleEarlyDecisions();
    // Example: the decision arrives 2 seconds into the post and the cloud's answer after 5; the
    // parked decision is 3 seconds old, survives the stale check and is applied at once.
    if (const std::optional<EarlyDecision> early = m_earlyDecisions.contains(approvalId)
                                                       ? std::optional(m_earlyDecisions.take(approvalId))
                                                       : std::nullopt) {
        QCoro::Task<void> applying = handleCodexApprovalDecision(early->data);
        co_await std::move(applying);
    }
}

// Raises on an HTTP failure or an answer without a usable id; forward turns either into a refusal.
// The arguments are taken by value so that they outlive the suspension.
QCoro::Task<QString> WorkerApprovals::post(KernelApprovalRequest request, QString commandId, QString leaseToken)
{
    Json body = Json::object();
    body["worker_id"] = json::fromString(m_state.workerId);
    body["command_id"] = json::fromString(commandId);
    body["lease_token"] = json::fromString(leaseToken);
    body["session_id"] = json::fromString(request.sessionId);
    body["engine_request_key"] = json::fromString(request.engineRequestKey);
    body["request_type"] = json::fromString(enumName(request.kind));
    body["title"] = json::fromString(request.title);
    body["detail"] = json::fromString(request.detail);
    body["payload"] = request.payload.json();
    const QStringList path{QStringLiteral("api"), QStringLiteral("workers"), QStringLiteral("agent-approvals")};
    ApiRequest sent = api_routes::withWorkerHeaders(api_routes::routeRequest("POST", path, body, kForwardTimeout),
                                                    m_state.routeIdentity());
    sent.exactHeaders->append({"X-Kelvra-Worker-ID", m_state.workerId.toUtf8()});
    const ApiAnswer answer = co_await m_state.api.fetch(sent);
    if (!answer.isSuccess())
        throw HttpError(answer.statusCode,
                        QStringLiteral("approval sync failed: HTTP ") + QString::number(answer.statusCode));
    const std::optional<Json> decoded = json::parse(answer.body);
    const Json *approval = decoded && decoded->is_object() ? json::member(*decoded, "approval") : nullptr;
    const QString id = approval && approval->is_object() ? json::textForm(*approval, "id").trimmed() : QString();
    // Without an id no later decision could be matched to the request, so this counts as a failed
    // delivery even though the HTTP status was a success.
    if (id.isEmpty())
        throw FormatError(QStringLiteral("approval response is missing id"));
    co_return id;
}

QCoro::Task<void> WorkerApprovals::handleCodexApprovalDecision(Json data)
{
    const QString approvalId = json::textForm(data, "approval_id").trimmed();
    // Only the exact text "approved" approves; a missing or different status refuses.
    const bool approved = json::textForm(data, "status") == u"approved";
    const Json *result = json::member(data, "result");
    const JsonObject decided = result && result->is_object() ? JsonObject(*result) : JsonObject();
    // The frame does not say which kernel asked, so both maps are tried. Taking the entry also
    // means that a repeated decision finds nothing and does not answer the kernel again.
    if (std::optional<Pending> devin = m_pendingDevin.take(approvalId)) {
        QCoro::Task<void> answering = answer(Kernel::devin, *devin, approved, {});
        co_await std::move(answering);
        co_return;
    }
    if (std::optional<Pending> codex = m_pendingCodex.take(approvalId)) {
        QCoro::Task<void> answering = answer(Kernel::codex, *codex, approved, decided);
        co_await std::move(answering);
        co_return;
    }
    // The decision may have overtaken the cloud's answer to the forwarding
    // request; it waits for that answer a while.
    dropStaleEarlyDecisions();
    // A second decision with the same id replaces the parked one and restarts its waiting time.
    // One without an id could never be matched and is dropped.
    if (!approvalId.isEmpty())
        m_earlyDecisions.insert(approvalId, EarlyDecision{data, m_state.clock.monotonic()});
}

QCoro::Task<void> WorkerApprovals::answer(Kernel kernel, Pending pending, bool approved, JsonObject result)
{
    HostApprovalKernel *target = kernelOf(kernel);
    if (!target)
        co_return;
    // Shares ownership of the kernel for the length of the call, so it stays alive even if this
    // object is destroyed while the answer is awaited.
    const std::shared_ptr<HostApprovalKernel> keep = kernel == Kernel::codex ? m_codex : m_devin;
    JsonObject response;
    // Devin gets just the yes or no; a result sent with the decision is not passed on to it.
    if (kernel == Kernel::devin) {
        Json devin = Json::object();
        devin["approved"] = approved;
        response = JsonObject(std::move(devin));
    } else {
        response = codexApprovalResponse(pending.request, approved, result);
    }
    co_await keep->respondToApproval(pending.request.engineRequestKey, response);
}

// Lets the synchronous refusal paths answer without waiting. The entry is in neither map by now,
// so a failed answer is not tried again.
void WorkerApprovals::answerDetached(Kernel kernel, Pending pending, bool approved, JsonObject result)
{
    startDetached(m_state.diagnostics, m_lifetime.token(), kApprovalComponent, QStringLiteral("approval_answer_failed"),
                  answer(kernel, std::move(pending), approved, std::move(result)));
}

void WorkerApprovals::refuseCommand(const QString &commandId)
{
    for (const Kernel kernel : {Kernel::codex, Kernel::devin}) {
        OrderedMap<Pending> &pending = pendingOf(kernel);
        // The ids are copied first because taking entries changes the map during the loop.
        const QList<QString> approvalIds = pending.keys();
        for (const QString &approvalId : approvalIds) {
            if (pending.find(approvalId)->commandId != commandId)
                continue;
            answerDetached(kernel, *pending.take(approvalId), false, {});
        }
    }
}

// Requests still being posted are in neither map and are not touched here; forward decides about
// them when the post returns.
void WorkerApprovals::refuseAllPending()
{
    for (const Kernel kernel : {Kernel::codex, Kernel::devin}) {
        OrderedMap<Pending> &pending = pendingOf(kernel);
        const QList<QString> approvalIds = pending.keys();
        for (const QString &approvalId : approvalIds)
            answerDetached(kernel, *pending.take(approvalId), false, {});
    }
    m_earlyDecisions.clear();
}

// There is no timer: stale decisions are removed when a new one is parked or a forwarded request
// becomes pending. The monotonic clock keeps changes of the wall clock from shortening or
// extending the wait.
void WorkerApprovals::dropStaleEarlyDecisions()
{
    const std::chrono::microseconds now = m_state.clock.monotonic();
    for (auto it = m_earlyDecisions.begin(); it != m_earlyDecisions.end();) {
        // The limit itself is already too old: a decision aged 59 seconds stays, one aged exactly
        // 60 goes.
        if (now - it->arrivedAt >= kEarlyDecisionLifetime)
            it = m_earlyDecisions.erase(it);
        else
            ++it;
    }
}

JsonObject WorkerApprovals::codexApprovalResponse(const KernelApprovalRequest &request, bool approved,
                                                  const JsonObject &result)
{
    // A result is passed on whole, and approved is then not looked at.
    if (!result.isEmpty())
        return result;
    Json answer = Json::object();
    switch (request.kind) {
    case KernelApprovalKind::permissions: {
        const Json *asked = request.payload.value("permissions");
        // Approval grants exactly the permissions that were asked for; a refusal, or a request
        // without a permissions object, grants an empty set.
        answer["permissions"] = approved && asked && asked->is_object() ? *asked : Json::object();
        answer["scope"] = "turn";
        break;
    }
    case KernelApprovalKind::userInput:
        // Answers can come only from the decision's result, so without one the set is empty
        // whether approved or not.
        answer["answers"] = Json::object();
        break;
    case KernelApprovalKind::dynamicTool:
        // Without a result there is no tool output to hand back, so the call is reported as
        // unsuccessful for either decision.
        answer["success"] = false;
        answer["contentItems"] = Json::array();
        break;
    case KernelApprovalKind::commandExecution:
    case KernelApprovalKind::fileChange:
    case KernelApprovalKind::unknown:
        answer["decision"] = approved ? "accept" : "decline";
        break;
    }
    return JsonObject(std::move(answer));
}
