#include "services/desktop/file_action_service.h"

#include "support/event_loop.h"
#include "support/private_session_bus.h"
#include "support/temp_dir.h"
#include "support/text_fixture.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QUrl>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusVirtualObject>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace {

// Records what the desktop was asked to do; answers as told.
class RecordingFileDesktop final : public FileActionDesktop {
public:
    // One entry per request, a verb and a path, in the order made. The fixture's file manager
    // callback appends here too, so a single list shows the order across both.
    QStringList calls;
    bool confirm = false;
    // Empty means the file opened; other text is the reason it did not, which the service passes
    // on as its error.
    QString openFailure;
    bool clipboardTakes = true;

    QString openWithDefaultApplication(const QString &path) override
    {
        calls.append(q("open ") + path);
        return openFailure;
    }
    bool copyFileToClipboard(const QString &path) override
    {
        calls.append(q("copy ") + path);
        return clipboardTakes;
    }
    QCoro::Task<bool> confirmOpenExecutable(QString path) override
    {
        calls.append(q("confirm ") + path);
        co_return confirm;
    }
};

// The desktop's file manager on the bus, reduced to ShowItems.
class FakeFileManager final : public QDBusVirtualObject {
public:
    // One entry per ShowItems call, each holding the URIs of that call.
    QList<QStringList> shown;

    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        // Returning false leaves the message unhandled, so Qt answers the caller with an error
        // instead of leaving it waiting.
        if (message.interface() != q("org.freedesktop.FileManager1") || message.member() != q("ShowItems"))
            return false;
        // value(0) gives an empty list when the argument is missing, where indexing would be out
        // of range.
        shown.append(message.arguments().value(0).toStringList());
        connection.send(message.createReply());
        return true;
    }
};

void writeActionFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // In a helper, a failed ASSERT leaves only the helper; the calling test carries on.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

QByteArray readActionFile(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened reads the same as an empty one, so callers compare against
    // content that is not empty.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class FileActionServiceTest : public ::testing::Test {
protected:
    FileActionServiceTest()
    {
        FileActionServiceOptions options;
        options.documentsFolder = dir.filePath(q("Documents"));
        // The answer is read when the callback runs, not when it is created, so a test can change
        // fileManagerAnswers after the service is built.
        options.showInFileManager = [this](QString path) -> QCoro::Task<bool> {
            desktop->calls.append(q("fileManager ") + path);
            co_return fileManagerAnswers;
        };
        service = std::make_unique<FileActionService>(desktop, std::move(options));
    }

    // A reference whose download gives `bytes` and counts its calls.
    FileReference downloadable(const QString &id, const QString &name, QByteArray bytes)
    {
        FileReference reference;
        reference.id = id;
        reference.fileName = name;
        // The captures live in the closure, not in the coroutine's frame, so the reference must
        // outlive its running download.
        reference.download = [this, bytes](QString path) -> QCoro::Task<void> {
            ++loads;
            writeActionFile(path, bytes);
            co_return;
        };
        return reference;
    }

    QString cached(const QString &name) const
    {
        // Takes the final name on disk, with the id and file name already made safe and joined by
        // a hyphen.
        return QDir(FileActionService::cacheFolder(dir.filePath(q("Documents")))).filePath(name);
    }

    TempDir dir;
    // Shared with the service, so a test can change the answers and read the calls while the
    // service is using it.
    std::shared_ptr<RecordingFileDesktop> desktop = std::make_shared<RecordingFileDesktop>();
    std::unique_ptr<FileActionService> service;
    int loads = 0;
    bool fileManagerAnswers = true;
};

} // namespace

