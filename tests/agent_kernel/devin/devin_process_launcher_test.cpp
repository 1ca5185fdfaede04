/*
 * Checks how the Devin CLI is found, started, watched and stopped. Path lookup and command
 * building are tested on temporary files and plain values, while the other runs start a fake agent
 * that plays a scripted scenario and records the arguments and environment it was given. The tests
 * start a task, wait for a recorded launch or a condition in the event loop, and then act. Time
 * limits run on a virtual clock, so the tests decide when they expire.
 */
#include "agent_kernel/devin/devin_process_launcher.h"

#include "agent_kernel/acp/devin_cli_login_process.h"
#include "agent_kernel/agent_program.h"
#include "core/errors.h"
#include "core/utf8_line_decoder.h"
#include "core/virtual_clock.h"

#include "support/environment_override.h"
#include "support/event_loop.h"
#include "support/failure_reason.h"
#include "support/fake_acp_agent.h"
#include "support/temp_dir.h"

#include <QtCore/QDir>
#include <QtCore/QProcess>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// A launcher that finds the fake agent as the Devin CLI.
DevinProcessLauncher fakeCliLauncher(const FakeAcpAgent &agent)
{
    // The path variable is inserted last, so it holds even if the agent's own variables contain
    // one.
    DevinProcessLauncher launcher;
    launcher.extraEnvironment = agent.variables();
    launcher.extraEnvironment.insert(QStringLiteral("KELVRA_DEVIN_PATH"), FakeAcpAgent::program());
    return launcher;
}

// One lookup; paths are relative to the test folder. In devinPath a null pointer sets no variable
// at all, while "" sets an empty one.
struct ResolutionCase {
    const char *name;
    // Relative to the test folder; "" leaves the variable empty.
    const char *devinPath;
    // Folder names separated by colons on every platform; the test joins them with the platform's
    // own separator.
    const char *searchPath;
    // The value the application itself holds, if any.
    const char *applicationDevinPath;
    const char *expected;
};

struct InvocationCase {
    const char *name;
    const char *executable;
    QStringList arguments;
    // Given explicitly, so the Windows rules are tested on other platforms too.
    PathStyle style;
    // The third member is the raw command line for the shell; it stays empty when the program is
    // started directly with its argument list.
    DevinProgramInvocation expected;
};

} // namespace

TEST(DevinProcessLauncherTest, ResolvesTheOverrideThenTheSearchPathThenTheFoldersThatMentionDevin)
{
    TempDir folder;
    folder.write(QStringLiteral("override/devin-copy"), "x");
    folder.write(QStringLiteral("application/devin-copy"), "x");
    folder.write(QStringLiteral("bin-a/devin"), "x");
    // This program is not in a search path folder. The last row must reach it from Devin/bin,
    // which exists but is empty, by way of the folder above.
    folder.write(QStringLiteral("Devin/resources/app/extensions/windsurf/devin/bin/devin"), "x");
    QDir().mkpath(folder.filePath(QStringLiteral("Devin/bin")));
    QDir().mkpath(folder.filePath(QStringLiteral("empty")));
    // The first hit wins: the launcher's override, the application's, then the search path. An
    // override that names a missing file does not fail but falls through, so "override/gone" ends
    // at bin-a/devin.
    const ResolutionCase cases[] = {
        {"override", "override/devin-copy", "bin-a", nullptr, "override/devin-copy"},
        {"missing override", "override/gone", "bin-a", nullptr, "bin-a/devin"},
        {"the launcher's override before the application's", "override/devin-copy", "empty", "application/devin-copy",
         "override/devin-copy"},
        {"the application's override", nullptr, "empty", "application/devin-copy", "application/devin-copy"},
        {"search path folder mentioning Devin", "", "empty:Devin/bin", nullptr,
         "Devin/resources/app/extensions/windsurf/devin/bin/devin"},
    };
    for (const ResolutionCase &row : cases) {
        SCOPED_TRACE(row.name);
        const std::optional<QByteArray> application =
            row.applicationDevinPath ? std::optional(folder.filePath(QString::fromUtf8(row.applicationDevinPath)).toUtf8())
                                     : std::nullopt;
        // Set for each row, also where the row has no value, so that a variable from the
        // surrounding environment does not decide the result.
        EnvironmentOverride applicationValue("KELVRA_DEVIN_PATH", application);
        DevinProcessLauncher launcher;
        if (row.devinPath) {
            const QString given = QString::fromUtf8(row.devinPath);
            // An empty value is passed on as it is; joined to the test folder it would no longer
            // be empty.
            launcher.extraEnvironment.insert(QStringLiteral("KELVRA_DEVIN_PATH"),
                                             given.isEmpty() ? given : folder.filePath(given));
        }
        QStringList entries;
        for (const QString &entry : QString::fromUtf8(row.searchPath).split(QLatin1Char(':')))
            entries.append(folder.filePath(entry));
        launcher.extraEnvironment.insert(QStringLiteral("PATH"), entries.join(QDir::listSeparator()));
        EXPECT_EQ(waitForTask(launcher.resolveExecutable()),
                  QDir::toNativeSeparators(folder.filePath(QString::fromUtf8(row.expected))));
    }
}

