/*
 * Exercises the reading side of AccountLocalDatabase: paging through a session's messages, caching
 * the newest page, and looking up the latest turn, send failure, sync state and snapshot stage.
 * The tests write rows with plain SQL on the database's own connection and then read them back
 * through the class, so a result shows what the class makes of known rows. Text hooks that seal
 * with a visible prefix let a test tell stored text from opened text without real encryption. For
 * the cached page the order is to insert rows, refresh so that a page is stored, then change a row
 * or the cache and look again, because a change to a session's messages or attachments drops its
 * cached page.
 */
#include "services/account_sync/account_local_database.h"

#include "core/completer.h"
#include "services/account_sync/account_database_fixture.h"
#include "support/event_loop.h"
#include "support/json_fixture.h"

#include <gtest/gtest.h>

#include <ostream>

#include <nlohmann/json.hpp>

namespace {

// Text hooks that show what passed through them: sealed text carries a
// prefix, and only text with the prefix opens.
QCoro::Task<QString> sealForTest(QString text)
{
    co_return QStringLiteral("sealed:") + text;
}

// Returns no value, rather than an error, for text it can't open. The tests use this to stand for
// text sealed with a key that isn't available.
QCoro::Task<std::optional<QString>> openForTest(QString text)
{
    if (!text.startsWith(QStringLiteral("sealed:")))
        co_return std::nullopt;
    // The prefix "sealed:" is 7 characters long, so mid(7) gives back exactly what sealForTest
    // received. The tests that take stored pages apart by hand use the same 7.
    co_return text.mid(7);
}

AccountLocalDatabase::Options testHooks()
{
    AccountLocalDatabase::Options options;
    options.protectText = sealForTest;
    options.revealText = openForTest;
    return options;
}

// Adds row builders and page reads for session s1 to the database fixture. Helpers that take a
// session default to s1, so tests name a session only when they need a second one.
class PageFixture : public AccountDatabaseFixture {
public:
    PageFixture()
        : AccountDatabaseFixture(testHooks())
    {
    }

    // Opens the connection on first use and keeps it. As a member of the derived class, m_db is
    // released before the base fixture is destroyed.
    SqliteDatabase &db()
    {
        if (!m_db)
            m_db = waitForTask(database().db());
        return *m_db;
    }

    void message(const QString &id, const QString &sender, qint64 createdAt, const QString &session = QStringLiteral("s1"))
    {
        // OR IGNORE lets many messages share a session: the first call creates the session row and
        // later calls leave it as it is.
        db().prepare("INSERT OR IGNORE INTO sessions (session_id) VALUES (?)").bind(1, session).step();
        // The body is written already sealed, because this SQL bypasses the protectText hook.
        // Message m1 gets "sealed:text of m1" and reads back as "text of m1".
        db().prepare("INSERT INTO messages (message_id, session_id, sender, status, body_cipher, created_at, updated_at) "
                     "VALUES (?, ?, ?, 'sent', ?, ?, ?)")
            .bind(1, id)
            .bind(2, session)
            .bind(3, sender)
            .bind(4, QStringLiteral("sealed:text of ") + id)
            .bind(5, createdAt)
            .bind(6, createdAt)
            .step();
    }

    // Attachments go to session s1 whatever session the message belongs to, so messageId should
    // name a message of s1.
    void attachment(const QString &id, const QString &messageId, int deleted = 0)
    {
        db().prepare("INSERT INTO attachments (attachment_id, session_id, message_id, file_name, mime_type, sha256, "
                     "byte_size, state, local_path, metadata_json, deleted, updated_at) "
                     "VALUES (?, 's1', ?, ?, 'image/png', 'hash', 42, 'ready', '/tmp/x', '{\"w\":1}', ?, 1)")
            .bind(1, id)
            .bind(2, messageId)
            .bind(3, id + QStringLiteral(".png"))
            .bind(4, deleted)
            .step();
    }

