/*
 * Wires the Devin, Claude Code and Antigravity adapters into a session-scoped kernel and forwards
 * a host's calls to it. The factory built here gives a chat session an adapter with its own
 * environment and its own binding store; the static binding calls build an equal store from the
 * same kind and session id, so both sides meet in the preferences without sharing an object.
 * Remote-session marks go to the account manager if there is one, else to a local set. Account and
 * model calls run the supplied functions, and approvals, interrupts and stops go straight to the
 * session-scoped kernel.
 */
#include "services/execution_host/replies/acp_reply_kernel.h"

#include "agent_kernel/acp/shared_preferences_devin_session_store.h"
#include "agent_kernel/antigravity/antigravity_kernel_adapter.h"
#include "agent_kernel/claude/claude_kernel_adapter.h"
#include "agent_kernel/devin/devin_kernel_adapter.h"
#include "agent_kernel/kernel_account_manager.h"
#include "core/errors.h"

namespace {

// Adapter, removal and lookup all get their store here, so they agree on the key. A caller that
// built the key another way would miss the binding the adapter uses.
std::shared_ptr<SharedPreferencesDevinSessionStore> scopedStore(PreferenceStore &preferences, AiKernel kind,
                                                                const QString &sessionId)
{
    return std::make_shared<SharedPreferencesDevinSessionStore>(
        preferences, SharedPreferencesDevinSessionStore::sessionScopedKey(kind, sessionId));
}

// The returned function holds its own copy of the services struct, but that copies only pointers:
// the objects behind them are used whenever a session's adapter is made.
SessionScopedKernel::SessionKernelFactory adapterFactory(AiKernel kind, AcpSessionKernelServices services)
{
    return [kind, services](QString sessionId) -> SessionScopedKernel::KernelPointer {
        // The environment gets the trimmed id while the store gets the id as passed: " s1 " gives
        // the process "s1", but the key is made from " s1 ".
        const EnvironmentMap environment = AcpReplyKernel::sessionProcessEnvironment(sessionId);
        const std::shared_ptr<DevinSessionStore> store = scopedStore(*services.preferences, kind, sessionId);
        switch (kind) {
        case AiKernel::devin: {
            DevinProcessLauncher launcher;
            launcher.extraEnvironment = environment;
            launcher.permissionMode = QStringLiteral("dangerous");
            return std::make_shared<DevinKernelAdapter>(
                *services.diagnostics, *services.credentials, store,
                DevinKernelAdapterOptions{.launcher = launcher, .clock = services.clock});
        }
        case AiKernel::claudeCode: {
            ClaudeProcessLauncher launcher;
            launcher.extraEnvironment = environment;
            ClaudeKernelAdapterOptions options;
            options.launcher = launcher;
            options.clock = services.clock;
            return std::make_shared<ClaudeKernelAdapter>(*services.diagnostics, *services.credentials,
                                                         *services.preferences, store, std::move(options));
        }
        case AiKernel::antigravity: {
            AntigravityProcessLauncher launcher;
            launcher.extraEnvironment = environment;
            // The launcher and the adapter options receive the same clock, so a clock passed in by
            // the caller governs both.
            launcher.clock = services.clock;
            return std::make_shared<AntigravityKernelAdapter>(
                *services.diagnostics, *services.credentials, store,
                AntigravityKernelAdapterOptions{.launcher = launcher, .clock = services.clock});
        }
        // These kinds leave the switch and reach the throw. With no default case, a compiler that
        // warns about unhandled enumerators can point here when a kind is added.
        case AiKernel::kelvra:
        case AiKernel::codex:
            break;
        }
        throw ArgumentError(QStringLiteral("kernel: not an ACP kernel"));
    };
}

} // namespace

// The kernel must not be null, as the forwarding methods dereference it unchecked; the manager may
// be null.
AcpReplyKernel::AcpReplyKernel(AiKernel kind, std::shared_ptr<SessionScopedKernel> kernel,
                               KernelAccountManager *manager, AcpKernelAccount account)
    : m_kind(kind)
    , m_kernel(std::move(kernel))
    , m_manager(manager)
    , m_account(std::move(account))
{
}

