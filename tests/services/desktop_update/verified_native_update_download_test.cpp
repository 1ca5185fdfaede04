/*
 * Exercises downloadVerifiedNativeUpdate, which loads an installer into a .partial file beside the
 * target, resumes it with range requests after failures, and gives it the target's name only when
 * its SHA-256 is right. The helpers at the top build whole, ranged, cut and stalled answers, and
 * the fixture's options record each retry, the progress and the verification. The fixture's
 * download function runs a call to its end and passes the retry waits on the virtual clock. Tests
 * about timeouts or aborts start the task themselves, because they must decide when time moves.
 */
#include "services/desktop_update/verified_native_update_download.h"

#include "core/sha256.h"
#include "core/virtual_clock.h"
#include "devcloud/fake_cloud.h"
#include "devcloud/loopback_tls.h"
#include "support/event_loop.h"
#include "support/temp_dir.h"
#include "support/text_fixture.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

#include <memory>

namespace {

// The pattern repeats only every 251 bytes, so data joined at a wrong offset shows up in most
// cases. For seed 7, index 0 gives 7 and index 8 gives (248 + 7) % 251 = 4. Two seeds such as 3
// and 7 differ at every index, which makes them stand for two different installers.
QByteArray installerBytes(int size, char seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 31 + seed) % 251);
    return bytes;
}

// A file that cannot be opened reads as empty, so a missing target fails the comparison with the
// installer.
QByteArray readWholeFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Does not create the parent folder, so callers make it first. A failed assertion leaves only this
// helper and does not end the calling test.
void writeWholeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

FakeResponse wholeInstaller(const QByteArray &bytes)
{
    return FakeResponse::text(200, bytes, "application/octet-stream");
}

// The rest of the installer from the request's range start.
FakeResponse installerFrom(const QByteArray &bytes, qint64 start)
{
    FakeResponse response = FakeResponse::text(206, bytes.mid(start), "application/octet-stream");
    // The last offset is inclusive. For 300000 bytes from 120000 the header reads "bytes
    // 120000-299999/300000".
    response.headers.append({"Content-Range", "bytes " + QByteArray::number(start) + '-'
                                                  + QByteArray::number(bytes.size() - 1) + '/'
                                                  + QByteArray::number(bytes.size())});
    return response;
}

// The first part of the installer under the whole length, then the
// connection closes (or, stalling, stays silent).
FakeResponse cutInstaller(const QByteArray &bytes, qint64 sent, bool stall = false)
{
    FakeResponse response = wholeInstaller(bytes.left(sent));
    // Announces the full length over a shorter body, which is how the client can tell that the
    // transfer is incomplete.
    response.contentLength = bytes.size();
    response.delivery = stall ? FakeResponse::Delivery::bodyThenStall : FakeResponse::Delivery::bodyThenClose;
    return response;
}

// Gives -1 for a request without a range, which the handlers use to tell a first attempt from a
// resumed one. In "bytes=120000-" the prefix takes 6 of the 13 characters and the final dash 1,
// which leaves "120000". Only open-ended ranges of this form are understood.
qint64 rangeStart(const FakeRequest &request)
{
    const QByteArray range = request.header("range").value_or(QByteArray());
    return range.startsWith("bytes=") ? range.mid(6, range.size() - 7).toLongLong() : -1;
}

// An installer server on 127.0.0.1 over HTTPS, signed by a test authority
// that the download trusts through its options; time on a virtual clock.
class VerifiedDownloadTest : public ::testing::Test {
protected:
    const LoopbackTlsIdentity &tls = LoopbackTlsIdentity::loopback();
    FakeCloud server{tls.serverCertificatePem, tls.serverPrivateKeyPem};
    VirtualClock clock;
    TempDir dir;
    // The updates folder does not exist at first. Tests that plant a partial file create it, and
    // otherwise the download has to.
    const QString target = dir.filePath(q("updates/tovira-setup.exe"));
    const QString partial = target + q(".partial");
    const QByteArray installer = installerBytes(300000, 7);
    // One offset for each retry. Tests also watch its size to learn that an attempt has failed and
    // its wait is due.
    QList<qint64> retryOffsets;
    QStringList retryFailures;
    qint64 received = 0;
    int verifying = 0;

