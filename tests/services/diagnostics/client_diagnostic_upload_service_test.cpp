/*
 * Checks how error records in the diagnostic log turn into reports and reach the cloud. A record
 * published by the log is stored as a report in an outbox that lives in the preference store under
 * a key for the account. An upload pass posts the oldest reports to a fake cloud and drops those
 * the answer names. Tests build a fixture with a started service, steer it through plain members
 * such as the token, and trigger passes by calling flush or advancing a virtual clock. They then
 * compare the stored outbox with the requests the fake cloud received.
 */
#include "services/diagnostics/client_diagnostic_upload_service.h"

#include "core/errors.h"
#include "core/preference_store.h"
#include "core/sha256.h"
#include "core/virtual_clock.h"
#include "services/cloud/api_service.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include "support/event_loop.h"
#include "devcloud/fake_cloud.h"
#include "support/json_fixture.h"
#include "support/sent_requests.h"
#include "support/temp_dir.h"

#include <QtCore/QRegularExpression>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using Service = ClientDiagnosticUploadService;

const QString kAccount = QStringLiteral("Alice@Example.com ");
const char *kRoute = "/api/v1/client-diagnostics";

QCoro::Task<QString> fixedDeviceId()
{
    co_return QStringLiteral("device-1");
}

// Accepts every report of a request, as a healthy cloud does.
FakeResponse acceptAll(const FakeRequest &request)
{
    // The named copy keeps the array alive while the loop walks over references into it. Because
    // it is const, looking up "reports" requires the key to be present.
    const Json body = request.json();
    Json accepted = Json::array();
    for (const Json &report : body["reports"])
        accepted.push_back(report["report_id"]);
    Json answer = Json::object();
    answer["accepted"] = accepted;
    return FakeResponse::json(200, json::dump(answer));
}

// Member order matters: the log needs the clock and the folder, the api needs the cloud and the
// clock, and the service needs the api, preferences and log. Destruction runs in reverse, so the
// service goes first. The lambdas capture this, so a copied or moved fixture would still refer to
// the original object.
struct UploadFixture {
    VirtualClock clock;
    FakeCloud cloud;
    TempDir logFolder;
    MemoryPreferenceStore preferences;
    AgentDiagnosticLogService log{clock, EnvironmentMap{}, logFolder.path()};
    // Read through a lambda at each request for it, so a test can clear or restore the token in
    // the middle of a run.
    std::optional<QString> token = QStringLiteral("user-token");
    std::optional<QString> account = kAccount;
    ApiService api{cloud.url(), QString(),
                   ApiServiceOptions{.userTokenProvider = [this] { return token; },
                                     .accountIdProvider = [this] { return account; },
                                     .clock = &clock}};
    Service::DeviceIdProvider deviceId = &fixedDeviceId;
    // The lambda looks up deviceId when it is called, so replacing the member after construction
    // still takes effect.
    Service service{api, preferences, log, [this] { return deviceId(); },
                    ClientDiagnosticUploadOptions{
                        .packageMetadata = [] { return ClientPackageMetadata{QStringLiteral("1.4.0"),
                                                                              QStringLiteral("812")}; },
                        .platformName = QStringLiteral("Windows")}};

    // Waiting for start to finish means the service is already running when the first record of a
    // test is written.
    UploadFixture() { waitForTask(service.start()); }
    // The destructor body runs before any member is destroyed, so the service shuts down while the
    // api, log and clock still exist.
    ~UploadFixture() { waitForTask(service.dispose()); }

    QString key() const { return *Service::outboxKeyFor(QStringLiteral("alice@example.com")); }
    // Reads the stored value, not the state of the service object, so tests see what has really
    // been persisted.
    QList<JsonObject> outbox() const { return Service::readOutbox(preferences, key()); }

    void recordError(const QString &event, const Json &fields = Json::object())
    {
        log.record(QStringLiteral("codex.adapter"), event, fields, {.level = QStringLiteral("error")});
    }
    // A record exactly as given, for shapes the log itself never writes.
    void publish(const char *record) { log.records().publish(JsonObject(jsonFixture(record))); }

    // Runs one pass to its end.
    void flush() { waitForTask(service.flush()); }
};

