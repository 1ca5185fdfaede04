/*
 * Exercises a file lock keyed by a folder and a number, using real files and permissions in
 * temporary folders. An attempt hands back an object whatever happens: its outcome tells acquired,
 * held by another and unavailable apart, and its error text gives the reason for a failure.
 * candidateFolders picks where a lock may live, and acquireFirst works through such a list in
 * order. The tests rely on POSIX calls for modes and user ids.
 */
#include "services/desktop/single_instance_lock.h"

#include "support/temp_dir.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(SingleInstanceLockTest, OneHolderAtATimeWhoseEndFreesIt)
{
    TempDir folder;
    const QString file = folder.filePath(SingleInstanceLock::fileName(13940));
    std::unique_ptr<SingleInstanceLock> first = SingleInstanceLock::acquire(folder.path(), 13940);
    ASSERT_EQ(first->outcome(), SingleInstanceLock::Outcome::acquired) << first->error().toStdString();
    EXPECT_EQ(first->folder(), folder.path());
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &info), 0);
    // The mask drops the file type bits from st_mode; 0600 leaves reading and writing to the owner
    // alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Another start (another open of the file) finds it held; another
    // endpoint's lock is another file.
    const std::unique_ptr<SingleInstanceLock> second = SingleInstanceLock::acquire(folder.path(), 13940);
    // Both opens come from one process, so the lock has to belong to the open file: a classic
    // fcntl record lock belongs to the process and would let this attempt through.
    EXPECT_EQ(second->outcome(), SingleInstanceLock::Outcome::heldByAnother);
    EXPECT_EQ(SingleInstanceLock::acquire(folder.path(), 13941)->outcome(), SingleInstanceLock::Outcome::acquired);

    // Ending the holder removes the file as well, even though second, which never got the lock, is
    // still alive.
    first.reset();
    EXPECT_FALSE(QFileInfo::exists(file));
    EXPECT_EQ(SingleInstanceLock::acquire(folder.path(), 13940)->outcome(), SingleInstanceLock::Outcome::acquired);
}

TEST(SingleInstanceLockTest, AFolderOrFileItCannotTrustIsUnavailable)
{
    TempDir folder;
    EXPECT_EQ(SingleInstanceLock::acquire(folder.filePath(QStringLiteral("missing")), 1)->outcome(),
              SingleInstanceLock::Outcome::unavailable);
    // A link planted under the lock's name is never followed.
    const QString target = folder.write(QStringLiteral("elsewhere"), "x");
    ASSERT_TRUE(QFile::link(target, folder.filePath(SingleInstanceLock::fileName(2))));
    const std::unique_ptr<SingleInstanceLock> linked = SingleInstanceLock::acquire(folder.path(), 2);
    EXPECT_EQ(linked->outcome(), SingleInstanceLock::Outcome::unavailable);
    EXPECT_FALSE(linked->error().isEmpty());
    // The target keeps its content, so the attempt neither truncated it nor wrote through the
    // link.
    EXPECT_EQ(folder.read(QStringLiteral("elsewhere")), "x");
}

// The runtime folder the environment names serves only when it is this
// user's alone; otherwise (and without one) a folder of the user's own
// under the temporary location does.
TEST(SingleInstanceLockTest, OnlyARuntimeFolderOfTheUsersOwnIsACandidate)
{
    TempDir root;
    // mkpath is subject to the umask, so the exact mode is set by chmod afterwards.
    const auto made = [&](const QString &name, mode_t mode) {
        const QString path = root.filePath(name);
        EXPECT_TRUE(QDir().mkpath(path));
        EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
        return path;
    };
    const QString privateFolder = made(QStringLiteral("private"), 0700);
    const QString shared = made(QStringLiteral("shared"), 0755);
    const QString linked = root.filePath(QStringLiteral("linked"));
    ASSERT_TRUE(QFile::link(privateFolder, linked));
    // value(0) gives an empty text for an empty list, which the next check then reports instead of
    // reading out of range.
    const QString fallback = SingleInstanceLock::candidateFolders({}).value(0);
    ASSERT_FALSE(fallback.isEmpty());
    EXPECT_TRUE(QFileInfo(fallback).isDir());

    // refused tells whether the call must note something in its optional list. Only the 0700
    // folder comes before the fallback: 0755 lets others in, the link is turned down although its
    // target is private, and the last two paths are missing and relative.
    struct Case {
        QString runtime;
        QStringList folders;
        bool refused;
    };
    for (const Case &row : {Case{privateFolder, {privateFolder, fallback}, false},
                            Case{shared, {fallback}, true},
                            Case{linked, {fallback}, true},
                            Case{QStringLiteral("/no/such"), {fallback}, true},
                            Case{QStringLiteral("relative"), {fallback}, true}}) {
        QStringList refused;
        EXPECT_EQ(SingleInstanceLock::candidateFolders({{QStringLiteral("XDG_RUNTIME_DIR"), row.runtime}}, &refused),
                  row.folders)
            << row.runtime.toStdString();
        EXPECT_EQ(!refused.isEmpty(), row.refused) << row.runtime.toStdString();
    }
}

// A folder where the lock cannot be made (read-only) gives way to the next.
TEST(SingleInstanceLockTest, TheFirstFolderWhereTheLockCanBeHadServes)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "the superuser writes into read-only folders";
    TempDir readOnly;
    TempDir writable;
    // 0500 lets the owner enter and list the folder but not create a file in it. The mode goes
    // back to 0700 right after the attempt, before the checks.
    ASSERT_EQ(::chmod(QFile::encodeName(readOnly.path()).constData(), 0500), 0);
    const std::unique_ptr<SingleInstanceLock> lock =
        SingleInstanceLock::acquireFirst({readOnly.path(), writable.path()}, 7);
    ::chmod(QFile::encodeName(readOnly.path()).constData(), 0700);
    EXPECT_EQ(lock->outcome(), SingleInstanceLock::Outcome::acquired);
    EXPECT_EQ(lock->folder(), writable.path());
    // An empty list still gives an object with an error text, so the outcome can be read without a
    // null check.
    const std::unique_ptr<SingleInstanceLock> none = SingleInstanceLock::acquireFirst({}, 7);
    EXPECT_EQ(none->outcome(), SingleInstanceLock::Outcome::unavailable);
    EXPECT_FALSE(none->error().isEmpty());
}

} // namespace
