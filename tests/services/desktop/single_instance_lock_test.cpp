#include "services/desktop/single_instance_lock.h"

#include "support/temp_dir.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

TEST(SingleInstanceLockTest, OneHolderAtATimeWhoseKeyOthersReadAndWhoseEndFreesIt)
{
    TempDir folder;
    const QString file = folder.filePath(SingleInstanceLock::fileName(13940));
    std::unique_ptr<SingleInstanceLock> first = SingleInstanceLock::acquire(folder.path(), 13940);
    ASSERT_EQ(first->outcome(), SingleInstanceLock::Outcome::acquired) << first->error().toStdString();
    EXPECT_EQ(first->key().size(), 64);
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Another start (another open of the file) finds it held and reads the
    // holder's key; another endpoint's lock is another file.
    const std::unique_ptr<SingleInstanceLock> second = SingleInstanceLock::acquire(folder.path(), 13940);
    EXPECT_EQ(second->outcome(), SingleInstanceLock::Outcome::heldByAnother);
    EXPECT_EQ(second->key(), first->key());
    EXPECT_EQ(SingleInstanceLock::acquire(folder.path(), 13941)->outcome(), SingleInstanceLock::Outcome::acquired);

    const QByteArray oldKey = first->key();
    first.reset();
    EXPECT_FALSE(QFileInfo::exists(file));
    const std::unique_ptr<SingleInstanceLock> third = SingleInstanceLock::acquire(folder.path(), 13940);
    EXPECT_EQ(third->outcome(), SingleInstanceLock::Outcome::acquired);
    EXPECT_NE(third->key(), oldKey);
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
    EXPECT_EQ(folder.read(QStringLiteral("elsewhere")), "x");
}

TEST(SingleInstanceLockTest, TheDefaultFolderIsTheRuntimeFolderWhenTheEnvironmentNamesOne)
{
    TempDir runtime;
    EXPECT_EQ(SingleInstanceLock::defaultFolder({{QStringLiteral("XDG_RUNTIME_DIR"), runtime.path()}}), runtime.path());
    // Without one (or one that is not there): a folder of the user's own.
    const QString fallback = SingleInstanceLock::defaultFolder({{QStringLiteral("XDG_RUNTIME_DIR"), QStringLiteral("/no/such")}});
    EXPECT_NE(fallback, QStringLiteral("/no/such"));
    EXPECT_TRUE(QFileInfo(fallback).isDir());
    EXPECT_EQ(fallback, SingleInstanceLock::defaultFolder({}));
}

} // namespace
