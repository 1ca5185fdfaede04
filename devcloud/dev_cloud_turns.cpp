/*
 * Takes a user's message from request to finished turn in the development cloud. startTurn stores
 * a turn with its "reply" command, pump picks what may run next, and dispatch sends it to a worker
 * under a lease, while cloud work goes to a listener instead. finalize or finishCloudCommand ends
 * the command and pumps again, so the next queued reply follows. After the first insert, turn
 * states change through setTurnState, which also tells the clients. Turns, commands and approvals
 * live in SQLite; timers, binding proposals and published components live in memory. mount must
 * run before requests or worker frames can be served.
 */
#include "devcloud/dev_cloud_parts.h"

#include "core/sha256.h"
#include "core/sqlite_database.h"
#include "models/agent_turn_state.h"
#include "services/execution_host/agent_events/turn_finalization_protocol.h"
#include "services/cloud/canonical_json.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace devcloud {

namespace {

// These are the turn states finalize accepts from a worker. On the command row "completed" is
// stored as "executed", while the other two keep their word, so this list cannot stand in for
// isFinishedCommand.
const QStringList kFinishedStates{QStringLiteral("completed"), QStringLiteral("failed"), QStringLiteral("interrupted")};

// What a worker reports for a steer whose input went into the running turn:
// no reply of its own follows from it.
const QStringList kSteeredIntoTurn{QStringLiteral("steered active codex turn"),
                                   QStringLiteral("steered active claude turn"),
                                   QStringLiteral("steered active opencode turn")};

// A copy of one row of the commands table, taken at the moment of reading. Later updates do not
// reach it, so code that changed the row and needs the new values must read it again. startTurn,
// createInput and postCommand also fill one to describe a new command, but insertCommand writes
// just part of its fields.
struct CommandRow {
    QString commandId;
    QString email;
    QString sessionId;
    QString command;
    Json params;
    QString turnId;
    QString kernelType;
    QString modelId;
    QString reasoningEffort;
    QString workerId;
    QString leaseToken;
    // Zero means the command was never assigned. The first dispatch makes it 1, and it rises again
    // when a command other than a steer moves to a different worker.
    qint64 generation = 0;
    QString status;
    QString result;
    bool acked = false;
    // The finalization id that finished the command. finalize compares it to tell a repeated
    // finalization from a different one that comes too late.
    QString receipt;
};

// Finds a command by its id alone, whatever account it belongs to. Handlers that take the id from
// a request therefore compare the row's email with the caller's before they use it. The numbers
// passed to the column readers follow the order of the SELECT list, so a new column belongs at the
// end or all the later numbers shift.
std::optional<CommandRow> findCommand(SqliteDatabase &db, const QString &commandId)
{
    SqliteStatement query = db.prepare(
        "SELECT command_id, email, session_id, command, params, turn_id, kernel_type, model_id, reasoning_effort, "
        "worker_id, lease_token, generation, status, result, acked, receipt FROM commands WHERE command_id = ?");
    query.bind(1, commandId);
    if (!query.step())
        return std::nullopt;
    CommandRow row;
    row.commandId = query.columnText(0);
    row.email = query.columnText(1);
    row.sessionId = query.columnText(2);
    row.command = query.columnText(3);
    // Text that does not parse becomes an empty object, so callers can look up members without
    // testing the type first.
    row.params = json::parse(query.columnText(4)).value_or(Json::object());
    row.turnId = query.columnText(5);
    row.kernelType = query.columnText(6);
    row.modelId = query.columnText(7);
    row.reasoningEffort = query.columnText(8);
    row.workerId = query.columnText(9);
    row.leaseToken = query.columnText(10);
    row.generation = query.columnInt64(11);
    row.status = query.columnText(12);
    row.result = query.columnText(13);
    row.acked = query.columnInt(14) != 0;
    row.receipt = query.columnText(15);
    return row;
}

// Tells whether a command has reached an end from which dispatch, acknowledgements and results no
// longer move it. These are command statuses, not turn states: success is "executed" here and
// "completed" on the turn. commandResult also uses it to decide which statuses a worker may
// report.
bool isFinishedCommand(const QString &status)
{
    return status == QLatin1String("executed") || status == QLatin1String("failed")
           || status == QLatin1String("interrupted") || status == QLatin1String("cancelled");
}

// Writes a new command as "queued", whatever status the row carries. Worker, lease, generation and
// receipt are not written either: dispatch fills the first three later, and createInput sets
// worker and generation for a steer right after this call. An empty client message id means the
// command cannot be found again by postCommand's duplicate check.
void insertCommand(SqliteDatabase &db, const CommandRow &row, const QString &clientMessageId)
{
    const QString now = nowIso();
    db.prepare("INSERT INTO commands(command_id, email, session_id, command, params, turn_id, kernel_type, model_id, "
               "reasoning_effort, client_message_id, status, created_at, updated_at) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'queued', ?, ?)")
        .bind(1, row.commandId)
        .bind(2, row.email)
        .bind(3, row.sessionId)
        .bind(4, row.command)
        .bind(5, json::dump(row.params))
        .bind(6, row.turnId)
        .bind(7, row.kernelType)
        .bind(8, row.modelId)
        .bind(9, row.reasoningEffort)
        .bind(10, clientMessageId)
        .bind(11, now)
        .bind(12, now)
        .step();
}

// The session's binding goes with each of its commands, so that the
// worker runs it where the session works; the cloud's word replaces what a
// client put under those keys.
void addSessionBinding(Json &params, const Json &binding)
{
    for (const auto &[key, value] : binding.items())
        params[key] = value;
}

} // namespace

Turns::Turns(Core &core, Sync &sync, Sessions &sessions, Uploads &uploads, Links &links)
    : m_core(core)
    , m_sync(sync)
    , m_sessions(sessions)
    , m_uploads(uploads)
    , m_links(links)
{
}

void Turns::mount()
{
    // Wraps a member function as a route handler. The result keeps the bare this pointer, so this
    // object has to live as long as the routes can be called.
    const auto bind = [this](FakeResponse (Turns::*handler)(const FakeRequest &)) {
        return [this, handler](const FakeRequest &request) { return (this->*handler)(request); };
    };
    m_core.route("POST", QStringLiteral("/api/v1/sessions/*/turns"), bind(&Turns::createTurn));
    m_core.route("POST", QStringLiteral("/api/v1/sessions/*/turns/*/inputs"), bind(&Turns::createInput));
    m_core.route("POST", QStringLiteral("/api/commands"), bind(&Turns::postCommand));
    // Recovery shares the handler of ordinary commands; postCommand tells the two apart by the
    // exact path.
    m_core.route("POST", QStringLiteral("/api/cloud/recovery"), bind(&Turns::postCommand));
    m_core.route("GET", QStringLiteral("/api/commands/*"), bind(&Turns::commandStatus));
    m_core.route("POST", QStringLiteral("/api/sessions/*/interrupt"), bind(&Turns::interrupt));
    m_core.route("POST", QStringLiteral("/api/workers/register"), bind(&Turns::registerWorker));
    m_core.route("POST", QStringLiteral("/api/workers/kernel-catalogs"), bind(&Turns::kernelCatalog));
    // Both finalize paths have the command id at segment 5, so one handler reads them with one
    // index. The result and skills paths below differ in depth between their plain and admin
    // forms, and their handlers pick the index by prefix.
    m_core.route("POST", QStringLiteral("/api/v1/local-worker/commands/*/finalize"), bind(&Turns::finalize));
    m_core.route("POST", QStringLiteral("/api/v1/worker/commands/*/finalize"), bind(&Turns::finalize));
    m_core.route("POST", QStringLiteral("/api/workers/commands/*/result"), bind(&Turns::commandResult));
    m_core.route("POST", QStringLiteral("/api/workers/admin/commands/*/result"), bind(&Turns::commandResult));
    m_core.route("POST", QStringLiteral("/api/workers/commands/*/skills/materialize"), bind(&Turns::materializeSkills));
    m_core.route("POST", QStringLiteral("/api/workers/admin/commands/*/skills/materialize"),
                 bind(&Turns::materializeSkills));
    m_core.route("POST", QStringLiteral("/api/v1/local-worker/commands/*/context-recovery"), bind(&Turns::contextRecovery));
    m_core.route("POST", QStringLiteral("/api/v1/local-worker/commands/*/context-recovery/state"),
                 bind(&Turns::contextRecovery));
    m_core.route("POST", QStringLiteral("/api/workers/agent-approvals"), bind(&Turns::createApproval));
    m_core.route("GET", QStringLiteral("/api/agent-approvals"), bind(&Turns::listApprovals));
    m_core.route("POST", QStringLiteral("/api/agent-approvals/*/decision"), bind(&Turns::decideApproval));
    m_core.route("POST", QStringLiteral("/api/workers/project-binding-proposals"), bind(&Turns::createBindingProposal));
    m_core.route("GET", QStringLiteral("/api/sessions/*/binding-proposals"), bind(&Turns::listBindingProposals));
    m_core.route("POST", QStringLiteral("/api/sessions/*/binding-proposals/*/decision"),
                 bind(&Turns::decideBindingProposal));
    m_core.route("POST", QStringLiteral("/api/push"), bind(&Turns::push));

    Links::WorkerListener listener;
    listener.frame = [this](const QString &workerId, const Json &frame) { workerFrame(workerId, frame); };
    // A closed link moves nothing at once: a worker that comes back says in
    // its ready frame what it holds, and what it never acknowledged moves on
    // when its lease runs out (leaseExpired).
    m_links.setWorkerListener(std::move(listener));
}

// Builds the turn as clients see it, for both the sync log and the live links. An unknown turn, or
// one of another account, gives an empty object.
Json Turns::turnDocument(const QString &email, const QString &turnId) const
{
    SqliteStatement query = m_core.db->prepare(
        "SELECT turn_id, session_id, client_turn_id, state, state_seq, kernel_type, executor_id, final_message_id, "
        "error_detail, started_at, finished_at, error_code, error_params FROM turns WHERE email = ? AND turn_id = ?");
    query.bind(1, email).bind(2, turnId);
    if (!query.step())
        return Json::object();
    Json document = Json::object();
    document["turn_id"] = json::fromString(query.columnText(0));
    document["session_id"] = json::fromString(query.columnText(1));
    document["client_turn_id"] = json::fromString(query.columnText(2));
    document["state"] = json::fromString(query.columnText(3));
    document["state_seq"] = query.columnInt64(4);
    // Derived from the state on each read and not stored, so it cannot disagree with the state
    // beside it.
    document["working"] = AgentTurnState::isWorkingState(query.columnText(3));
    document["kernel_type"] = json::fromString(query.columnText(5));
    document["executor_id"] = json::fromString(query.columnText(6));
    document["final_message_id"] = json::fromString(query.columnText(7));
    document["error_detail"] = json::fromString(query.columnText(8));
    // The error code and its parameters appear together or not at all: a turn without a code has
    // neither key, even if parameters are stored.
    if (!query.columnText(11).isEmpty()) {
        document["error_code"] = json::fromString(query.columnText(11));
        document["error_params"] = json::parse(query.columnText(12).toUtf8()).value_or(Json::object());
    }
    document["started_at"] = json::fromString(query.columnText(9));
    document["finished_at"] = json::fromString(query.columnText(10));
    // This is the time the document was built, not a stored time of the last change, so two reads
    // of an unchanged turn can differ here.
    document["updated_at"] = json::fromString(nowIso());
    return document;
}

