/*
 * Puts the text and attachments of a steer command into a turn that is already running, so the
 * agent gets them without a new reply being started. deliverInput picks a path by kernel; each
 * path tests that steering is possible, awaits the attachments, checks lifetime and cancellation,
 * and then hands over one prompt. An outcome ends the command here, as steered or as interrupted;
 * an empty optional tells the caller that no kernel confirmed the input. Members may be gone after
 * a suspension, so the paths take a lifetime token before their first await.
 */
#include "services/execution_host/replies/reply_steering.h"

#include "agent_kernel/claude/claude_kernel_adapter.h"
#include "agent_kernel/session_scoped_kernel.h"
#include "core/errors.h"
#include "services/execution_host/replies/acp_reply_kernel.h"
#include "services/execution_host/attached_host.h"
#include "services/execution_host/materialized_command_attachment.h"
#include "services/execution_host/execution_host_state.h"
#include "services/execution_host/owner_gone.h"
#include "services/execution_host/replies/reply_dispatch_neighbours.h"
#include "services/execution_host/replies/turn_prompt.h"

#include <nlohmann/json.hpp>

namespace {

ExecutionHostCommandOutcome steeredInto(const char *kernel)
{
    return {ExecutionHostCommandState::completed, QStringLiteral("steered active %1 turn").arg(QLatin1String(kernel)),
            {}, KernelFailureKind::none};
}

ExecutionHostCommandOutcome steerInputCancelled()
{
    return {ExecutionHostCommandState::interrupted, {}, QStringLiteral("input cancelled"),
            KernelFailureKind::cancelled};
}

// Called with true and then with false, it splits one list in two: each path lands in exactly one
// part, in the original order.
QStringList attachmentPaths(const QList<MaterializedCommandAttachment> &attachments, bool images)
{
    QStringList paths;
    for (const MaterializedCommandAttachment &attachment : attachments) {
        if (isImageAttachment(attachment.path, attachment.mediaType) == images)
            paths.append(attachment.path);
    }
    return paths;
}

} // namespace

ReplySteering::ReplySteering(const AttachedHost &host, ReplySteeringServices services)
    : m_host(host)
    , m_services(std::move(services))
{
}

QCoro::Task<QList<MaterializedCommandAttachment>> ReplySteering::steerAttachments(HostSteerInput input,
                                                                               QStringList attachmentIds)
{
    if (attachmentIds.isEmpty())
        co_return {};
    // A reference of its own keeps the workspace alive while the download is awaited, even if this
    // object goes first.
    const std::shared_ptr<ReplyWorkspace> workspace = m_services.workspace;
    co_return co_await workspace->materializeCommandAttachments(input.steer.sessionId, attachmentIds, input.steer.commandId,
                                                               input.steer.leaseToken);
}

