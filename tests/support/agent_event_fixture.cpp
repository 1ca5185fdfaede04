/*
 * Gives tests a durable event store on a real SQLite file and reads that file back over separate
 * connections, so a test checks what was written and not what the store reports. The fixtures
 * build on each other: the base holds the store's dependencies, the next adds an API client on a
 * fake cloud, and the last answers and records receipt posts. All of them share one virtual clock,
 * which stands still until a test advances it.
 */
#include "support/agent_event_fixture.h"

#include "core/sqlite_database.h"
#include "services/execution_host/execution_host_command_outcome.h"
#include "services/execution_host/agent_events/turn_finalization_protocol.h"

#include "support/event_loop.h"

#include <QtCore/QUrl>

#include <nlohmann/json.hpp>

// dir and clock must stay declared before log in the class: members are built in declaration
// order, and the log is constructed from both.
AgentEventFixture::AgentEventFixture()
    : log(clock, EnvironmentMap{}, dir.filePath(QStringLiteral("logs")))
{
}

AgentEventFixture::~AgentEventFixture() = default;

DurableAgentEventStore::Cipher AgentEventFixture::cipherOf(LocalCacheCipher &cipher)
{
    return {cipher.encryptor(), cipher.decryptor()};
}

std::unique_ptr<DurableAgentEventStore> AgentEventFixture::makeStore(LocalCacheCipher *sealWith)
{
    return std::make_unique<DurableAgentEventStore>(databasePath(), cipherOf(sealWith ? *sealWith : cipher), clock,
                                                    log);
}

QList<AgentEventFixture::Row> AgentEventFixture::rows() const
{
    // A connection opened for this call sees only what the store has committed, not a transaction
    // still open.
    SqliteDatabase db(databasePath());
    SqliteStatement select = db.prepare(
        "SELECT queue_seq, scope_hash, event_id, session_id, payload, payload_hash, state, attempt_count,"
        " next_attempt_at, created_at, updated_at, last_error FROM durable_agent_events ORDER BY queue_seq");
    QList<Row> rows;
    while (select.step()) {
        // Row is filled by position, so the select list, the indexes 0 to 11 and Row's members
        // must keep one order.
        rows.append({select.columnInt64(0), select.columnText(1), select.columnText(2), select.columnText(3),
                     select.columnText(4), select.columnText(5), select.columnText(6), select.columnInt64(7),
                     select.columnInt64(8), select.columnInt64(9), select.columnInt64(10), select.columnText(11)});
    }
    return rows;
}

// Reads the whole table again on each call. If several rows carry the id, the one with the lowest
// queue_seq is returned.
std::optional<AgentEventFixture::Row> AgentEventFixture::row(const QString &eventId) const
{
    for (const Row &row : rows()) {
        if (row.eventId == eventId)
            return row;
    }
    return std::nullopt;
}

void AgentEventFixture::execute(const QString &sql) const
{
    SqliteDatabase db(databasePath());
    // Waits up to five seconds for a lock held by another connection, such as the store's, instead
    // of failing at once.
    db.busyTimeout(std::chrono::seconds(5));
    db.exec(sql);
}

// The step must be positive, or a condition that stays false keeps the loop running. With the
// defaults, passed takes the values 0, 100, ... 60000, so a failing wait makes 601 advances and
// leaves the clock 60.1 seconds later.
bool AgentEventFixture::advanceUntil(const std::function<bool()> &condition, std::chrono::milliseconds step,
                                     std::chrono::milliseconds limit)
{
    for (auto passed = std::chrono::milliseconds(0); passed <= limit; passed += step) {
        if (waitUntil(condition, std::chrono::milliseconds(20)))
            return true;
        clock.advance(step);
    }
    // The last advance had no wait after it, so the condition gets one more look.
    return condition();
}

QList<Json> AgentEventFixture::diagnostics(const QString &event) const
{
    QList<Json> found;
    for (const JsonObject &record : log.recentRecords()) {
        if (json::text(record.json(), "event") == event)
            found.append(record.json());
    }
    return found;
}

Json AgentEventFixture::sampleEvent(int n)
{
    Json payload = Json::object();
    payload["n"] = n;
    payload["text"] = "event";
    return payload;
}

Json AgentEventFixture::storedFinalization(const QString &commandId, qint64 generation, const QString &errorDetail,
                                           const QString &leaseToken)
{
    // The error detail alone picks the state: "boom" gives failed, an empty one completed. The
    // text "done" is set in both cases.
    const ExecutionHostCommandOutcome outcome{errorDetail.isEmpty() ? ExecutionHostCommandState::completed
                                                                    : ExecutionHostCommandState::failed,
                                              QStringLiteral("done"), errorDetail, KernelFailureKind::none};
    const Json request = outcome.finalizationRequest(generation, commandId, leaseToken, QStringLiteral("kelvra"));
    return turn_finalization::turnFinalizationPayload(QStringLiteral("w1"), commandId, request, QStringLiteral("a"));
}

