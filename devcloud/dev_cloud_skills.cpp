/*
 * Serves the skill marketplace and the creator studio of the development cloud over HTTP. The
 * catalogue is a fixed table, while what an account has installed, drafted and earned lies in one
 * JSON document per account in the documents table. state() loads that document and fills its
 * gaps, a handler changes the copy, and save() writes the whole of it back; a handler that leaves
 * out save() loses its change. listed() joins the table with the installed part, and the
 * discovery, market, ranking and installed routes are built on it. mount() registers the routes.
 */
#include "devcloud/dev_cloud_parts.h"

#include "core/sqlite_database.h"
#include "platform/skill_component_platform.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace devcloud {

namespace {

// One row of the catalogue. The strings are not owned by the row, and none may be null, since they
// are read without a check.
struct CatalogueSkill {
    const char *id;
    const char *name;
    const char *summary;
    const char *category;
    const char *owner;
    // The install route compares this with the max_price_micro the client sends; 0 needs no
    // consent to a price.
    qint64 priceMicro;
    // Sent as unique_users; orders the trending list and the weekly ranking.
    qint64 weeklyUsers;
    // Sent as successful_invocations; orders the monthly ranking.
    qint64 monthlyRuns;
    // One permission at most, since the whole string becomes a single entry of the permissions
    // list.
    const char *permissions;
};

// The marketplace's catalogue, the same for every account. The first entry
// is the one skill whose runtime materials the turns serve.
const CatalogueSkill kCatalogue[] = {
    {kSampleSkillId, "Sample skill", "A skill listed by the development cloud; it installs nothing.", "开发与技术",
     "devcloud@tovira.app", 0, 12, 40, "filesystem:workspace_read"},
    {"skill_devcloud_pdf", "PDF 摘要", "把长篇 PDF 整理成要点和摘要。", "文档处理", "docs@example.com", 0, 86, 310,
     "filesystem:workspace_read"},
    {"skill_devcloud_sheet", "表格清洗", "合并、去重并规范化表格数据。", "表格与数据", "data@example.com", 1500000, 64,
     420, "filesystem:workspace_write"},
    {"skill_devcloud_slides", "演示文稿生成", "根据提纲生成演示文稿草稿。", "演示文稿", "", 2500000, 51, 120, "gui"},
    {"skill_devcloud_mail", "邮件回复助手", "按语气和要点起草邮件回复。", "邮件与沟通", "mail@example.com", 0, 40, 260,
     ""},
    {"skill_devcloud_search", "资料检索", "检索公开资料并附上来源。", "信息检索", "research@example.com", 500000, 33,
     90, "network:search.example.com"},
    {"skill_devcloud_web", "网页表单填写", "按说明自动填写网页表单。", "网页自动化", "web@example.com", 1000000, 21,
     75, "gui"},
    {"skill_devcloud_review", "代码审查清单", "对改动给出审查要点和风险。", "开发与技术", "dev@example.com", 0, 77, 510,
     "subprocess:git"},
    // Its component is published when the cloud starts (see the mount).
    {kComputerControlSkillId, "电脑控制", "通过双 OCR 定位可见控件并直接操作 Windows 软件。", "个人效率", "", 0, 18, 64,
     "gui"},
};

// Turns a row into the JSON the client gets. The installed object maps a skill id to its enabled
// flag, so one lookup answers two questions: the key's presence means installed, its value means
// enabled.
Json catalogueSkill(const CatalogueSkill &skill, const Json &installed)
{
    Json item = Json::object();
    item["id"] = skill.id;
    item["owner_email"] = skill.owner;
    item["name"] = skill.name;
    item["summary"] = skill.summary;
    item["category"] = skill.category;
    item["license_spdx"] = "MIT";
    item["status"] = "published";
    item["current_version"] = 1;
    item["price_micro"] = skill.priceMicro;
    const Json *state = json::member(installed, skill.id);
    item["installed"] = state != nullptr;
    // A skill that is switched off stays installed with the value false. A value that is not a
    // boolean counts as installed but not enabled.
    item["enabled"] = state && state->is_boolean() && state->get<bool>();
    item["successful_invocations"] = skill.monthlyRuns;
    item["unique_users"] = skill.weeklyUsers;
    item["permissions"] = *skill.permissions ? Json::array({skill.permissions}) : Json::array();
    return item;
}

// The result points into kCatalogue, so it stays valid for the life of the program. That holds
// because the loop takes each row by reference; a loop by value would return the address of a
// local copy. An unknown id gives null, which the caller must check.
const CatalogueSkill *findCatalogueSkill(const QString &id)
{
    for (const CatalogueSkill &skill : kCatalogue) {
        if (id == QLatin1String(skill.id))
            return &skill;
    }
    return nullptr;
}

} // namespace

