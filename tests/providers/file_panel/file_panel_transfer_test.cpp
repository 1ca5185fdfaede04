/*
 * Checks three ways a file can reach its final name: reserving a free name through a callback that
 * is asked again after a collision, writing to a ".part" neighbour that commit() moves into place,
 * and copying into a name that must not be taken yet. The tests work on the real file system
 * inside a temporary directory, with real links where a link matters. Besides the result they read
 * back the bystander files, because a wrong open or rename would show up there first.
 */
#include "providers/file_panel/file_panel_transfer.h"

#include "core/errors.h"

#include "support/event_loop.h"
#include "support/temp_dir.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

namespace {

// Asks like the automatic download folder does: the first name where
// nothing is, links counted.
std::optional<QString> firstFreeIn(const TempDir &temp, const QStringList &candidates)
{
    for (const QString &name : candidates) {
        const QFileInfo info(temp.filePath(name));
        // exists() follows links, so a dangling link looks absent to it. The isSymLink() check is
        // what keeps such a name from being handed out as free.
        if (!info.exists() && !info.isSymLink())
            return temp.filePath(name);
    }
    return std::nullopt;
}

TEST(FilePanelReserve, TakesTheNextCandidateWhenANameIsTakenMeanwhile)
{
    TempDir temp;
    temp.write(QStringLiteral("report.txt"), "old");
    const QStringList candidates{QStringLiteral("report.txt"), QStringLiteral("report (2).txt"),
                                 QStringLiteral("report (3).txt")};
    int asks = 0;
    // The first answer is raced: something appears at it before the
    // reservation, and the panel must ask again instead of replacing it.
    const auto ask = [&]() -> std::optional<QString> {
        const std::optional<QString> free = firstFreeIn(temp, candidates);
        // The answer is computed before the file is planted, so ask 1 returns "report (2).txt"
        // although it is taken by then. Ask 2 finds two names in use and returns "report (3).txt".
        if (++asks == 1 && free)
            temp.write(QFileInfo(*free).fileName(), "raced");
        return free;
    };
    const std::optional<QString> reserved = reserveFilePanelTarget(ask);
    ASSERT_TRUE(reserved);
    EXPECT_EQ(QFileInfo(*reserved).fileName(), QStringLiteral("report (3).txt"));
    EXPECT_EQ(temp.read(QStringLiteral("report (2).txt")), QByteArray("raced"));
    EXPECT_EQ(temp.read(QStringLiteral("report.txt")), QByteArray("old"));
    EXPECT_EQ(asks, 2);
    // An asker that has no name left ends the reservation with an empty result instead of being
    // asked forever.
    EXPECT_FALSE(reserveFilePanelTarget([] { return std::optional<QString>(); }));
}

TEST(FilePanelPartFile, NeverWritesThroughALinkPlantedAtThePartName)
{
    TempDir temp;
    temp.write(QStringLiteral("victim.txt"), "keep");
    const QString target = temp.filePath(QStringLiteral("out.bin"));
    // With the link at out.bin.part, a plain open for writing would go through it and empty
    // victim.txt.
    ASSERT_TRUE(QFile::link(temp.filePath(QStringLiteral("victim.txt")), target + QStringLiteral(".part")));
    {
        FilePanelPartFile part(target);
        part.file().write("fresh");
        part.commit();
    }
    EXPECT_EQ(temp.read(QStringLiteral("victim.txt")), QByteArray("keep"));
    EXPECT_EQ(temp.read(QStringLiteral("out.bin")), QByteArray("fresh"));
    EXPECT_FALSE(QFileInfo(target + QStringLiteral(".part")).isSymLink());
    EXPECT_FALSE(QFileInfo::exists(target + QStringLiteral(".part")));

    // Abandoned: the part goes, an older target stays.
    {
        // Leaving this scope without commit() is what abandons the part, so the checks have to
        // come after the closing brace.
        FilePanelPartFile part(target);
        part.file().write("half");
    }
    EXPECT_EQ(temp.read(QStringLiteral("out.bin")), QByteArray("fresh"));
    EXPECT_FALSE(QFileInfo::exists(target + QStringLiteral(".part")));
}

struct NewCopyCase {
    const char *name;
    // What is at the target before: "", "file", "dangling-link", "link".
    const char *before;
    bool copied;
};

class FilePanelNewCopy : public ::testing::TestWithParam<NewCopyCase> {};

TEST_P(FilePanelNewCopy, CreatesExclusivelyWithoutFollowingLinks)
{
    const NewCopyCase &row = GetParam();
    TempDir temp;
    // Three whole chunks plus 7 bytes make the copy loop and end on a short read; an exact
    // multiple would hide a lost tail.
    const QString source = temp.write(QStringLiteral("picked.bin"), QByteArray(3 * int(kFilePanelCopyChunk) + 7, 'x'));
    temp.write(QStringLiteral("elsewhere/existing.txt"), "keep");
    QDir().mkpath(temp.filePath(QStringLiteral("ws")));
    const QString target = temp.filePath(QStringLiteral("ws/") + QString::fromUtf8(row.name));
    const QString before = QString::fromUtf8(row.before);
    if (before == QLatin1String("file")) {
        temp.write(QStringLiteral("ws/") + QString::fromUtf8(row.name), "keep");
    } else if (before == QLatin1String("dangling-link")) {
        // The link's destination does not exist, so a create that follows links would succeed and
        // make elsewhere/new.txt.
        ASSERT_TRUE(QFile::link(temp.filePath(QStringLiteral("elsewhere/new.txt")), target));
    } else if (before == QLatin1String("link")) {
        ASSERT_TRUE(QFile::link(temp.filePath(QStringLiteral("elsewhere/existing.txt")), target));
    }

    EXPECT_EQ(waitForTask(copyIntoNewFile(source, target)), row.copied);
    if (row.copied) {
        EXPECT_EQ(QFileInfo(target).size(), 3 * kFilePanelCopyChunk + 7);
    }
    EXPECT_FALSE(QFileInfo::exists(temp.filePath(QStringLiteral("elsewhere/new.txt"))));
    EXPECT_EQ(temp.read(QStringLiteral("elsewhere/existing.txt")), QByteArray("keep"));
}

INSTANTIATE_TEST_SUITE_P(Rows, FilePanelNewCopy,
                         ::testing::Values(NewCopyCase{"a.bin", "", true}, NewCopyCase{"a.bin", "file", false},
                                           NewCopyCase{"a.bin", "dangling-link", false},
                                           NewCopyCase{"a.bin", "link", false}));

TEST(FilePanelNewCopy, AFailedCopyLeavesNoHalfFile)
{
    TempDir temp;
    QDir().mkpath(temp.filePath(QStringLiteral("ws")));
    const QString target = temp.filePath(QStringLiteral("ws/a.bin"));
    // The folder for the target exists, so the missing source is what makes the copy fail.
    EXPECT_NE(waitForError(copyIntoNewFile(temp.filePath(QStringLiteral("missing.bin")), target)), std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(target));
}

} // namespace