TEST(DevinProcessLauncherTest, NothingFoundFailsWithTheInstallHint)
{
    TempDir folder;
    EnvironmentOverride noOverride("KELVRA_DEVIN_PATH", std::nullopt);
    DevinProcessLauncher launcher;
    launcher.extraEnvironment.insert(QStringLiteral("PATH"), folder.path());
    // The error text is meant for people, the reason checked next for programs; both come from the
    // same failed lookup.
    EXPECT_EQ(waitForError(launcher.resolveExecutable()),
              QStringLiteral("Devin CLI was not found. Install the official Devin CLI first (or set KELVRA_DEVIN_PATH)."));
    EXPECT_EQ(waitForFailureReason(launcher.resolveExecutable()), QStringLiteral(R"(agent_unavailable {"agent":"Devin"})"));
}

TEST(DevinProcessLauncherTest, WindowsScriptsGoToTheShellQuotedAndUnsafeOnesAreRefused)
{
    // The doubled quotes are needed: with /s the shell strips the outermost pair, so
    // ""C:\Tools\devin.CMD" acp" leaves the quoted path followed by acp. The extension is matched
    // without case. On a POSIX system a name ending in .cmd has no special meaning and is started
    // directly.
    const InvocationCase cases[] = {
        {"script in capitals", "C:\\Tools\\devin.CMD", {QStringLiteral("acp")}, PathStyle::windows,
         {QStringLiteral("cmd.exe"), {}, QStringLiteral(R"(/d /s /c ""C:\Tools\devin.CMD" acp")")}},
        {"batch file in a folder with blanks", "C:\\Program Files\\Devin\\devin.bat",
         {QStringLiteral("auth"), QStringLiteral("login")}, PathStyle::windows,
         {QStringLiteral("cmd.exe"), {}, QStringLiteral(R"(/d /s /c ""C:\Program Files\Devin\devin.bat" auth login")")}},
        {"program", "C:\\Tools\\devin.exe", {QStringLiteral("acp")}, PathStyle::windows,
         {QStringLiteral("C:\\Tools\\devin.exe"), {QStringLiteral("acp")}, {}}},
        {"script name elsewhere", "/opt/devin.cmd", {QStringLiteral("acp")}, PathStyle::posix,
         {QStringLiteral("/opt/devin.cmd"), {QStringLiteral("acp")}, {}}},
    };
    for (const InvocationCase &row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(DevinProgramInvocation::of(QString::fromUtf8(row.executable), row.arguments, row.style), row.expected);
    }
    // Quoting cannot contain these two characters: cmd expands percent signs inside quotes as
    // well, and a quote in the path would end the quoted part early. Such a path is refused before
    // anything is started.
    for (const char *unsafe : {"C:\\100%\\devin.cmd", "C:\\a\"b\\devin.bat"}) {
        SCOPED_TRACE(unsafe);
        EXPECT_THROW(DevinProgramInvocation::of(QString::fromUtf8(unsafe), {QStringLiteral("acp")}, PathStyle::windows),
                     StateError);
    }
}

