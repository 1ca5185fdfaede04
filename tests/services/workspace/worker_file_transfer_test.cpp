/*
 * Tests file transfers between the disk and a fake cloud: command attachments, imports into a
 * workspace, uploaded files placed in a command inbox, and uploads and exports in the other
 * direction. Apart from the table of header file names, the tests set up answers per route, run
 * transfers to a result or an error, and then check the files on disk and the requests received.
 * Uploads take their command and lease from the session's active command in the shared state, so
 * that has to be set first, while an export sets it for itself. Time limits run on a virtual
 * clock, which lets long timeouts be stepped through at once.
 */
#include "services/workspace/worker_file_transfer.h"

#include "core/errors.h"
#include "core/sha256.h"
#include "services/execution_host/execution_host_state.h"

#include "support/event_loop.h"
#include "support/execution_host_fixture.h"
#include "support/temp_dir.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

QString wtText(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

struct DispositionCase {
    const char *header;
    const char *expected;
};

class Dispositions : public ::testing::TestWithParam<DispositionCase> {};

TEST_P(Dispositions, PreferTheUtf8FormThenThePlainNameThenTheFallback)
{
    EXPECT_EQ(attachmentResponseFileName(wtText(GetParam().header), QStringLiteral("fallback")),
              wtText(GetParam().expected));
}

// The bytes %E6%8A%A5%E5%91%8A decode to the two characters of the expected name, which wins
// although the plain name stands first. Broken escapes such as %zz, and bytes like %FF%FE that are
// not UTF-8, discard the encoded form and leave the plain name. An unquoted name ends at the
// semicolon and loses its outer spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, Dispositions,
    ::testing::Values(DispositionCase{"attachment; filename=\"plain.txt\"; filename*=UTF-8''%E6%8A%A5%E5%91%8A.pdf",
                                      "报告.pdf"},
                      DispositionCase{"attachment; FILENAME*=utf-8''a%20b.txt", "a b.txt"},
                      DispositionCase{"attachment; filename*=UTF-8''bad%zz; filename=\"kept.txt\"", "kept.txt"},
                      DispositionCase{"attachment; filename*=UTF-8''%FF%FE; filename=kept2.txt", "kept2.txt"},
                      DispositionCase{"attachment; filename=  spaced.txt ;", "spaced.txt"},
                      DispositionCase{"attachment", "fallback"}, DispositionCase{"", "fallback"}));

// The host's shared state over the fixture's fake cloud, signed in, with
// worker "w1" registered.
class WorkerFileTransferTest : public ::testing::Test, public ExecutionHostFixture {
protected:
    // The members below are already built when this body runs, so attach may use them.
    WorkerFileTransferTest() { attach(ExecutionHostConfig{}); }

    // Can be called again to switch configuration, as the cloud machine test does. The old host is
    // replaced by a fresh one before it is attached, and the worker id is set once configure has
    // run.
    void attach(const ExecutionHostConfig &config)
    {
        configure(config);
        state->workerId = QStringLiteral("w1");
        host = AttachedHost();
        host.attach(*state, alive.token());
    }

    // Answers a download of the file id with the bytes and the headers; the
    // hash header is the bytes' own unless given.
    void serveFile(const QString &route, const QByteArray &bytes, FakeHeaders headers, bool withHash = true)
    {
        // The headers come in by value, so adding the hash does not change the caller's list.
        // Leaving the hash out is for transfers that check against the hash in the command
        // instead.
        if (withHash)
            headers.append({"x-content-sha256", sha256Hex(bytes).toLatin1()});
        FakeResponse answer = FakeResponse::text(200, bytes, "application/octet-stream");
        for (const auto &header : headers) {
            // The answer already has a content type, so the old one is removed first; appending
            // alone would leave two. The removal ignores letter case, but the header passed in
            // must be spelled in lower case to be recognised here.
            if (header.first == "content-type")
                answer.headers.removeIf([](const auto &h) { return h.first.toLower() == "content-type"; });
            answer.headers.append(header);
        }
        cloud.on("GET", route, answer);
    }

    QString ws(const QString &relative = {}) const
    {
        return relative.isEmpty() ? files.filePath(QStringLiteral("ws")) : files.filePath(QStringLiteral("ws/") + relative);
    }

    // By default the command has neither a size nor a hash, which turns both of those checks off.
    WorkerCommand importCommand(const char *fileName, std::optional<qint64> size = std::nullopt, QString hash = {})
    {
        WorkerCommand command;
        command.commandId = QStringLiteral("cmd-1");
        command.sessionId = QStringLiteral("s1");
        command.leaseToken = QStringLiteral("lease-1");
        // The routes are registered for f1 without spaces, so a download only succeeds if the id
        // is trimmed before it goes into the path.
        command.files.fileId = QStringLiteral(" f1 ");
        command.files.fileName = wtText(fileName);
        command.files.fileSize = size;
        command.files.sha256 = std::move(hash);
        return command;
    }