QStringList reportIds(const QList<JsonObject> &reports)
{
    QStringList ids;
    for (const JsonObject &report : reports)
        ids.append(json::text(report.json(), "report_id"));
    return ids;
}

QStringList sentIds(const FakeRequest &request)
{
    const Json body = request.json();
    QStringList ids;
    for (const Json &report : body["reports"])
        ids.append(QString::fromStdString(report["report_id"].get<std::string>()));
    return ids;
}

} // namespace

TEST(ClientDiagnosticUploadServiceTest, OnlyErrorRecordsInAnyCaseBecomeReports)
{
    // "errors" guards against a prefix match: the whole level must equal "error", ignoring case.
    const std::pair<const char *, int> cases[] = {{"error", 1}, {"ERROR", 1}, {"Error", 1}, {"warning", 0},
                                                  {"info", 0},  {"errors", 0}};
    for (const auto &[level, reports] : cases) {
        // A fresh fixture per case gives each an empty store, so the counts do not add up across
        // levels.
        UploadFixture f;
        f.log.record(QStringLiteral("c"), QStringLiteral("e"), Json::object(),
                     {.level = QString::fromLatin1(level)});
        EXPECT_EQ(f.outbox().size(), reports) << level;
    }
}

TEST(ClientDiagnosticUploadServiceTest, WithoutAnAccountNothingIsRecorded)
{
    UploadFixture f;
    // Cleared after start ran with an account set, so the test also shows that the account is
    // looked up again for later records.
    f.account = std::nullopt;
    f.recordError(QStringLiteral("turn_failed"));
    f.flush();
    EXPECT_TRUE(f.preferences.keys().isEmpty());
    EXPECT_EQ(f.cloud.requestCount(), 0);
}

TEST(ClientDiagnosticUploadServiceTest, ReportCarriesTheBoundedRecordAndTheRecentContext)
{
    UploadFixture f;
    f.log.record(QStringLiteral("codex.rpc"), QStringLiteral("spawned"));
    // With two spaces on each side, the order of trimming and cutting shows. Trimming first leaves
    // 80 letters, as expected below; cutting to 80 first would keep two spaces and only 78
    // letters.
    const QString longComponent(100, QLatin1Char('c'));
    // The blank event falls back to "error", and with no fields the error code then takes that
    // event. The empty fields object leaves no "fields" key in the payload, and the record's own
    // schema value does not replace the payload's 1.
    const Json record = {{"schema", "two"},
                         {"timestamp", "2026-01-01T00:00:00.000Z"},
                         {"level", "error"},
                         {"component", QString(QStringLiteral("  ") + longComponent + QStringLiteral("  ")).toStdString()},
                         {"event", "   "},
                         {"fields", Json::object()}};
    f.log.records().publish(JsonObject(record));

    const QList<JsonObject> outbox = f.outbox();
    ASSERT_EQ(outbox.size(), 1);
    Json report = outbox[0].json();
    const QString reportId = json::text(report, "report_id");
    // The pattern is that of a version 4 UUID in lower case without braces: the third group starts
    // with 4 and the fourth with 8, 9, a or b.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"))
                    .match(reportId)
                    .hasMatch())
        << reportId.toStdString();
    const QString component = longComponent.left(80);
    // The hash covers component, event, error code and error text, joined by NUL characters so
    // that neighbouring parts cannot run together. There is no error text here, which leaves the
    // trailing NUL.
    const QString fingerprint = sha256Hex((component + QChar(u'\0') + QStringLiteral("error") + QChar(u'\0')
                                           + QStringLiteral("error") + QChar(u'\0'))
                                              .toUtf8());
    // The id differs from report to report, so it is checked on its own and removed before the
    // comparison with a fixed text.
    report.erase("report_id");
    // Key order matters: the cloud stores the report as sent. The context
    // holds only what the log has in memory (the published record is not
    // one of them: it did not come from record()).
    Json expected = jsonFixture(R"({
        "occurred_at": "2026-01-01T00:00:00.000Z",
        "app_version": "1.4.0",
        "app_build": "812",
        "platform": "windows",
        "severity": "error",
        "component": "",
        "event": "error",
        "error_code": "error",
        "fingerprint": "",
        "payload": {"schema": 1, "lifecycle_context": [
            {"timestamp": "2026-01-01T00:00:00.000Z", "level": "info", "component": "codex.rpc", "event": "spawned"}
        ]}
    })");
    // The fixture holds these two keys as empty strings to fix their position. Overwriting keeps
    // the order, while adding them here would put them at the end.
    expected["component"] = component.toStdString();
    expected["fingerprint"] = fingerprint.toStdString();
    EXPECT_EQ(json::dumpText(report), json::dumpText(expected));
}