// Moves a turn to a new state and announces it. Just the keys present in the fields are written,
// so a caller that leaves out started_at keeps the earlier value, while one that passes an empty
// text clears the column. It does not check whether the move makes sense; callers do that. A turn
// the account does not have is ignored.
void Turns::setTurnState(const QString &email, const QString &turnId, const QString &state, const Json &fields)
{
    SqliteStatement sessionQuery = m_core.db->prepare("SELECT session_id FROM turns WHERE email = ? AND turn_id = ?");
    sessionQuery.bind(1, email).bind(2, turnId);
    if (!sessionQuery.step())
        return;
    const QString sessionId = sessionQuery.columnText(0);
    // The sequence rises across the session's turns: the client takes the
    // turn with the highest one as the session's current turn.
    SqliteStatement top = m_core.db->prepare("SELECT COALESCE(MAX(state_seq), 0) FROM turns WHERE email = ? AND session_id = ?");
    top.bind(1, email).bind(2, sessionId);
    // The highest number in the session plus one, counting this turn's own. With turns at 4 and 5,
    // changing the older one gives it 6 and makes it the current turn; a session with no numbers
    // yet starts at 1.
    const qint64 stateSeq = (top.step() ? top.columnInt64(0) : 0) + 1;
    m_core.db->prepare("UPDATE turns SET state = ?, state_seq = ? WHERE email = ? AND turn_id = ?")
        .bind(1, state)
        .bind(2, stateSeq)
        .bind(3, email)
        .bind(4, turnId)
        .step();
    // A column name cannot be bound as a statement parameter, so it is put into the SQL text. It
    // comes from this fixed list and not from the keys of the fields, so an unexpected key is
    // passed over.
    for (const char *column :
         {"executor_id", "final_message_id", "error_detail", "error_code", "started_at", "finished_at"}) {
        if (!json::member(fields, column))
            continue;
        m_core.db->prepare(QStringLiteral("UPDATE turns SET %1 = ? WHERE email = ? AND turn_id = ?").arg(QLatin1String(column)))
            .bind(1, json::textForm(fields, column))
            .bind(2, email)
            .bind(3, turnId)
            .step();
    }
    // Kept apart from the text columns because it is stored as JSON. A value that is not an object
    // is stored as an empty one, which clears what an earlier state left.
    if (const Json *parameters = json::member(fields, "error_params")) {
        m_core.db->prepare("UPDATE turns SET error_params = ? WHERE email = ? AND turn_id = ?")
            .bind(1, json::dumpText(parameters->is_object() ? *parameters : Json::object()))
            .bind(2, email)
            .bind(3, turnId)
            .step();
    }
    // Read back after the updates, so the sync log and the session's open links carry the same
    // finished picture and not a half written one.
    const Json document = turnDocument(email, turnId);
    m_sync.append(email, QStringLiteral("turn.upsert"), turnId, sessionId, document);
    m_links.sendToSession(email, sessionId, Json{{"type", "agent_turn_state"}, {"data", document}});
}

// Finds the turn that occupies the session: sent to a worker, running, or waiting for the user. A
// queued turn does not count, which is why interrupt treats queued turns separately and
// isNextReply can let one start. An empty text means the session is free.
QString Turns::activeTurn(const QString &email, const QString &sessionId) const
{
    SqliteStatement query = m_core.db->prepare(
        "SELECT turn_id FROM turns WHERE email = ? AND session_id = ? AND state IN ('dispatched', 'running', "
        "'waiting_user') ORDER BY state_seq DESC LIMIT 1");
    query.bind(1, email).bind(2, sessionId);
    return query.step() ? query.columnText(0) : QString();
}

// Creates a turn together with its user message and its "reply" command, then lets pump send it if
// it may run. The client turn id is the idempotency key within the session: a second request with
// the same key gets the first turn's id and false, and changes nothing. Both HTTP routes for new
// turns and inputs that cannot be steered end up here.
std::pair<QString, bool> Turns::startTurn(const QString &email, const TurnRequest &request)
{
    // Asked before anything is written. Further down, a repeated request would already have stored
    // its message twice or cut the conversation at the edited message again.
    SqliteStatement known =
        m_core.db->prepare("SELECT turn_id FROM turns WHERE email = ? AND session_id = ? AND client_turn_id = ?");
    known.bind(1, email).bind(2, request.sessionId).bind(3, request.clientTurnId);
    if (known.step())
        return {known.columnText(0), false};

    m_sessions.ensureSession(email, request.sessionId);
    // A turn without a kernel runs on the session's profile, else the
    // account's default.
    Json profile = m_sessions.profile(email, request.sessionId);
    // Revision 0 is read as a session that has no profile of its own, and the account's default
    // profile takes its place.
    if (json::integerOr(profile, "revision", 0) == 0)
        profile = m_sessions.profile(email, QStringLiteral("default"));
    TurnRequest effective = request;
    // The four settings are taken over as a set. A request that names a model but no kernel gets
    // the profile's model as well, so kernel and model come from the same source.
    if (effective.kernelType.isEmpty()) {
        effective.kernelType = trimmedText(profile, "kernel_type");
        effective.modelSource = trimmedText(profile, "model_source");
        effective.modelId = trimmedText(profile, "model_id");
        effective.reasoningEffort = trimmedText(profile, "reasoning_effort");
    }

    // An edit replaces the message it names and what followed it; its
    // agent gets the conversation as it stood before that message.
    std::optional<Json> editedContext;
    // This has to run before the new message is appended. Otherwise the new text would stand among
    // the messages that follow the edited one and be caught by the replacement.
    if (!request.editedFromMessageId.isEmpty())
        editedContext = m_sessions.replaceFrom(email, request.sessionId, request.editedFromMessageId);

    const QString turnId = newId(QStringLiteral("turn_"));
    Sessions::NewMessage message;
    message.sessionId = request.sessionId;
    message.sender = QStringLiteral("user");
    message.content = request.text;
    // The stored message needs an id to be recognised by, so the client turn id steps in when the
    // client gave no message id. The command further down gets the id as the client gave it, which
    // may be empty.
    message.clientMessageId = request.clientMessageId.isEmpty() ? request.clientTurnId : request.clientMessageId;
    message.clientTurnId = request.clientTurnId;
    message.turnId = turnId;
    message.status = QStringLiteral("sent");
    message.metadata = Json{{"attachment_ids", request.attachmentIds}};
    const Sessions::StoredMessage stored = m_sessions.appendMessage(email, message);
    m_uploads.attachToMessage(email, message, request.attachmentIds);

    CommandRow command;
    command.commandId = newId(QStringLiteral("cmd_"));
    command.email = email;
    command.sessionId = request.sessionId;
    command.command = QStringLiteral("reply");
    command.turnId = turnId;
    command.kernelType = effective.kernelType;
    command.modelId = effective.modelId;
    command.reasoningEffort = effective.reasoningEffort;
    Json params = Json::object();
    params["turn_id"] = json::fromString(turnId);
    params["client_turn_id"] = json::fromString(request.clientTurnId);
    params["text"] = json::fromString(request.text);
    params["attachment_ids"] = request.attachmentIds;
    params["model_source"] = json::fromString(effective.modelSource);
    params["model_id"] = json::fromString(effective.modelId);
    params["reasoning_effort"] = json::fromString(effective.reasoningEffort);
    // The message's place in the conversation is known once it has been stored, so the append
    // above must come before the parameters and the turn row are built.
    params["input_message_seq"] = stored.messageSeq;
    if (!request.skillIds.empty())
        params["skill_ids"] = request.skillIds;
    if (request.voiceMode)
        params["voice_mode"] = true;
    if (editedContext) {
        params["edited_from_message_id"] = json::fromString(request.editedFromMessageId);
        params["edited_context"] = std::move(*editedContext);
    }
    // Added last, so that the binding's keys win over the ones set above.
    addSessionBinding(params, m_sessions.bindingParams(email, request.sessionId));
    command.params = std::move(params);

    SqliteStatement top =
        m_core.db->prepare("SELECT COALESCE(MAX(state_seq), 0) FROM turns WHERE email = ? AND session_id = ?");
    top.bind(1, email).bind(2, request.sessionId);
    // A new turn takes the session's highest number while it is still queued. If a running turn
    // stands at 4, this one gets 5 and shows as current; when the running one finishes it gets 6
    // and takes that place until this turn moves on.
    const qint64 stateSeq = (top.step() ? top.columnInt64(0) : 0) + 1;
    {
        // The turn names its command and the command names its turn, so both rows appear together
        // or not at all. A turn alone would stay queued for good, since pump looks at commands.
        SqliteTransaction transaction(*m_core.db);
        m_core.db
            ->prepare("INSERT INTO turns(email, turn_id, session_id, client_turn_id, command_id, state, state_seq, "
                      "kernel_type, model_source, model_id, reasoning_effort, text, attachment_ids, input_message_seq, "
                      "created_at) VALUES (?, ?, ?, ?, ?, 'queued', ?, ?, ?, ?, ?, ?, ?, ?, ?)")
            .bind(1, email)
            .bind(2, turnId)
            .bind(3, request.sessionId)
            .bind(4, request.clientTurnId)
            .bind(5, command.commandId)
            .bind(6, stateSeq)
            .bind(7, effective.kernelType)
            .bind(8, effective.modelSource)
            .bind(9, effective.modelId)
            .bind(10, effective.reasoningEffort)
            .bind(11, request.text)
            .bind(12, json::dump(request.attachmentIds))
            .bind(13, stored.messageSeq)
            .bind(14, nowIso())
            .step();
        insertCommand(*m_core.db, command, request.clientMessageId);
        transaction.commit();
    }
    const Json document = turnDocument(email, turnId);
    m_sync.append(email, QStringLiteral("turn.upsert"), turnId, request.sessionId, document);
    m_links.sendToSession(email, request.sessionId, Json{{"type", "agent_turn_state"}, {"data", document}});
    // Comes after the commit and after the "queued" announcement. pump may dispatch at once, so
    // clients hear "queued" before "dispatched", and the turn can already be under way when the id
    // is returned.
    pump(email);
    return {turnId, true};
}

// A new turn's or input's body: its text, attachments and the kernel and
// model it asks for.
Turns::TurnRequest Turns::turnRequestFrom(const Json &body, const QString &sessionId, const QString &clientTurnId)
{
    // Reads the fields without judging them; the callers decide what is required. Which id fills
    // clientTurnId is theirs to choose as well: createTurn passes the turn's key and createInput
    // the input's.
    Turns::TurnRequest request;
    request.sessionId = sessionId;
    request.clientTurnId = clientTurnId;
    request.text = trimmedText(body, "text");
    // A value that is not an array is passed over, not refused, and the request keeps its default
    // list. The same holds for the skill ids below.
    if (const Json *ids = json::member(body, "attachment_ids"); ids && ids->is_array())
        request.attachmentIds = *ids;
    request.kernelType = trimmedText(body, "kernel_type");
    request.modelSource = trimmedText(body, "model_source");
    request.modelId = trimmedText(body, "model_id");
    request.reasoningEffort = trimmedText(body, "reasoning_effort");
    if (const Json *ids = json::member(body, "skill_ids"); ids && ids->is_array())
        request.skillIds = *ids;
    request.voiceMode = json::booleanOr(body, "voice_mode", false);
    request.editedFromMessageId = trimmedText(body, "edited_from_message_id");
    return request;
}

