/*
 * Fetches the data behind the settings screens and saves it in the local caches. warm() turns a
 * call away when the account was refreshed recently, lets it wait on a run already under way, or
 * starts a new run. A new run starts its requests together, each wrapped in recordingFailure so
 * that awaiting it does not throw, and then notes the time and releases the waiters through the
 * shared Completer.
 */
#include "services/account_sync/settings_cache_warmup_service.h"

#include "core/clock.h"
#include "services/cloud/api_service.h"
#include "services/cloud/device_registry_service.h"
#include "services/cloud/routes/api_reply_rule_routes.h"
#include "services/cloud/routes/api_skill_routes.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <optional>

namespace {

const QString kWarmupComponent = QStringLiteral("settings_cache_warmup");

// Each request of a run, with the save that follows it: a failure is
// recorded and goes no further.
QCoro::Task<void> recordingFailure(AgentDiagnosticLogService &diagnostics, QString event, QCoro::Task<void> step)
{
    std::exception_ptr failure;
    try {
        co_await std::move(step);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        diagnostics.recordFailure(kWarmupComponent, event, failure);
}

QCoro::Task<void> warmReplyRules(api_routes::ReplyRuleRoutes &replyRules)
{
    // The routes keep the answer as their local copy themselves.
    co_await replyRules.getReplyRulesByScope();
}

// Account and token are copies taken when the run began, so the list is saved under the account it
// was asked for even if the client changes accounts meanwhile.
QCoro::Task<void> warmDevices(ApiService &api, DeviceRegistryService &devices, QString account, QString token)
{
    QList<AccountDevice> listed = co_await devices.listDevices(api.baseUrl(), token);
    co_await devices.saveCachedDevices(account, std::move(listed));
}

QCoro::Task<void> warmDiscovery(ApiService &api, SkillMarketplaceCacheSink &skills)
{
    Json response = co_await api_routes::getSkillDiscovery(api);
    // The request is made without naming a category, so its answer is filed under the one for all
    // skills.
    const QString category = QString::fromUtf16(api_routes::kAllSkillCategories);
    co_await skills.saveDiscovery(std::move(response), category);
}

QCoro::Task<void> warmInstalled(ApiService &api, SkillMarketplaceCacheSink &skills, QString account)
{
    Json response = co_await api_routes::getInstalledSkills(api);
    co_await skills.saveInstalled(account, std::move(response));
}

} // namespace

SettingsCacheWarmupService::SettingsCacheWarmupService(SettingsCacheWarmupServices services)
    : m_services(services)
{
}

SettingsCacheWarmupService::~SettingsCacheWarmupService() = default;

QCoro::Task<void> SettingsCacheWarmupService::warm(ApiService &api)
{
    const QString account = api.accountCacheId();
    if (account.isEmpty())
        co_return;
    const QString token = api.authToken().trimmed();
    if (token.isEmpty())
        co_return;
    const DateTime now = m_services.clock.now();
    // The interval counts from the end of the last run: after one that ended at 12:00:00, a call
    // at 12:01:59 returns and one at 12:02:00 starts a new run.
    if (const auto last = m_lastCompleted.constFind(account);
        last != m_lastCompleted.constEnd() && now.since(*last) < kMinimumInterval)
        co_return;
    if (const auto running = m_running.constFind(account); running != m_running.constEnd()) {
        // Copied because the run removes its map entry before it completes, which would leave the
        // iterator dangling across the await.
        const Completer<void> shared = running->done;
        co_await shared;
        co_return;
    }

    const Run run{++m_nextRunId, Completer<void>()};
    // Entered before the first request starts, with no await since the lookup above, so two calls
    // cannot both start a run for one account.
    m_running.insert(account, run);
    const LifetimeToken alive = m_lifetime.token();
    AgentDiagnosticLogService &diagnostics = m_services.diagnostics;
    // All start before any is awaited.
    QCoro::Task<void> replyRules = recordingFailure(diagnostics, QStringLiteral("reply_rules_failed"),
                                                    warmReplyRules(m_services.replyRules));
    QCoro::Task<void> devices = recordingFailure(diagnostics, QStringLiteral("devices_failed"),
                                                 warmDevices(api, m_services.devices, account, token));
    // Stay empty without a skills sink, and the awaits below then skip them.
    std::optional<QCoro::Task<void>> discovery;
    std::optional<QCoro::Task<void>> installed;
    if (SkillMarketplaceCacheSink *skills = m_services.skills) {
        discovery.emplace(recordingFailure(diagnostics, QStringLiteral("skill_discovery_failed"),
                                           warmDiscovery(api, *skills)));
        installed.emplace(recordingFailure(diagnostics, QStringLiteral("installed_skills_failed"),
                                           warmInstalled(api, *skills, account)));
    }
    // The tasks are already running, so the order of these awaits does not matter and the run
    // lasts about as long as its slowest request.
    co_await std::move(replyRules);
    co_await std::move(devices);
    if (discovery)
        co_await std::move(*discovery);
    if (installed)
        co_await std::move(*installed);
    // The maps are gone with the service, but the local copy of the Completer still releases the
    // callers that wait on it.
    if (!alive) {
        run.done.complete();
        co_return;
    }
    m_lastCompleted.insert(account, m_services.clock.now());
    // The id check keeps a run from removing an entry that belongs to another run.
    if (const auto current = m_running.constFind(account); current != m_running.constEnd() && current->id == run.id)
        m_running.remove(account);
    // Completed last, so a released caller that calls warm() again meets the noted time and not
    // the finished run.
    run.done.complete();
}