    QUrl url() const { return QUrl(server.url() + q("/dl/tovira-windows-1.2.3-setup.exe")); }

    // The callbacks write into the fixture, so a download that uses these options must not outlive
    // it.
    NativeUpdateDownloadOptions options()
    {
        NativeUpdateDownloadOptions options;
        options.clock = &clock;
        options.extraCertificateAuthorities = tls.authorityCertificatePem;
        options.onRetry = [this](int, const std::exception_ptr &failure, qint64 offset) {
            retryOffsets.append(offset);
            retryFailures.append(errorMessage(failure));
        };
        options.onProgress = [this](qint64 done, qint64) { received = done; };
        options.onVerifying = [this] { ++verifying; };
        return options;
    }

    // Runs the download to its end, passing each retry wait on the clock;
    // the waits taken are added to `waits`.
    std::shared_ptr<detail::TaskOutcome<QString>> download(NativeUpdateDownloadOptions settings,
                                                           QString sha256 = {})
    {
        // Without a hash the right one for the fixture's installer is used.
        if (sha256.isEmpty())
            sha256 = sha256Hex(installer);
        auto outcome = startTask(downloadVerifiedNativeUpdate(target, sha256, url(), std::move(settings)));
        int retriesSeen = 0;
        while (!outcome->done) {
            // Waits for the end or for a new retry. If neither comes, the loop stops and returns
            // an unfinished outcome, which the callers catch by asserting `done`.
            if (!waitUntil([&] { return outcome->done || retryOffsets.size() > retriesSeen; }))
                break;
            if (outcome->done)
                break;
            ++retriesSeen;
            // The wait is read before the clock moves, since advancing uses it up. Advancing by
            // just this amount starts the next attempt without reaching its own timeouts.
            waits.append(clock.nextTimerIn().value_or(0us));
            clock.advance(clock.nextTimerIn().value_or(0us));
        }
        return outcome;
    }

    // Filled by the download function only; a test that starts the task itself reads the clock
    // instead.
    QList<std::chrono::microseconds> waits;
};

} // namespace

// The first answer breaks off after 120000 of 300000 bytes, and the second must supply just the
// rest. The final comparison covers the joined file, so a gap or an overlap at the seam would fail
// it.
TEST_F(VerifiedDownloadTest, ACutTransferResumesWithARangeRequestAndIsVerified)
{
    const qint64 cut = 120000;
    server.onRequest("GET", q("/dl/*"), [&](const FakeRequest &request) {
        const qint64 start = rangeStart(request);
        return start < 0 ? cutInstaller(installer, cut) : installerFrom(installer, start);
    });

    const auto outcome = download(options());
    ASSERT_TRUE(outcome->done);
    ASSERT_FALSE(outcome->error) << errorMessage(outcome->error).toStdString();
    EXPECT_EQ(*outcome->value, target);
    EXPECT_EQ(readWholeFile(target), installer);
    EXPECT_FALSE(QFileInfo::exists(partial));

    ASSERT_EQ(server.requestCount(), 2);
    // Offsets and lengths have to count the bytes of the file itself, which a compressed answer
    // would upset.
    EXPECT_EQ(server.request(0).header("accept-encoding"), QByteArray("identity"));
    EXPECT_FALSE(server.request(0).header("range"));
    EXPECT_EQ(server.request(1).header("range"), QByteArray("bytes=120000-"));
    // A single retry that starts from the bytes already stored, after the first wait of 2 seconds.
    EXPECT_EQ(retryOffsets, QList<qint64>{cut});
    EXPECT_EQ(waits, QList<std::chrono::microseconds>{2s});
}