// Starts a turn from a client's request. It answers 202 because the turn has just been stored and
// perhaps sent; its outcome arrives later through the turn documents.
FakeResponse Turns::createTurn(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const std::optional<Json> body = jsonObjectBody(request);
    const QString sessionId = pathSegment(request, 4).trimmed();
    // Required because startTurn uses it to recognise repeats. With an empty key, a session's
    // second turn would be taken for a repeat of its first.
    const QString clientTurnId = body ? trimmedText(*body, "client_turn_id") : QString();
    if (!body || sessionId.isEmpty() || clientTurnId.isEmpty())
        return badRequest(QStringLiteral("client_turn_id is required"));
    const TurnRequest turn = turnRequestFrom(*body, sessionId, clientTurnId);
    if (turn.text.isEmpty() && turn.attachmentIds.empty())
        return badRequest(QStringLiteral("text or attachments are required"));
    const auto [turnId, created] = startTurn(caller->email, turn);
    Json answerBody = Json::object();
    answerBody["turn_id"] = json::fromString(turnId);
    answerBody["deduplicated"] = !created;
    return answer(202, answerBody);
}

// Takes further input for an existing turn. If the turn runs on a worker that is online, the input
// becomes a steer into it; otherwise it starts a turn of its own through startTurn. Either way a
// row in inputs records which turn carried it, so that a repeat gets the same answer.
FakeResponse Turns::createInput(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const std::optional<Json> body = jsonObjectBody(request);
    const QString sessionId = pathSegment(request, 4).trimmed();
    const QString turnId = pathSegment(request, 6).trimmed();
    const QString inputId = body ? trimmedText(*body, "client_input_id") : QString();
    if (!body || inputId.isEmpty())
        return badRequest(QStringLiteral("client_input_id is required"));
    // Every input of a turn carries the turn's id as its idempotency key, so
    // inputs are told apart by their own id.
    SqliteStatement known = m_core.db->prepare("SELECT turn_id FROM inputs WHERE email = ? AND client_input_id = ?");
    // The lookup spans the account's sessions and comes before the turn is checked. A repeated
    // input is therefore answered with the turn that carried it even when the turn in the path has
    // ended since.
    known.bind(1, caller->email).bind(2, inputId);
    if (known.step())
        return answer(202, Json{{"turn_id", json::fromString(known.columnText(0))}, {"deduplicated", true}});

    // The input's id goes in as the client turn id. If the input has to start its own turn, that
    // id is what startTurn uses to recognise a repeat.
    TurnRequest input = turnRequestFrom(*body, sessionId, inputId);
    if (input.text.isEmpty() && input.attachmentIds.empty())
        return badRequest(QStringLiteral("text or attachments are required"));

    SqliteStatement turnQuery =
        m_core.db->prepare("SELECT command_id, state FROM turns WHERE email = ? AND session_id = ? AND turn_id = ?");
    turnQuery.bind(1, caller->email).bind(2, sessionId).bind(3, turnId);
    if (!turnQuery.step())
        return notFound(QStringLiteral("turn not found"));
    const QString turnCommandId = turnQuery.columnText(0);
    const QString state = turnQuery.columnText(1);
    const std::optional<CommandRow> turnCommand = findCommand(*m_core.db, turnCommandId);
    // A turn that is merely "dispatched" is not steerable, because no worker has confirmed it yet.
    // Input for it becomes a turn of its own and waits in the queue like any other.
    const bool steerable = (state == QLatin1String("running") || state == QLatin1String("waiting_user")) && turnCommand
                           && m_links.isWorkerOnline(turnCommand->workerId);

    QString carriedBy = turnId;
    QString commandId;
    if (steerable) {
        // Into the running turn: a steer for the worker that runs it.
        Sessions::NewMessage message;
        message.sessionId = sessionId;
        message.sender = QStringLiteral("user");
        message.content = input.text;
        message.clientMessageId = inputId;
        message.clientTurnId = turnId;
        message.turnId = turnId;
        message.status = QStringLiteral("sent");
        message.metadata = Json{{"attachment_ids", input.attachmentIds}};
        m_sessions.appendMessage(caller->email, message);
        m_uploads.attachToMessage(caller->email, message, input.attachmentIds);
        CommandRow steer;
        steer.commandId = newId(QStringLiteral("steer_"));
        steer.email = caller->email;
        steer.sessionId = sessionId;
        steer.command = QStringLiteral("steer");
        steer.turnId = turnId;
        steer.kernelType = turnCommand->kernelType;
        // Model and effort may change with the input, and fall back to the running turn's when
        // left empty. Kernel and model source come from the running command whatever the input
        // says, since the steer joins a run that has already begun.
        steer.modelId = input.modelId.isEmpty() ? turnCommand->modelId : input.modelId;
        steer.reasoningEffort = input.reasoningEffort.isEmpty() ? turnCommand->reasoningEffort : input.reasoningEffort;
        Json params = Json::object();
        params["turn_id"] = json::fromString(turnId);
        params["client_input_id"] = json::fromString(inputId);
        params["text"] = json::fromString(input.text);
        params["attachment_ids"] = input.attachmentIds;
        params["model_source"] = turnCommand->params.value("model_source", Json(""));
        addSessionBinding(params, m_sessions.bindingParams(caller->email, sessionId));
        steer.params = std::move(params);
        insertCommand(*m_core.db, steer, inputId);
        // A steer goes to the worker of its turn, under the turn's generation.
        m_core.db->prepare("UPDATE commands SET worker_id = ?, generation = ? WHERE command_id = ?")
            .bind(1, turnCommand->workerId)
            .bind(2, turnCommand->generation)
            .bind(3, steer.commandId)
            .step();
        commandId = steer.commandId;
        // dispatch reads the row again, so worker and generation must be stored first. It keeps a
        // steer's generation when that is not zero: for a turn at generation 3 the steer goes out
        // under 3 as well.
        dispatch(steer.commandId, turnCommand->workerId);
    } else {
        // The turn is not running on a worker: the input starts a turn of
        // its own, after the ones before it.
        const auto [newTurnId, created] = startTurn(caller->email, input);
        // The input is now carried by the new turn, not the one in the path, and the client learns
        // this from the answer. commandId stays empty here; the new turn's own row names its
        // command.
        carriedBy = newTurnId;
    }
    m_core.db
        ->prepare("INSERT INTO inputs(email, client_input_id, session_id, turn_id, command_id, created_at) "
                  "VALUES (?, ?, ?, ?, ?, ?)")
        .bind(1, caller->email)
        .bind(2, inputId)
        .bind(3, sessionId)
        .bind(4, carriedBy)
        .bind(5, commandId)
        .bind(6, nowIso())
        .step();
    return answer(202, Json{{"turn_id", json::fromString(carriedBy)}, {"deduplicated", false}});
}

// Accepts commands by name. A "reply" becomes a full turn through startTurn; other commands are
// stored without a turn and pumped. The recovery route uses the same code with a fixed session and
// name, and takes its idempotency key from request_id.
FakeResponse Turns::postCommand(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const std::optional<Json> body = jsonObjectBody(request);
    if (!body)
        return badRequest(QStringLiteral("invalid command"));
    const bool recovery = request.path == "/api/cloud/recovery";
    const QString sessionId = recovery ? QStringLiteral("cloud_recovery") : trimmedText(*body, "session_id");
    const QString name = recovery ? QStringLiteral("cloud_recovery") : trimmedText(*body, "command");
    QString clientMessageId = recovery ? trimmedText(*body, "request_id") : trimmedText(*body, "client_message_id");
    if (sessionId.isEmpty() || name.isEmpty())
        return badRequest(QStringLiteral("session_id and command are required"));
    Json params = Json::object();
    if (recovery) {
        params["action"] = json::fromString(trimmedText(*body, "action"));
    } else if (const Json *given = json::member(*body, "params")) {
        // Clients may send the parameters as an object or as a string that holds JSON. Text that
        // does not parse and values that are not objects both end as an empty object.
        params = given->is_string() ? json::parse(QByteArray::fromStdString(given->get<std::string>())).value_or(Json::object())
                                    : *given;
        if (!params.is_object())
            params = Json::object();
    }
    // The key counts for the whole account, across sessions and command names, and steers are
    // found by it too because createInput stores the input id there. Without a key no repeat can
    // be recognised, and each post makes a new command.
    if (!clientMessageId.isEmpty()) {
        SqliteStatement known =
            m_core.db->prepare("SELECT command_id FROM commands WHERE email = ? AND client_message_id = ?");
        known.bind(1, caller->email).bind(2, clientMessageId);
        if (known.step())
            return ok(Json{{"success", true}, {"command_id", json::fromString(known.columnText(0))}, {"deduplicated", true}});
    }

    if (name == QLatin1String("reply")) {
        TurnRequest turn;
        turn.sessionId = sessionId;
        // startTurn always compares this key, so a reply without one gets a fresh id. Left empty,
        // the session's second such reply would be taken for a repeat of the first.
        turn.clientTurnId = clientMessageId.isEmpty() ? newId(QStringLiteral("client_turn_")) : clientMessageId;
        turn.clientMessageId = clientMessageId;
        turn.text = trimmedText(params, "text");
        if (const Json *ids = json::member(params, "attachment_ids"); ids && ids->is_array())
            turn.attachmentIds = *ids;
        if (const Json *ids = json::member(params, "skill_ids"); ids && ids->is_array())
            turn.skillIds = *ids;
        turn.kernelType = trimmedText(params, "kernel_type");
        turn.modelSource = trimmedText(params, "model_source");
        turn.modelId = trimmedText(params, "model_id");
        turn.reasoningEffort = trimmedText(params, "reasoning_effort");
        turn.voiceMode = json::booleanOr(params, "voice_mode", false);
        turn.editedFromMessageId = trimmedText(params, "edited_from_message_id");
        const auto [turnId, created] = startTurn(caller->email, turn);
        // The command id is looked up through the turn and not passed along, so that a repeated
        // reply returns the id of the command made the first time.
        SqliteStatement query = m_core.db->prepare("SELECT command_id FROM turns WHERE email = ? AND turn_id = ?");
        query.bind(1, caller->email).bind(2, turnId);
        const QString commandId = query.step() ? query.columnText(0) : QString();
        // Just a newly created turn calls the listener, so a repeated request does not start a
        // second spoken reply. startTurn has already pumped by now, which means the command may be
        // on its way to a worker.
        if (created && m_voiceReplyListener && json::booleanOr(params, "voice_mode", false))
            m_voiceReplyListener(caller->email, sessionId, commandId, turn.text);
        return ok(Json{{"success", true}, {"command_id", json::fromString(commandId)}, {"deduplicated", !created}});
    }

    CommandRow command;
    command.commandId = newId(QStringLiteral("cmd_"));
    command.email = caller->email;
    command.sessionId = sessionId;
    command.command = name;
    command.params = params;
    // A recovery works under a made-up session id, so there is no session whose binding could go
    // with it.
    if (!recovery)
        addSessionBinding(command.params, m_sessions.bindingParams(caller->email, sessionId));
    command.kernelType = trimmedText(params, "kernel_type");
    // The command has no turn id. That is what keeps the later steps from touching a turn's state
    // when it is dispatched, acknowledged or failed.
    insertCommand(*m_core.db, command, clientMessageId);
    pump(caller->email);
    return ok(Json{{"success", true}, {"command_id", json::fromString(command.commandId)}, {"deduplicated", false}});
}

