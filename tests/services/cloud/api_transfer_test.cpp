/*
 * Exercises the client's file upload and download against a scripted fake cloud and a virtual
 * clock, so time limits and retry waits pass only when a test advances time. An upload runs as a
 * create request, one PUT for each missing chunk and a completion request; a download streams its
 * answer into a file below a temporary folder. A test scripts the routes first, starts the task,
 * then checks the recorded requests, the result or error, and what lies on disk. Before moving the
 * clock, tests wait for the traffic they depend on, because the requests themselves do not follow
 * virtual time.
 */
#include "services/cloud/api_service.h"

#include "core/errors.h"
#include "core/sha256.h"
#include "core/virtual_clock.h"
#include "services/cloud/api_request_exception.h"

#include "support/event_loop.h"
#include "devcloud/fake_cloud.h"
#include "support/json_fixture.h"
#include "support/temp_dir.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <vector>

#include <sys/stat.h>

namespace {

using Waits = std::vector<std::chrono::milliseconds>;

// A fake cloud, a client on a virtual clock and a local file to upload.
struct TransferFixture {
    // The client is given this clock's address, and members are built in order and destroyed in
    // reverse. Keep clock and cloud above api, so that both exist before it and outlive it.
    VirtualClock clock;
    FakeCloud cloud;
    ApiService api{cloud.url(), QString(),
                   ApiServiceOptions{.userTokenProvider = [] { return std::optional<QString>(QStringLiteral("tok")); },
                                     .clock = &clock}};
    TempDir dir;
    // Each byte is the digit of its own offset, so a chunk's body shows which range was read. The
    // initialiser uses dir, which therefore has to be declared first.
    QString file = dir.write(QStringLiteral("a.txt"), "0123456789");

    template<typename T>
    std::shared_ptr<detail::TaskOutcome<T>> start(QCoro::Task<T> task)
    {
        return startTask(std::move(task));
    }

    // Runs the task, passing every retry wait on the clock, and gives the
    // waits it passed. A wait is a lone timer shorter than a second; the
    // 60 s limit of a try in flight is never passed here.
    template<typename T>
    Waits driveWaits(const std::shared_ptr<detail::TaskOutcome<T>> &outcome)
    {
        Waits waits;
        for (;;) {
            // The task's end is tested first, so a finished task leaves the loop even when no
            // timer remains. The timer is read only after the count shows there is exactly one, as
            // the optional would otherwise be empty.
            const bool settled = waitUntil([&] {
                return outcome->done || (clock.activeTimerCount() == 1 && *clock.nextTimerIn() < 1s);
            });
            if (!settled) {
                ADD_FAILURE() << "the task neither finished nor waited";
                // The waits gathered so far are still returned, so the caller's comparison also
                // shows how far the task got.
                return waits;
            }
            if (outcome->done)
                return waits;
            // The span has to be read before the clock moves: advancing fires this timer and lets
            // the next try begin. Moving by exactly this much passes one wait and nothing beyond
            // it.
            const auto wait = *clock.nextTimerIn();
            // The cast drops any part below a millisecond, so 300.4 ms would be recorded as 300
            // ms.
            waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
            clock.advance(wait);
        }
    }

    // Not a coroutine itself, so the path is read at the moment of the call. A test can point file
    // elsewhere beforehand, as the empty-file check does.
    QCoro::Task<Json> upload(UploadFileOptions options = {})
    {
        return api.uploadFilePath(QStringLiteral("s1"), file, QStringLiteral("a.txt"), QStringLiteral("user"),
                                  std::move(options));
    }

