/*
 * Tests how queued commands and files are delivered, retried and given up. Most tests drive the
 * coordinator with a scripted API whose calls stay open until the test answers them, which makes
 * concurrency and ordering visible; the last two run the real API client against a fake cloud. In
 * both cases the outbox rows are read from the file to confirm what was stored. Retry times come
 * from the virtual clock, while waitUntil lets asynchronous work catch up between steps.
 */
#include "services/chat/reliable_send_coordinator.h"

#include "core/errors.h"
#include "core/sha256.h"
#include "services/cloud/api_request_exception.h"
#include "services/cloud/api_service.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include "outbox_fixture.h"
#include "support/event_loop.h"
#include "devcloud/fake_cloud.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <random>

namespace {

const QString kSenderAccount = QString::fromLatin1(OutboxFixture::kAccount);

// The cloud as the coordinator sees it: every call is recorded and waits
// until the test answers it.
struct SendApiScript {
    // One recorded request. Commands leave path and sender empty; files leave command and params
    // empty and attempt at 0.
    struct Call {
        QString kind;
        QString eventId;
        QString sessionId;
        QString command;
        QString params;
        qint64 attempt = 0;
        QString path;
        QString sender;
        Completer<Json> answer;
    };
    QString account = kSenderAccount;
    QString token = QStringLiteral("token");
    QList<Call> calls;

    // Ids of the unanswered calls in the order they were made, so comparing the list also checks
    // which job was started first.
    QStringList open() const
    {
        QStringList ids;
        for (const Call &call : calls) {
            if (!call.answer.isCompleted())
                ids << call.eventId;
        }
        return ids;
    }
    // Skips answered calls, because a retry adds another call under the same id. The reference
    // points into the list, so it must not be kept across a new call.
    Call &callFor(const QString &eventId)
    {
        for (Call &call : calls) {
            if (call.eventId == eventId && !call.answer.isCompleted())
                return call;
        }
        throw std::logic_error("no open call for " + eventId.toStdString());
    }
    void answer(const QString &eventId, const Json &response) { callFor(eventId).answer.complete(response); }
    template<typename E>
    void fail(const QString &eventId, E error)
    {
        // The exception is stored under its static type E, so the coordinator receives the
        // concrete class and can classify it.
        callFor(eventId).answer.completeError(std::make_exception_ptr(std::move(error)));
    }
};

class ScriptedSendApi final : public ReliableSendApi {
public:
    // The script is shared because the coordinator takes ownership of the API object, while the
    // test still has to change the token and answer calls.
    explicit ScriptedSendApi(std::shared_ptr<SendApiScript> script)
        : m_script(std::move(script))
    {
    }
    // Trimmed and lower-cased, in line with the way the outbox treats account names.
    QString accountCacheId() const override { return m_script->account.trimmed().toLower(); }
    QString authToken() const override { return m_script->token; }
    QString baseUrl() const override { return QString::fromLatin1(OutboxFixture::kServer); }

