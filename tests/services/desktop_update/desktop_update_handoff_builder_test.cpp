/*
 * Follows a desktop update across the process border. The builder writes a script and its
 * arguments, the launched updater answers with a handshake file and then a status file, and a
 * service reports that status at the next program start. The interpreter and the updater are
 * fakes, while timeouts run on a virtual clock that the tests advance. An attempt id ties the
 * pieces together: last-update.json is shared by successive attempts, so whoever reads it has to
 * compare the id.
 */
#include "services/desktop_update/desktop_update_handoff_builder.h"

#include "core/sha256.h"
#include "core/virtual_clock.h"
#include "services/desktop_update/desktop_update_service.h"
#include "support/fake_desktop_updater.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "support/event_loop.h"
#include "support/temp_dir.h"
#include "support/text_fixture.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

namespace {

// A hand-off folder in a temporary folder, the fake interpreter and the fake
// updater; time on a virtual clock.
class DesktopUpdateHandoffTest : public ::testing::Test {
protected:
    VirtualClock clock;
    TempDir dir;
    // root and interpreter are initialised from dir, so dir has to be declared before them.
    QString root = dir.filePath(q("handoff"));
    QString interpreter = dir.filePath(q("powershell"));

    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on without its
    // interpreter.
    void SetUp() override { ASSERT_TRUE(writeFakePowerShell(interpreter)); }

    DesktopUpdateHandoffBuilder builder(const char *mode = "normal") const
    {
        DesktopUpdateHandoffOptions options;
        options.rootDirectory = root;
        options.scriptText = fakeUpdaterScript(mode);
        // Lower case, a colon and a space are put in on purpose: the script has to receive ABCD12.
        options.publisherThumbprint = q("ab:cd 12");
        // This method is const but the options take a mutable clock. The fixture's clock is not
        // itself a const object, so casting the const away is well defined.
        options.clock = const_cast<VirtualClock *>(&clock);
        return DesktopUpdateHandoffBuilder(options);
    }

    // package becomes the content of the setup file on disk, while sha256 is passed on without a
    // comparison, so a test can make the two disagree.
    DesktopUpdateHandoffRequest request(const QByteArray &package, const QString &sha256) const
    {
        DesktopUpdateHandoffRequest request;
        request.executablePath = dir.filePath(q("app/tovira.exe"));
        request.expectedSha256 = sha256;
        request.expectedVersion = q("1.2.3");
        request.installDir = dir.filePath(q("install"));
        request.mainPid = 4242;
        request.packagePath = dir.write(q("downloads/tovira-windows-1.2.3-setup.exe"), package);
        return request;
    }