TEST(ClientDiagnosticUploadServiceTest, LifecycleContextHoldsTheLastTwelveRecordsOldestFirst)
{
    UploadFixture f;
    // Steps 0 to 13 plus the failure make 15 records. The last twelve are step-3 to step-13 and
    // the failing record itself, which is in the log's memory because it came through record().
    for (int i = 0; i < 14; ++i)
        f.log.record(QStringLiteral("c"), QStringLiteral("step-%1").arg(i));
    f.recordError(QStringLiteral("failed"), jsonFixture(R"({"error":"boom","detail":3})"));
    const QList<JsonObject> outbox = f.outbox();
    ASSERT_EQ(outbox.size(), 1);
    // This and the context below are references into the first report, so the outbox local has to
    // outlive them.
    const Json &payload = outbox[0].json()["payload"];
    EXPECT_EQ(payload["schema"], 1);
    EXPECT_EQ(json::dumpText(payload["fields"]), QStringLiteral(R"({"error":"boom","detail":3})"));
    const Json &context = payload["lifecycle_context"];
    ASSERT_EQ(context.size(), 12u);
    EXPECT_EQ(context[0]["event"], "step-3");
    EXPECT_EQ(context[11]["event"], "failed");
    EXPECT_EQ(context[11]["level"], "error");
}

TEST(ClientDiagnosticUploadServiceTest, ErrorCodeComesFromTheExitCodeNumberThenTheErrorCodeThenTheEvent)
{
    // A numeric exit code wins and is cut toward zero: 3.7 gives 3, and -1.5 gives -1 where
    // rounding down would give -2. The string "3" is not a number, so the trimmed error code is
    // used. A blank or absent error code falls back to the event.
    const std::pair<const char *, const char *> cases[] = {
        {R"({"exit_code": 3, "error_code": "E1"})", "process_exit_3"},
        {R"({"exit_code": 3.7})", "process_exit_3"},
        {R"({"exit_code": -1.5})", "process_exit_-1"},
        {R"({"exit_code": "3", "error_code": " E1 "})", "E1"},
        {R"({"error_code": "  "})", "turn_failed"},
        {R"({})", "turn_failed"},
    };
    for (const auto &[fields, expected] : cases) {
        UploadFixture f;
        f.recordError(QStringLiteral("turn_failed"), jsonFixture(fields));
        const QList<JsonObject> outbox = f.outbox();
        ASSERT_EQ(outbox.size(), 1) << fields;
        EXPECT_EQ(json::text(outbox[0].json(), "error_code"), QString::fromLatin1(expected)) << fields;
    }
}

TEST(ClientDiagnosticUploadServiceTest, FingerprintGroupsReportsOfOneFault)
{
    UploadFixture f;
    const QString longError(600, QLatin1Char('x'));
    const auto fields = [](const QString &error) {
        Json value = Json::object();
        value["error_code"] = "E7";
        value["error"] = error.toStdString();
        return value;
    };
    // Only the first 512 characters of the error count. The 600 and 512 character texts therefore
    // share a fingerprint, while 511 characters or another event give a different one.
    f.recordError(QStringLiteral("turn_failed"), fields(longError));
    f.recordError(QStringLiteral("turn_failed"), fields(longError.left(512)));
    f.recordError(QStringLiteral("turn_failed"), fields(longError.left(511)));
    f.recordError(QStringLiteral("other_event"), fields(longError));

    const QList<JsonObject> outbox = f.outbox();
    ASSERT_EQ(outbox.size(), 4);
    QStringList prints;
    for (const JsonObject &report : outbox)
        prints.append(json::text(report.json(), "fingerprint"));
    const QChar nul(u'\0');
    EXPECT_EQ(prints[0], sha256Hex((QStringLiteral("codex.adapter") + nul + QStringLiteral("turn_failed") + nul
                                    + QStringLiteral("E7") + nul + longError.left(512))
                                       .toUtf8()));
    EXPECT_EQ(prints[1], prints[0]);
    EXPECT_NE(prints[2], prints[0]);
    EXPECT_NE(prints[3], prints[0]);
    // removeDuplicates returns how many entries it removed, so zero means four distinct ids.
    // Reports with equal fingerprints stay separate and are not merged.
    EXPECT_EQ(reportIds(outbox).removeDuplicates(), 0);
}

