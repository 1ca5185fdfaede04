/*
 * Checks the outbox store through its public calls and then through the raw rows in its file. The
 * tests follow a job from enqueueing through sending, retry, failure and removal, and cover
 * recovery when a store is opened again. The helpers wait for each asynchronous call, so the row
 * can be read as soon as they return. Time moves only when a test advances the virtual clock,
 * which is why timestamps and due times can be compared exactly.
 */
#include "services/chat/reliable_outbox_store.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/sha256.h"
#include "core/sqlite_database.h"
#include "core/sqlite_row.h"

#include "outbox_fixture.h"
#include "support/event_loop.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

namespace {

const QString kStoreAccount = QString::fromLatin1(OutboxFixture::kAccount);
const QString kStoreServer = QString::fromLatin1(OutboxFixture::kServer);

class ReliableOutboxStoreTest : public ::testing::Test, public OutboxFixture {
protected:
    void enqueueCommand(const QString &eventId, const QString &params = QStringLiteral("{\"text\":\"hi\"}"),
                        const QString &session = QStringLiteral("s1"), const QString &account = kStoreAccount,
                        const QString &server = kStoreServer)
    {
        waitForTask(store->enqueueCommand(account, QStringLiteral("reply"), eventId, params, server, session));
    }
    void enqueueFile(const QString &eventId, qint64 size = 5, const QString &session = QStringLiteral("s1"))
    {
        waitForTask(store->enqueueFile(kStoreAccount, size, eventId, QStringLiteral("a.png"), QStringLiteral("ab12"),
                                       kStoreServer, session, QStringLiteral("/staged/a.png")));
    }
    // Keeps the order in which the store hands out the jobs, so comparing the list checks priority
    // as well as membership.
    QStringList dueIds(qint64 now, const QString &account = kStoreAccount, const QString &server = kStoreServer)
    {
        QStringList ids;
        for (const ReliableOutboxJob &job : waitForTask(store->dueJobs(account, now, server)))
            ids << job.eventId;
        return ids;
    }

    // The OutboxFixture base is built before this member and destroyed after it, so the path,
    // cipher and clock the store is made from outlive it. Tests that reopen the file replace this
    // pointer.
    std::unique_ptr<ReliableOutboxStore> store = makeStore();
};

} // namespace

TEST_F(ReliableOutboxStoreTest, CreatesTheFileWithItsSchemaAndStoresPayloadsSealed)
{
    enqueueCommand(QStringLiteral("c1"));
    EXPECT_EQ(databasePath(), QDir(dir.path()).filePath(QStringLiteral("Kelvra/reliable_delivery/outbox.db")));

    // A second connection on the live file, so the schema and journal mode are read from the
    // database and not from the store.
    SqliteDatabase db(databasePath());
    EXPECT_EQ(db.userVersion(), 1);
    SqliteStatement mode = db.prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode.step());
    EXPECT_EQ(mode.columnText(0), QStringLiteral("wal"));
    EXPECT_EQ(sqlite_row::tableColumns(db, QStringLiteral("reliable_outbox")),
              QStringList({"event_id", "owner_hash", "server_url", "kind", "session_id", "payload", "payload_hash",
                           "staged_path", "file_name", "byte_size", "file_sha256", "sender", "caption", "has_image",
                           "state", "attempt_count", "next_attempt_at", "created_at", "updated_at", "last_error"}));
    EXPECT_EQ(sqlite_row::tableColumns(db, QStringLiteral("message_sync_cursors")),
              QStringList({"owner_hash", "server_url", "session_id", "received_through", "updated_at"}));
    // Column order decides which queries an index can serve, so the names are read in seqno order:
    // the equality columns first, then the due time.
    SqliteStatement index = db.prepare("SELECT name FROM pragma_index_info('reliable_outbox_due') ORDER BY seqno");
    QStringList indexed;
    while (index.step())
        indexed << index.columnText(0);
    EXPECT_EQ(indexed, QStringList({"owner_hash", "server_url", "state", "next_attempt_at", "created_at"}));

    const Row stored = *row(QStringLiteral("c1"));
    // The params stay a JSON string inside the payload, with escaped quotes, and are not nested as
    // an object. The hash below depends on these exact bytes.
    const QString payload = QStringLiteral(R"({"command":"reply","params":"{\"text\":\"hi\"}"})");
    EXPECT_TRUE(stored.payload.startsWith(QStringLiteral("tce1:")));
    EXPECT_EQ(waitForTask(cipher.decrypt(stored.payload)), payload);
    // The hash is taken over the plain text, not the sealed text, so it can be compared without
    // depending on how the payload was sealed.
    EXPECT_EQ(stored.payloadHash, sha256Hex(payload.toUtf8()));
    EXPECT_EQ(stored.ownerHash, sha256Hex("person@example.com"));
    EXPECT_EQ(stored.serverUrl, QStringLiteral("https://cloud.example"));
    EXPECT_EQ(stored.state, QStringLiteral("pending"));
    EXPECT_EQ(stored.createdAt, nowMs());

    enqueueFile(QStringLiteral("f1"), 5);
    const Row file = *row(QStringLiteral("f1"));
    EXPECT_EQ(waitForTask(cipher.decrypt(file.payload)), QStringLiteral("{}"));
    // A file's payload is just "{}", so its hash covers the describing fields instead. The staged
    // path is not among them, which lets the same upload be queued again with a different path.
    EXPECT_EQ(file.payloadHash,
              sha256Hex(R"({"session_id":"s1","file_name":"a.png","byte_size":5,"sha256":"ab12","caption":"",)"
                        R"("sender":"mobile","has_image":false})"));
    EXPECT_EQ(file.kind, QStringLiteral("file"));
}