    QCoro::Task<Json> sendCommand(QString sessionId, QString command, QString paramsJson, QString clientMessageId,
                                  qint64 attempt) override
    {
        SendApiScript::Call call{QStringLiteral("command"), clientMessageId, sessionId, command, paramsJson, attempt,
                                 {}, {}, {}};
        // The completer is copied before the call goes into the list. Both copies stand for the
        // same pending answer, and awaiting the local one stays valid when later calls make the
        // list reallocate.
        const Completer<Json> answer = call.answer;
        m_script->calls.append(call);
        co_return co_await answer;
    }
    QCoro::Task<Json> uploadFilePath(QString sessionId, QString path, QString, QString sender, QString,
                                     QString clientUploadId, QStringList) override
    {
        SendApiScript::Call call{QStringLiteral("file"), clientUploadId, sessionId, {}, {}, 0, path, sender, {}};
        const Completer<Json> answer = call.answer;
        m_script->calls.append(call);
        co_return co_await answer;
    }

private:
    std::shared_ptr<SendApiScript> m_script;
};

Json commandCommitted(const QString &commandId)
{
    Json answer = Json::object();
    answer["success"] = true;
    answer["command_id"] = json::fromString(commandId);
    return answer;
}

// The digest comes from the caller, so a test can answer with the hash of the bytes it actually
// queued.
Json fileCommitted(const QString &sha)
{
    Json answer = Json::object();
    answer["success"] = true;
    answer["file_id"] = "f-1";
    answer["sha256"] = json::fromString(sha);
    return answer;
}

// What the callbacks of one job reported.
struct SendOutcome {
    std::optional<QString> commandId;
    bool deduplicated = false;
    std::optional<Json> response;
    std::optional<QString> error;
    std::exception_ptr failure;
    // A command ends with a command id, a file with a response, and either can end with an error.
    // A scheduled retry sets none of them, so the outcome stays open.
    bool done() const { return commandId || response || error; }
};

class ReliableSendCoordinatorTest : public ::testing::Test, public OutboxFixture {
protected:
    ReliableSendCoordinatorTest()
        : log(clock, EnvironmentMap{}, dir.filePath(QStringLiteral("logs")))
    {
    }
    // Disposal is awaited while the log, script and clock still exist, because a delivery in
    // progress may use them. Tests that never call makeSender have nothing to dispose.
    ~ReliableSendCoordinatorTest() override
    {
        if (sender)
            waitForTask(sender->dispose());
    }

    void makeSender()
    {
        ReliableSendCoordinatorOptions options;
        // A draw of 0.5 is the middle of the jitter range and leaves the delay unchanged, so tests
        // can expect exactly 1000 ms and 2000 ms.
        options.random = [] { return 0.5; };
        sender = std::make_unique<ReliableSendCoordinator>(std::make_unique<ScriptedSendApi>(script), makeStore(),
                                                           clock, log, std::move(options));
    }

    // Returns once the job has been accepted or refused, not once it is delivered. The callbacks
    // share ownership of the outcome because they may run long after this method has returned.
    std::shared_ptr<SendOutcome> send(const QString &eventId)
    {
        auto outcome = std::make_shared<SendOutcome>();
        SendTask task{eventId, QStringLiteral("s1"), QStringLiteral("reply"), QStringLiteral("{\"text\":\"hi\"}")};
        task.onCommitted = [outcome](QString commandId, bool deduplicated) {
            outcome->commandId = commandId;
            outcome->deduplicated = deduplicated;
        };
        task.onFailed = [outcome](std::exception_ptr error) {
            outcome->error = errorMessage(error);
            outcome->failure = error;
        };
        waitForTask(sender->send(std::move(task)));
        return outcome;
    }

    // The job's file name is always report.pdf, whatever the source is called, so staged copies
    // get the .pdf extension.
    std::shared_ptr<SendOutcome> sendFile(const QString &uploadId, const QString &sourcePath)
    {
        auto outcome = std::make_shared<SendOutcome>();
        FileSendTask task{uploadId, QStringLiteral("s1"), QStringLiteral("report.pdf"), sourcePath};
        task.onSuccess = [outcome](Json response) { outcome->response = response; };
        task.onFailed = [outcome](std::exception_ptr error) {
            outcome->error = errorMessage(error);
            outcome->failure = error;
        };
        waitForTask(sender->sendFile(std::move(task)));
        return outcome;
    }

    // The row must exist, since the optional is dereferenced without a check.
    QString stagedPathOf(const QString &eventId) const { return row(eventId)->stagedPath; }

    AgentDiagnosticLogService log;
    std::shared_ptr<SendApiScript> script = std::make_shared<SendApiScript>();
    std::unique_ptr<ReliableSendCoordinator> sender;
};

// The name also becomes the suffix of the generated test, so it may hold only letters, digits and
// underscores.
struct PermanenceCase {
    const char *name;
    std::exception_ptr error;
    bool permanent;
};

class ReliableSendPermanence : public ::testing::TestWithParam<PermanenceCase> {};

template<typename E>
std::exception_ptr sendErrorPtr(E error)
{
    return std::make_exception_ptr(std::move(error));
}

} // namespace