AgentEventCloudFixture::AgentEventCloudFixture()
{
    ApiServiceOptions options;
    // The providers read the members when called, so signIn() needs no new client. An empty string
    // becomes nullopt, which stands for signed out.
    options.userTokenProvider = [this]() -> std::optional<QString> {
        return token.isEmpty() ? std::nullopt : std::optional<QString>(token);
    };
    options.accountIdProvider = [this]() -> std::optional<QString> {
        return account.isEmpty() ? std::nullopt : std::optional<QString>(account);
    };
    options.clock = &clock;
    // api is the last member declared, so it is destroyed before the cloud, account and token it
    // uses.
    api = std::make_unique<ApiService>(cloud.url(), QString(), options);
}

AgentEventCloudFixture::~AgentEventCloudFixture() = default;

void AgentEventCloudFixture::signIn(const QString &newAccount, const QString &newToken)
{
    account = newAccount;
    token = newToken;
}

// Held by shared_ptr because the route handlers keep copies inside cloud, a base class member that
// outlives this fixture's own members.
struct WorkerReceiptFixture::Script {
    QList<FakeResponse> finalize;
    QList<FakeResponse> result;
    QList<PostedReceipt> posted;
};

namespace {

// Consumes the script: with a single 503 in it, the first call gets 503 and the next one 200.
FakeResponse nextReceiptAnswer(QList<FakeResponse> &answers)
{
    return answers.isEmpty() ? FakeResponse::json(200, R"({"ok":true})") : answers.takeFirst();
}

// The segment after "commands", percent-decoded.
QString receiptCommandIdOf(const QByteArray &path)
{
    // Splitting comes before decoding, so an encoded slash stays inside its segment:
    // "/api/workers/commands/a%2Fb/result" gives "a/b". A path without a segment after "commands"
    // gives an empty id.
    const QList<QByteArray> segments = path.split('/');
    const qsizetype at = segments.indexOf("commands");
    return at < 0 || at + 1 >= segments.size() ? QString() : QUrl::fromPercentEncoding(segments[at + 1]);
}

} // namespace

WorkerReceiptFixture::WorkerReceiptFixture()
    : m_script(std::make_shared<Script>())
{
    const auto finalize = [script = m_script](const FakeRequest &request) {
        // Recorded before the answer is chosen, so posts answered with an error also show up in
        // posted().
        script->posted.append({QStringLiteral("finalize"), receiptCommandIdOf(request.path), request.path,
                               request.header("Authorization").value_or(QByteArray()),
                               QString::fromUtf8(request.header("X-Kelvra-Worker-ID").value_or(QByteArray())),
                               request.json(), request});
        return nextReceiptAnswer(script->finalize);
    };
    const auto result = [script = m_script](const FakeRequest &request) {
        script->posted.append({QStringLiteral("result"), receiptCommandIdOf(request.path), request.path,
                               request.header("Authorization").value_or(QByteArray()),
                               request.query(QStringLiteral("worker_id")).value_or(QString()), request.json(),
                               request});
        return nextReceiptAnswer(script->result);
    };
    // Both worker kinds draw on the same script, so answers go out in order of arrival, whichever
    // route is called.
    cloud.onRequest("POST", QStringLiteral("/api/v1/local-worker/commands/*/finalize"), finalize);
    cloud.onRequest("POST", QStringLiteral("/api/v1/worker/commands/*/finalize"), finalize);
    cloud.onRequest("POST", QStringLiteral("/api/workers/commands/*/result"), result);
    cloud.onRequest("POST", QStringLiteral("/api/workers/admin/commands/*/result"), result);
}

WorkerReceiptFixture::~WorkerReceiptFixture() = default;

void WorkerReceiptFixture::scriptFinalize(QList<FakeResponse> answers)
{
    // Replaces answers not yet used; it does not add to them.
    m_script->finalize = std::move(answers);
}

void WorkerReceiptFixture::scriptResult(QList<FakeResponse> answers)
{
    m_script->result = std::move(answers);
}

QList<PostedReceipt> WorkerReceiptFixture::posted() const
{
    return m_script->posted;
}

QList<PostedReceipt> WorkerReceiptFixture::posted(const QString &kind) const
{
    QList<PostedReceipt> found;
    for (const PostedReceipt &receipt : m_script->posted) {
        if (receipt.kind == kind)
            found.append(receipt);
    }
    return found;
}

// Counts both kinds since the fixture was built, not since the last call: after two receipts, wait
// for 3 to see another. The virtual clock does not move here.
bool WorkerReceiptFixture::waitForPosted(int count)
{
    return waitUntil([&] { return m_script->posted.size() >= count; });
}

bool WorkerReceiptFixture::waitForReceiptsSettled(const WorkerReceiptService &receipts)
{
    return waitUntil(
        [&] { return receipts.pendingCommandResults().isEmpty() && receipts.pendingFinalizations().isEmpty(); });
}

// The service works on this fixture's client, clock and log, and its store factory captures this,
// so it must be destroyed before the fixture. The constant random value keeps runs repeatable.
std::unique_ptr<WorkerReceiptService> WorkerReceiptFixture::makeReceipts(bool cloudMachine)
{
    WorkerReceiptServiceOptions options;
    options.cloudMachine = cloudMachine;
    options.workerToken = [] { return QStringLiteral(" worker-token "); };
    options.createStore = [this] { return makeStore(); };
    options.random = [] { return 0.5; };
    return std::make_unique<WorkerReceiptService>(*api, clock, log, std::move(options));
}