// Lets a client poll a command. One that belongs to another account gets the same answer as one
// that does not exist.
FakeResponse Turns::commandStatus(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const std::optional<CommandRow> command = findCommand(*m_core.db, pathSegment(request, 3));
    if (!command || command->email != caller->email)
        return notFound(QStringLiteral("command not found"));
    Json body = Json::object();
    body["command_id"] = json::fromString(command->commandId);
    body["status"] = json::fromString(command->status);
    body["result"] = json::fromString(command->result);
    return ok(body);
}

// Picks the first of the account's online workers and does not spread the load. An empty text
// means none is online.
QString Turns::workerFor(const QString &email) const
{
    const QStringList online = m_links.onlineWorkers(email);
    return online.isEmpty() ? QString() : online.front();
}

// Decides whether the cloud's own machine or a worker runs a command. Without a listener nothing
// is cloud work and everything goes to workers. With one, recoveries always stay in the cloud, and
// replies do when their session is bound to it and they are not spoken. handOverCloudWork and pump
// must both ask here, or a command could go to both or to neither.
bool Turns::isCloudWork(const QString &email, const QString &sessionId, const QString &command,
                        const Json &params) const
{
    if (!m_cloudWorkListener)
        return false;
    if (command == QLatin1String("cloud_recovery"))
        return true;
    // A spoken reply is the voice stream's to give.
    return command == QLatin1String("reply") && !json::booleanOr(params, "voice_mode", false)
           && m_sessions.isCloudBound(email, sessionId);
}

// Keeps a session to one reply at a time, in the order they came. With turn A running and B and C
// queued, both wait; once A ends B may go, but C may not, because B's row is older. A turn does
// not block itself, so a reply that is already the active one passes the first test.
bool Turns::isNextReply(const QString &email, const QString &sessionId, const QString &turnId,
                        const QString &commandId) const
{
    const QString active = activeTurn(email, sessionId);
    if (!active.isEmpty() && active != turnId)
        return false;
    SqliteStatement first = m_core.db->prepare(
        "SELECT c.command_id FROM commands c WHERE c.email = ? AND c.session_id = ? AND c.command = 'reply' "
        "AND c.status = 'queued' ORDER BY c.rowid LIMIT 1");
    first.bind(1, email).bind(2, sessionId);
    return !first.step() || first.columnText(0) == commandId;
}

// Gives queued replies and recoveries that belong to the cloud to the listener. There is no link
// to cross, so no lease, acknowledgement or generation is involved: the command goes straight from
// "queued" to "running".
void Turns::handOverCloudWork(const QString &email)
{
    if (!m_cloudWorkListener)
        return;
    SqliteStatement query = m_core.db->prepare(
        "SELECT command_id, session_id, turn_id, command, params FROM commands WHERE email = ? AND status = 'queued' "
        "AND command IN ('reply', 'cloud_recovery') ORDER BY rowid");
    query.bind(1, email);
    // The rows are read out in full before any is handled, because the loop below updates the same
    // table the query walks over.
    std::vector<CloudWork> waiting;
    while (query.step()) {
        waiting.push_back(CloudWork{email, query.columnText(1), query.columnText(0), query.columnText(2),
                                    query.columnText(3), json::parse(query.columnText(4)).value_or(Json::object())});
    }
    const QString machine = CloudMachines::machineId(email);
    for (const CloudWork &work : waiting) {
        if (!isCloudWork(email, work.sessionId, work.command, work.params))
            continue;
        const bool turn = work.command == QLatin1String("reply") && !work.turnId.isEmpty();
        // Asked for each item at its turn, not once beforehand. Starting a reply makes its turn
        // active, so a second queued reply of the same session is held back within this very loop.
        if (turn && !isNextReply(email, work.sessionId, work.turnId, work.commandId))
            continue;
        // The machine's id stands in the worker column. isCloudCommandRunning,
        // runningCloudCommands and decideApproval recognise cloud work by it.
        m_core.db
            ->prepare("UPDATE commands SET worker_id = ?, status = 'running', acked = 1, updated_at = ? "
                      "WHERE command_id = ?")
            .bind(1, machine)
            .bind(2, nowIso())
            .bind(3, work.commandId)
            .step();
        if (turn) {
            setTurnState(email, work.turnId, QStringLiteral("running"),
                         Json{{"executor_id", json::fromString(machine)}, {"started_at", json::fromString(nowIso())}});
        }
        // Called last, when command and turn are stored as running. A listener that finishes the
        // work at once can then call finishCloudCommand and pass its check.
        m_cloudWorkListener(work);
    }
}

// True while the cloud's machine holds the command. It turns false as soon as the command is
// finished or interrupted, so code that runs one can ask here whether to go on.
bool Turns::isCloudCommandRunning(const QString &commandId) const
{
    const std::optional<CommandRow> row = findCommand(*m_core.db, commandId);
    return row && row->status == QLatin1String("running") && row->workerId == CloudMachines::machineId(row->email);
}

// Lists replies alone, oldest first; a running recovery is left out.
QStringList Turns::runningCloudCommands(const QString &email) const
{
    SqliteStatement query = m_core.db->prepare(
        "SELECT command_id FROM commands WHERE email = ? AND worker_id = ? AND status = 'running' AND command = 'reply' "
        "ORDER BY rowid");
    query.bind(1, email).bind(2, CloudMachines::machineId(email));
    QStringList running;
    while (query.step())
        running.append(query.columnText(0));
    return running;
}

// Ends a command that the cloud's machine ran. It returns false and changes nothing if the command
// is no longer running there, so a result that arrives after the user's interrupt is dropped and
// the turn stays interrupted.
bool Turns::finishCloudCommand(const QString &email, const QString &commandId, const QString &status,
                               const QString &result, const QString &finalMessageId)
{
    const std::optional<CommandRow> row = findCommand(*m_core.db, commandId);
    if (!row || row->email != email || !isCloudCommandRunning(commandId))
        return false;
    m_core.db->prepare("UPDATE commands SET status = ?, result = ?, updated_at = ? WHERE command_id = ?")
        .bind(1, status)
        .bind(2, result)
        .bind(3, nowIso())
        .bind(4, commandId)
        .step();
    if (row->command == QLatin1String("reply") && !row->turnId.isEmpty()) {
        // Translates the command's status into the turn's state: "executed" becomes "completed",
        // "failed" stays, and anything else, "cancelled" included, becomes "interrupted".
        const QString state = status == QLatin1String("executed") ? QStringLiteral("completed")
                              : status == QLatin1String("failed") ? QStringLiteral("failed")
                                                                  : QStringLiteral("interrupted");
        const bool completed = state == QLatin1String("completed");
        setTurnState(email, row->turnId, state,
                     Json{{"final_message_id", json::fromString(finalMessageId)},
                          {"error_detail", json::fromString(completed ? QString() : result)},
                          {"finished_at", json::fromString(nowIso())}});
    }
    // The session is free again, so its next queued reply can start now.
    pump(email);
    return true;
}

// Moves the account's queued commands on as far as they can go. It runs after anything that may
// make room: a new command, a finished one, a worker that became ready. Running it when nothing
// can move is harmless to the queue, because what may not start yet simply stays queued.
void Turns::pump(const QString &email)
{
    // Cloud work goes first and needs no worker, so it starts even when the account has none
    // online.
    handOverCloudWork(email);
    if (workerFor(email).isEmpty()) {
        // Replies that need a worker get a time limit here. Commands of other kinds stay queued
        // without one.
        armWorkerWaits(email);
        return;
    }
    SqliteStatement query = m_core.db->prepare(
        "SELECT command_id, session_id, turn_id, command, worker_id, params FROM commands WHERE email = ? "
        "AND status = 'queued' ORDER BY rowid");
    query.bind(1, email);
    struct Waiting {
        QString commandId;
        QString sessionId;
        QString turnId;
        QString command;
        QString workerId;
        Json params;
    };
    // Copied out first, since dispatch changes the status that the query selects by.
    std::vector<Waiting> waiting;
    while (query.step())
        waiting.push_back({query.columnText(0), query.columnText(1), query.columnText(2), query.columnText(3),
                           query.columnText(4), json::parse(query.columnText(5)).value_or(Json::object())});
    for (const Waiting &item : waiting) {
        // A cloud reply can still be queued here, waiting for the one before it in its session.
        // Without this line it would go to a desktop worker instead.
        if (isCloudWork(email, item.sessionId, item.command, item.params))
            continue;
        if (item.command == QLatin1String("steer")) {
            // A steer belongs to the worker of its turn.
            if (m_links.isWorkerOnline(item.workerId))
                dispatch(item.commandId, item.workerId);
            // With its worker offline the steer stays queued; it is never passed to another
            // worker, which would not hold the turn it speaks to.
            continue;
        }
        // One reply at a time per session: the oldest queued one.
        if (item.command == QLatin1String("reply") && !item.turnId.isEmpty()
            && !isNextReply(email, item.sessionId, item.turnId, item.commandId))
            continue;
        // Looked up afresh for each command. Once no worker is online, the rest of the queue stays
        // as it is.
        const QString worker = workerFor(email);
        if (worker.isEmpty())
            return;
        dispatch(item.commandId, worker);
    }
}

// Sends a command to a worker under a new lease and starts the clock for its acknowledgement. It
// serves first sends and repeats alike; pump, the lease timer, the ready frame and createInput all
// come through here. A command that has finished meanwhile is left alone.
void Turns::dispatch(const QString &commandId, const QString &workerId)
{
    const std::optional<CommandRow> row = findCommand(*m_core.db, commandId);
    if (!row || isFinishedCommand(row->status))
        return;
    // The generation counts assignments, the lease counts sends. A first dispatch goes from 0 to
    // 1; sending again to the same worker keeps 1; moving to another worker makes it 2. A steer
    // that already has one keeps it, because it must match the turn it goes into.
    const qint64 generation = row->generation == 0 || (row->workerId != workerId && row->command != QLatin1String("steer"))
                                  ? row->generation + 1
                                  : row->generation;
    // Each send gets its own lease. Acknowledgements and results that quote an earlier one are
    // turned away, so an older copy of the command cannot finish it.
    const QString lease = newId(QStringLiteral("lease_"));
    // Stored before the frame goes out, so that an answer from the worker finds the new lease
    // already in place. Clearing acked makes the lease timer count again for a command that was
    // confirmed under an earlier lease.
    m_core.db
        ->prepare("UPDATE commands SET worker_id = ?, lease_token = ?, generation = ?, status = 'dispatched', acked = 0, "
                  "dispatch_count = dispatch_count + 1, updated_at = ? WHERE command_id = ?")
        .bind(1, workerId)
        .bind(2, lease)
        .bind(3, generation)
        .bind(4, nowIso())
        .bind(5, commandId)
        .step();
    const bool steer = row->command == QLatin1String("steer");
    Json data = Json::object();
    data["id"] = json::fromString(commandId);
    data["session_id"] = json::fromString(row->sessionId);
    // A steer has its own frame type and carries no command name, while the rest of the data is
    // laid out the same way.
    if (!steer)
        data["command"] = json::fromString(row->command);
    data["lease_token"] = json::fromString(lease);
    data["params"] = row->params;
    if (!row->kernelType.isEmpty())
        data["kernel_type"] = json::fromString(row->kernelType);
    data["model_id"] = json::fromString(row->modelId);
    data["reasoning_effort"] = json::fromString(row->reasoningEffort);
    data["execution_assignment_generation"] = generation;
    m_links.sendToWorker(workerId, Json{{"type", steer ? "worker_steer" : "worker_command"}, {"data", data}});
    // Remembers over which opening of the link the command went. When a ready frame arrives,
    // workerFrame uses this to tell a command sent moments ago on the same link from one lost with
    // an earlier link.
    m_sentOnOpening.insert(commandId, m_links.workerLinkOpening(workerId));
    // A steer passes by here: it belongs to a turn that is already running and must not set it
    // back to "dispatched".
    if (row->command == QLatin1String("reply") && !row->turnId.isEmpty())
        setTurnState(row->email, row->turnId, QStringLiteral("dispatched"), Json{{"executor_id", json::fromString(workerId)}});
    armLease(commandId);
}

