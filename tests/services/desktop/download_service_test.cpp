/*
 * Exercises the download service against real temporary folders and an in-memory preference store.
 * Starting the service loads the saved records, drops entries whose file is gone, and then clears
 * old files out of the markdown cache. The tests seed the preferences or the cache first, start
 * the service, wait for both stages, and then inspect the disk, the stored text and the loaded
 * records. File ages are measured against a virtual clock that the test and the service share.
 */
#include "core/date_time.h"
#include "core/json.h"
#include "core/preference_store.h"
#include "core/virtual_clock.h"
#include "services/desktop/download_service.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "support/event_loop.h"
#include "support/temp_dir.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

const QString kRecordsKey = QString::fromLatin1(DownloadService::kRecordsKey);

// The service is built from the preferences, clock, log and documents path, so it is declared
// last: members are constructed in this order and destroyed in reverse.
struct DownloadFixture {
    TempDir documents;
    TempDir outside;
    TempDir logFolder;
    VirtualClock clock;
    MemoryPreferenceStore preferences;
    AgentDiagnosticLogService log{clock, EnvironmentMap{}, logFolder.path()};
    DownloadService service{preferences, clock, log, documents.path()};

    QString cache() const { return DownloadService::markdownCacheFolder(documents.path()); }

    // A file in the folder, last modified the given number of days before now.
    QString writeAged(const QString &folder, const QString &relative, int days) const
    {
        const QString path = folder + QLatin1Char('/') + relative;
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
        // The byte must reach the disk before the time is set. Left in the buffer, it would be
        // written when the file closes and would reset the modification time to the present.
        file.flush();
        // Age counts back from the virtual clock, not the system's, because the service judges age
        // by that clock. With days = 8 the file is dated 192 hours before its now.
        const QDateTime modified = QDateTime::fromMSecsSinceEpoch(
            clock.now().minus(std::chrono::hours(24 * days)).millisecondsSinceEpoch());
        EXPECT_TRUE(file.setFileTime(modified, QFileDevice::FileModificationTime));
        return path;
    }

    void initAndClean()
    {
        // The order matters: the clean-up belongs to init, and waiting for it as well keeps the
        // disk checks from racing with deletions.
        waitForTask(service.init());
        waitForTask(service.whenCacheCleaned());
    }
};

} // namespace

TEST(DownloadServiceTest, RecordsWhoseLocationIsGoneArePrunedAndWrittenBack)
{
    DownloadFixture f;
    const QString kept = f.outside.write(QStringLiteral("kept.pdf"), "pdf");
    const QString deleted = f.outside.write(QStringLiteral("deleted.pdf"), "pdf");
    QFile::remove(deleted);
    Json stored = Json::object();
    stored["kept"] = kept.toStdString();
    stored["deleted"] = deleted.toStdString();
    // A content URI names no path on this disk, so it is pruned like the deleted file.
    stored["content"] = "content://media/external/downloads/7";
    // A folder is not a saved file.
    stored["folder"] = f.outside.path().toStdString();
    ASSERT_TRUE(f.preferences.setString(kRecordsKey, json::dumpText(stored)));

    f.initAndClean();

    EXPECT_TRUE(f.service.isInitialized());
    const QMap<QString, QString> expected{{QStringLiteral("kept"), kept}};
    EXPECT_EQ(f.service.records(), expected);
    const auto rewritten = json::parse(*f.preferences.string(kRecordsKey));
    ASSERT_TRUE(rewritten);
    // Comparing the whole text shows that the three pruned entries are gone from the store too,
    // not just from memory.
    EXPECT_EQ(json::dumpText(*rewritten), QStringLiteral("{\"kept\":\"") + kept + QStringLiteral("\"}"));
}

TEST(DownloadServiceTest, RecordsThatAllExistAreNotRewritten)
{
    DownloadFixture f;
    const QString kept = f.outside.write(QStringLiteral("kept.pdf"), "pdf");
    // The odd spacing is deliberate: a parse followed by a dump would lose it, so the later text
    // comparison would reveal a rewrite.
    const QString text = QStringLiteral("{ \"kept\" : \"") + kept + QStringLiteral("\" }");
    ASSERT_TRUE(f.preferences.setString(kRecordsKey, text));
    // Any write would now fail init.
    f.preferences.setFailWrites(true);
    f.initAndClean();
    EXPECT_TRUE(f.service.isInitialized());
    EXPECT_EQ(f.preferences.string(kRecordsKey), text);
    EXPECT_EQ(f.service.records().size(), 1);
}

TEST(DownloadServiceTest, DamagedRecordsFailInitAndSkipTheCacheCleanUp)
{
    // In turn: text that does not parse, an array as root, a value that is not a string, and a
    // bare string as root.
    const char *damaged[] = {"not json", "[\"a\"]", "{\"a\": 3}", "\"text\""};
    for (const char *value : damaged) {
        DownloadFixture f;
        // At 30 days this file is well past the limit, so it survives only if the clean-up never
        // ran.
        const QString old = f.writeAged(f.cache(), QStringLiteral("old.md"), 30);
        ASSERT_TRUE(f.preferences.setString(kRecordsKey, QString::fromUtf8(value)));
        EXPECT_TRUE(waitForError(f.service.init()).has_value()) << value;
        EXPECT_FALSE(f.service.isInitialized()) << value;
        // This wait must end even though init failed; whoever waits for the clean-up is not left
        // hanging.
        waitForTask(f.service.whenCacheCleaned());
        EXPECT_TRUE(QFileInfo::exists(old)) << value;
    }
}

