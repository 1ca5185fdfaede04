/*
 * Checks the import of older push messages into the account database: which of them become rows,
 * how their fields are mapped, and what remains when a message is already stored or cannot be
 * sealed. The fixture replaces the sealing of texts with a readable prefix, so a stored body can
 * be compared directly and a failure forced with one special text. Most tests import through
 * importLegacyMessages and read the tables back with SQL, while the mapping of sender, status and
 * sequence is checked on legacyMessageRow without a database.
 */
#include "services/account_sync/legacy_message_import.h"

#include "core/errors.h"
#include "core/sha256.h"
#include "services/account_sync/account_database_fixture.h"
#include "support/event_loop.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <ostream>

namespace {

// Bodies are sealed with a visible prefix; the body "refuse" cannot be sealed.
QCoro::Task<QString> sealLegacyBody(QString text)
{
    // This is a coroutine, so the error reaches whoever awaits the task. The text is taken by
    // value because the coroutine has to own it if it runs on after the caller's argument is gone.
    if (text == QStringLiteral("refuse"))
        throw StateError(QStringLiteral("cipher unavailable"));
    co_return QStringLiteral("sealed:") + text;
}

AccountLocalDatabase::Options legacySealingHooks()
{
    AccountLocalDatabase::Options options;
    options.protectText = sealLegacyBody;
    return options;
}

PushMessage legacyMessage(const QString &id, const QString &type = QStringLiteral("text"))
{
    PushMessage message;
    message.id = id;
    message.msgType = type;
    message.content = QStringLiteral("body of ") + id;
    message.sender = QStringLiteral("user");
    // The last three digits are microseconds below a full millisecond. The rows are expected to
    // hold 1'700'000'000'123, which shows that the rest is cut off; rounding would give 124 at the
    // end.
    message.createdAt = DateTime::fromMicrosecondsSinceEpoch(1'700'000'000'123'999, true);
    return message;
}

class ImportFixture : public AccountDatabaseFixture {
public:
    ImportFixture()
        : AccountDatabaseFixture(legacySealingHooks())
    {
    }

    // The default session has blanks around it while the tests look for "s1", so each import that
    // uses it also checks the trimming.
    void import(QList<PushMessage> messages, const QString &session = QStringLiteral(" s1 "))
    {
        waitForTask(importLegacyMessages(database(), session, std::move(messages)));
    }

    // Gives the whole row as JSON with the column names as keys.
    Json message(const QString &id)
    {
        return queryRow(raw(), QStringLiteral("SELECT * FROM messages WHERE message_id = '%1'").arg(id));
    }

    // Fetches the database's own connection at the first call and then keeps it, so the returned
    // reference stays valid as long as the fixture.
    SqliteDatabase &raw()
    {
        if (!m_raw)
            m_raw = waitForTask(database().db());
        return *m_raw;
    }

private:
    std::shared_ptr<SqliteDatabase> m_raw;
};

} // namespace

TEST(LegacyMessageImportTest, ImportsOnlyTheTextMessagesWithTheirRows)
{
    ImportFixture fixture;
    PushMessage text = legacyMessage(QStringLiteral("m1"));
    text.clientMessageId = QStringLiteral("c1");
    text.conversationId = QStringLiteral("turn-1");
    text.serverSeq = 12;
    // Of the four messages m1 alone is stored: m2 and m3 have other types, and the last one is a
    // text whose id is blank.
    fixture.import({text, legacyMessage(QStringLiteral("m2"), QStringLiteral("stream")),
                    legacyMessage(QStringLiteral("m3"), QStringLiteral("file")), legacyMessage(QStringLiteral("  "))});

    EXPECT_EQ(queryText(fixture.raw(), QStringLiteral("SELECT group_concat(message_id) FROM messages")),
              QStringLiteral("m1"));
    const Json row = fixture.message(QStringLiteral("m1"));
    EXPECT_EQ(row["session_id"], "s1");
    // The server's sequence fills two columns, message_seq and revision, just as the conversation
    // id fills both client_turn_id and turn_id below.
    EXPECT_EQ(row["message_seq"], 12);
    EXPECT_EQ(row["revision"], 12);
    EXPECT_EQ(row["client_message_id"], "c1");
    EXPECT_EQ(row["client_turn_id"], "turn-1");
    EXPECT_EQ(row["turn_id"], "turn-1");
    EXPECT_EQ(row["sender"], "user");
    EXPECT_EQ(row["body_cipher"], "sealed:body of m1");
    // The hash is taken from the plain text, not from the sealed body beside it.
    EXPECT_EQ(row["body_sha256"], sha256Hex(QByteArrayLiteral("body of m1")).toStdString());
    EXPECT_EQ(row["body_id"], "");
    EXPECT_EQ(row["body_state"], "ready");
    EXPECT_EQ(row["status"], "committed");
    EXPECT_EQ(row["deleted"], 0);
    EXPECT_EQ(row["created_at"], 1'700'000'000'123);
    EXPECT_EQ(row["updated_at"], 1'700'000'000'123);
    // The placeholder session of a session the database did not know.
    const Json session = queryRow(fixture.raw(), QStringLiteral("SELECT * FROM sessions WHERE session_id = 's1'"));
    EXPECT_EQ(session["revision"], 0);
    EXPECT_EQ(session["deleted"], 0);
    // The placeholder takes its time from the message, not from the moment of the import.
    EXPECT_EQ(session["updated_at"], 1'700'000'000'123);
}

struct LegacyRowCase {
    const char *name;
    const char *sender;
    SendStatus sendStatus;
    qint64 serverSeq;
    const char *storedSender;
    const char *storedStatus;
    // -1: no sequence.
    qint64 storedSeq;

