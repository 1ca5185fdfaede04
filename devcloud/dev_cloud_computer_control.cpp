/*
 * Tracks computer control runs, one for each command, and passes their state between the worker
 * and the user's session. A worker's report goes through reportState(), which checks it against
 * the commands table, updates the run in m_runs and pushes it to the session. A user's request
 * goes through action(), which changes the same run and tells both worker and session. A run
 * exists only after its first accepted report, so current() and action() find nothing before that.
 */
#include "devcloud/dev_cloud_parts.h"

#include "core/json.h"
#include "core/sqlite_database.h"

namespace devcloud {

namespace {

// What the desktop's broker reports while a run lasts and when it ends.
const QStringList kReportedStatuses{QStringLiteral("starting"),  QStringLiteral("controlling"),
                                    QStringLiteral("awaiting_confirmation"), QStringLiteral("user_takeover"),
                                    QStringLiteral("stopping"),  QStringLiteral("completed"),
                                    QStringLiteral("interrupted"), QStringLiteral("failed")};
// The reported statuses without the three that end a run: completed, interrupted and failed.
// current() and action() consider only runs in this list, so a new status for a running state
// belongs in both lists.
const QStringList kActiveStatuses{QStringLiteral("starting"), QStringLiteral("controlling"),
                                  QStringLiteral("awaiting_confirmation"), QStringLiteral("user_takeover"),
                                  QStringLiteral("stopping")};

} // namespace

ComputerControl::ComputerControl(Core &core, Links &links)
    : m_core(core)
    , m_links(links)
{
}

void ComputerControl::mount()
{
    // Turns a member function into a handler the core can call. No check is added here, so each
    // handler has to look up the caller itself.
    const auto bind = [this](FakeResponse (ComputerControl::*handler)(const FakeRequest &)) {
        return [this, handler](const FakeRequest &request) { return (this->*handler)(request); };
    };
    m_core.route("POST", QStringLiteral("/api/workers/computer-control/state"), bind(&ComputerControl::reportState));
    m_core.route("GET", QStringLiteral("/api/computer-control"), bind(&ComputerControl::current));
    m_core.route("POST", QStringLiteral("/api/computer-control/*/action"), bind(&ComputerControl::action));
}

// Pushes and replies share this form, so a session sees the same fields either way. The owner's
// email is left out.
Json ComputerControl::runJson(const Run &run)
{
    Json document = Json::object();
    document["id"] = json::fromString(run.id);
    document["session_id"] = json::fromString(run.sessionId);
    document["command_id"] = json::fromString(run.commandId);
    document["worker_id"] = json::fromString(run.workerId);
    document["status"] = json::fromString(run.status);
    document["detail"] = json::fromString(run.detail);
    document["state_seq"] = run.stateSeq;
    return document;
}

FakeResponse ComputerControl::reportState(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const std::optional<Json> body = jsonObjectBody(request);
    if (!body)
        return badRequest(QStringLiteral("invalid computer control state"));
    const QString commandId = trimmedText(*body, "command_id");
    const QString workerId = trimmedText(*body, "worker_id");
    const QString status = trimmedText(*body, "status").toLower();
    if (!kReportedStatuses.contains(status))
        return badRequest(QStringLiteral("invalid computer control status"));

    SqliteStatement command =
        m_core.db->prepare("SELECT email, session_id, worker_id, lease_token FROM commands WHERE command_id = ?");
    command.bind(1, commandId);
    // A command of another account gets the same answer as an unknown one, so the reply does not
    // reveal that it exists.
    if (!command.step() || command.columnText(0) != caller->email)
        return notFound(QStringLiteral("command not found"));
    if (command.columnText(2) != workerId)
        return failure(409, QStringLiteral("command is assigned to another worker"));
    // The token must equal the one now stored with the command, so a worker still reporting under
    // a replaced lease cannot overwrite the run.
    if (json::textForm(*body, "lease_token") != command.columnText(3))
        return failure(409, QStringLiteral("lease superseded"));

    // One run per command: its first report makes it.
    Run &run = m_runs[commandId];
    if (run.id.isEmpty()) {
        run.id = newId(QStringLiteral("ccr_"));
        run.email = caller->email;
        run.sessionId = command.columnText(1);
        run.commandId = commandId;
    }
    // Set on each report, unlike the fields above: when the command has moved to another worker,
    // the run keeps its id and later actions go to the new one.
    run.workerId = workerId;
    run.status = status;
    run.detail = json::textForm(*body, "detail");
    ++run.stateSeq;
    m_links.sendToSession(run.email, run.sessionId, Json{{"type", "computer_control_state"}, {"data", runJson(run)}});
    return ok(Json{{"ok", true}, {"run", runJson(run)}});
}

FakeResponse ComputerControl::current(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const Run *latest = nullptr;
    for (const Run &run : m_runs) {
        if (run.email == caller->email && kActiveStatuses.contains(run.status)
            && (!latest || run.stateSeq > latest->stateSeq))
            latest = &run;
    }
    // Having no active run is a normal answer, with run set to null.
    return ok(Json{{"run", latest ? runJson(*latest) : Json(nullptr)}});
}

FakeResponse ComputerControl::action(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    // The id is the third segment: in /api/computer-control/ccr_x/action, api is 1,
    // computer-control 2 and ccr_x 3.
    const QString runId = pathSegment(request, 3);
    Run *run = nullptr;
    // m_runs is keyed by command id but the path carries the run id, hence the search.
    for (Run &candidate : m_runs) {
        if (candidate.id == runId && candidate.email == caller->email)
            run = &candidate;
    }
    if (!run)
        return notFound(QStringLiteral("computer control run not found"));
    const std::optional<Json> body = jsonObjectBody(request);
    // A missing body leaves the action empty, which ends in the 400 below.
    const QString action = body ? trimmedText(*body, "action").toLower() : QString();
    QString status;
    if (action == u"stop")
        status = QStringLiteral("stopping");
    else if (action == u"takeover")
        status = QStringLiteral("user_takeover");
    else if (action == u"resume")
        status = QStringLiteral("controlling");
    else
        return badRequest(QStringLiteral("invalid computer control action"));
    if (!kActiveStatuses.contains(run->status))
        return failure(409, QStringLiteral("computer control run is not active"));

    // The status changes before the worker has confirmed anything, and its next report overwrites
    // it. After a stop the run is "stopping", which still counts as active until the worker
    // reports an end.
    run->status = status;
    ++run->stateSeq;
    Json data = Json::object();
    // Each request gets a new action_id, so two stops in a row reach the worker as separate
    // actions.
    data["action_id"] = json::fromString(newId(QStringLiteral("cca_")));
    data["run_id"] = json::fromString(run->id);
    data["command_id"] = json::fromString(run->commandId);
    data["action"] = json::fromString(action);
    m_links.sendToWorker(run->workerId, Json{{"type", "worker_computer_control_action"}, {"data", data}});
    m_links.sendToSession(run->email, run->sessionId,
                          Json{{"type", "computer_control_state"}, {"data", runJson(*run)}});
    return ok(Json{{"ok", true}, {"run", runJson(*run)}});
}

} // namespace devcloud
