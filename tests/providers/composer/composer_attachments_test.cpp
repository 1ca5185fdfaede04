/*
 * Drives the composer's attachments through staging, upload, retry, removal and the end of the
 * screen. The picker and the uploader answer as the test tells them, while images are really
 * encoded and files really written under a temporary folder. An upload stays open until the test
 * commits or fails it, so a removal can be placed before, during or after it. Most checks ask two
 * things: whether the cloud's copy was cancelled once, and when the local file may go. The last
 * test uses the paste folder on its own.
 */
#include "providers/composer/composer_attachments.h"

#include "core/errors.h"
#include "core/virtual_clock.h"
#include "providers/composer/composer_attachment_fakes.h"
#include "screens/composer/qt_composer_image_codec.h"
#include "support/event_loop.h"
#include "support/temp_dir.h"

#include <QtCore/QBuffer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtGui/QImage>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// Encodes a tiny red picture in the named format, so the bytes are a real image that the codec can
// decode.
QByteArray encodedImage(const char *format)
{
    QImage image(3, 2, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// Each test makes its own on the stack. The hooks hold this object's address, so it must not be
// copied or moved once made.
class AttachmentsFixture {
public:
    // Made before the state objects, which copy them.
    ComposerHooks makeHooks()
    {
        ComposerHooks made;
        // Read at the time of the call, so a test switches sessions just by assigning selected.
        made.selectedSessionId = [this] { return selected; };
        made.ensureSession = [this] { return ensureSelected(); };
        made.showInlineError = [this](const QString &text) { inlineErrors.append(text); };
        made.printLine = [this](const QString &line) { lines.append(line); };
        return made;
    }

    // Counts the calls and answers with the current selection. It makes no session of its own.
    QCoro::Task<QString> ensureSelected()
    {
        ++ensured;
        // A copy: co_return moves from what it is given.
        co_return QString(selected);
    }

    // A clipboard image, written by the composer into its paste folder.
    QString stagePastedImage()
    {
        // Staging ends while the upload it started is still open, so on return the newest entry in
        // uploads is waiting for the test's answer.
        waitForTask(attachments.stageClipboardImageBytes(encodedImage("PNG"), QStringLiteral("image/png")));
        return attachments.selectedComposerAttachments().constLast().path;
    }

    // Returns a copy of the single draft. It does not follow later changes, so tests call this
    // again after each step.
    ComposerAttachmentDraft only() const
    {
        const QList<ComposerAttachmentDraft> list = attachments.selectedComposerAttachments();
        EXPECT_EQ(list.size(), 1);
        return list.value(0);
    }

    TempDir dir;
    VirtualClock clock;
    HeldAttachmentUploader uploader;
    ScriptedFilePicker picker;
    QtComposerImageCodec codec;
    ComposerPasteFiles pasteFiles{dir.path()};
    QString selected = QStringLiteral("s1");
    int ensured = 0;
    QStringList inlineErrors;
    QStringList lines;
    ComposerHooks hooks = makeHooks();
    // Built from the members above, so it must stay last: members are made in the order they are
    // declared and destroyed in reverse.
    ToviraComposerAttachments attachments{{uploader, clock, codec, pasteFiles, &picker, hooks}};
};

// At the removal the cloud's id is still unknown, so there is nothing to cancel by. The removal
// has to be remembered until the upload answers.
TEST(ComposerAttachments, RemovedBeforeTheCloudNamedItCancelsOnceTheUploadCompletes)
{
    AttachmentsFixture f;
    const QString path = f.stagePastedImage();
    const ComposerAttachmentDraft draft = f.only();
    ASSERT_EQ(f.uploader.uploads.size(), 1u);
    EXPECT_EQ(f.uploader.uploads[0].request.clientUploadId, draft.clientUploadId);
    EXPECT_TRUE(draft.clientUploadId.startsWith(QStringLiteral("composer_s1_")));

    waitForTask(f.attachments.removeComposerAttachment(draft.id));
    EXPECT_TRUE(f.attachments.selectedComposerAttachments().isEmpty());
    // Removing a session's last attachment drops the session's entry too, even with its upload
    // still running.
    EXPECT_FALSE(f.attachments.hasSession(QStringLiteral("s1")));
    EXPECT_TRUE(f.uploader.cancels.isEmpty());
    EXPECT_TRUE(QFile::exists(path)) << "the upload still reads it";

    // The id arrives with spaces around it and is trimmed before the cancel, which also carries
    // the draft's own client upload id.
    f.uploader.commit(0, QStringLiteral(" att-1 "));
    EXPECT_EQ(f.uploader.cancels, (QList<QPair<QString, QString>>{{"att-1", draft.clientUploadId}}));
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_TRUE(f.inlineErrors.isEmpty());
}

TEST(ComposerAttachments, RemovalAfterTheIdIsKnownCancelsAtOnceAndDeletesWhenTheUploadSettles)
{
    AttachmentsFixture f;
    const QString path = f.stagePastedImage();
    const ComposerAttachmentDraft draft = f.only();
    // The id can become known while the upload still runs. That is what lets the removal below
    // cancel at once instead of waiting for the answer.
    f.uploader.uploads[0].request.onAttachmentId(QStringLiteral("att-2"));
    f.uploader.uploads[0].request.onProgress(0.4);
    EXPECT_DOUBLE_EQ(f.only().progress, 0.4);

    waitForTask(f.attachments.removeComposerAttachment(draft.id));
    EXPECT_EQ(f.uploader.cancels.size(), 1);
    // Cancelling does not end the upload here, so the file must stay until the upload has settled.
    EXPECT_TRUE(QFile::exists(path));
    // The upload fails after the removal: no failure is shown, nothing is
    // cancelled twice, and the file goes.
    f.uploader.uploads[0].answer.completeError(StateError(QStringLiteral("upload cancelled")));
    EXPECT_EQ(f.uploader.cancels.size(), 1);
    EXPECT_FALSE(QFile::exists(path));
}

TEST(ComposerAttachments, RemovingAReadyAttachmentCancelsItAndDeletesItsFile)
{
    AttachmentsFixture f;
    const QString path = f.stagePastedImage();
    f.uploader.commit(0, QStringLiteral("att-3"));
    const ComposerAttachmentDraft ready = f.only();
    EXPECT_EQ(ready.status, ComposerAttachmentStatus::ready);
    EXPECT_EQ(ready.attachmentId, QStringLiteral("att-3"));
    EXPECT_EQ(ready.contentSha256, QStringLiteral("ab12"));
    EXPECT_DOUBLE_EQ(ready.progress, 1.0);

    // The uploader records the call before it throws, so the cancel is still counted below.
    f.uploader.failCancel = true;
    waitForTask(f.attachments.removeComposerAttachment(ready.id));
    EXPECT_EQ(f.uploader.cancels.size(), 1);
    // A refused cancel goes to the printed log, and neither stops the removal nor keeps the file.
    EXPECT_EQ(f.lines, QStringList{"[composer] cancel prepared attachment failed: Bad state: cancel refused"});
    EXPECT_FALSE(QFile::exists(path));
}

TEST(ComposerAttachments, FailureShowsOnTheTileAndOnlyAFailedAttachmentRetries)
{
    AttachmentsFixture f;
    // Written outside the paste folder and staged without the temporary flag, so the file stays
    // the user's own.
    const QString picked = f.dir.write(QStringLiteral("mine.png"), encodedImage("PNG"));
    waitForTask(f.attachments.stageComposerImagePath(picked));
    const QString id = f.only().id;
    EXPECT_EQ(f.only().fileName, QStringLiteral("mine.png"));

    waitForTask(f.attachments.retryComposerAttachment(id));
    EXPECT_EQ(f.uploader.uploads.size(), 1u) << "an upload already runs";

    // An answer without an id is a failure.
    f.uploader.commit(0, QStringLiteral("  "));
    EXPECT_EQ(f.only().status, ComposerAttachmentStatus::failed);
    EXPECT_EQ(f.only().error, QStringLiteral("预上传结果缺少文件标识"));

    // Started but not waited for: the retry ends when its upload does, and that is answered
    // further down. Waiting here would never return.
    auto retry = startTask(f.attachments.retryComposerAttachment(id));
    ASSERT_EQ(f.uploader.uploads.size(), 2u);
    EXPECT_EQ(f.only().status, ComposerAttachmentStatus::uploading);
    EXPECT_EQ(f.only().error, QString());
    // Progress above the full amount is cut to 1.0, so 1.7 does not reach the tile.
    f.uploader.uploads[1].request.onProgress(1.7);
    EXPECT_DOUBLE_EQ(f.only().progress, 1.0);
    f.uploader.uploads[1].answer.completeError(AppError(QStringLiteral("attachment exceeds 100 MiB")));
    EXPECT_TRUE(retry->done);
    EXPECT_EQ(f.only().error, QStringLiteral("attachment exceeds 100 MiB"));

    // A file the user picked is never deleted.
    waitForTask(f.attachments.removeComposerAttachment(id));
    EXPECT_TRUE(QFile::exists(picked));
}

TEST(ComposerAttachments, SendWaitsForTheRunningUploadInsteadOfStartingAnother)
{
    AttachmentsFixture f;
    f.stagePastedImage();
    // Staging has already started the upload. Both calls join it, so one answer finishes the two
    // of them and the count stays at one.
    auto first = startTask(f.attachments.ensureComposerAttachmentUploadStarted(f.only().id));
    auto second = startTask(f.attachments.ensureComposerAttachmentUploadStarted(f.only().id));
    EXPECT_EQ(f.uploader.uploads.size(), 1u);
    f.uploader.commit(0, QStringLiteral("att-4"));
    EXPECT_TRUE(first->done && second->done);
}

TEST(ComposerAttachments, FilesPickedTogetherGetDistinctStampsAndBlankPathsAreSkipped)
{
    AttachmentsFixture f;
    // The virtual clock does not move during the test, so every stamp below can be worked out from
    // this one value.
    const qint64 t = f.clock.now().microsecondsSinceEpoch();
    f.picker.next = {{QStringLiteral("a.txt"), QStringLiteral(" /x/a.txt "), {}},
                     {QStringLiteral("b"), QStringLiteral("  "), {}},
                     {QStringLiteral("c.pdf"), QStringLiteral("/x/c.pdf"), {}}};
    waitForTask(f.attachments.attachFile());
    // The session is asked for once per pick, not once per file.
    EXPECT_EQ(f.ensured, 1);
    const QList<ComposerAttachmentDraft> list = f.attachments.selectedComposerAttachments();
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].id, QStringLiteral("composer_attachment_%1").arg(t));
    EXPECT_EQ(list[0].path, QStringLiteral("/x/a.txt"));
    // The blank entry is skipped but still uses up its stamp: the files get t and t + 2, and t + 1
    // is left out.
    EXPECT_EQ(list[1].id, QStringLiteral("composer_attachment_%1").arg(t + 2));
    EXPECT_EQ(list[1].clientUploadId, QStringLiteral("composer_s1_%1").arg(t + 2));
    EXPECT_FALSE(list[1].deleteSourceAfterUse);
    EXPECT_EQ(f.uploader.uploads.size(), 2u);

    // Ids never repeat, even within the same microsecond.
    f.picker.next = {{QStringLiteral("d.txt"), QStringLiteral("/x/d.txt"), {}}};
    // The clock still reads t, which is taken, so the new file gets the next stamp after the last
    // one used, t + 3.
    waitForTask(f.attachments.attachFile());
    EXPECT_EQ(f.attachments.selectedComposerAttachments().constLast().id,
              QStringLiteral("composer_attachment_%1").arg(t + 3));

    // With no path in the whole pick nothing can be staged, and the user is told. A blank path
    // among usable ones, as above, was passed over without a message.
    f.picker.next = {{QStringLiteral("e"), QString(), {}}};
    waitForTask(f.attachments.attachFile());
    EXPECT_EQ(f.inlineErrors, QStringList{"Unable to read the selected files"});
}

