#pragma once

#include "core/broadcast.h"
#include "core/json.h"
#include "core/json_object.h"
#include "core/lifetime.h"
#include "core/single_flight.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <map>
#include <optional>

class AccountSnapshotStorage;
class ApiService;

namespace api_routes {

// The reply-rule routes of the cloud API client. Every document fetched or
// saved is kept as the local copy of its scope (a ReplyRulesStore of the
// client's account cache id), so that the composer and the editor work
// without the cloud.
//
// A reply-rules response is {"reply_rules", "status", "updated_at", and
// whatever else the cloud sent}; "status" says where it comes from: "cloud",
// "cache", "local_fallback", "login_required" or "empty".
//
// These requests carry the sign-in token alone, never the client's fallback
// token. The composition root holds the application's one, over its API
// client and snapshot storage.
class ReplyRuleRoutes {
public:
    // The client and the storage must outlive the routes.
    ReplyRuleRoutes(ApiService &api, AccountSnapshotStorage &storage);
    ~ReplyRuleRoutes();
    ReplyRuleRoutes(const ReplyRuleRoutes &) = delete;
    ReplyRuleRoutes &operator=(const ReplyRuleRoutes &) = delete;

    ApiService &api() const { return m_api; }

    // The effective rules of a project. Never raises for cloud or network
    // trouble: the local copy or an empty response stands in, with the reason
    // in "status". Every call sends its own request.
    QCoro::Task<Json> getEffectiveReplyRules(QString projectId);

    // The rules of one scope, read like getEffectiveReplyRules. Calls for the
    // same account and scope that overlap share one request and its response.
    QCoro::Task<Json> getReplyRulesByScope(QString scopeType = QStringLiteral("global"),
                                           QString scopeId = QStringLiteral("default"));

    // The local copy of a scope as a cached response ("status" "cache" unless
    // it was saved as "local_fallback"), or none. Nothing is sent.
    QCoro::Task<std::optional<Json>> loadCachedReplyRulesByScope(QString scopeId, QString scopeType);

    // Saves the document of a scope. An accepted save gives the cloud's
    // response; any other outcome but a refused sign-in keeps the document as
    // the local copy marked "local_fallback" and gives that.
    // ReplyRulesAuthException without a sign-in (nothing is sent) and on 401
    // or 403 (the local copy is left as it was).
    QCoro::Task<Json> saveReplyRulesByScope(QString projectName, QString projectPath, JsonObject replyRules,
                                            QString scopeId, QString scopeType);
    // The scope id of every save the cloud accepted, once it is kept: the
    // effective rules of the projects that use it may have changed.
    Broadcast<QString> &saved() { return m_saved; }

private:
    ApiService &m_api;
    AccountSnapshotStorage &m_storage;
    // The reads of each scope that are running now.
    std::map<QString, SingleFlight<Json>> m_inFlight;
    Broadcast<QString> m_saved;
    Lifetime m_lifetime;
};

} // namespace api_routes
