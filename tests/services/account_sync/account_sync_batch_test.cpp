/*
 * Follows a sync batch from the received bytes to events whose private texts are sealed. Parsing
 * refuses wrong shapes and types with a FormatError, and validation then checks the parsed batch
 * for limits, sequence order and digests, so a batch may parse and still be invalid. Two helpers
 * turn the exceptions of these stages into text, with a marker for success, which lets one table
 * hold good and bad cases side by side. The golden test ties the hashing to fixed digests and
 * bytes, and the last test covers the sealing of payloads.
 */
#include "services/account_sync/account_sync_batch.h"

#include "services/account_sync/account_local_database.h"
#include "services/account_sync/account_database_fixture.h"
#include "services/account_sync/sync_apply_errors.h"
#include "support/sync_event_fixture.h"
#include "services/cloud/canonical_json.h"
#include "support/event_loop.h"
#include "support/json_fixture.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>

#include <functional>
#include <ostream>

#include <nlohmann/json.hpp>

namespace {

// The macro has to expand to a string literal, since it is joined to the path at compile time. A
// file that does not open is reported with EXPECT, as ASSERT cannot be used in a function that
// returns a value, and the result is then empty.
QByteArray goldenFile(const char *name)
{
    QFile file(QStringLiteral(TOVIRA_TEST_SOURCE_DIR "/services/account_sync/golden/") + QString::fromLatin1(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return file.readAll();
}

// Catches FormatError alone; an exception of another type passes through and fails the test.
QString formatErrorOf(const std::function<void()> &parse)
{
    try {
        parse();
    } catch (const FormatError &error) {
        return error.message();
    }
    return QStringLiteral("(parsed)");
}

// Returns the bare reason, without the class name that message() puts in front of it.
QString validationReasonOf(const AccountSyncBatch &batch)
{
    try {
        AccountLocalDatabase::validateBatch(batch);
    } catch (const SyncBatchValidationException &error) {
        return error.reason();
    }
    return QStringLiteral("(valid)");
}

Json batchMessageEvent(qint64 seq)
{
    return syncEventJson({.type = QStringLiteral("message.upsert"), .seq = seq, .entityId = QStringLiteral("m%1").arg(seq),
                          .payload = jsonFixture(R"({"content":"hi"})"), .sessionId = QStringLiteral("s1")});
}

std::vector<Json> batchMessageEvents(qint64 first, qint64 count)
{
    std::vector<Json> events;
    for (qint64 seq = first; seq < first + count; ++seq)
        events.push_back(batchMessageEvent(seq));
    return events;
}

} // namespace

// The digests were computed by an encoder of their own (sorted keys, HTML
// escapes, shortest reals) over the document as the server means it: the
// numbers that arrive as text are numbers there, an empty session id is not
// there at all, and keys outside the envelope are not hashed.
TEST(AccountSyncBatchGolden, DigestsMatchAnIndependentEncoder)
{
    const std::optional<Json> document = json::parse(goldenFile("sync_batch.json"));
    ASSERT_TRUE(document);
    const AccountSyncBatch batch = AccountSyncBatch::fromJson(*document);

    // Three values have to agree: the fixed digest, the one the document carries and the one
    // computed from the parsed batch. The loop below does the same for each payload.
    EXPECT_EQ(batch.batchSha256, QStringLiteral("8e49cd261f1651d8b93c1a9ec2294b523c1b8bc2d2ab3005722ecce2166df972"));
    EXPECT_EQ(batch.expectedSha256(), batch.batchSha256);
    const char *const payloadDigests[] = {
        "8c0f197d26c46b197fe73db77c5b241425cbcd8b658ce981d47c4ae9ad53c3f2",
        "943ab8f0967917c40b16dc136b6e2fcc1200fbefaa401e28af09c73e84cea9db",
        "ea6c38a50f36e3a33203317ccd9458c62125276d516cb439cfcd480e7c4f3710",
    };
    // Stops the test on another count, because the loop uses the event index on the array of three
    // digests.
    ASSERT_EQ(batch.events.size(), 3u);
    for (std::size_t i = 0; i < batch.events.size(); ++i) {
        EXPECT_EQ(batch.events[i].payloadSha256, QString::fromLatin1(payloadDigests[i]));
        EXPECT_EQ(AccountSyncEvent::canonicalSha256(batch.events[i].payload.json()), batch.events[i].payloadSha256);
    }
    EXPECT_NO_THROW(AccountLocalDatabase::validateBatch(batch));

    // The hashed document, byte for byte.
    Json hashed = Json::object();
    hashed["protocol_version"] = batch.protocolVersion;
    hashed["schema_version"] = batch.schemaVersion;
    hashed["batch_id"] = json::fromString(batch.batchId);
    hashed["first_seq"] = batch.firstSeq;
    hashed["last_seq"] = batch.lastSeq;
    // The digest cannot cover itself, so the hashed form carries an empty text in its place.
    hashed["batch_sha256"] = "";
    hashed["events"] = Json::array();
    for (const AccountSyncEvent &event : batch.events)
        hashed["events"].push_back(event.toCanonicalMap());
    hashed["next_token"] = json::fromString(batch.nextToken);
    hashed["has_more"] = batch.hasMore;
    hashed["limited"] = batch.limited;
    hashed["reset_required"] = batch.resetRequired;
    hashed["server_time"] = json::fromString(batch.serverTime);
    EXPECT_EQ(canonicalGoJson(hashed).toUtf8() + '\n', goldenFile("sync_batch_canonical.txt"));

    EXPECT_EQ(batch.firstSeq, 12);
    EXPECT_EQ(batch.events[0].accountSeq, 12);
    EXPECT_EQ(batch.events[1].entityRevision, 2);
    EXPECT_FALSE(batch.events[2].toCanonicalMap().contains("session_id"));
}

struct ParseCase {
    const char *name;
    // Damages one thing in an otherwise good batch; expected is then the error text, or "(parsed)"
    // when the change is tolerated.
    std::function<void(Json &)> change;
    const char *expected;

    // GoogleTest finds this function by argument-dependent lookup and names the case with it;
    // otherwise it would print the raw bytes of the struct.
    friend void PrintTo(const ParseCase &c, std::ostream *out) { *out << c.name; }
};

class AccountSyncBatchParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(AccountSyncBatchParse, ReadsTheEnvelopeStrictly)
{
    Json batch = syncBatchJson({batchMessageEvent(12)});
    GetParam().change(batch);
    EXPECT_EQ(formatErrorOf([&] { AccountSyncBatch::fromJson(batch); }), QString::fromUtf8(GetParam().expected));
}

// Whole numbers are accepted as 12, "12" or 12.0, but 12.5 and null are not, and a boolean has to
// be a real one. The digest is not renewed after a change, which does not matter here: parsing
// leaves the comparison to validation. The same holds for a blank next_token, which parses but is
// refused later.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccountSyncBatchParse,
    ::testing::Values(
        ParseCase{"events not a list", [](Json &b) { b["events"] = Json::object(); },
                  "sync batch events must be an array"},
        ParseCase{"event not an object", [](Json &b) { b["events"][0] = 5; }, "sync event must be an object"},
        ParseCase{"payload not an object", [](Json &b) { b["events"][0]["payload"] = "x"; },
                  "sync event payload must be an object"},
        ParseCase{"text sequence", [](Json &b) { b["events"][0]["account_seq"] = "12"; }, "(parsed)"},
        ParseCase{"integral real sequence", [](Json &b) { b["events"][0]["account_seq"] = 12.0; }, "(parsed)"},
        ParseCase{"fractional sequence", [](Json &b) { b["events"][0]["account_seq"] = 12.5; },
                  "invalid account_seq"},
        ParseCase{"null sequence", [](Json &b) { b["first_seq"] = nullptr; }, "invalid first_seq"},
        ParseCase{"no has_more", [](Json &b) { b.erase("has_more"); }, "invalid has_more"},
        ParseCase{"required as text", [](Json &b) { b["events"][0]["required"] = "true"; }, "invalid required"},
        ParseCase{"no next_token", [](Json &b) { b.erase("next_token"); }, "missing next_token"},
        ParseCase{"blank next_token parses", [](Json &b) { b["next_token"] = "  "; }, "(parsed)"},
        ParseCase{"numeric batch id", [](Json &b) { b["batch_id"] = 7; }, "(parsed)"},
        ParseCase{"empty event id", [](Json &b) { b["events"][0]["event_id"] = ""; }, "missing event_id"},
        ParseCase{"no session id", [](Json &b) { b["events"][0].erase("session_id"); }, "(parsed)"}));

TEST(AccountSyncBatchParse, APullAnswerThatIsNoObjectIsRefusedWithTheParsersReasonWhenItIsNoJson)
{
    // The brackets balance, so this is well-formed JSON and only its nesting can be what the
    // parser refuses.
    const QByteArray deep = QByteArray(600, '[') + QByteArray(600, ']');
    const QString prefix = QStringLiteral("sync response must be an object");
    for (const QByteArray &body : {QByteArray("<html>busy</html>"), QByteArray("{\"events\":["), QByteArray("\xff"),
                                   QByteArray(), deep}) {
        // The reason is taken from the parser itself, so the expected message follows its wording
        // instead of repeating it.
        QString reason;
        ASSERT_FALSE(json::parse(body, &reason)) << body.toStdString();
        ASSERT_FALSE(reason.isEmpty());
        EXPECT_EQ(formatErrorOf([&] { AccountSyncBatch::fromPullAnswer(body); }), prefix + QStringLiteral(": ") + reason)
            << body.toStdString();
    }
    // These bodies are valid JSON, so there is no parser reason to append and the message ends
    // after the prefix.
    for (const QByteArray &body : {QByteArray("[]"), QByteArray("\"batch\""), QByteArray("null")})
        EXPECT_EQ(formatErrorOf([&] { AccountSyncBatch::fromPullAnswer(body); }), prefix) << body.toStdString();
    // An object is read as a batch.
    EXPECT_EQ(formatErrorOf([] { AccountSyncBatch::fromPullAnswer("{}"); }),
              QStringLiteral("sync batch events must be an array"));
    EXPECT_EQ(formatErrorOf([] { AccountSyncBatch::fromPullAnswer(json::dump(syncBatchJson({batchMessageEvent(12)}))); }),
              QStringLiteral("(parsed)"));
}

TEST(AccountSyncEvent, CanonicalMapCarriesTheSessionIdOnlyWhenItIsNotEmpty)
{
    // A null value stands for a removed key, not for a JSON null in the event. The single space
    // counts as a session id, since the text is not trimmed before the check.
    const struct {
        Json value;
        bool present;
    } cases[] = {{Json(), false}, {Json(""), false}, {Json(" "), true}, {Json("s1"), true}};
    for (const auto &c : cases) {
        Json event = batchMessageEvent(3);
        if (c.value.is_null())
            event.erase("session_id");
        else
            event["session_id"] = c.value;
        EXPECT_EQ(AccountSyncEvent::fromJson(event).toCanonicalMap().contains("session_id"), c.present)
            << c.value.dump();
    }
}

struct ValidationCase {
    const char *name;
    // A function rather than a finished batch, so the JSON is built inside the test that needs it
    // and not while the cases are listed.
    std::function<Json()> batch;
    const char *reason;