    void onCreate(const QByteArray &answer) { cloud.on("POST", "/api/files/resumable", FakeResponse::json(200, answer)); }
    // One answer serves all chunks, since the wildcard stands for the chunk index.
    void onChunks(FakeResponse response) { cloud.on("PUT", "/api/files/f1/chunks/*", std::move(response)); }
    void onComplete(const QByteArray &answer)
    {
        cloud.on("POST", "/api/files/f1/complete", FakeResponse::json(200, answer));
    }
    QList<FakeRequest> chunkRequests() const { return cloud.requests("PUT", QStringLiteral("/api/files/f1/chunks/*")); }
    // Counts requests, not finished uploads: a completion that is tried twice counts as two.
    int completions() const { return int(cloud.requests("POST", QStringLiteral("/api/files/f1/complete")).size()); }
};

// The answer to the completion request, which the upload is expected to hand back as its result.
constexpr const char *kDone = R"({"success":true,"file_id":"f1","file_size":10})";

TEST(ApiUploadTest, SendsTheMissingChunksInOrderThenCompletes)
{
    TransferFixture f;
    // The numbers come in mixed JSON forms on purpose. The size "4" counts as 4, and the list
    // yields 2, 0 and 1: text holding a number and 1.0 are taken, "x" and null are passed over,
    // and the cloud's order is kept instead of being sorted.
    f.onCreate(R"({"file_id":"f1","chunk_size":"4","missing_chunks":[2,"0",1.0,"x",null]})");
    f.onChunks(FakeResponse::json(200, R"({"ok":true})"));
    f.onComplete(kDone);

    const Json result = waitForTask(f.upload(UploadFileOptions{.clientUploadId = QStringLiteral("  job-7 ")}));
    EXPECT_EQ(result, jsonFixture(kDone));

    const QString fileHash = sha256Hex("0123456789");
    // Compared as text, so the order of the members counts as well as their values. With no
    // caption given the file name takes its place, and the client's upload id arrives without its
    // surrounding spaces.
    EXPECT_EQ(f.cloud.request(0).body.toStdString(),
              R"({"session_id":"s1","file_name":"a.txt","byte_size":10,"sha256":")" + fileHash.toStdString()
                  + R"(","sender":"user","caption":"a.txt","client_upload_id":"job-7"})");
    EXPECT_EQ(f.cloud.request(0).header("Content-Type"), QByteArray("application/json; charset=utf-8"));

    const QList<FakeRequest> chunks = f.chunkRequests();
    ASSERT_EQ(chunks.size(), 3);
    const char *paths[] = {"/api/files/f1/chunks/2", "/api/files/f1/chunks/0", "/api/files/f1/chunks/1"};
    // With chunks of 4 bytes, index 2 starts at 2 * 4 = 8, where only two of the ten bytes are
    // left. The last chunk of a file may thus be shorter than the rest.
    const QByteArray bodies[] = {"89", "0123", "4567"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(chunks[i].path, QByteArray(paths[i]));
        EXPECT_EQ(chunks[i].body, bodies[i]);
        // The hash covers this chunk's bytes alone; the hash of the whole file went out with the
        // create request.
        EXPECT_EQ(chunks[i].header("X-Chunk-SHA256"), sha256Hex(bodies[i]).toLatin1());
        EXPECT_EQ(chunks[i].header("Authorization"), QByteArray("Bearer tok"));
        EXPECT_EQ(chunks[i].header("Content-Type"), QByteArray("application/octet-stream"));
        // Chunk requests go without this header, while the completion request below carries it.
        EXPECT_FALSE(chunks[i].header("X-Kelvra-Distribution"));
    }
    EXPECT_EQ(f.cloud.lastRequest().path, QByteArray("/api/files/f1/complete"));
    EXPECT_TRUE(f.cloud.lastRequest().body.isEmpty());
    EXPECT_EQ(f.cloud.lastRequest().header("X-Kelvra-Distribution"), QByteArray("direct"));
}

TEST(ApiUploadTest, CreateBodyCarriesCaptionSkillsAndAFreshIdWhenNoneIsGiven)
{
    TransferFixture f;
    f.onCreate(R"({"file_id":"f1","chunk_size":4,"missing_chunks":[]})");
    f.onComplete(kDone);

    // An id made of blanks counts as none, so a new one is generated. The caption is treated
    // differently: its surrounding spaces are sent as they are.
    waitForTask(f.upload(UploadFileOptions{.caption = QStringLiteral(" see this "),
                                           .clientUploadId = QStringLiteral("   "),
                                           .skillIds = {QStringLiteral("k1"), QStringLiteral("k2")}}));
    const Json body = f.cloud.request(0).json();
    EXPECT_EQ(body["caption"], " see this ");
    EXPECT_EQ(body["skill_ids"], jsonFixture(R"(["k1","k2"])"));
    // back() is the last member, so the skills are expected to close the body.
    EXPECT_EQ(body.back(), body["skill_ids"]);
    const QString id = QString::fromStdString(body["client_upload_id"].get<std::string>());
    // 32 hexadecimal digits and four hyphens make 36; a form with braces would have 38. Position
    // 14 opens the third group, after 8 + 1 + 4 + 1 characters, and holds the version digit.
    EXPECT_EQ(id.size(), 36);
    EXPECT_EQ(id[14], QLatin1Char('4')); // UUID version 4
    // An empty missing list goes straight to completion.
    EXPECT_EQ(f.cloud.requestCount(), 2);
    EXPECT_EQ(f.completions(), 1);
}