    // Launches the attempt and runs the updater to its end.
    std::optional<DesktopUpdateResult> runToEnd(const DesktopUpdateHandoffBuilder &handoff,
                                                const PreparedDesktopUpdateHandoff &prepared)
    {
        // The updater is launched before its handshake is awaited. The wait is started as a task,
        // so the helper can work on the clock and the folder until it is done.
        launchDesktopUpdateHandoff(prepared, interpreter);
        auto handshake = startTask(handoff.waitForHandshake(prepared));
        EXPECT_TRUE(passDesktopUpdateHandshake(clock, root, [&] { return handshake->done; }));
        EXPECT_TRUE(handshake->value.value_or(false));
        EXPECT_TRUE(waitUntil([&] {
            // The status may be missing, under way or left by an earlier attempt, so the wait ends
            // only on a terminal state that carries this attempt's id.
            const std::optional<DesktopUpdateResult> result = handoff.readLatestResult();
            return result && result->attemptId == prepared.attemptId && result->isTerminal();
        }));
        return handoff.readLatestResult();
    }
};

TEST_F(DesktopUpdateHandoffTest, PreparesTheScriptAndTheArgumentsInTheirOrder)
{
    const DesktopUpdateHandoffBuilder handoff = builder();
    const PreparedDesktopUpdateHandoff prepared = handoff.prepare(request("x", q("ab")));
    // The id is made of digits, this process's id and lower-case hex digits, joined by
    // underscores.
    EXPECT_TRUE(QRegularExpression(q("^[0-9]+_") + QString::number(QCoreApplication::applicationPid())
                                   + q("_[0-9a-f]+$"))
                    .match(prepared.attemptId)
                    .hasMatch())
        << str(prepared.attemptId);
    QFile script(prepared.scriptPath);
    ASSERT_TRUE(script.open(QIODevice::ReadOnly));
    // Windows PowerShell reads a script without a byte order mark in the ANSI code page, which
    // would garble text outside ASCII; the three bytes mark the file as UTF-8.
    EXPECT_TRUE(script.readAll().startsWith("\xEF\xBB\xBF\nmode=normal"));
    EXPECT_EQ(QFileInfo(root).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);

    // PowerShell hands everything after -File and the script path to the script, so its own
    // switches have to come first. After the path, names and values alternate.
    const QStringList expected{q("-NoProfile"), q("-NonInteractive"), q("-ExecutionPolicy"), q("Bypass"),
                               q("-WindowStyle"), q("Hidden"), q("-File"), prepared.scriptPath,
                               q("-MainPid"), q("4242"),
                               q("-PackagePath"), dir.filePath(q("downloads/tovira-windows-1.2.3-setup.exe")),
                               q("-InstallDir"), dir.filePath(q("install")),
                               q("-ExePath"), dir.filePath(q("app/tovira.exe")),
                               q("-ExpectedSha256"), q("ab"),
                               q("-ExpectedVersion"), q("1.2.3"),
                               q("-PublisherThumbprint"), q("ABCD12"),
                               q("-AttemptId"), prepared.attemptId,
                               q("-HandshakePath"), root + q("/handoff-") + prepared.attemptId + q(".ready"),
                               q("-StatusPath"), root + q("/last-update.json"),
                               q("-LogPath"), root + q("/updater-") + prepared.attemptId + q(".log")};
    EXPECT_EQ(prepared.arguments, expected);
    // Two attempts never share a file.
    EXPECT_NE(handoff.prepare(request("x", q("ab"))).attemptId, prepared.attemptId);
}

TEST_F(DesktopUpdateHandoffTest, TheEmbeddedScriptTakesEveryParameterTheBuilderPasses)
{
    // No script text is set here, so the builder writes the one it carries.
    DesktopUpdateHandoffOptions options;
    options.rootDirectory = root;
    const PreparedDesktopUpdateHandoff prepared = DesktopUpdateHandoffBuilder(options).prepare(request("x", q("ab")));
    QFile file(prepared.scriptPath);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString script = QString::fromUtf8(file.readAll());
    // Entries 0 to 7 are the interpreter's switches and the script path. From 8 on, every second
    // entry is a name; mid(1) drops its dash, so -MainPid is looked up in the script as $MainPid.
    for (qsizetype i = 8; i < prepared.arguments.size(); i += 2) {
        const QString name = prepared.arguments[i].mid(1);
        EXPECT_TRUE(script.contains(q("$") + name)) << str(name);
    }
    // The script is searched and not run, so rewording one of these texts in it fails the test.
    for (const char *text : {"/TOVIRA_EXPLICIT_INSTALL=1", "'/D=' + $InstallDir", "Package SHA-256 mismatch",
                             "Invalid update installer signature", "-Verb RunAs", ".tovira-update-write-test"})
        EXPECT_TRUE(script.contains(q(text))) << text;
}

TEST_F(DesktopUpdateHandoffTest, ASuccessfulAttemptRunsTheInstallerAndIsReportedOnce)
{
    const DesktopUpdateHandoffBuilder handoff = builder();
    const QByteArray package = fakeDesktopInstaller(0);
    // The hash is passed in upper case here and just as sha256Hex gives it in the test with the
    // failing installer; both have to match the package.
    const PreparedDesktopUpdateHandoff prepared = handoff.prepare(request(package, sha256Hex(package).toUpper()));
    const std::optional<DesktopUpdateResult> result = runToEnd(handoff, prepared);
    ASSERT_TRUE(result);
    EXPECT_EQ(str(result->statusState), "succeeded");
    EXPECT_EQ(str(result->targetVersion), "1.2.3");
    EXPECT_TRUE(QFileInfo::exists(dir.filePath(q("install/installed"))));
    // The last line follows the status "succeeded".
    EXPECT_TRUE(waitUntil([&] { return handoff.readLogTail(prepared).endsWith(q("Updater finished successfully")); }));

    AgentDiagnosticLogService log(clock);
    // A new service on the same folder plays the next program start. A success is logged and
    // marked as reported in the status file, but the state stays idle, so the user is shown no
    // error.
    DesktopUpdateService service(log, handoff);
    waitForTask(service.capturePreviousUpdateResult());
    EXPECT_EQ(service.state(), DesktopUpdateState::idle);
    ASSERT_FALSE(log.recentRecords().isEmpty());
    const Json record = log.recentRecords().last().json();
    EXPECT_EQ(str(qs(record.value("event", Json()))), "update_succeeded");
    EXPECT_EQ(record["fields"].value("installer_exit_code", Json()), 0);
    EXPECT_TRUE(handoff.readLatestResult()->reported);
}

TEST_F(DesktopUpdateHandoffTest, ASwappedPackageIsRefusedAndNeverRuns)
{
    const DesktopUpdateHandoffBuilder handoff = builder();
    const QByteArray verified = fakeDesktopInstaller(0);
    // One appended comment line is enough to change the hash.
    const QByteArray swapped = fakeDesktopInstaller(0) + "# something else\n";
    // The package on disk is not the one whose hash the download verified.
    const PreparedDesktopUpdateHandoff prepared = handoff.prepare(request(swapped, sha256Hex(verified)));
    const std::optional<DesktopUpdateResult> result = runToEnd(handoff, prepared);
    ASSERT_TRUE(result);
    EXPECT_EQ(str(result->statusState), "failed");
    EXPECT_EQ(str(result->errorCode), "verify_package_failed");
    // The installed file is the trace a successful run leaves, so its absence shows that the
    // refusal came before the installer.
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(q("install/installed"))));
    EXPECT_TRUE(handoff.readLogTail(prepared).contains(q("ERROR phase=verify_package: Package SHA-256 mismatch")));
}