TEST(DownloadServiceTest, CacheCleanUpDeletesFilesOlderThanSevenDaysAndKeepsFolders)
{
    DownloadFixture f;
    // Eight and six days lie on either side of the seven-day limit, and the nested pair shows that
    // the walk descends into subfolders.
    const QString old = f.writeAged(f.cache(), QStringLiteral("a.md"), 8);
    const QString nestedOld = f.writeAged(f.cache(), QStringLiteral("deep/er/b.png"), 30);
    const QString recent = f.writeAged(f.cache(), QStringLiteral("c.md"), 6);
    const QString nestedRecent = f.writeAged(f.cache(), QStringLiteral("deep/d.md"), 1);

    f.initAndClean();

    EXPECT_FALSE(QFileInfo::exists(old));
    EXPECT_FALSE(QFileInfo::exists(nestedOld));
    EXPECT_TRUE(QFileInfo::exists(recent));
    EXPECT_TRUE(QFileInfo::exists(nestedRecent));
    // Emptied folders stay.
    EXPECT_TRUE(QFileInfo(f.cache() + QStringLiteral("/deep/er")).isDir());
}

TEST(DownloadServiceTest, MissingCacheFolderIsNotCreated)
{
    DownloadFixture f;
    f.initAndClean();
    EXPECT_TRUE(f.service.isInitialized());
    EXPECT_FALSE(QFileInfo::exists(f.cache()));
    EXPECT_FALSE(QFileInfo::exists(f.documents.filePath(QStringLiteral("Kelvra"))));
}

TEST(DownloadServiceTest, CacheCleanUpNeverFollowsLinksOutOfTheCache)
{
    DownloadFixture f;
    // Both outside files are old enough to be deleted, so only the refusal to follow links can
    // save them.
    const QString outsideFile = f.writeAged(f.outside.path(), QStringLiteral("precious.txt"), 30);
    const QString outsideNested = f.writeAged(f.outside.path(), QStringLiteral("folder/nested.txt"), 30);
    const QString ownOld = f.writeAged(f.cache(), QStringLiteral("own.md"), 30);
    const QString fileLink = f.cache() + QStringLiteral("/link-to-file");
    const QString folderLink = f.cache() + QStringLiteral("/link-to-folder");
    ASSERT_TRUE(QFile::link(outsideFile, fileLink));
    ASSERT_TRUE(QFile::link(f.outside.filePath(QStringLiteral("folder")), folderLink));
    // A dangling link is neither followed nor an error that stops the walk.
    ASSERT_TRUE(QFile::link(f.outside.filePath(QStringLiteral("gone.txt")), f.cache() + QStringLiteral("/dangling")));

    f.initAndClean();

    EXPECT_TRUE(QFileInfo::exists(outsideFile));
    EXPECT_TRUE(QFileInfo::exists(outsideNested));
    // isSymLink looks at the link itself, whereas exists would look through it to the target. The
    // links therefore have to remain in the cache.
    EXPECT_TRUE(QFileInfo(fileLink).isSymLink());
    EXPECT_TRUE(QFileInfo(folderLink).isSymLink());
    // The cache's own old file is still removed, which proves that the links did not stop the
    // walk.
    EXPECT_FALSE(QFileInfo::exists(ownOld));
}

TEST(DownloadServiceTest, CacheFolderItselfReachedThroughALinkIsCleanedInPlace)
{
    // The documents folder is often a link (a synced or moved folder): the
    // cache is wherever it really is, and only files there are touched.
    DownloadFixture f;
    const QString realDocuments = f.outside.filePath(QStringLiteral("real-documents"));
    QDir().mkpath(realDocuments);
    const QString linkedDocuments = f.documents.filePath(QStringLiteral("Documents"));
    ASSERT_TRUE(QFile::link(realDocuments, linkedDocuments));
    const QString old = f.writeAged(DownloadService::markdownCacheFolder(realDocuments), QStringLiteral("a.md"), 9);
    // As old as the cached file but beside the cache folder, so it shows that the clean-up stays
    // inside the cache.
    const QString sibling = f.writeAged(realDocuments, QStringLiteral("keep.md"), 9);

    // Called directly with a cut-off time, without the service. The result is the number of files
    // deleted: just a.md.
    EXPECT_EQ(DownloadService::cleanMarkdownCache(DownloadService::markdownCacheFolder(linkedDocuments),
                                                  f.clock.now().minus(std::chrono::hours(24 * 7))),
              1);
    EXPECT_FALSE(QFileInfo::exists(old));
    EXPECT_TRUE(QFileInfo::exists(sibling));
}
