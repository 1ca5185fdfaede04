/*
 * Runs the archive that writes each reply into a Markdown file of its own below data/replies, on a
 * real temporary folder. The helpers make an entry, run the archive task to its end and list the
 * files on disk, so names and contents are what the tests compare. Expected names are built with
 * the service's own static functions, and the first test pins the timestamp and the token to
 * values worked out apart from them. Services given the same ReplyArchiveFolders share one
 * numbering, and a new one stands for a restart.
 */
#include "services/chat/reply_archive_service.h"

#include "core/errors.h"
#include "core/sha256.h"
#include "core/virtual_clock.h"

#include "support/event_loop.h"
#include "support/temp_dir.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

namespace {

// One fixed time for the entries, so that a file's name can be worked out in advance. The result
// is dereferenced at once, so the fields must form a valid time.
DateTime archivedReplyTime(int millisecond = 89)
{
    return *DateTime::fromFields(2025, 3, 4, 5, 6, 7, millisecond);
}

ReplyArchiveEntry archivedReply(const QString &turnId, const QString &text = QStringLiteral("Done."))
{
    return {QStringLiteral("s1"), turnId, text, archivedReplyTime()};
}

class ReplyArchiveServiceTest : public ::testing::Test {
protected:
    QString archiveFolder() const { return QDir(dir.path()).filePath(QStringLiteral("data/replies")); }
    // The archived files, relative to the archive folder, sorted.
    QStringList archived() const
    {
        // Paths begin with the zero-padded range and label, so sorting them as text also sorts
        // them by number.
        QStringList files;
        QDirIterator it(archiveFolder(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << QDir(archiveFolder()).relativeFilePath(it.next());
        files.sort();
        return files;
    }
    // Gives for example 000001-000100/000001_20250304_050607_089_, then the token and .md. The
    // range is not derived from the sequence: a caller past 100 must pass it.
    QString fileFor(qint64 sequence, const QString &turnId, const QString &range = QStringLiteral("000001-000100"))
    {
        return range + QLatin1Char('/') + ReplyArchiveService::sequenceLabel(sequence) + QStringLiteral("_")
               + ReplyArchiveService::timestamp(archivedReplyTime()) + QLatin1Char('_')
               + ReplyArchiveService::turnToken(QStringLiteral("s1"), turnId) + QStringLiteral(".md");
    }
    // False means that the service archived nothing and gave no record. A failed write throws from
    // here instead, and a turn archived earlier still counts as true.
    bool archive(ReplyArchiveService &service, const ReplyArchiveEntry &entry)
    {
        return waitForTask(service.archive(entry)).has_value();
    }

    // Members are built in this order, and the service needs the three before it.
    TempDir dir;
    VirtualClock clock;
    ReplyArchiveFolders folders{clock};
    ReplyArchiveService service{dir.path(), folders};
};

} // namespace

TEST_F(ReplyArchiveServiceTest, NamesFilesByLabelLocalTimeAndTurnInRangesOfAHundred)
{
    EXPECT_EQ(ReplyArchiveService::timestamp(archivedReplyTime(9)), QStringLiteral("20250304_050607_009"));
    // The length is given because the literal holds a zero byte between the ids: 2 + 1 + 2 = 5.
    // Without it the array would end after "s1".
    EXPECT_EQ(ReplyArchiveService::turnToken(QStringLiteral("s1"), QStringLiteral("t1")),
              sha256Hex(QByteArray("s1\0t1", 5)).left(24));
    // 101 is the smallest count that reaches the second range.
    for (int i = 1; i <= 101; ++i)
        ASSERT_TRUE(archive(service, archivedReply(QStringLiteral("t%1").arg(i), QStringLiteral("Reply %1\r\n").arg(i))));
    const QStringList files = archived();
    ASSERT_EQ(files.size(), 101);
    EXPECT_EQ(files.first(), fileFor(1, QStringLiteral("t1")));
    EXPECT_EQ(files.at(99), fileFor(100, QStringLiteral("t100")));
    EXPECT_EQ(files.last(), fileFor(101, QStringLiteral("t101"), QStringLiteral("000101-000200")));
    EXPECT_EQ(dir.read(QStringLiteral("data/replies/") + files.last()), QByteArray("Reply 101\n"));
}

TEST_F(ReplyArchiveServiceTest, ArchivesATurnOnceAndAgainOnlyWhenItsFileIsGone)
{
    // The blanks around the id are dropped before the token is made, so the next call is for the
    // same turn.
    EXPECT_TRUE(archive(service, archivedReply(QStringLiteral(" t1 "))));
    EXPECT_TRUE(archive(service, archivedReply(QStringLiteral("t1"), QStringLiteral("Another text"))));
    EXPECT_EQ(archived(), QStringList{fileFor(1, QStringLiteral("t1"))});

    // The number of a removed file is not given out again: the turn comes back as 2.
    QFile::remove(QDir(archiveFolder()).filePath(fileFor(1, QStringLiteral("t1"))));
    EXPECT_TRUE(archive(service, archivedReply(QStringLiteral("t1"))));
    EXPECT_EQ(archived(), QStringList{fileFor(2, QStringLiteral("t1"))});
}

TEST_F(ReplyArchiveServiceTest, ArchivesNothingForABlankRootIdOrReply)
{
    ReplyArchiveService disabled(QStringLiteral("  "), folders);
    EXPECT_FALSE(archive(disabled, archivedReply(QStringLiteral("t1"))));
    EXPECT_FALSE(archive(service, {QStringLiteral(" "), QStringLiteral("t1"), QStringLiteral("x"), archivedReplyTime()}));
    EXPECT_FALSE(archive(service, archivedReply(QStringLiteral(" "))));
    // The reply is nothing but a closed code block, which leaves no text to archive.
    EXPECT_FALSE(archive(service, archivedReply(QStringLiteral("t1"), QStringLiteral("```sh\nls\n```"))));
    EXPECT_FALSE(QFileInfo::exists(QDir(dir.path()).filePath(QStringLiteral("data"))));
}

TEST_F(ReplyArchiveServiceTest, AfterARestartNumbersContinueAfterTheHighestLabelAndForeignFilesDoNotCount)
{
    // A real token, so that the file below counts as the archived reply of turn "old".
    const QString token = ReplyArchiveService::turnToken(QStringLiteral("s1"), QStringLiteral("old"));
    dir.write(QStringLiteral("data/replies/000001-000100/000007_20240101_101010_000_") + token
                  + QStringLiteral(".md"),
              "old\n");
    // Each name departs from the pattern, by a missing part, the extension, the token's case, a
    // two-digit millisecond field or the number zero. If one of the first four counted, the next
    // number would be 91 or more, not 8.
    const QString foreign[] = {
        QStringLiteral("000001-000100/000090_notes.md"),
        QStringLiteral("000001-000100/000091_20240101_101010_000_") + token + QStringLiteral(".txt"),
        QStringLiteral("000001-000100/000092_20240101_101010_000_") + token.toUpper() + QStringLiteral(".md"),
        QStringLiteral("elsewhere/000093_20240101_101010_00_") + token + QStringLiteral(".md"),
        QStringLiteral("000000_20240101_101010_000_") + QString(24, QLatin1Char('a')) + QStringLiteral(".md"),
    };
    for (const QString &name : foreign)
        dir.write(QStringLiteral("data/replies/") + name, "foreign");

    ReplyArchiveFolders restarted(clock);
    ReplyArchiveService again(dir.path(), restarted);
    // This turn is found on disk under 7 and writes nothing, so "new" gets 8.
    EXPECT_TRUE(archive(again, archivedReply(QStringLiteral("old"))));
    EXPECT_TRUE(archive(again, archivedReply(QStringLiteral("new"))));
    EXPECT_TRUE(archived().contains(fileFor(8, QStringLiteral("new"))));
    EXPECT_EQ(archived().size(), 1 + int(std::size(foreign)) + 1);
}

TEST_F(ReplyArchiveServiceTest, ServicesOnOneRootShareOneSequence)
{
    // Another spelling of the same folder must lead to the same sequence.
    ReplyArchiveService other(dir.path() + QStringLiteral("/./"), folders);
    QList<std::shared_ptr<detail::TaskOutcome<std::optional<ReplyArchiveRecord>>>> writes;
    for (int i = 0; i < 10; ++i) {
        // The tasks are started without waiting, so the twenty writes overlap.
        writes << startTask(service.archive(archivedReply(QStringLiteral("a%1").arg(i))));
        writes << startTask(other.archive(archivedReply(QStringLiteral("b%1").arg(i))));
    }
    ASSERT_TRUE(waitUntil([&] { return std::all_of(writes.begin(), writes.end(), [](auto &w) { return w->done; }); }));
    QStringList labels;
    for (const QString &file : archived())
        labels << QFileInfo(file).fileName().left(6);
    QStringList expected;
    for (int i = 1; i <= 20; ++i)
        expected << ReplyArchiveService::sequenceLabel(i);
    // No gap and no duplicate; which reply got which number is left open.
    EXPECT_EQ(labels, expected);
}

TEST_F(ReplyArchiveServiceTest, AFailedWriteReachesTheCallerAndTheNextWriteGoesOn)
{
    // A folder where the reply's file would go makes the rename fail.
    QDir().mkpath(QDir(archiveFolder()).filePath(fileFor(1, QStringLiteral("t1"))));
    EXPECT_THROW(waitForTask(service.archive(archivedReply(QStringLiteral("t1")))), FileSystemError);
    EXPECT_TRUE(archive(service, archivedReply(QStringLiteral("t2"))));
    // The failed write has used up number 1.
    EXPECT_TRUE(QFileInfo(QDir(archiveFolder()).filePath(fileFor(2, QStringLiteral("t2")))).isFile());
    QDirIterator temporary(archiveFolder(), {QStringLiteral("*.tmp")}, QDir::Files, QDirIterator::Subdirectories);
    EXPECT_FALSE(temporary.hasNext());
}

TEST_F(ReplyArchiveServiceTest, AFailedLoadOfTheFolderIsTriedAgainByTheNextWrite)
{
    int listings = 0;
    ReplyArchiveFolders flaky(clock, [&](const QString &) -> QStringList {
        if (++listings == 1)
            throw FileSystemError(QStringLiteral("Cannot list"), QString());
        return {};
    });
    ReplyArchiveService archiveService(dir.path(), flaky);
    dir.write(QStringLiteral("data/replies/readme.txt"), "x");
    EXPECT_THROW(waitForTask(archiveService.archive(archivedReply(QStringLiteral("t1")))), FileSystemError);
    EXPECT_TRUE(archive(archiveService, archivedReply(QStringLiteral("t1"))));
    // The failed load was not kept, so the second write listed again, and it had cost no number.
    EXPECT_EQ(listings, 2);
    EXPECT_TRUE(archived().contains(fileFor(1, QStringLiteral("t1"))));
}

TEST(ReplyArchiveSessionRoot, UsesASafeSessionIdAsItIsAndHashesAnyOther)
{
    EXPECT_EQ(ReplyArchiveService::sessionRoot(QStringLiteral("/data/Kelvra"), QStringLiteral("sess-1")),
              QStringLiteral("/data/Kelvra/sessions/sess-1"));
    // Used as it is, this id would climb out of the sessions folder; its hash is a single plain
    // segment.
    EXPECT_EQ(ReplyArchiveService::sessionRoot(QStringLiteral("/data/Kelvra"), QStringLiteral("../../etc")),
              QStringLiteral("/data/Kelvra/sessions/") + sha256Hex("../../etc"));
}