    // GoogleTest finds this function by argument lookup and prints the name for a failing row.
    // Without it the struct would be shown as raw bytes.
    friend void PrintTo(const LegacyRowCase &c, std::ostream *out) { *out << c.name; }
};

class LegacyRowMapping : public ::testing::TestWithParam<LegacyRowCase> {};

TEST_P(LegacyRowMapping, MapsSenderStatusAndSequence)
{
    PushMessage message = legacyMessage(QStringLiteral("m1"));
    message.sender = QString::fromLatin1(GetParam().sender);
    message.sendStatus = GetParam().sendStatus;
    message.serverSeq = GetParam().serverSeq;
    const std::optional<LegacyMessageRow> row = legacyMessageRow(QStringLiteral("s1"), message);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->sender, QString::fromLatin1(GetParam().storedSender));
    EXPECT_EQ(row->status, QString::fromLatin1(GetParam().storedStatus));
    // A negative storedSeq stands for an expected nullopt, since the table holds plain integers.
    EXPECT_EQ(row->messageSeq,
              GetParam().storedSeq < 0 ? std::nullopt : std::optional<qint64>(GetParam().storedSeq));
}

// The sender is compared with its case: "mobile" becomes "user", but "Mobile" falls to
// "assistant", as "pc" does. A serverSeq of 0 or -4 gives no sequence, while 1 and 3 are kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, LegacyRowMapping,
    ::testing::Values(LegacyRowCase{"Mobile", "mobile", SendStatus::none, 0, "user", "committed", -1},
                      LegacyRowCase{"MobileInAnotherCase", "Mobile", SendStatus::sent, 3, "assistant", "committed", 3},
                      LegacyRowCase{"UserSending", "user", SendStatus::sending, 1, "user", "queued_local", 1},
                      LegacyRowCase{"Failed", "pc", SendStatus::failed, -4, "assistant", "failed", -1}));

TEST(LegacyMessageImportTest, LeavesAKnownSessionAndStoredMessagesAsTheyAre)
{
    ImportFixture fixture;
    // The row is marked deleted and has a title and revision of its own, so an import that
    // overwrote or revived the session would show in the checks at the end.
    fixture.raw().exec("INSERT INTO sessions (session_id, revision, deleted, title, updated_at) "
                       "VALUES ('s1', 7, 1, 'Kept', 5)");
    const PushMessage first = legacyMessage(QStringLiteral("m1"));
    fixture.import({first});
    const Json before = databaseContents(fixture.path());

    PushMessage changed = first;
    changed.content = QStringLiteral("changed");
    // The same id with another text: the stored message wins and the new content is dropped.
    fixture.import({changed});
    // Compares the whole database, so a side effect elsewhere, such as a new time on the session,
    // would fail here too.
    EXPECT_EQ(databaseContents(fixture.path()), before);
    const Json session = queryRow(fixture.raw(), QStringLiteral("SELECT * FROM sessions WHERE session_id = 's1'"));
    EXPECT_EQ(session["title"], "Kept");
    EXPECT_EQ(session["revision"], 7);
    EXPECT_EQ(session["deleted"], 1);
}

TEST(LegacyMessageImportTest, StopsAtAFailingMessageKeepingTheOnesBefore)
{
    ImportFixture fixture;
    PushMessage refused = legacyMessage(QStringLiteral("m2"));
    refused.content = QStringLiteral("refuse");
    const QList<PushMessage> messages{legacyMessage(QStringLiteral("m1")), refused,
                                      legacyMessage(QStringLiteral("m3"))};
    // The error ends the import at m2, so m3 is not stored although it could be sealed. m1 stays,
    // so the list is not undone as a whole.
    EXPECT_EQ(waitForError(importLegacyMessages(fixture.database(), QStringLiteral("s1"), messages)),
              QStringLiteral("cipher unavailable"));
    EXPECT_EQ(queryText(fixture.raw(), QStringLiteral("SELECT group_concat(message_id) FROM messages")),
              QStringLiteral("m1"));

    // The session is checked before any message is sealed: the list still holds the refused text,
    // yet the error is about the session.
    EXPECT_EQ(waitForError(importLegacyMessages(fixture.database(), QStringLiteral(" "), messages)),
              QStringLiteral("sessionId: must not be empty"));
}
