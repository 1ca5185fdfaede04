/*
 * Serves the small routes whose answers are constant or come from a single query: reply rules,
 * billing, the model list, reports, storage and the desktop update manifest. mount() builds two
 * wrappers, one that demands a signed-in caller and one that adds a constant body to it, and
 * registers most routes through them. Reply rules are kept in the documents table, while billing
 * history and storage use are computed from the accounts and uploads tables. The update manifest
 * is held in memory only, read without sign-in and replaced with the admin token.
 */
#include "devcloud/dev_cloud_parts.h"

#include "core/sqlite_database.h"

#include <QtCore/QDateTime>

#include <nlohmann/json.hpp>

#include <optional>

namespace devcloud {

namespace {

// Both groups have to be arrays even when empty: the effective rules are appended to them, and
// their size numbers the items.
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
    // Nothing newer than any build until a test publishes a version.
    , m_desktopUpdate(Json{{"app", "tovira"},
                           {"platform", "windows"},
                           {"version_name", "0.0.0"},
                           {"version_code", 0},
                           {"force", false},
                           {"changelog", Json::array()}})
{
}

// The manifest route keeps a reference to admin, so admin has to outlive the mounted routes.
void FixedRoutes::mount(Admin &admin)
{
    // Every fixed route wants a signed-in caller, as the real ones do.
    const auto signedIn = [this](std::function<FakeResponse(const Caller &, const FakeRequest &)> answerOf) {
        // answerOf is captured by copy because the handler runs long after mount() has returned.
        // The caller is looked up anew for each request, so a token that expires or is revoked
        // stops working at once.
        return [this, answerOf](const FakeRequest &request) {
            const std::optional<Caller> caller = m_core.caller(request);
            return caller ? answerOf(*caller, request) : unauthorized();
        };
    };
    const auto fixed = [signedIn](Json body) {
        return signedIn([body](const Caller &, const FakeRequest &) { return ok(body); });
    };

    // Reply rules: one stored document per scope.
    const auto storedRules = [this](const QString &email, const QString &scope) -> std::optional<Json> {
        // Gives the stored document of one scope, or nothing when the account has saved none,
        // which lets readRules choose its own fallback.
        SqliteStatement query =
            m_core.db->prepare("SELECT document FROM documents WHERE email = ? AND kind = 'reply_rules' AND id = ?");
        query.bind(1, email).bind(2, scope);
        if (!query.step())
            return std::nullopt;
        return json::parse(query.columnText(0));
    };
    // Serves both read routes; the end of the path decides between one scope's document and the
    // merged rules.
    const auto readRules = [storedRules](const Caller &caller, const FakeRequest &request) {
        // The answer for a scope without a document, with the same three members as a stored one.
        // For effective rules it is also the document the merge fills.
        Json body = Json::object();
        body["reply_rules"] = emptyReplyRules();
        body["status"] = "cloud";
        body["updated_at"] = "";
        if (!request.path.endsWith("/effective")) {
            // The id is the scope's type and id joined by an underscore, as the POST route builds
            // it: no parameters give "global_default", while type "project" with id "p1" gives
            // "project_p1".
            const QString scope = request.query(QStringLiteral("scope_type")).value_or(QStringLiteral("global"))
                                  + QLatin1Char('_') + request.query(QStringLiteral("scope_id")).value_or(QStringLiteral("default"));
            return ok(storedRules(caller.email, scope).value_or(body));
        }
        // A project's effective rules: the global ones, then the project's
        // own, in one order.
        const QString project = QStringLiteral("project_") + request.query(QStringLiteral("project_id")).value_or(QString());
        for (const QString &scope : {QStringLiteral("global_default"), project}) {
            const std::optional<Json> stored = storedRules(caller.email, scope);
            const Json *rules = stored ? json::member(*stored, "reply_rules") : nullptr;
            // A scope with nothing stored adds no rules and leaves updated_at alone.
            if (!rules || !rules->is_object())
                continue;
            for (const char *group : {"fixed_rules", "optional_rules"}) {
                if (const Json *items = json::member(*rules, group); items && items->is_array()) {
                    for (Json item : *items) {
                        // The group's size before the append is the item's new position and
                        // replaces the order it was saved with. If the global rules bring two
                        // items, they get 0 and 1, and the project's first gets 2. The two groups
                        // are numbered separately.
                        item["order"] = body["reply_rules"][group].size();
                        body["reply_rules"][group].push_back(std::move(item));
                    }
                }
            }
            const QString updated = json::text(*stored, "updated_at");
            // Comparing as text works because nowIso() writes UTC times of one fixed layout, which
            // sort by time. The later of the two scopes wins, and the empty start value loses to
            // both.
            if (updated > json::text(body, "updated_at"))
                body["updated_at"] = json::fromString(updated);
        }
        return ok(body);
    };
    m_core.route("GET", QStringLiteral("/api/reply_rules"), signedIn(readRules));
    m_core.route("GET", QStringLiteral("/api/reply_rules/effective"), signedIn(readRules));
    m_core.route("POST", QStringLiteral("/api/reply_rules"), signedIn([this](const Caller &caller, const FakeRequest &request) {
        const std::optional<Json> body = jsonObjectBody(request);
        // The member test has to come first: reading a missing key of a constant JSON object with
        // [] is not allowed.
        if (!body || !json::member(*body, "reply_rules") || !(*body)["reply_rules"].is_object())
            return badRequest(QStringLiteral("reply_rules is required"));
        const QString scope = trimmedText(*body, "scope_type") + QLatin1Char('_') + trimmedText(*body, "scope_id");
        // Only the rules are taken from the request. Status and time are set here, so a client's
        // own updated_at is not kept.
        Json stored = Json::object();
        stored["reply_rules"] = (*body)["reply_rules"];
        stored["status"] = "cloud";
        stored["updated_at"] = json::fromString(nowIso());
        // One row per account and scope: saving again replaces the whole document and merges
        // nothing.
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
    // Its one movement: the credits the account was given when it was made.
    m_core.route("GET", QStringLiteral("/api/billing/transactions"), signedIn([this](const Caller &caller, const FakeRequest &) {
        SqliteStatement made = m_core.db->prepare("SELECT created_at FROM accounts WHERE email = ?");
        made.bind(1, caller.email);
        Json transactions = Json::array();
        if (made.step()) {
            const QDateTime at = QDateTime::fromString(made.columnText(0), Qt::ISODateWithMs);
            // The amount equals the fixed balance above; change them together, or the history no
            // longer adds up to the balance.
            transactions.push_back(Json{{"type", "RECHARGE"},
                                        {"desc", ""},
                                        {"amount", 100000000},
                                        {"created_at", at.isValid() ? at.toSecsSinceEpoch() : 0}});
        }
        return ok(Json{{"transactions", transactions}});
    }));

    // Models of the platform's own kernel: the fake model server's one model.
    m_core.route("GET", QStringLiteral("/api/llm/models"), fixed(Json{{"models", Json::array({"fake-model"})}}));

    // Reports and diagnostics are taken and dropped.
    m_core.route("POST", QStringLiteral("/api/runtime/codex/report"), fixed(Json{{"ok", true}}));
    m_core.route("POST", QStringLiteral("/api/v1/client-diagnostics"), signedIn([](const Caller &, const FakeRequest &request) {
        // Echoes the id of each report that has one, so the sender can tell which were taken. A
        // body without a reports array still gets 200, with an empty list.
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
    // The cloud machine's storage: the files its agent wrote, of a fixed
    // quota, as reported at the latest write (nothing reported before one).
    m_core.route("GET", QStringLiteral("/api/cloud/storage"), signedIn([this](const Caller &caller, const FakeRequest &) {
        // Five GiB: 5 * 1024 * 1024 * 1024 bytes.
        constexpr qint64 quota = 5368709120LL;
        // An aggregate without GROUP BY yields one row even when no upload matches, so the columns
        // can be read right after step(). COALESCE turns the NULLs of that case into 0 and empty
        // text.
        SqliteStatement written = m_core.db->prepare(
            "SELECT COALESCE(SUM(byte_size), 0), COALESCE(MAX(created_at), '') FROM uploads "
            "WHERE email = ? AND sender = 'pc' AND state = 'ready'");
        written.bind(1, caller.email);
        written.step();
        const qint64 used = written.columnInt64(0);
        Json storage = Json::object();
        storage["used_bytes"] = used;
        storage["quota_bytes"] = quota;
        storage["available_bytes"] = quota - used;
        storage["recycle_bytes"] = 0;
        // With no files the member is left out altogether rather than sent empty.
        if (const QString reported = written.columnText(1); !reported.isEmpty())
            storage["reported_at"] = json::fromString(reported);
        return ok(Json{{"storage", storage}});
    }));

    // The desktop update manifest, without any header, as the cloud serves
    // it; a test publishes a newer build through the admin route.
    m_core.route("GET", QStringLiteral("/dl/desktop-update.json"),
                 [this](const FakeRequest &) { return ok(m_desktopUpdate); });
    // Guarded by the admin token instead of a signed-in account, hence 403 and not 401.
    m_core.route("POST", QStringLiteral("/devcloud/desktop-update"), [this, &admin](const FakeRequest &request) {
        if (!admin.authorized(request))
            return failure(403, QStringLiteral("admin token required"));
        const std::optional<Json> manifest = jsonObjectBody(request);
        if (!manifest)
            return badRequest(QStringLiteral("the manifest must be a JSON object"));
        // Replaces the manifest as a whole, so a member missing from the posted object is also
        // missing from the next download.
        m_desktopUpdate = *manifest;
        return ok(Json{{"ok", true}});
    });
}

} // namespace devcloud