TEST(ApiUploadTest, ReadyFileSendsNoChunkAndNoCompletion)
{
    TransferFixture f;
    // The state "ready" outweighs the missing list: index 0 is listed, yet nothing is sent for it,
    // and the create answer itself becomes the upload's result.
    const char *ready = R"({"file_id":"f1","chunk_size":4,"upload_state":"ready","missing_chunks":[0],"success":true})";
    f.onCreate(ready);
    EXPECT_EQ(waitForTask(f.upload()), jsonFixture(ready));
    EXPECT_EQ(f.cloud.requestCount(), 1);
}

TEST(ApiUploadTest, InvalidAnswersAndInputsFailWithTheirMessages)
{
    struct Row {
        const char *createAnswer;
        const char *message;
        // Includes the create request, so 1 means that nothing followed it.
        int requests;
        int chunks;
    };
    // A missing id and an unusable chunk size fail before any chunk is looked at, whereas indexes
    // are checked one by one as their turn comes. The last row's index is 2^62: multiplied by the
    // chunk size 5 it exceeds a signed 64-bit offset, and it must still be refused as an index.
    const Row rows[] = {
        {R"({"chunk_size":4})", "invalid resumable upload response", 1, 0},
        {R"({"file_id":"f1","chunk_size":0})", "invalid resumable upload response", 1, 0},
        {R"({"file_id":"f1","chunk_size":"four"})", "invalid resumable upload response", 1, 0},
        // Index 2 starts at byte 10 of 10: the chunk before it has gone out,
        // no completion follows.
        {R"({"file_id":"f1","chunk_size":5,"missing_chunks":[0,2,1]})", "invalid missing chunk index", 2, 1},
        {R"({"file_id":"f1","chunk_size":5,"missing_chunks":[-1]})", "invalid missing chunk index", 1, 0},
        {R"({"file_id":"f1","chunk_size":5,"missing_chunks":[4611686018427387904]})", "invalid missing chunk index", 1,
         0},
    };
    for (const Row &row : rows) {
        // A new fixture for each row starts the request counts from zero.
        TransferFixture f;
        f.onCreate(row.createAnswer);
        f.onChunks(FakeResponse::json(200, "{}"));
        // Chunk and completion routes are answered even for rows that should not reach them, so a
        // step taken wrongly shows up in the counts.
        f.onComplete(kDone);
        EXPECT_EQ(waitForError(f.upload()), QString::fromUtf8(row.message)) << row.createAnswer;
        EXPECT_EQ(f.cloud.requestCount(), row.requests) << row.createAnswer;
        EXPECT_EQ(f.chunkRequests().size(), row.chunks) << row.createAnswer;
        EXPECT_EQ(f.completions(), 0);
    }

    TransferFixture empty;
    empty.file = empty.dir.write(QStringLiteral("empty.txt"), "");
    // The upload runs twice because one check looks at the type of the error and the other at its
    // text. The request count then covers both runs: an empty file is refused before the create
    // step.
    EXPECT_THROW(waitForTask(empty.upload()), ArgumentError);
    EXPECT_EQ(waitForError(empty.upload()), QStringLiteral("file is empty"));
    EXPECT_EQ(empty.cloud.requestCount(), 0);
}

