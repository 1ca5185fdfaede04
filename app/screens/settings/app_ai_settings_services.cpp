/*
 * Gives the AI settings code one interface to four agent kernels, the cloud routes, the device
 * registry and the Codex runtime updater. Small adapter classes turn each kernel manager into an
 * AiSettingsKernel, and kernel() picks the one a caller asked for. Nearly all calls pass straight
 * through, so account state stays in the managers and the adapters hold only a reference to them.
 * Asynchronous calls hand back the task of the layer below. The runtime updater is optional, and
 * the methods that use it have an answer for its absence.
 */
#include "screens/settings/app_ai_settings_services.h"

#include "agent_kernel/antigravity/antigravity_kernel_adapter.h"
#include "agent_kernel/antigravity/antigravity_kernel_manager.h"
#include "agent_kernel/claude/claude_kernel_adapter.h"
#include "agent_kernel/claude/claude_kernel_manager.h"
#include "agent_kernel/codex/codex_kernel_adapter.h"
#include "agent_kernel/codex/codex_kernel_manager.h"
#include "agent_kernel/devin/devin_kernel_adapter.h"
#include "agent_kernel/devin/devin_kernel_manager.h"
#include "services/cloud/api_service.h"
#include "services/cloud/device_registry_service.h"
#include "services/cloud/routes/api_profile_routes.h"
#include "services/codex_runtime/codex_runtime_update_service.h"

#include <QtGui/QDesktopServices>

namespace {

// Stands apart from the ACP template because this manager's refresh takes no force flag and serves
// as the retry too. It overrides none of the key or base URL methods, so those keep whatever
// AiSettingsKernel gives them.
class CodexSettingsKernel final : public AiSettingsKernel {
public:
    explicit CodexSettingsKernel(CodexKernelManager &manager)
        : m_manager(manager)
    {
    }
    KernelAccountStatus accountStatus() const override { return m_manager.accountStatus(); }
    Broadcast<KernelAccountStatus> &accountStatuses() override { return m_manager.accountStatuses(); }
    QCoro::Task<KernelAccountStatus> initializeAccount() override { return m_manager.initializeAccount(); }
    // The Codex manager shares one read; there is no forced one.
    QCoro::Task<KernelAccountStatus> refreshAccount(bool) override { return m_manager.refreshAccount(); }
    // Retry and refresh are the same call here, whereas the ACP kernels have a separate
    // retryAccount() on their manager.
    QCoro::Task<KernelAccountStatus> retryAccount() override { return m_manager.refreshAccount(); }
    QCoro::Task<KernelLoginChallenge> startLogin() override { return m_manager.startLogin(); }
    QCoro::Task<void> logout() override { return m_manager.logout(); }
    void reportAccountError(const std::exception_ptr &error) override { m_manager.reportAccountError(error); }
    // Models come from the manager's adapter, not from the manager itself.
    QCoro::Task<QList<KernelModelOption>> listModels() override { return m_manager.adapter().listModels(); }

private:
    // Not owned: the manager must outlive this object and any task it has started.
    CodexKernelManager &m_manager;
};

// The ACP kernels share one manager type; their adapters differ in what
// they store.
template<typename Manager>
class AcpSettingsKernel : public AiSettingsKernel {
public:
    explicit AcpSettingsKernel(Manager &manager)
        : m_manager(manager)
    {
    }
    KernelAccountStatus accountStatus() const override { return m_manager.accountStatus(); }
    Broadcast<KernelAccountStatus> &accountStatuses() override { return m_manager.accountStatuses(); }
    QCoro::Task<KernelAccountStatus> initializeAccount() override { return m_manager.initializeAccount(); }
    QCoro::Task<KernelAccountStatus> refreshAccount(bool force) override { return m_manager.refreshAccount(force); }
    QCoro::Task<KernelAccountStatus> retryAccount() override { return m_manager.retryAccount(); }
    QCoro::Task<KernelLoginChallenge> startLogin() override { return m_manager.startLogin(); }
    QCoro::Task<void> logout() override { return m_manager.logout(); }
    void reportAccountError(const std::exception_ptr &error) override { m_manager.reportAccountError(error); }
    QCoro::Task<QList<KernelModelOption>> listModels() override { return m_manager.adapter().listModels(); }
    // Goes through the manager and yields an account status, unlike storeApiKey() in the
    // subclasses, which writes through the adapter and yields nothing.
    QCoro::Task<KernelAccountStatus> saveApiKey(QString key) override { return m_manager.saveApiKey(std::move(key)); }

protected:
    // Protected so that the subclasses can reach the adapter for the values only their kernel
    // stores. Not owned, so the manager must live longer.
    Manager &m_manager;
};

// Adds reading and storing the key on top of the shared account calls.
class DevinSettingsKernel final : public AcpSettingsKernel<DevinKernelManager> {
public:
    using AcpSettingsKernel::AcpSettingsKernel;
    QCoro::Task<QString> readApiKey() override { return m_manager.adapter().readApiKey(); }
    // Despite the similar name, this calls the adapter's saveApiKey(), not the manager's, so the
    // caller gets no new account status from it.
    QCoro::Task<void> storeApiKey(QString key) override { return m_manager.adapter().saveApiKey(std::move(key)); }
};

// Has the same key access as Devin and also a stored base URL, which is read and saved through the
// adapter.
class ClaudeSettingsKernel final : public AcpSettingsKernel<ClaudeKernelManager> {
public:
    using AcpSettingsKernel::AcpSettingsKernel;
    QCoro::Task<QString> readApiKey() override { return m_manager.adapter().readApiKey(); }
    QCoro::Task<void> storeApiKey(QString key) override { return m_manager.adapter().saveApiKey(std::move(key)); }
    QCoro::Task<QString> readBaseUrl() override { return m_manager.adapter().readBaseUrl(); }
    QCoro::Task<void> saveBaseUrl(QString url) override { return m_manager.adapter().saveBaseUrl(std::move(url)); }
};

using AntigravitySettingsKernel = AcpSettingsKernel<AntigravityKernelManager>;

// The co_return makes this a coroutine, so calling it produces a real task that finishes without
// doing any work. checkRuntimeNow() needs one to return, as it is a plain function.
QCoro::Task<void> noRuntimeCheck()
{
    co_return;
}

} // namespace