TEST_F(DesktopUpdateHandoffTest, AFailedAttemptIsShownOnTheNextStartOnly)
{
    const DesktopUpdateHandoffBuilder handoff = builder();
    // 3 is the exit code of the fake installer; it comes back as installer_exit_code in the log
    // record below.
    const QByteArray package = fakeDesktopInstaller(3);
    const PreparedDesktopUpdateHandoff prepared = handoff.prepare(request(package, sha256Hex(package)));
    const std::optional<DesktopUpdateResult> result = runToEnd(handoff, prepared);
    ASSERT_TRUE(result);
    EXPECT_EQ(str(result->errorCode), "install_failed");

    AgentDiagnosticLogService log(clock);
    {
        DesktopUpdateService nextStart(log, handoff);
        waitForTask(nextStart.capturePreviousUpdateResult());
        EXPECT_EQ(nextStart.state(), DesktopUpdateState::error);
        EXPECT_EQ(str(nextStart.buildErrorMessage()), "上次更新未完成：install_failed");
        const Json record = log.recentRecords().last().json();
        EXPECT_EQ(str(qs(record.value("event", Json()))), "update_failed");
        EXPECT_EQ(str(qs(record.value("level", Json()))), "error");
        EXPECT_EQ(record["fields"].value("installer_exit_code", Json()), 3);
    }
    // The log outlives both services, so an unchanged count shows that the second start added
    // nothing.
    const qsizetype records = log.recentRecords().size();
    DesktopUpdateService startAfter(log, handoff);
    waitForTask(startAfter.capturePreviousUpdateResult());
    EXPECT_EQ(startAfter.state(), DesktopUpdateState::idle);
    EXPECT_EQ(log.recentRecords().size(), records);
}

