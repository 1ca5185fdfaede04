/*
 * Checks that makeUserOnlyFolder leaves a folder with mode 0700, whether it makes the folder or
 * finds it there. It returns an error code, so EXPECT_FALSE stands for success and EXPECT_TRUE for
 * some error.
 */
#include "platform/user_only_folder.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

mode_t modeOf(const QString &path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.toUtf8().constData(), &info), 0) << path.toStdString();
    // Drops the file type but keeps the setuid, setgid and sticky bits, so a stray one also fails
    // a comparison with 0700.
    return info.st_mode & 07777;
}

std::filesystem::path native(const QString &path)
{
    return std::filesystem::path(path.toStdString());
}

} // namespace

TEST(UserOnlyFolderTest, CreatesMissingFoldersForTheUserAlone)
{
    TempDir dir;
    const mode_t parentBefore = modeOf(dir.path());
    const QString leaf = dir.filePath(QStringLiteral("a/b/c"));

    EXPECT_FALSE(makeUserOnlyFolder(native(leaf)));

    EXPECT_EQ(modeOf(dir.filePath(QStringLiteral("a"))), mode_t(0700));
    EXPECT_EQ(modeOf(dir.filePath(QStringLiteral("a/b"))), mode_t(0700));
    EXPECT_EQ(modeOf(leaf), mode_t(0700));
    EXPECT_EQ(modeOf(dir.path()), parentBefore) << "a folder that existed keeps its access";
}

TEST(UserOnlyFolderTest, NarrowsAnExistingFolderAndIgnoresTheUmask)
{
    TempDir dir;
    const QString existing = dir.filePath(QStringLiteral("open"));
    // The umask cuts the mode given to mkdir, for example 0777 to 0755 under 022, so the chmod
    // after it is what really opens the folder.
    ASSERT_EQ(::mkdir(existing.toUtf8().constData(), 0777), 0);
    ::chmod(existing.toUtf8().constData(), 0777);
    // With no umask to narrow it, the new folder gets 0700 only if the function asks for it. The
    // mask belongs to the whole process, so it is put back before the modes are checked.
    const mode_t previousMask = ::umask(0);

    EXPECT_FALSE(makeUserOnlyFolder(native(existing)));
    EXPECT_FALSE(makeUserOnlyFolder(native(dir.filePath(QStringLiteral("fresh/")))));
    ::umask(previousMask);

    EXPECT_EQ(modeOf(existing), mode_t(0700));
    EXPECT_EQ(modeOf(dir.filePath(QStringLiteral("fresh"))), mode_t(0700));
}

TEST(UserOnlyFolderTest, ReportsWhyAFolderCannotBeMade)
{
    TempDir dir;
    const QString file = dir.write(QStringLiteral("plain"), "not a folder");
    // Only the plain file has a fixed error; the path below it and the empty path just need some
    // error.
    EXPECT_EQ(makeUserOnlyFolder(native(file)), std::make_error_code(std::errc::not_a_directory));
    EXPECT_TRUE(makeUserOnlyFolder(native(file + QStringLiteral("/below"))));
    EXPECT_TRUE(makeUserOnlyFolder(std::filesystem::path()));
}