TEST(FileActionNames, InferFileNameFromTheLinkOrItsLabel)
{
    struct Row {
        const char *url;
        const char *label;
        const char *name;
    };
    // The rows run through the sources in order: the query's name, the last path segment, then the
    // label. The segment "f1" is passed over in favour of the label. A format word at the label's
    // end becomes a lower-case extension, so "photo JPEG" gives "photo JPEG.jpeg", while "pdfs" is
    // no such word and stays bare.
    for (const Row &row : {
             Row{"https://c.test/api/files/f1?file_name=%20Q3%20report.pdf%20", "", "Q3 report.pdf"},
             Row{"https://c.test/api/files/f1?filename=a.zip", "", "a.zip"},
             // A blank file_name falls back to the path segment.
             Row{"https://c.test/files/notes%20v2.md?file_name=%20%20", "", "notes v2.md"},
             Row{"https://c.test/api/files/f1", "打开 季度报告 PDF", "季度报告 PDF.pdf"},
             // The prefix is matched with regard to case.
             Row{"https://c.test/api/files/f1", "Open budget xlsx", "Open budget xlsx.xlsx"},
             Row{"https://c.test/api/files/f1", "open budget", "budget"},
             Row{"https://c.test/api/files/f1", "open plan.v2", "plan.v2"},
             Row{"https://c.test/api/files/f1", "photo JPEG", "photo JPEG.jpeg"},
             Row{"https://c.test/api/files/f1", "pdfs", "pdfs"},
             Row{"https://c.test/api/files/f1", "  ", "attachment.bin"},
             Row{"https://c.test/", "", "attachment.bin"},
             // A segment of a dot alone is too short to be a name.
             Row{"https://c.test/files/.", "x", "x"},
         }) {
        EXPECT_EQ(FileActionService::inferFileName(q(row.url), q(row.label)), q(row.name)) << row.url << row.label;
    }
}

TEST(FileActionNames, CacheNamesAreSafeAndTheIdIsCut)
{
    EXPECT_EQ(FileActionService::safeCacheId(QString(200, u'a')).size(), 96);
    EXPECT_EQ(FileActionService::safeCacheId(q("   ")), q("file"));
    // The ends are trimmed, then the slash, the inner space and the accented letter each become an
    // underscore. Dots and digits stay.
    EXPECT_EQ(FileActionService::safeCacheId(q(" ../f 1é ")), q(".._f_1_"));
    // Each forbidden character becomes one underscore, the line feed included. The carriage return
    // at the end is trimmed as white space and leaves none.
    EXPECT_EQ(FileActionService::safeCacheName(q(" a:b\nc/d\\e|f?g*h<i>j\"k\r ")), q("a_b_c_d_e_f_g_h_i_j_k"));
    EXPECT_EQ(FileActionService::safeCacheName(q("résumé 报告.pdf")), q("résumé 报告.pdf"));
    EXPECT_EQ(FileActionService::safeCacheName(q("")), q("kelvra-file"));
    // Unlike the id, the name is not shortened.
    EXPECT_EQ(FileActionService::safeCacheName(QString(300, u'n')).size(), 300);
}

TEST_F(FileActionServiceTest, AnExistingLocalFileWinsAndNothingIsDownloaded)
{
    const QString local = dir.filePath(q("work/out.txt"));
    writeActionFile(local, "local");
    FileReference reference = downloadable(q("f1"), q("out.txt"), "cloud");
    // The padding must be trimmed before the lookup, and the returned path comes without it.
    reference.localPath = q(" ") + local + q(" ");
    EXPECT_EQ(waitForTask(service->ensureLocalFile(reference)).path, local);
    EXPECT_EQ(loads, 0);
}

TEST_F(FileActionServiceTest, TheCacheIsDownloadedOnceAndAnEmptyCopyIsFetchedAgain)
{
    const FileReference reference = downloadable(q("f/1"), q("a:b.txt"), "content");
    // The id "f/1" becomes "f_1" and the name "a:b.txt" becomes "a_b.txt"; the hyphen joins them.
    const QString path = cached(q("f_1-a_b.txt"));
    EXPECT_EQ(waitForTask(service->ensureLocalFile(reference)).path, path);
    EXPECT_EQ(waitForTask(service->ensureLocalFile(reference)).path, path);
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(readActionFile(path), QByteArray("content"));

    // An empty cached file counts as no copy at all, so the next call downloads again and
    // overwrites it.
    writeActionFile(path, "");
    waitForTask(service->ensureLocalFile(reference));
    EXPECT_EQ(loads, 2);
    EXPECT_EQ(readActionFile(path), QByteArray("content"));
}