TEST(ComposerAttachments, PickedImagesStageByPathOrByBytesAndReportTheFirstProblem)
{
    AttachmentsFixture f;
    // None of the three has a path, so they must be staged from their bytes. The first has some,
    // the second has none, and the third starts like a bitmap but cannot be decoded.
    f.picker.next = {{QStringLiteral("photo.JPG"), QString(), QByteArray("\xff\xd8\xff jpeg bytes")},
                     {QStringLiteral("empty.png"), QString(), {}},
                     {QStringLiteral("broken.bmp"), QString(), QByteArray("BM not a bitmap")}};
    waitForTask(f.attachments.attachImage());
    EXPECT_EQ(f.picker.askedForImages, QList<bool>{true});
    const QList<ComposerAttachmentDraft> list = f.attachments.selectedComposerAttachments();
    ASSERT_EQ(list.size(), 1);
    EXPECT_TRUE(list[0].path.endsWith(QStringLiteral(".jpg")));
    // The draft is named after the file written into the paste folder, not after "photo.JPG". Its
    // ending is kept in lower case.
    EXPECT_TRUE(QFileInfo(list[0].fileName).fileName().startsWith(QStringLiteral("kelvra_paste_")));
    EXPECT_TRUE(list[0].deleteSourceAfterUse);
    // Two of the pictures fail, but one message is shown, for the first. The good picture is
    // staged all the same.
    EXPECT_EQ(f.inlineErrors, QStringList{"图片预上传失败：empty.png 读取失败"});
}

