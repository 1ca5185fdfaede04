/*
 * Runs the broker against a fake cloud and speaks to its loopback HTTP interface with hand-written
 * requests. Starting a run posts states to the cloud, and the cloud's answers come back through
 * the broker's state broadcast, while a context file on disk carries the endpoint and bearer
 * token. The helpers read that file to authorize their requests, so a run has to be started before
 * they can build a valid one. The last test stands apart: it kills a child process during the
 * context file write and inspects what remains on disk.
 */
#include "services/computer_control/computer_control_broker_service.h"

#include "core/virtual_clock.h"
#include "services/cloud/api_service.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include "devcloud/fake_cloud.h"
#include "support/crash_point_run.h"
#include "support/event_loop.h"
#include "support/temp_dir.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtNetwork/QTcpSocket>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

const QString kStateRoute = QStringLiteral("/api/workers/computer-control/state");

// Returns -1 when the path cannot be examined, so a missing file fails a comparison with 0600
// instead of passing by chance.
int ccFileMode(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    // stat also reports the file type in st_mode; the mask leaves only the permission and special
    // bits, so 0100600 becomes 0600.
    return int(info.st_mode & 07777);
}

// Status 0 stands for no usable answer, either because the connection never opened or because no
// status number could be read.
struct CcAnswer {
    int status = 0;
    QByteArray headers;
    Json body;
};

// One request over a raw connection, as the component (or curl) sends it;
// the broker closes the connection after its answer.
CcAnswer ccSend(quint16 port, const QByteArray &raw)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }))
        return {};
    socket.write(raw);
    QByteArray received;
    // The end of the answer is recognised by the disconnect, not by Content-Length. A broker that
    // kept the connection open would make this wait run out.
    waitUntil([&] {
        received += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    });
    // Picks up bytes that arrived after the last read inside the wait.
    received += socket.readAll();
    CcAnswer answer;
    const qsizetype end = received.indexOf("\r\n\r\n");
    // In "HTTP/1.1 200 OK" the code starts at offset 9 and is three characters long. An empty
    // reply gives 0.
    answer.status = received.mid(9, 3).toInt();
    answer.headers = received.left(end);
    // A body that is not JSON becomes a null value, so the checks on its fields fail rather than
    // the parse.
    answer.body = json::parse(received.mid(end + 4)).value_or(Json());
    return answer;
}

// A null authorization leaves the header out altogether, whereas an empty but non-null one would
// still send the header with no value.
QByteArray ccRequest(const QByteArray &method, const QByteArray &path, const QByteArray &authorization,
                     const QByteArray &body = {})
{
    QByteArray raw = method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!authorization.isNull())
        raw += "Authorization: " + authorization + "\r\n";
    // The length counts the bytes of the encoded body. Only POST gets these headers, so a body
    // passed with another method would go out undeclared.
    if (method == "POST")
        raw += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    return raw + "\r\n" + body;
}

// The text goes through the JSON writer so that quotes and control characters are escaped. Plain
// letters stay one byte each, which the size limit cases rely on.
QByteArray ccDetailBody(const QString &detail)
{
    Json body = Json::object();
    body["detail"] = json::fromString(detail);
    return json::dump(body);
}

// Members are built in declaration order and destroyed in reverse. The broker therefore comes
// after the API service and log it is given, and the subscription is released before the list and
// the broker its callback is tied to.
class ComputerControlBrokerTest : public ::testing::Test {
protected:
    ComputerControlBrokerTest()
    {
        // The cloud names the run and counts its states.
        cloud.onRequest("POST", kStateRoute, [this](const FakeRequest &request) {
            // Echoes what the broker sent, so a wrong command, worker, status or detail shows up
            // in the published state as well.
            const Json body = request.json();
            Json run = Json::object();
            run["id"] = "run-1";
            run["session_id"] = "s1";
            run["command_id"] = body.value("command_id", "");
            run["worker_id"] = body.value("worker_id", "");
            run["status"] = body.value("status", "");
            run["detail"] = body.value("detail", "");
            // Counts every accepted post: a start uses 1 for "starting" and 2 for "controlling",
            // so the next post in a test gets 3.
            run["state_seq"] = ++cloudSeq;
            Json answer = Json::object();
            answer["run"] = run;
            return FakeResponse::json(200, json::dump(answer));
        });
        // Attached before any test body runs, so the states of the first start are recorded too.
        subscription = broker.states().listen([this](const ComputerControlRunState &state) { published << state; });
    }