struct StepRetryCase {
    const char *name;
    QList<int> chunkStatuses; // answers to the one chunk, in order
    // The expected waits between tries, so always one entry fewer than chunkRequests: no wait
    // precedes the first try or follows the last.
    Waits waits;
    int chunkRequests;
    std::optional<int> failure; // the status raised, none when the upload succeeds
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of its
// type. Without it, a failing case would be printed as raw bytes.
void PrintTo(const StepRetryCase &c, std::ostream *os)
{
    *os << c.name;
}

class UploadStepRetry : public ::testing::TestWithParam<StepRetryCase> {};

TEST_P(UploadStepRetry, WaitsOnTheClockBetweenTries)
{
    const StepRetryCase &c = GetParam();
    TransferFixture f;
    // A chunk size of 16 covers all ten bytes, so the file is a single chunk and the number of
    // chunk requests equals the number of tries.
    f.onCreate(R"({"file_id":"f1","chunk_size":16,"missing_chunks":[0]})");
    QList<FakeResponse> answers;
    for (const int status : c.chunkStatuses)
        answers.push_back(FakeResponse::json(status, status == 200 ? "{}" : R"({"error":"chunk refused"})"));
    f.cloud.onSequence("PUT", QStringLiteral("/api/files/f1/chunks/0"), answers);
    f.onComplete(kDone);

    const auto outcome = f.start(f.upload());
    // This drives the upload to its end as well as measuring it, so the checks on counts and
    // errors have to come after it.
    EXPECT_EQ(f.driveWaits(outcome), c.waits);
    EXPECT_EQ(f.chunkRequests().size(), c.chunkRequests);
    if (!c.failure) {
        EXPECT_FALSE(outcome->error) << errorMessage(outcome->error).toStdString();
        EXPECT_EQ(f.completions(), 1);
        return;
    }
    // The stored exception is rethrown to reach its typed fields. Only ApiRequestException is
    // caught, so an error of another type escapes and fails the test.
    try {
        std::rethrow_exception(outcome->error);
    } catch (const ApiRequestException &error) {
        EXPECT_EQ(error.statusCode(), *c.failure);
        EXPECT_EQ(error.message(), QStringLiteral("chunk refused"));
    }
    EXPECT_EQ(f.completions(), 0);
}

// Server errors are tried up to three times, with waits of 300 ms and then 600 ms; 400, 404 and
// 409 end the upload at once. In the last case the 500 costs one wait, and the 404 stops the
// upload although a third try was left.
INSTANTIATE_TEST_SUITE_P(Table, UploadStepRetry,
                         ::testing::Values(StepRetryCase{"502 502 200", {502, 502, 200}, {300ms, 600ms}, 3, std::nullopt},
                                           StepRetryCase{"400 at once", {400}, {}, 1, 400},
                                           StepRetryCase{"409 at once", {409}, {}, 1, 409},
                                           StepRetryCase{"503 three times", {503, 503, 503}, {300ms, 600ms}, 3, 503},
                                           StepRetryCase{"500 then 404", {500, 404}, {300ms}, 2, 404}));

TEST(ApiUploadTest, TryLimitIsSixtySecondsAndATimedOutTryIsRetried)
{
    TransferFixture f;
    f.onCreate(R"({"file_id":"f1","chunk_size":16,"missing_chunks":[]})");
    f.cloud.onSequence("POST", QStringLiteral("/api/files/f1/complete"),
                       {FakeResponse::stalled(), FakeResponse::json(200, kDone)});

    const auto outcome = f.start(f.upload());
    // Two requests mean that the create step is over and the completion is in flight. Looking at
    // the clock earlier could find the create request's time limit instead.
    ASSERT_TRUE(f.cloud.waitForRequests(2));
    ASSERT_EQ(f.clock.nextTimerIn(), std::chrono::microseconds(60s));
    // The 60 s limit has to be passed by hand, because driveWaits only passes timers shorter than
    // a second. What remains for it is the 300 ms wait before the second try.
    f.clock.advance(60s);
    EXPECT_EQ(f.driveWaits(outcome), Waits{300ms});
    EXPECT_FALSE(outcome->error) << errorMessage(outcome->error).toStdString();
    EXPECT_EQ(outcome->value, jsonFixture(kDone));
    EXPECT_EQ(f.completions(), 2);
}

TEST(ApiUploadTest, FileChangedAfterHashingFailsEachTryLocally)
{
    TransferFixture f;
    // The cloud answers the create step while the file is cut short on disk.
    f.cloud.onRequest("POST", QStringLiteral("/api/files/resumable"), [&](const FakeRequest &) {
        QFile file(f.file);
        EXPECT_TRUE(file.resize(6));
        return FakeResponse::json(200, R"({"file_id":"f1","chunk_size":4,"missing_chunks":[0,1]})");
    });
    f.onChunks(FakeResponse::json(200, "{}"));
    f.onComplete(kDone);

    const auto outcome = f.start(f.upload());
    // Chunk 0 still reads whole; chunk 1 (bytes 4..8) no longer can.
    EXPECT_EQ(f.driveWaits(outcome), (Waits{300ms, 600ms}));
    EXPECT_EQ(errorMessage(outcome->error), QStringLiteral("local file changed during upload"));
    // Only chunk 0 reached the cloud. The two waits above belong to three tries of chunk 1, each
    // of which failed while reading the file, before anything was sent.
    EXPECT_EQ(f.chunkRequests().size(), 1);
    EXPECT_EQ(f.completions(), 0);
}

// ---------------------------------------------------------------------------
// Downloads.

// A folder for downloads, and what they leave in it.
struct DownloadFolder {
    TempDir dir;
    QString target = dir.filePath(QStringLiteral("got.bin"));

    // Every file in the folder, hidden ones included: a failed download
    // must leave no temporary behind.
    QStringList files() const
    {
        // Sorted by name, so the result can be compared directly with a written-out list.
        return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    }
    QByteArray content() const { return dir.read(QStringLiteral("got.bin")); }

