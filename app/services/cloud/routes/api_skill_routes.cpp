/*
 * Maps skill, creator and billing calls to cloud requests. Except for getBillingTransactions,
 * which filters its answer, the functions are not coroutines: they build the whole request, start
 * it and hand on the task they get. Calls without a result go through sendForSuccess, so a refusal
 * still raises when the task is awaited. The optional category filter is shared through
 * addCategory.
 */
#include "services/cloud/routes/api_skill_routes.h"

#include "core/errors.h"
#include "services/cloud/api_request.h"
#include "services/cloud/api_service.h"
#include "services/cloud/routes/api_route.h"

#include <nlohmann/json.hpp>

namespace api_routes {

namespace {

using namespace std::chrono_literals;
using Query = QList<std::pair<QString, QString>>;

// Adds nothing for a blank category or for kAllSkillCategories, so the request then carries no
// filter. The text is trimmed before the comparison, so spaces around either don't turn it into a
// filter.
void addCategory(Query &query, const QString &category)
{
    const QString trimmed = category.trimmed();
    if (!trimmed.isEmpty() && trimmed != QStringView(kAllSkillCategories))
        query.push_back({QStringLiteral("category"), trimmed});
}

// For the id "a" and "install" this gives api/skills/a/install, which installSkill posts to and
// uninstallSkill deletes; setSkillEnabled patches "installation" instead. The id is used as given,
// without trimming.
QStringList skillsPath(const QString &skillId, const QString &last)
{
    return {QStringLiteral("api"), QStringLiteral("skills"), skillId, last};
}

} // namespace

QCoro::Task<Json> getInstalledSkills(ApiService &api)
{
    return api.send(routeRequest("GET", {QStringLiteral("api"), QStringLiteral("skills"), QStringLiteral("installed")}, 15s));
}

QCoro::Task<Json> getSkillDiscovery(ApiService &api, QString category)
{
    ApiRequest discovery = routeRequest("GET", {QStringLiteral("api"), QStringLiteral("skills"), QStringLiteral("discovery")}, 15s);
    addCategory(discovery.query, category);
    // This function is not a coroutine, so its locals end at this return, possibly before the
    // answer arrives. The request is therefore moved into the call, with the query already
    // complete.
    return api.send(std::move(discovery));
}

QCoro::Task<Json> getSkillMarket(ApiService &api, QString category, QString searchText)
{
    ApiRequest market = routeRequest("GET", {QStringLiteral("api"), QStringLiteral("skills"), QStringLiteral("market")}, 15s);
    const QString text = searchText.trimmed();
    // A blank search sends no "q" at all, so the market is then narrowed by the category alone, if
    // there is one.
    if (!text.isEmpty())
        market.query.push_back({QStringLiteral("q"), text});
    addCategory(market.query, category);
    return api.send(std::move(market));
}

QCoro::Task<Json> getSkillRankings(ApiService &api, QString category, QString period)
{
    ApiRequest rankings = routeRequest("GET", {QStringLiteral("api"), QStringLiteral("skills"), QStringLiteral("rankings")}, 15s);
    // Sent even when blank, unlike the category, so the caller has to choose a period.
    rankings.query.push_back({QStringLiteral("period"), period.trimmed()});
    addCategory(rankings.query, category);
    return api.send(std::move(rankings));
}

QCoro::Task<Json> installSkill(ApiService &api, QString skillId, qint64 maxPriceMicro)
{
    Json body = Json::object();
    // Only passed on: nothing here compares the number with a price.
    body["max_price_micro"] = maxPriceMicro;
    return api.send(routeRequest("POST", skillsPath(skillId, QStringLiteral("install")), body, 15s));
}

QCoro::Task<void> uninstallSkill(ApiService &api, QString skillId)
{
    return sendForSuccess(api, routeRequest("DELETE", skillsPath(skillId, QStringLiteral("install")), 15s));
}

QCoro::Task<void> setSkillEnabled(ApiService &api, QString skillId, bool enabled)
{
    Json body = Json::object();
    // One request serves both directions. It states the wanted value instead of toggling, so a
    // repeated call asks for the same state again.
    body["enabled"] = enabled;
    return sendForSuccess(api, routeRequest("PATCH", skillsPath(skillId, QStringLiteral("installation")), body, 15s));
}

QCoro::Task<Json> getCreatorSkills(ApiService &api)
{
    return api.send(routeRequest("GET", {QStringLiteral("api"), QStringLiteral("creator"), QStringLiteral("skills")}, 15s));
}

QCoro::Task<Json> getCreatorFinance(ApiService &api)
{
    return api.send(routeRequest("GET", {QStringLiteral("api"), QStringLiteral("creator"), QStringLiteral("finance")}, 10s));
}

QCoro::Task<void> createCreatorPayout(ApiService &api, qint64 amountMicro)
{
    Json body = Json::object();
    body["amount_micro"] = amountMicro;
    return sendForSuccess(
        api, routeRequest("POST", {QStringLiteral("api"), QStringLiteral("creator"), QStringLiteral("payouts")}, body, 15s));
}

QCoro::Task<void> updateCreatorPayoutAccount(ApiService &api, JsonObject details)
{
    Json body = Json::object();
    // The details are nested under one key, which is sent even when they are empty.
    body["details"] = details.json();
    return sendForSuccess(
        api,
        routeRequest("PUT", {QStringLiteral("api"), QStringLiteral("creator"), QStringLiteral("payout-account")}, body, 15s));
}

QCoro::Task<Json> createSkillCreationSession(ApiService &api)
{
    // Json::object() makes the body {}; a default-constructed Json would go out as null.
    return api.send(routeRequest("POST", {QStringLiteral("api"), QStringLiteral("creator"), QStringLiteral("sessions")}, Json::object(), 15s));
}

QCoro::Task<void> createSkill(ApiService &api, SkillDraft draft)
{
    // Every field of the draft is sent, blank ones included and without trimming, so any tidying
    // has to be done by the caller.
    Json body = Json::object();
    body["name"] = json::fromString(draft.name);
    body["summary"] = json::fromString(draft.summary);
    body["category"] = json::fromString(draft.category);
    body["source_url"] = json::fromString(draft.sourceUrl);
    body["license_spdx"] = json::fromString(draft.licenseSpdx);
    body["license_url"] = json::fromString(draft.licenseUrl);
    body["attribution"] = json::fromString(draft.attribution);
    body["content"] = json::fromString(draft.content);
    body["trigger_keywords"] = json::fromStringList(draft.triggerKeywords);
    body["price_micro"] = draft.priceMicro;
    return sendForSuccess(
        api, routeRequest("POST", {QStringLiteral("api"), QStringLiteral("creator"), QStringLiteral("skills")}, body, 20s));
}

QCoro::Task<void> submitSkill(ApiService &api, QString skillId)
{
    const QStringList path{QStringLiteral("api"), QStringLiteral("creator"), QStringLiteral("skills"), skillId,
                           QStringLiteral("submit")};
    // Goes out without a body, since the path alone names the skill.
    return sendForSuccess(api, routeRequest("POST", path, 15s));
}

QCoro::Task<Json> getBillingBalance(ApiService &api)
{
    return api.send(routeRequest("GET", {QStringLiteral("api"), QStringLiteral("billing"), QStringLiteral("balance")}, 10s));
}

QCoro::Task<QList<JsonObject>> getBillingTransactions(ApiService &api)
{
    ApiRequest transactions =
        routeRequest("GET", {QStringLiteral("api"), QStringLiteral("billing"), QStringLiteral("transactions")}, 10s);
    const Json answer = co_await api.send(std::move(transactions));
    QList<JsonObject> result;
    const auto list = answer.find("transactions");
    // A missing or null list means no transactions; find also gives end() when the answer is not
    // an object. Any other type raises below, where forEachObject would quietly give an empty
    // result: {"transactions": null} returns an empty list, {"transactions": {}} a FormatError.
    if (list == answer.end() || list->is_null())
        co_return result;
    if (!list->is_array())
        throw FormatError(QStringLiteral("transactions is not a list"));
    for (const Json &element : *list) {
        // Elements that are not objects are dropped without an error, so a list of an object, the
        // number 5 and another object gives two entries, in their order.
        if (element.is_object())
            result.push_back(JsonObject(element));
    }
    co_return result;
}

} // namespace api_routes
