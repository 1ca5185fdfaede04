/*
 * Runs a table of cases through the download of a message body that a sync event announces by
 * reference. A case serves /bodies/b1 from a fake host, then queues a message.upsert event that
 * names the address, the digest and possibly a size, and the running coordinator pulls it. The
 * result is read from the message_bodies row, the recorded failures and the headers the host
 * received.
 */
#include "services/account_sync/account_sync_coordinator.h"

#include "core/sha256.h"
#include "core/sqlite_database.h"
#include "services/account_sync/account_sync_coordinator_fixture.h"
#include "support/event_loop.h"
#include "support/sync_event_fixture.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

// The form of the download address: a bare path, the API's own host written out in full, or a
// different server. It also decides whether credentials are expected on the request.
enum class Origin { relative, sameAbsolute, foreign };

// Both markers are negative so that they cannot be confused with an announced size; 0 is a real
// value with a case of its own.
constexpr qint64 kServedSize = -1;
constexpr qint64 kNoSize = -2;

struct BodyCase {
    // Becomes the suffix of the test's name, so it must be unique and limited to letters, digits
    // and underscores.
    const char *name;
    Origin origin;
    QByteArray served;
    // The digest and size the reference announces; the served text's when
    // empty or kServedSize, none at all for kNoSize.
    QString announcedSha256;
    qint64 announcedSize;
    // True expects the row to reach "ready". False expects a recorded failure that contains the
    // text in failure, and a row still at "pending_download".
    bool stored;
    QString failure;
};

class AccountSyncCoordinatorBodies : public ::testing::TestWithParam<BodyCase> {};

// Empty while the row does not exist, so it can be polled before the event has been applied.
QString bodyState(AccountSyncCoordinatorFixture &fixture)
{
    const auto db = waitForTask(fixture.database().db());
    SqliteStatement select = db->prepare("SELECT download_state FROM message_bodies WHERE body_id = 'b1'");
    return select.step() ? select.columnText(0) : QString();
}

TEST_P(AccountSyncCoordinatorBodies, FetchesVerifiesAndStoresABodySentByReference)
{
    const BodyCase &row = GetParam();
    AccountSyncCoordinatorFixture fixture;
    FakeCloud foreign;
    FakeCloud &host = row.origin == Origin::foreign ? foreign : fixture.cloud;
    host.on("GET", QStringLiteral("/bodies/b1"), FakeResponse::text(200, row.served));
    const QString url = row.origin == Origin::relative ? QStringLiteral("/bodies/b1") : host.url() + "/bodies/b1";
    // Settles before the listener is attached, so whatever the initial snapshot announces stays
    // out of the list.
    fixture.startAndSettle();
    std::vector<QSet<QString>> notices;
    const BroadcastSubscription listening = fixture.coordinator().notices().listen(
        [&](const AccountSyncNotice &notice) { notices.push_back(notice.sessionIds()); });

    Json payload = Json::object();
    payload["session_id"] = "s1";
    payload["sender"] = "assistant";
    payload["body_id"] = "b1";
    payload["sha256"] = json::fromString(row.announcedSha256.isEmpty() ? sha256Hex(row.served) : row.announcedSha256);
    if (row.announcedSize != kNoSize)
        payload["byte_size"] = row.announcedSize == kServedSize ? qint64(row.served.size()) : row.announcedSize;
    payload["download_url"] = json::fromString(url);
    EventSpec spec;
    spec.type = QStringLiteral("message.upsert");
    spec.seq = 1;
    spec.entityId = QStringLiteral("m1");
    spec.payload = payload;
    spec.sessionId = QStringLiteral("s1");
    fixture.server.queueBatch(syncBatchJson({syncEventJson(spec)}, QStringLiteral("tok-1")));

    if (row.stored) {
        ASSERT_TRUE(waitUntil([&] { return bodyState(fixture) == QLatin1String("ready"); }));
        // The last notice is the one compared; earlier ones are allowed.
        EXPECT_EQ(notices.back(), QSet<QString>{QStringLiteral("s1")});
        EXPECT_TRUE(fixture.recordedFailures().isEmpty()) << fixture.recordedFailures().join('\n').toStdString();
    } else {
        ASSERT_TRUE(waitUntil([&] { return !fixture.recordedFailures().isEmpty(); }));
        EXPECT_TRUE(fixture.recordedFailures().first().contains(row.failure))
            << fixture.recordedFailures().first().toStdString();
        EXPECT_EQ(bodyState(fixture), QStringLiteral("pending_download"));
    }
    const FakeRequest fetched = host.requests("GET", QStringLiteral("/bodies/b1")).first();
    const bool credentialed = row.origin != Origin::foreign;
    EXPECT_EQ(fetched.header("Authorization").has_value(), credentialed);
    EXPECT_EQ(fetched.header("X-Tovira-Device-ID").has_value(), credentialed);
}

// The two failing cases isolate one check each. digest_mismatch announces the right size with a
// wrong digest. larger_than_announced serves 17 bytes under an announced size of 8, and its digest
// matches the served text, so the size limit is what stops it.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccountSyncCoordinatorBodies,
    ::testing::Values(
        BodyCase{"relative", Origin::relative, "the body", {}, kServedSize, true, {}},
        BodyCase{"absolute", Origin::sameAbsolute, "the body", {}, kServedSize, true, {}},
        // The regression: another origin's address gets no credentials.
        BodyCase{"foreign", Origin::foreign, "the body", {}, kServedSize, true, {}},
        // A reference without a size (or with 0) is held to the ceiling
        // alone; it used to be capped at nothing and never fetched.
        BodyCase{"size_absent", Origin::relative, "the body", {}, kNoSize, true, {}},
        BodyCase{"size_zero", Origin::relative, "the body", {}, 0, true, {}},
        BodyCase{"digest_mismatch", Origin::relative, "the body", QString(64, QLatin1Char('a')), kServedSize, false,
                 QStringLiteral("message body SHA-256 mismatch")},
        BodyCase{"larger_than_announced", Origin::relative, "the body and more", {}, 8, false,
                 QStringLiteral("limit")}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