    friend void PrintTo(const ValidationCase &c, std::ostream *out) { *out << c.name; }
};

class AccountSyncBatchValidation : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(AccountSyncBatchValidation, ChecksInOrder)
{
    // fromJson runs before validationReasonOf is entered, so a batch that does not even parse
    // fails the test with its FormatError.
    EXPECT_EQ(validationReasonOf(AccountSyncBatch::fromJson(GetParam().batch())), QString::fromUtf8(GetParam().reason));
}

namespace {

// Works on its own copy of the batch. Resealing renews the batch digest after the change, so that
// validation gets past it to the fault under test; the cases about that digest leave it stale or
// spoil it themselves.
Json changed(Json batch, const std::function<void(Json &)> &change, bool reseal = true)
{
    change(batch);
    if (reseal)
        resealBatchJson(batch);
    return batch;
}

} // namespace

// The table marks the limits from both sides: 200 events pass and 201 do not, and an empty batch
// passes with both bounds at 9 but not with only the last one moved there.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccountSyncBatchValidation,
    ::testing::Values(
        ValidationCase{"valid", [] { return syncBatchJson(batchMessageEvents(5, 3)); }, "(valid)"},
        ValidationCase{"protocol 2",
                       [] { return changed(syncBatchJson(batchMessageEvents(5, 1)), [](Json &b) { b["protocol_version"] = 2; }); },
                       "unsupported sync protocol"},
        ValidationCase{"blank next token",
                       [] { return changed(syncBatchJson(batchMessageEvents(5, 1)), [](Json &b) { b["next_token"] = " "; }); },
                       "batch identity is incomplete"},
        ValidationCase{"upper-case digest",
                       [] {
                           // The hexadecimal value is unchanged, yet the batch is refused: digests
                           // are compared as exact text, in lower case.
                           Json b = syncBatchJson(batchMessageEvents(5, 1));
                           b["batch_sha256"] = json::fromString(json::textForm(b, "batch_sha256").toUpper());
                           return b;
                       },
                       "batch SHA-256 mismatch"},
        ValidationCase{"digest of another batch",
                       [] { return changed(syncBatchJson(batchMessageEvents(5, 1)), [](Json &b) { b["limited"] = true; }, false); },
                       "batch SHA-256 mismatch"},
        ValidationCase{"200 events", [] { return syncBatchJson(batchMessageEvents(1, 200)); }, "(valid)"},
        ValidationCase{"201 events", [] { return syncBatchJson(batchMessageEvents(1, 201)); }, "batch has too many events"},
        ValidationCase{"empty, equal bounds",
                       [] { return changed(syncBatchJson({}), [](Json &b) { b["first_seq"] = b["last_seq"] = 9; }); },
                       "(valid)"},
        ValidationCase{"empty, unequal bounds",
                       [] { return changed(syncBatchJson({}), [](Json &b) { b["last_seq"] = 9; }); },
                       "empty batch sequence bounds do not match"},
        ValidationCase{"first bound before the first event",
                       [] { return changed(syncBatchJson(batchMessageEvents(5, 2)), [](Json &b) { b["first_seq"] = 4; }); },
                       "batch sequence bounds do not match its events"},
        ValidationCase{"revision 0",
                       [] {
                           return changed(syncBatchJson(batchMessageEvents(5, 1)),
                                          [](Json &b) { b["events"][0]["entity_revision"] = 0; });
                       },
                       "invalid event envelope"},
        ValidationCase{"blank entity id",
                       [] {
                           return changed(syncBatchJson(batchMessageEvents(5, 1)),
                                          [](Json &b) { b["events"][0]["entity_id"] = " "; });
                       },
                       "invalid event envelope"},
        ValidationCase{"payload changed after hashing",
                       [] {
                           // Resealing covers the batch digest only. The event keeps the payload
                           // digest made for "hi", which no longer fits "other".
                           return changed(syncBatchJson(batchMessageEvents(5, 1)),
                                          [](Json &b) { b["events"][0]["payload"]["content"] = "other"; });
                       },
                       "event payload SHA-256 mismatch"},
        ValidationCase{"gap inside the batch",
                       [] {
                           // Each event is valid by itself and the order ascends, but 7 is missing
                           // between 6 and 8, and a batch has to be without gaps.
                           return syncBatchJson({batchMessageEvent(5), batchMessageEvent(6), batchMessageEvent(8)});
                       },
                       "events are not a contiguous ordered sequence"}));