TEST_F(ReliableOutboxStoreTest, TheSameJobAgainRevivesItsRowAndAnotherJobUnderItsIdIsRefused)
{
    // Takes the job through one failed attempt, then moves the clock so the revival's updated_at
    // differs from the failure's.
    enqueueCommand(QStringLiteral("c1"));
    store->markSending(QStringLiteral("c1"));
    store->markPermanentFailure(QStringLiteral("c1"), QStringLiteral("HTTP 400"));
    clock.advance(3s);

    enqueueCommand(QStringLiteral("c1"));
    const Row revived = *row(QStringLiteral("c1"));
    EXPECT_EQ(revived.state, QStringLiteral("pending"));
    // Zero is earlier than the current time, so the job is due at once. The attempt count of 1
    // survives the revival, while the error is cleared.
    EXPECT_EQ(revived.nextAttemptAt, 0);
    EXPECT_EQ(revived.lastError, QString());
    EXPECT_EQ(revived.attemptCount, 1);
    EXPECT_EQ(revived.updatedAt, nowMs());
    EXPECT_EQ(rows().size(), 1);

    enqueueFile(QStringLiteral("f1"));
    const QList<Row> before = rows();
    // Each entry is a callable, so its task is created only when the loop reaches it. The four
    // differ from the stored jobs in one respect each: params, session, byte size and kind.
    const std::function<QCoro::Task<void>()> others[] = {
        [&] { return store->enqueueCommand(kStoreAccount, QStringLiteral("reply"), QStringLiteral("c1"),
                                           QStringLiteral("{\"text\":\"other\"}"), kStoreServer, QStringLiteral("s1")); },
        [&] { return store->enqueueCommand(kStoreAccount, QStringLiteral("reply"), QStringLiteral("c1"),
                                           QStringLiteral("{\"text\":\"hi\"}"), kStoreServer, QStringLiteral("s2")); },
        [&] { return store->enqueueFile(kStoreAccount, 6, QStringLiteral("f1"), QStringLiteral("a.png"),
                                        QStringLiteral("ab12"), kStoreServer, QStringLiteral("s1"), QString()); },
        // A file whose identity text happens to be a command's stays apart by
        // its kind.
        [&] { return store->enqueueFile(kStoreAccount, 5, QStringLiteral("c1"), QStringLiteral("a.png"),
                                        QStringLiteral("ab12"), kStoreServer, QStringLiteral("s1"), QString()); },
    };
    for (const auto &enqueue : others)
        EXPECT_EQ(waitForError(enqueue()), QStringLiteral("event_id was reused with different payload"));
    // Compares whole rows, so a refused enqueue that touched even a timestamp would show up here.
    EXPECT_EQ(rows(), before);

    // The account is blank once trimmed, and the refusal comes before a row is written.
    EXPECT_EQ(waitForError(store->enqueueCommand(QStringLiteral("  "), QStringLiteral("reply"), QStringLiteral("c9"),
                                                 QStringLiteral("{}"), kStoreServer, QStringLiteral("s1"))),
              QStringLiteral("authenticated account is required"));
    EXPECT_FALSE(row(QStringLiteral("c9")));
}