TEST_P(ReliableSendPermanence, EndsWhatARetryCannotMendAndRetriesTheRest)
{
    // The decision is a static function of the error alone; neither the attempt count nor the job
    // plays a part.
    EXPECT_EQ(ReliableSendCoordinator::isPermanent(GetParam().error), GetParam().permanent);
}

// Client errors are permanent except for 401, 408 and 429, which can succeed later. A 409 is
// decided by its message: missing chunks or an upload no longer pending can be retried, another
// conflict cannot. Argument, format and file system errors are permanent, while timeouts,
// connection errors and a plain AppError are retried.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReliableSendPermanence,
    ::testing::Values(
        PermanenceCase{"http_401", sendErrorPtr(ApiRequestException(401, "expired")), false},
        PermanenceCase{"http_400", sendErrorPtr(ApiRequestException(400, "bad")), true},
        PermanenceCase{"http_404", sendErrorPtr(ApiRequestException(404, "")), true},
        PermanenceCase{"http_408", sendErrorPtr(ApiRequestException(408, "")), false},
        PermanenceCase{"http_409_chunks_missing", sendErrorPtr(ApiRequestException(409, "chunks missing")), false},
        PermanenceCase{"http_409_not_pending", sendErrorPtr(ApiRequestException(409, "upload is no longer pending")),
                       false},
        PermanenceCase{"http_409_other", sendErrorPtr(ApiRequestException(409, "conflict")), true},
        PermanenceCase{"http_429", sendErrorPtr(ApiRequestException(429, "")), false},
        PermanenceCase{"http_503", sendErrorPtr(ApiRequestException(503, "")), false},
        PermanenceCase{"argument", sendErrorPtr(ArgumentError("file is empty")), true},
        PermanenceCase{"format", sendErrorPtr(FormatError("server did not commit the command")), true},
        PermanenceCase{"file_system", sendErrorPtr(FileSystemError("staged upload is missing or changed", "/x")), true},
        PermanenceCase{"timeout", sendErrorPtr(TimeoutError("timed out", 10s)), false},
        PermanenceCase{"connection", sendErrorPtr(ConnectionError("refused")), false},
        PermanenceCase{"changed_during_upload", sendErrorPtr(AppError("local file changed during upload")), false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ReliableSendCoordinatorTest, RetryDelaysFollowTheTableWithinTwentyPercentAndNeverUnderAQuarterSecond)
{
    // The fixed seed makes the 200 draws per step repeatable from run to run.
    std::mt19937_64 engine(20250101);
    std::uniform_real_distribution<double> draw(0.0, 1.0);
    ReliableSendCoordinatorOptions options;
    // The callback refers to the engine and distribution above, which are declared before the
    // coordinator and so outlive it.
    options.random = [&] { return draw(engine); };
    ReliableSendCoordinator seeded(std::make_unique<ScriptedSendApi>(script), makeStore(), clock, log,
                                   std::move(options));
    // The ninth delay, 300,000 ms, is the ceiling. It is repeated to check that attempts past the
    // end of the table stay there.
    const qint64 bases[] = {1000, 2000, 4000, 8000, 16000, 30000, 60000, 120000, 300000, 300000, 300000};
    for (qint64 n = 0; n < qint64(std::size(bases)); ++n) {
        SCOPED_TRACE(n);
        for (int i = 0; i < 200; ++i) {
            const qint64 ms = seeded.retryDelay(n).count();
            // The first step, for example, has to fall between 800 and 1200 ms.
            EXPECT_GE(ms, bases[n] * 8 / 10);
            EXPECT_LE(ms, bases[n] * 12 / 10);
            EXPECT_GE(ms, 250);
        }
    }
    ReliableSendCoordinatorOptions lowest;
    lowest.random = [] { return 0.0; };
    ReliableSendCoordinator low(std::make_unique<ScriptedSendApi>(script), makeStore(), clock, log,
                                std::move(lowest));
    // A draw of 0 gives the lower edge, 80 percent of the base: 800 of 1000 ms, 24 of 30 s, and
    // 240 of 300 s for an attempt far beyond the table.
    EXPECT_EQ(low.retryDelay(0), 800ms);
    EXPECT_EQ(low.retryDelay(5), 24s);
    EXPECT_EQ(low.retryDelay(40), 240s);
}

TEST_F(ReliableSendCoordinatorTest, KeepsThreeDeliveriesInFlightCommandsFirstAndNeverTwoFiles)
{
    makeSender();
    script->token.clear(); // signed out: everything waits in the outbox
    for (int i = 1; i <= 5; ++i)
        send(QStringLiteral("c%1").arg(i));
    const QString source = dir.write(QStringLiteral("source.bin"), "0123456789");
    sendFile(QStringLiteral("f1"), source);
    // Makes f1 older than f2, so the order of the two files is settled by their creation times.
    clock.advance(1ms);
    sendFile(QStringLiteral("f2"), source);
    EXPECT_TRUE(script->calls.isEmpty());

    script->token = QStringLiteral("token");
    // Setting the token is a plain field write that notifies nobody, so the coordinator has to be
    // told to look at the outbox again.
    sender->wake();
    ASSERT_TRUE(waitUntil([&] { return script->open().size() == 3; }));
    EXPECT_EQ(script->open(), QStringList({"c1", "c2", "c3"}));
    // A job is marked as sending in the file while its call is open. That mark is how an
    // interrupted send is recognised on the next open.
    EXPECT_EQ(row(QStringLiteral("c1"))->state, QStringLiteral("sending"));

    // Each step: the job answered, then the calls open once the slot refilled.
    const std::pair<const char *, QStringList> steps[] = {
        {"c1", {"c2", "c3", "c4"}},
        {"c2", {"c3", "c4", "c5"}},
        {"c3", {"c4", "c5", "f1"}},
        {"c4", {"c5", "f1"}}, // f2 waits for the file slot
        {"f1", {"c5", "f2"}},
        {"c5", {"f2"}},
        {"f2", {}},
    };
    const QString sha = sha256Hex("0123456789");
    for (const auto &[id, open] : steps) {
        SCOPED_TRACE(id);
        const QString eventId = QString::fromLatin1(id);
        script->answer(eventId, eventId.startsWith(QLatin1Char('f')) ? fileCommitted(sha) : commandCommitted(eventId));
        // The open list alone is not enough. Answering c4 leaves c5 and f1 open immediately,
        // before the coordinator has dealt with the answer; requiring inFlightCount to be 2 as
        // well waits until c4 has really left its slot.
        ASSERT_TRUE(waitUntil([&] { return script->open() == open && sender->inFlightCount() == open.size(); }))
            << script->open().join(QLatin1Char(',')).toStdString();
        EXPECT_LE(sender->filesInFlight(), 1);
    }
    EXPECT_TRUE(rows().isEmpty());
    // A committed file takes its staged copy with it. The copy is called f1.pdf, from the upload
    // id and the extension of report.pdf, not from source.bin.
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("Kelvra/reliable_delivery/files/f1.pdf"))));
}

