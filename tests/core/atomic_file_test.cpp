#include "core/atomic_file.h"
#include "core/errors.h"

#include "support/temp_dir.h"

#include <QtCore/QDir>

#include <gtest/gtest.h>

TEST(AtomicFileTest, WritesIntoNewFoldersAndReplacesWithoutLeftovers)
{
    TempDir dir;
    const QString path = dir.filePath(QStringLiteral("a/b/state.json"));
    atomic_file::write(path, "one");
    atomic_file::write(path, "two");
    EXPECT_EQ(dir.read(QStringLiteral("a/b/state.json")), QByteArray("two"));
    EXPECT_EQ(QDir(dir.filePath(QStringLiteral("a/b"))).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("state.json")});
}

TEST(AtomicFileTest, FailureRaisesAndLeavesTheTargetAlone)
{
    TempDir dir;
    // A folder where the file should be: the rename cannot replace it.
    dir.write(QStringLiteral("target/keep"), "x");
    EXPECT_THROW(atomic_file::write(dir.filePath(QStringLiteral("target")), "data"), FileSystemError);
    EXPECT_EQ(dir.read(QStringLiteral("target/keep")), QByteArray("x"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{});
}

TEST(AtomicFileTest, BackupSwapKeepsAReadableFileAndCleansUp)
{
    TempDir dir;
    const QString path = dir.filePath(QStringLiteral("current.json"));
    atomic_file::writeWithBackup(path, "v1");
    atomic_file::writeWithBackup(path, "v2", path + QStringLiteral(".123.tmp"));
    EXPECT_EQ(dir.read(QStringLiteral("current.json")), QByteArray("v2"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("current.json")});
}

TEST(AtomicFileTest, ReaderFallsBackToTheBackup)
{
    TempDir dir;
    const QString path = dir.filePath(QStringLiteral("current.json"));
    const auto accept = [](const QByteArray &content) { return content.startsWith("{"); };

    dir.write(QStringLiteral("current.json.bak"), "{backup}");
    EXPECT_EQ(atomic_file::readWithBackup(path, accept), QByteArray("{backup}")); // main file missing

    dir.write(QStringLiteral("current.json"), "corrupt");
    EXPECT_EQ(atomic_file::readWithBackup(path, accept), QByteArray("{backup}")); // main file rejected

    dir.write(QStringLiteral("current.json"), "{main}");
    EXPECT_EQ(atomic_file::readWithBackup(path, accept), QByteArray("{main}"));

    EXPECT_EQ(atomic_file::readWithBackup(dir.filePath(QStringLiteral("none.json")), accept), std::nullopt);
}
