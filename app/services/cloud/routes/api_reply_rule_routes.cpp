/*
 * Reads and saves reply rules through the cloud and keeps a copy per account on the device to fall
 * back on. A read stores a usable 200 answer; otherwise it gives the stored copy or an empty
 * document, and the "status" member tells the caller which one it got. A save that the cloud
 * neither takes nor refuses for sign-in is kept locally under a fallback status, and a later scope
 * read with a user token offers it again before reading. Scope reads with the same key go through
 * one shared flight.
 */
#include "services/cloud/routes/api_reply_rule_routes.h"

#include "core/clock.h"
#include "core/errors.h"
#include "core/lifetime.h"
#include "core/single_flight.h"
#include "services/account_sync/account_snapshot_store.h"
#include "services/cloud/api_request_exception.h"
#include "services/cloud/api_service.h"
#include "services/cloud/routes/api_route.h"
#include "services/skills/reply_rules_store.h"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>

namespace api_routes {

namespace {

using namespace std::chrono_literals;

ReplyRulesStore localCopy(ApiService &api, AccountSnapshotStorage &storage, const QString &entryId)
{
    return ReplyRulesStore(storage, api.clock(), api.accountCacheId(), entryId);
}

// Has the same outline as a real document, so callers can read the rule lists without checking for
// them; the status says why they are empty.
Json emptyResponse(const char *status)
{
    Json rules = Json::object();
    rules["version"] = 1;
    rules["fixed_rules"] = Json::array();
    rules["optional_rules"] = Json::array();
    Json response = Json::object();
    response["status"] = status;
    response["reply_rules"] = std::move(rules);
    response["updated_at"] = "";
    return response;
}

Json cachedResponse(const JsonObject &stored)
{
    Json response = stored.json();
    // When the copy has no status, this lookup adds a null one, which reads as blank and is then
    // replaced by "cache".
    const QString status = json::asString(response["status"]).value_or(QString()).trimmed();
    // A copy of a cloud answer was stored with the status "cloud" and would pass for fresh, so it
    // becomes "cache". The fallback status has to survive, as it marks a save the cloud has not
    // taken.
    if (status != QLatin1String(ReplyRulesStore::kLocalFallbackStatus))
        response["status"] = "cache";
    return response;
}

// The status pointer is read after the wait, so it must point to text that lives that long, as the
// string literals passed here do.
QCoro::Task<Json> cachedOr(ReplyRulesStore store, const char *status)
{
    const std::optional<JsonObject> stored = co_await store.load();
    co_return stored ? cachedResponse(*stored) : emptyResponse(status);
}

// The body of a 200 answer as a fresh response, or none when it is not a
// JSON object.
std::optional<Json> freshResponse(const ApiAnswer &answer)
{
    // The HTTP status must have been checked by the caller. A "status" in the body itself is
    // overwritten, because that key is used here for where the document came from.
    std::optional<Json> body = json::parse(answer.body);
    if (!body || !body->is_object())
        return std::nullopt;
    (*body)["status"] = "cloud";
    return body;
}

// A failed write of the local copy does not undo what the cloud answered.
QCoro::Task<void> keepLocalCopy(ReplyRulesStore store, Json response)
{
    try {
        co_await store.save(JsonObject(std::move(response)));
    } catch (const std::exception &) {
    }
}

ApiRequest replyRuleRead(QStringList path, QList<std::pair<QString, QString>> query)
{
    ApiRequest request = routeRequest("GET", std::move(path), 10s);
    request.query = std::move(query);
    return request;
}

QCoro::Task<Json> fetchReplyRules(ApiService &api, ReplyRulesStore store, ApiRequest request)
{
    // The request header set would fall back to the client's fallback token;
    // these routes take the sign-in token or nothing.
    if (api.userToken().isEmpty())
        co_return co_await cachedOr(store, "login_required");

    // A failed request leaves this empty and then takes the same way as a bad HTTP status. The
    // fallback has to be awaited after the handler, since C++ does not allow co_await inside a
    // catch block.
    std::optional<ApiAnswer> answer;
    try {
        answer = co_await api.fetch(std::move(request));
    } catch (const std::exception &) {
    }
    // A 200 whose body is not a JSON object also falls through, and so does not overwrite the
    // stored copy.
    if (answer && answer->statusCode == 200) {
        if (std::optional<Json> response = freshResponse(*answer)) {
            co_await keepLocalCopy(store, *response);
            co_return std::move(*response);
        }
    }
    // The chosen word shows only when nothing is stored. With a 403 and no copy the caller gets
    // "login_required"; with a 500, a lost connection or an unreadable 200 and no copy it gets
    // "empty".
    const bool refused = answer && (answer->statusCode == 401 || answer->statusCode == 403);
    co_return co_await cachedOr(store, refused ? "login_required" : "empty");
}

// Shared by the first save and the later resend, so both send the same body.
ApiRequest replyRuleSave(const QString &type, const QString &id, const QString &projectName,
                         const QString &projectPath, const Json &replyRules)
{
    Json body = Json::object();
    body["scope_type"] = json::fromString(type);
    body["scope_id"] = json::fromString(id);
    body["project_name"] = json::fromString(projectName);
    body["project_path"] = json::fromString(projectPath);
    body["reply_rules"] = replyRules;
    return routeRequest("POST", {QStringLiteral("api"), QStringLiteral("reply_rules")}, body, 15s);
}

bool isLocalFallback(const JsonObject &stored)
{
    return json::text(stored.json(), "status").trimmed() == QLatin1String(ReplyRulesStore::kLocalFallbackStatus);
}

// Offers a save the cloud did not take once more; true when the cloud took
// it now, and its answer is then the local copy.
QCoro::Task<bool> resendFallback(ApiService &api, ReplyRulesStore store, QString type, QString id, Json stored)
{
    // The rules and project names come from the stored save, the scope from the caller. Rules that
    // are missing or not an object go out as an empty object.
    const Json *rules = json::member(stored, "reply_rules");
    ApiRequest request = replyRuleSave(type, id, json::text(stored, "project_name"), json::text(stored, "project_path"),
                                       rules && rules->is_object() ? *rules : Json::object());
    std::optional<ApiAnswer> answer;
    try {
        answer = co_await api.fetch(std::move(request));
    } catch (const std::exception &) {
    }
    // Even a 401 or 403 just counts as not taken here, so the stored save stays and no sign-in
    // error is raised.
    if (!answer || answer->statusCode != 200)
        co_return false;
    std::optional<Json> response = freshResponse(*answer);
    if (!response)
        co_return false;
    // Replaces the stored save together with its fallback status, which is what ends the
    // resending. If this write fails the status stays, and the next read offers the save again.
    co_await keepLocalCopy(store, std::move(*response));
    co_return true;
}

QCoro::Task<Json> fetchScope(ApiService &api, AccountSnapshotStorage &storage, QString scopeType, QString scopeId)
{
    const QString type = ReplyRulesStore::normalizeScopeType(scopeType);
    const QString id = ReplyRulesStore::normalizeScopeId(scopeType, scopeId);
    ApiRequest request = replyRuleRead({QStringLiteral("api"), QStringLiteral("reply_rules")},
                                          {{QStringLiteral("scope_type"), type}, {QStringLiteral("scope_id"), id}});
    const ReplyRulesStore store = localCopy(api, storage, ReplyRulesStore::scopeEntryId(type, id));
    // A save kept only on this device goes to the cloud before the read, so
    // that the read's answer cannot overwrite it; while the cloud still does
    // not take it, it stays and is what the caller sees.
    if (!api.userToken().isEmpty()) {
        const std::optional<JsonObject> stored = co_await store.load();
        if (stored && isLocalFallback(*stored)) {
            const bool accepted = co_await resendFallback(api, store, type, id, stored->json());
            if (!accepted)
                co_return cachedResponse(*stored);
        }
    }
    // Runs after an accepted resend too, so one call can make two requests.
    co_return co_await fetchReplyRules(api, store, std::move(request));
}

} // namespace

ReplyRuleRoutes::ReplyRuleRoutes(ApiService &api, AccountSnapshotStorage &storage)
    : m_api(api)
    , m_storage(storage)
{
}

ReplyRuleRoutes::~ReplyRuleRoutes() = default;

// Unlike a scope read, this neither resends a kept save nor shares a flight: its copy lies under
// an effectiveEntryId, while saves are kept under a scopeEntryId, and simultaneous calls make a
// request each.
QCoro::Task<Json> ReplyRuleRoutes::getEffectiveReplyRules(QString projectId)
{
    const QString scopeId = ReplyRulesStore::normalizeScopeId(QStringLiteral("project"), projectId);
    ApiRequest request = replyRuleRead({QStringLiteral("api"), QStringLiteral("reply_rules"), QStringLiteral("effective")},
                                          {{QStringLiteral("project_id"), scopeId}});
    const ReplyRulesStore store = localCopy(m_api, m_storage, ReplyRulesStore::effectiveEntryId(scopeId));
    co_return co_await fetchReplyRules(m_api, store, std::move(request));
}

QCoro::Task<Json> ReplyRuleRoutes::getReplyRulesByScope(QString scopeType, QString scopeId)
{
    // Must be taken before the first wait, because afterwards the object holding m_lifetime may be
    // gone.
    const LifetimeToken alive = m_lifetime.token();
    // The account is part of the key, so that after a change of account a read cannot join one
    // still running for the previous account's copy of the same scope.
    const QString key = m_api.accountCacheId() + QLatin1Char('|') + ReplyRulesStore::scopeEntryId(scopeType, scopeId);
    // The reference is used across the wait; a standard map keeps it valid while entries for other
    // keys are added or erased.
    SingleFlight<Json> &flight = m_inFlight[key];
    ApiService *api = &m_api;
    AccountSnapshotStorage *storage = &m_storage;
    // Captures plain pointers and copies instead of this, so the read does not depend on the
    // routes object. The client and the storage must still outlive it.
    auto start = [api, storage, scopeType, scopeId] { return fetchScope(*api, *storage, scopeType, scopeId); };
    // The error is held back so that the clean-up below also runs after a failed read, and is
    // rethrown once that is done.
    std::exception_ptr error;
    Json response;
    try {
        response = co_await flight.run(start);
    } catch (...) {
        error = std::current_exception();
    }
    // The routes may have gone while the read ran; the flights went with them.
    if (alive) {
        // Looked up afresh, since another caller waiting on the same flight may already have
        // erased the entry. A flight that is running again belongs to a newer call and has to
        // stay.
        const auto it = m_inFlight.find(key);
        if (it != m_inFlight.end() && !it->second.isRunning())
            m_inFlight.erase(it);
    }
    if (error)
        std::rethrow_exception(error);
    co_return response;
}

// The scope id comes before the scope type here and in saveReplyRulesByScope, the reverse of
// getReplyRulesByScope. Both are QString, so the compiler does not catch a swap.
QCoro::Task<std::optional<Json>> ReplyRuleRoutes::loadCachedReplyRulesByScope(QString scopeId, QString scopeType)
{
    const ReplyRulesStore store = localCopy(m_api, m_storage, ReplyRulesStore::scopeEntryId(scopeType, scopeId));
    // Sends nothing, and reports a missing copy as none rather than as an empty document, so the
    // caller can tell the two apart.
    const std::optional<JsonObject> stored = co_await store.load();
    if (!stored)
        co_return std::nullopt;
    co_return cachedResponse(*stored);
}

QCoro::Task<Json> ReplyRuleRoutes::saveReplyRulesByScope(QString projectName, QString projectPath,
                                                         JsonObject replyRules, QString scopeId, QString scopeType)
{
    ApiService &api = m_api;
    const QString type = ReplyRulesStore::normalizeScopeType(scopeType);
    const QString id = ReplyRulesStore::normalizeScopeId(scopeType, scopeId);
    const ReplyRulesStore store = localCopy(api, m_storage, ReplyRulesStore::scopeEntryId(type, id));
    const Clock &clock = api.clock();
    if (api.userToken().isEmpty())
        throw ReplyRulesAuthException();

    ApiRequest request = replyRuleSave(type, id, projectName, projectPath, replyRules.json());

    std::optional<ApiAnswer> answer;
    try {
        answer = co_await api.fetch(std::move(request));
    } catch (const std::exception &) {
    }
    // Has to come before the fallback write, which would otherwise present a refused sign-in as a
    // local save. Nothing is stored in this case.
    if (answer && (answer->statusCode == 401 || answer->statusCode == 403))
        throw ReplyRulesAuthException();
    if (answer && answer->statusCode == 200) {
        if (std::optional<Json> response = freshResponse(*answer)) {
            co_await keepLocalCopy(store, *response);
            // Announces the normalized scope id, after the attempt to write the copy so that a
            // listener can find the new rules there. Saves kept only on the device are not
            // announced.
            m_saved.publish(id);
            co_return std::move(*response);
        }
    }
    // Reached after a lost connection, a status such as 500, or a 200 without a JSON object. The
    // stored fallback is what fetchScope later finds and offers to the cloud again.
    try {
        const JsonObject fallback = co_await store.saveFallback(replyRules, projectName, projectPath);
        co_return fallback.json();
    } catch (const std::exception &) {
    }
    // The copy could not be written; the caller still gets the document it
    // saved, marked as not being the cloud's.
    Json fallback = Json::object();
    fallback["reply_rules"] = replyRules.json();
    fallback["status"] = ReplyRulesStore::kLocalFallbackStatus;
    // The device's own local time, as there is no cloud answer to take one from.
    fallback["updated_at"] = json::fromString(clock.now().toLocal().toIso8601());
    co_return fallback;
}

} // namespace api_routes
