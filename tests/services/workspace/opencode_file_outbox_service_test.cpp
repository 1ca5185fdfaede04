/*
 * Checks how the file outbox turns entry folders, each with a manifest, into sends. The fixture's
 * flush passes a callback that records each file or throws, and a second one that notes skipped
 * entries; tests then look at both lists and at which folders remain. An entry is removed only
 * once its send has succeeded. Faulty entries are skipped and the flush goes on, while a failing
 * send ends it.
 */
#include "services/workspace/opencode_file_outbox_service.h"

#include "core/errors.h"

#include "support/event_loop.h"
#include "support/temp_dir.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

namespace {

QString ob(const char *text)
{
    return QString::fromUtf8(text);
}

// A working folder with an outbox; every send is recorded, and a send of a
// file named `failOn` fails.
class FileOutboxTest : public ::testing::Test {
protected:
    QString work() const { return dir.filePath(QStringLiteral("work")); }

    // Only the manifest is written; the file it names is put in place separately, so a test can
    // leave it out.
    void entry(const char *folder, const char *manifest)
    {
        dir.write(QStringLiteral("work/.kelvra/outbox/") + ob(folder) + QStringLiteral("/manifest.json"), manifest);
    }

    bool entryLeft(const char *folder) const
    {
        return QFileInfo(dir.filePath(QStringLiteral("work/.kelvra/outbox/") + ob(folder))).isDir();
    }

    // The result is the number of entries sent.
    int flush(std::optional<QStringList> entryIds = std::nullopt)
    {
        // The callback is a coroutine whose captures live in the lambda object, so that object
        // must outlast the task. It does, because waitForTask blocks in this function until the
        // task ends.
        OpenCodeFileOutboxService::SendFile send = [this](OpenCodeOutboxFile file) -> QCoro::Task<void> {
            // Throwing before the append keeps a refused file out of the recorded list.
            if (QFileInfo(file.path).fileName() == failOn)
                throw StateError(QStringLiteral("upload refused"));
            sent.append(file);
            co_return;
        };
        OpenCodeOutboxFlushOptions options;
        options.entryIds = std::move(entryIds);
        options.skipped = [this](const OpenCodeOutboxSkip &skip) { skipped.append(QFileInfo(skip.entryFolder).fileName()); };
        return waitForTask(OpenCodeFileOutboxService().flush(work(), send, options));
    }

    // Files found through source_path are reported by their canonical path, so expectations need
    // it too, even when the temporary folder is itself reached through a link. Files from the
    // entry folder are compared by their plain path.
    QString real(const QString &relative) const { return QFileInfo(dir.filePath(relative)).canonicalFilePath(); }

    TempDir dir;
    QList<OpenCodeOutboxFile> sent;
    QStringList skipped;
    QString failOn;
};

// Both kinds of slash split the path, so " dir/sub\report.pdf " gives "report.pdf" once trimmed.
// Forbidden characters and control characters such as a tab are replaced one for one by an
// underscore. The dot check comes after the cut, which is why "x/.." gives an empty name, the sign
// that no usable name is left.
TEST(OutboxSafeFileName, KeepsTheLastSegmentAndReplacesWhatNoFileNameHolds)
{
    const struct {
        const char *given;
        const char *expected;
    } cases[] = {{" dir/sub\\report.pdf ", "report.pdf"}, {"a<b>c:d\"e|f?g*h", "a_b_c_d_e_f_g_h"},
                 {"tab\there", "tab_here"},                {"..", ""},
                 {"x/..", ""},                               {".", ""},
                 {"  ", ""}};
    for (const auto &c : cases)
        EXPECT_EQ(OpenCodeFileOutboxService::safeFileName(ob(c.given)), ob(c.expected)) << c.given;
}

TEST_F(FileOutboxTest, ASourcePathSendsTheWorkingFolderFileWithItsNameAsCaption)
{
    dir.write(QStringLiteral("work/out/report.pdf"), "pdf");
    // The JSON escape decodes to a single backslash, which must work as a separator on every
    // platform.
    entry("e1", R"({"source_path":"out\\report.pdf"})");
    EXPECT_EQ(flush(), 1);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0], (OpenCodeOutboxFile{real(QStringLiteral("work/out/report.pdf")), ob("report.pdf")}));
    EXPECT_FALSE(entryLeft("e1"));
    // Only the entry folder is cleaned up; a file sent from the working folder belongs to the
    // user's work and stays.
    EXPECT_TRUE(dir.exists(QStringLiteral("work/out/report.pdf")));
}