    // The size of the file a download in progress holds open below the
    // folder (unnamed until complete, where the system allows it): what
    // arrived is already on disk, not in memory.
    std::optional<qint64> openFileSize() const
    {
        // The links under /proc name resolved paths, so a temporary folder reached through a
        // symbolic link would not match without canonicalPath. The closing slash keeps a folder
        // "ab" from matching a neighbour "abc".
        const QString prefix = QDir(dir.path()).canonicalPath() + QLatin1Char('/');
        const QDir fds(QStringLiteral("/proc/self/fd"));
        // QDir::System is needed to list links whose target does not exist under that name, which
        // is how the descriptor of an unnamed file appears.
        for (const QString &fd : fds.entryList(QDir::Files | QDir::System)) {
            const QString path = fds.filePath(fd);
            if (!QFileInfo(path).symLinkTarget().startsWith(prefix))
                continue;
            struct stat info {};
            // The stat goes through the descriptor's link and not through the target's text,
            // because an unnamed file has no path to look up.
            if (::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode))
                return qint64(info.st_size);
        }
        return std::nullopt;
    }
};

TEST(ApiDownloadTest, DownloadFileWritesEveryChunkToDiskAsItArrives)
{
    TransferFixture f;
    DownloadFolder folder;
    // An older file at the target stays until the new one is complete.
    folder.dir.write(QStringLiteral("got.bin"), "older");
    // The slash in the id "f/1" has to be sent as %2F, so that the id stays one segment of the
    // path. The 10 is the length the answer declares, which the progress reports repeat as their
    // total.
    f.cloud.on("GET", "/api/files/f%2F1", FakeResponse::streamed(200, 10));
    std::vector<std::pair<qint64, qint64>> progress;
    const auto outcome = f.start(f.api.downloadFile(QStringLiteral("f/1"), QStringLiteral("s 1"), folder.target,
                                                    [&](qint64 received, qint64 total) {
                                                        progress.emplace_back(received, total);
                                                    }));
    ASSERT_TRUE(f.cloud.waitForStreams(1));
    // The first report comes before any content, as soon as the answer's head is in.
    ASSERT_TRUE(waitUntil([&] { return progress.size() == 1; }));
    f.cloud.stream(0).write("abcd");
    ASSERT_TRUE(waitUntil([&] { return progress.size() == 2; }));
    // Four bytes are already in the open file while the target still reads "older": the new
    // content replaces the old only once it is complete.
    EXPECT_EQ(folder.openFileSize(), std::optional<qint64>(4));
    EXPECT_EQ(folder.content(), QByteArray("older"));
    f.cloud.stream(0).write("efghij");
    f.cloud.stream(0).finish();
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }));

    ASSERT_FALSE(outcome->error) << errorMessage(outcome->error).toStdString();
    EXPECT_EQ(outcome->value, std::optional<qint64>(10));
    EXPECT_EQ(folder.content(), QByteArray("abcdefghij"));
    EXPECT_EQ(folder.files(), QStringList{QStringLiteral("got.bin")});
    // The first report has nothing received, then each of the two writes adds its own: 4, and 4 +
    // 6 = 10.
    EXPECT_EQ(progress, (std::vector<std::pair<qint64, qint64>>{{0, 10}, {4, 10}, {10, 10}}));
    const FakeRequest &sent = f.cloud.lastRequest();
    EXPECT_EQ(sent.query(QStringLiteral("session_id")), QStringLiteral("s 1"));
    EXPECT_EQ(sent.header("Authorization"), QByteArray("Bearer tok"));
    EXPECT_EQ(sent.header("Content-Type"), QByteArray("application/json; charset=utf-8"));
}

TEST(ApiDownloadTest, AnswerWithoutLengthReportsATotalOfZero)
{
    TransferFixture f;
    DownloadFolder folder;
    f.cloud.on("GET", "/api/files/f1", FakeResponse::streamed(200)); // chunked, no Content-Length
    std::vector<std::pair<qint64, qint64>> progress;
    const auto outcome = f.start(f.api.downloadFile(QStringLiteral("f1"), QStringLiteral("s1"), folder.target,
                                                    [&](qint64 received, qint64 total) {
                                                        progress.emplace_back(received, total);
                                                    }));
    ASSERT_TRUE(f.cloud.waitForStreams(1));
    f.cloud.stream(0).write("abc");
    ASSERT_TRUE(waitUntil([&] { return progress.size() == 2; }));
    f.cloud.stream(0).finish();
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }));
    EXPECT_EQ(folder.content(), QByteArray("abc"));
    // A total of 0 stands for an unknown length; the count of received bytes still grows.
    EXPECT_EQ(progress, (std::vector<std::pair<qint64, qint64>>{{0, 0}, {3, 0}}));
}