    // Returns once the start has completed. The entrypoint is only a path here; no file is created
    // for it.
    void startRun(const QString &commandId = QStringLiteral("cmd-1"))
    {
        waitForTask(broker.start(commandId, dir.filePath(QStringLiteral("skill/run.js")), QStringLiteral("lease-1"),
                                 QStringLiteral("s1"), QStringLiteral("w1")));
    }

    // Reads the file anew on each call, so a test sees what is on disk now. A missing or
    // unreadable file gives a null value.
    Json context() const { return json::parse(dir.read(QStringLiteral("cc/active.json"))).value_or(Json()); }
    // Needs an existing context file, because looking up a key in a null value throws. A test that
    // needs the token after the run has ended must fetch it beforehand.
    QByteArray bearer() const
    {
        return QByteArrayLiteral("Bearer ") + QByteArray::fromStdString(context().value("token", std::string()));
    }

    // Lists the statuses in the order the cloud received them, including posts it answered with an
    // error.
    QStringList postedStatuses() const
    {
        QStringList statuses;
        for (const FakeRequest &request : cloud.requests("POST", kStateRoute))
            statuses << json::text(request.json(), "status");
        return statuses;
    }

    VirtualClock clock;
    FakeCloud cloud;
    ApiService api{cloud.url(), QString(),
                   ApiServiceOptions{.userTokenProvider = [] { return std::optional<QString>(QStringLiteral("user-tok")); },
                                     .clock = &clock}};
    TempDir dir;
    AgentDiagnosticLogService log{clock, EnvironmentMap{}, dir.filePath(QStringLiteral("logs"))};
    ComputerControlBrokerService broker{api, ExecutionHostConfig{}, log,
                                        ComputerControlBrokerOptions{dir.filePath(QStringLiteral("cc"))}};
    QList<ComputerControlRunState> published;
    BroadcastSubscription subscription;
    qint64 cloudSeq = 0;
};

TEST_F(ComputerControlBrokerTest, StartReportsToTheCloudAndWritesAPrivateContextFile)
{
    startRun();
    startRun(); // the same command again opens nothing new

    // Two posts for two calls: the repeated start neither fails nor reports again.
    EXPECT_EQ(postedStatuses(), (QStringList{QStringLiteral("starting"), QStringLiteral("controlling")}));
    const FakeRequest first = cloud.requests("POST", kStateRoute).first();
    EXPECT_EQ(first.header("authorization"), QByteArray("Bearer user-tok"));
    // Compared as text, so the order of the keys and the empty detail are checked along with the
    // values.
    EXPECT_EQ(QString::fromUtf8(first.body),
              QStringLiteral(R"({"worker_id":"w1","command_id":"cmd-1","lease_token":"lease-1","status":"starting","detail":""})"));

    ASSERT_EQ(published.size(), 2);
    EXPECT_EQ(published.at(1).status, QStringLiteral("controlling"));
    EXPECT_EQ(broker.activeRun()->id, QStringLiteral("run-1"));

    const Json file = context();
    // Keys are gathered in file order and compared as a list, so a reordered, extra or lost key
    // fails the test.
    QStringList keys;
    for (const auto &[key, value] : file.items())
        keys << QString::fromStdString(key);
    EXPECT_EQ(keys, (QStringList{"schema_version", "endpoint", "token", "command_id", "entrypoint", "audit_dir",
                                 "status", "blocked"}));
    EXPECT_EQ(file["endpoint"], "http://127.0.0.1:" + std::to_string(broker.port()));
    EXPECT_EQ(file["token"].get<std::string>().size(), 43u);
    EXPECT_EQ(file["status"], "controlling");
    EXPECT_EQ(file["audit_dir"], dir.filePath(QStringLiteral("cc/audit/cmd-1")).toStdString());
    // The file holds the bearer token, so neither it nor its folder may be open to group or
    // others.
    EXPECT_EQ(ccFileMode(broker.contextFilePath()), 0600);
    EXPECT_EQ(ccFileMode(broker.folder()), 0700);

    // A different command is turned away while the first one is active; only the same command id
    // is accepted again.
    const std::optional<QString> refused = waitForError(broker.start(
        QStringLiteral("cmd-2"), QStringLiteral("e"), QStringLiteral("l"), QStringLiteral("s"), QStringLiteral("w")));
    EXPECT_EQ(refused, QStringLiteral("another computer control turn is already active"));
}

