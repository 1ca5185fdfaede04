#pragma once

#include <functional>

class AccountSessionRepository;
class ApiService;
class Clock;
class SkillComponentInstallers;
class SkillMarketplaceCache;
namespace api_routes {
class ReplyRuleRoutes;
}

// What the reply-rules and skill marketplace pages use of the process;
// nothing of it is owned here.
struct SkillPagesServices {
    ApiService &api;
    const Clock &clock;
    api_routes::ReplyRuleRoutes &replyRules;
    SkillMarketplaceCache &marketplaceCache;
    SkillComponentInstallers &installers;
    // True when the selected model comes from the user's own endpoint.
    std::function<bool()> userEndpointSelected;
    // The signed-in account's session list; null while signed out.
    std::function<AccountSessionRepository *()> sessions;
};
