/*
 * Runs the process root and starts or stops background work as the signed-in account changes. The
 * constructor subscribes to accountChanged, and handleAccountChanged turns each account, or null
 * for none, into detached tasks through startInBackground. Those tasks carry a token of
 * m_lifetime, so ending that lifetime tells them that the objects they point at may be going.
 * stop() and the destructor both end the lifetime and the subscription before the context is
 * stopped or destroyed.
 */
#include "main/program_roots.h"

#include "agent_kernel/codex/codex_kernel_adapter.h"
#include "agent_kernel/claude/claude_kernel_manager.h"
#include "agent_kernel/codex/codex_kernel_manager.h"
#include "agent_kernel/devin/devin_kernel_manager.h"
#include "agent_kernel/kernel_account.h"
#include "core/error_type_name.h"
#include "main/account_context.h"
#include "services/cloud/auth_service.h"
#include "services/cloud/push_notification_service.h"
#include "services/diagnostics/client_diagnostic_upload_service.h"
#include "services/diagnostics/detached_task.h"
#include "services/execution_host/opencode_execution_host_service.h"
#include "services/settings/model_preferences_service.h"

#include <QtCore/QDebug>

namespace {

// Refreshes the stored Codex model catalogue when the Codex account is
// signed in. The stored catalogue stays as it was on any failure.
QCoro::Task<void> preloadCodexModelCatalog(CodexKernelManager *codex, ModelPreferencesService *preferences,
                                           LifetimeToken alive)
{
    // Both pointers are borrowed, so the token is tested after each co_await and before either is
    // used again. An empty list returns early too, which keeps an empty answer from being merged
    // into the stored models.
    try {
        const KernelAccountStatus status = co_await codex->initializeAccount();
        if (!alive || status.state != KernelAccountState::signedIn)
            co_return;
        const QList<KernelModelOption> models = co_await codex->adapter().listModels();
        if (!alive || models.isEmpty())
            co_return;
        preferences->mergeCodexModelOptions(models);
    } catch (...) {
        qWarning().noquote() << QStringLiteral("[codex] model catalog preload failed: ") + currentErrorTypeName();
    }
}

// A kernel's first account check; its manager publishes the status, and a
// failure leaves the manager's status as it was.
QCoro::Task<void> initializeKernelAccount(QCoro::Task<KernelAccountStatus> initializing)
{
    // The status is dropped to turn the task into the Task<void> that startInBackground takes; an
    // exception still passes through to be logged.
    co_await std::move(initializing);
}

} // namespace

ProgramRoots::ProgramRoots(AppContextOptions options)
    : m_context(std::make_unique<AppContext>(std::move(options)))
{
    m_accountChanges =
        m_context->accountChanged().listen([this](AccountContext *const &account) { handleAccountChanged(account); });
}

ProgramRoots::~ProgramRoots()
{
    m_lifetime.reset();
    m_accountChanges = {};
}

QCoro::Task<void> ProgramRoots::start()
{
    // Taken before the wait: this object may be gone when the context has started, and then
    // m_context must not be read.
    const LifetimeToken alive = m_lifetime->token();
    co_await m_context->start();
    if (!alive)
        co_return;
    OpenCodeExecutionHostService &host = m_context->executionHost();
    if (host.state().config.isCloudMachine())
        startInBackground("execution_host_start_failed", host.start());
}

QCoro::Task<void> ProgramRoots::stop()
{
    // The subscription goes first, as handleAccountChanged dereferences m_lifetime without a test.
    // This is no coroutine, so both resets happen at the call, before the context's stop task is
    // even created.
    m_accountChanges = {};
    m_lifetime.reset();
    return m_context->stop();
}

void ProgramRoots::handleAccountChanged(AccountContext *account)
{
    OpenCodeExecutionHostService &host = m_context->executionHost();
    if (host.state().config.isCloudMachine())
        return;
    if (!account) {
        startInBackground("execution_host_stop_failed", host.stop());
        return;
    }
    startInBackground("account_start_failed", account->start());
    // A failed push registration is only logged; the next sign-in registers again.
    startInBackground("push_sync_failed", m_context->push().syncForAuthenticatedAccount(m_context->auth().token()));
    startInBackground("execution_host_start_failed", host.start());
    m_context->diagnosticUploader().wake();
    startInBackground("codex_preload_failed",
                      preloadCodexModelCatalog(&m_context->codex(), &m_context->modelPreferences(),
                                               m_lifetime->token()));
    startInBackground("devin_account_init_failed", initializeKernelAccount(m_context->devin().initializeAccount()));
    startInBackground("claude_account_init_failed", initializeKernelAccount(m_context->claude().initializeAccount()));
}

void ProgramRoots::startInBackground(const char *event, QCoro::Task<void> task)
{
    // After stop() the optional is empty and there is no token to bind the task to.
    if (!m_lifetime)
        return;
    startDetached(m_context->diagnosticLog(), m_lifetime->token(), QStringLiteral("main"),
                  QString::fromLatin1(event), std::move(task));
}