    // Without arguments this computes the newest page from the tables. It does not read the cache,
    // so tests can use its result as the expected value for cached reads.
    AccountMessagePage page(std::optional<qint64> beforeCreatedAt = std::nullopt, const QString &beforeId = {})
    {
        return waitForTask(database().querySessionMessagePage(QStringLiteral("s1"), beforeCreatedAt, beforeId));
    }

    // Counts rows in the table instead of asking the database class, so the check itself neither
    // opens nor drops a page. The session id is pasted into the SQL and must not contain a quote.
    bool cached(const QString &session = QStringLiteral("s1"))
    {
        return queryInteger(db(), QStringLiteral("SELECT count(*) FROM recent_message_pages WHERE session_id = '%1'")
                                      .arg(session))
            == 1;
    }

private:
    std::shared_ptr<SqliteDatabase> m_db;
};

// Lists one id per row, not per message: a message with two attachments appears twice.
QStringList idsOf(const AccountMessagePage &page)
{
    QStringList ids;
    for (const Json &row : page.rows)
        ids.append(json::text(row, "message_id"));
    return ids;
}

} // namespace

// --- the page query ---

struct BoundaryCase {
    const char *name;
    // Senders of the session's messages, oldest first, one a minute.
    const char *senders;
    // Expected message ids, oldest first and separated by spaces, in the form idsOf gives once
    // joined.
    const char *firstPage;
    bool hasMore;
    // Read only when hasMore is true; the other cases leave it empty.
    const char *secondPage;

    // GoogleTest finds this by argument-dependent lookup and prints the case name in failures
    // instead of the raw bytes of the struct.
    friend void PrintTo(const BoundaryCase &c, std::ostream *out) { *out << c.name; }
};

class PageBoundary : public ::testing::TestWithParam<BoundaryCase> {};

// The page starts just after the sixth newest reply, which itself belongs to the next page. In
// exactly_six_replies the replies from the newest are m07, m06, m05, m03, m02 and m01, so the
// first page starts at m02 and m01 is left for the second.
TEST_P(PageBoundary, ANewestPageEndsAfterTheSixthNewestReply)
{
    PageFixture fixture;
    const QStringList senders = QString::fromLatin1(GetParam().senders).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (qsizetype i = 0; i < senders.size(); ++i)
        fixture.message(QStringLiteral("m%1").arg(i, 2, 10, QLatin1Char('0')), senders[i], 60'000 * (i + 1));

    const AccountMessagePage first = fixture.page();
    EXPECT_EQ(idsOf(first).join(QLatin1Char(' ')), QString::fromLatin1(GetParam().firstPage));
    EXPECT_EQ(first.hasMore, GetParam().hasMore);
    // With fewer than six replies the whole session fits on one page, and both halves of the
    // cursor must be empty so that a caller has nothing to continue with.
    if (!first.hasMore) {
        EXPECT_FALSE(first.nextBeforeCreatedAt);
        EXPECT_EQ(first.nextBeforeMessageId, QString());
        return;
    }
    // The cursor is the time and id of the oldest row on this page, and the next page holds what
    // lies strictly before it. For exactly_six_replies it is 180000 with m02, and the second page
    // is m00 and m01.
    ASSERT_TRUE(first.nextBeforeCreatedAt);
    EXPECT_EQ(first.nextBeforeMessageId, json::text(first.rows.front(), "message_id"));
    EXPECT_EQ(*first.nextBeforeCreatedAt, json::integer(first.rows.front(), "created_at"));
    const AccountMessagePage second = fixture.page(first.nextBeforeCreatedAt, first.nextBeforeMessageId);
    EXPECT_EQ(idsOf(second).join(QLatin1Char(' ')), QString::fromLatin1(GetParam().secondPage));
}

// The cases show that ai, assistant and pc count as replies, while user, mobile, system and tool
// do not. In other_senders_are_not_replies seven messages hold only five replies, so there is no
// second page; counting system and tool would reach six and cut it. The case names become part of
// the test names and must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PageBoundary,
    ::testing::Values(
        BoundaryCase{"three_replies", "user ai user assistant mobile pc", "m00 m01 m02 m03 m04 m05", false, ""},
        BoundaryCase{"exactly_six_replies", "user ai ai pc user ai assistant ai user",
                     "m02 m03 m04 m05 m06 m07 m08", true, "m00 m01"},
        BoundaryCase{"only_user_messages", "user user mobile user", "m00 m01 m02 m03", false, ""},
        BoundaryCase{"long_exchanges",
                     "user ai user user ai ai user ai ai ai user ai user user user",
                     "m05 m06 m07 m08 m09 m10 m11 m12 m13 m14", true, "m00 m01 m02 m03 m04"},
        BoundaryCase{"other_senders_are_not_replies", "ai system ai tool ai ai ai", "m00 m01 m02 m03 m04 m05 m06",
                     false, ""}),
    [](const ::testing::TestParamInfo<BoundaryCase> &info) { return std::string(info.param.name); });