TEST_F(ReliableOutboxStoreTest, OpenReturnsJobsLeftSendingToPendingDueAtOnce)
{
    enqueueCommand(QStringLiteral("c1"));
    enqueueCommand(QStringLiteral("c2"));
    store->markSending(QStringLiteral("c1"));
    // This job is already pending with a due time of its own, so it shows that recovery on open
    // resets only jobs left in the sending state.
    store->scheduleRetry(QStringLiteral("c2"), QStringLiteral("timed out"), nowMs() + 60'000);
    store->close();
    clock.advance(10s);

    store = makeStore();
    store->open();
    const Row interrupted = *row(QStringLiteral("c1"));
    EXPECT_EQ(interrupted.state, QStringLiteral("pending"));
    EXPECT_EQ(interrupted.nextAttemptAt, 0);
    EXPECT_EQ(interrupted.updatedAt, nowMs());
    // An interrupted send does not count as an attempt: going back to pending leaves the count at
    // 0.
    EXPECT_EQ(interrupted.attemptCount, 0);
    // The due time is absolute. It was set 60,000 ms ahead and the clock has since moved 10,000
    // ms, so 50,000 ms remain.
    EXPECT_EQ(row(QStringLiteral("c2"))->nextAttemptAt, nowMs() + 50'000);
    EXPECT_EQ(dueIds(nowMs()), QStringList{QStringLiteral("c1")});
}

TEST_F(ReliableOutboxStoreTest, APayloadThatCannotBeOpenedBecomesAPermanentFailureAndIsLeftOut)
{
    // Sealed under a key this installation no longer has.
    MemoryCredentialStore lostCredentials;
    // Separate credentials give this cipher a key of its own, so the fixture's cipher cannot open
    // what it seals.
    LocalCacheCipher lostKey(lostCredentials);
    auto lost = makeStore(&lostKey);
    waitForTask(lost->enqueueCommand(kStoreAccount, QStringLiteral("reply"), QStringLiteral("c1"), QStringLiteral("{}"),
                                     kStoreServer, QStringLiteral("s1")));
    lost.reset();
    // Makes c1 the older job, so it would be handed out first if its payload could be opened.
    clock.advance(1s);
    enqueueCommand(QStringLiteral("c2"));

    // Asking for due jobs is what detects the unreadable payload and records the failure, so the
    // row must be read after this call.
    EXPECT_EQ(dueIds(nowMs()), QStringList{QStringLiteral("c2")});
    const Row failed = *row(QStringLiteral("c1"));
    EXPECT_EQ(failed.state, QStringLiteral("permanent_failure"));
    EXPECT_EQ(failed.lastError, QStringLiteral("local outbox payload cannot be decrypted"));
    EXPECT_EQ(failed.attemptCount, 1);
}

TEST_F(ReliableOutboxStoreTest, DueJobsAreTheAccountsAndServersCommandsFirstThenOldestAtMostTwenty)
{
    // The files are queued before the commands and are therefore older, so commands can only come
    // first because of their kind. The 1 ms steps give every job in these two loops its own
    // creation time.
    for (int i = 0; i < 15; ++i) {
        enqueueFile(QStringLiteral("f%1").arg(i, 2, 10, QLatin1Char('0')));
        clock.advance(1ms);
    }
    for (int i = 0; i < 10; ++i) {
        enqueueCommand(QStringLiteral("c%1").arg(i));
        clock.advance(1ms);
    }
    // The next four jobs must each be left out for a different reason: another account, another
    // server, a due time still ahead, and a send already under way.
    enqueueCommand(QStringLiteral("other-account"), QStringLiteral("{}"), QStringLiteral("s1"),
                   QStringLiteral("someone@example.com"));
    enqueueCommand(QStringLiteral("other-server"), QStringLiteral("{}"), QStringLiteral("s1"), kStoreAccount,
                   QStringLiteral("https://elsewhere.example"));
    enqueueCommand(QStringLiteral("later"));
    store->scheduleRetry(QStringLiteral("later"), QStringLiteral("HTTP 503"), nowMs() + 1000);
    enqueueCommand(QStringLiteral("sending"));
    store->markSending(QStringLiteral("sending"));

    QStringList expected;
    for (int i = 0; i < 10; ++i)
        expected << QStringLiteral("c%1").arg(i);
    // Ten commands leave room for ten files under the limit of twenty, so f00 to f09 are returned
    // and f10 to f14 wait for a later call.
    for (int i = 0; i < 10; ++i)
        expected << QStringLiteral("f%1").arg(i, 2, 10, QLatin1Char('0'));
    // The server address is compared without its trailing slashes.
    EXPECT_EQ(dueIds(nowMs(), QStringLiteral(" PERSON@example.com "), QStringLiteral("https://cloud.example//")),
              expected);
    EXPECT_EQ(dueIds(nowMs(), QStringLiteral("someone@example.com")), QStringList{QStringLiteral("other-account")});
    // An empty account matches nothing; it does not act as a wildcard.
    EXPECT_EQ(dueIds(nowMs(), QString()), QStringList());

    const QList<ReliableOutboxJob> files = waitForTask(store->dueJobs(kStoreAccount, nowMs(), kStoreServer));
    // Indexes 0 to 9 are the commands, so index 10 is the first file.
    const ReliableOutboxJob &file = files.at(10);
    EXPECT_EQ(file.kind, ReliableOutboxKind::file);
    EXPECT_EQ(file.payload, QStringLiteral("{}"));
    EXPECT_EQ(file.stagedPath, QStringLiteral("/staged/a.png"));
    EXPECT_EQ(file.fileName, QStringLiteral("a.png"));
    EXPECT_EQ(file.byteSize, 5);
    EXPECT_EQ(file.fileSha256, QStringLiteral("ab12"));
    EXPECT_EQ(file.sender, QStringLiteral("mobile"));
}

TEST_F(ReliableOutboxStoreTest, RetriesCountAttemptsAndKeepTheirErrorCutOnACodePoint)
{
    enqueueCommand(QStringLiteral("c1"));
    const QString emoji = QStringLiteral("\U0001F600");
    // Trimming removes the two spaces and leaves 999 + 2 = 1001 UTF-16 units, because the emoji is
    // a surrogate pair. A cut at 1000 would split the pair, so the whole emoji goes and 999 units
    // remain.
    store->scheduleRetry(QStringLiteral("c1"), QStringLiteral("  ") + QString(999, QLatin1Char('x')) + emoji,
                         nowMs() + 1000);
    Row retried = *row(QStringLiteral("c1"));
    EXPECT_EQ(retried.state, QStringLiteral("pending"));
    EXPECT_EQ(retried.attemptCount, 1);
    EXPECT_EQ(retried.nextAttemptAt, nowMs() + 1000);
    EXPECT_EQ(retried.lastError, QString(999, QLatin1Char('x')));

    // Here 998 + 2 fills the 1000 units exactly, so the emoji stays and only the "z" is dropped.
    store->markPermanentFailure(QStringLiteral("c1"), QString(998, QLatin1Char('y')) + emoji + QStringLiteral("z"));
    retried = *row(QStringLiteral("c1"));
    EXPECT_EQ(retried.state, QStringLiteral("permanent_failure"));
    // Scheduling a retry and marking a permanent failure each add one attempt.
    EXPECT_EQ(retried.attemptCount, 2);
    EXPECT_EQ(retried.lastError, QString(998, QLatin1Char('y')) + emoji);

    store->removeCommitted(QStringLiteral("c1"));
    EXPECT_TRUE(rows().isEmpty());
}

namespace {

// An upload id and a file name as the caller gives them, in UTF-8, and the file name expected on
// disk.
struct StagedPathCase {
    const char *uploadId;
    const char *fileName;
    const char *stagedName;
};

class ReliableOutboxStagedPath : public ::testing::TestWithParam<StagedPathCase>, public OutboxFixture {};

} // namespace

TEST_P(ReliableOutboxStagedPath, StaysInTheFilesFolderWithACleanIdAndExtension)
{
    auto store = makeStore();
    const QString path = store->createStagedFilePath(QString::fromUtf8(GetParam().uploadId),
                                                     QString::fromUtf8(GetParam().fileName));
    const QString folder = QFileInfo(databasePath()).absolutePath() + QStringLiteral("/files");
    // Asking for a path also creates the folder, so a caller can write the file straight away.
    EXPECT_TRUE(QFileInfo(folder).isDir());
    EXPECT_EQ(QFileInfo(path).absolutePath(), folder);
    EXPECT_EQ(QFileInfo(path).fileName(), QString::fromUtf8(GetParam().stagedName));
}

// In an id, each character outside the accepted set becomes one underscore, so "../.." gives five.
// An extension loses such characters instead: "x./../../evil" gives "evil", and one with nothing
// left is dropped together with its dot. It is also cut to 16 characters, so the long alphabet
// ends at "p".
INSTANTIATE_TEST_SUITE_P(
    Cases, ReliableOutboxStagedPath,
    ::testing::Values(StagedPathCase{"up-1_A", "photo.PNG", "up-1_A.PNG"},
                      StagedPathCase{"a/b c\\d", "notes.txt", "a_b_c_d.txt"},
                      StagedPathCase{"../..", "x", "_____"},
                      StagedPathCase{"u", "x./../../evil", "u.evil"},
                      StagedPathCase{"u", "x.a/../../../b", "u.b"},
                      StagedPathCase{"u", "archive.tar.gz", "u.gz"},
                      StagedPathCase{"u", "trailing.", "u"},
                      StagedPathCase{"u", "x.\xc3\xa4\xc3\xb6", "u"},
                      StagedPathCase{"u", "x.abcdefghijklmnopqrstuvwxyz", "u.abcdefghijklmnop"},
                      StagedPathCase{"\xe6\x96\x87", "f.md", "_.md"}));

TEST_F(ReliableOutboxStoreTest, AnEmptyUploadIdHasNoStagedPath)
{
    // An empty id would leave no name to tell one upload's copy from another's, so it is refused
    // with an exception.
    EXPECT_THROW(store->createStagedFilePath(QString(), QStringLiteral("a.png")), ArgumentError);
}

TEST_F(ReliableOutboxStoreTest, TheFirstOpenDeletesTheStagedFilesNoRowOwnsAndNothingElse)
{
    const QString files = QFileInfo(databasePath()).absolutePath() + QStringLiteral("/files");
    const QString queued = store->createStagedFilePath(QStringLiteral("up-1"), QStringLiteral("a.png"));
    const QString failed = store->createStagedFilePath(QStringLiteral("up-2"), QStringLiteral("b.png"));
    for (const QString &owned : {queued, failed}) {
        QFile file(owned);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("bytes") == 5);
        // The base name, "up-1" or "up-2", serves as the event id, and the row records the full
        // path that marks the file as owned.
        waitForTask(store->enqueueFile(kStoreAccount, 5, QFileInfo(owned).completeBaseName(), QStringLiteral("a.png"),
                                       QStringLiteral("ab12"), kStoreServer, QStringLiteral("s1"), owned));
    }
    // A permanently failed row still owns its copy, so up-2.png has to survive the cleanup.
    store->markPermanentFailure(QStringLiteral("up-2"), QStringLiteral("refused"));
    // What processes that ended half-way left: a copy being made, a copy
    // whose row was never written, one whose row was committed, the copy
    // of a queued file that was being made again.
    const QStringList orphans{files + QStringLiteral("/up-3.txt.copying"), files + QStringLiteral("/up-4.txt"),
                              files + QStringLiteral("/up-5"), queued + QStringLiteral(".copying")};
    for (const QString &orphan : orphans) {
        QFile file(orphan);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    store->close();

    // A later open of the same store leaves them: a send of this process
    // may be staging one right then.
    store->open();
    // The enqueues above had already opened this store once, so the open just made is not its
    // first and must not clean up.
    for (const QString &orphan : orphans)
        EXPECT_TRUE(QFileInfo::exists(orphan)) << orphan.toStdString();
    store.reset();

    // A new store object stands for a new process: its first open is the one that removes the
    // orphans.
    store = makeStore();
    store->open();
    // Hidden files are listed too, so a leftover with a dot name would not escape the comparison.
    QStringList left = QDir(files).entryList(QDir::Files | QDir::Hidden);
    left.sort();
    EXPECT_EQ(left, (QStringList{QStringLiteral("up-1.png"), QStringLiteral("up-2.png")}));
    EXPECT_EQ(rows().size(), 2);
}
