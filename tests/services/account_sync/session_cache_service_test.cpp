/*
 * Checks the removal of an account's cached session file from disk. The service derives one file
 * name from the normalised account, and clearing deletes that file together with its ".tmp"
 * neighbour. Clears are queued, and a failing one reports to its own caller without stopping those
 * behind it. Each test works in its own temporary root.
 */
#include "services/account_sync/session_cache_service.h"

#include "core/errors.h"

#include "support/event_loop.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

const QString kFile =
    QStringLiteral("Kelvra/session_cache/b4c9a289323b21a01c3e940f150eb9b8c542587f1abfd8f0e1cc1ffc5e475514.json");
const QString kTmpFile = kFile + QStringLiteral(".tmp");
const QString kOtherFile = QStringLiteral("Kelvra/session_cache/other.json");

} // namespace

TEST(SessionCacheServiceTest, NamesTheLegacyFileAfterTheNormalisedAccount)
{
    TempDir root;
    SessionCacheService service(root.path());
    EXPECT_EQ(service.directory(), root.filePath(QStringLiteral("Kelvra")));
    EXPECT_EQ(service.legacyCacheFile(QStringLiteral(" User@Example.COM ")), root.filePath(kFile));
    // A blank account has no file, which is why clearing one further down has nothing to delete.
    EXPECT_EQ(service.legacyCacheFile(QStringLiteral("  ")), std::nullopt);
}

TEST(SessionCacheServiceTest, DeletesTheAccountsFileAndItsTemporaryFile)
{
    TempDir root;
    SessionCacheService service(root.path());
    root.write(kFile, "{}");
    root.write(kTmpFile, "{");
    root.write(kOtherFile, "{}");

    waitForTask(service.clearAccount(QStringLiteral("user@example.com")));
    EXPECT_FALSE(root.exists(kFile));
    EXPECT_FALSE(root.exists(kTmpFile));
    // Clearing goes by exact file, not by folder, so a neighbour in the same folder survives.
    EXPECT_TRUE(root.exists(kOtherFile));

    // Only a left-over temporary file.
    root.write(kTmpFile, "{");
    waitForTask(service.clearAccount(QStringLiteral("USER@example.com")));
    EXPECT_FALSE(root.exists(kTmpFile));

    // Nothing to delete, and a blank account: both complete normally.
    waitForTask(service.clearAccount(QStringLiteral("user@example.com")));
    waitForTask(service.clearAccount(QStringLiteral(" ")));
    EXPECT_TRUE(root.exists(kOtherFile));
}

TEST(SessionCacheServiceTest, AFailedDeletionReachesOnlyItsCaller)
{
    TempDir root;
    SessionCacheService service(root.path());
    // A folder where the file should be cannot be deleted as a file.
    root.write(kFile + QStringLiteral("/inside"), "x");
    root.write(kTmpFile, "{");
    const QString another =
        QStringLiteral("Kelvra/session_cache/a9b8a8c2cfde4e529b9c1d8b33e12321d5843e239ad54d94846770734ceab4ba.json");
    root.write(another, "{}");

    // Both clears are started before either is awaited, so the second is already queued when the
    // first one's failure is collected.
    auto failing = service.clearAccount(QStringLiteral("user@example.com"));
    auto next = service.clearAccount(QStringLiteral("another@example.com"));
    try {
        waitForTask(std::move(failing));
        ADD_FAILURE() << "the deletion should have failed";
    } catch (const FileSystemError &error) {
        EXPECT_EQ(error.path(), root.filePath(kFile));
    }
    // The temporary file is gone although deleting the main file failed: one failure does not skip
    // the other deletion.
    EXPECT_FALSE(root.exists(kTmpFile));
    // The queue goes on after the failure.
    waitForTask(std::move(next));
    EXPECT_FALSE(root.exists(another));
}