// The server sends 50000 bytes and then keeps the connection open in silence, so nothing but the
// chunk timeout can end the attempt.
TEST_F(VerifiedDownloadTest, AStalledBodyTimesOutAndTheNextAttemptResumesWhereItStopped)
{
    const qint64 cut = 50000;
    server.onRequest("GET", q("/dl/*"), [&](const FakeRequest &request) {
        const qint64 start = rangeStart(request);
        return start < 0 ? cutInstaller(installer, cut, true) : installerFrom(installer, start);
    });
    auto outcome = startTask(downloadVerifiedNativeUpdate(target, sha256Hex(installer), url(), options()));
    // The clock must not move before these bytes have arrived, because the timeout counts the
    // silence after them.
    ASSERT_TRUE(waitUntil([&] { return received == cut; }));
    // Checks the limit from both sides: one second before it nothing happens, and the remaining
    // second triggers the retry.
    clock.advance(kNativeUpdateChunkTimeout - 1s);
    EXPECT_TRUE(retryOffsets.isEmpty());
    clock.advance(1s);
    ASSERT_TRUE(waitUntil([&] { return !retryOffsets.isEmpty(); }));
    EXPECT_EQ(retryFailures, QStringList{q("native update download stalled")});
    // Passes the wait before the second attempt.
    clock.advance(2s);
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }));
    ASSERT_FALSE(outcome->error) << errorMessage(outcome->error).toStdString();
    EXPECT_EQ(readWholeFile(target), installer);
    EXPECT_EQ(server.request(1).header("range"), QByteArray("bytes=50000-"));
}

// The old partial file is resumed at 100000, which gives a file of the right length with a wrong
// beginning. Only the hash can notice this, and keeping the file would make every later call fail
// the same way.
TEST_F(VerifiedDownloadTest, AFileChangedOnTheServerFailsVerificationAndTheNextCallStartsOver)
{
    // What an earlier call left: the start of the old installer.
    QDir().mkpath(QFileInfo(target).absolutePath());
    writeWholeFile(partial, installerBytes(300000, 3).left(100000));
    server.onRequest("GET", q("/dl/*"), [&](const FakeRequest &request) {
        const qint64 start = rangeStart(request);
        return start < 0 ? wholeInstaller(installer) : installerFrom(installer, start);
    });

    auto first = download(options());
    ASSERT_TRUE(first->done);
    EXPECT_EQ(errorMessage(first->error), q("native update integrity check failed"));
    // A failed integrity check is final for the call, so there is no second request.
    EXPECT_EQ(server.requestCount(), 1);
    EXPECT_FALSE(QFileInfo::exists(partial));
    EXPECT_FALSE(QFileInfo::exists(target));

    auto second = download(options());
    ASSERT_TRUE(second->done);
    ASSERT_FALSE(second->error) << errorMessage(second->error).toStdString();
    // With the partial file gone, the next call asks for the whole installer.
    EXPECT_FALSE(server.lastRequest().header("range"));
    EXPECT_EQ(readWholeFile(target), installer);
}

// Three ways to reach a good target without a normal resume: the range is ignored, the target is
// already there, or the partial file is already complete.
TEST_F(VerifiedDownloadTest, ResumeAnswersThatStillGiveTheVerifiedInstaller)
{
    QDir().mkpath(QFileInfo(target).absolutePath());

    // A server that ignores the range sends everything again, into a new file.
    writeWholeFile(partial, installer.left(1000));
    // Status 200 means that the body starts at offset 0. Appended to the 1000 bytes on disk it
    // would give 301000 bytes, so the old part has to be dropped.
    server.on("GET", q("/dl/*"), wholeInstaller(installer));
    auto ignored = download(options());
    ASSERT_TRUE(ignored->done);
    ASSERT_FALSE(ignored->error) << errorMessage(ignored->error).toStdString();
    EXPECT_EQ(readWholeFile(target), installer);

    // A verified target is given back without a request.
    server.clearRequests();
    // The first download has already counted one verification, so the counter starts over.
    verifying = 0;
    auto reused = download(options());
    ASSERT_TRUE(reused->done);
    EXPECT_FALSE(reused->error);
    EXPECT_EQ(server.requestCount(), 0);
    // An existing target is hashed again rather than accepted because it is there.
    EXPECT_EQ(verifying, 1);
    EXPECT_EQ(received, installer.size());

    // A complete partial file answered with 416 is verified and moved.
    QFile::remove(target);
    writeWholeFile(partial, installer);
    // The file holds offsets 0 to 299999, so a resume would begin at 300000, past the end, which
    // is what status 416 reports.
    server.on("GET", q("/dl/*"), FakeResponse::text(416, ""));
    NativeUpdateDownloadOptions sized = options();
    sized.expectedSize = installer.size();
    auto satisfied = download(sized);
    ASSERT_TRUE(satisfied->done);
    ASSERT_FALSE(satisfied->error) << errorMessage(satisfied->error).toStdString();
    EXPECT_EQ(readWholeFile(target), installer);
}