// However large the file, the download holds one chunk at a time: the
// reply's buffer of 1 MiB, plus what one read from the socket may add past
// it. The steps of its progress are what it held at once.
TEST(ApiDownloadTest, LargeFileIsHeldOneBoundedChunkAtATime)
{
    constexpr qint64 kSize = qint64(16) << 20;
    // 2 MiB: the buffer of 1 MiB and as much again as room for what a socket read adds.
    constexpr qint64 kMostHeld = qint64(2) << 20;
    TransferFixture f;
    DownloadFolder folder;
    f.cloud.on("GET", "/api/files/f1", FakeResponse::generated(kSize));
    qint64 last = 0;
    qint64 largestStep = 0;
    const qint64 written = waitForTask(f.api.downloadFile(QStringLiteral("f1"), QStringLiteral("s1"), folder.target,
                                                          [&](qint64 received, qint64) {
                                                              // The difference between two reports is the chunk
                                                              // that was just written. The check for a step above
                                                              // zero later on keeps the upper bound from passing
                                                              // when nothing was reported.
                                                              largestStep = std::max(largestStep, received - last);
                                                              last = received;
                                                          }),
                                       30s);
    EXPECT_EQ(written, kSize);
    EXPECT_EQ(QFileInfo(folder.target).size(), kSize);
    EXPECT_GT(largestStep, 0);
    EXPECT_LE(largestStep, kMostHeld);
}

TEST(ApiDownloadTest, StatusRules)
{
    struct Row {
        int status;
        bool bytesAccepted; // downloadBytes takes every 2xx
        bool fileAccepted;  // downloadFile takes exactly 200
    };
    // 203 and 206 are the rows that tell the two downloads apart: successful answers, but not the
    // 200 that downloadFile insists on.
    const Row rows[] = {{200, true, true}, {203, true, false}, {206, true, false}, {404, false, false},
                        {500, false, false}};
    for (const Row &row : rows) {
        TransferFixture f;
        f.cloud.on("GET", "/api/files/f1", FakeResponse::text(row.status, "body", "application/octet-stream"));
        const QString url = f.api.getFileDownloadUrl(QStringLiteral("f1"), QStringLiteral("s1"));
        const QString expectedError = QStringLiteral("HTTP ") + QString::number(row.status);

        for (const bool file : {false, true}) {
            // Both downloads use the same target name, so each gets a folder of its own; otherwise
            // a file from the first run would hide what the second one did.
            DownloadFolder folder;
            const bool accepted = file ? row.fileAccepted : row.bytesAccepted;
            try {
                if (file)
                    waitForTask(f.api.downloadFile(QStringLiteral("f1"), QStringLiteral("s1"), folder.target));
                else
                    waitForTask(f.api.downloadBytes(url, folder.target));
                // Reached only when nothing was thrown, so a status that should have been refused
                // fails here, and one that should have been accepted fails in the handler.
                EXPECT_TRUE(accepted) << row.status << " file=" << file;
                EXPECT_EQ(folder.content(), QByteArray("body"));
            } catch (const HttpStatusError &error) {
                EXPECT_FALSE(accepted) << row.status << " file=" << file;
                EXPECT_EQ(error.message(), expectedError);
                EXPECT_EQ(error.statusCode(), row.status);
                EXPECT_EQ(folder.files(), QStringList()) << row.status << " file=" << file;
            }
        }
    }
}

TEST(ApiDownloadTest, IdleStallTimesOutWhileTrickleKeepsItAlive)
{
    TransferFixture f;
    DownloadFolder folder;
    f.cloud.on("GET", "/api/files/f1", FakeResponse::streamed(200, 100));
    qint64 received = 0;
    const auto outcome = f.start(f.api.downloadFile(QStringLiteral("f1"), QStringLiteral("s1"), folder.target,
                                                    [&](qint64 count, qint64) { received = count; }));
    ASSERT_TRUE(f.cloud.waitForStreams(1));
    f.cloud.stream(0).write("abc");
    // The bytes must have reached the client before the clock moves, or the 59 s would count from
    // an earlier moment than the test assumes.
    ASSERT_TRUE(waitUntil([&] { return received == 3; }));
    f.clock.advance(59s);
    f.cloud.stream(0).write("d");
    ASSERT_TRUE(waitUntil([&] { return received == 4; }));
    f.clock.advance(59s); // 118 s in all, never 60 s without data
    // Gives a timeout that fired too early the chance to finish the task before the check that it
    // is still running.
    drainEvents();
    EXPECT_FALSE(outcome->done);
    // 59 + 1 s since the "d" arrived makes the full 60 s without data.
    f.clock.advance(1s);
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }));
    EXPECT_EQ(errorMessage(outcome->error), QStringLiteral("file download timed out"));
    EXPECT_THROW(std::rethrow_exception(outcome->error), TimeoutError);
    EXPECT_EQ(folder.files(), QStringList());
}