struct StatusFileCase {
    const char *name;
    // A null array means that no file is written at all, unlike an empty one, which would still
    // make an empty file.
    QByteArray content;
    // What the next start reports: "" for nothing.
    const char *event;
    const char *error;
    // Whether the log record has the installer_exit_code field at all, whatever its value.
    bool exitCodeReported;
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test beside the one the fixture already derives from.
class DesktopUpdateStatusFiles : public DesktopUpdateHandoffTest, public ::testing::WithParamInterface<StatusFileCase> {};

TEST_P(DesktopUpdateStatusFiles, AreReadLenientlyAndReportedWhenTerminal)
{
    const DesktopUpdateHandoffBuilder handoff = builder();
    if (!GetParam().content.isNull())
        dir.write(q("handoff/last-update.json"), GetParam().content);
    AgentDiagnosticLogService log(clock);
    DesktopUpdateService service(log, handoff);
    // Run as a task because a status that is not terminal keeps it waiting on the virtual clock,
    // which has to be advanced from here.
    auto capture = startTask(service.capturePreviousUpdateResult());
    // A file that never turns terminal is given up after 8 s.
    ASSERT_TRUE(waitUntil([&] {
        // At 250 ms a round, the 8 s limit takes 32 rounds of clock time, with no real delay of
        // that length.
        clock.advance(std::chrono::milliseconds(250));
        return capture->done;
    }));
    const QList<JsonObject> records = log.recentRecords();
    if (!*GetParam().event) {
        EXPECT_TRUE(records.isEmpty());
        EXPECT_EQ(service.state(), DesktopUpdateState::idle);
        return;
    }
    ASSERT_FALSE(records.isEmpty());
    const Json record = records.last().json();
    EXPECT_EQ(str(qs(record.value("event", Json()))), GetParam().event);
    EXPECT_EQ(record["fields"].contains("installer_exit_code"), GetParam().exitCodeReported);
    // An absent error text counts as empty, which is what the rows for a success expect.
    EXPECT_EQ(str(service.errorText().value_or(QString())), GetParam().error);
}

// The program may end within the 8 s the start waits for a terminal status:
// the wait ends with the service, touching nothing of it.
TEST_F(DesktopUpdateHandoffTest, TheStartsWaitForTheLastResultEndsWithItsService)
{
    const DesktopUpdateHandoffBuilder handoff = builder();
    AgentDiagnosticLogService log(clock);
    auto service = std::make_unique<DesktopUpdateService>(log, handoff);
    auto capture = startTask(service->capturePreviousUpdateResult());
    clock.advance(std::chrono::milliseconds(250));
    // There is no status file, and the capture waits in that case too. Draining the events lets it
    // go on to its next wait, so the service is destroyed while the task is suspended.
    drainEvents();
    ASSERT_FALSE(capture->done);
    service.reset();
    // One more step wakes the task after its service is gone. It has to end there: only 500 ms
    // have passed in all, far from the 8 s limit.
    clock.advance(std::chrono::milliseconds(250));
    ASSERT_TRUE(waitUntil([&] { return capture->done; }));
    EXPECT_FALSE(capture->error);
    EXPECT_TRUE(log.recentRecords().isEmpty());
}

// A terminal state is reported unless reported_at is already set, and a leading byte order mark
// does not hinder reading. An exit code given as the text "5" is left out of the record, while the
// number 2 is kept. A failure without error_code shows the message with no code after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, DesktopUpdateStatusFiles,
    ::testing::Values(
        StatusFileCase{"missing", QByteArray(), "", "", false},
        StatusFileCase{"notJson", "{half", "", "", false},
        StatusFileCase{"notAnObject", "[1]", "", "", false},
        StatusFileCase{"notTerminal", R"({"attempt_id":"a","state":"installer_started"})", "", "", false},
        StatusFileCase{"alreadyReported",
                       R"({"attempt_id":"a","state":"failed","reported_at":"2026-01-01T00:00:00Z"})", "", "", false},
        StatusFileCase{"withByteOrderMark", "\xEF\xBB\xBF{\"attempt_id\":\"a\",\"state\":\"succeeded\"}",
                       "update_succeeded", "", false},
        StatusFileCase{"exitCodeAsText",
                       R"({"attempt_id":"a","state":"failed","error_code":"install_failed","installer_exit_code":"5"})",
                       "update_failed", "上次更新未完成：install_failed", false},
        StatusFileCase{"failedWithoutCode", R"({"attempt_id":"a","state":"failed","installer_exit_code":2})",
                       "update_failed", "上次更新未完成", true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DesktopUpdateHandoffTest, AHandshakeOfAnotherAttemptIsNotAccepted)
{
    const DesktopUpdateHandoffBuilder handoff = builder("silent");
    const PreparedDesktopUpdateHandoff prepared = handoff.prepare(request("x", q("ab")));
    // The file has the very name this attempt waits for but another id inside, so its existence
    // alone must not be taken as the handshake.
    dir.write(q("handoff/handoff-") + prepared.attemptId + q(".ready"), "another_attempt\n");
    auto handshake = startTask(handoff.waitForHandshake(prepared));
    // The updater is not launched, so with the wrong id refused only the timeout can end the wait.
    clock.advance(kDesktopUpdateHandshakeTimeout);
    ASSERT_TRUE(waitUntil([&] { return handshake->done; }));
    // value_or(true) makes a task that ended without a value fail this check too.
    EXPECT_FALSE(handshake->value.value_or(true));
}

TEST_F(DesktopUpdateHandoffTest, MarkingReportedLeavesANewerAttemptAlone)
{
    const DesktopUpdateHandoffBuilder handoff = builder();
    dir.write(q("handoff/last-update.json"), R"({"attempt_id":"a","state":"failed"})");
    // The result of attempt a is read first and the file then replaced by attempt b, as when a new
    // update starts between reading and marking.
    const DesktopUpdateResult old = *handoff.readLatestResult();
    dir.write(q("handoff/last-update.json"), R"({"attempt_id":"b","state":"failed"})");
    handoff.markReported(old);
    // A mark for a that landed on b would keep b's failure from being reported at the next start.
    EXPECT_FALSE(handoff.readLatestResult()->reported);
    handoff.markReported(*handoff.readLatestResult());
    const DesktopUpdateResult marked = *handoff.readLatestResult();
    EXPECT_TRUE(marked.reported);
    // The rest of the object stays, in its order.
    EXPECT_EQ(json::dump(marked.document).left(50), QByteArray(R"({"attempt_id":"b","state":"failed","reported_at":")"));
}

TEST_F(DesktopUpdateHandoffTest, TheLogTailIsTheLastFourLinesWithinALimit)
{
    const DesktopUpdateHandoffBuilder handoff = builder();
    // Only logPath is filled in, which is enough for reading the tail.
    PreparedDesktopUpdateHandoff prepared;
    prepared.logPath = dir.filePath(q("handoff/updater-x.log"));
    // No log has been written yet; a missing file gives an empty text.
    EXPECT_EQ(str(handoff.readLogTail(prepared)), "");
    dir.write(q("handoff/updater-x.log"), "one\r\ntwo\nthree\nfour\nfive\n\n");
    // Both line endings are accepted and the blank lines at the end do not count, so of the five
    // lines only the first falls away.
    EXPECT_EQ(str(handoff.readLogTail(prepared)), "two | three | four | five");
    dir.write(q("handoff/updater-x.log"), QByteArray(3000, 'a') + "\nend\n");
    const QString tail = handoff.readLogTail(prepared);
    // The cut is made at the front, so the newest text survives: 1018 of the 3000 letters, then
    // the six characters of " | end".
    EXPECT_EQ(tail.size(), 1024);
    EXPECT_TRUE(tail.endsWith(q("a | end")));
}

TEST(DesktopUpdateHandoffRoot, IsUnderLocalAppDataElseTheTemporaryFolder)
{
    // The two locations differ in shape: Kelvra/updates under local app data, a single
    // kelvra_updates under the temporary folder. A first argument of spaces alone counts as
    // missing.
    EXPECT_EQ(str(DesktopUpdateHandoffBuilder::rootDirectoryFor(q("/l"), q("/t"))), "/l/Kelvra/updates");
    EXPECT_EQ(str(DesktopUpdateHandoffBuilder::rootDirectoryFor(q("  "), q("/t"))), "/t/kelvra_updates");
}

} // namespace
