/*
 * Drives attachment uploads through a real coordinator against a fake server. Each transfer is
 * judged from three sides: the requests the server received, the row left in reliable_outbox, and
 * what the caller's task and callbacks reported. upload() starts the task without waiting for it,
 * so refusals and other server behaviour must be set up before it is called. Time is virtual, so a
 * retry pause passes when a test advances the clock.
 */
#include "services/account_sync/account_sync_coordinator.h"

#include "core/sha256.h"
#include "core/sqlite_database.h"
#include "core/sqlite_row.h"
#include "services/account_sync/account_sync_coordinator_fixture.h"
#include "support/event_loop.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace std::chrono_literals;

namespace {

// Ten bytes against the chunk size of 4 set in upload() give chunks of 4, 4 and 2 bytes, so the
// last one is short.
const QByteArray kContent = "0123456789";

// What one upload has reported so far. The callbacks go on filling it after upload() has returned,
// and they hold the shared pointer by value, so the record stays valid as long as they exist.
struct UploadRun {
    std::vector<double> progress;
    QString attachmentId;
    std::shared_ptr<detail::TaskOutcome<AccountAttachmentUpload>> outcome;
};

// Uploads a ten-byte file under "up-1" with chunks of four bytes.
std::shared_ptr<UploadRun> upload(AccountSyncCoordinatorFixture &fixture)
{
    fixture.server.setAttachmentChunkSize(4);
    auto run = std::make_shared<UploadRun>();
    AccountAttachmentUploadRequest request;
    // The blanks are there to be trimmed: paths, idempotency keys and the outbox row are all
    // expected to use "up-1" without them.
    request.clientUploadId = QStringLiteral(" up-1 ");
    request.filePath = fixture.dir.write(QStringLiteral("files/notes.md"), kContent);
    request.sessionId = QStringLiteral("s1");
    request.onProgress = [run](double value) { run->progress.push_back(value); };
    request.onAttachmentId = [run](const QString &id) { run->attachmentId = id; };
    // Started but not awaited, so a test can cancel, dispose or move the clock in mid-transfer;
    // the outcome's done flag tells when it has ended.
    run->outcome = startTask(fixture.coordinator().uploadAttachmentPath(request));
    return run;
}

Json outboxRow(AccountSyncCoordinatorFixture &fixture)
{
    // Reads through the coordinator's own database. The result is a null Json when there is no
    // row, which is the expected state after a successful upload.
    const auto db = waitForTask(fixture.database().db());
    SqliteStatement select = db->prepare("SELECT * FROM reliable_outbox WHERE event_id = 'up-1'");
    return select.step() ? sqlite_row::read(select) : Json();
}

// Moves the clock a second at a time until the condition holds.
bool advanceUntil(AccountSyncCoordinatorFixture &fixture, const std::function<bool()> &condition)
{
    // The condition is checked before the step, so the clock stays where it is once the condition
    // holds, and again after it, because the step itself may have fulfilled it.
    return waitUntil([&] {
        if (condition())
            return true;
        fixture.clock.advance(1s);
        return condition();
    });
}

TEST(AccountSyncCoordinatorAttachments, AFileOfTwoAndAHalfChunksGoesUpInOrderWithChunkDigests)
{
    AccountSyncCoordinatorFixture fixture;
    const auto run = upload(fixture);
    ASSERT_TRUE(waitUntil([&] { return run->outcome->done; }));
    ASSERT_FALSE(run->outcome->error) << errorMessage(run->outcome->error).toStdString();
    const AccountAttachmentUpload result = *run->outcome->value;
    EXPECT_EQ(result, (AccountAttachmentUpload{QStringLiteral("att-up-1"), 10, sha256Hex(kContent)}));
    EXPECT_EQ(run->attachmentId, QStringLiteral("att-up-1"));

    const QList<FakeRequest> requests = fixture.server.attachmentRequests();
    // One init, three chunks and one complete.
    ASSERT_EQ(requests.size(), 5);
    // Without a given name the file's own goes out, with a generic type.
    EXPECT_EQ(QString::fromUtf8(requests[0].body),
              QStringLiteral(R"({"client_upload_id":"up-1","session_id":"s1","file_name":"notes.md",)"
                             R"("mime_hint":"application/octet-stream","byte_size":10,"sha256":")")
                  + sha256Hex(kContent) + QStringLiteral("\"}"));
    EXPECT_EQ(requests[0].header("Idempotency-Key"), QByteArray("attachment:init:up-1"));
    const QByteArray parts[] = {"0123", "4567", "89"};
    for (int i = 0; i < 3; ++i) {
        // The init is requests[0], so chunk i is found at i + 1.
        const FakeRequest &chunk = requests[i + 1];
        EXPECT_EQ(chunk.method, QByteArray("PUT"));
        EXPECT_EQ(chunk.path, "/api/v1/attachments/att-up-1/chunks/" + QByteArray::number(i));
        EXPECT_EQ(chunk.body, parts[i]);
        EXPECT_EQ(chunk.header("X-Chunk-SHA256"), sha256Hex(parts[i]).toLatin1());
        EXPECT_EQ(chunk.header("Content-Type"), QByteArray("application/octet-stream"));
        // The key is built from the client's upload id and the chunk index, whereas the path uses
        // the attachment id given by the server.
        EXPECT_EQ(chunk.header("Idempotency-Key"), "attachment:chunk:up-1:" + QByteArray::number(i));
    }
    EXPECT_EQ(requests[4].path, QByteArray("/api/v1/attachments/att-up-1/complete"));
    EXPECT_FALSE(requests[4].header("Content-Type").has_value());
    // The chunks share the span from 0.05 to 0.9 by count, not by bytes: one of three gives about
    // 0.333 and two give about 0.617. The last chunk has two bytes and still adds a full third,
    // which ends at 0.9.
    const std::vector<double> expected{0.01, 0.05 + 0.85 / 3, 0.05 + 0.85 * 2 / 3, 0.9, 1.0};
    ASSERT_EQ(run->progress.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(run->progress[i], expected[i], 1e-9);
    EXPECT_TRUE(outboxRow(fixture).is_null());
}

TEST(AccountSyncCoordinatorAttachments, AChunkIsTriedSixTimesBeforeTheRowWaitsForItsNextAttempt)
{
    // Five refusals leave the sixth try to succeed. Six use up kAttachmentRequestTries, and the
    // upload then depends on the outbox row being tried again. Both cases end with six sends of
    // chunk 0.
    for (const int refusals : {5, 6}) {
        AccountSyncCoordinatorFixture fixture;
        QList<FakeResponse> busy;
        for (int i = 0; i < refusals; ++i)
            busy.push_back(FakeResponse::json(503, "{}"));
        fixture.server.queueChunkResponses(busy);
        const auto run = upload(fixture);
        const auto chunkSends = [&] {
            return fixture.cloud.requests("PUT", QStringLiteral("/api/v1/attachments/*/chunks/0")).size();
        };
        // The clock moves only to a timer due within 20 s: the waits between
        // tries (at most 16 s and its jitter), never a request's own limit.
        const auto stepTo = [&](int sendsWanted) {
            return waitUntil([&] {
                if (chunkSends() >= sendsWanted)
                    return true;
                // With no timer in range the clock stays put and waitUntil() polls again, which
                // gives a request in flight the time to be answered.
                const auto next = fixture.clock.nextTimerIn();
                if (next && *next <= 20s)
                    fixture.clock.advance(*next);
                return chunkSends() >= sendsWanted;
            });
        };
        ASSERT_TRUE(stepTo(AccountSyncCoordinator::kAttachmentRequestTries));
        if (refusals == 5) {
            ASSERT_TRUE(waitUntil([&] { return run->outcome->done; }));
            EXPECT_FALSE(run->outcome->error) << errorMessage(run->outcome->error).toStdString();
        } else {
            // The sixth send is counted before its failure is stored, so the row is polled until
            // the error shows up in it.
            ASSERT_TRUE(waitUntil(
                [&] { return json::text(outboxRow(fixture), "last_error") == QLatin1String("HTTP 503"); }));
            EXPECT_EQ(json::text(outboxRow(fixture), "state"), QStringLiteral("pending"));
            // The caller is not told of a failure here: the row is still pending, and so is the
            // task.
            EXPECT_FALSE(run->outcome->done);
        }
        EXPECT_EQ(chunkSends(), 6);
        if (refusals == 6) {
            // A dispose ends the upload still waiting for the row's next try.
            fixture.disposeCoordinator();
            // No polling is needed, since disposeCoordinator() waits for the dispose task and the
            // upload has to be over by the time that returns.
            ASSERT_TRUE(run->outcome->done);
            EXPECT_EQ(errorMessage(run->outcome->error), QStringLiteral("account sync coordinator is closed"));
        }
    }
}

TEST(AccountSyncCoordinatorAttachments, AChunkCountShortOfTheFileFailsForGood)
{
    AccountSyncCoordinatorFixture fixture;
    // Ten bytes in chunks of four need three chunks, so a claim of two would leave the last two
    // bytes unsent.
    fixture.server.setClaimedTotalChunks(2);
    const auto run = upload(fixture);
    ASSERT_TRUE(waitUntil([&] { return run->outcome->done; }));
    EXPECT_EQ(errorMessage(run->outcome->error), QStringLiteral("attachment initialization is incomplete"));
    EXPECT_EQ(json::text(outboxRow(fixture), "state"), QStringLiteral("permanent_failure"));
    // The count is checked against the init's answer, before the first chunk goes out.
    EXPECT_TRUE(fixture.cloud.requests("PUT", QStringLiteral("/api/v1/attachments/*/chunks/*")).isEmpty());
}

TEST(AccountSyncCoordinatorAttachments, CancellingDeletesTheServerStageOnlyOnceItHasAnId)
{
    for (const bool afterId : {false, true}) {
        AccountSyncCoordinatorFixture fixture;
        // The transfer waits in a retry of its init or of its first chunk.
        if (afterId)
            fixture.server.queueChunkResponses({FakeResponse::json(503, "{}")});
        else
            fixture.cloud.on("POST", QStringLiteral("/api/v1/attachments"), FakeResponse::json(503, "{}"));
        const auto run = upload(fixture);
        const QString stuckAt = afterId ? QStringLiteral("/api/v1/attachments/*/chunks/0")
                                        : QStringLiteral("/api/v1/attachments");
        const QByteArray method = afterId ? "PUT" : "POST";
        // The clock stands still, so the second try cannot go out and the transfer is still open
        // when the cancel arrives.
        ASSERT_TRUE(waitUntil([&] { return fixture.cloud.requests(method, stuckAt).size() == 1; }));

        // When the init is refused no attachment id has been reported, so the first argument is
        // empty and the client's upload id has to identify the transfer.
        waitForTask(fixture.coordinator().cancelPendingAttachment(run->attachmentId, QStringLiteral("up-1")));
        // The cancelled task may still be sitting in a retry pause, so the clock is moved until it
        // ends.
        ASSERT_TRUE(advanceUntil(fixture, [&] { return run->outcome->done; }));
        EXPECT_EQ(errorMessage(run->outcome->error), QStringLiteral("attachment upload cancelled"));
        EXPECT_EQ(json::text(outboxRow(fixture), "state"), QStringLiteral("permanent_failure"));
        const QList<FakeRequest> deletes =
            fixture.cloud.requests("DELETE", QStringLiteral("/api/v1/attachments/*/pending"));
        ASSERT_EQ(deletes.size(), afterId ? 1 : 0);
        if (afterId) {
            EXPECT_EQ(deletes[0].header("Idempotency-Key"), QByteArray("attachment:cancel:up-1"));
        }
    }
}

TEST(AccountSyncCoordinatorAttachments, AMissingOrOversizedFileIsRefusedBeforeAnythingIsQueued)
{
    AccountSyncCoordinatorFixture fixture;
    AccountAttachmentUploadRequest request;
    request.sessionId = QStringLiteral("s1");
    request.filePath = fixture.dir.filePath(QStringLiteral("missing.bin"));
    EXPECT_EQ(waitForError(fixture.coordinator().uploadAttachmentPath(request)),
              QStringLiteral("attachment file does not exist"));

    request.filePath = fixture.dir.write(QStringLiteral("big.bin"), QByteArray());
    QFile big(request.filePath);
    // One byte above the limit. Resizing sets the length directly, so the test does not have to
    // supply 100 MiB of content.
    ASSERT_TRUE(big.resize(AccountSyncCoordinator::kAttachmentMaxBytes + 1));
    EXPECT_EQ(waitForError(fixture.coordinator().uploadAttachmentPath(request)),
              QStringLiteral("attachment exceeds 100 MiB"));
    EXPECT_TRUE(fixture.server.attachmentRequests().isEmpty());
}

} // namespace