TEST(ApiDownloadTest, HeadMustArriveWithinSixtySeconds)
{
    TransferFixture f;
    DownloadFolder folder;
    // The request is taken but no head ever comes, so this limit runs before any content could
    // restart it.
    f.cloud.on("GET", "/api/files/f1", FakeResponse::stalled());
    const auto outcome = f.start(f.api.downloadFile(QStringLiteral("f1"), QStringLiteral("s1"), folder.target));
    ASSERT_TRUE(f.cloud.waitForRequests(1));
    f.clock.advance(59s);
    drainEvents();
    EXPECT_FALSE(outcome->done);
    // The sixtieth second. One second earlier the download was still waiting, which pins the limit
    // from both sides.
    f.clock.advance(1s);
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }));
    EXPECT_THROW(std::rethrow_exception(outcome->error), TimeoutError);
    EXPECT_EQ(folder.files(), QStringList());
}

TEST(ApiDownloadTest, DownloadBytesHasOneDeadlineForTheWholeAnswer)
{
    TransferFixture f;
    DownloadFolder folder;
    f.cloud.on("GET", "/thumb.png", FakeResponse::streamed(200, 100));
    const auto outcome = f.start(f.api.downloadBytes(f.cloud.url() + "/thumb.png", folder.target));
    ASSERT_TRUE(f.cloud.waitForStreams(1));
    f.cloud.stream(0).write("0123456789");
    f.clock.advance(30s);
    // In a download with an idle limit this write would start the 60 s again. Here it must not:
    // the deadline falls at 30 + 29 + 1 s from the start, only 30 s after this data.
    f.cloud.stream(0).write("0123456789");
    drainEvents();
    f.clock.advance(29s);
    drainEvents();
    EXPECT_FALSE(outcome->done);
    f.clock.advance(1s);
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }));
    EXPECT_THROW(std::rethrow_exception(outcome->error), TimeoutError);
    EXPECT_EQ(folder.files(), QStringList());
}

constexpr qint64 kFileLimit = 256 * 1024;

struct DownloadLimitCase {
    const char *name;
    int status;
    std::optional<qint64> size;          // none: a body without end
    std::optional<qint64> contentLength; // none: chunked
    // A case that fits must also set size, because the test dereferences it to check the file's
    // length.
    bool fits;
};

void PrintTo(const DownloadLimitCase &c, std::ostream *os)
{
    *os << c.name;
}

class DownloadAnswerLimit : public ::testing::TestWithParam<DownloadLimitCase> {};

// Both downloads hold file content to the client's ceiling for files, or to
// the length the answer declares; past it the reply is aborted and nothing
// of it stays on disk.
TEST_P(DownloadAnswerLimit, ContentPastTheLimitAbortsTheReply)
{
    const DownloadLimitCase &c = GetParam();
    VirtualClock clock;
    // Built by hand instead of with TransferFixture, as the limit has to be given when the client
    // is constructed. The clock and the cloud are again declared before the client that uses them.
    FakeCloud cloud;
    ApiService api(cloud.url(), QString(),
                   ApiServiceOptions{.clock = &clock, .answerLimits = {.files = kFileLimit}});
    cloud.on("GET", "/api/files/f1", FakeResponse::generated(c.size, c.contentLength, c.status));

    for (const bool streamed : {true, false}) {
        SCOPED_TRACE(streamed ? "downloadFile" : "downloadBytes");
        DownloadFolder folder;
        // Taken before the download starts, so it is the index of the stream this pass will open;
        // the second pass must not look at the first one's.
        const int stream = cloud.streamCount();
        qint64 reported = 0;
        const auto outcome =
            streamed ? startTask(api.downloadFile(QStringLiteral("f1"), QStringLiteral("s1"), folder.target,
                                                  [&](qint64 received, qint64) { reported = received; }))
                     : startTask(api.downloadBytes(api.getFileDownloadUrl(QStringLiteral("f1"), QStringLiteral("s1")),
                                                   folder.target));
        ASSERT_TRUE(waitUntil([&] { return outcome->done; }));
        // Holds for refused answers too: progress never reports more than the limit. downloadBytes
        // has no progress callback, so the value stays 0 in that pass.
        EXPECT_LE(reported, kFileLimit);
        if (c.fits) {
            ASSERT_FALSE(outcome->error) << errorMessage(outcome->error).toStdString();
            EXPECT_EQ(outcome->value, c.size);
            EXPECT_EQ(QFileInfo(folder.target).size(), *c.size);
            continue;
        }
        ASSERT_TRUE(outcome->error);
        try {
            std::rethrow_exception(outcome->error);
        } catch (const AnswerTooLargeError &error) {
            EXPECT_EQ(error.limit(), kFileLimit);
            // The count may pass the limit by what had already arrived when the check was made,
            // but it has to stay within a small multiple of it.
            EXPECT_LE(error.received(), 3 * kFileLimit);
        } catch (const std::exception &error) {
            ADD_FAILURE() << "not AnswerTooLargeError: " << error.what();
        }
        EXPECT_EQ(folder.files(), QStringList());
        ASSERT_TRUE(cloud.waitForStreams(stream + 1));
        // The error can reach the caller before the cloud notices the closed connection, hence the
        // wait.
        EXPECT_TRUE(waitUntil([&] { return !cloud.stream(stream).isOpen(); }));
        // A body without end would go on past any number, so staying below 64 MiB shows that the
        // sender was really stopped.
        EXPECT_LT(cloud.stream(stream).bytesSent(), qint64(64) << 20);
    }
}