Skills::Skills(Core &core, Sessions &sessions, Turns &turns)
    : m_core(core)
    , m_sessions(sessions)
    , m_turns(turns)
{
}

// Returns the account's document with the parts the handlers index into filled in, so that they
// need no checks for a new account. The defaults are not written here: they reach the table with
// the next save().
Json Skills::state(const Caller &caller) const
{
    SqliteStatement query = m_core.db->prepare(
        "SELECT document FROM documents WHERE email = ? AND kind = 'skill_market' AND id = 'state'");
    query.bind(1, caller.email);
    // Text that does not parse leaves this empty object in place, and parsed text that is not an
    // object is replaced by one below, so a damaged document acts like that of a new account.
    Json state = Json::object();
    if (query.step())
        state = json::parse(query.columnText(0)).value_or(state);
    if (!state.is_object())
        state = Json::object();
    // Both parts must be objects before anything indexes them by name: operator[] with a string
    // key throws on an array or a number.
    for (const char *key : {"installed", "finance"}) {
        if (!state.contains(key) || !state[key].is_object())
            state[key] = Json::object();
    }
    if (!state.contains("creator_skills") || !state["creator_skills"].is_array())
        state["creator_skills"] = Json::array();
    Json &finance = state["finance"];
    // A new creator starts with some income, so that the studio has
    // something to show and to pay out.
    if (!finance.contains("balance"))
        finance["balance"] = Json{{"pending_micro", 2500000}, {"available_micro", 150000000}, {"frozen_micro", 0},
                                  {"paid_micro", 30000000}};
    if (!finance.contains("minimum_payout_micro"))
        finance["minimum_payout_micro"] = 100000000;
    // Null stands for no account yet. The payout route tests for an object, so it refuses until
    // the payout-account route has stored one.
    if (!finance.contains("payout_account"))
        finance["payout_account"] = nullptr;
    if (!finance.contains("payout_requests"))
        finance["payout_requests"] = Json::array();
    return state;
}

// Replaces the whole document, so the state passed in must come from state() and carry the parts
// that did not change. The upsert relies on a unique key over email, kind and id; SQLite rejects
// the ON CONFLICT clause without one.
void Skills::save(const Caller &caller, const Json &state)
{
    m_core.db
        ->prepare("INSERT INTO documents(email, kind, id, document) VALUES (?, 'skill_market', 'state', ?) "
                  "ON CONFLICT(email, kind, id) DO UPDATE SET document = excluded.document")
        .bind(1, caller.email)
        .bind(2, json::dump(state))
        .step();
}

// An empty category or query does not filter. The category must match exactly, while the query is
// looked up as one substring regardless of case: "pdf" finds "PDF 摘要", but two words that do not
// stand next to each other in the text find nothing. The result keeps the catalogue's order, on
// which the callers' sorting of ties depends.
Json Skills::listed(const Caller &caller, const QString &category, const QString &query) const
{
    // This is a copy on purpose: state() returns a temporary, and a reference into it would dangle
    // after this line.
    const Json installed = state(caller)["installed"];
    Json skills = Json::array();
    for (const CatalogueSkill &skill : kCatalogue) {
        if (!category.isEmpty() && category != QString::fromUtf8(skill.category))
            continue;
        // The spaces keep the end of one field and the start of the next from forming a word that
        // neither contains.
        const QString text = QString::fromUtf8(skill.name) + QLatin1Char(' ') + QString::fromUtf8(skill.summary)
                           + QLatin1Char(' ') + QString::fromUtf8(skill.owner) + QLatin1Char(' ')
                           + QString::fromUtf8(skill.category);
        if (!query.isEmpty() && !text.contains(query, Qt::CaseInsensitive))
            continue;
        skills.push_back(catalogueSkill(skill, installed));
    }
    return skills;
}