TEST_F(FileOutboxTest, TheUploadedFileKeepsItsOwnNameWhileTheManifestNameBecomesTheCaption)
{
    dir.write(QStringLiteral("work/out/final.pdf"), "pdf");
    // The blank caption counts as absent, so the manifest's file_name takes its place, while the
    // path still ends in final.pdf. The second entry uses the "file" key and a real caption, which
    // is trimmed.
    entry("e1", R"({"source_path":"out/final.pdf","file_name":"report.pdf","caption":"   "})");
    dir.write(QStringLiteral("work/.kelvra/outbox/e2/a.txt"), "copy");
    entry("e2", R"({"file":"a.txt","caption":"  Here it is "})");
    EXPECT_EQ(flush(), 2);
    QList<OpenCodeOutboxFile> expected{
        {real(QStringLiteral("work/out/final.pdf")), ob("report.pdf")},
        {dir.filePath(QStringLiteral("work/.kelvra/outbox/e2/a.txt")), ob("Here it is")}};
    // Both lists are sorted by caption because the test does not rely on the order in which
    // entries are visited.
    std::sort(sent.begin(), sent.end(), [](const auto &a, const auto &b) { return a.caption < b.caption; });
    std::sort(expected.begin(), expected.end(), [](const auto &a, const auto &b) { return a.caption < b.caption; });
    EXPECT_EQ(sent, expected);
    EXPECT_FALSE(entryLeft("e2"));
}

TEST_F(FileOutboxTest, PathsThatLeaveTheWorkingFolderAreNotFollowed)
{
    dir.write(QStringLiteral("secret.txt"), "secret");
    // The working folder has to exist before a link can be created in it.
    QDir().mkpath(work());
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("secret.txt")), dir.filePath(QStringLiteral("work/link.txt"))));
    QDir().mkpath(dir.filePath(QStringLiteral("outside")));
    dir.write(QStringLiteral("outside/inner.txt"), "outside");
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("outside")), dir.filePath(QStringLiteral("work/away"))));
    const QString absolute = dir.filePath(QStringLiteral("secret.txt"));

    const struct {
        const char *folder;
        QString sourcePath;
    } refused[] = {{"climb", ob("../secret.txt")},
                   {"absolute", absolute},
                   {"drive", ob("C:\\secret.txt")},
                   {"link", ob("link.txt")},
                   {"linked_folder", ob("away/inner.txt")}};
    // Each path is tried twice: directly on the resolver, then through a manifest in a full flush.
    for (const auto &c : refused) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(OpenCodeFileOutboxService::resolveSourceFile(work(), c.sourcePath), std::nullopt);
        // Backslashes are doubled to keep the JSON valid; the drive path would otherwise hold a
        // bad escape and the entry would be skipped as broken, not for its path.
        const QString manifest = QStringLiteral(R"({"source_path":")") + QString(c.sourcePath).replace(u'\\', ob("\\\\"))
                                 + QStringLiteral(R"("})");
        entry(c.folder, manifest.toUtf8().constData());
    }
    // Refused sources are looked for in the entry folder instead: only the
    // entry that holds a file of that name goes out.
    dir.write(QStringLiteral("work/.kelvra/outbox/climb/secret.txt"), "the agent's copy");
    EXPECT_EQ(flush(), 1);
    ASSERT_EQ(sent.size(), 1);
    // For "../secret.txt" only the last segment is looked up in the entry folder, so the copy
    // there is sent and not the file outside.
    EXPECT_EQ(sent[0].path, dir.filePath(QStringLiteral("work/.kelvra/outbox/climb/secret.txt")));
    for (const char *left : {"absolute", "drive", "link", "linked_folder"})
        EXPECT_TRUE(entryLeft(left)) << left;
    EXPECT_EQ(dir.read(QStringLiteral("secret.txt")), "secret");
}

