/*
 * Presents the process-wide Codex manager through the three interfaces the host and the reply
 * turns use. Turn, tool and approval calls go to the manager's adapter, which is fetched anew on
 * each call, while account refreshes and remote-session marks go to the manager itself. Thread ids
 * are the exception: they are read from the thread store. The object keeps no session state of its
 * own.
 */
#include "services/execution_host/replies/codex_reply_kernel.h"

#include "agent_kernel/codex/codex_kernel_adapter.h"
#include "agent_kernel/codex/codex_kernel_manager.h"
#include "agent_kernel/codex/codex_process_launcher.h"
#include "agent_kernel/codex/codex_thread_store.h"

CodexReplyKernel::CodexReplyKernel(CodexKernelManager &manager, std::shared_ptr<CodexThreadStore> threadStore)
    : m_manager(manager)
    , m_threadStore(std::move(threadStore))
{
}

AgentKernel &CodexReplyKernel::kernel()
{
    return m_manager.adapter();
}

QCoro::Task<QString> CodexReplyKernel::resolveExecutable()
{
    // The launcher is a local, so its task is awaited here instead of being returned; returning it
    // would destroy the launcher while the lookup could still be running.
    const CodexProcessLauncher launcher;
    co_return co_await launcher.resolveExecutable();
}

QCoro::Task<KernelAccountStatus> CodexReplyKernel::refreshAccount()
{
    return m_manager.refreshAccount();
}

QCoro::Task<QList<KernelModelOption>> CodexReplyKernel::listModels()
{
    return m_manager.adapter().listModels();
}

QCoro::Task<bool> CodexReplyKernel::interruptSession(QString sessionId)
{
    // Not a coroutine: the adapter's task is passed straight on, so nothing in this object is
    // touched once the call returns.
    return m_manager.adapter().interruptSession(std::move(sessionId));
}

QCoro::Task<void> CodexReplyKernel::forgetSession(QString sessionId)
{
    return m_manager.adapter().forgetSession(std::move(sessionId));
}

void CodexReplyKernel::registerDynamicToolHandler(const QString &sessionId, CodexDynamicToolHandler handler)
{
    m_manager.adapter().registerDynamicToolHandler(sessionId, std::move(handler));
}

void CodexReplyKernel::unregisterDynamicToolHandler(const QString &sessionId)
{
    m_manager.adapter().unregisterDynamicToolHandler(sessionId);
}

void CodexReplyKernel::beginRemoteSession(const QString &sessionId)
{
    m_manager.beginRemoteSession(sessionId);
}

void CodexReplyKernel::endRemoteSession(const QString &sessionId)
{
    m_manager.endRemoteSession(sessionId);
}

QCoro::Task<QString> CodexReplyKernel::threadIdFor(QString sessionId)
{
    // The local share keeps the store alive during the read, even if this object is destroyed
    // meanwhile.
    const std::shared_ptr<CodexThreadStore> store = m_threadStore;
    const std::optional<CodexThreadBinding> binding = co_await store->read(std::move(sessionId));
    // A session without a stored binding gives an empty string, not an error.
    co_return binding ? binding->threadId : QString();
}

bool CodexReplyKernel::isSessionWorking(const QString &sessionId)
{
    return m_manager.adapter().isSessionWorking(sessionId);
}

QCoro::Task<bool> CodexReplyKernel::steerSession(QString sessionId, QString commandId, QStringList imagePaths,
                                                 QString text)
{
    return m_manager.adapter().steerSession(std::move(sessionId), std::move(commandId), std::move(imagePaths),
                                            std::move(text));
}

Broadcast<KernelApprovalRequest> &CodexReplyKernel::approvalRequests()
{
    return m_manager.adapter().approvalRequests();
}

bool CodexReplyKernel::isRemoteSession(const QString &sessionId)
{
    return m_manager.isRemoteSession(sessionId);
}

QCoro::Task<void> CodexReplyKernel::respondToApproval(QString engineRequestKey, JsonObject response)
{
    return m_manager.adapter().respondToApproval(std::move(engineRequestKey), std::move(response));
}
