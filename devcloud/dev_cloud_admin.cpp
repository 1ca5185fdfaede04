/*
 * Serves the /devcloud admin routes: switching faults on and off, scripting the fake model
 * servers, expiring leases, publishing skill components, making binding proposals and dumping one
 * account's state as JSON. mount() registers the routes on the shared core and puts the same token
 * check before every handler. The fault, script and proposal handlers check their body before they
 * pass anything on. Changes go out through the turns object, the model servers or the two fault
 * callbacks, while state() reads the core's database with plain SELECTs.
 */
#include "devcloud/dev_cloud_parts.h"

#include "core/sqlite_database.h"
#include "devcloud/fake_model_server.h"

#include <nlohmann/json.hpp>

#include <openssl/crypto.h>

namespace devcloud {

namespace {

// One reply of the model gateway's script, from its JSON form: {"kind":
// "text"|"slow_text"|"tool_call"|"error", "deltas": [...], "interval_ms",
// "name", "arguments", "call_id", "status", "body"}.
std::optional<FakeModelReply> modelReplyOf(const Json &entry)
{
    // The kind is compared case-sensitively, so "Text" matches nothing and ends in the empty
    // result, which scriptModels() turns into a 400 naming that kind.
    const QString kind = trimmedText(entry, "kind");
    const QStringList deltas = json::stringList(entry, "deltas");
    if (kind == QLatin1String("text"))
        return FakeModelReply::text(deltas);
    // An entry without interval_ms gets an interval of 50 milliseconds; one with 200 gets 200.
    if (kind == QLatin1String("slow_text"))
        return FakeModelReply::slowText(deltas, std::chrono::milliseconds(json::integerOr(entry, "interval_ms", 50)));
    if (kind == QLatin1String("tool_call")) {
        // An entry may leave out call_id and is then given call_1. Two such entries in one script
        // share that id, so calls that must be told apart need their own.
        const QString callId = trimmedText(entry, "call_id");
        return FakeModelReply::toolCall(trimmedText(entry, "name"), json::textForm(entry, "arguments").toUtf8(),
                                        callId.isEmpty() ? QStringLiteral("call_1") : callId);
    }
    // Without a status the reply carries 500; an entry with 429 carries 429.
    if (kind == QLatin1String("error"))
        return FakeModelReply::error(int(json::integerOr(entry, "status", 500)), json::textForm(entry, "body").toUtf8());
    return std::nullopt;
}

} // namespace

// The core, the turns and the model servers are held by reference or raw pointer, so they have to
// outlive this object. Both callbacks must be set: they are called without a test, and an empty
// std::function throws when called.
Admin::Admin(Core &core, Turns &turns, std::vector<FakeModelServer *> models,
             std::function<void(const DevCloudFaultSwitch &)> addFault, std::function<void()> clearFaults)
    : m_core(core)
    , m_turns(turns)
    , m_models(std::move(models))
    , m_addFault(std::move(addFault))
    , m_clearFaults(std::move(clearFaults))
{
}

// The registered handlers capture this, so the object has to stay alive and in place for as long
// as the core can still call them.
void Admin::mount()
{
    // The handler is copied into the returned lambda because requests arrive after mount() has
    // returned and its locals are gone. A refused request gets its 403 before the handler sees it,
    // so a new route has to be wrapped here too.
    const auto guarded = [this](std::function<FakeResponse(const FakeRequest &)> handler) {
        return [this, handler](const FakeRequest &request) {
            return authorized(request) ? handler(request) : failure(403, QStringLiteral("admin token required"));
        };
    };
    m_core.route("POST", QStringLiteral("/devcloud/faults"), guarded([this](const FakeRequest &request) { return addFault(request); }));
    m_core.route("DELETE", QStringLiteral("/devcloud/faults"), guarded([this](const FakeRequest &) {
        // The callback takes no argument, so a DELETE cannot pick out a single fault.
        m_clearFaults();
        // The nested braces matter: nlohmann turns a list of pairs that each start with a string
        // into an object, so this is {"ok": true} and not an array.
        return ok(Json{{"ok", true}});
    }));
    m_core.route("POST", QStringLiteral("/devcloud/model-script"),
                 guarded([this](const FakeRequest &request) { return scriptModels(request); }));
    m_core.route("POST", QStringLiteral("/devcloud/expire-leases"), guarded([this](const FakeRequest &) {
        m_turns.expireLeases();
        return ok(Json{{"ok", true}});
    }));
    // publishComponent() builds the whole answer from the request itself, including any refusal;
    // only the token check is added here.
    m_core.route("POST", QStringLiteral("/devcloud/skill-components"),
                 guarded([this](const FakeRequest &request) { return m_turns.publishComponent(request); }));
    m_core.route("GET", QStringLiteral("/devcloud/state"), guarded([this](const FakeRequest &request) { return state(request); }));
    // What an agent's proposal through the account's worker leaves: the
    // agents that make one search this disk, which a script cannot foresee.
    m_core.route("POST", QStringLiteral("/devcloud/binding-proposal"), guarded([this](const FakeRequest &request) {
        // The test for a body comes first because the later terms dereference it. worker_id is not
        // among the required fields and goes on as read. The whole body is passed along as well,
        // so proposeBinding() can take further fields from it.
        const std::optional<Json> body = jsonObjectBody(request);
        if (!body || trimmedText(*body, "email").isEmpty() || trimmedText(*body, "session_id").isEmpty()
            || trimmedText(*body, "project_name").isEmpty() || trimmedText(*body, "project_path").isEmpty())
            return badRequest(QStringLiteral("email, session_id, project_name and project_path are required"));
        return ok(Json{{"proposal", m_turns.proposeBinding(trimmedText(*body, "email"), trimmedText(*body, "worker_id"), *body)}});
    }));
}

// Compares the X-Devcloud-Admin header with the core's admin token, which is read afresh for each
// request. An empty configured token refuses every request, even one with an empty header, so the
// routes stay shut until a token is set.
bool Admin::authorized(const FakeRequest &request) const
{
    // Only the header is trimmed, not the configured token, so the token must have no whitespace
    // at its ends.
    const QByteArray given = request.header("X-Devcloud-Admin").value_or(QByteArray()).trimmed();
    const QByteArray expected = m_core.adminToken.toUtf8();
    // CRYPTO_memcmp reads the given number of bytes from both buffers, so the sizes must be found
    // equal first. Its running time does not depend on where the bytes differ, so timing does not
    // tell how much of a wrong token matched.
    return !expected.isEmpty() && given.size() == expected.size()
           && CRYPTO_memcmp(given.constData(), expected.constData(), std::size_t(expected.size())) == 0;
}

FakeResponse Admin::addFault(const FakeRequest &request)
{
    const std::optional<Json> body = jsonObjectBody(request);
    // Without a usable body parse() is not called and error stays empty, which gives the general
    // "fault is required". When parse() refuses the text and fills in error, the caller gets that
    // message instead.
    QString error;
    const std::optional<DevCloudFaultSwitch> parsed =
        body ? DevCloudFaultSwitch::parse(json::textForm(*body, "fault"), &error) : std::nullopt;
    if (!parsed)
        return badRequest(error.isEmpty() ? QStringLiteral("fault is required") : error);
    m_addFault(*parsed);
    return ok(Json{{"ok", true}});
}

// Takes a script whole or not at all: every entry is converted before a server is touched. If the
// second of three entries has an unknown kind, the answer is a 400 and the servers keep the script
// they had.
FakeResponse Admin::scriptModels(const FakeRequest &request)
{
    const std::optional<Json> body = jsonObjectBody(request);
    // This points into body, which therefore has to live until the loop is done. No body, no
    // replies member and a member of another type all end in the same 400, while an empty list is
    // accepted and handed on.
    const Json *entries = body ? json::member(*body, "replies") : nullptr;
    if (!entries || !entries->is_array())
        return badRequest(QStringLiteral("replies must be a list"));
    QList<FakeModelReply> replies;
    for (const Json &entry : *entries) {
        const std::optional<FakeModelReply> reply = modelReplyOf(entry);
        if (!reply)
            return badRequest(QStringLiteral("unknown reply kind: ") + trimmedText(entry, "kind"));
        replies.push_back(*reply);
    }
    // Each server gets the full list and not a share of it: with two servers and three replies,
    // both are scripted with all three.
    for (FakeModelServer *models : m_models)
        models->script(replies);
    return ok(Json{{"ok", true}});
}

// Collects the account's rows table by table, one JSON array for each, and joins them at the end.
// An email without rows is no error: the lists read from the database come out empty and the
// answer is still ok.
FakeResponse Admin::state(const FakeRequest &request)
{
    // accountKey() is applied to the query value and to the configured default alike, so both are
    // looked up in the same form.
    const QString email = accountKey(request.query(QStringLiteral("email")).value_or(m_core.options.accountEmail));
    Json turns = Json::array();
    // Bound parameters count from 1 and columns from 0, as in SQLite itself. The column numbers
    // below follow the SELECT list, so a column added in the middle shifts all later ones.
    SqliteStatement turnQuery = m_core.db->prepare(
        "SELECT turn_id, session_id, client_turn_id, command_id, state, kernel_type, final_message_id, error_detail, "
        "error_code, error_params FROM turns WHERE email = ? ORDER BY rowid");
    turnQuery.bind(1, email);
    while (turnQuery.step()) {
        // error_params is stored as JSON text and comes out as a nested value; text that does not
        // parse is shown as {}.
        turns.push_back(Json{{"turn_id", json::fromString(turnQuery.columnText(0))},
                             {"session_id", json::fromString(turnQuery.columnText(1))},
                             {"client_turn_id", json::fromString(turnQuery.columnText(2))},
                             {"command_id", json::fromString(turnQuery.columnText(3))},
                             {"state", json::fromString(turnQuery.columnText(4))},
                             {"kernel_type", json::fromString(turnQuery.columnText(5))},
                             {"final_message_id", json::fromString(turnQuery.columnText(6))},
                             {"error_detail", json::fromString(turnQuery.columnText(7))},
                             {"error_code", json::fromString(turnQuery.columnText(8))},
                             {"error_params", json::parse(turnQuery.columnText(9).toUtf8()).value_or(Json::object())}});
    }
    Json commands = Json::array();
    SqliteStatement commandQuery = m_core.db->prepare(
        "SELECT command_id, session_id, command, turn_id, worker_id, generation, status, result, acked, dispatch_count, "
        "kernel_type, model_id, params FROM commands WHERE email = ? ORDER BY rowid");
    commandQuery.bind(1, email);
    while (commandQuery.step()) {
        // Only params is unpacked into a nested value here. result stays the stored text, so a
        // reader who expects structure in it has to parse it.
        commands.push_back(Json{{"command_id", json::fromString(commandQuery.columnText(0))},
                                {"session_id", json::fromString(commandQuery.columnText(1))},
                                {"command", json::fromString(commandQuery.columnText(2))},
                                {"turn_id", json::fromString(commandQuery.columnText(3))},
                                {"worker_id", json::fromString(commandQuery.columnText(4))},
                                {"generation", commandQuery.columnInt64(5)},
                                {"status", json::fromString(commandQuery.columnText(6))},
                                {"result", json::fromString(commandQuery.columnText(7))},
                                {"acked", commandQuery.columnInt(8) != 0},
                                {"dispatch_count", commandQuery.columnInt64(9)},
                                {"kernel_type", json::fromString(commandQuery.columnText(10))},
                                {"model_id", json::fromString(commandQuery.columnText(11))},
                                {"params", json::parse(commandQuery.columnText(12)).value_or(Json::object())}});
    }
    Json interrupts = Json::array();
    SqliteStatement interruptQuery = m_core.db->prepare(
        "SELECT request_id, command_id, accepted, error FROM interrupts WHERE email = ? ORDER BY rowid");
    interruptQuery.bind(1, email);
    while (interruptQuery.step()) {
        // accepted has three outcomes: null while the column is NULL, otherwise true or false.
        // SQLite reads NULL as the integer 0, so without the null test an interrupt with no
        // recorded outcome would look refused.
        interrupts.push_back(Json{{"request_id", json::fromString(interruptQuery.columnText(0))},
                                  {"command_id", json::fromString(interruptQuery.columnText(1))},
                                  {"accepted", interruptQuery.columnIsNull(2) ? Json(nullptr)
                                                                               : Json(interruptQuery.columnInt(2) != 0)},
                                  {"error", json::fromString(interruptQuery.columnText(3))}});
    }
    // What a user sees of the account elsewhere: its sessions (the stored
    // document, with the deleted mark) and their messages.
    Json sessions = Json::array();
    SqliteStatement sessionQuery =
        m_core.db->prepare("SELECT session_id, document, deleted FROM sessions WHERE email = ? ORDER BY rowid");
    sessionQuery.bind(1, email);
    while (sessionQuery.step()) {
        // With exceptions switched off, bad text gives a discarded value instead of a throw. That
        // value is not an object, so {} takes its place and the session still appears in the list.
        Json document = Json::parse(sessionQuery.columnText(1).toStdString(), nullptr, false);
        if (!document.is_object())
            document = Json::object();
        sessions.push_back(Json{{"session_id", json::fromString(sessionQuery.columnText(0))},
                                {"deleted", sessionQuery.columnInt(2) != 0},
                                {"session", std::move(document)}});
    }
    Json messages = Json::array();
    // Deleted messages stay in the list and carry their mark, as sessions do. Sorting by session
    // first keeps the messages of one session together, in message_seq order.
    SqliteStatement messageQuery = m_core.db->prepare(
        "SELECT message_id, session_id, client_message_id, turn_id, sender, content, msg_type, status, file_id, deleted "
        "FROM messages WHERE email = ? ORDER BY session_id, message_seq");
    messageQuery.bind(1, email);
    while (messageQuery.step()) {
        messages.push_back(Json{{"message_id", json::fromString(messageQuery.columnText(0))},
                                {"session_id", json::fromString(messageQuery.columnText(1))},
                                {"client_message_id", json::fromString(messageQuery.columnText(2))},
                                {"turn_id", json::fromString(messageQuery.columnText(3))},
                                {"sender", json::fromString(messageQuery.columnText(4))},
                                {"content", json::fromString(messageQuery.columnText(5))},
                                {"msg_type", json::fromString(messageQuery.columnText(6))},
                                {"status", json::fromString(messageQuery.columnText(7))},
                                {"file_id", json::fromString(messageQuery.columnText(8))},
                                {"deleted", messageQuery.columnInt(9) != 0}});
    }
    Json approvals = Json::array();
    // rowid decides between approvals with the same created_at, which keeps their order the same
    // from one read to the next.
    SqliteStatement approvalQuery = m_core.db->prepare(
        "SELECT approval_id, session_id, command_id, status FROM approvals WHERE email = ? ORDER BY created_at, rowid");
    approvalQuery.bind(1, email);
    while (approvalQuery.step()) {
        approvals.push_back(Json{{"approval_id", json::fromString(approvalQuery.columnText(0))},
                                 {"session_id", json::fromString(approvalQuery.columnText(1))},
                                 {"command_id", json::fromString(approvalQuery.columnText(2))},
                                 {"status", json::fromString(approvalQuery.columnText(3))}});
    }
    Json workers = Json::array();
    SqliteStatement workerQuery = m_core.db->prepare("SELECT worker_id FROM workers WHERE email = ? ORDER BY registered_at");
    workerQuery.bind(1, email);
    // Workers are listed as bare id strings, not as objects like turns and commands.
    while (workerQuery.step())
        workers.push_back(json::fromString(workerQuery.columnText(0)));
    // Every read mark is a sync event: how many each session had, and the
    // latest one's state.
    Json readMarks = Json::array();
    // event_json is neither grouped nor aggregated. With a single MAX() in the query, SQLite takes
    // such a column from the row that holds the maximum. Marks at account_seq 4, 9 and 12 thus
    // give a count of 3 and the event of 12; dropping MAX() would leave the choice of row open.
    SqliteStatement readQuery = m_core.db->prepare(
        "SELECT session_id, COUNT(*), MAX(account_seq), event_json FROM events WHERE email = ? AND "
        "event_type = 'read_state.upsert' GROUP BY session_id ORDER BY session_id");
    readQuery.bind(1, email);
    while (readQuery.step()) {
        const Json event = Json::parse(readQuery.columnText(3).toStdString(), nullptr, false);
        // value() throws on anything but an object, hence the test before it. An unreadable event
        // still yields an entry with its count, and both numbers are then 0.
        const Json payload = event.is_object() ? event.value("payload", Json::object()) : Json::object();
        readMarks.push_back(Json{{"session_id", json::fromString(readQuery.columnText(0))},
                                 {"marks", readQuery.columnInt64(1)},
                                 {"read_through_seq", json::integerOr(payload, "read_through_seq", 0)},
                                 {"unread_count", json::integerOr(payload, "unread_count", 0)}});
    }
    SqliteStatement head = m_core.db->prepare("SELECT last_seq FROM accounts WHERE email = ?");
    head.bind(1, email);
    Json body = Json::object();
    body["email"] = json::fromString(email);
    // A column may be read only after step() has found a row; without an account row the head is
    // 0.
    body["head_seq"] = head.step() ? head.columnInt64(0) : 0;
    // Copying a Json value copies its whole tree, so the arrays are moved and must not be read
    // after this point.
    body["workers"] = std::move(workers);
    body["turns"] = std::move(turns);
    body["commands"] = std::move(commands);
    body["interrupts"] = std::move(interrupts);
    body["sessions"] = std::move(sessions);
    body["messages"] = std::move(messages);
    // Proposals are asked of the turns object and not queried here.
    body["binding_proposals"] = m_turns.bindingProposals(email);
    body["approvals"] = std::move(approvals);
    body["read_marks"] = std::move(readMarks);
    return ok(body);
}

} // namespace devcloud