TEST(ComposerAttachments, ABitmapBecomesAPngFileAndAnUndecodableOneFails)
{
    AttachmentsFixture f;
    // The bytes are a bitmap although the given type says PNG, so the type cannot be relied on
    // here.
    waitForTask(f.attachments.stageClipboardImageBytes(encodedImage("BMP"), QStringLiteral("image/png")));
    const ComposerAttachmentDraft draft = f.only();
    EXPECT_TRUE(draft.path.endsWith(QStringLiteral(".png")));
    QFile file(draft.path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Looks at the content because the ending alone would also fit a bitmap that was merely
    // renamed.
    EXPECT_TRUE(file.readAll().startsWith("\x89PNG"));

    const QStringList before = QDir(QFileInfo(draft.path).path()).entryList(QDir::Files);
    // Pasted bytes report their failure as an error to the caller, not through the inline message.
    // The folder listing must be the same afterwards, so a failed paste leaves no file behind.
    EXPECT_EQ(waitForError(f.attachments.stageClipboardImageBytes(QByteArray("BMxx"), QStringLiteral("image/png"))),
              QStringLiteral("无法读取剪贴板位图"));
    EXPECT_EQ(QDir(QFileInfo(draft.path).path()).entryList(QDir::Files), before);
}

TEST(ComposerAttachments, AMissingOrNonImagePathIsRefusedAndATemporaryOneDeleted)
{
    AttachmentsFixture f;
    const QString text = f.dir.write(QStringLiteral("notes.txt"), "x");
    // The flag marks the file as temporary, so it is deleted even though it is refused. Without
    // the flag a refused file would be the user's to keep.
    waitForTask(f.attachments.stageComposerImagePath(text, true));
    waitForTask(f.attachments.stageComposerImagePath(f.dir.filePath(QStringLiteral("gone.png"))));
    EXPECT_FALSE(QFile::exists(text));
    EXPECT_EQ(f.inlineErrors, (QStringList{"剪贴板中没有可用图片", "剪贴板中没有可用图片"}));
    EXPECT_TRUE(f.attachments.selectedComposerAttachments().isEmpty());
}

TEST(ComposerAttachments, ScreenEndCancelsEveryUploadOfEverySession)
{
    AttachmentsFixture f;
    const QString first = f.stagePastedImage();
    f.uploader.commit(0, QStringLiteral("att-a"));
    f.selected = QStringLiteral("s2");
    const QString second = f.stagePastedImage();
    // The first attachment is ready and its id known, so it is cancelled here. The second, in
    // another session, has no id yet and is cancelled when its upload answers, which is why the
    // count goes from 1 to 2.
    f.attachments.dispose();
    EXPECT_FALSE(f.attachments.hasSession(QStringLiteral("s1")));
    EXPECT_EQ(f.uploader.cancels.size(), 1);
    EXPECT_FALSE(QFile::exists(first));
    f.uploader.commit(1, QStringLiteral("att-b"));
    EXPECT_EQ(f.uploader.cancels.size(), 2);
    EXPECT_FALSE(QFile::exists(second));
}

// --- the paste folder ---

TEST(ComposerPasteFiles, WritesIntoAPrivateFolderAndRefusesOnePlantedAsALink)
{
    TempDir root;
    ComposerPasteFiles files(root.path());
    const QString path = files.write("one", QStringLiteral("png"), 42);
    EXPECT_TRUE(QFileInfo(path).fileName() == QStringLiteral("kelvra_paste_42.png"));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(path).path()).constData(), &info), 0);
    // The mask leaves the permission bits, and 0700 lets the owner alone list, read or write the
    // folder.
    EXPECT_EQ(info.st_mode & 0777, 0700);
    // The same stamp again: a new file, never the old one overwritten.
    const QString again = files.write("two", QStringLiteral("png"), 42);
    // Stamp 42 is taken, so the next free one, 43, is used. Reading the first file back shows that
    // it still holds "one".
    EXPECT_EQ(QFileInfo(again).fileName(), QStringLiteral("kelvra_paste_43.png"));
    QFile first(path);
    ASSERT_TRUE(first.open(QIODevice::ReadOnly));
    EXPECT_EQ(first.readAll(), QByteArray("one"));

    TempDir planted;
    TempDir elsewhere;
    // Taken from the path written above, so the link lands exactly where the folder would be made,
    // whatever its name is.
    const QString folderName = QFileInfo(QFileInfo(path).path()).fileName();
    ASSERT_TRUE(QFile::link(elsewhere.path(), planted.filePath(folderName)));
    ComposerPasteFiles trapped(planted.path());
    EXPECT_THROW(trapped.write("x", QStringLiteral("png"), 1), FileSystemError);
    // The error alone would not be enough: nothing may have been written through the link before
    // it was raised.
    EXPECT_TRUE(QDir(elsewhere.path()).isEmpty());
}

} // namespace

