/*
 * Hands the composer's two lookups on to the cloud, one through the API service and one through
 * the reply-rule routes, and returns their JSON unchanged.
 */
#include "providers/composer/api_composer_suggestion_sources.h"

#include "services/cloud/routes/api_reply_rule_routes.h"
#include "services/cloud/routes/api_skill_routes.h"

#include <nlohmann/json.hpp>

QCoro::Task<Json> ApiComposerSuggestionSources::installedSkills()
{
    co_return co_await api_routes::getInstalledSkills(m_api);
}

QCoro::Task<Json> ApiComposerSuggestionSources::effectiveReplyRules(QString scopeId)
{
    co_return co_await m_replyRules.getEffectiveReplyRules(std::move(scopeId));
}