TEST_F(ReliableSendCoordinatorTest, AnswersDecideBetweenCommitRetryAndPermanentFailure)
{
    makeSender();
    // The callback's error and the stored error are kept apart because their texts can differ: a
    // format error is stored with the prefix "FormatException: " but reported without it.
    struct Case {
        const char *name;
        std::function<void(const QString &)> answer;
        std::optional<QString> commandId;
        std::optional<QString> error;
        QString storedError;
    };
    // The id cmd-9 is unrelated to the event id, so the test can tell that the callback receives
    // the server's value.
    Json dedup = commandCommitted(QStringLiteral("cmd-9"));
    dedup["deduplicated"] = true;
    Json noId = Json::object();
    noId["success"] = true;
    // Carries a command id but no success, to show that the id alone does not count as a commit.
    Json refused = commandCommitted(QStringLiteral("cmd-1"));
    refused["success"] = false;
    const Case cases[] = {
        {"committed", [&](const QString &id) { script->answer(id, dedup); }, QStringLiteral("cmd-9"), {}, {}},
        {"no_command_id", [&](const QString &id) { script->answer(id, noId); }, {},
         QStringLiteral("server did not commit the command"),
         QStringLiteral("FormatException: server did not commit the command")},
        {"not_successful", [&](const QString &id) { script->answer(id, refused); }, {},
         QStringLiteral("server did not commit the command"),
         QStringLiteral("FormatException: server did not commit the command")},
        {"http_400", [&](const QString &id) { script->fail(id, ApiRequestException(400, "invalid params")); }, {},
         QStringLiteral("invalid params"), QStringLiteral("invalid params")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = QString::fromLatin1(c.name);
        const auto outcome = send(id);
        // The delivery starts after send has returned, so the call has to appear before it can be
        // answered.
        ASSERT_TRUE(waitUntil([&] { return script->open().contains(id); }));
        // The attempt number sent is one more than the number already recorded, so a new job
        // starts at 1.
        EXPECT_EQ(script->callFor(id).attempt, 1);
        c.answer(id);
        ASSERT_TRUE(waitUntil([&] { return outcome->done(); }));
        EXPECT_EQ(outcome->commandId, c.commandId);
        EXPECT_EQ(outcome->error, c.error);
        if (c.commandId) {
            EXPECT_TRUE(outcome->deduplicated);
            // A commit deletes the row, whereas a permanent failure keeps it together with its
            // error.
            EXPECT_FALSE(row(id));
        } else {
            EXPECT_EQ(row(id)->state, QStringLiteral("permanent_failure"));
            EXPECT_EQ(row(id)->lastError, c.storedError);
            EXPECT_EQ(row(id)->attemptCount, 1);
        }
    }

    // 503 and 401 keep the job pending with its callbacks; the next attempt
    // follows the back-off and counts.
    const auto outcome = send(QStringLiteral("busy"));
    ASSERT_TRUE(waitUntil([&] { return script->open().contains(QStringLiteral("busy")); }));
    script->fail(QStringLiteral("busy"), ApiRequestException(503, ""));
    ASSERT_TRUE(waitUntil([&] { return row(QStringLiteral("busy"))->state == QStringLiteral("pending"); }));
    // The first back-off is the 1000 ms table entry, exact because the random draw is fixed at
    // 0.5.
    EXPECT_EQ(row(QStringLiteral("busy"))->nextAttemptAt, nowMs() + 1000);
    // The 503 came without a message, so the stored text falls back to the status code.
    EXPECT_EQ(row(QStringLiteral("busy"))->lastError, QStringLiteral("HTTP 503"));
    // Stops one millisecond short of the due time. Draining the events gives a send that started
    // too early the chance to show itself.
    clock.advance(999ms);
    drainEvents();
    EXPECT_TRUE(script->open().isEmpty());
    clock.advance(5s);
    ASSERT_TRUE(waitUntil([&] { return script->open().contains(QStringLiteral("busy")); }));
    EXPECT_EQ(script->callFor(QStringLiteral("busy")).attempt, 2);
    script->fail(QStringLiteral("busy"), ApiRequestException(401, "expired"));
    // Waits for the count rather than the state, because the second attempt is recorded only once
    // the 401 has been handled.
    ASSERT_TRUE(waitUntil([&] { return row(QStringLiteral("busy"))->attemptCount == 2; }));
    EXPECT_EQ(row(QStringLiteral("busy"))->state, QStringLiteral("pending"));
    // The second failure uses the next table entry, 2000 ms, counted from the moment it was
    // recorded.
    EXPECT_EQ(row(QStringLiteral("busy"))->nextAttemptAt, nowMs() + 2000);
    // Neither callback has run after two failed attempts, so the caller still gets a single final
    // result.
    EXPECT_FALSE(outcome->done());
    clock.advance(5s);
    ASSERT_TRUE(waitUntil([&] { return script->open().contains(QStringLiteral("busy")); }));
    script->answer(QStringLiteral("busy"), commandCommitted(QStringLiteral("cmd-2")));
    ASSERT_TRUE(waitUntil([&] { return outcome->done(); }));
    EXPECT_EQ(outcome->commandId, QStringLiteral("cmd-2"));
}

TEST_F(ReliableSendCoordinatorTest, AStagedFileThatChangedAfterQueueingFailsForGoodWithoutAnUpload)
{
    makeSender();
    // The shorter content could be noticed by its size alone. The second has the same ten bytes in
    // length, so only comparing the content hash can reveal it.
    const std::pair<const char *, QByteArray> changes[] = {{"truncated", "01234"}, {"same_length", "9876543210"}};
    for (const auto &[name, content] : changes) {
        SCOPED_TRACE(name);
        const QString id = QString::fromLatin1(name);
        // Without a token the job stays in the outbox, which leaves time to overwrite the staged
        // copy before delivery is tried.
        script->token.clear();
        const auto outcome = sendFile(id, dir.write(QStringLiteral("source.bin"), "0123456789"));
        const QString staged = stagedPathOf(id);
        QFile file(staged);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        file.close();

        script->token = QStringLiteral("token");
        sender->wake();
        ASSERT_TRUE(waitUntil([&] { return outcome->done(); }));
        EXPECT_EQ(outcome->error, QStringLiteral("staged upload is missing or changed"));
        // The failure reaches the callback with its type intact, so the permanence rule can be
        // applied to it again here.
        EXPECT_TRUE(ReliableSendCoordinator::isPermanent(outcome->failure));
        EXPECT_EQ(row(id)->state, QStringLiteral("permanent_failure"));
        EXPECT_EQ(row(id)->lastError, QStringLiteral("staged upload is missing or changed"));
    }
    // Both changes were found before the API was called, so nothing of an altered file was
    // uploaded.
    EXPECT_TRUE(script->calls.isEmpty());
}

TEST_F(ReliableSendCoordinatorTest, AFileThatCannotBeStagedIsRefusedBeforeAnythingIsStored)
{
    makeSender();
    const std::pair<QString, QString> cases[] = {
        {dir.filePath(QStringLiteral("missing.bin")), QStringLiteral("source file does not exist")},
        {dir.write(QStringLiteral("empty.bin"), QByteArray()), QStringLiteral("file is empty")},
    };
    for (const auto &[source, error] : cases) {
        SCOPED_TRACE(error.toStdString());
        const auto outcome = sendFile(QStringLiteral("up 1"), source);
        EXPECT_EQ(outcome->error, error);
        EXPECT_TRUE(rows().isEmpty());
        // The path depends on the upload id and the extension only. Asking with r.pdf therefore
        // names the same file, up_1.pdf, that sending report.pdf would have used.
        const QString staged = sender->store().createStagedFilePath(QStringLiteral("up 1"), QStringLiteral("r.pdf"));
        EXPECT_FALSE(QFileInfo::exists(staged));
        // The copy is first written under this temporary name, so a refused send must not leave
        // that behind either.
        EXPECT_FALSE(QFileInfo::exists(staged + QStringLiteral(".copying")));
    }

    // A second send of a queued upload id reuses its copy; one refused for a
    // different session leaves that copy to the job that owns it.
    script->token.clear();
    const QString source = dir.write(QStringLiteral("source.bin"), "0123456789");
    sendFile(QStringLiteral("up-2"), source);
    const QString staged = stagedPathOf(QStringLiteral("up-2"));
    // With the source gone, the second send can succeed only by using the copy that is already
    // staged.
    QFile::remove(source);
    EXPECT_FALSE(sendFile(QStringLiteral("up-2"), source)->error);
    // Same upload id but session s2, which changes the job's identity and makes the outbox refuse
    // it.
    auto task = FileSendTask{QStringLiteral("up-2"), QStringLiteral("s2"), QStringLiteral("report.pdf"), source};
    std::optional<QString> refused;
    task.onFailed = [&](std::exception_ptr error) { refused = errorMessage(error); };
    waitForTask(sender->sendFile(std::move(task)));
    EXPECT_EQ(refused, QStringLiteral("event_id was reused with different payload"));
    // The refused send shares its staged path with the queued job, so cleaning up after the
    // refusal would destroy a file that job still needs.
    EXPECT_TRUE(QFileInfo::exists(staged));
}

namespace {

// The coordinator of a real API client against the fake cloud.
class ReliableSendCloudTest : public ::testing::Test, public OutboxFixture {
protected:
    ReliableSendCloudTest()
        : log(clock, EnvironmentMap{}, dir.filePath(QStringLiteral("logs")))
    {
        ApiServiceOptions options;
        options.userTokenProvider = [] { return std::optional<QString>(QStringLiteral("token-a")); };
        options.accountIdProvider = [] { return std::optional<QString>(kSenderAccount); };
        // The client gets a pointer to the fixture's clock, which belongs to a base class and
        // therefore outlives the client.
        options.clock = &clock;
        api = std::make_unique<ApiService>(cloud.url(), QString(), options);
    }

    // Uses the fixture's database path and cipher, so row() and rows() look at the same file the
    // coordinator writes.
    ReliableSendServices services() { return {clock, log, cipherOf(cipher), databasePath()}; }

    FakeCloud cloud;
    AgentDiagnosticLogService log;
    std::unique_ptr<ApiService> api;
};

} // namespace

TEST_F(ReliableSendCloudTest, DeliversThroughTheClientRetryingA503AndEndingOnA400)
{
    // Declared inside the test, so the coordinator is destroyed before the API client it was made
    // from.
    const std::unique_ptr<ReliableSendCoordinator> made = ReliableSendCoordinator::forApi(*api, services());
    ReliableSendCoordinator &sender = *made;
    // The answers are used in order: the first command takes the 503 and the 200, the second
    // command the 400.
    cloud.onSequence("POST", QStringLiteral("/api/commands"),
                     {FakeResponse::json(503, R"({"error":"busy"})"),
                      FakeResponse::json(200, R"({"success":true,"command_id":"cmd-1"})"),
                      FakeResponse::json(400, R"({"error":"invalid command"})")});

    std::optional<QString> commandId;
    SendTask first{QStringLiteral("mobile_s1_1"), QStringLiteral("s1"), QStringLiteral("reply"),
                   QStringLiteral("{\"text\":\"hi\"}")};
    first.onCommitted = [&](QString id, bool) { commandId = id; };
    waitForTask(sender.send(std::move(first)));
    ASSERT_TRUE(cloud.waitForRequests(1));
    // The clock may move only after the failure is recorded. Otherwise the due time would be
    // counted from the advanced clock, and the retry would still lie ahead.
    ASSERT_TRUE(waitUntil([&] { return row(QStringLiteral("mobile_s1_1"))->attemptCount == 1; }));
    // Due after about a second; the next wake of the 5 s timer sends it.
    clock.advance(5s);
    ASSERT_TRUE(waitUntil([&] { return commandId.has_value(); }));
    EXPECT_EQ(*commandId, QStringLiteral("cmd-1"));
    EXPECT_FALSE(row(QStringLiteral("mobile_s1_1")));
    const QList<FakeRequest> posted = cloud.requests("POST", QStringLiteral("/api/commands"));
    ASSERT_EQ(posted.size(), 2);
    // Both requests carry the same message id and content, so the server can recognise the repeat;
    // only the attempt number rises, from 1 to 2.
    for (int i = 0; i < 2; ++i) {
        const Json body = posted.at(i).json();
        EXPECT_EQ(json::text(body, "client_message_id"), QStringLiteral("mobile_s1_1"));
        EXPECT_EQ(json::integer(body, "attempt"), i + 1);
        EXPECT_EQ(json::text(body, "params"), QStringLiteral("{\"text\":\"hi\"}"));
        EXPECT_EQ(json::text(body, "command"), QStringLiteral("reply"));
    }

    std::optional<int> status;
    SendTask second{QStringLiteral("mobile_s1_2"), QStringLiteral("s1"), QStringLiteral("reply"),
                    QStringLiteral("{}")};
    // Rethrowing shows whether the client's own exception type arrived. Another type gives -1, so
    // the wait below still ends and the comparison reports the mismatch.
    second.onFailed = [&](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const ApiRequestException &refusal) {
            status = refusal.statusCode();
        } catch (...) {
            status = -1;
        }
    };
    waitForTask(sender.send(std::move(second)));
    ASSERT_TRUE(waitUntil([&] { return status.has_value(); }));
    EXPECT_EQ(*status, 400);
    EXPECT_EQ(row(QStringLiteral("mobile_s1_2"))->state, QStringLiteral("permanent_failure"));
    // The stored text is taken from the "error" field of the server's JSON body.
    EXPECT_EQ(row(QStringLiteral("mobile_s1_2"))->lastError, QStringLiteral("invalid command"));
    // No fixture destructor disposes of this local coordinator, so the test waits for it to stop
    // before the variables its callbacks refer to go away.
    waitForTask(sender.dispose());
}

