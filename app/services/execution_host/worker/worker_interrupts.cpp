#include "services/execution_host/worker/worker_interrupts.h"

#include "agent_kernel/ai_kernel.h"
#include "core/errors.h"
#include "services/execution_host/execution_host_state.h"
#include "services/execution_host/worker/worker_frame_sink.h"

#include <nlohmann/json.hpp>

#include <array>

namespace {

constexpr std::array<const char *, 4> kIdentityKeys{"session_id", "command_id", "turn_id", "assignment_generation"};

// The text a conflict check compares: null reads as "null".
QString comparedText(const Json &value)
{
    return value.is_null() ? QStringLiteral("null") : json::asTextForm(value).value_or(QString()).trimmed();
}

bool hasKey(const Json &object, const char *key)
{
    return json::member(object, key) != nullptr;
}

} // namespace

Json executionHostInterruptTarget(const Json &request)
{
    const Json *given = json::member(request, "target");
    if (given && !given->is_null() && !given->is_object())
        throw FormatError(QStringLiteral("interrupt target must be an object"));
    const Json target = given && given->is_object() ? *given : Json::object();
    Json merged = Json::object();
    for (const char *key : kIdentityKeys) {
        const Json *top = json::member(request, key);
        const Json *inner = json::member(target, key);
        if (top && inner && comparedText(*top) != comparedText(*inner))
            throw FormatError(QStringLiteral("interrupt target conflicts with ") + QLatin1String(key));
        if (inner)
            merged[key] = *inner;
        else if (top)
            merged[key] = *top;
    }
    return merged;
}

Json executionHostInterruptIdentity(const Json &target, const std::optional<Json> &matchedCommand)
{
    Json identity = Json::object();
    if (matchedCommand && executionHostInterruptMatches(target, *matchedCommand)) {
        for (auto it = matchedCommand->begin(); it != matchedCommand->end(); ++it)
            identity[it.key()] = it.value();
    }
    for (const char *key : {"command_id", "turn_id", "assignment_generation"}) {
        if (const Json *value = json::member(target, key))
            identity[key] = *value;
    }
    return identity;
}

bool executionHostInterruptMatches(const Json &target, const Json &identity)
{
    for (const char *key : {"session_id", "command_id"}) {
        const QString named = json::textForm(target, key).trimmed();
        if (named.isEmpty() || named != json::textForm(identity, key))
            return false;
    }
    for (const char *key : {"turn_id", "assignment_generation"}) {
        if (!hasKey(target, key) && !hasKey(identity, key))
            continue;
        const QString named = json::textForm(target, key).trimmed();
        if (named.isEmpty() || named != json::textForm(identity, key))
            return false;
    }
    return true;
}

WorkerInterrupts::WorkerInterrupts(ExecutionHostState &state, WorkerFrameSink &link, ExecutionHostNeighbours neighbours)
    : m_state(state)
    , m_link(link)
    , m_neighbours(std::move(neighbours))
{
}

QCoro::Task<void> WorkerInterrupts::handleWorkerInterrupt(Json data)
{
    const LifetimeToken alive = m_lifetime.token();
    const QString requestId = json::textForm(data, "request_id").trimmed();
    const QString sessionId = json::textForm(data, "session_id").trimmed();
    const QString kernel = AiKernelLabel::wireName(
        AiKernelLabel::fromWireName(json::presentTextForm(data, "kernel_type").value_or(QStringLiteral("kelvra"))));
    Json identity = executionHostInterruptIdentity(data);
    bool accepted = false;
    std::exception_ptr failure;
    try {
        const Json target = executionHostInterruptTarget(data);
        identity = executionHostInterruptIdentity(target);
        if (sessionId.isEmpty() || requestId.isEmpty())
            throw FormatError(QStringLiteral("interrupt session and request id required"));
        const QString commandId = json::textForm(target, "command_id").trimmed();
        const std::shared_ptr<WorkerCommandExecution> *entry = m_state.executions.find(commandId);
        const std::shared_ptr<WorkerCommandExecution> execution = entry ? *entry : nullptr;
        if (!execution || !execution->running || execution->kernelType != kernel
            || !executionHostInterruptMatches(target, execution->interruptIdentity()))
            throw FormatError(QStringLiteral("interrupt target is not an active command"));
        execution->cancelRequested = true;
        identity = executionHostInterruptIdentity(target, execution->interruptIdentity());
        if (!execution->kernelStarted) {
            // The command sees the flag before it starts its kernel.
            accepted = true;
        } else {
            const ActiveCommandContext *active = m_state.activeCommands.find(execution->sessionId);
            if (!active || active->commandId != commandId)
                throw FormatError(QStringLiteral("interrupt target is not the native command"));
            const std::optional<KernelTurnHandle> handle = execution->turnHandle;
            QCoro::Task<bool> stop = stopOnKernel(kernel, execution->sessionId, handle);
            accepted = co_await std::move(stop);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    QString error;
    if (failure) {
        error = errorTextForm(failure);
        accepted = false;
        m_state.log(QStringLiteral("worker interrupt failed session_id=") + sessionId + QStringLiteral(" error=")
                    + error);
    }
    m_link.sendWorkerFrame(QStringLiteral("worker_interrupt_result"),
                           resultFrame(requestId, sessionId, identity, accepted, error));
}

QCoro::Task<bool> WorkerInterrupts::stopOnKernel(QString kernelWireName, QString sessionId,
                                                 std::optional<KernelTurnHandle> turnHandle)
{
    switch (AiKernelLabel::fromWireName(kernelWireName)) {
    case AiKernel::claudeCode:
    case AiKernel::devin:
    case AiKernel::antigravity: {
        // An ACP turn that the agent has not accepted yet notices the cancel
        // flag before the model runs.
        if (!turnHandle)
            co_return true;
        const AiKernel kind = AiKernelLabel::fromWireName(kernelWireName);
        HostAcpKernel &acp = kind == AiKernel::claudeCode ? *m_neighbours.claude
                             : kind == AiKernel::devin    ? *m_neighbours.devin
                                                          : *m_neighbours.antigravity;
        QCoro::Task<void> interrupt = acp.interruptTurn(turnHandle->threadId, turnHandle->turnId);
        co_await std::move(interrupt);
        co_return true;
    }
    case AiKernel::codex: {
        if (!turnHandle)
            co_return false;
        QCoro::Task<bool> interrupt = m_neighbours.codex->interruptSession(sessionId);
        co_return co_await std::move(interrupt);
    }
    case AiKernel::kelvra:
        break;
    }
    QCoro::Task<bool> abort = m_neighbours.openCode->abortSession(sessionId);
    co_return co_await std::move(abort);
}

Json WorkerInterrupts::resultFrame(const QString &requestId, const QString &sessionId, const Json &identity,
                                   bool accepted, const QString &error)
{
    Json data = Json::object();
    data["request_id"] = json::fromString(requestId);
    data["session_id"] = json::fromString(sessionId);
    for (auto it = identity.begin(); it != identity.end(); ++it)
        data[it.key()] = it.value();
    data["target"] = identity;
    data["accepted"] = accepted;
    if (!error.isEmpty())
        data["error"] = json::fromString(error);
    return data;
}