// Folder x calls itself y, and listing x alone does not select it: a manifest id has to be listed
// as well. The id " z " is trimmed before it is compared, so listing z is enough for the third
// entry, and the unknown q does no harm.
TEST_F(FileOutboxTest, EntryIdsSelectByFolderNameAndIdTogether)
{
    dir.write(QStringLiteral("work/.kelvra/outbox/x/a.txt"), "a");
    entry("x", R"({"id":"y","file_name":"a.txt"})");
    dir.write(QStringLiteral("work/.kelvra/outbox/y/b.txt"), "b");
    entry("y", R"({"file_name":"b.txt"})");
    dir.write(QStringLiteral("work/.kelvra/outbox/z/c.txt"), "c");
    entry("z", R"({"id":" z ","file_name":"c.txt"})");

    EXPECT_EQ(flush(QStringList{ob("x")}), 0);
    // An empty list selects nothing, whereas no list at all selects everything.
    EXPECT_EQ(flush(QStringList()), 0);
    EXPECT_TRUE(sent.isEmpty());
    EXPECT_EQ(flush(QStringList{ob("z"), ob("q")}), 1);
    EXPECT_FALSE(entryLeft("z"));
    EXPECT_TRUE(entryLeft("x"));
    EXPECT_TRUE(entryLeft("y"));
}

TEST_F(FileOutboxTest, BrokenEntriesStayAndTheFlushGoesOn)
{
    // The entries fail in different ways: an array where an object is needed, cut-off JSON, a name
    // that reduces to nothing, a file that is not there, and a folder with no manifest. The first
    // two do hold their file, so the manifest alone is the cause.
    entry("list", R"([{"file_name":"a.txt"}])");
    dir.write(QStringLiteral("work/.kelvra/outbox/list/a.txt"), "a");
    entry("broken", R"({"file_name":)");
    dir.write(QStringLiteral("work/.kelvra/outbox/broken/b.txt"), "b");
    entry("dots", R"({"file_name":".."})");
    entry("missing", R"({"file_name":"none.txt"})");
    QDir().mkpath(dir.filePath(QStringLiteral("work/.kelvra/outbox/empty")));
    dir.write(QStringLiteral("work/.kelvra/outbox/good/c.txt"), "c");
    entry("good", R"({"file_name":"c.txt"})");

    EXPECT_EQ(flush(), 1);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].caption, ob("c.txt"));
    for (const char *left : {"list", "broken", "dots", "missing", "empty"})
        EXPECT_TRUE(entryLeft(left)) << left;
    // Sorted because skips are reported in the order the entries are visited, which the test
    // leaves open.
    skipped.sort();
    EXPECT_EQ(skipped, (QStringList{ob("broken"), ob("dots"), ob("empty"), ob("list"), ob("missing")}));
    EXPECT_TRUE(dir.exists(QStringLiteral("work/.kelvra/outbox/dots/manifest.json")));
}

// Removal follows a successful send, so the entry whose send threw is still whole. Once failOn is
// cleared, the next flush picks it up and both folders are gone.
TEST_F(FileOutboxTest, AFailedSendStopsTheFlushAndKeepsThatEntry)
{
    dir.write(QStringLiteral("work/.kelvra/outbox/a/a.txt"), "a");
    entry("a", R"({"file_name":"a.txt"})");
    dir.write(QStringLiteral("work/.kelvra/outbox/b/b.txt"), "b");
    entry("b", R"({"file_name":"b.txt"})");
    failOn = ob("b.txt");
    EXPECT_THROW(flush(), StateError);
    EXPECT_TRUE(entryLeft("b"));
    failOn.clear();
    sent.clear();
    EXPECT_EQ(flush(), entryLeft("a") ? 2 : 1);
    EXPECT_FALSE(entryLeft("a"));
    EXPECT_FALSE(entryLeft("b"));
}

TEST_F(FileOutboxTest, NoOutboxSendsNothing)
{
    // Not even the working folder exists at this point, and that counts as an empty outbox, not an
    // error.
    EXPECT_EQ(flush(), 0);
    QDir().mkpath(dir.filePath(QStringLiteral("elsewhere")));
    QDir().mkpath(work() + QStringLiteral("/.kelvra"));
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("elsewhere")), work() + QStringLiteral("/.kelvra/outbox")));
    dir.write(QStringLiteral("elsewhere/e/a.txt"), "a");
    // The entry behind the link is complete and would be sent from a real outbox, so the zero
    // comes from the link alone.
    dir.write(QStringLiteral("elsewhere/e/manifest.json"), R"({"file_name":"a.txt"})");
    // An outbox that is a link to another folder is not read.
    EXPECT_EQ(flush(), 0);
    EXPECT_TRUE(sent.isEmpty());
}

} // namespace
