/*
 * Checks a one-time copy of application data from cn.norvak/Kelvra to cn.norvak/Tovira under a
 * given root. Old and new trees are laid out as real files, the migration runs, and the new tree
 * is read back. The result is true for a run that copied and false for one that had nothing to do.
 */
#include "services/desktop/windows_brand_data_migration_service.h"

#include "support/event_loop.h"
#include "support/temp_dir.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

namespace {

// ASSERT_TRUE returns from this helper only: a file that cannot be opened fails the test, but the
// caller goes on.
void writeText(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
}

// The <missing> text keeps a file that cannot be opened apart from an empty one.
QByteArray readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

TEST(WindowsBrandDataMigrationServiceTest, CopiesOnceWithoutOverwritingOrTakingTheTopLevelStoreFile)
{
    TempDir appData;
    const QString oldRoot = appData.filePath(QStringLiteral("cn.norvak/Kelvra"));
    const QString newRoot = appData.filePath(QStringLiteral("cn.norvak/Tovira"));
    writeText(oldRoot + "/preferences.json", "old prefs");
    writeText(oldRoot + "/store.dat", "top-level secrets");
    writeText(oldRoot + "/nested/store.dat", "nested copy");
    writeText(oldRoot + "/data/a.db", "old db");
    writeText(newRoot + "/preferences.json", "new prefs");

    // The store name counts at the top level only, so nested/store.dat is still copied.
    EXPECT_TRUE(waitForTask(WindowsBrandDataMigrationService::migrateIfNeeded(appData.path(), "store.dat")));
    EXPECT_EQ(readText(newRoot + "/preferences.json"), "new prefs");
    EXPECT_EQ(readText(newRoot + "/data/a.db"), "old db");
    EXPECT_EQ(readText(newRoot + "/nested/store.dat"), "nested copy");
    EXPECT_FALSE(QFileInfo::exists(newRoot + "/store.dat"));
    EXPECT_EQ(readText(newRoot + "/.tovira-brand-migration-v1"), "1");

    // The marker ends every later run at once, though the old folder stays.
    writeText(oldRoot + "/later.txt", "later");
    EXPECT_FALSE(waitForTask(WindowsBrandDataMigrationService::migrateIfNeeded(appData.path(), "store.dat")));
    EXPECT_FALSE(QFileInfo::exists(newRoot + "/later.txt"));
}

TEST(WindowsBrandDataMigrationServiceTest, ABlankRootOrNoOldFolderDoesNothing)
{
    TempDir appData;
    EXPECT_FALSE(waitForTask(WindowsBrandDataMigrationService::migrateIfNeeded(QStringLiteral("  "), QString())));
    EXPECT_FALSE(waitForTask(WindowsBrandDataMigrationService::migrateIfNeeded(appData.path(), QString())));
    // The parent folder is absent, so no marker was written that would end a later run.
    EXPECT_FALSE(QFileInfo::exists(appData.filePath(QStringLiteral("cn.norvak"))));
}

} // namespace