TEST_F(ComputerControlBrokerTest, OnlyTheRunsOwnBearerIsLetIn)
{
    startRun();
    // Drops the seven characters of "Bearer " to leave the bare token.
    const QByteArray token = bearer().mid(7);
    struct Case {
        const char *name;
        QByteArray authorization;
        int status;
    };
    // The wrong token has the full 43 characters, so its content must be what fails. The prefix
    // case lacks just the last character and catches a comparison that stops at the shorter
    // length.
    const Case cases[] = {
        {"missing", QByteArray(), 401},
        {"wrong", "Bearer " + QByteArray(43, 'A'), 401},
        {"prefix of the right one", "Bearer " + token.left(42), 401},
        {"other scheme", "Worker " + token, 401},
        {"right", "Bearer " + token, 200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const CcAnswer answer = ccSend(broker.port(), ccRequest("GET", "/v1/status", c.authorization));
        EXPECT_EQ(answer.status, c.status);
        EXPECT_TRUE(answer.headers.contains("application/json; charset=utf-8"));
        if (c.status == 401) {
            EXPECT_EQ(answer.body["error"], "computer control context is unavailable");
        } else {
            EXPECT_EQ(json::dump(answer.body), QByteArray(R"({"ok":true,"blocked":false,"status":"controlling"})"));
        }
    }
    // The token is right, so the request gets past the bearer check and fails on the route: this
    // path answers POST, not GET.
    const CcAnswer unknown = ccSend(broker.port(), ccRequest("GET", "/v1/state", bearer()));
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body["error"], "computer control endpoint not found");
}

TEST_F(ComputerControlBrokerTest, RequestBodiesAreHeldToTheirLimits)
{
    startRun();
    struct Case {
        const char *name;
        QByteArray path;
        QByteArray body;
        int status;
        const char *error;
    };
    // A body of exactly the limit: {"detail":"…"} padded with the detail.
    const qsizetype padding = ComputerControlBrokerService::kMaxRequestChars - qsizetype(sizeof(R"({"detail":""})") - 1);
    // The order matters. An accepted takeover blocks the run, after which "/v1/state" answers 409,
    // so the state cases come first. The body limit is tried on "/v1/takeover", where the 4096
    // character limit for state details does not get in the way. The wrapper {"detail":""} is 13
    // characters, and the padding fills the rest.
    const Case cases[] = {
        {"detail at its limit", "/v1/state", ccDetailBody(QString(4096, u'd')), 200, nullptr},
        {"detail over its limit", "/v1/state", ccDetailBody(QString(4097, u'd')), 400, "state detail is too long"},
        {"not an object", "/v1/state", "[1]", 400, "computer control request must be an object"},
        {"not JSON", "/v1/state", "{", 400, "computer control request must be an object"},
        {"body at its limit", "/v1/takeover", ccDetailBody(QString(padding, u'x')), 200, nullptr},
        {"body over its limit", "/v1/takeover", ccDetailBody(QString(padding + 1, u'x')), 400,
         "computer control request is too large"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const CcAnswer answer = ccSend(broker.port(), ccRequest("POST", c.path, bearer(), c.body));
        EXPECT_EQ(answer.status, c.status);
        // Accepted cases carry a null error and are checked by status alone.
        if (c.error) {
            EXPECT_EQ(answer.body["error"], c.error);
        }
    }
}

TEST_F(ComputerControlBrokerTest, AHugeDeclaredBodyIsRefusedBeforeItIsSent)
{
    startRun();
    // Only the head goes out: an answer proves that nothing was waited for.
    const QByteArray head = "POST /v1/state HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + bearer()
        + "\r\nContent-Length: 1000000000\r\n\r\n";
    const CcAnswer answer = ccSend(broker.port(), head);
    // The same answer as for a body that really is too long, here decided from the declared
    // length.
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body["error"], "computer control request is too large");
    // The broker still serves.
    EXPECT_EQ(ccSend(broker.port(), ccRequest("GET", "/v1/status", bearer())).status, 200);
}