// One row of the table: the server's answer, the size named by the manifest, the length of a
// partial file to plant, and the exact error expected.
struct RefusedAnswerCase {
    const char *name;
    // A function instead of a ready response, because the installer's bytes belong to the fixture
    // and do not exist yet when the table is built.
    std::function<FakeResponse(const QByteArray &installer)> answer;
    std::optional<qint64> expectedSize;
    // With 0 no partial file is planted, so the request goes out without a range.
    qint64 partialLength;
    const char *error;
};

class RefusedAnswer : public VerifiedDownloadTest, public ::testing::WithParamInterface<RefusedAnswerCase> {};

// Answers that no retry can mend end the download after one request, and
// leave no target behind.
TEST_P(RefusedAnswer, FailsAtOnceWithoutATarget)
{
    const RefusedAnswerCase &row = GetParam();
    QDir().mkpath(QFileInfo(target).absolutePath());
    if (row.partialLength > 0)
        writeWholeFile(partial, installer.left(row.partialLength));
    server.on("GET", q("/dl/*"), row.answer(installer));
    NativeUpdateDownloadOptions settings = options();
    settings.expectedSize = row.expectedSize;
    auto outcome = download(settings);
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(errorMessage(outcome->error), q(row.error));
    // One request and no retry is what sets these answers apart from a broken connection.
    EXPECT_EQ(server.requestCount(), 1);
    EXPECT_TRUE(retryOffsets.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(target));
}

// A redirect counts as a refusal and is not followed. An answer needs a length, and that length
// must equal the manifest's size where one is given: here 300000 against 1000. A 206 answer must
// state the offset that was asked for, so a range from 10 is refused when 500 bytes are on disk.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedAnswer,
    ::testing::Values(
        RefusedAnswerCase{"redirect",
                          [](const QByteArray &) { return FakeResponse::redirect(302, "https://127.0.0.1:1/x.exe"); },
                          std::nullopt, 0, "native update download rejected: HTTP 302"},
        RefusedAnswerCase{"notFound", [](const QByteArray &) { return FakeResponse::json(404, "{}"); }, std::nullopt,
                          0, "native update download rejected: HTTP 404"},
        RefusedAnswerCase{"noLength", [](const QByteArray &) { return FakeResponse::streamed(200); }, std::nullopt, 0,
                          "native update size is invalid"},
        RefusedAnswerCase{"otherSizeThanTheManifest",
                          [](const QByteArray &bytes) { return wholeInstaller(bytes); }, 1000, 0,
                          "native update size does not match manifest"},
        RefusedAnswerCase{"rangeFromAnotherOffset",
                          [](const QByteArray &bytes) { return installerFrom(bytes, 10); }, std::nullopt, 500,
                          "native update content range is invalid"},
        RefusedAnswerCase{"rangeWithoutContentRange",
                          [](const QByteArray &bytes) {
                              // These are the right bytes for the request, but without the header
                              // the client cannot know where they belong.
                              return FakeResponse::text(206, bytes.mid(500), "application/octet-stream");
                          },
                          std::nullopt, 500, "native update content range is invalid"}),
    [](const ::testing::TestParamInfo<RefusedAnswerCase> &info) { return std::string(info.param.name); });