// The adapters are built from the parameter rather than from m_parts, so the order in which the
// members are declared doesn't matter.
AppAiSettingsServices::AppAiSettingsServices(AppAiSettingsServiceParts parts)
    : m_parts(parts)
    , m_codex(std::make_unique<CodexSettingsKernel>(parts.codex))
    , m_devin(std::make_unique<DevinSettingsKernel>(parts.devin))
    , m_claude(std::make_unique<ClaudeSettingsKernel>(parts.claude))
    , m_antigravity(std::make_unique<AntigravitySettingsKernel>(parts.antigravity))
{
}

AppAiSettingsServices::~AppAiSettingsServices() = default;

// The returned reference belongs to this object and is valid only as long as it lives.
AiSettingsKernel &AppAiSettingsServices::kernel(AiKernel kernel)
{
    switch (kernel) {
    case AiKernel::codex:
        return *m_codex;
    case AiKernel::devin:
        return *m_devin;
    case AiKernel::claudeCode:
        return *m_claude;
    // Catches every value not named above, not just Antigravity. A new AiKernel value needs its
    // own case, or it will silently get the Antigravity adapter.
    default:
        return *m_antigravity;
    }
}

QString AppAiSettingsServices::authToken() const
{
    return m_parts.api.authToken();
}

QString AppAiSettingsServices::deviceId()
{
    return m_parts.devices.deviceId();
}

QCoro::Task<QStringList> AppAiSettingsServices::getToviraModels()
{
    return api_routes::getToviraModels(m_parts.api);
}

QCoro::Task<AccountAgentDefaultState> AppAiSettingsServices::getAccountAgentDefault()
{
    return api_routes::getAccountAgentDefault(m_parts.api);
}

// An empty revision is passed on as it is; nothing is filled in here.
QCoro::Task<AccountAgentDefaultState> AppAiSettingsServices::updateAccountAgentDefault(
    AiKernel kernel, QString modelSource, QString modelId, QString reasoningEffort, std::optional<qint64> revision)
{
    return api_routes::updateAccountAgentDefault(m_parts.api, kernel, std::move(modelSource), std::move(modelId),
                                                 std::move(reasoningEffort), revision);
}

QCoro::Task<void> AppAiSettingsServices::upsertWorkerKernelCatalog(QString workerId, AiKernel kernel,
                                                                   QString authState, QList<KernelModelOption> models)
{
    return api_routes::upsertWorkerKernelCatalog(m_parts.api, std::move(workerId), kernel, std::move(authState),
                                                 std::move(models));
}

// Null when there is no updater, so callers must test the pointer before subscribing.
Broadcast<CodexRuntimeUpdateSnapshot> *AppAiSettingsServices::runtimeUpdates()
{
    return m_parts.runtimeUpdater ? &m_parts.runtimeUpdater->changes() : nullptr;
}

// Without an updater this is a default-constructed snapshot, so callers need no null check here.
CodexRuntimeUpdateSnapshot AppAiSettingsServices::runtimeSnapshot() const
{
    return m_parts.runtimeUpdater ? m_parts.runtimeUpdater->snapshot() : CodexRuntimeUpdateSnapshot{};
}

QCoro::Task<void> AppAiSettingsServices::checkRuntimeNow()
{
    // The caller can await the result either way; without an updater the task is simply already
    // done.
    if (!m_parts.runtimeUpdater)
        return noRuntimeCheck();
    return m_parts.runtimeUpdater->checkNow(true);
}

bool AppAiSettingsServices::openUrl(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https") && scheme != QLatin1String("mailto"))
        return false;
    return QDesktopServices::openUrl(url);
}