    // Looks only at the top level of the workspace, not in its subfolders. The hidden flag is
    // needed because a temporary name that starts with a dot would otherwise be skipped.
    QStringList leftovers() const
    {
        return QDir(ws()).entryList(QStringList{QStringLiteral("*.kelvra-uploading")}, QDir::Files | QDir::Hidden);
    }

    TempDir files;
    // Declared before host, so it is destroyed after it.
    Lifetime alive;
    AttachedHost host;
};

TEST_F(WorkerFileTransferTest, AttachmentsLandNumberedInTheCommandInboxAndImagesAreMarked)
{
    const QByteArray bytes = "content";
    // Eleven plain attachments take the index from 00 to 10, which shows the padding to two
    // digits; the two special ones follow as 11 and 12.
    for (int i = 0; i < 11; ++i)
        serveFile(QStringLiteral("/api/workers/files/a%1").arg(i), bytes, {});
    // The header holds ..\..\escape.txt. Backslashes count as separators, so only escape.txt may
    // reach the disk, whatever the platform's own separator is.
    serveFile(QStringLiteral("/api/workers/files/climb"), bytes,
              {{"content-disposition", "attachment; filename=\"..\\..\\escape.txt\""}});
    serveFile(QStringLiteral("/api/workers/files/pic"), bytes, {{"content-type", "Image/PNG; charset=x"}});
    QStringList ids;
    for (int i = 0; i < 11; ++i)
        ids.append(QStringLiteral("a%1").arg(i));
    ids << QStringLiteral("climb") << QStringLiteral("pic");

    const QString work = files.filePath(QStringLiteral("work"));
    const QList<MaterializedCommandAttachment> got = waitForTask(downloadCommandAttachments(
        host, work, ids, QStringLiteral("cmd/1"), QStringLiteral("lease-1")));
    ASSERT_EQ(got.size(), 13);
    // The slash in the command id becomes an underscore in the folder name, so it cannot add a
    // folder level, while the query sent to the cloud keeps cmd/1 unchanged.
    const QString inbox = work + QStringLiteral("/.kelvra/inbox/cmd_1/");
    // Without a content-disposition header the name falls back to attachment- and the index, here
    // behind the padded index prefix.
    EXPECT_EQ(got[0].path, inbox + QStringLiteral("00-attachment-0"));
    EXPECT_EQ(got[2].path, inbox + QStringLiteral("02-attachment-2"));
    EXPECT_EQ(got[10].path, inbox + QStringLiteral("10-attachment-10"));
    EXPECT_EQ(got[11].path, inbox + QStringLiteral("11-escape.txt"));
    EXPECT_EQ(got[11].fileName, QStringLiteral("escape.txt"));
    EXPECT_FALSE(got[11].isImage);
    // Image/PNG; charset=x is reduced to its lower-case type without parameters, and that type is
    // what marks the file as an image.
    EXPECT_EQ(got[12].mediaType, QStringLiteral("image/png"));
    EXPECT_TRUE(got[12].isImage);
    EXPECT_EQ(got[12].sha256, sha256Hex(bytes));
    EXPECT_EQ(got[12].attachmentId, QStringLiteral("pic"));
    for (const MaterializedCommandAttachment &record : got)
        EXPECT_TRUE(QFileInfo(record.path).isFile()) << record.path.toStdString();

    const FakeRequest &request = cloud.requests("GET", QStringLiteral("/api/workers/files/a0")).first();
    EXPECT_EQ(request.query(QStringLiteral("worker_id")), QStringLiteral("w1"));
    EXPECT_EQ(request.query(QStringLiteral("command_id")), QStringLiteral("cmd/1"));
    EXPECT_EQ(request.query(QStringLiteral("lease_token")), QStringLiteral("lease-1"));
    EXPECT_EQ(request.header("Authorization"), QByteArray("Bearer ") + token.toUtf8());
}

struct AttachmentFailureCase {
    const char *name;
    int status;
    const char *hashHeader; // "" leaves it out; "own" sends the bytes' hash
    const char *contentLength;
    const char *message;
};

class AttachmentFailures : public WorkerFileTransferTest,
                           public ::testing::WithParamInterface<AttachmentFailureCase> {};