// The server accepts each request and never answers. The waits grow by 2 seconds each time, and
// the last timeout becomes the error of the whole call.
TEST_F(VerifiedDownloadTest, FiveSilentAttemptsWaitTwoFourSixAndEightSecondsThenFail)
{
    server.on("GET", q("/dl/*"), FakeResponse::stalled());
    auto outcome = startTask(downloadVerifiedNativeUpdate(target, sha256Hex(installer), url(), options()));
    for (int attempt = 1; attempt <= 5; ++attempt) {
        // The request must have arrived before the clock moves, so that the time counts against
        // this attempt.
        ASSERT_TRUE(server.waitForRequests(attempt));
        clock.advance(kNativeUpdateHeadTimeout);
        // The fifth attempt is the last, so no retry and no wait follow it.
        if (attempt < 5) {
            ASSERT_TRUE(waitUntil([&] { return retryOffsets.size() == attempt; }));
            EXPECT_EQ(clock.nextTimerIn(), std::chrono::microseconds(std::chrono::seconds(2 * attempt)));
            clock.advance(std::chrono::seconds(2 * attempt));
        }
    }
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }));
    EXPECT_EQ(errorMessage(outcome->error), q("native update request timed out"));
    EXPECT_EQ(server.requestCount(), 5);
}

// The clock is not advanced after the abort, so the download can end only because the signal cuts
// the retry wait short.
TEST_F(VerifiedDownloadTest, AnAbortDuringARetryWaitEndsAtOnceAndKeepsThePartialFile)
{
    server.on("GET", q("/dl/*"), cutInstaller(installer, 40000));
    NativeUpdateDownloadOptions settings = options();
    const OneShotSignal abort;
    settings.abortTrigger = abort;
    auto outcome = startTask(downloadVerifiedNativeUpdate(target, sha256Hex(installer), url(), settings));
    ASSERT_TRUE(waitUntil([&] { return !retryOffsets.isEmpty(); }));
    abort.fire();
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }));
    ASSERT_TRUE(outcome->error);
    // An abort has its own exception type, which lets a caller treat it as a pause rather than a
    // failure.
    EXPECT_THROW(std::rethrow_exception(outcome->error), NativeUpdateDownloadAborted);
    // The 40000 bytes stay on disk for a later call to resume.
    EXPECT_EQ(QFileInfo(partial).size(), 40000);
}

// Without the test authority the connection fails during the TLS handshake, so the server sees no
// HTTP request at all. The failure is retried like other connection errors until the attempts are
// used up, which makes one retry fewer than attempts.
TEST_F(VerifiedDownloadTest, AServerWhoseCertificateIsNotTrustedIsRefused)
{
    server.on("GET", q("/dl/*"), wholeInstaller(installer));
    NativeUpdateDownloadOptions untrusted = options();
    untrusted.extraCertificateAuthorities.clear();
    auto outcome = download(untrusted);
    ASSERT_TRUE(outcome->done);
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_EQ(retryOffsets.size(), kNativeUpdateDownloadAttempts - 1);
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_FALSE(QFileInfo::exists(partial));
}

// The inputs are checked before any network or file work. 63 digits are too few and 64 times "g"
// is not hexadecimal. In the third call the capital letters pass as a hash, so the size, one byte
// over the limit, is what gets refused.
TEST(VerifiedDownloadArguments, AMalformedHashOrSizeIsRefusedBeforeAnything)
{
    TempDir dir;
    const QString target = dir.filePath(q("nested/setup.exe"));
    const QUrl url(q("https://127.0.0.1:9/setup.exe"));
    EXPECT_EQ(waitForError(downloadVerifiedNativeUpdate(target, QString(63, u'a'), url)),
              q("native update SHA-256 is invalid"));
    EXPECT_EQ(waitForError(downloadVerifiedNativeUpdate(target, QString(64, u'g'), url)),
              q("native update SHA-256 is invalid"));
    NativeUpdateDownloadOptions tooLarge;
    tooLarge.expectedSize = kMaxNativeUpdateSize + 1;
    EXPECT_EQ(waitForError(downloadVerifiedNativeUpdate(target, QString(64, u'A'), url, tooLarge)),
              q("native update manifest size is invalid"));
    // The target's folder was not created, so the refusal came before the first change on disk.
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(q("nested"))));
}
