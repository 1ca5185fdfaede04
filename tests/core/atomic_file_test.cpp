#include "core/atomic_file.h"
#include "core/errors.h"

#include "support/crash_point_run.h"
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

TEST(AtomicFileTest, ADiskThatFillsUpFailsTheWriteWithItsReasonAndKeepsTheOldContent)
{
    // A write the toolkit buffers (small) and one it hands on at once
    // (large), each cut off in its middle.
    for (const int size : {1000, 1 << 20}) {
        SCOPED_TRACE(size);
        TempDir dir;
        dir.write(QStringLiteral("state.json"), "old");
        const CrashPointRun full = runCrashPointChild(
            {QStringLiteral("write-file"), dir.filePath(QStringLiteral("state.json")), QString::number(size)},
            {.diskFullAfterBytes = size / 2});
        ASSERT_TRUE(full.failure()) << "reported success on a full disk: " << full.transcript();
        EXPECT_TRUE(full.failure()->endsWith(QStringLiteral("No space left on device"))) << full.transcript();
        EXPECT_EQ(dir.read(QStringLiteral("state.json")), QByteArray("old"));
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("state.json")});
    }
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

namespace {

// Thrown where the simulated process dies.
struct Crashed {};

// The disk's own steps until the chosen one: from there on the process is
// "dead" and every step throws instead of running, so nothing the writer does
// on its way out (putting files back, removing the temporary) reaches the disk.
class CrashingFileOperations final : public atomic_file::FileOperations {
public:
    explicit CrashingFileOperations(int stepsBeforeCrash) : m_stepsLeft(stepsBeforeCrash) {}

    void write(const QString &path, const QByteArray &data) override
    {
        step();
        system().write(path, data);
    }
    bool exists(const QString &path) override
    {
        if (m_stepsLeft < 0)
            throw Crashed{};
        return system().exists(path);
    }
    void remove(const QString &path) override
    {
        step();
        system().remove(path);
    }
    void rename(const QString &from, const QString &to) override
    {
        step();
        system().rename(from, to);
    }

private:
    void step()
    {
        if (m_stepsLeft-- <= 0)
            throw Crashed{};
    }

    int m_stepsLeft;
};

// Runs the write with a crash before its step number `crashAt`; true when
// the write got that far and crashed, false when it finished first.
bool writeCrashingAt(const QString &path, const QByteArray &data, int crashAt)
{
    CrashingFileOperations operations(crashAt);
    try {
        atomic_file::writeWithBackup(path, data, {}, operations);
    } catch (const Crashed &) {
        return true;
    }
    return false;
}

} // namespace

TEST(AtomicFileTest, TwoCrashesInARowAtAnyStepLeaveTheOldOrTheNewContent)
{
    // With and without a first version on disk; every pair of crash points
    // of two consecutive writes, then one write that runs to the end.
    for (const bool startsWithAFile : {false, true}) {
        for (int first = 0;; ++first) {
            bool firstCrashed = false;
            for (int second = 0;; ++second) {
                TempDir dir;
                const QString path = dir.filePath(QStringLiteral("current.json"));
                if (startsWithAFile)
                    atomic_file::writeWithBackup(path, "v1");
                const std::optional<QByteArray> before = atomic_file::readWithBackup(path);

                firstCrashed = writeCrashingAt(path, "v2", first);
                const std::optional<QByteArray> afterFirst = atomic_file::readWithBackup(path);
                const std::string where = "a file at the start: " + std::to_string(startsWithAFile)
                    + ", first crash at step " + std::to_string(first) + ", second at step " + std::to_string(second);
                EXPECT_TRUE(afterFirst == before || afterFirst == QByteArray("v2")) << where;
                if (!firstCrashed) {
                    EXPECT_EQ(afterFirst, QByteArray("v2")) << where;
                }

                const bool secondCrashed = writeCrashingAt(path, "v3", second);
                const std::optional<QByteArray> afterSecond = atomic_file::readWithBackup(path);
                EXPECT_TRUE(afterSecond == afterFirst || afterSecond == QByteArray("v3")) << where;

                // The next write repairs whatever the crashes left.
                atomic_file::writeWithBackup(path, "v4");
                EXPECT_EQ(atomic_file::readWithBackup(path), QByteArray("v4")) << where;
                EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
                          QStringList{QStringLiteral("current.json")})
                    << where;
                if (!secondCrashed)
                    break;
            }
            if (!firstCrashed)
                break;
        }
    }
}