TEST(ClientDiagnosticUploadServiceTest, OutboxKeepsTheNewestSixtyFour)
{
    UploadFixture f;
    f.token = std::nullopt; // nothing leaves the outbox
    for (int i = 1; i <= 65; ++i)
        f.recordError(QStringLiteral("e%1").arg(i));
    // One report over the limit pushes out exactly the oldest, e1, and leaves e2 to e65 in order.
    const QList<JsonObject> outbox = f.outbox();
    ASSERT_EQ(outbox.size(), 64);
    EXPECT_EQ(json::text(outbox.first().json(), "event"), QStringLiteral("e2"));
    EXPECT_EQ(json::text(outbox.last().json(), "event"), QStringLiteral("e65"));
}

TEST(ClientDiagnosticUploadServiceTest, PassesUploadTheOldestTenEveryThirtySeconds)
{
    UploadFixture f;
    f.token = std::nullopt; // let all 25 gather first
    for (int i = 1; i <= 25; ++i)
        f.recordError(QStringLiteral("e%1").arg(i));
    const QStringList queued = reportIds(f.outbox());
    ASSERT_EQ(queued.size(), 25);
    f.token = QStringLiteral("user-token");
    f.cloud.onRequest("POST", QString::fromLatin1(kRoute), &acceptAll);

    // Advancing the clock only starts a pass; the upload finishes later on the event loop. Each
    // step waits for the outbox to shrink, 25 to 15 to 5, before the clock moves on.
    f.clock.advance(Service::kFlushInterval);
    ASSERT_TRUE(waitUntil([&] { return f.outbox().size() == 15; }));
    f.clock.advance(Service::kFlushInterval);
    ASSERT_TRUE(waitUntil([&] { return f.outbox().size() == 5; }));
    f.clock.advance(Service::kFlushInterval);
    // Once the last report is gone the key itself is removed, so the test asks for its absence and
    // not for an empty list.
    ASSERT_TRUE(waitUntil([&] { return !f.preferences.contains(f.key()); }));

    const QList<FakeRequest> requests = f.cloud.requests();
    ASSERT_EQ(requests.size(), 3);
    EXPECT_EQ(sentIds(requests[0]), queued.mid(0, 10));
    EXPECT_EQ(sentIds(requests[1]), queued.mid(10, 10));
    EXPECT_EQ(sentIds(requests[2]), queued.mid(20, 5));
    EXPECT_EQ(requests[0].json()["device_id"], "device-1");
    EXPECT_EQ(requests[0].header("Authorization"), QByteArray("Bearer user-token"));
}

TEST(ClientDiagnosticUploadServiceTest, OnlyTheIdsTheCloudNamesLeaveTheOutbox)
{
    UploadFixture f;
    for (int i = 1; i <= 3; ++i)
        f.recordError(QStringLiteral("e%1").arg(i));
    const QStringList ids = reportIds(f.outbox());
    // The last one is named too although it was not sent in this batch.
    const QByteArray answer = "{\"accepted\":[\" " + ids[0].toUtf8() + " \"],\"duplicate\":[\"" + ids[2].toUtf8()
                              + "\",\"unknown\"]}";
    // Ids under "accepted" and under "duplicate" both count as delivered, and the spaces around
    // the first are trimmed. An id the outbox does not hold is ignored. The second report is in
    // neither list, so it stays.
    f.cloud.on("POST", QString::fromLatin1(kRoute), FakeResponse::json(200, answer));
    f.flush();
    EXPECT_EQ(reportIds(f.outbox()), QStringList{ids[1]});
}