TEST_F(FileActionServiceTest, FailedResolutionsLeaveNoCacheFileBehind)
{
    // With a missing local file, no cached copy and no download, there is nothing left to try.
    FileReference nothing;
    nothing.localPath = dir.filePath(q("gone.txt"));
    EXPECT_EQ(waitForError(service->ensureLocalFile(nothing)), q("文件尚未下载"));

    // The download does create a file here, with no bytes in it, so the service has to remove it
    // before it reports the error.
    EXPECT_EQ(waitForError(service->ensureLocalFile(downloadable(q("f2"), q("e.txt"), ""))), q("文件内容为空"));
    EXPECT_FALSE(QFileInfo::exists(cached(q("f2-e.txt"))));

    FileReference broken;
    broken.id = q("f3");
    broken.fileName = q("b.bin");
    broken.download = [](QString) -> QCoro::Task<void> {
        throw std::runtime_error("connection reset");
        // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
        // the call itself instead of travelling through the task.
        co_return;
    };
    EXPECT_EQ(waitForError(service->ensureLocalFile(broken)), q("connection reset"));
    // Hidden entries are listed as well, so a leftover partial file under a dotted name would also
    // be caught.
    EXPECT_TRUE(QDir(FileActionService::cacheFolder(dir.filePath(q("Documents"))))
                    .entryList(QDir::Files | QDir::Hidden | QDir::System)
                    .isEmpty());
}

TEST_F(FileActionServiceTest, AFileThatWouldRunOpensOnlyOnceTheUserConfirms)
{
    const QString document = dir.filePath(q("report.pdf"));
    // The name has no extension, so only the content and the execute permission can mark this file
    // as one that runs.
    const QString script = dir.filePath(q("build"));
    writeActionFile(document, "%PDF");
    writeActionFile(script, "#!/bin/sh\n");
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    EXPECT_TRUE(waitForTask(service->openFile({document})));
    EXPECT_EQ(desktop->calls, QStringList{q("open ") + document});

    desktop->calls.clear();
    // A refusal is an ordinary false, not an error, and nothing is opened.
    EXPECT_FALSE(waitForTask(service->openFile({script})));
    EXPECT_EQ(desktop->calls, QStringList{q("confirm ") + script});

    desktop->calls.clear();
    desktop->confirm = true;
    EXPECT_TRUE(waitForTask(service->openFile({script})));
    EXPECT_EQ(desktop->calls, (QStringList{q("confirm ") + script, q("open ") + script}));

    desktop->openFailure = q("no application");
    EXPECT_EQ(waitForError(service->openFile({document})), q("no application"));
}

TEST_F(FileActionServiceTest, CopyAndRevealReportWhatTheDesktopDid)
{
    const QString file = dir.filePath(q("work/out.txt"));
    writeActionFile(file, "x");
    waitForTask(service->copyFile({file}));
    desktop->clipboardTakes = false;
    // The first copy finished without an error; a refusal by the clipboard must not pass silently.
    EXPECT_EQ(waitForError(service->copyFile({file})), q("复制文件失败"));

    desktop->calls.clear();
    waitForTask(service->revealInFolder({file}));
    // A file manager that answers true ends the matter: the folder is not opened as well.
    EXPECT_EQ(desktop->calls, QStringList{q("fileManager ") + file});
    // Without a file manager on the bus, the folder opens instead.
    fileManagerAnswers = false;
    desktop->calls.clear();
    waitForTask(service->revealInFolder({file}));
    EXPECT_EQ(desktop->calls, (QStringList{q("fileManager ") + file, q("open ") + dir.filePath(q("work"))}));
}

TEST(FileManagerOnTheBus, ShowItemsGetsTheFileUrlAndNoFileManagerIsAFalseAnswer)
{
    PrivateSessionBus bus;
    const QString failure = bus.start();
    ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
    QDBusConnection client = bus.connect(q("file-action-client"));
    // The space, the Chinese characters and the hash all need care in a URL. An unescaped hash
    // would begin a fragment and cut the path short.
    const QString path = q("/tmp/tovira files/报告 #1.pdf");
    // Has to run before the fake is registered, while nobody owns the file manager's name on this
    // bus.
    EXPECT_FALSE(waitForTask(showInFreedesktopFileManager(client, path)));

    QDBusConnection server = bus.connect(q("fake-file-manager"));
    FakeFileManager manager;
    // The object is registered before the name, so a caller that finds the name also finds
    // something to answer it.
    ASSERT_TRUE(server.registerVirtualObject(q("/org/freedesktop/FileManager1"), &manager));
    ASSERT_TRUE(server.registerService(q("org.freedesktop.FileManager1")));
    EXPECT_TRUE(waitForTask(showInFreedesktopFileManager(client, path)));
    ASSERT_EQ(manager.shown.size(), 1);
    ASSERT_EQ(manager.shown[0].size(), 1);
    EXPECT_EQ(QUrl(manager.shown[0][0]).toLocalFile(), path);
}