// Starts the wait for an acknowledgement. There is one timer per command, and a new send replaces
// the earlier one so that an old deadline cannot end the new lease early.
void Turns::armLease(const QString &commandId)
{
    auto timer = std::make_shared<QTimer>();
    timer->setSingleShot(true);
    // The timer is its own context object, so the connection goes when the timer goes. The id is
    // captured by value because the caller's text may be gone by the time it fires.
    QObject::connect(timer.get(), &QTimer::timeout, timer.get(), [this, commandId] { leaseExpired(commandId); });
    timer->start(m_core.options.leaseTimeout);
    if (const std::shared_ptr<QTimer> previous = m_leaseTimers.take(commandId))
        previous->stop();
    m_leaseTimers.insert(commandId, timer);
}

// Deals with a command whose acknowledgement did not come in time. It checks the stored row first,
// so a call for a command that was confirmed, finished or queued again meanwhile does nothing.
void Turns::leaseExpired(const QString &commandId)
{
    // The timer may be the one that called: it goes once this returns.
    const std::shared_ptr<QTimer> keep = m_leaseTimers.take(commandId);
    if (keep)
        keep->stop();
    const std::optional<CommandRow> row = findCommand(*m_core.db, commandId);
    if (!row || row->status != QLatin1String("dispatched") || row->acked)
        return;
    // Unacknowledged: the same worker gets it again with a new lease when it
    // is online; otherwise it waits for a worker.
    if (m_links.isWorkerOnline(row->workerId)) {
        // This arms a new timer as well, so the command is sent again each time the lease runs
        // out, until the worker confirms it or goes offline.
        dispatch(commandId, row->workerId);
        return;
    }
    // Worker and generation stay on the row. If the same worker takes the command again the
    // generation holds; if another takes it, dispatch sees the difference and raises it.
    m_core.db->prepare("UPDATE commands SET status = 'queued' WHERE command_id = ?").bind(1, commandId).step();
    pump(row->email);
}

// Ends the pending leases at once instead of waiting for their timers. The keys are copied first
// because leaseExpired removes entries and may add new ones.
void Turns::expireLeases()
{
    const QList<QString> pending = m_leaseTimers.keys();
    for (const QString &commandId : pending)
        leaseExpired(commandId);
}

// Handles what a worker says over its link: ready and heartbeat, acknowledgement of a command, and
// the answer to an interrupt. Frames of other types are ignored. Results do not come this way;
// they arrive by HTTP at finalize and commandResult.
void Turns::workerFrame(const QString &workerId, const Json &frame)
{
    const QString type = json::textForm(frame, "type");
    const Json data = json::member(frame, "data") && frame["data"].is_object() ? frame["data"] : Json::object();
    SqliteStatement owner = m_core.db->prepare("SELECT email FROM workers WHERE worker_id = ?");
    owner.bind(1, workerId);
    const QString email = owner.step() ? owner.columnText(0) : QString();

    // Both frames get the same reply. A heartbeat ends there, while a ready frame goes on to
    // compare what the worker holds with what is stored.
    if (type == QLatin1String("worker_ready") || type == QLatin1String("worker_heartbeat")) {
        m_links.sendToWorker(workerId, Json{{"type", "worker_heartbeat_ack"}, {"data", Json::object()}});
        if (type == QLatin1String("worker_heartbeat"))
            return;
        // Reconcile: what the worker does not hold under the current lease
        // goes to it again.
        QHash<QString, QString> held;
        if (const Json *active = json::member(data, "active_commands"); active && active->is_array()) {
            for (const Json &entry : *active)
                held.insert(json::textForm(entry, "command_id"), json::textForm(entry, "lease_token"));
        }
        SqliteStatement query = m_core.db->prepare("SELECT command_id, lease_token, status FROM commands "
                                                   "WHERE worker_id = ? AND status IN ('dispatched', 'running')");
        query.bind(1, workerId);
        struct Sent {
            QString commandId;
            QString lease;
            bool acknowledged;
        };
        // Collected before the loop, since dispatch rewrites the rows this query reads.
        std::vector<Sent> mine;
        while (query.step())
            mine.push_back(Sent{query.columnText(0), query.columnText(1), query.columnText(2) == QLatin1String("running")});
        const qint64 opening = m_links.workerLinkOpening(workerId);
        for (const Sent &sent : mine) {
            // The lease decides, not the command id alone. If the worker holds a command under
            // lease one and the row says lease one, it keeps it; if the row says lease two, the
            // copy it holds is outdated and the command goes out again.
            const auto it = held.constFind(sent.commandId);
            if (it != held.cend() && *it == sent.lease) {
                // Marks it as received without touching the status. That is enough to keep
                // leaseExpired from sending it again, since it leaves acked rows alone.
                m_core.db->prepare("UPDATE commands SET acked = 1 WHERE command_id = ?").bind(1, sent.commandId).step();
                continue;
            }
            // Sent over this very link after the worker wrote its ready: the
            // worker has it or will; its lease covers a loss.
            if (!sent.acknowledged && m_sentOnOpening.value(sent.commandId) == opening)
                continue;
            dispatch(sent.commandId, workerId);
        }
        // The worker's unfinished commands are settled first; then the queue may give it new ones.
        pump(email);
        return;
    }
    if (type == QLatin1String("worker_command_ack")) {
        // An acknowledgement counts just from the worker that holds the command, under its current
        // lease, and before the command has finished. A late one for an earlier send changes
        // nothing, and the timer of the new send keeps running.
        const std::optional<CommandRow> row = findCommand(*m_core.db, json::textForm(data, "command_id"));
        if (!row || row->workerId != workerId || row->leaseToken != json::textForm(data, "lease_token")
            || isFinishedCommand(row->status))
            return;
        m_core.db->prepare("UPDATE commands SET acked = 1, status = 'running', updated_at = ? WHERE command_id = ?")
            .bind(1, nowIso())
            .bind(2, row->commandId)
            .step();
        // Once confirmed, the command has no deadline here any more; it may run as long as it
        // needs.
        if (const std::shared_ptr<QTimer> timer = m_leaseTimers.take(row->commandId))
            timer->stop();
        if (row->command == QLatin1String("reply") && !row->turnId.isEmpty())
            setTurnState(row->email, row->turnId, QStringLiteral("running"), Json{{"started_at", json::fromString(nowIso())}});
        return;
    }
    if (type == QLatin1String("worker_interrupt_result")) {
        const Json *error = json::member(data, "error");
        // Just the worker's answer is recorded. The turn does not end here: it stays active until
        // the worker finalizes it.
        m_core.db->prepare("UPDATE interrupts SET accepted = ?, error = ? WHERE request_id = ?")
            .bind(1, json::booleanOr(data, "accepted", false))
            .bind(2, error ? json::textForm(data, "error") : QString())
            .bind(3, trimmedText(data, "request_id"))
            .step();
        return;
    }
}

// Stops what a session is doing, in one of three ways. With no active turn, the queued ones are
// cancelled on the spot. A turn on the cloud's machine is ended here as well. For a turn on a
// worker just a request goes out, and the turn keeps its state until the worker's finalization
// arrives.
FakeResponse Turns::interrupt(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const QString sessionId = pathSegment(request, 3).trimmed();
    const QString turnId = activeTurn(caller->email, sessionId);
    if (turnId.isEmpty()) {
        // Nothing runs yet: the turns that wait are cancelled here.
        SqliteStatement queued = m_core.db->prepare(
            "SELECT turn_id, command_id FROM turns WHERE email = ? AND session_id = ? AND state = 'queued'");
        queued.bind(1, caller->email).bind(2, sessionId);
        std::vector<std::pair<QString, QString>> cancelled;
        while (queued.step())
            cancelled.emplace_back(queued.columnText(0), queued.columnText(1));
        for (const auto &[queuedTurn, commandId] : cancelled) {
            // The command has to leave "queued" too, or the next pump would start a turn the user
            // has just cancelled.
            m_core.db->prepare("UPDATE commands SET status = 'interrupted' WHERE command_id = ?").bind(1, commandId).step();
            setTurnState(caller->email, queuedTurn, QStringLiteral("interrupted"),
                         Json{{"finished_at", json::fromString(nowIso())}});
        }
        return ok(Json{{"ok", true}, {"interrupted", !cancelled.empty()}});
    }
    SqliteStatement commandQuery = m_core.db->prepare("SELECT command_id FROM turns WHERE email = ? AND turn_id = ?");
    commandQuery.bind(1, caller->email).bind(2, turnId);
    const std::optional<CommandRow> command =
        commandQuery.step() ? findCommand(*m_core.db, commandQuery.columnText(0)) : std::nullopt;
    if (!command)
        return ok(Json{{"ok", true}, {"interrupted", false}});
    // The cloud machine's agent is the cloud's own: it stops at once.
    if (isCloudCommandRunning(command->commandId)) {
        // This also pumps, so a reply queued behind the interrupted one may start right away;
        // interrupting affects the active turn, not the queue behind it.
        const bool stopped = finishCloudCommand(caller->email, command->commandId, QStringLiteral("interrupted"),
                                                QStringLiteral("interrupted by the user"));
        return ok(Json{{"ok", true}, {"interrupted", stopped}, {"command_id", json::fromString(command->commandId)}});
    }
    const QString requestId = newId(QStringLiteral("interrupt_"));
    Json target = Json::object();
    target["session_id"] = json::fromString(command->sessionId);
    target["command_id"] = json::fromString(command->commandId);
    target["turn_id"] = json::fromString(command->turnId);
    target["assignment_generation"] = command->generation;
    Json data = Json::object();
    data["request_id"] = json::fromString(requestId);
    data["session_id"] = json::fromString(command->sessionId);
    if (!command->kernelType.isEmpty())
        data["kernel_type"] = json::fromString(command->kernelType);
    data["command_id"] = json::fromString(command->commandId);
    data["turn_id"] = json::fromString(command->turnId);
    data["assignment_generation"] = command->generation;
    data["target"] = target;
    // The request is stored before the frame is sent, because the worker's answer is written into
    // this row by its request id.
    m_core.db
        ->prepare("INSERT INTO interrupts(request_id, email, session_id, command_id, created_at) VALUES (?, ?, ?, ?, ?)")
        .bind(1, requestId)
        .bind(2, caller->email)
        .bind(3, sessionId)
        .bind(4, command->commandId)
        .bind(5, nowIso())
        .step();
    // "interrupted" in the answer tells whether the frame went out, not whether the turn has
    // stopped.
    const bool sent = m_links.sendToWorker(command->workerId, Json{{"type", "worker_interrupt"}, {"data", data}});
    return ok(Json{{"ok", true}, {"interrupted", sent}, {"request_id", json::fromString(requestId)},
                   {"command_id", json::fromString(command->commandId)}});
}