TEST(ClientDiagnosticUploadServiceTest, FailedPassesKeepTheOutbox)
{
    struct Case {
        const char *name;
        std::function<void(UploadFixture &)> arrange;
        // Whether a request should reach the cloud at all. Without a token or a device id the pass
        // ends before anything is sent.
        bool sends;
    };
    const Case cases[] = {
        {"empty answer",
         [](UploadFixture &f) {
             // A success status alone removes nothing; reports leave only when the answer names
             // them.
             f.cloud.on("POST", QString::fromLatin1(kRoute), FakeResponse::json(200, R"({"accepted":[]})"));
         },
         true},
        {"server error",
         [](UploadFixture &f) {
             f.cloud.on("POST", QString::fromLatin1(kRoute), FakeResponse::json(500, R"({"error":"down"})"));
         },
         true},
        {"connection dropped",
         [](UploadFixture &f) { f.cloud.on("POST", QString::fromLatin1(kRoute), FakeResponse::closed()); },
         true},
        {"no token", [](UploadFixture &f) { f.token = std::nullopt; }, false},
        {"device id fails",
         [](UploadFixture &f) {
             f.deviceId = []() -> QCoro::Task<QString> {
                 throw StateError(QStringLiteral("no device"));
                 // Never reached, but it makes the lambda a coroutine. The error is then held in
                 // the task and surfaces when that is awaited, instead of being thrown by the call
                 // itself.
                 co_return QString();
             };
         },
         false},
    };
    for (const Case &c : cases) {
        UploadFixture f;
        f.recordError(QStringLiteral("e1"));
        f.recordError(QStringLiteral("e2"));
        const QStringList before = reportIds(f.outbox());
        c.arrange(f);
        f.flush();
        EXPECT_EQ(f.cloud.requestCount() > 0, c.sends) << c.name;
        EXPECT_EQ(reportIds(f.outbox()), before) << c.name;

        // The next pass sends them again.
        f.token = QStringLiteral("user-token");
        f.deviceId = &fixedDeviceId;
        // Replaces the failing answer set up by the case, so this second pass can empty the
        // outbox.
        f.cloud.onRequest("POST", QString::fromLatin1(kRoute), &acceptAll);
        f.flush();
        EXPECT_FALSE(f.preferences.contains(f.key())) << c.name;
    }
}

TEST(ClientDiagnosticUploadServiceTest, DamagedOutboxReadsEmptyAndIsReplaced)
{
    // The first three are not JSON, not an array, and blank, and read as empty. From the last,
    // only the object with a non-empty report_id survives; the number, the empty id and the object
    // without an id are dropped.
    const char *stored[] = {"not json", "{\"report_id\":\"r\"}", "   ",
                            R"([1, {"report_id": ""}, {"report_id": "kept"}, {"no_id": true}])"};
    for (const char *value : stored) {
        UploadFixture f;
        f.token = std::nullopt;
        // Written after the service has started, so the kept entry can only survive if the service
        // reads the store again when a record arrives.
        ASSERT_TRUE(f.preferences.setString(f.key(), QString::fromLatin1(value)));
        f.recordError(QStringLiteral("e1"));
        QStringList events;
        for (const JsonObject &report : f.outbox())
            events.append(json::text(report.json(), "event", QStringLiteral("-")));
        // The kept entry has no event and shows as "-". It comes first because new reports are
        // appended behind the stored ones.
        const QStringList expected = QString::fromLatin1(value).contains(QLatin1String("kept"))
                                         ? QStringList{QStringLiteral("-"), QStringLiteral("e1")}
                                         : QStringList{QStringLiteral("e1")};
        EXPECT_EQ(events, expected) << value;
    }
}

TEST(ClientDiagnosticUploadServiceTest, AfterDisposeNothingIsTakenOrSent)
{
    UploadFixture f;
    f.recordError(QStringLiteral("e1"));
    // The fixture's destructor disposes the service again, so a second call has to be harmless.
    waitForTask(f.service.dispose());
    EXPECT_FALSE(f.service.isStarted());
    f.cloud.onRequest("POST", QString::fromLatin1(kRoute), &acceptAll);
    f.recordError(QStringLiteral("e2"));
    f.service.wake();
    // Two full intervals, so a timer still running after dispose would have had its chance to
    // start a pass.
    f.clock.advance(Service::kFlushInterval * 2);
    EXPECT_TRUE(requestsBeforeMarker(f.api, f.cloud).isEmpty());
    // The one report left is e1: dispose keeps what was stored, and e2 came too late to be taken.
    EXPECT_EQ(f.outbox().size(), 1);
}