TEST(AccountSyncFailures, TextForms)
{
    EXPECT_EQ(SyncBatchValidationException(QStringLiteral("batch has too many events")).message(),
              QStringLiteral("SyncBatchValidationException: batch has too many events"));
    EXPECT_EQ(UnsupportedSyncEventException(QStringLiteral("future.thing")).message(),
              QStringLiteral("Unsupported required sync event: future.thing"));
    EXPECT_EQ(SyncResetRequiredException().message(), QStringLiteral("The server requires a snapshot reset"));
}

namespace {

// Stands in for encryption with a visible mark: "hello" becomes "[hello]", so the table shows
// which fields were sealed. It is a coroutine because protectText is awaited.
QCoro::Task<QString> bracketForTest(QString text)
{
    co_return QStringLiteral("[") + text + QStringLiteral("]");
}

} // namespace

TEST(AccountSyncProtectEvent, SealsOnlyTheNonEmptyPrivateTextsOfItsType)
{
    AccountLocalDatabase::Options options;
    options.protectText = bracketForTest;
    AccountDatabaseFixture fixture(options);
    // Which fields are sealed depends on the event type: message.deleted keeps its content as it
    // is, while reply_rule.deleted has its body sealed. In the first row the empty content and the
    // number 7 stay, but body_cipher is sealed although its text already begins with "tce1:".
    // Titles and unlisted fields such as other pass through.
    const struct {
        const char *type;
        const char *payload;
        const char *sealed;
    } cases[] = {
        {"message.upsert", R"({"content":"","body":7,"body_cipher":"tce1:abc","other":"x"})",
         R"({"content":"","body":7,"body_cipher":"[tce1:abc]","other":"x"})"},
        {"message.upsert", R"({"content":"hello","body":"text"})", R"({"content":"[hello]","body":"[text]"})"},
        {"message.deleted", R"({"content":"hello"})", R"({"content":"hello"})"},
        {"reply_rule.deleted", R"({"body":"rule","title":"t"})", R"({"body":"[rule]","title":"t"})"},
        {"session.upsert", R"({"title":"t","last_message_preview_cipher":"preview"})",
         R"({"title":"t","last_message_preview_cipher":"[preview]"})"},
        {"turn.upsert", R"({"content":"kept"})", R"({"content":"kept"})"},
    };
    for (const auto &c : cases) {
        const AccountSyncEvent event = syncEvent({.type = QString::fromLatin1(c.type), .seq = 1,
                                                  .entityId = QStringLiteral("e"), .payload = jsonFixture(c.payload),
                                                  .sessionId = QStringLiteral("s1")});
        const AccountSyncEvent sealed = waitForTask(fixture.database().protectEvent(event));
        EXPECT_EQ(sealed.payload.json(), jsonFixture(c.sealed)) << c.type << " " << c.payload;
        // The digest remains that of the payload as received. It is not renewed for the sealed
        // texts, so after sealing it must not be checked against the payload the event now
        // carries.
        EXPECT_EQ(sealed.payloadSha256, event.payloadSha256);
        // With the payload taken out, both envelopes have to be equal, which shows that sealing
        // touches nothing else that the canonical map carries.
        Json sealedEnvelope = sealed.toCanonicalMap();
        Json receivedEnvelope = event.toCanonicalMap();
        sealedEnvelope.erase("payload");
        receivedEnvelope.erase("payload");
        EXPECT_EQ(sealedEnvelope, receivedEnvelope);
    }
}