// Gives each queued reply that needs a worker a limited time to find one. Cloud work is left out,
// since it does not depend on workers and may rightly wait behind an earlier turn.
void Turns::armWorkerWaits(const QString &email)
{
    SqliteStatement query = m_core.db->prepare(
        "SELECT command_id, session_id, command, params FROM commands WHERE email = ? AND status = 'queued' "
        "AND command = 'reply' ORDER BY rowid");
    query.bind(1, email);
    QStringList waiting;
    while (query.step()) {
        const Json params = json::parse(query.columnText(3)).value_or(Json::object());
        if (!isCloudWork(email, query.columnText(1), query.columnText(2), params))
            waiting << query.columnText(0);
    }
    for (const QString &commandId : std::as_const(waiting)) {
        // A wait that has begun keeps its deadline. pump may come by often while no worker is
        // online, and starting over each time would put the end off again and again.
        if (m_workerWaits.contains(commandId))
            continue;
        auto timer = std::make_shared<QTimer>();
        timer->setSingleShot(true);
        QObject::connect(timer.get(), &QTimer::timeout, timer.get(), [this, commandId] { workerWaitEnded(commandId); });
        timer->start(m_core.options.workerWaitLimit);
        m_workerWaits.insert(commandId, timer);
    }
}

// Fails a reply for which no worker came. Dispatching does not cancel the timer, so the stored row
// decides: a command that is no longer queued, or an account that has a worker online by now, is
// left alone.
void Turns::workerWaitEnded(const QString &commandId)
{
    // The timer may be the one that called: it goes once this returns.
    const std::shared_ptr<QTimer> keep = m_workerWaits.take(commandId);
    const std::optional<CommandRow> row = findCommand(*m_core.db, commandId);
    if (!row || row->status != QLatin1String("queued") || !workerFor(row->email).isEmpty())
        return;
    failCommand(commandId, QStringLiteral("no worker of this account is online to run the turn"));
}

// Ends a command as failed, stops its lease and fails its turn with the same reason. It does not
// ask whether the command had already finished, so callers check that first, and it does not pump,
// so a caller that wants the queue to move must do so itself.
void Turns::failCommand(const QString &commandId, const QString &reason)
{
    const std::optional<CommandRow> found = findCommand(*m_core.db, commandId);
    if (!found)
        return;
    const CommandRow &row = *found;
    m_core.db->prepare("UPDATE commands SET status = 'failed', result = ?, updated_at = ? WHERE command_id = ?")
        .bind(1, reason)
        .bind(2, nowIso())
        .bind(3, row.commandId)
        .step();
    if (const std::shared_ptr<QTimer> lease = m_leaseTimers.take(row.commandId))
        lease->stop();
    if (row.command == QLatin1String("reply") && !row.turnId.isEmpty())
        setTurnState(row.email, row.turnId, QStringLiteral("failed"),
                     Json{{"error_detail", json::fromString(reason)}, {"finished_at", json::fromString(nowIso())}});
}

// Takes a worker away from the account it served before. Its unfinished commands fail instead of
// moving, the catalogs it reported are dropped and its links for that account are closed. The pump
// comes last, so that the old account's remaining commands are matched with the workers it still
// has.
void Turns::handOverWorker(const QString &previousEmail, const QString &workerId)
{
    SqliteStatement query =
        m_core.db->prepare("SELECT command_id FROM commands WHERE email = ? AND worker_id = ? ORDER BY rowid");
    query.bind(1, previousEmail).bind(2, workerId);
    QStringList held;
    while (query.step())
        held << query.columnText(0);
    for (const QString &commandId : std::as_const(held)) {
        const std::optional<CommandRow> row = findCommand(*m_core.db, commandId);
        if (row && !isFinishedCommand(row->status))
            failCommand(commandId, QStringLiteral("the worker now works for another account"));
    }
    m_core.db->prepare("DELETE FROM kernel_catalogs WHERE worker_id = ?").bind(1, workerId).step();
    m_links.closeWorkerLinks(workerId, previousEmail);
    pump(previousEmail);
}

// Records a worker for the calling account. Registering again updates the same row, with the whole
// body kept beside the separate columns.
FakeResponse Turns::registerWorker(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const std::optional<Json> body = jsonObjectBody(request);
    const QString workerId = body ? trimmedText(*body, "worker_id") : QString();
    if (workerId.isEmpty())
        return badRequest(QStringLiteral("worker_id is required"));
    // A desktop's worker id is the same for every account signed in on it:
    // the account that registers it now takes it over.
    SqliteStatement owner = m_core.db->prepare("SELECT email FROM workers WHERE worker_id = ?");
    owner.bind(1, workerId);
    const QString previous = owner.step() ? owner.columnText(0) : QString();
    // Runs before the row changes hands, while the old account is still on record as the owner. An
    // account that registers its own worker again skips it and keeps its running commands.
    if (!previous.isEmpty() && previous != caller->email)
        handOverWorker(previous, workerId);
    m_core.db
        ->prepare("INSERT INTO workers(worker_id, email, device_id, display_name, kind, registration, registered_at) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(worker_id) DO UPDATE SET email = excluded.email, "
                  "device_id = excluded.device_id, display_name = excluded.display_name, kind = excluded.kind, "
                  "registration = excluded.registration, registered_at = excluded.registered_at")
        .bind(1, workerId)
        .bind(2, caller->email)
        .bind(3, trimmedText(*body, "device_id"))
        .bind(4, trimmedText(*body, "display_name"))
        .bind(5, trimmedText(*body, "kind"))
        .bind(6, json::dump(*body))
        .bind(7, nowIso())
        .step();
    return ok(Json{{"ok", true}, {"worker_id", json::fromString(workerId)}});
}

// Stores what a worker reports about one kernel. There is one row per worker and kernel, so a new
// report replaces the last. The worker must already be registered to the caller, which makes
// registerWorker the first call.
FakeResponse Turns::kernelCatalog(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const std::optional<Json> body = jsonObjectBody(request);
    const QString workerId = body ? trimmedText(*body, "worker_id") : QString();
    const QString kernel = body ? trimmedText(*body, "kernel_type") : QString();
    SqliteStatement owner = m_core.db->prepare("SELECT 1 FROM workers WHERE worker_id = ? AND email = ?");
    owner.bind(1, workerId).bind(2, caller->email);
    if (workerId.isEmpty() || kernel.isEmpty() || !owner.step())
        return badRequest(QStringLiteral("unknown worker or kernel"));
    Json document = Json::object();
    document["auth_state"] = json::fromString(trimmedText(*body, "auth_state"));
    document["runtime_version"] = json::fromString(trimmedText(*body, "runtime_version"));
    document["catalog"] = body->value("catalog", Json::array());
    m_core.db
        ->prepare("INSERT INTO kernel_catalogs(worker_id, kernel_type, catalog, updated_at) VALUES (?, ?, ?, ?) "
                  "ON CONFLICT(worker_id, kernel_type) DO UPDATE SET catalog = excluded.catalog, "
                  "updated_at = excluded.updated_at")
        .bind(1, workerId)
        .bind(2, kernel)
        .bind(3, json::dump(document))
        .bind(4, nowIso())
        .step();
    return ok(Json{{"ok", true}});
}

// Commits the end of a turn as its worker reports it. Every check comes before the first write, so
// a refused finalization leaves no trace. Once accepted, the final text becomes the assistant's
// message, the command is closed with the finalization id as its receipt, the turn gets its end
// state, and the queue moves on.
FakeResponse Turns::finalize(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const QString commandId = pathSegment(request, 5);
    const QString workerId = QString::fromUtf8(request.header("X-Kelvra-Worker-ID").value_or(QByteArray())).trimmed();
    const std::optional<CommandRow> command = findCommand(*m_core.db, commandId);
    if (!command || command->email != caller->email || command->turnId.isEmpty())
        return notFound(QStringLiteral("command not found"));
    const std::optional<Json> body = jsonObjectBody(request);
    if (!body)
        return badRequest(QStringLiteral("invalid finalization"));
    const QString finalizationId = trimmedText(*body, "finalization_id");
    // Tested before worker, lease and hash. A worker that never received the first answer can send
    // the same finalization again and be told it is done, without a second message being stored.
    if (isFinishedCommand(command->status)) {
        // The same finalization again is committed already; another one
        // comes too late.
        if (command->receipt == finalizationId)
            return ok(Json{{"ok", true}, {"duplicate", true}});
        return failure(409, QStringLiteral("command already finished"));
    }
    if (workerId != command->workerId)
        return failure(409, QStringLiteral("command is assigned to another worker"));
    // After a new send the worker has to quote the new lease. This and the generation below keep a
    // run that has been replaced from closing the turn over the head of the current one.
    if (json::textForm(*body, "lease_token") != command->leaseToken)
        return failure(409, QStringLiteral("lease superseded"));
    if (json::integerTruncating(*body, "assignment_generation").value_or(0) != command->generation)
        return failure(409, QStringLiteral("assignment generation superseded"));
    const QString state = trimmedText(*body, "state");
    if (!kFinishedStates.contains(state))
        return badRequest(QStringLiteral("invalid finalization state"));
    // The hash is computed again from the command id and the body, so a payload that changed on
    // the way, or was meant for another command, is refused.
    if (json::textForm(*body, "payload_sha256") != v1FinalizePayloadSha256(commandId, *body))
        return badRequest(QStringLiteral("payload hash mismatch"));

    const QString finalText = json::textForm(*body, "final_text");
    const QString errorDetail = json::textForm(*body, "error_detail");
    // The reason is the worker's word for the user's screens; it needs no
    // place in the payload hash, which covers the detail.
    const QString errorCode = trimmedText(*body, "error_code");
    const Json *errorParameters = json::member(*body, "error_params");
    QString finalMessageId;
    // A turn can end without text, for instance when it failed early. No message is stored then,
    // and final_message_id stays empty.
    if (!finalText.isEmpty()) {
        Sessions::NewMessage message;
        message.sessionId = command->sessionId;
        message.sender = QStringLiteral("assistant");
        message.content = finalText;
        message.clientMessageId = finalizationId;
        message.turnId = command->turnId;
        message.metadata = Json{{"command_id", json::fromString(commandId)}};
        finalMessageId = m_sessions.appendMessage(caller->email, message).messageId;
    }
    // The command speaks of "executed" where the turn speaks of "completed"; "failed" and
    // "interrupted" are the same in both.
    const QString status = state == QLatin1String("completed") ? QStringLiteral("executed") : state;
    m_core.db->prepare("UPDATE commands SET status = ?, result = ?, receipt = ?, updated_at = ? WHERE command_id = ?")
        .bind(1, status)
        .bind(2, finalText.isEmpty() ? errorDetail : finalText)
        .bind(3, finalizationId)
        .bind(4, nowIso())
        .bind(5, commandId)
        .step();
    // The finalization may come before any acknowledgement, in which case the lease timer is still
    // running.
    if (const std::shared_ptr<QTimer> timer = m_leaseTimers.take(commandId))
        timer->stop();
    setTurnState(caller->email, command->turnId, state,
                 Json{{"final_message_id", json::fromString(finalMessageId)},
                      {"error_detail", json::fromString(errorDetail)},
                      {"error_code", json::fromString(errorCode)},
                      {"error_params", errorCode.isEmpty() || !errorParameters || !errorParameters->is_object()
                                           ? Json::object()
                                           : *errorParameters},
                      {"finished_at", json::fromString(nowIso())}});
    pump(caller->email);
    return ok(Json{{"ok", true}, {"committed", true}});
}

