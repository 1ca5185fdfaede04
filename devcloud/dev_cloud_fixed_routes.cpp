#include "devcloud/dev_cloud_parts.h"

#include "core/sqlite_database.h"

#include <nlohmann/json.hpp>

namespace devcloud {

namespace {

Json emptyReplyRules()
{
    Json rules = Json::object();
    rules["version"] = 1;
    rules["fixed_rules"] = Json::array();
    rules["optional_rules"] = Json::array();
    return rules;
}

} // namespace

FixedRoutes::FixedRoutes(Core &core)
    : m_core(core)
{
}

void FixedRoutes::mount()
{
    // Every fixed route wants a signed-in caller, as the real ones do.
    const auto signedIn = [this](std::function<FakeResponse(const Caller &, const FakeRequest &)> answerOf) {
        return [this, answerOf](const FakeRequest &request) {
            const std::optional<Caller> caller = m_core.caller(request);
            return caller ? answerOf(*caller, request) : unauthorized();
        };
    };
    const auto fixed = [signedIn](Json body) {
        return signedIn([body](const Caller &, const FakeRequest &) { return ok(body); });
    };

    // Reply rules: one stored document per scope.
    const auto readRules = [this](const Caller &caller, const FakeRequest &request) {
        const bool effective = request.path.endsWith("/effective");
        QString scope;
        if (effective)
            scope = QStringLiteral("project_") + request.query(QStringLiteral("project_id")).value_or(QString());
        else
            scope = request.query(QStringLiteral("scope_type")).value_or(QStringLiteral("global")) + QLatin1Char('_')
                    + request.query(QStringLiteral("scope_id")).value_or(QStringLiteral("default"));
        SqliteStatement query = m_core.db->prepare(
            "SELECT document FROM documents WHERE email = ? AND kind = 'reply_rules' AND id IN (?, 'global_default') "
            "ORDER BY id = ? DESC LIMIT 1");
        query.bind(1, caller.email).bind(2, scope).bind(3, scope);
        Json body = Json::object();
        body["reply_rules"] = emptyReplyRules();
        body["status"] = "cloud";
        body["updated_at"] = "";
        if (query.step())
            body = json::parse(query.columnText(0)).value_or(body);
        return ok(body);
    };
    m_core.route("GET", QStringLiteral("/api/reply_rules"), signedIn(readRules));
    m_core.route("GET", QStringLiteral("/api/reply_rules/effective"), signedIn(readRules));
    m_core.route("POST", QStringLiteral("/api/reply_rules"), signedIn([this](const Caller &caller, const FakeRequest &request) {
        const std::optional<Json> body = jsonObjectBody(request);
        if (!body || !json::member(*body, "reply_rules") || !(*body)["reply_rules"].is_object())
            return badRequest(QStringLiteral("reply_rules is required"));
        const QString scope = trimmedText(*body, "scope_type") + QLatin1Char('_') + trimmedText(*body, "scope_id");
        Json stored = Json::object();
        stored["reply_rules"] = (*body)["reply_rules"];
        stored["status"] = "cloud";
        stored["updated_at"] = json::fromString(nowIso());
        m_core.db
            ->prepare("INSERT INTO documents(email, kind, id, document) VALUES (?, 'reply_rules', ?, ?) "
                      "ON CONFLICT(email, kind, id) DO UPDATE SET document = excluded.document")
            .bind(1, caller.email)
            .bind(2, scope)
            .bind(3, json::dump(stored))
            .step();
        return ok(stored);
    }));

    // Billing: a fixed balance.
    m_core.route("GET", QStringLiteral("/api/billing/balance"), fixed(Json{{"balance_micro", 100000000}}));
    m_core.route("GET", QStringLiteral("/api/billing/transactions"), fixed(Json{{"transactions", Json::array()}}));

    // Models of the platform's own kernel: the fake model server's one model.
    m_core.route("GET", QStringLiteral("/api/llm/models"), fixed(Json{{"models", Json::array({"fake-model"})}}));

    // Reports and diagnostics are taken and dropped.
    m_core.route("POST", QStringLiteral("/api/runtime/codex/report"), fixed(Json{{"ok", true}}));
    m_core.route("POST", QStringLiteral("/api/v1/client-diagnostics"), signedIn([](const Caller &, const FakeRequest &request) {
        Json accepted = Json::array();
        if (const std::optional<Json> body = jsonObjectBody(request)) {
            if (const Json *reports = json::member(*body, "reports"); reports && reports->is_array()) {
                for (const Json &report : *reports) {
                    const QString id = trimmedText(report, "report_id");
                    if (!id.isEmpty())
                        accepted.push_back(json::fromString(id));
                }
            }
        }
        return ok(Json{{"accepted", accepted}, {"duplicate", Json::array()}});
    }));

    // The cloud machine's storage: nothing used yet.
    m_core.route("GET", QStringLiteral("/api/cloud/storage"),
                 fixed(Json{{"storage", {{"used_bytes", 0}, {"quota_bytes", 5368709120LL}, {"available_bytes", 5368709120LL}}}}));

    // The desktop update manifest: nothing newer than any build.
    m_core.route("GET", QStringLiteral("/dl/desktop-update.json"), [](const FakeRequest &) {
        return ok(Json{{"app", "tovira"},
                       {"platform", "windows"},
                       {"version_name", "0.0.0"},
                       {"version_code", 0},
                       {"force", false},
                       {"changelog", Json::array()}});
    });
}

} // namespace devcloud