TEST_F(ComputerControlBrokerTest, ATakeOverPausesTheComponentUntilResume)
{
    startRun();
    // The spaces around the detail are trimmed before it is posted. The sequence number is 3
    // because the start already used 1 and 2.
    const CcAnswer taken = ccSend(broker.port(), ccRequest("POST", "/v1/takeover", bearer(), ccDetailBody(" mine ")));
    EXPECT_EQ(taken.status, 200);
    EXPECT_EQ(json::dump(taken.body["run"]),
              QByteArray(R"({"id":"run-1","session_id":"s1","command_id":"cmd-1","worker_id":"w1","status":"user_takeover","detail":"mine","state_seq":3})"));
    EXPECT_EQ(context()["blocked"], true);
    // "{}" is a valid request body, so the refusal comes from the blocked run and not from the
    // content.
    EXPECT_EQ(ccSend(broker.port(), ccRequest("POST", "/v1/state", bearer(), "{}")).status, 409);
    // Reading the status stays possible while blocked, which lets the component notice when it may
    // go on.
    EXPECT_EQ(json::dump(ccSend(broker.port(), ccRequest("GET", "/v1/status", bearer())).body),
              QByteArray(R"({"ok":true,"blocked":true,"status":"user_takeover"})"));

    // Actions that name another run or command change nothing.
    const qsizetype before = published.size();
    // Each of these three actions is wrong in one field only: the run, the command, then the
    // action name.
    waitForTask(broker.handleWorkerAction(Json{{"run_id", "run-2"}, {"command_id", "cmd-1"}, {"action", "resume"}}));
    waitForTask(broker.handleWorkerAction(Json{{"run_id", "run-1"}, {"command_id", "cmd-9"}, {"action", "resume"}}));
    waitForTask(broker.handleWorkerAction(Json{{"run_id", "run-1"}, {"command_id", "cmd-1"}, {"action", "dance"}}));
    EXPECT_EQ(published.size(), before);

    // Action names are matched without regard to case or surrounding spaces.
    waitForTask(broker.handleWorkerAction(Json{{"run_id", "run-1"}, {"command_id", "cmd-1"}, {"action", " Resume "}}));
    EXPECT_EQ(published.last().status, QStringLiteral("controlling"));
    EXPECT_EQ(published.last().stateSeq, 4); // raised locally, not posted
    EXPECT_EQ(context()["blocked"], false);
    const CcAnswer state = ccSend(broker.port(), ccRequest("POST", "/v1/state", bearer(), ccDetailBody("clicking")));
    EXPECT_EQ(state.status, 200);
    EXPECT_EQ(postedStatuses().last(), QStringLiteral("controlling"));

    // Stopping blocks the component just as a takeover does, so its next state report gets 409.
    waitForTask(broker.handleWorkerAction(Json{{"run_id", "run-1"}, {"command_id", "cmd-1"}, {"action", "stop"}}));
    EXPECT_EQ(context()["status"], "stopping");
    EXPECT_EQ(ccSend(broker.port(), ccRequest("POST", "/v1/state", bearer(), "{}")).status, 409);
}

TEST_F(ComputerControlBrokerTest, FinishClosesTheInterfaceAndRemovesTheContext)
{
    startRun();
    // Taken now because finishing deletes the file the token is read from.
    const QByteArray token = bearer();
    waitForTask(broker.finish(QStringLiteral("other"), true)); // not the active command
    ASSERT_TRUE(broker.activeRun());

    waitForTask(broker.finish(QStringLiteral("cmd-1"), true));
    EXPECT_FALSE(broker.activeRun());
    EXPECT_EQ(postedStatuses().last(), QStringLiteral("completed"));
    EXPECT_EQ(published.last().status, QStringLiteral("completed"));
    EXPECT_FALSE(QFileInfo::exists(broker.contextFilePath()));
    // An answer of 401 rather than a failed connection shows that the server still listens but no
    // longer accepts the old token.
    EXPECT_EQ(ccSend(broker.port(), ccRequest("GET", "/v1/status", token)).status, 401);
}