// Takes the result of a command that is not closed by a finalization, such as a steer. It checks
// worker and lease as finalize does, but reads the worker from the query and asks for neither
// generation nor hash. It leaves the turn's state alone.
FakeResponse Turns::commandResult(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    // The admin path has one part more before the id: segment 5 there, segment 4 in the plain one.
    const QString commandId = pathSegment(request, request.path.startsWith("/api/workers/admin/") ? 5 : 4);
    const QString workerId = request.query(QStringLiteral("worker_id")).value_or(QString()).trimmed();
    const std::optional<CommandRow> command = findCommand(*m_core.db, commandId);
    if (!command || command->email != caller->email)
        return notFound(QStringLiteral("command not found"));
    const std::optional<Json> body = jsonObjectBody(request);
    if (!body)
        return badRequest(QStringLiteral("invalid result"));
    const QString status = trimmedText(*body, "status");
    const QString result = json::textForm(*body, "result");
    // There is no finalization id to compare here, so a repeat is recognised by the same status
    // and the same text. Any other result for a finished command is refused.
    if (isFinishedCommand(command->status)) {
        if (command->status == status && command->result == result)
            return ok(Json{{"ok", true}, {"duplicate", true}});
        return failure(409, QStringLiteral("command already finished"));
    }
    if (workerId != command->workerId)
        return failure(409, QStringLiteral("command is assigned to another worker"));
    if (json::textForm(*body, "lease_token") != command->leaseToken)
        return failure(409, QStringLiteral("lease superseded"));
    // The status must be one of the command's own words: "executed" is accepted, while the turn's
    // word "completed" is refused.
    if (!isFinishedCommand(status))
        return badRequest(QStringLiteral("invalid result status"));
    m_core.db->prepare("UPDATE commands SET status = ?, result = ?, updated_at = ? WHERE command_id = ?")
        .bind(1, status)
        .bind(2, result)
        .bind(3, nowIso())
        .bind(4, commandId)
        .step();
    if (const std::shared_ptr<QTimer> timer = m_leaseTimers.take(commandId))
        timer->stop();
    // A steer that could not go into the running turn ran as a reply of its
    // own: its result is that reply.
    if (command->command == QLatin1String("steer") && status == QLatin1String("executed") && !result.trimmed().isEmpty()
        && !kSteeredIntoTurn.contains(result)) {
        // The id is built from the command's, so the message can be traced to it and differs from
        // the ids that finalizations give. The turn is the one the steer was meant for.
        Sessions::NewMessage message;
        message.sessionId = command->sessionId;
        message.sender = QStringLiteral("assistant");
        message.content = result;
        message.clientMessageId = QStringLiteral("result_") + commandId;
        message.turnId = command->turnId;
        message.metadata = Json{{"command_id", json::fromString(commandId)}};
        m_sessions.appendMessage(caller->email, message);
    }
    pump(caller->email);
    return ok(Json{{"ok", true}});
}

// Gives a worker the skills its command asks for, in two lists: files with their content, and
// manifests of published components to download. An id that is known to neither is passed over in
// silence. The lease must be current, so the worker fetches them while it holds the command.
FakeResponse Turns::materializeSkills(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const QString commandId = pathSegment(request, request.path.startsWith("/api/workers/admin/") ? 5 : 4);
    const std::optional<CommandRow> command = findCommand(*m_core.db, commandId);
    if (!command || command->email != caller->email)
        return notFound(QStringLiteral("command not found"));
    const std::optional<Json> body = jsonObjectBody(request);
    if (!body || json::textForm(*body, "lease_token") != command->leaseToken)
        return failure(409, QStringLiteral("lease superseded"));
    Json materials = Json::array();
    if (const Json *ids = json::member(command->params, "skill_ids"); ids && ids->is_array()) {
        for (const Json &id : *ids) {
            if (json::asString(id).value_or(QString()) != QLatin1String(kSampleSkillId))
                continue;
            const QByteArray content = "# Sample skill\nAnswer in one short paragraph.\n";
            Json material = Json::object();
            material["skill_id"] = kSampleSkillId;
            material["file_name"] = "SKILL.md";
            material["content"] = content.toStdString();
            // Hashed over the same bytes that are sent as content, so the two must be changed
            // together.
            material["content_sha256"] = json::fromString(sha256Hex(content));
            material["entrypoint"] = false;
            materials.push_back(std::move(material));
        }
    }
    // A second pass over the same ids: one skill can have a material and a component, and then it
    // appears in both lists.
    Json components = Json::array();
    if (const Json *ids = json::member(command->params, "skill_ids"); ids && ids->is_array()) {
        for (const Json &id : *ids) {
            const auto published = m_components.constFind(json::asString(id).value_or(QString()));
            if (published != m_components.cend())
                components.push_back(*published);
        }
    }
    return ok(Json{{"materials", std::move(materials)}, {"components", std::move(components)}});
}

// Publishes a component from a request. The archive is tested after decoding, so text that yields
// no bytes is refused like an empty field.
FakeResponse Turns::publishComponent(const FakeRequest &request)
{
    const std::optional<Json> body = jsonObjectBody(request);
    if (!body)
        return badRequest(QStringLiteral("invalid component"));
    const QString skillId = trimmedText(*body, "skill_id");
    const QString componentId = trimmedText(*body, "component_id");
    const QString version = trimmedText(*body, "version");
    const QString platform = trimmedText(*body, "platform");
    const QString entrypoint = trimmedText(*body, "entrypoint");
    const QByteArray archive = QByteArray::fromBase64(json::textForm(*body, "archive_base64").toLatin1());
    if (skillId.isEmpty() || componentId.isEmpty() || version.isEmpty() || platform.isEmpty() || entrypoint.isEmpty()
        || archive.isEmpty())
        return badRequest(QStringLiteral("invalid component"));
    return ok(Json{{"ok", true},
                   {"component", publishComponent(skillId, componentId, version, platform, entrypoint, archive)}});
}

// Registers a component for a skill and opens a path to download it. A skill has one manifest at a
// time: publishing again for the same skill replaces it in what workers are given.
Json Turns::publishComponent(const QString &skillId, const QString &componentId, const QString &version,
                             const QString &platform, const QString &entrypoint, const QByteArray &archive)
{
    // The name the desktop insists on for a component archive.
    const QString fileName =
        QStringLiteral("kelvra-component-%1-%2-%3.zip").arg(componentId, platform, version);
    Json manifest = Json::object();
    manifest["skill_id"] = json::fromString(skillId);
    manifest["component_id"] = json::fromString(componentId);
    manifest["version"] = json::fromString(version);
    manifest["platform"] = json::fromString(platform);
    // The name puts the platform before the version, unlike the parameters of this method:
    // component "demo" for "linux" at version "1.2" is served at
    // /dl/kelvra-component-demo-linux-1.2.zip.
    manifest["download_path"] = json::fromString(QStringLiteral("/dl/") + fileName);
    manifest["file_name"] = json::fromString(fileName);
    manifest["sha256"] = json::fromString(sha256Hex(archive));
    manifest["size"] = archive.size();
    manifest["entrypoint"] = json::fromString(entrypoint);
    m_components.insert(skillId, manifest);
    // The route holds its own copy of the archive, so it goes on serving those bytes after the
    // caller's are gone. Size and hash in the manifest were taken from the same archive.
    m_core.route("GET", QStringLiteral("/dl/") + fileName, [archive](const FakeRequest &) {
        return FakeResponse::text(200, archive, "application/zip");
    });
    return manifest;
}

std::optional<Json> Turns::componentOf(const QString &skillId) const
{
    const auto published = m_components.constFind(skillId);
    if (published == m_components.cend())
        return std::nullopt;
    return *published;
}

FakeResponse Turns::contextRecovery(const FakeRequest &request)
{
    if (!m_core.caller(request))
        return unauthorized();
    // The development cloud keeps no recovery context: a recovery finds none.
    return notFound(QStringLiteral("no context recovery for this command"));
}

// Lets a worker ask the user for permission in the middle of a command. The lease must be current,
// so a run that has been replaced cannot put questions to the user. Session and turn come from the
// stored command, not from the body.
FakeResponse Turns::createApproval(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const std::optional<Json> body = jsonObjectBody(request);
    if (!body)
        return badRequest(QStringLiteral("invalid approval"));
    const std::optional<CommandRow> command = findCommand(*m_core.db, trimmedText(*body, "command_id"));
    if (!command || command->email != caller->email)
        return notFound(QStringLiteral("command not found"));
    if (json::textForm(*body, "lease_token") != command->leaseToken)
        return failure(409, QStringLiteral("lease superseded"));
    const Json approval = openApproval(caller->email, command->sessionId, trimmedText(*body, "worker_id"),
                                       command->commandId, command->turnId, *body);
    return ok(Json{{"ok", true}, {"approval", approval}});
}

// Stores a pending approval, shows it to the session and sets the turn to wait. Workers arrive
// here through createApproval and the cloud's machine through requestCloudApproval; the worker id
// kept in the row later decides where the decision goes.
Json Turns::openApproval(const QString &email, const QString &sessionId, const QString &workerId,
                        const QString &commandId, const QString &turnId, const Json &request)
{
    const QString approvalId = newId(QStringLiteral("approval_"));
    m_core.db
        ->prepare("INSERT INTO approvals(approval_id, email, session_id, worker_id, command_id, request, status, "
                  "created_at) VALUES (?, ?, ?, ?, ?, ?, 'pending', ?)")
        .bind(1, approvalId)
        .bind(2, email)
        .bind(3, sessionId)
        .bind(4, workerId)
        .bind(5, commandId)
        .bind(6, json::dump(request))
        .bind(7, nowIso())
        .step();
    Json approval = Json::object();
    approval["id"] = json::fromString(approvalId);
    approval["session_id"] = json::fromString(sessionId);
    approval["status"] = "pending";
    approval["title"] = request.value("title", Json(""));
    approval["detail"] = request.value("detail", Json(""));
    approval["command_id"] = json::fromString(commandId);
    approval["request_type"] = request.value("request_type", Json(""));
    approval["payload"] = request.value("payload", Json::object());
    m_links.sendToSession(email, sessionId, Json{{"type", "agent_approval_required"}, {"data", approval}});
    // A waiting turn still counts as active, so the session's next reply stays queued until the
    // user has decided and the turn has ended. No other fields are passed, which leaves the start
    // time as it was.
    if (!turnId.isEmpty())
        setTurnState(email, turnId, QStringLiteral("waiting_user"));
    return approval;
}