TEST_P(AttachmentFailures, EndTheDownloadAndLeaveNoTemporaryFile)
{
    const AttachmentFailureCase c = GetParam();
    const QByteArray bytes = "content";
    // Downloaded first and successfully, so the test can tell a failed item apart from a batch
    // that is rolled back as a whole.
    serveFile(QStringLiteral("/api/workers/files/good"), bytes, {});
    FakeResponse answer = FakeResponse::text(c.status, bytes, "text/plain");
    const std::string_view hash(c.hashHeader);
    if (hash == "own")
        answer.headers.append({"x-content-sha256", sha256Hex(bytes).toLatin1()});
    else if (!hash.empty())
        answer.headers.append({"x-content-sha256", QByteArray(c.hashHeader)});
    cloud.on("GET", QStringLiteral("/api/workers/files/bad"), answer);

    const QString work = files.filePath(QStringLiteral("work"));
    const QStringList ids{QStringLiteral("good"), QStringLiteral("bad")};
    EXPECT_EQ(waitForError(downloadCommandAttachments(host, work, ids, QStringLiteral("c1"), QStringLiteral("l"))),
              wtText(c.message));
    const QStringList left = QDir(work + QStringLiteral("/.kelvra/inbox/c1")).entryList(QDir::Files);
    // The first download stays; the failed one leaves nothing.
    EXPECT_EQ(left, QStringList{QStringLiteral("00-attachment-0")});
}