TEST_F(ReliableSendCloudTest, UploadsAStagedFileThroughTheResumableRoutesAndRemovesTheCopy)
{
    const std::unique_ptr<ReliableSendCoordinator> made = ReliableSendCoordinator::forApi(*api, services());
    ReliableSendCoordinator &sender = *made;
    const QByteArray content = "file content";
    const QString sha = sha256Hex(content);
    // The content is 12 bytes, far below the chunk size of 1,048,576, so the single missing chunk
    // 0 covers the whole file.
    cloud.on("POST", QStringLiteral("/api/files/resumable"),
             FakeResponse::json(200, R"({"file_id":"f1","chunk_size":1048576,"missing_chunks":[0]})"));
    cloud.on("PUT", QStringLiteral("/api/files/f1/chunks/0"), FakeResponse::json(200, "{}"));
    // The completion answer repeats the digest of the uploaded content, as a server that stored
    // the same bytes would.
    cloud.on("POST", QStringLiteral("/api/files/f1/complete"),
             FakeResponse::json(200, QByteArray(R"({"success":true,"file_id":"f1","sha256":")") + sha.toLatin1()
                                         + "\"}"));

    std::optional<Json> response;
    FileSendTask task{QStringLiteral("local_file_1"), QStringLiteral("s1"), QStringLiteral("notes.txt"),
                      dir.write(QStringLiteral("notes.txt"), content)};
    task.onSuccess = [&](Json answer) { response = answer; };
    waitForTask(sender.sendFile(std::move(task)));
    ASSERT_TRUE(waitUntil([&] { return response.has_value(); }));
    EXPECT_EQ(json::text(*response, "file_id"), QStringLiteral("f1"));

    const Json created = cloud.requests("POST", QStringLiteral("/api/files/resumable")).at(0).json();
    // The local upload id is passed on as client_upload_id, which ties the server's upload to the
    // outbox row.
    EXPECT_EQ(json::text(created, "client_upload_id"), QStringLiteral("local_file_1"));
    EXPECT_EQ(json::text(created, "sender"), QStringLiteral("mobile"));
    EXPECT_EQ(json::text(created, "sha256"), sha);
    EXPECT_EQ(cloud.requests("PUT", QStringLiteral("/api/files/f1/chunks/0")).at(0).body, content);
    EXPECT_TRUE(rows().isEmpty());
    // The success callback has run by now, and both the row and the staged copy are expected to be
    // gone. The copy's name combines the upload id with the extension of notes.txt.
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("Kelvra/reliable_delivery/files/local_file_1.txt"))));
    waitForTask(sender.dispose());
}