std::shared_ptr<SessionScopedKernel> AcpReplyKernel::makeSessionScopedKernel(AiKernel kind,
                                                                             std::shared_ptr<AgentKernel> base,
                                                                             AcpSessionKernelServices services)
{
    // Refuses a wrong kind while the host is being wired, rather than when the first session asks
    // for its adapter. A new ACP kind must be added both here and in the factory's switch.
    if (kind != AiKernel::devin && kind != AiKernel::claudeCode && kind != AiKernel::antigravity)
        throw ArgumentError(QStringLiteral("kernel: not an ACP kernel"));
    PreferenceStore *preferences = services.preferences;
    SessionScopedKernel::DisposeKernel dispose = [](SessionScopedKernel::KernelPointer kernel) {
        return kernel->dispose();
    };
    SessionScopedKernel::ForgetSession forget = [](SessionScopedKernel::KernelPointer kernel, QString sessionId) {
        return kernel->forgetSession(std::move(sessionId));
    };
    SessionScopedKernel::RemoveBinding remove = [preferences, kind](QString sessionId) {
        return removeScopedBinding(*preferences, kind, std::move(sessionId));
    };
    // Diagnostics is dereferenced right here, so it must be set already; credentials and
    // preferences are first dereferenced when an adapter is made or a binding removed.
    return std::make_shared<SessionScopedKernel>(std::move(base), adapterFactory(kind, services), std::move(dispose),
                                                 std::move(forget), std::move(remove), *services.diagnostics);
}

// The id is taken by value and the store is a local, so both last while the removal is suspended;
// the preferences are only referenced and must outlive the task.
QCoro::Task<void> AcpReplyKernel::removeScopedBinding(PreferenceStore &preferences, AiKernel kind, QString sessionId)
{
    const std::shared_ptr<SharedPreferencesDevinSessionStore> store = scopedStore(preferences, kind, sessionId);
    co_await store->remove(sessionId);
}

QCoro::Task<QString> AcpReplyKernel::storedAcpSessionId(PreferenceStore &preferences, AiKernel kind,
                                                        QString sessionId)
{
    // Read from the preferences each time, not from a live kernel.
    const std::shared_ptr<SharedPreferencesDevinSessionStore> store = scopedStore(preferences, kind, sessionId);
    const std::optional<DevinSessionBinding> binding = co_await store->read(sessionId);
    co_return binding ? binding->acpSessionId : QString();
}

EnvironmentMap AcpReplyKernel::sessionProcessEnvironment(const QString &sessionId)
{
    return {{QStringLiteral("TOVIRA_SESSION_ID"), sessionId.trimmed()}};
}

// Begin, end and query test the same pointer, which is set only at construction, so a mark is
// always looked up where it was put. The local set does not count: two begins followed by one end
// leave the session unmarked.
void AcpReplyKernel::beginRemoteSession(const QString &sessionId)
{
    if (m_manager)
        m_manager->beginRemoteSession(sessionId);
    else
        m_remoteSessions.insert(sessionId);
}

void AcpReplyKernel::endRemoteSession(const QString &sessionId)
{
    if (m_manager)
        m_manager->endRemoteSession(sessionId);
    else
        m_remoteSessions.remove(sessionId);
}

bool AcpReplyKernel::isRemoteSession(const QString &sessionId)
{
    return m_manager ? m_manager->isRemoteSession(sessionId) : m_remoteSessions.contains(sessionId);
}

Broadcast<KernelApprovalRequest> &AcpReplyKernel::approvalRequests()
{
    return m_kernel->approvalRequests();
}

QCoro::Task<void> AcpReplyKernel::respondToApproval(QString engineRequestKey, JsonObject response)
{
    return m_kernel->respondToApproval(std::move(engineRequestKey), std::move(response));
}

QCoro::Task<KernelAccountStatus> AcpReplyKernel::refreshAccount()
{
    if (!m_account.refreshAccount)
        co_return KernelAccountStatus{};
    // The function is copied into the coroutine so that its captures stay alive while the call is
    // suspended, even if this object goes away meanwhile.
    const std::function<QCoro::Task<KernelAccountStatus>()> refresh = m_account.refreshAccount;
    co_return co_await refresh();
}

QCoro::Task<QList<KernelModelOption>> AcpReplyKernel::listModels()
{
    if (!m_account.listModels)
        co_return QList<KernelModelOption>{};
    // Copied for the same reason as in refreshAccount; a call through the member would depend on
    // this object outliving the wait.
    const std::function<QCoro::Task<QList<KernelModelOption>>()> list = m_account.listModels;
    co_return co_await list();
}

QCoro::Task<void> AcpReplyKernel::interruptTurn(QString threadId, QString turnId)
{
    return m_kernel->interruptTurn(std::move(threadId), std::move(turnId));
}

// Touches only the kernel: remote-session marks stay until endRemoteSession is called for them.
QCoro::Task<void> AcpReplyKernel::stopRuntimes()
{
    return m_kernel->stopRuntimes();
}