// Publishes the one local component first, then registers the routes. The handlers keep this
// object's pointer, so it must outlive the calls made to them.
void Skills::mount()
{
    // For the desktops of this machine's platform: the one a desktop of the
    // development cloud runs on.
    m_turns.publishComponent(QString::fromLatin1(kComputerControlSkillId), QStringLiteral("computer-control"),
                             QStringLiteral("1.0.0"), QString::fromLatin1(skillComponentPlatformName()),
                             QString::fromLatin1(kComputerControlEntrypoint), computerControlComponentArchive());

    // Wraps a handler so that it runs only for a recognised caller; a request without one gets the
    // unauthorized answer before the handler sees it. The handlers therefore need no check of
    // their own. answerOf is captured by value because the wrapper is called long after this
    // function has returned.
    const auto signedIn = [this](std::function<FakeResponse(Skills &, const Caller &, const FakeRequest &)> answerOf) {
        return [this, answerOf](const FakeRequest &request) {
            const std::optional<Caller> caller = m_core.caller(request);
            return caller ? answerOf(*this, *caller, request) : unauthorized();
        };
    };
    // A missing parameter and one of blanks both become the empty string, which listed() takes as
    // no filter.
    const auto category = [](const FakeRequest &request) {
        return request.query(QStringLiteral("category")).value_or(QString()).trimmed();
    };

    m_core.route("GET", QStringLiteral("/api/skills/discovery"),
                 signedIn([category](Skills &self, const Caller &caller, const FakeRequest &request) {
                     const Json skills = self.listed(caller, category(request), QString());
                     Json categories = Json::array();
                     // The categories come from the whole catalogue rather than from the filtered
                     // skills, so that a client that has picked one still sees the others. Each
                     // appears once, at its first place: the nine rows give eight categories,
                     // because "开发与技术" occurs twice.
                     for (const CatalogueSkill &skill : kCatalogue) {
                         if (std::find(categories.begin(), categories.end(), Json(skill.category)) == categories.end())
                             categories.push_back(skill.category);
                     }
                     Json trending = skills;
                     // The sort is stable, so skills with equal users keep the catalogue's order
                     // and the answer does not vary between requests. Unfiltered, it starts with
                     // 86, 77 and 64 users.
                     std::stable_sort(trending.begin(), trending.end(), [](const Json &a, const Json &b) {
                         return a["unique_users"].get<qint64>() > b["unique_users"].get<qint64>();
                     });
                     // The catalogue holds no dates, so its order stands in for age: the last rows
                     // count as the newest. Up to three are taken from the end, fewer if the
                     // category has fewer. A new row added at the bottom of the table therefore
                     // appears here first.
                     Json newest = Json::array();
                     for (auto it = skills.rbegin(); it != skills.rend() && newest.size() < 3; ++it)
                         newest.push_back(*it);
                     return ok(Json{{"skills_enabled", true},
                                    {"categories", categories},
                                    {"recommended", skills},
                                    {"trending", trending},
                                    {"newest", newest}});
                 }));
    m_core.route("GET", QStringLiteral("/api/skills/market"),
                 signedIn([category](Skills &self, const Caller &caller, const FakeRequest &request) {
                     const QString query = request.query(QStringLiteral("q")).value_or(QString()).trimmed();
                     return ok(Json{{"skills", self.listed(caller, category(request), query)}});
                 }));
    m_core.route("GET", QStringLiteral("/api/skills/rankings"),
                 signedIn([category](Skills &self, const Caller &caller, const FakeRequest &request) {
                     const QString period = request.query(QStringLiteral("period")).value_or(QString());
                     Json skills = self.listed(caller, category(request), QString());
                     // The week ranks by users, the month by runs, all time
                     // by both.
                     const auto score = [&period](const Json &skill) {
                         const qint64 users = skill["unique_users"].get<qint64>();
                         const qint64 runs = skill["successful_invocations"].get<qint64>();
                         return period == QLatin1String("week") ? users
                              : period == QLatin1String("month") ? runs
                                                                  : users + runs;
                     };
                     std::stable_sort(skills.begin(), skills.end(),
                                      [&score](const Json &a, const Json &b) { return score(a) > score(b); });
                     // The ranks follow the sorted order from 1 up, so the numbering has to come
                     // after the sort. Skills with equal scores get successive ranks, not a shared
                     // one.
                     qint64 rank = 0;
                     for (Json &skill : skills)
                         skill["rank"] = ++rank;
                     return ok(Json{{"skills", skills}});
                 }));
    m_core.route("GET", QStringLiteral("/api/skills/installed"),
                 signedIn([](Skills &self, const Caller &caller, const FakeRequest &) {
                     Json skills = Json::array();
                     for (const Json &skill : self.listed(caller, QString(), QString())) {
                         if (skill["installed"].get<bool>())
                             skills.push_back(skill);
                     }
                     return ok(Json{{"skills_enabled", true}, {"skills", skills}});
                 }));
    m_core.route("POST", QStringLiteral("/api/skills/*/install"),
                 signedIn([](Skills &self, const Caller &caller, const FakeRequest &request) {
                     const CatalogueSkill *skill = findCatalogueSkill(pathSegment(request, 3));
                     if (!skill)
                         return notFound(QStringLiteral("skill not found"));
                     const std::optional<Json> body = jsonObjectBody(request);
                     // The highest price the client has agreed to. Without a body or the field it
                     // is 0, so that a free skill installs and a priced one does not. The table
                     // skill at 1500000 needs at least that number; a lower one gets the 409, and
                     // the client can show the present price.
                     const qint64 maxPrice = body ? json::integerOr(*body, "max_price_micro", 0) : 0;
                     if (skill->priceMicro > maxPrice)
                         return failure(409, QStringLiteral("price changed"));
                     Json state = self.state(caller);
                     // Installing also enables, so a repeated install switches a disabled skill on
                     // again.
                     state["installed"][skill->id] = true;
                     self.save(caller, state);
                     // A skill with a local component: the desktop installs
                     // it next.
                     Json answer{{"ok", true}};
                     if (const std::optional<Json> component = self.m_turns.componentOf(QString::fromLatin1(skill->id)))
                         answer["component"] = *component;
                     return ok(answer);
                 }));
    m_core.route("DELETE", QStringLiteral("/api/skills/*/install"),
                 signedIn([](Skills &self, const Caller &caller, const FakeRequest &request) {
                     Json state = self.state(caller);
                     // Erasing a key that is not there does nothing, so a repeated removal also
                     // answers ok. The id is not looked up in the catalogue, which lets an entry
                     // go whose skill is no longer listed.
                     state["installed"].erase(pathSegment(request, 3).toStdString());
                     self.save(caller, state);
                     return ok(Json{{"ok", true}});
                 }));
    m_core.route("PATCH", QStringLiteral("/api/skills/*/installation"),
                 signedIn([](Skills &self, const Caller &caller, const FakeRequest &request) {
                     Json state = self.state(caller);
                     const std::string id = pathSegment(request, 3).toStdString();
                     // Without this check the assignment below would create the key, and changing
                     // the flag would install the skill.
                     if (!state["installed"].contains(id))
                         return notFound(QStringLiteral("skill not added"));
                     const std::optional<Json> body = jsonObjectBody(request);
                     // A missing body or field reads as false and so disables the skill.
                     state["installed"][id] = body && json::booleanOr(*body, "enabled", false);
                     self.save(caller, state);
                     return ok(Json{{"ok", true}});
                 }));

    m_core.route("GET", QStringLiteral("/api/creator/skills"),
                 signedIn([](Skills &self, const Caller &caller, const FakeRequest &) {
                     return ok(Json{{"skills", self.state(caller)["creator_skills"]}});
                 }));
    m_core.route("POST", QStringLiteral("/api/creator/skills"),
                 signedIn([](Skills &self, const Caller &caller, const FakeRequest &request) {
                     const std::optional<Json> body = jsonObjectBody(request);
                     // The check uses trimmed text, so a name or content made of blanks is refused
                     // as well.
                     if (!body || trimmedText(*body, "name").isEmpty() || trimmedText(*body, "content").isEmpty())
                         return badRequest(QStringLiteral("name and content are required"));
                     // The fallback of -1 makes a missing price fail the test below, while an
                     // explicit 0 passes as a free skill.
                     const qint64 price = json::integerOr(*body, "price_micro", -1);
                     if (price < 0)
                         return badRequest(QStringLiteral("price_micro must not be negative"));
                     Json skill = Json::object();
                     skill["id"] = json::fromString(newId(QStringLiteral("skill_")));
                     skill["owner_email"] = json::fromString(caller.email);
                     // These fields are stored trimmed. Those the client left out are not refused,
                     // apart from the name checked above.
                     for (const char *key : {"name", "summary", "category", "source_url", "license_spdx", "attribution"})
                         skill[key] = json::fromString(trimmedText(*body, key));
                     // The skill's text as its creator wrote it.
                     skill["content"] = json::fromString(json::text(*body, "content"));
                     skill["status"] = "draft";
                     skill["current_version"] = 1;
                     skill["price_micro"] = price;
                     Json state = self.state(caller);
                     // The newest draft goes to the front, and the list route returns them in this
                     // order.
                     state["creator_skills"].insert(state["creator_skills"].begin(), skill);
                     self.save(caller, state);
                     return ok(Json{{"ok", true}, {"skill", skill}});
                 }));
    m_core.route("POST", QStringLiteral("/api/creator/skills/*/submit"),
                 signedIn([](Skills &self, const Caller &caller, const FakeRequest &request) {
                     Json state = self.state(caller);
                     const QString id = pathSegment(request, 4);
                     // The loop runs by reference, so setting the status changes the entry inside
                     // state, which is then saved as a whole.
                     for (Json &skill : state["creator_skills"]) {
                         if (json::text(skill, "id") != id)
                             continue;
                         // A submission moves a draft to review once; a second request for the
                         // same skill finds the status "review" and gets the 409.
                         if (json::text(skill, "status") != QLatin1String("draft"))
                             return failure(409, QStringLiteral("only drafts can be submitted"));
                         skill["status"] = "review";
                         self.save(caller, state);
                         return ok(Json{{"ok", true}});
                     }
                     return notFound(QStringLiteral("skill not found"));
                 }));
    // A chat session prepared for making a skill with the AI: the studio
    // opens it in the main window.
    m_core.route("POST", QStringLiteral("/api/creator/sessions"),
                 signedIn([](Skills &self, const Caller &caller, const FakeRequest &) {
                     const QString sessionId = newId(QStringLiteral("session_"));
                     // The session must exist before it is read back for the answer.
                     self.m_sessions.ensureSession(caller.email, sessionId);
                     return ok(Json{{"ok", true}, {"session", self.m_sessions.session(caller.email, sessionId).value_or(Json::object())}});
                 }));
    m_core.route("GET", QStringLiteral("/api/creator/finance"),
                 signedIn([](Skills &self, const Caller &caller, const FakeRequest &) {
                     return ok(self.state(caller)["finance"]);
                 }));
    m_core.route("PUT", QStringLiteral("/api/creator/payout-account"),
                 signedIn([](Skills &self, const Caller &caller, const FakeRequest &request) {
                     const std::optional<Json> body = jsonObjectBody(request);
                     const Json *details = body ? json::member(*body, "details") : nullptr;
                     if (!details || !details->is_object())
                         return badRequest(QStringLiteral("details are required"));
                     // All three fields must be filled in, but only the provider is kept below.
                     // The account's name and number go into neither the document nor the finance
                     // answer.
                     for (const char *key : {"provider", "account_name", "account"}) {
                         if (trimmedText(*details, key).isEmpty())
                             return badRequest(QStringLiteral("%1 is required").arg(QLatin1String(key)));
                     }
                     Json state = self.state(caller);
                     // The development cloud verifies an account at once, so
                     // that a payout can be asked for right away.
                     state["finance"]["payout_account"] =
                         Json{{"provider", (*details)["provider"]}, {"verification_status", "verified"}};
                     self.save(caller, state);
                     return ok(Json{{"ok", true}});
                 }));
    m_core.route("POST", QStringLiteral("/api/creator/payouts"),
                 signedIn([](Skills &self, const Caller &caller, const FakeRequest &request) {
                     Json state = self.state(caller);
                     // finance, account and balance are references into state, so the changes
                     // below land in the document that save() writes. Copies would leave the
                     // stored balance as it was.
                     Json &finance = state["finance"];
                     const Json &account = finance["payout_account"];
                     if (!account.is_object() || json::text(account, "verification_status") != QLatin1String("verified"))
                         return failure(409, QStringLiteral("payout account not verified"));
                     const std::optional<Json> body = jsonObjectBody(request);
                     const qint64 amount = body ? json::integerOr(*body, "amount_micro", 0) : 0;
                     Json &balance = finance["balance"];
                     const qint64 available = json::integerOr(balance, "available_micro", 0);
                     // The amount must be positive, covered by the available balance and no lower
                     // than the minimum. A missing amount is 0 and fails the first test.
                     if (amount <= 0 || amount > available
                         || amount < json::integerOr(finance, "minimum_payout_micro", 0))
                         return failure(409, QStringLiteral("amount not available for payout"));
                     // The money moves from available to frozen and their sum stays the same. With
                     // the starting balance, a payout of 120000000 leaves 30000000 available and
                     // 120000000 frozen; the next request then fails, since what is left is below
                     // the minimum of 100000000.
                     balance["available_micro"] = available - amount;
                     balance["frozen_micro"] = json::integerOr(balance, "frozen_micro", 0) + amount;
                     Json payout = Json{{"id", json::fromString(newId(QStringLiteral("payout_")))},
                                        {"amount_micro", amount},
                                        {"status", "requested"},
                                        {"created_at", json::fromString(nowIso())}};
                     finance["payout_requests"].insert(finance["payout_requests"].begin(), payout);
                     // The balance and the request are saved in one write, so neither can be
                     // stored without the other.
                     self.save(caller, state);
                     return ok(Json{{"ok", true}, {"payout", payout}});
                 }));
}

} // namespace devcloud