// Asks the user on behalf of the cloud's machine. Its id is stored as the worker, and by that
// decideApproval knows to call the cloud's listener instead of looking for a link.
void Turns::requestCloudApproval(const CloudWork &work, const QString &title, const QString &detail)
{
    Json request = Json::object();
    request["title"] = json::fromString(title);
    request["detail"] = json::fromString(detail);
    request["request_type"] = "command";
    const QString workerId = CloudMachines::machineId(work.email);
    openApproval(work.email, work.sessionId, workerId, work.commandId, work.turnId, request);
}

// Takes a worker's suggestion of a project for a session. The worker id must be in both header and
// body and agree exactly, and session, project name and path must be filled; the remaining fields
// are optional.
FakeResponse Turns::createBindingProposal(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const std::optional<Json> body = jsonObjectBody(request);
    if (!body)
        return badRequest(QStringLiteral("invalid binding proposal"));
    const QString workerId = trimmedText(*body, "worker_id");
    if (workerId.isEmpty() || QString::fromUtf8(request.header("x-kelvra-worker-id").value_or(QByteArray())) != workerId)
        return badRequest(QStringLiteral("worker id missing or mismatched"));
    const QString sessionId = trimmedText(*body, "session_id");
    if (sessionId.isEmpty() || trimmedText(*body, "project_name").isEmpty() || trimmedText(*body, "project_path").isEmpty())
        return badRequest(QStringLiteral("invalid binding proposal fields"));
    return ok(Json{{"ok", true}, {"proposal", proposeBinding(caller->email, workerId, *body)}});
}

// Adds a pending proposal and tells the session. Proposals are kept in the list in memory and not
// in the database, so they last as long as this object. The returned document is a copy that does
// not follow the later decision.
Json Turns::proposeBinding(const QString &email, const QString &workerId, const Json &fields)
{
    const QString sessionId = trimmedText(fields, "session_id");
    Json proposal = Json::object();
    proposal["id"] = json::fromString(newId(QStringLiteral("proposal_")));
    proposal["session_id"] = json::fromString(sessionId);
    proposal["status"] = "pending";
    proposal["worker_id"] = json::fromString(workerId);
    for (const char *key : {"candidate_id", "project_name", "project_path", "path_fingerprint"})
        proposal[key] = json::fromString(trimmedText(fields, key));
    proposal["created_at"] = json::fromString(nowIso());
    m_bindingProposals.append({email, proposal});
    m_links.sendToSession(email, sessionId, Json{{"type", "project_binding_proposal"}, {"data", proposal}});
    return proposal;
}

// Shows a session's open proposals. Decided ones stay in the list in memory but are filtered out
// here; bindingProposals returns them too.
FakeResponse Turns::listBindingProposals(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const QString sessionId = pathSegment(request, 3);
    Json list = Json::array();
    for (const auto &[email, proposal] : m_bindingProposals) {
        if (email == caller->email && json::text(proposal, "session_id") == sessionId
            && json::text(proposal, "status") == QLatin1String("pending"))
            list.push_back(proposal);
    }
    return ok(Json{{"proposals", std::move(list)}});
}

// Settles a proposal once. The first decision stays; a second one gets a conflict even if it says
// the same. It records and announces the choice, and does not itself change the session's binding.
FakeResponse Turns::decideBindingProposal(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const std::optional<Json> body = jsonObjectBody(request);
    const QString decision = body ? trimmedText(*body, "decision") : QString();
    if (decision != QLatin1String("accepted") && decision != QLatin1String("declined"))
        return badRequest(QStringLiteral("decision must be accepted or declined"));
    const QString sessionId = pathSegment(request, 3);
    const QString proposalId = pathSegment(request, 5);
    // The loop takes its entries by reference, because the new status has to land in the stored
    // proposal and not in a copy.
    for (auto &[email, proposal] : m_bindingProposals) {
        if (email != caller->email || json::text(proposal, "id") != proposalId
            || json::text(proposal, "session_id") != sessionId)
            continue;
        if (json::text(proposal, "status") != QLatin1String("pending"))
            return failure(409, QStringLiteral("binding proposal already resolved"));
        proposal["status"] = json::fromString(decision);
        proposal["resolved_at"] = json::fromString(nowIso());
        m_links.sendToSession(email, sessionId, Json{{"type", "project_binding_resolved"}, {"data", proposal}});
        return ok(Json{{"ok", true}, {"proposal", proposal}});
    }
    return notFound(QStringLiteral("binding proposal not found"));
}

// Returns the account's proposals from every session, pending or decided, in the order they were
// made.
Json Turns::bindingProposals(const QString &email) const
{
    Json list = Json::array();
    for (const auto &[owner, proposal] : m_bindingProposals) {
        if (owner == email)
            list.push_back(proposal);
    }
    return list;
}

// Lists a session's pending approvals, oldest first, so a client that missed the live message can
// still show them. Title and detail are read from the stored request. Without a session_id in the
// query the list is looked up for an empty session.
FakeResponse Turns::listApprovals(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    SqliteStatement query = m_core.db->prepare(
        "SELECT approval_id, session_id, request, status FROM approvals WHERE email = ? AND session_id = ? "
        "AND status = 'pending' ORDER BY created_at");
    query.bind(1, caller->email).bind(2, request.query(QStringLiteral("session_id")).value_or(QString()));
    Json list = Json::array();
    while (query.step()) {
        const Json stored = json::parse(query.columnText(2)).value_or(Json::object());
        Json approval = Json::object();
        approval["id"] = json::fromString(query.columnText(0));
        approval["session_id"] = json::fromString(query.columnText(1));
        approval["status"] = json::fromString(query.columnText(3));
        approval["title"] = stored.value("title", Json(""));
        approval["detail"] = stored.value("detail", Json(""));
        list.push_back(std::move(approval));
    }
    return ok(Json{{"approvals", list}});
}

// Records the user's decision, passes it to whoever waits for it, tells the session's clients and
// lets the turn run on. The approval is looked up with the caller's email, so another account's
// approval is simply not found.
FakeResponse Turns::decideApproval(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const QString approvalId = pathSegment(request, 3);
    SqliteStatement query = m_core.db->prepare(
        "SELECT session_id, worker_id, command_id, request, status FROM approvals WHERE approval_id = ? AND email = ?");
    query.bind(1, approvalId).bind(2, caller->email);
    if (!query.step())
        return notFound(QStringLiteral("approval not found"));
    const QString sessionId = query.columnText(0);
    const QString workerId = query.columnText(1);
    const QString commandId = query.columnText(2);
    const Json stored = json::parse(query.columnText(3)).value_or(Json::object());
    // A decision is final: a second click, or a second device, gets a conflict and nothing is sent
    // twice.
    if (query.columnText(4) != QLatin1String("pending"))
        return failure(409, QStringLiteral("approval already decided"));
    const Json body = jsonObjectBody(request).value_or(Json::object());
    // Just the exact word "approved" approves. Any other word, and a request without a readable
    // body, counts as a rejection.
    const QString decision = trimmedText(body, "decision") == QLatin1String("approved") ? QStringLiteral("approved")
                                                                                       : QStringLiteral("rejected");
    m_core.db->prepare("UPDATE approvals SET status = ? WHERE approval_id = ?").bind(1, decision).bind(2, approvalId).step();
    Json decisionData = Json::object();
    decisionData["approval_id"] = json::fromString(approvalId);
    decisionData["status"] = json::fromString(decision);
    // An object the client attaches travels on to a worker with the decision. The cloud's listener
    // receives just the command and the decision.
    if (const Json *result = json::member(body, "result"); result && result->is_object())
        decisionData["result"] = *result;
    // A step of the cloud machine's waits in the cloud itself; a worker's
    // hears the decision over its link.
    if (workerId == CloudMachines::machineId(caller->email)) {
        if (m_cloudApprovalListener)
            m_cloudApprovalListener(commandId, decision);
    } else {
        m_links.sendToWorker(workerId, Json{{"type", "worker_approval_decision"}, {"data", decisionData}});
    }
    Json resolved = Json::object();
    resolved["id"] = json::fromString(approvalId);
    resolved["session_id"] = json::fromString(sessionId);
    resolved["status"] = json::fromString(decision);
    resolved["title"] = stored.value("title", Json(""));
    resolved["detail"] = stored.value("detail", Json(""));
    m_links.sendToSession(caller->email, sessionId, Json{{"type", "agent_approval_resolved"}, {"data", resolved}});
    // The command is read again here, after the decision went out, because the cloud's listener
    // may have finished it within that call. A finished turn must not be set back to running.
    if (const std::optional<CommandRow> command = findCommand(*m_core.db, commandId);
        command && !command->turnId.isEmpty() && !isFinishedCommand(command->status))
        setTurnState(caller->email, command->turnId, QStringLiteral("running"));
    return ok(Json{{"ok", true}});
}

// Takes a running agent's output. Stream pieces are passed on and not stored; a final text is
// stored just when no command of this account stands behind it, since finalize would otherwise
// store the same reply a second time.
FakeResponse Turns::push(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const std::optional<Json> body = jsonObjectBody(request);
    if (!body)
        return badRequest(QStringLiteral("invalid push"));
    const QString msgType = trimmedText(*body, "msg_type");
    // Live output goes to the session's open links; a final message waits
    // for the turn's finalization, which stores it.
    if (msgType == QLatin1String("stream") || msgType == QLatin1String("stream_error"))
        m_links.sendToSession(caller->email, trimmedText(*body, "session_id"),
                              Json{{"type", json::fromString(msgType)}, {"data", *body}});
    // A final reply of a turn the cloud never dispatched (a desktop's own
    // agent run) has no finalization to wait for: it is stored at once, once
    // per event id.
    const QString sessionId = trimmedText(*body, "session_id");
    const QString eventId = trimmedText(*body, "event_id");
    // The conversation id is looked up as a command id. If it names one of the caller's commands,
    // the output belongs to a turn that the cloud handed out.
    const std::optional<CommandRow> command = findCommand(*m_core.db, trimmedText(*body, "conversation_id"));
    if (msgType == QLatin1String("text") && json::booleanOr(*body, "is_final", false) && !eventId.isEmpty()
        && !(command && command->email == caller->email) && m_sessions.exists(caller->email, sessionId)) {
        SqliteStatement known = m_core.db->prepare(
            "SELECT 1 FROM messages WHERE email = ? AND session_id = ? AND client_message_id = ?");
        known.bind(1, caller->email).bind(2, sessionId).bind(3, eventId);
        if (!known.step()) {
            // The event id becomes the message's client id, which is what the query above looks
            // for when the same event is pushed again.
            Sessions::NewMessage message;
            message.sessionId = sessionId;
            message.sender = QStringLiteral("assistant");
            message.content = json::textForm(*body, "content");
            message.clientMessageId = eventId;
            m_sessions.appendMessage(caller->email, message);
        }
    }
    return ok(Json{{"success", true}, {"ok", true}});
}

} // namespace devcloud