TEST(AccountMessagePageTest, EqualTimesAreOrderedByIdAndTheCursorSeparatesThem)
{
    // The ids are inserted out of order, so neither insertion order nor time can produce the
    // expected result; only the id can.
    PageFixture fixture;
    for (const char *id : {"b", "a", "d", "c", "f", "e", "g"})
        fixture.message(QString::fromLatin1(id), QStringLiteral("ai"), 1000);

    // All seven are replies, so the sixth newest is b and the page starts at c.
    const AccountMessagePage first = fixture.page();
    EXPECT_EQ(idsOf(first), (QStringList{QStringLiteral("c"), QStringLiteral("d"), QStringLiteral("e"),
                                         QStringLiteral("f"), QStringLiteral("g")}));
    ASSERT_TRUE(first.hasMore);
    EXPECT_EQ(first.nextBeforeMessageId, QStringLiteral("c"));
    // Every row has time 1000, so a cursor of time alone would either repeat rows or lose a and b.
    // The id is what lets the second page resume below c.
    const AccountMessagePage second = fixture.page(first.nextBeforeCreatedAt, first.nextBeforeMessageId);
    EXPECT_EQ(idsOf(second), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_FALSE(second.hasMore);
}

TEST(AccountMessagePageTest, RowsCarryTheirAttachmentsAndOpenedBodies)
{
    PageFixture fixture;
    fixture.message(QStringLiteral("m1"), QStringLiteral("user"), 10);
    fixture.message(QStringLiteral("m2"), QStringLiteral("ai"), 20);
    fixture.message(QStringLiteral("gone"), QStringLiteral("ai"), 25);
    fixture.message(QStringLiteral("m3"), QStringLiteral("ai"), 30);
    fixture.message(QStringLiteral("elsewhere"), QStringLiteral("ai"), 15, QStringLiteral("s2"));
    // Inserted as a2 before a1, so the order seen below has to come from sorting by attachment id.
    fixture.attachment(QStringLiteral("a2"), QStringLiteral("m1"));
    fixture.attachment(QStringLiteral("a1"), QStringLiteral("m1"));
    fixture.attachment(QStringLiteral("removed"), QStringLiteral("m2"), 1);
    // Done after the inserts, since message() can only write live rows with sealed bodies. It
    // leaves one deleted message, one body without the prefix and one empty body.
    fixture.db().exec("UPDATE messages SET deleted = 1 WHERE message_id = 'gone';"
                      "UPDATE messages SET body_cipher = 'not sealed' WHERE message_id = 'm2';"
                      "UPDATE messages SET body_cipher = '' WHERE message_id = 'm3';");

    const AccountMessagePage page = fixture.page();
    // m1 appears twice, once per attachment. The deleted message and the one in s2 are missing,
    // and m2 keeps its row although its only attachment is deleted.
    EXPECT_EQ(idsOf(page), (QStringList{QStringLiteral("m1"), QStringLiteral("m1"), QStringLiteral("m2"),
                                        QStringLiteral("m3")}));
    EXPECT_EQ(json::text(page.rows[0], "attachment_id"), QStringLiteral("a1"));
    EXPECT_EQ(json::text(page.rows[1], "attachment_id"), QStringLiteral("a2"));
    EXPECT_EQ(json::text(page.rows[1], "attachment_file_name"), QStringLiteral("a2.png"));
    EXPECT_EQ(json::text(page.rows[1], "attachment_mime_type"), QStringLiteral("image/png"));
    EXPECT_EQ(json::integer(page.rows[1], "attachment_byte_size"), 42);
    EXPECT_EQ(json::text(page.rows[1], "attachment_metadata_json"), QStringLiteral("{\"w\":1}"));
    EXPECT_EQ(json::text(page.rows[0], "body"), QStringLiteral("text of m1"));
    EXPECT_EQ(json::text(page.rows[0], "sender"), QStringLiteral("user"));
    // The row carries the stored text next to the opened body.
    EXPECT_EQ(json::text(page.rows[0], "body_cipher"), QStringLiteral("sealed:text of m1"));

    // This is m2. With no live attachment the attachment fields still exist and hold defaults, so
    // a reader needs no null checks, and the metadata is an empty JSON object that still parses.
    const Json &plain = page.rows[2];
    EXPECT_EQ(json::text(plain, "attachment_id"), QString());
    EXPECT_EQ(json::integer(plain, "attachment_byte_size"), 0);
    EXPECT_EQ(json::text(plain, "attachment_metadata_json"), QStringLiteral("{}"));
    EXPECT_EQ(json::text(plain, "body"), QString()) << "a body that does not open reads as empty";
    EXPECT_EQ(json::text(page.rows[3], "body"), QString());
}

TEST(AccountMessagePageTest, ACursorNeedsBothItsParts)
{
    PageFixture fixture;
    const QString expected = QStringLiteral("beforeCreatedAt and beforeMessageId must be supplied together");
    // An id of only spaces counts as missing, so a time with such an id is refused just like an id
    // without a time.
    EXPECT_EQ(waitForError(fixture.database().querySessionMessagePage(QStringLiteral("s1"), 5, QStringLiteral(" "))),
              expected);
    EXPECT_EQ(waitForError(fixture.database().querySessionMessagePage(QStringLiteral("s1"), std::nullopt,
                                                                      QStringLiteral("m1"))),
              expected);
    // The session id is checked the same way: blank is treated as empty, and the error names the
    // field.
    EXPECT_EQ(waitForError(fixture.database().sessionMessagePage(QStringLiteral("  "))),
              QStringLiteral("sessionId: must not be empty"));
}

// --- the cached newest page ---

TEST(AccountMessagePageTest, TheCachedPageIsSealedAndServedUntilTheSessionChanges)
{
    PageFixture fixture;
    fixture.message(QStringLiteral("m1"), QStringLiteral("user"), 10);
    fixture.message(QStringLiteral("m2"), QStringLiteral("ai"), 20);
    waitForTask(fixture.database().refreshRecentMessagePage(QStringLiteral("s1")));

    const QString stored = queryText(fixture.db(), QStringLiteral("SELECT page_cipher FROM recent_message_pages"));
    ASSERT_TRUE(stored.startsWith(QStringLiteral("sealed:"))) << "an opened body is never stored in the clear";
    // Strips the 7 characters of the prefix to look at the page's JSON as the cache holds it.
    const std::optional<Json> cachedJson = json::parse(stored.mid(7));
    ASSERT_TRUE(cachedJson);
    EXPECT_EQ(json::booleanOr(*cachedJson, "has_more", true), false);
    // The session fits on one page, so there is no cursor and its time is stored as an explicit
    // null.
    EXPECT_TRUE(json::member(*cachedJson, "next_before_created_at")->is_null());

    // The cache answers without the tables: a page put there directly is what
    // comes back.
    AccountMessagePage marked = fixture.page();
    marked.rows.front()["body"] = "from the cache";
    // The update has no WHERE because only s1 has been refreshed, so the table holds a single row.
    // The tables still say "text of m1", which makes a cached answer distinguishable from a
    // computed one.
    fixture.db()
        .prepare("UPDATE recent_message_pages SET page_cipher = ?")
        .bind(1, QStringLiteral("sealed:") + json::dumpText(marked.toCacheJson()))
        .step();
    EXPECT_EQ(waitForTask(fixture.database().sessionMessagePage(QStringLiteral("s1"))), marked);
    AccountLocalDatabase::PageRequest fresh;
    fresh.forceFresh = true;
    // forceFresh skips the cached row even though it is readable, so the altered body must not
    // appear.
    EXPECT_EQ(waitForTask(fixture.database().sessionMessagePage(QStringLiteral("s1"), fresh)), fixture.page());

    // message() writes plain SQL and calls no method of the database class, so the cached page has
    // to go as a result of the row change itself.
    fixture.message(QStringLiteral("m3"), QStringLiteral("user"), 30);
    EXPECT_FALSE(fixture.cached());
    EXPECT_EQ(idsOf(waitForTask(fixture.database().sessionMessagePage(QStringLiteral("s1")))),
              (QStringList{QStringLiteral("m1"), QStringLiteral("m2"), QStringLiteral("m3")}));
    EXPECT_FALSE(fixture.cached()) << "a read does not store the page";
}

// The flags tell whether each session's cached page survives the statement. Session s1 starts with
// message m1 and attachment a1, and s2 with message n1.
struct InvalidationCase {
    const char *name;
    const char *statement;
    bool s1Kept;
    bool s2Kept;

    friend void PrintTo(const InvalidationCase &c, std::ostream *out) { *out << c.name; }
};

class PageInvalidation : public ::testing::TestWithParam<InvalidationCase> {};

TEST_P(PageInvalidation, DropsTheCachedPagesOfTheSessionsAChangeTouches)
{
    PageFixture fixture;
    fixture.message(QStringLiteral("m1"), QStringLiteral("user"), 10);
    fixture.message(QStringLiteral("n1"), QStringLiteral("user"), 10, QStringLiteral("s2"));
    fixture.attachment(QStringLiteral("a1"), QStringLiteral("m1"));
    // The list holds a repeated id, a blank one and " s2" with a leading space. The assertion that
    // follows holds for s2 only if ids are trimmed.
    waitForTask(fixture.database().refreshRecentMessagePages(
        QStringList{QStringLiteral("s1"), QStringLiteral(" "), QStringLiteral(" s2"), QStringLiteral("s1")}));
    ASSERT_TRUE(fixture.cached(QStringLiteral("s1")) && fixture.cached(QStringLiteral("s2")));

    fixture.db().exec(GetParam().statement);
    EXPECT_EQ(fixture.cached(QStringLiteral("s1")), GetParam().s1Kept);
    EXPECT_EQ(fixture.cached(QStringLiteral("s2")), GetParam().s2Kept);
}

// Moving a message must drop both pages, since the old session loses a row and the new one gains
// it. An attachment without a message still drops its session's page. Deleting all attachments
// touches only s1, where a1 lives, and a new session title drops nothing because the pages are
// built from messages and attachments.
INSTANTIATE_TEST_SUITE_P(
    Cases, PageInvalidation,
    ::testing::Values(
        InvalidationCase{"message_insert",
                         "INSERT INTO messages (message_id, session_id, sender, status, created_at, updated_at) "
                         "VALUES ('m2', 's1', 'ai', 'sent', 20, 20)",
                         false, true},
        InvalidationCase{"message_update", "UPDATE messages SET status = 'read' WHERE message_id = 'm1'", false, true},
        InvalidationCase{"message_moved", "UPDATE messages SET session_id = 's2' WHERE message_id = 'm1'", false, false},
        InvalidationCase{"message_delete", "DELETE FROM messages WHERE message_id = 'n1'", true, false},
        InvalidationCase{"attachment_insert",
                         "INSERT INTO attachments (attachment_id, session_id, state, updated_at) "
                         "VALUES ('a2', 's2', 'ready', 1)",
                         true, false},
        InvalidationCase{"attachment_update", "UPDATE attachments SET state = 'gone' WHERE attachment_id = 'a1'", false,
                         true},
        InvalidationCase{"attachment_delete", "DELETE FROM attachments", false, true},
        InvalidationCase{"session_title", "UPDATE sessions SET title = 'renamed'", true, true}),
    [](const ::testing::TestParamInfo<InvalidationCase> &info) { return std::string(info.param.name); });

TEST(AccountMessagePageTest, APageComputedAcrossAWriteIsNotStored)
{
    // Sealing waits until the test lets it go, so that writes can land
    // between computing the page and storing it.
    auto gate = std::make_shared<Completer<void>>();
    AccountLocalDatabase::Options options = testHooks();
    // The hook copies the current gate into its own frame before waiting. A later round can then
    // put a new gate in place without disturbing this wait, and nothing captured by the lambda is
    // used after it resumes.
    options.protectText = [gate](QString text) -> QCoro::Task<QString> {
        const Completer<void> wait = *gate;
        co_await wait;
        co_return QStringLiteral("sealed:") + text;
    };
    AccountDatabaseFixture fixture(options);
    std::shared_ptr<SqliteDatabase> db = waitForTask(fixture.database().db());
    db->exec("INSERT INTO sessions (session_id) VALUES ('s1'), ('s2')");
    AccountLocalDatabase::Options separate = testHooks();
    // Lets a second AccountLocalDatabase be opened beside the first, so that one of the writes can
    // arrive over a different connection.
    separate.singleInstance = false;
    std::unique_ptr<AccountLocalDatabase> otherConnection = fixture.another(separate);

    struct Write {
        const char *name;
        std::function<void()> write;
    };
    // Both writes change only the title of s2, which does not drop cached pages. An empty table
    // afterwards therefore means the refresh refused to store, not that a stored page was removed.
    // It also shows that a write to another session is enough to make it refuse.
    const Write writes[] = {
        {"through the same connection", [&] { db->exec("UPDATE sessions SET title = 'x' WHERE session_id = 's2'"); }},
        {"through another connection",
         [&] {
             std::shared_ptr<SqliteDatabase> other = waitForTask(otherConnection->db());
             other->exec("UPDATE sessions SET title = 'y' WHERE session_id = 's2'");
         }},
    };
    for (const Write &write : writes) {
        *gate = Completer<void>();
        // Started without waiting: the refresh has to stop inside the sealing hook, with its page
        // already computed, before the write happens. Waiting for it here would never end, since
        // the gate is opened further down.
        auto refresh = startTask(fixture.database().refreshRecentMessagePage(QStringLiteral("s1")));
        drainEvents();
        ASSERT_FALSE(refresh->done);
        write.write();
        gate->complete();
        ASSERT_TRUE(waitUntil([&] { return refresh->done; }));
        // Giving up on storing is a normal outcome for the refresh, not a failure.
        EXPECT_FALSE(refresh->error);
        EXPECT_EQ(queryInteger(*db, QStringLiteral("SELECT count(*) FROM recent_message_pages")), 0) << write.name;
    }

    // Without a write in between, the page is stored.
    *gate = Completer<void>();
    // Opened before the refresh starts, so sealing goes straight through. The rounds above left
    // the table empty, so the one row counted comes from this refresh. Session s1 has no messages,
    // which shows that an empty page is stored too.
    gate->complete();
    waitForTask(fixture.database().refreshRecentMessagePage(QStringLiteral("s1")));
    EXPECT_EQ(queryInteger(*db, QStringLiteral("SELECT count(*) FROM recent_message_pages")), 1);
}

TEST(AccountMessagePageTest, AnUnreadableCachedPageIsBypassedAndADamagedOneDropped)
{
    PageFixture fixture;
    fixture.message(QStringLiteral("m1"), QStringLiteral("user"), 10);
    const AccountMessagePage computed = fixture.page();
    // Puts any text in place of the cached page of s1, replacing the row left by the step before,
    // without going through the sealing hook.
    const auto cache = [&](const QString &cipher) {
        fixture.db()
            .prepare("INSERT OR REPLACE INTO recent_message_pages (session_id, page_cipher, updated_at) VALUES ('s1', ?, 1)")
            .bind(1, cipher)
            .step();
    };

    // Sealed under a key that is not at hand: kept for later, not used.
    cache(QStringLiteral("tce1:other key"));
    // The text lacks the prefix, so revealText returns no value. The page is then computed from
    // the tables and the row stays.
    EXPECT_EQ(waitForTask(fixture.database().sessionMessagePage(QStringLiteral("s1"))), computed);
    EXPECT_TRUE(fixture.cached());

    // Both texts open but hold no usable page: the first is not valid JSON, and the second has a
    // number where a row object belongs. The read still succeeds from the tables, and the row is
    // removed.
    for (const char *damaged : {"sealed:{not json", "sealed:{\"rows\":[1]}"}) {
        cache(QString::fromLatin1(damaged));
        EXPECT_EQ(waitForTask(fixture.database().sessionMessagePage(QStringLiteral("s1"))), computed) << damaged;
        EXPECT_FALSE(fixture.cached()) << damaged;
    }
    // A value of the wrong shape is no page, but no damage either.
    cache(QStringLiteral("sealed:[]"));
    // recentMessagePage looks only at the cache: it returns nothing here although the session has
    // a message to build a page from.
    EXPECT_FALSE(waitForTask(fixture.database().recentMessagePage(QStringLiteral("s1"))));
    EXPECT_TRUE(fixture.cached());
}

TEST(AccountMessagePageTest, TheTenMostRecentSessionsAreRefreshed)
{
    PageFixture fixture;
    for (int i = 0; i < 12; ++i) {
        const QString session = QStringLiteral("s%1").arg(i);
        fixture.message(QStringLiteral("m%1").arg(i), QStringLiteral("user"), 10, session);
        // Runs after message(), which creates the session row this updates. Sessions s0 to s5 get
        // message time 100, the others their own number.
        fixture.db()
            .prepare("UPDATE sessions SET last_message_at = ?, updated_at = ?, deleted = ? WHERE session_id = ?")
            .bind(1, i < 6 ? 100 : i)
            .bind(2, i)
            .bind(3, i == 11 ? 1 : 0)
            .bind(4, session)
            .step();
    }
    // Eleven sessions are not deleted and ten are refreshed, so s6, with the oldest message time
    // of 6, is left out. If the deleted s11 counted, its time of 11 would push out s7 as well.
    waitForTask(fixture.database().refreshMostRecentMessagePages());
    QStringList cached;
    for (const Json &row : queryRows(fixture.db(), QStringLiteral("SELECT session_id FROM recent_message_pages "
                                                                  "ORDER BY session_id")))
        cached.append(json::text(row, "session_id"));
    // s0..s5 share the newest message time (newer update first), then s10
    // down to s7; s11 is deleted.
    EXPECT_EQ(cached, (QStringList{QStringLiteral("s0"), QStringLiteral("s1"), QStringLiteral("s10"),
                                   QStringLiteral("s2"), QStringLiteral("s3"), QStringLiteral("s4"),
                                   QStringLiteral("s5"), QStringLiteral("s7"), QStringLiteral("s8"),
                                   QStringLiteral("s9")}));
}

// --- session reads ---

TEST(AccountSessionReadsTest, TheNewestTurnHasTheHighestStateSequenceThenTheLatestUpdate)
{
    PageFixture fixture;
    // t2 and t3 share the highest sequence, 7, and t3 wins with the later update, 200 against 100.
    // t4 has the latest update of all, 999, but its sequence of 1 rules it out.
    fixture.db().exec("INSERT INTO sessions (session_id) VALUES ('s1');"
                      "INSERT INTO turns (turn_id, session_id, state, state_seq, updated_at) VALUES "
                      "('t1', 's1', 'done', 5, 900), ('t2', 's1', 'running', 7, 100), ('t3', 's1', 'queued', 7, 200),"
                      "('t4', 's1', 'queued', 1, 999);");
    const std::optional<Json> turn = waitForTask(fixture.database().latestTurn(QStringLiteral("s1")));
    ASSERT_TRUE(turn);
    EXPECT_EQ(json::text(*turn, "turn_id"), QStringLiteral("t3"));
    EXPECT_FALSE(waitForTask(fixture.database().latestTurn(QStringLiteral("other"))));
}

TEST(AccountSessionReadsTest, ASendFailureShowsWhileItsMessageIsTheNewest)
{
    AccountDatabaseFixture fixture;
    AccountLocalDatabase &database = fixture.database();
    const QString session = QStringLiteral("s1");
    // A session with no messages has no failure to show, and that reads as an empty string.
    EXPECT_EQ(waitForTask(database.latestSendFailure(session)), QString());

    waitForTask(database.enqueueUserMessage(userMessage(session, QStringLiteral("c1"), 100)));
    // The failure is recorded against the lease of a claimed item, so the message has to be
    // enqueued and claimed first.
    std::vector<ClaimedOutboxItem> claimed =
        waitForTask(database.claimOutbox(QStringLiteral("loop"), QStringLiteral("boot"), 1000, 0));
    ASSERT_EQ(claimed.size(), 1u);
    waitForTask(database.markClaimedOutboxPermanentFailure(claimed.front().lease(), QStringLiteral("quota exceeded")));
    EXPECT_EQ(waitForTask(database.latestSendFailure(session)), QStringLiteral("quota exceeded"));

    // An attachment's own message does not hide the failure.
    waitForTask(database.enqueueUserMessage(userMessage(session, QStringLiteral("ATTACHMENT:a1"), 200)));
    EXPECT_EQ(waitForTask(database.latestSendFailure(session)), QStringLiteral("quota exceeded"));

    // A newer ordinary message, at 300 against the failed one at 100, clears the failure from
    // view.
    waitForTask(database.enqueueUserMessage(userMessage(session, QStringLiteral("c2"), 300)));
    EXPECT_EQ(waitForTask(database.latestSendFailure(session)), QString());
}

TEST(AccountSessionReadsTest, SyncStateAndSnapshotStageReadTheAccountsRows)
{
    AccountDatabaseFixture fixture;
    std::shared_ptr<SqliteDatabase> db = waitForTask(fixture.database().db());
    // Removes the stored row so that syncState has to answer with its defaults, which still carry
    // the account's id.
    db->exec("DELETE FROM sync_state");
    const Json defaults = waitForTask(fixture.database().syncState());
    EXPECT_EQ(defaults, jsonFixture(R"({"account_id": "person@example.com", "opaque_token": "",
        "last_applied_seq": 0, "target_account_seq": 0, "background_state": "idle", "background_error_code": "",
        "background_updated_at": 0, "snapshot_id": "", "snapshot_state": "none", "protocol_version": 1,
        "schema_version": 1, "updated_at": 0})"));
    EXPECT_FALSE(waitForTask(fixture.database().currentSnapshotStage()));

    // Two accounts have a staged snapshot in the same table, and only the row of the fixture's own
    // account may be returned. The values in that row differ enough that swapped columns would
    // show.
    db->exec("INSERT INTO snapshot_staging (account_id, snapshot_id, through_seq, next_token, next_page_token, "
             "page_count, entity_count, apply_started, applied_ordinal, updated_at) VALUES "
             "('someone@else', 'x', 1, 'n', 'p', 1, 1, 0, 0, 1),"
             "('person@example.com', 'snap', 40, 'next', 'page-3', 2, 17, 1, 9, 1)");
    const std::optional<SnapshotStageState> stage = waitForTask(fixture.database().currentSnapshotStage());
    ASSERT_TRUE(stage);
    EXPECT_EQ(*stage, (SnapshotStageState{QStringLiteral("snap"), 40, QStringLiteral("next"), QStringLiteral("page-3"),
                                          2, 17, true, 9}));
}