TEST(DevinProcessLauncherTest, TheAgentStartsWithAcpAndAnEnvironmentWithoutTheApplicationsSecrets)
{
    EnvironmentOverride workerToken("KELVRA_EXECUTION_WORKER_TOKEN", QByteArray("worker-secret"));
    EnvironmentOverride headlessToken("KELVRA_HEADLESS_AUTH_TOKEN", QByteArray("headless-secret"));
    // Set to a different value, so that the "1" expected below must come from the launcher and not
    // from the surroundings.
    EnvironmentOverride color("NO_COLOR", QByteArray("0"));
    for (const char *mode : {"dangerous", "  "}) {
        SCOPED_TRACE(mode);
        FakeAcpAgent agent(QString{});
        DevinProcessLauncher launcher = fakeCliLauncher(agent);
        launcher.permissionMode = QString::fromUtf8(mode);
        launcher.extraEnvironment.insert(QStringLiteral("TOVIRA_SESSION_ID"), QStringLiteral("session-1"));
        // Given through the launcher's own extra variables, which shows that the filter also
        // covers those. The session id beside it must pass.
        launcher.extraEnvironment.insert(QStringLiteral("TOVIRA_SIGNING_KEY"), QStringLiteral("launcher-secret"));
        const std::shared_ptr<DevinAcpTransport> transport = waitForTask(launcher.launch());
        // The process records its launch some time after it was started. The result is kept and
        // checked after the transport is closed, because a failing ASSERT leaves the function at
        // once.
        const bool recorded = waitUntil([&] { return agent.launches().size() == 1; });
        waitForTask(transport->close());
        ASSERT_TRUE(recorded);
        const Json launch = agent.launches().constFirst();
        EXPECT_EQ(launch["arguments"], Json::array({"acp"}));
        const Json &environment = launch["environment"];
        EXPECT_FALSE(environment.contains("KELVRA_EXECUTION_WORKER_TOKEN"));
        EXPECT_FALSE(environment.contains("KELVRA_HEADLESS_AUTH_TOKEN"));
        EXPECT_FALSE(environment.contains("TOVIRA_SIGNING_KEY"));
        EXPECT_EQ(environment.value("TOVIRA_SESSION_ID", ""), "session-1");
        EXPECT_EQ(environment.value("NO_COLOR", ""), "1");
        // The word "absent" tells a missing variable from an empty one: a blank mode must not set
        // the variable at all.
        EXPECT_EQ(environment.value("DEVIN_PERMISSION_MODE", "absent"),
                  QString::fromUtf8(mode).trimmed().isEmpty() ? "absent" : "dangerous");
    }
}

