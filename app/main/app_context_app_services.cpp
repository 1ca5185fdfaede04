/*
 * Puts the composition root's services behind the application root's interface: most calls are
 * handed straight to a service of the context, which is held by reference and so has to outlive
 * this object. Sign-in changes travel the other way, from the account service's signal to a fresh
 * state published to subscribers. Work begun on resume is detached, tied to this object's lifetime
 * token.
 */
#include "main/app_context_app_services.h"

#include "agent_kernel/codex/codex_kernel_manager.h"
#include "agent_kernel/kernel_account.h"
#include "main/app_context.h"
#include "services/account_sync/account_sync_coordinator.h"
#include "services/cloud/auth_service.h"
#include "services/cloud/device_registry_service.h"
#include "services/cloud/push_notification_service.h"
#include "services/codex_runtime/codex_runtime_update_service.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/diagnostics/client_diagnostic_upload_service.h"
#include "services/diagnostics/detached_task.h"
#include "services/execution_host/opencode_execution_host_service.h"
#include "services/settings/general_settings_service.h"

namespace {

// Drops the status so that the refresh can be detached as a task without a result; an exception
// still passes through the await.
QCoro::Task<void> discardCodexStatus(QCoro::Task<KernelAccountStatus> refresh)
{
    co_await std::move(refresh);
}

} // namespace


AppContextAppServices::AppContextAppServices(AppContext &context, Quit quit)
    : m_context(context)
    , m_quit(std::move(quit))
{
    // The context object is the account service, not this object, so Qt does not end the
    // connection when this object goes; the destructor has to, because the lambda captures this.
    m_authConnection = QObject::connect(&m_context.auth(), &AuthService::changed, &m_context.auth(),
                                        [this] { m_signInChanged.publish(signInState()); });
}

AppContextAppServices::~AppContextAppServices()
{
    // Ended before any member is destroyed, so detached work holding a token can tell that this
    // object is going.
    m_lifetime.reset();
    QObject::disconnect(m_authConnection);
}

AppSignInState AppContextAppServices::signInState() const
{
    const AuthService &auth = m_context.auth();
    AppSignInState state;
    state.loaded = auth.isLoaded();
    state.signedIn = auth.isLoggedIn();
    state.restorable = auth.hasRestorableSession();
    state.email = auth.email();
    state.credentialLoadFailed = auth.credentialLoadFailed();
    return state;
}

QCoro::Task<void> AppContextAppServices::registerCurrentDevice()
{
    // Not a coroutine: the token is read at the call, before the returned task is awaited.
    return m_context.devices().registerCurrentDevice(m_context.auth().token());
}

QCoro::Task<void> AppContextAppServices::logout()
{
    return m_context.auth().logout();
}

bool AppContextAppServices::minimizeToTrayEnabled() const
{
    return m_context.generalSettings().minimizeToTrayEnabled();
}

QCoro::Task<void> AppContextAppServices::startExecutionHost()
{
    return m_context.executionHost().start();
}

QCoro::Task<void> AppContextAppServices::stopForQuit()
{
    return m_quit.stop();
}

void AppContextAppServices::exitProcess(int code)
{
    m_quit.exit(code);
}

void AppContextAppServices::wakeAccountSync()
{
    // With nobody signed in, or between two accounts, there is no context and the wake is dropped.
    if (AccountContext *account = m_context.account())
        account->sync().wake();
}

QCoro::Task<void> AppContextAppServices::resumeReactions()
{
    // Each reaction runs on by itself under its service's own guard; none
    // waits for another.
    AgentDiagnosticLogService &log = m_context.diagnosticLog();
    const LifetimeToken alive = m_lifetime->token();
    if (AccountContext *account = m_context.account())
        account->sync().wake();
    startDetached(log, alive, QStringLiteral("app"), QStringLiteral("push_replay_failed"),
                  m_context.push().replayPendingHints());
    m_context.diagnosticUploader().wake();
    if (!m_context.executionHost().state().config.isCloudMachine())
        startDetached(log, alive, QStringLiteral("app"), QStringLiteral("codex_refresh_failed"),
                      discardCodexStatus(m_context.codex().refreshAccount()));
    startDetached(log, alive, QStringLiteral("app"), QStringLiteral("codex_runtime_check_failed"),
                  m_context.codexRuntimeUpdater().checkNow(false));
    // Makes this a coroutine; it completes once the reactions are started, not when they end.
    co_return;
}

void AppContextAppServices::recordIgnoredFailure(const QString &event, std::exception_ptr failure)
{
    m_context.diagnosticLog().recordFailure(QStringLiteral("app"), event, failure);
}