// The refused row carries a correct hash, so its status alone causes the error. A hash of the
// wrong length is reported as missing; one with 64 digits passes that test and fails only when
// compared with the body.
INSTANTIATE_TEST_SUITE_P(
    Table, AttachmentFailures,
    ::testing::Values(AttachmentFailureCase{"refused", 404, "own", "", "attachment download failed: HTTP 404"},
                      AttachmentFailureCase{"no_hash", 200, "", "", "attachment hash header is missing"},
                      AttachmentFailureCase{"short_hash", 200, "abc", "", "attachment hash header is missing"},
                      AttachmentFailureCase{"wrong_hash", 200,
                                            "0000000000000000000000000000000000000000000000000000000000000000", "",
                                            "attachment integrity verification failed"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(WorkerFileTransferTest, AnImportVerifiesSizeAndHashAndStoresUnderTheLastNameSegment)
{
    QDir().mkpath(ws(QStringLiteral("docs")));
    const QByteArray bytes = "imported bytes";
    serveFile(QStringLiteral("/api/workers/files/f1"), bytes, {});

    // The hash is given in upper case and must still match. The name climbs two levels, but only
    // its last segment is used, under the folder named by path.
    WorkerCommand command = importCommand("..\\..\\x.txt", bytes.size(), sha256Hex(bytes).toUpper());
    command.files.path = QStringLiteral("docs");
    waitForTask(importWorkerFileIntoWorkspace(host, ws(), command));
    EXPECT_EQ(files.read(QStringLiteral("ws/docs/x.txt")), bytes);
    const FakeRequest &request = cloud.lastRequest();
    EXPECT_EQ(request.query(QStringLiteral("command_id")), QStringLiteral("cmd-1"));
    EXPECT_EQ(request.query(QStringLiteral("lease_token")), QStringLiteral("lease-1"));

    struct Failure {
        std::optional<qint64> size;
        const char *hash;
        const char *message;
    };
    // Each row trips one check. The first gives 15 for a body of 14 bytes and no hash; the second
    // gives a wrong hash and no size. The answer's own hash header is correct in both, so the
    // values in the command decide.
    const Failure failures[] = {
        {bytes.size() + 1, "", "workspace upload size verification failed"},
        {std::nullopt, "00", "workspace upload integrity verification failed"},
    };
    for (const Failure &failure : failures) {
        SCOPED_TRACE(failure.message);
        WorkerCommand bad = importCommand("y.txt", failure.size, wtText(failure.hash));
        EXPECT_EQ(waitForError(importWorkerFileIntoWorkspace(host, ws(), bad)), wtText(failure.message));
        EXPECT_FALSE(QFileInfo::exists(ws(QStringLiteral("y.txt"))));
        EXPECT_TRUE(leftovers().isEmpty());
    }
    // Neither check applies without a size or a hash.
    waitForTask(importWorkerFileIntoWorkspace(host, ws(), importCommand("z.txt")));
    EXPECT_EQ(files.read(QStringLiteral("ws/z.txt")), bytes);
}

TEST_F(WorkerFileTransferTest, AFileMadeAtTheTargetDuringTheDownloadIsNotOverwritten)
{
    QDir().mkpath(ws());
    const QByteArray bytes = "from the cloud";
    const QString target = ws(QStringLiteral("race.txt"));
    // The handler runs once the request has arrived, so the file appears after any check made
    // before the download. Only a final step that refuses to replace an existing file can notice
    // it.
    cloud.onRequest("GET", QStringLiteral("/api/workers/files/f1"), [&](const FakeRequest &) {
        QFile other(target);
        EXPECT_TRUE(other.open(QIODevice::WriteOnly));
        other.write("the user's own");
        FakeResponse answer = FakeResponse::text(200, bytes, "application/octet-stream");
        answer.headers.append({"x-content-sha256", sha256Hex(bytes).toLatin1()});
        return answer;
    });
    EXPECT_EQ(waitForError(importWorkerFileIntoWorkspace(host, ws(), importCommand("race.txt"))),
              wtText("同名文件或文件夹已存在"));
    EXPECT_EQ(files.read(QStringLiteral("ws/race.txt")), "the user's own");
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(WorkerFileTransferTest, AnImportIsRefusedBeforeAnyDownload)
{
    QDir().mkpath(ws());
    files.write(QStringLiteral("ws/taken.txt"), "mine");
    // A name is judged by its last segment after trimming: "dir/ " leaves nothing and counts as
    // missing, while the reserved name is caught behind a backslash and in capitals.
    const struct {
        const char *fileId;
        const char *fileName;
        const char *message;
    } cases[] = {
        {"", "a.txt", "workspace upload metadata is incomplete"},
        {"f1", "dir/ ", "workspace upload metadata is incomplete"},
        {"f1", "taken.txt", "同名文件或文件夹已存在"},
        // The metadata folder's name, also as a last segment and in
        // another letter case.
        {"f1", ".kelvra", ".kelvra 是工作区保留名称，不能使用"},
        {"f1", "dir\\.KELVRA", ".kelvra 是工作区保留名称，不能使用"},
    };
    for (const auto &c : cases) {
        WorkerCommand command = importCommand(c.fileName);
        // Replaces the padded id that importCommand sets, so that the first row can have an empty
        // one.
        command.files.fileId = wtText(c.fileId);
        EXPECT_EQ(waitForError(importWorkerFileIntoWorkspace(host, ws(), command)), wtText(c.message)) << c.fileName;
    }
    // No route has been set up so far, and the count shows that every row was refused before the
    // cloud was contacted.
    EXPECT_EQ(cloud.requestCount(), 0);
    cloud.on("GET", QStringLiteral("/api/workers/files/f1"), FakeResponse::text(403, "no"));
    EXPECT_EQ(waitForError(importWorkerFileIntoWorkspace(host, ws(), importCommand("new.txt"))),
              wtText("workspace upload download failed: HTTP 403"));
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(WorkerFileTransferTest, ACloudMachineUsesTheAdminRouteAndItsWorkerToken)
{
    ExecutionHostConfig config = cloudMachineConfig();
    // Replaces the host attached by the constructor. Only the admin route is served below, so an
    // import that used the ordinary route would fail.
    attach(config);
    QDir().mkpath(ws());
    serveFile(QStringLiteral("/api/workers/admin/files/f1"), "x", {});
    waitForTask(importWorkerFileIntoWorkspace(host, ws(), importCommand("a.txt")));
    EXPECT_EQ(cloud.lastRequest().header("Authorization"), QByteArray("Worker ") + config.workerToken.toUtf8());
}

// The text fields of a multipart body in order, then the file part's head.
QStringList multipartNames(const QByteArray &body)
{
    QStringList names;
    qsizetype at = 0;
    // The leading semicolon and space keep filename=" from matching, since it also ends in name=".
    const QByteArray marker = "; name=\"";
    while ((at = body.indexOf(marker, at)) >= 0) {
        at += marker.size();
        // Takes the text up to the closing quote. The next search starts from the beginning of
        // this name, so the names come out in the order of the body.
        names.append(QString::fromUtf8(body.mid(at, body.indexOf('"', at) - at)));
    }
    return names;
}

TEST_F(WorkerFileTransferTest, AnUploadSendsTheFieldsInOrderUnderTheActiveCommand)
{
    const QString path = files.write(QStringLiteral("ws/out.bin"), "payload");
    QDir().mkpath(ws(QStringLiteral("folder")));
    cloud.on("POST", QStringLiteral("/api/workers/admin/files/upload"),
             FakeResponse::json(200, R"({"file_id":"new-1"})"));

    // The file exists, so the missing active command is the only reason for this error.
    EXPECT_EQ(waitForError(uploadWorkerFile(host, QStringLiteral("s1"), path, QString())),
              wtText("No active command for this Tovira session"));
    state->activateSessionCommand(QStringLiteral("s1"), ActiveCommandContext{QStringLiteral("c9"), QStringLiteral("l9")});
    // A folder is refused like a missing file, even though the path exists.
    EXPECT_EQ(waitForError(uploadWorkerFile(host, QStringLiteral("s1"), ws(QStringLiteral("folder")), QString())),
              wtText("File does not exist"));

    const Json answer = waitForTask(uploadWorkerFile(host, QStringLiteral("s1"), path, QString()));
    EXPECT_EQ(answer.at("file_id"), "new-1");
    const FakeRequest &request = cloud.lastRequest();
    EXPECT_EQ(multipartNames(request.body),
              (QStringList{QStringLiteral("worker_id"), QStringLiteral("session_id"), QStringLiteral("command_id"),
                           QStringLiteral("lease_token"), QStringLiteral("caption"), QStringLiteral("sender"),
                           QStringLiteral("file")}));
    // The caption was passed empty, so the file name takes its place.
    EXPECT_TRUE(request.body.contains("name=\"caption\"\r\n\r\nout.bin\r\n"));
    EXPECT_TRUE(request.body.contains("name=\"command_id\"\r\n\r\nc9\r\n"));
    EXPECT_TRUE(request.body.contains("filename=\"out.bin\"\r\nContent-Type: application/octet-stream"));
    EXPECT_TRUE(request.body.contains("\r\n\r\npayload\r\n"));
    EXPECT_EQ(request.header("X-Kelvra-Worker-ID"), QByteArray("w1"));
    EXPECT_TRUE(request.header("Content-Type").value_or(QByteArray()).startsWith("multipart/form-data; boundary="));

    // A new answer for the same route takes the place of the earlier one. [1] is valid JSON but
    // not an object, so it is rejected although the status is 200.
    cloud.on("POST", QStringLiteral("/api/workers/admin/files/upload"), FakeResponse::json(200, "[1]"));
    EXPECT_EQ(waitForError(uploadWorkerFile(host, QStringLiteral("s1"), path, QStringLiteral("c"))),
              wtText("Tovira file sync response is invalid"));
    cloud.on("POST", QStringLiteral("/api/workers/admin/files/upload"), FakeResponse::json(500, "{}"));
    EXPECT_EQ(waitForError(uploadWorkerFile(host, QStringLiteral("s1"), path, QStringLiteral("c"))),
              wtText("Tovira file sync failed: HTTP 500"));
}

TEST_F(WorkerFileTransferTest, AnExportHoldsTheSessionSlotOnlyWhileItUploads)
{
    files.write(QStringLiteral("ws/report.txt"), "r");
    QDir().mkpath(ws(QStringLiteral("dir")));
    cloud.on("POST", QStringLiteral("/api/workers/admin/files/upload"), FakeResponse::json(200, R"({"file_id":"e1"})"));
    WorkerCommand command;
    command.sessionId = QStringLiteral("s1");
    command.commandId = QStringLiteral("exp");
    command.leaseToken = QStringLiteral("lease");

    // A folder and a blank path must both fail; only the presence of an error is checked, not its
    // text.
    for (const char *bad : {"dir", " "}) {
        command.files.filePath = wtText(bad);
        EXPECT_TRUE(waitForError(exportWorkspaceFileToCloud(host, ws(), command)).has_value());
    }
    command.files.filePath = QStringLiteral("report.txt");
    EXPECT_EQ(waitForTask(exportWorkspaceFileToCloud(host, ws(), command)).at("file_id"), "e1");
    // No command was activated beforehand, so the lease in the body shows that the export put its
    // own command in the session slot for the upload.
    EXPECT_TRUE(cloud.lastRequest().body.contains("name=\"lease_token\"\r\n\r\nlease\r\n"));
    EXPECT_FALSE(state->activeCommands.contains(QStringLiteral("s1")));

    cloud.on("POST", QStringLiteral("/api/workers/admin/files/upload"), FakeResponse::json(502, "{}"));
    // The slot has to be released after a failed upload too, or the session would stay blocked for
    // later commands.
    EXPECT_TRUE(waitForError(exportWorkspaceFileToCloud(host, ws(), command)).has_value());
    EXPECT_FALSE(state->activeCommands.contains(QStringLiteral("s1")));

    // When another command holds the slot, the export is refused and must leave that entry as it
    // is, neither replacing nor removing it.
    state->activateSessionCommand(QStringLiteral("s1"), ActiveCommandContext{QStringLiteral("other"), QString()});
    EXPECT_EQ(waitForError(exportWorkspaceFileToCloud(host, ws(), command)),
              wtText("This session already has an active agent command"));
    EXPECT_EQ(state->activeCommands.value(QStringLiteral("s1")).commandId, QStringLiteral("other"));
}

} // namespace

TEST_F(WorkerFileTransferTest, AnUploadedFileLandsVerifiedInTheCommandInboxUnderItsLastNameSegment)
{
    const QByteArray bytes = "uploaded bytes";
    // Served without the hash header, which an attachment download would reject. Here the hash in
    // the command is the one compared.
    serveFile(QStringLiteral("/api/workers/files/f1"), bytes, {}, false);
    const QString work = files.filePath(QStringLiteral("work"));
    const QString inbox = work + QStringLiteral("/.kelvra/inbox/cmd-1/");
    // An import refuses a name that is taken, but an inbox file is replaced: the new bytes are
    // expected under the same name below.
    files.write(QStringLiteral("work/.kelvra/inbox/cmd-1/x.txt"), "an older copy");

    // A climbing name stays inside the inbox; -1 skips the size check; the
    // hash is compared in lower case.
    WorkerCommand command = importCommand("..\\..\\x.txt", -1, sha256Hex(bytes).toUpper());
    command.params = JsonObject(Json{{"file_name", "..\\..\\x.txt"}});
    EXPECT_EQ(waitForTask(downloadUploadedFile(host, work, command)), inbox + QStringLiteral("x.txt"));
    EXPECT_EQ(files.read(QStringLiteral("work/.kelvra/inbox/cmd-1/x.txt")), bytes);
    EXPECT_EQ(cloud.lastRequest().query(QStringLiteral("lease_token")), QStringLiteral("lease-1"));

    // Without the file_name key the file is called "attachment".
    command.params = JsonObject(Json::object());
    EXPECT_EQ(waitForTask(downloadUploadedFile(host, work, command)), inbox + QStringLiteral("attachment"));

    struct Failure {
        std::optional<qint64> size;
        const char *hash;
        const char *message;
    };
    const Failure failures[] = {
        {bytes.size() + 1, "", "uploaded file size verification failed"},
        {std::nullopt, "00", "uploaded file integrity check failed"},
    };
    for (const Failure &failure : failures) {
        SCOPED_TRACE(failure.message);
        WorkerCommand bad = importCommand("y.txt", failure.size, wtText(failure.hash));
        bad.params = JsonObject(Json{{"file_name", "y.txt"}});
        EXPECT_EQ(waitForError(downloadUploadedFile(host, work, bad)), wtText(failure.message));
        // Only the two files of the earlier downloads may be listed; y.txt or a temporary file
        // beside it would make the lists differ.
        EXPECT_EQ(QDir(inbox).entryList(QDir::Files), (QStringList{QStringLiteral("attachment"), QStringLiteral("x.txt")}));
    }
    cloud.on("GET", QStringLiteral("/api/workers/files/f1"), FakeResponse::text(410, "gone"));
    EXPECT_EQ(waitForError(downloadUploadedFile(host, work, command)), wtText("uploaded file download failed: HTTP 410"));
    // Two successes, two failed checks and the 410 make five requests, so none of the failures was
    // tried again.
    EXPECT_EQ(cloud.requests("GET", QStringLiteral("/api/workers/files/f1")).size(), 5);
}

namespace {

// A file_uploaded command for the file "f1" named "big.bin".
WorkerCommand streamedUploadCommand(std::optional<qint64> size)
{
    WorkerCommand command;
    command.commandId = QStringLiteral("cmd-s");
    command.sessionId = QStringLiteral("s1");
    command.leaseToken = QStringLiteral("lease-s");
    command.files.fileId = QStringLiteral("f1");
    command.files.fileName = QStringLiteral("big.bin");
    // No hash is set, so the size is what these commands declare about the body. An empty value
    // stands for a command without one.
    command.files.fileSize = size;
    command.params = JsonObject(Json{{"file_name", "big.bin"}});
    return command;
}

} // namespace

TEST_F(WorkerFileTransferTest, TheBodyGoesToDiskPieceByPieceAndStopsOnceItPassesTheDeclaredSize)
{
    const QString work = files.filePath(QStringLiteral("work"));
    const QString temporary = work + QStringLiteral("/.kelvra/inbox/cmd-s/big.bin.downloading");
    const QByteArray first(64 * 1024, 'a');
    const QByteArray second(32 * 1024, 'b');
    cloud.on("GET", QStringLiteral("/api/workers/files/f1"), FakeResponse::streamed());

    // Declares 65536 + 32768 = 98304 bytes. The task is started without waiting for it, because
    // the test has to feed the stream while the download runs.
    const auto done = startTask(downloadUploadedFile(host, work, streamedUploadCommand(first.size() + second.size())));
    ASSERT_TRUE(cloud.waitForStreams(1));
    FakeStream stream = cloud.stream(0);
    stream.write(first);
    // The first piece is on disk while the rest has not been sent: the body
    // is written as it arrives, never gathered first.
    ASSERT_TRUE(waitUntil([&] { return QFileInfo(temporary).size() == first.size(); }, 10s));
    EXPECT_FALSE(done->done);
    stream.write(second);
    stream.finish();
    ASSERT_TRUE(waitUntil([&] { return done->done; }, 10s));
    ASSERT_FALSE(done->error);
    EXPECT_EQ(files.read(QStringLiteral("work/.kelvra/inbox/cmd-s/big.bin")), first + second);
    EXPECT_FALSE(QFileInfo::exists(temporary));

    // A body that runs past the size the command gave fails there, with the
    // stream still open, and leaves no temporary file.
    cloud.on("GET", QStringLiteral("/api/workers/files/f1"), FakeResponse::streamed());
    // Declares 65536 bytes for a body of 65537, so a single extra byte is enough to fail.
    const auto overrun = startTask(downloadUploadedFile(host, work, streamedUploadCommand(first.size())));
    ASSERT_TRUE(cloud.waitForStreams(2));
    cloud.stream(1).write(first + "x");
    ASSERT_TRUE(waitUntil([&] { return overrun->done; }, 10s));
    EXPECT_EQ(errorMessage(overrun->error), QStringLiteral("uploaded file size verification failed"));
    EXPECT_FALSE(QFileInfo::exists(temporary));
    // The overrun happened in the temporary file, so the complete file from the first download is
    // still in place.
    EXPECT_EQ(files.read(QStringLiteral("work/.kelvra/inbox/cmd-s/big.bin")), first + second);
}

// A download nobody declared a size for: a command attachment, or an
// uploaded file whose command has no "file_size".
struct UndeclaredSizeCase {
    const char *name;
    // True runs downloadCommandAttachments, false runs downloadUploadedFile with a command that
    // has no size.
    bool attachment;
    // The answer: a body without end, or one that declares too long a length.
    bool endless;
    const char *message;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Failure messages then show the row's name instead of its raw bytes.
void PrintTo(const UndeclaredSizeCase &row, std::ostream *out)
{
    *out << row.name;
}

class UndeclaredSizes : public WorkerFileTransferTest, public ::testing::WithParamInterface<UndeclaredSizeCase> {};

TEST_P(UndeclaredSizes, StopAtTheHostsCapLeaveNothingAndAreNotFetchedAgain)
{
    const UndeclaredSizeCase &row = GetParam();
    // Lowers the cap to 262144 bytes to keep the test small. The answer that declares its length
    // names 262145, one byte over.
    state->undeclaredFileByteLimit = 256 * 1024;
    FakeResponse answer = row.endless ? FakeResponse::generated(std::nullopt)
                                      : FakeResponse::generated(256 * 1024 + 1, 256 * 1024 + 1);
    // Any 64 hex digits will do: an attachment needs a well-formed hash header to get as far as
    // the size check, and the size is meant to fail before the hash is compared.
    answer.headers.append({"x-content-sha256", QByteArray(64, 'a')});
    const QString route = QStringLiteral("/api/workers/files/f1");
    cloud.on("GET", route, answer);

    const QString work = files.filePath(QStringLiteral("work"));
    const std::optional<QString> failure =
        row.attachment ? waitForError(downloadCommandAttachments(host, work, {QStringLiteral("f1")},
                                                                 QStringLiteral("cmd-s"), QStringLiteral("l")))
                       : waitForError(downloadUploadedFile(host, work, streamedUploadCommand(std::nullopt)));
    EXPECT_EQ(failure, wtText(row.message));
    // A size failure must not be retried, since a second attempt would fetch the same oversized
    // body again.
    EXPECT_EQ(cloud.requests("GET", route).size(), 1);
    EXPECT_EQ(QDir(work + QStringLiteral("/.kelvra/inbox/cmd-s")).entryList(QDir::Files | QDir::Hidden),
              QStringList{});
}

// Covers both kinds of download with both kinds of answer. The message depends on the kind of
// download, not on how the limit was passed.
INSTANTIATE_TEST_SUITE_P(
    Table, UndeclaredSizes,
    ::testing::Values(
        UndeclaredSizeCase{"AttachmentWithoutEnd", true, true, "attachment size verification failed"},
        UndeclaredSizeCase{"AttachmentDeclaringTooMuch", true, false, "attachment size verification failed"},
        UndeclaredSizeCase{"UploadWithoutEnd", false, true, "uploaded file size verification failed"},
        UndeclaredSizeCase{"UploadDeclaringTooMuch", false, false, "uploaded file size verification failed"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(WorkerFileTransferTest, AnAnswerGets30SecondsForItsHeadAndThen300SecondsForTheWholeBody)
{
    const QString work = files.filePath(QStringLiteral("work"));
    const QString temporary = work + QStringLiteral("/.kelvra/inbox/cmd-s/big.bin.downloading");

    // No head at all.
    cloud.on("GET", QStringLiteral("/api/workers/files/f1"), FakeResponse::stalled());
    const auto headless = startTask(downloadUploadedFile(host, work, streamedUploadCommand(std::nullopt)));
    // The clock may move only once the request is out; otherwise the 30 seconds could be stepped
    // over before they began to count.
    ASSERT_TRUE(cloud.waitForRequests(1));
    clock.advance(29s);
    // Lets anything that is already due run first, so that the check after it does not pass merely
    // because events were still queued.
    drainEvents();
    EXPECT_FALSE(headless->done);
    clock.advance(1s);
    ASSERT_TRUE(waitUntil([&] { return headless->done; }, 10s));
    EXPECT_EQ(errorMessage(headless->error), QStringLiteral("uploaded file download timed out"));

    // A body that keeps coming, a piece every 100 s, is cut at 300 s after
    // its head although no gap between pieces comes near that.
    cloud.on("GET", QStringLiteral("/api/workers/files/f1"), FakeResponse::streamed());
    const auto slow = startTask(downloadUploadedFile(host, work, streamedUploadCommand(std::nullopt)));
    ASSERT_TRUE(cloud.waitForStreams(1));
    FakeStream stream = cloud.stream(0);
    qint64 sent = 0;
    // The steps of 100, 100 and 99 seconds add up to 299, and the second after the loop reaches
    // 300.
    for (int i = 0; i < 3; ++i) {
        stream.write("piece");
        sent += 5;
        // Waiting until the piece is on disk proves that the head was handled, so the body's time
        // limit is running before the clock moves.
        ASSERT_TRUE(waitUntil([&] { return QFileInfo(temporary).size() == sent; }, 10s));
        clock.advance(i < 2 ? 100s : 99s);
        drainEvents();
        EXPECT_FALSE(slow->done) << i;
    }
    clock.advance(1s);
    ASSERT_TRUE(waitUntil([&] { return slow->done; }, 10s));
    EXPECT_EQ(errorMessage(slow->error), QStringLiteral("uploaded file download timed out"));
    EXPECT_FALSE(QFileInfo::exists(temporary));
    EXPECT_FALSE(QFileInfo::exists(work + QStringLiteral("/.kelvra/inbox/cmd-s/big.bin")));
}

TEST_F(WorkerFileTransferTest, AnUploadStreamsTheFileWithItsDeclaredLengthsAndWaits300SecondsForTheAnswer)
{
    // Not a multiple of any buffer size, with a pattern that shows a
    // misplaced or repeated block.
    QByteArray content;
    // Produces 0,1,2, and so on until at least 3145735 bytes are reached. The growing numbers make
    // each stretch of the file different.
    for (int i = 0; content.size() < 3 * 1024 * 1024 + 7; ++i)
        content += QByteArray::number(i) + ',';
    const QString path = files.write(QStringLiteral("ws/large.csv"), content);
    state->activateSessionCommand(QStringLiteral("s1"), ActiveCommandContext{QStringLiteral("c9"), QStringLiteral("l9")});
    cloud.on("POST", QStringLiteral("/api/workers/admin/files/upload"), FakeResponse::json(200, R"({"file_id":"big"})"));

    EXPECT_EQ(waitForTask(uploadWorkerFile(host, QStringLiteral("s1"), path, QString())).at("file_id"), "big");
    const FakeRequest &request = cloud.lastRequest();
    EXPECT_EQ(request.header("Content-Length"), QByteArray::number(request.body.size()));
    // The length is the last header of the file part, so the blank line after it marks where the
    // file's bytes begin.
    const QByteArray fileHead = "\r\nContent-Length: " + QByteArray::number(content.size()) + "\r\n\r\n";
    const qsizetype at = request.body.indexOf(fileHead);
    ASSERT_GE(at, 0);
    const QByteArray contentType = request.header("Content-Type").value_or(QByteArray());
    // Takes everything after the first equals sign of the content type, which is the boundary the
    // sender chose.
    const QByteArray boundary = contentType.mid(contentType.indexOf('=') + 1).trimmed();
    // Compares the rest of the body exactly: the content, then the closing delimiter. A lost or
    // repeated block, or a further part after the file, would break it.
    EXPECT_EQ(request.body.mid(at + fileHead.size()), content + "\r\n--" + boundary + "--\r\n");

    cloud.on("POST", QStringLiteral("/api/workers/admin/files/upload"), FakeResponse::stalled());
    const auto waiting = startTask(uploadWorkerFile(host, QStringLiteral("s1"), path, QString()));
    // The count includes the upload that succeeded above, so two means that the stalled one has
    // arrived.
    ASSERT_TRUE(cloud.waitForRequests(2));
    clock.advance(299s);
    drainEvents();
    EXPECT_FALSE(waiting->done);
    clock.advance(1s);
    ASSERT_TRUE(waitUntil([&] { return waiting->done; }, 10s));
    EXPECT_TRUE(waiting->error);
}