// Content exactly at the limit is accepted and one byte more is refused, whether or not a length
// was declared. The 404 case expects the size error and not a status error, because its endless
// body is held to the same limit.
INSTANTIATE_TEST_SUITE_P(
    Table, DownloadAnswerLimit,
    ::testing::Values(DownloadLimitCase{"chunked, under", 200, kFileLimit - 1, std::nullopt, true},
                      DownloadLimitCase{"declared, at", 200, kFileLimit, kFileLimit, true},
                      DownloadLimitCase{"chunked, over by one", 200, kFileLimit + 1, std::nullopt, false},
                      DownloadLimitCase{"chunked without end", 200, std::nullopt, std::nullopt, false},
                      DownloadLimitCase{"without end, declared past the limit", 200, std::nullopt, qint64(1) << 40,
                                        false},
                      DownloadLimitCase{"refused without end", 404, std::nullopt, std::nullopt, false}));

// An answer that ends early, and a download given up because the client
// closes, leave no file and the older file at the target as it was.
TEST(ApiDownloadTest, DownloadThatDoesNotCompleteLeavesNoFile)
{
    for (const bool cutByServer : {true, false}) {
        SCOPED_TRACE(cutByServer ? "cut off by the server" : "client closed");
        TransferFixture f;
        DownloadFolder folder;
        folder.dir.write(QStringLiteral("got.bin"), "older");
        // Ten bytes are declared and only three will be sent, so the answer is incomplete however
        // the connection ends.
        f.cloud.on("GET", "/api/files/f1", FakeResponse::streamed(200, 10));
        qint64 received = 0;
        const auto outcome = f.start(f.api.downloadFile(QStringLiteral("f1"), QStringLiteral("s1"), folder.target,
                                                        [&](qint64 count, qint64) { received = count; }));
        ASSERT_TRUE(f.cloud.waitForStreams(1));
        f.cloud.stream(0).write("abc");
        ASSERT_TRUE(waitUntil([&] { return received == 3; }));
        if (cutByServer)
            f.cloud.stream(0).close();
        else
            f.api.dispose();
        ASSERT_TRUE(waitUntil([&] { return outcome->done; }));
        EXPECT_THROW(std::rethrow_exception(outcome->error), ConnectionError);
        EXPECT_EQ(folder.files(), QStringList{QStringLiteral("got.bin")});
        EXPECT_EQ(folder.content(), QByteArray("older"));
        // An unnamed temporary would not appear in the folder's listing, so the open descriptors
        // are checked as well.
        EXPECT_EQ(folder.openFileSize(), std::nullopt);
    }
}

TEST(ApiDownloadTest, TargetThatCannotBeWrittenFailsWithoutTakingTheBody)
{
    TransferFixture f;
    f.cloud.on("GET", "/api/files/f1", FakeResponse::text(200, "body", "application/octet-stream"));
    // The parent folders do not exist, and the download is expected to fail instead of creating
    // them. The cloud answers 200, so the error can only come from the local side.
    const QString missingFolder = f.dir.filePath(QStringLiteral("no/such/folder/got.bin"));
    EXPECT_THROW(waitForTask(f.api.downloadFile(QStringLiteral("f1"), QStringLiteral("s1"), missingFolder)),
                 FileSystemError);
    EXPECT_FALSE(QFileInfo::exists(missingFolder));
}

} // namespace