TEST(DevinProcessLauncherTest, TheSignInGivesItsOutputLinesAndExitCodeWithoutThePermissionMode)
{
    FakeAcpAgent agent(QString{});
    agent.setCliScenario({QStringLiteral("auth"), QStringLiteral("login")},
                         QStringLiteral(R"([{"print":"Open https://example.test/login?code=1"},{"print":"waiting"},{"exit":3}])"));
    const DevinProcessLauncher launcher = fakeCliLauncher(agent);
    const std::unique_ptr<DevinCliLoginProcess> login = waitForTask(launcher.launchAuthLogin());
    QStringList lines;
    bool ended = false;
    // The second callback, for refused lines, is left empty here; the third marks the end of the
    // output.
    const BroadcastSubscription watching = login->outputLines().listen(
        [&](const QString &line) { lines.append(line); }, {}, [&] { ended = true; });
    // Any exit code is handed through as a value; a code other than 0 is no error of the task.
    EXPECT_EQ(waitForTask(login->exitCode()), 3);
    // The program may have ended before the listener came: its output is
    // then delivered to the listener after the exit code is known.
    EXPECT_TRUE(waitUntil([&] { return ended; }));
    EXPECT_EQ(lines, (QStringList{QStringLiteral("Open https://example.test/login?code=1"), QStringLiteral("waiting")}));
    ASSERT_EQ(agent.launches().size(), 1);
    EXPECT_EQ(agent.launches().constFirst()["mode"], "cli");
    EXPECT_FALSE(agent.launches().constFirst()["environment"].contains("DEVIN_PERMISSION_MODE"));
}

TEST(DevinProcessLauncherTest, ASignInLinePastOneMebibyteIsRefusedAloneAndTheNextLineComes)
{
    constexpr qsizetype limit = qsizetype(1024) * 1024;
    FakeAcpAgent agent(QString{});
    Json steps = Json::array();
    // One byte over the limit, the shortest line that must be refused.
    steps.push_back({{"print", std::string(limit + 1, 'x')}});
    steps.push_back({{"print", "after"}});
    steps.push_back({{"exit", 0}});
    agent.setCliScenario({QStringLiteral("auth"), QStringLiteral("login")}, json::dumpText(steps));
    const std::unique_ptr<DevinCliLoginProcess> login = waitForTask(fakeCliLauncher(agent).launchAuthLogin());
    QStringList lines;
    QStringList errors;
    const BroadcastSubscription watching = login->outputLines().listen(
        [&](const QString &line) { lines.append(line); },
        [&](const JsonRpcRefusedLine &line) { errors.append(line.reason); });
    EXPECT_EQ(waitForTask(login->exitCode()), 0);
    // The refused line was printed first, so once "after" has arrived its error has been reported
    // too.
    EXPECT_TRUE(waitUntil([&] { return lines.size() == 1; }));
    EXPECT_EQ(lines, QStringList{QStringLiteral("after")});
    EXPECT_EQ(errors, QStringList{Utf8LineDecoder::lineTooLongText(limit)});
}

TEST(DevinProcessLauncherTest, AKilledSignInEndsAndOneWithoutItsStreamsIsRefused)
{
    FakeAcpAgent agent(QString{});
    agent.setCliScenario({QStringLiteral("auth"), QStringLiteral("login")}, QStringLiteral(R"([{"hang":true}])"));
    const std::unique_ptr<DevinCliLoginProcess> login = waitForTask(fakeCliLauncher(agent).launchAuthLogin());
    // Started without waiting, because the script hangs and the exit code comes only after the
    // kill. The check after draining the events shows that the process did not end by itself.
    auto exit = startTask(login->exitCode());
    drainEvents();
    EXPECT_FALSE(exit->done);
    login->kill();
    EXPECT_TRUE(waitUntil([&] { return exit->done; }));

    try {
        // The process object was never started, so it has no streams to read and the constructor
        // must throw.
        ProcessDevinCliLoginProcess notStarted(std::make_unique<QProcess>());
        ADD_FAILURE() << "a process that is not running was taken";
    } catch (const StateError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("stdio is not connected"));
    }
}

TEST(DevinProcessLauncherTest, ACliRunGivesItsExitCodeAndOneThatOutlastsItsLimitIsKilled)
{
    // This clock moves only when the test advances it, so the 15 seconds cost no real time.
    VirtualClock clock;
    FakeAcpAgent agent(QString{});
    agent.setCliScenario({QStringLiteral("auth"), QStringLiteral("logout")}, QStringLiteral(R"([{"exit":4}])"));
    agent.setCliScenario({QStringLiteral("auth"), QStringLiteral("status")}, QStringLiteral(R"([{"hang":true}])"));
    const DevinProcessLauncher launcher = fakeCliLauncher(agent);
    EXPECT_EQ(waitForTask(launcher.runCli({QStringLiteral("auth"), QStringLiteral("logout")}, 15s, clock)), 4);

    auto hanging = startTask(launcher.runCli({QStringLiteral("auth"), QStringLiteral("status")}, 15s, clock));
    // The logout run was launch one, so two launches mean that the hanging run is really under way
    // before the time moves.
    ASSERT_TRUE(waitUntil([&] { return agent.launches().size() == 2; }));
    // 14 seconds stay below the limit and must leave the run alone; one more makes exactly 15 and
    // ends it.
    clock.advance(14s);
    drainEvents();
    EXPECT_FALSE(hanging->done);
    clock.advance(1s);
    ASSERT_TRUE(waitUntil([&] { return hanging->done; }));
    // Must hold before the next line, since rethrowing a null exception pointer is undefined.
    ASSERT_TRUE(hanging->error);
    EXPECT_THROW(std::rethrow_exception(hanging->error), TimeoutError);
    // The timeout must also leave no child process behind.
    EXPECT_TRUE(waitUntilChildrenReaped());
}

TEST(DevinProcessLauncherTest, ACliRunStillUnderWayWhenTheProgramStopsIsKilledAndEndsAsAFailedRun)
{
    VirtualClock clock;
    FakeAcpAgent agent(QString{});
    agent.setCliScenario({QStringLiteral("auth"), QStringLiteral("status")}, QStringLiteral(R"([{"hang":true}])"));
    const DevinProcessLauncher launcher = fakeCliLauncher(agent);
    // The clock is not advanced in this test, so the time limit cannot be what ends the run.
    auto hanging = startTask(launcher.runCli({QStringLiteral("auth"), QStringLiteral("status")}, 15s, clock));
    ASSERT_TRUE(waitUntil([&] { return agent.launches().size() == 1; }));

    agent_program::endShortRuns();
    ASSERT_TRUE(waitUntil([&] { return hanging->done; }));
    // Unlike a timeout, this end is no exception: the caller gets -1 as if the program had failed.
    ASSERT_FALSE(hanging->error);
    EXPECT_EQ(hanging->value, -1);
    EXPECT_TRUE(waitUntilChildrenReaped());
    // Nothing is left to end.
    agent_program::endShortRuns();
}

TEST(DevinProcessLauncherTest, TheCredentialsFileFollowsAppDataElseTheHomeFolder)
{
    struct Case {
        std::optional<QByteArray> appData;
        std::optional<QByteArray> home;
        QString expected;
    };
    // A blank value counts as missing. With "  " for APPDATA the path falls back to .config below
    // the home folder, and with a blank home as well it becomes relative, without a leading
    // separator.
    const Case cases[] = {
        {QByteArray("/data/roaming"), QByteArray("/home/ann"), QStringLiteral("/data/roaming/devin/credentials.toml")},
        {QByteArray("  "), QByteArray("/home/ann"), QStringLiteral("/home/ann/.config/devin/credentials.toml")},
        {std::nullopt, QByteArray(" "), QStringLiteral(".config/devin/credentials.toml")},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.expected.toStdString());
        EnvironmentOverride appData("APPDATA", row.appData);
        EnvironmentOverride home("HOME", row.home);
        EXPECT_EQ(devinCliCredentialsPath(), QDir::toNativeSeparators(row.expected));
    }
}
