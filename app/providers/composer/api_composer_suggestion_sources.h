#pragma once

#include "providers/composer/composer_suggestions.h"

class ApiService;
namespace api_routes {
class ReplyRuleRoutes;
}

// The cloud's installed-skills and effective-rules routes as the composer's
// candidate sources. Both must outlive this.
class ApiComposerSuggestionSources final : public ComposerSuggestionSources {
public:
    ApiComposerSuggestionSources(ApiService &api, api_routes::ReplyRuleRoutes &replyRules)
        : m_api(api)
        , m_replyRules(replyRules)
    {
    }

    QCoro::Task<Json> installedSkills() override;
    QCoro::Task<Json> effectiveReplyRules(QString scopeId) override;

private:
    ApiService &m_api;
    api_routes::ReplyRuleRoutes &m_replyRules;
};