TEST_F(ComputerControlBrokerTest, CloudFailuresLeaveNoRunAndNoContext)
{
    cloud.on("POST", kStateRoute, FakeResponse::json(403, R"({"message":"lease expired"})"));
    EXPECT_EQ(waitForError(broker.start(QStringLiteral("cmd-1"), QStringLiteral("e"), QStringLiteral("l"),
                                        QStringLiteral("s"), QStringLiteral("w"))),
              QStringLiteral("HTTP 403: lease expired"));
    EXPECT_FALSE(broker.activeRun());
    EXPECT_FALSE(QFileInfo::exists(broker.contextFilePath()));
    EXPECT_NE(broker.port(), 0); // the server stays bound

    // The answer is a success with an array where the run object belongs. The same command can be
    // started again because the failed attempt left no active run.
    cloud.on("POST", kStateRoute, FakeResponse::json(200, R"({"run":[]})"));
    EXPECT_EQ(waitForError(broker.start(QStringLiteral("cmd-1"), QStringLiteral("e"), QStringLiteral("l"),
                                        QStringLiteral("s"), QStringLiteral("w"))),
              QStringLiteral("computer control state response is invalid"));
}

TEST_F(ComputerControlBrokerTest, AFailedFinalPostStillRemovesTheContext)
{
    startRun();
    // Replaced only after the start, so the run is active and the final post is the one that
    // fails. The body is not JSON, so the error falls back to a general message.
    cloud.on("POST", kStateRoute, FakeResponse::json(500, "not json"));
    EXPECT_EQ(waitForError(broker.finish(QStringLiteral("cmd-1"), false)), QStringLiteral("HTTP 500: request failed"));
    EXPECT_FALSE(QFileInfo::exists(broker.contextFilePath()));
    EXPECT_FALSE(broker.activeRun());
}

TEST_F(ComputerControlBrokerTest, ShutdownInterruptsTheRunAndClosesTheServer)
{
    startRun();
    // Kept for the connection attempt below, since the broker reports port 0 once it is shut down.
    const quint16 port = broker.port();
    waitForTask(broker.shutdown());
    EXPECT_EQ(postedStatuses().last(), QStringLiteral("interrupted"));
    EXPECT_EQ(broker.port(), 0);
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    EXPECT_FALSE(socket.waitForConnected(2000));
    waitForTask(broker.shutdown()); // nothing left to do
}

TEST(ComputerControlContextFileTest, AKillDuringTheWriteLeavesTheOldOrTheNewFile)
{
    TempDir dir;
    const QString path = dir.filePath(QStringLiteral("active.json"));
    const QByteArray old(300, 'x');
    bool finished = false;
    // Moves the kill one operation later each round until the child gets through the write alive,
    // so every earlier point has been tried.
    for (qint64 crashAt = 1; crashAt < 40 && !finished; ++crashAt) {
        // Puts the old content back, because a round may have left the new file in place.
        writeComputerControlContextFile(path, old);
        const CrashPointRun run =
            runCrashPointChild({QStringLiteral("write-context-file"), path, QStringLiteral("700")},
                               CrashPointLimits{.crashAtOperation = crashAt});
        SCOPED_TRACE(run.transcript());
        const QByteArray now = dir.read(QStringLiteral("active.json"));
        // Old and new differ in length, 300 against 700 bytes, so an empty, cut or mixed file
        // equals neither.
        EXPECT_TRUE(now == old || now == QByteArray(700, 'x')) << "after a kill at operation " << crashAt;
        EXPECT_EQ(ccFileMode(path), 0600);
        finished = !run.killed;
    }
    // Fails if 39 operations were not enough to reach a complete write, which would leave later
    // kill points untested.
    EXPECT_TRUE(finished);
}

} // namespace