QCoro::Task<std::optional<ExecutionHostCommandOutcome>> ReplySteering::deliverInput(HostSteerInput input)
{
    const QString text = input.steer.text;
    const QStringList attachmentIds = input.steer.attachmentIds;
    switch (input.steer.kernel) {
    case AiKernel::codex:
        co_return co_await steerCodexTurn(std::move(input), text, attachmentIds);
    case AiKernel::claudeCode:
        co_return co_await steerClaudeTurn(std::move(input), text, attachmentIds);
    case AiKernel::kelvra:
        co_return co_await steerOpenCodeTurn(std::move(input), text, attachmentIds);
    // With no default label, compilers that warn about unhandled enumerators will point here when
    // a kernel is added.
    case AiKernel::devin:
    case AiKernel::antigravity:
        break;
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<ExecutionHostCommandOutcome>>
ReplySteering::steerCodexTurn(HostSteerInput input, QString text, QStringList attachmentIds)
{
    // Taken before the first await; afterwards m_lifetime itself may no longer exist to be asked.
    const LifetimeToken alive = m_lifetime.token();
    const std::shared_ptr<ReplyCodexKernel> codex = m_services.codex;
    // Tested before the attachments are fetched, so a session with no working turn costs no
    // download.
    if (!codex->isSessionWorking(input.steer.sessionId))
        co_return std::nullopt;
    QList<MaterializedCommandAttachment> attachments = co_await steerAttachments(input, attachmentIds);
    if (!alive)
        throwReplyDispatchGone();
    // A remote environment's agent reads files over there: each attachment
    // is staged into it, in order, and named by its remote copy.
    if (!attachments.isEmpty() && m_services.runsRemotely && m_services.runsRemotely(input.steer.sessionId)) {
        // One file is staged at a time, and index is its place in the list. If a staging throws,
        // the exception leaves this coroutine before anything is sent to Codex.
        for (int index = 0; index < attachments.size(); ++index) {
            QCoro::Task<MaterializedCommandAttachment> staging = m_services.stageRemoteAttachment(
                input.steer.sessionId, attachments[index].attachmentId, input.steer.commandId, index, input.steer.leaseToken);
            const MaterializedCommandAttachment staged = co_await std::move(staging);
            if (!alive)
                throwReplyDispatchGone();
            // The id, path and hash change to the remote copy's; the file name and media type
            // stay, and the image test below still uses that media type.
            MaterializedCommandAttachment &attachment = attachments[index];
            attachment.attachmentId = staged.attachmentId;
            attachment.path = staged.path;
            attachment.sha256 = staged.sha256;
        }
    }
    const QString prompt = turn_prompt::turnPromptWithAttachments(text, attachments, true);
    // A cancel may have come during the awaits above. It is answered as interrupted, since an
    // empty result would read as input still to be delivered.
    if (m_host.isCancelled(input.steer.commandId))
        co_return steerInputCancelled();
    const QStringList images = attachmentPaths(attachments, true);
    const bool taken = co_await codex->steerSession(input.steer.sessionId, input.steer.commandId, images, prompt);
    if (!taken)
        co_return std::nullopt;
    co_return steeredInto("codex");
}

QCoro::Task<std::optional<ExecutionHostCommandOutcome>>
ReplySteering::steerOpenCodeTurn(HostSteerInput input, QString text, QStringList attachmentIds)
{
    const LifetimeToken alive = m_lifetime.token();
    // An unset callback counts as no binding. The lambda reads m_services through this, so after
    // an await it may be called only once alive has been checked.
    const auto bindingOf = [this](const QString &sessionId) {
        return m_services.openCodeBindingOf ? m_services.openCodeBindingOf(sessionId) : std::nullopt;
    };
    if (!bindingOf(input.steer.sessionId) || !m_host.state().activeCommands.contains(input.steer.sessionId))
        co_return std::nullopt;
    const QList<MaterializedCommandAttachment> attachments = co_await steerAttachments(input, attachmentIds);
    if (!alive)
        throwReplyDispatchGone();
    const QString model = input.steer.modelId;
    const QString source = input.steer.modelSource;
    // Tested ahead of the binding, so an input that was cancelled and also lost its binding is
    // reported as interrupted.
    if (m_host.isCancelled(input.steer.commandId))
        co_return steerInputCancelled();
    // The binding may have gone while the attachments came.
    const std::optional<OpenCodeHostBinding> binding = bindingOf(input.steer.sessionId);
    if (!binding)
        co_return std::nullopt;
    const QString prompt = turn_prompt::turnPromptWithAttachments(text, attachments, true);
    // Any source but "user_api" takes the cloud route: "user_api" gives deviceApi, an empty source
    // gives kelvraCloud.
    const QString routed =
        openCodeModelForRoute(model, source == u"user_api" ? AiModelRoute::deviceApi : AiModelRoute::kelvraCloud);
    const std::shared_ptr<OpenCodeApiClient> api = binding->api;
    const QStringList images = attachmentPaths(attachments, true);
    // No answer is read back here: returning without an exception counts as steered, and an
    // exception goes on to the caller, unlike in steerClaudeTurn.
    co_await api->sendPrompt(images, routed, binding->serverSessionId, prompt, false);
    co_return steeredInto("opencode");
}

QCoro::Task<std::optional<ExecutionHostCommandOutcome>>
ReplySteering::steerClaudeTurn(HostSteerInput input, QString text, QStringList attachmentIds)
{
    const LifetimeToken alive = m_lifetime.token();
    // A copy in the coroutine frame, so the function and what it captures last through the awaited
    // call.
    const auto steer = m_services.steerClaudeTurn ? m_services.steerClaudeTurn
                       : m_services.claude        ? claudeSteeringThrough(m_services.claude)
                                                  : nullptr;
    if (!steer)
        co_return std::nullopt;
    const QList<MaterializedCommandAttachment> attachments = co_await steerAttachments(input, attachmentIds);
    if (!alive)
        throwReplyDispatchGone();
    if (m_host.isCancelled(input.steer.commandId))
        co_return steerInputCancelled();
    bool taken = false;
    // Kept instead of handled in the catch, so that success and failure both pass the lifetime
    // check before m_host is used for logging.
    std::exception_ptr failure;
    try {
        const QString prompt = turn_prompt::turnPromptWithAttachments(text, attachments, true);
        QCoro::Task<bool> steering = steer(input.steer.sessionId, prompt, attachmentPaths(attachments, true),
                                           attachmentPaths(attachments, false));
        taken = co_await std::move(steering);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        throwReplyDispatchGone();
    if (failure) {
        // The input is not lost: it runs as a new reply instead.
        m_host.state().log(QStringLiteral("Claude steer failed command_id=") + input.steer.commandId
                           + QStringLiteral(" error=") + errorTextForm(failure));
        co_return std::nullopt;
    }
    if (!taken)
        co_return std::nullopt;
    co_return steeredInto("claude");
}

// The returned function shares ownership of claude, so it can be kept and called after the
// caller's own pointer is gone.
ClaudeTurnSteer ReplySteering::claudeSteeringThrough(std::shared_ptr<AcpReplyKernel> claude)
{
    return [claude](QString sessionId, QString prompt, QStringList imagePaths,
                    QStringList filePaths) -> QCoro::Task<bool> {
        const SessionScopedKernel::SessionKernelAction action =
            [sessionId, prompt, imagePaths, filePaths](SessionScopedKernel::KernelPointer kernel) -> QCoro::Task<bool> {
            // A kernel of another type gives false, which steerClaudeTurn turns into the empty
            // result, the same as a refused input.
            auto *adapter = dynamic_cast<ClaudeKernelAdapter *>(kernel.get());
            if (!adapter)
                co_return false;
            co_return co_await adapter->steerSession(sessionId, prompt, imagePaths, filePaths);
        };
        return claude->kernel().withActiveSessionKernel(sessionId, action);
    };
}
