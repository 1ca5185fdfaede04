/*
 * Looks up or creates the component installer for a client's cloud address and account, and runs
 * an installation in two steps: the cloud call first, then the component its answer holds.
 */
#include "services/skills/skill_marketplace_install.h"

#include "services/cloud/api_service.h"
#include "services/cloud/routes/api_skill_routes.h"

#include <nlohmann/json.hpp>

SkillComponentInstallers::SkillComponentInstallers(SkillComponentServiceOptions options)
    : m_options(std::move(options))
{
}

SkillComponentInstallers::~SkillComponentInstallers() = default;

std::shared_ptr<SkillComponentService> SkillComponentInstallers::installerFor(ApiService &api)
{
    const QString key = api.baseUrl() + u'|' + api.accountCacheId();
    // The lookup inserts a null pointer for a new key, and filling it through the reference stores
    // the installer in the map.
    std::shared_ptr<SkillComponentService> &installer = m_installers[key];
    if (!installer)
        installer = std::make_shared<SkillComponentService>(api, m_options);
    return installer;
}

QCoro::Task<void> installSkillWithComponent(SkillComponentInstallers &installers, ApiService &api, QString skillId,
                                            qint64 priceMicro)
{
    // Taken before the first wait: the installers may be gone after it.
    const std::shared_ptr<SkillComponentService> installer = installers.installerFor(api);
    const Json answer = co_await api_routes::installSkill(api, skillId, priceMicro);
    const Json *component = json::member(answer, "component");
    // An answer without a component object is a complete success: the skill needs nothing
    // installed locally.
    if (!component || !component->is_object())
        co_return;
    co_await installer->ensureFromJson(*component);
}
