/*
 * Checks how the launcher sets up and starts the app server: the child's environment, the home
 * folders and what is copied between them, the choice of executable, and the stopping of servers
 * left behind. Most tests work in a temporary folder through an isolated launcher, whose
 * environment entries stand in for the process's own. Files are written first, the launcher's task
 * is awaited, and the disk or the result is then examined. The cleanup and launch tests start real
 * processes from a fake app server. Cleanup reads process state from /proc, so that part is bound
 * to Linux.
 */
#include "agent_kernel/codex/codex_process_launcher.h"
#include "isolated_codex_launcher.h"

#include "agent_kernel/codex/codex_rpc_client.h"
#include "agent_kernel/codex/process_codex_rpc_transport.h"
#include "core/json.h"

#include "support/event_loop.h"
#include "support/fake_codex_app_server.h"
#include "support/temp_dir.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <csignal>

namespace {

// One search path row. Without a codexPath no folder is to be put first. The expected map holds
// every variable spelled like "path" that may remain, not just the one that is kept.
struct SearchPathCase {
    const char *name;
    PathStyle style;
    EnvironmentMap environment;
    std::optional<QString> codexPath;
    EnvironmentMap expectedPathVariables;
};

// Picks the variables by name without regard to case, so that a second spelling left in the
// child's environment shows up as an extra entry and fails the comparison.
EnvironmentMap pathVariables(const EnvironmentMap &environment)
{
    EnvironmentMap paths;
    for (auto it = environment.cbegin(); it != environment.cend(); ++it) {
        if (it.key().compare(QStringLiteral("path"), Qt::CaseInsensitive) == 0)
            paths.insert(it.key(), it.value());
    }
    return paths;
}

// Qt sets a file's time only while the file is open. ReadWrite is used because it does not
// truncate, so the content written before stays. Call it after the last write to the file, which
// would otherwise set a new time.
void setModified(const QString &path, const QDateTime &time)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(time, QFileDevice::FileModificationTime));
}

} // namespace

TEST(CodexProcessLauncherTest, ChildEnvironmentPutsTheCodexPathFolderFirstOnOneSearchPathVariable)
{
    const QString win = QStringLiteral("C:\\rt\\codex-path");
    const QString posix = QStringLiteral("/rt/codex-path");
    // On Windows names are matched without regard to case, so one spelling is kept with its own
    // value and the others are dropped. In the first row "Path" wins, "C:\a" from "PATH" is lost,
    // and the blank entry in "C:\b; ;C:\c" disappears. In the fifth row "c:\RT\Codex-Path" counts
    // as the same folder as "C:\rt\codex-path", so it is removed from the middle and stands only
    // at the front. Without a folder even two spellings stay untouched.
    const SearchPathCase cases[] = {
        {"both spellings keep Path", PathStyle::windows,
         {{QStringLiteral("PATH"), QStringLiteral("C:\\a")}, {QStringLiteral("Path"), QStringLiteral("C:\\b; ;C:\\c")}},
         win, {{QStringLiteral("Path"), win + QStringLiteral(";C:\\b;C:\\c")}}},
        {"only PATH keeps PATH", PathStyle::windows, {{QStringLiteral("PATH"), QStringLiteral("C:\\a")}}, win,
         {{QStringLiteral("PATH"), win + QStringLiteral(";C:\\a")}}},
        {"last of other spellings", PathStyle::windows,
         {{QStringLiteral("PATH"), QStringLiteral("C:\\a")}, {QStringLiteral("path"), QStringLiteral("C:\\z")}}, win,
         {{QStringLiteral("path"), win + QStringLiteral(";C:\\z")}}},
        {"none gives Path alone", PathStyle::windows, {}, win, {{QStringLiteral("Path"), win}}},
        {"listed folder once and first", PathStyle::windows,
         {{QStringLiteral("Path"), QStringLiteral("C:\\a;c:\\RT\\Codex-Path;C:\\b")}}, win,
         {{QStringLiteral("Path"), win + QStringLiteral(";C:\\a;C:\\b")}}},
        {"no codex-path folder leaves it", PathStyle::windows,
         {{QStringLiteral("PATH"), QStringLiteral("C:\\a")}, {QStringLiteral("Path"), QStringLiteral("C:\\b")}},
         std::nullopt,
         {{QStringLiteral("PATH"), QStringLiteral("C:\\a")}, {QStringLiteral("Path"), QStringLiteral("C:\\b")}}},
        {"posix PATH with colons", PathStyle::posix,
         {{QStringLiteral("PATH"), QStringLiteral("/usr/bin:/rt/codex-path:/bin")}}, posix,
         {{QStringLiteral("PATH"), posix + QStringLiteral(":/usr/bin:/bin")}}},
    };
    for (const SearchPathCase &row : cases) {
        SCOPED_TRACE(row.name);
        EnvironmentMap input = row.environment;
        // These are planted in every row to show that they do not reach the child. NO_COLOR starts
        // as "0" to show that the launcher overwrites an existing value rather than only filling
        // in a missing one.
        input.insert(QStringLiteral("KELVRA_EXECUTION_WORKER_TOKEN"), QStringLiteral("secret"));
        input.insert(QStringLiteral("KELVRA_HEADLESS_AUTH_TOKEN"), QStringLiteral("secret"));
        input.insert(QStringLiteral("TOVIRA_SIGNING_KEY"), QStringLiteral("secret"));
        input.insert(QStringLiteral("NO_COLOR"), QStringLiteral("0"));
        // Everything the function needs is passed in, including the path style, so the Windows
        // rows run on any platform.
        const EnvironmentMap child =
            CodexProcessLauncher::childEnvironmentFor(input, QStringLiteral("HOME-DIR"), row.codexPath, row.style);
        EXPECT_EQ(pathVariables(child), row.expectedPathVariables);
        EXPECT_EQ(child.value(QStringLiteral("NO_COLOR")), "1");
        // Both variables get the same folder, although the input holds neither.
        EXPECT_EQ(child.value(QStringLiteral("CODEX_HOME")), "HOME-DIR");
        EXPECT_EQ(child.value(QStringLiteral("CODEX_SQLITE_HOME")), "HOME-DIR");
        EXPECT_FALSE(child.contains(QStringLiteral("KELVRA_EXECUTION_WORKER_TOKEN")));
        EXPECT_FALSE(child.contains(QStringLiteral("KELVRA_HEADLESS_AUTH_TOKEN")));
        EXPECT_FALSE(child.contains(QStringLiteral("TOVIRA_SIGNING_KEY")));
    }
}

TEST(CodexProcessLauncherTest, ChildEnvironmentFindsTheRuntimesCodexPathFolderOnDisk)
{
    TempDir folder;
    CodexProcessLauncher launcher = isolatedLauncher(folder);
    launcher.environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin"));
    // The folder is looked for beside the executable's "bin" folder: for "rt/bin/codex" that is
    // "rt/codex-path". At this point only the executable exists, so PATH must come through
    // unchanged.
    const QString executable = folder.write(QStringLiteral("rt/bin/codex"), "x");
    EXPECT_EQ(launcher.childEnvironmentForExecutable(executable).value(QStringLiteral("PATH")), "/usr/bin");

    folder.write(QStringLiteral("rt/codex-package.json"), "{}");
    QDir().mkpath(folder.filePath(QStringLiteral("rt/codex-path")));
    // The same executable gives another result now that the package file and the folder exist, so
    // the disk is looked at on each call.
    const EnvironmentMap child = launcher.childEnvironmentForExecutable(executable);
    EXPECT_EQ(child.value(QStringLiteral("PATH")), folder.filePath(QStringLiteral("rt/codex-path")) + ":/usr/bin");
    EXPECT_EQ(child.value(QStringLiteral("CODEX_HOME")), folder.filePath(QStringLiteral("managed")));
}

TEST(CodexProcessLauncherTest, OverridesHideTheProcessValuesEvenWhenBlank)
{
    TempDir folder;
    CodexProcessLauncher launcher;
    // A plain launcher is used here, so each variable that could decide a path is given
    // explicitly. An entry hides the process's variable even when it is empty; leaving one out
    // would let the value of the machine running the test through. The blanks after HOME check
    // that values are trimmed, and the value of only blanks counts as not set.
    launcher.environment = {{QStringLiteral("KELVRA_CODEX_HOME"), QStringLiteral("  ")},
                            {QStringLiteral("KELVRA_CODEX_LEGACY_HOME"), QString()},
                            {QStringLiteral("CODEX_HOME"), QString()},
                            {QStringLiteral("LOCALAPPDATA"), QString()},
                            {QStringLiteral("XDG_DATA_HOME"), QString()},
                            {QStringLiteral("USERPROFILE"), QString()},
                            {QStringLiteral("HOME"), folder.path() + QStringLiteral("  ")}};
    // With the own-home and data-folder variables blank, the managed home is derived from HOME as
    // ".local/share" below it.
    EXPECT_EQ(launcher.managedCodexHomePath(), folder.path() + QStringLiteral("/.local/share/Kelvra/CodexHome"));
    EXPECT_EQ(launcher.legacyCodexHomePath(), folder.filePath(QStringLiteral(".codex")));

    // With no home at all, the legacy home and the versions folder are empty strings, meaning
    // there is none. The managed home cannot be missing and falls back to the temporary folder.
    launcher.environment.insert(QStringLiteral("HOME"), QString());
    EXPECT_EQ(launcher.legacyCodexHomePath(), QString());
    EXPECT_EQ(launcher.managedVersionsPath(), QString());
    EXPECT_EQ(launcher.managedCodexHomePath(), QDir::tempPath() + QStringLiteral("/kelvra-codex-home"));

    // A CODEX_HOME that is set names the legacy home directly, with no ".codex" added, and works
    // without HOME.
    launcher.environment.insert(QStringLiteral("CODEX_HOME"), folder.filePath(QStringLiteral("own")));
    EXPECT_EQ(launcher.legacyCodexHomePath(), folder.filePath(QStringLiteral("own")));
}

TEST(CodexProcessLauncherTest, PrepareCopiesOnlyMissingFilesAndANewerSignIn)
{
    TempDir folder;
    const CodexProcessLauncher launcher = isolatedLauncher(folder);
    // A full hour lies between the old and new files, so the comparison does not hang on how
    // finely the file system stores times.
    const QDateTime old = QDateTime::currentDateTimeUtc().addSecs(-3600);
    folder.write(QStringLiteral("legacy/auth.json"), "legacy-auth");
    folder.write(QStringLiteral("legacy/config.toml"), "legacy-config");
    folder.write(QStringLiteral("legacy/AGENTS.md"), "legacy-agents");
    folder.write(QStringLiteral("legacy/history.jsonl"), "not copied");
    folder.write(QStringLiteral("managed/auth.json"), "managed-auth");
    folder.write(QStringLiteral("managed/config.toml"), "managed-config");
    // Both managed files are now older than their legacy counterparts. Only the sign-in may be
    // replaced for that reason; the config stays because it already exists.
    setModified(folder.filePath(QStringLiteral("managed/auth.json")), old);
    setModified(folder.filePath(QStringLiteral("managed/config.toml")), old);

    waitForTask(launcher.prepareManagedCodexHome());
    EXPECT_EQ(folder.read(QStringLiteral("managed/auth.json")), "legacy-auth");
    EXPECT_EQ(folder.read(QStringLiteral("managed/config.toml")), "managed-config");
    EXPECT_EQ(folder.read(QStringLiteral("managed/AGENTS.md")), "legacy-agents");
    // The legacy home has no such file, so none may be made up. The history file does exist there,
    // but is not among the files to copy.
    EXPECT_FALSE(folder.exists(QStringLiteral("managed/models_cache.json")));
    EXPECT_FALSE(folder.exists(QStringLiteral("managed/history.jsonl")));
    // The mask drops Qt's separate owner bits and keeps those for user, group and others. The
    // comparison therefore demands that group and others have no access: 0700 for the folder here,
    // and 0600 for the sign-in below.
    EXPECT_EQ(QFileInfo(folder.filePath(QStringLiteral("managed"))).permissions() & 0x0fff,
              QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
    EXPECT_EQ(QFileInfo(folder.filePath(QStringLiteral("managed/auth.json"))).permissions() & 0x0fff,
              QFileDevice::ReadUser | QFileDevice::WriteUser);

    // An older legacy sign-in does not replace the managed one.
    folder.write(QStringLiteral("managed/auth.json"), "managed-again");
    // The ages are now the other way round: the managed sign-in was just written and the legacy
    // one is an hour old.
    setModified(folder.filePath(QStringLiteral("legacy/auth.json")), old);
    waitForTask(launcher.prepareManagedCodexHome());
    EXPECT_EQ(folder.read(QStringLiteral("managed/auth.json")), "managed-again");
}

TEST(CodexProcessLauncherTest, PrepareCopiesNothingWhenTheLegacyHomeIsTheManagedOne)
{
    TempDir folder;
    CodexProcessLauncher launcher = isolatedLauncher(folder);
    // The path is spelled differently but leads to the same folder, so comparing the two strings
    // as given would not notice that the homes are one.
    launcher.environment.insert(QStringLiteral("KELVRA_CODEX_LEGACY_HOME"),
                                folder.filePath(QStringLiteral("managed/../managed/")));
    folder.write(QStringLiteral("managed/auth.json"), "same");
    waitForTask(launcher.prepareManagedCodexHome());
    // Listing the whole folder also catches a copy or a temporary file under another name.
    EXPECT_EQ(QDir(folder.filePath(QStringLiteral("managed"))).entryList(QDir::Files), QStringList{"auth.json"});
    // With a single home there is nothing to bring over, and the import reports false.
    EXPECT_FALSE(waitForTask(launcher.importLegacyThread(QStringLiteral("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"))));
}

TEST(CodexProcessLauncherTest, ImportLegacyThreadCopiesItsTranscriptsOnce)
{
    TempDir folder;
    const CodexProcessLauncher launcher = isolatedLauncher(folder);
    const QString id = QStringLiteral("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
    // Two transcripts carry the id, one with its suffix in upper case. Both have to be copied, so
    // the search must not stop at the first match. The next two files each miss one condition: the
    // id in the name, or the suffix.
    folder.write(QStringLiteral("legacy/sessions/2024/05/rollout-") + id + QStringLiteral(".JSONL"), "one");
    folder.write(QStringLiteral("legacy/sessions/2024/06/rollout-") + id + QStringLiteral(".jsonl"), "two");
    folder.write(QStringLiteral("legacy/sessions/2024/06/rollout-other.jsonl"), "other");
    folder.write(QStringLiteral("legacy/sessions/") + id + QStringLiteral(".txt"), "not a transcript");
    // A link out of the sessions folder is never followed.
    folder.write(QStringLiteral("outside/") + id + QStringLiteral(".jsonl"), "outside");
    QFile::link(folder.filePath(QStringLiteral("outside")), folder.filePath(QStringLiteral("legacy/sessions/linked")));

    // Neither too short an id nor a failed match touches the disk.
    EXPECT_FALSE(waitForTask(launcher.importLegacyThread(id.left(35))));
    EXPECT_FALSE(folder.exists(QStringLiteral("managed")));
    // The id has the right length, but its last character "g" is not a hexadecimal digit.
    EXPECT_FALSE(waitForTask(launcher.importLegacyThread(QStringLiteral("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5g"))));

    // Leading blanks and upper case are accepted. The copies keep the date folders and the file
    // names exactly as they were, including the upper-case suffix.
    EXPECT_TRUE(waitForTask(launcher.importLegacyThread(QStringLiteral("  ") + id.toUpper())));
    EXPECT_EQ(folder.read(QStringLiteral("managed/sessions/2024/05/rollout-") + id + QStringLiteral(".JSONL")), "one");
    EXPECT_EQ(folder.read(QStringLiteral("managed/sessions/2024/06/rollout-") + id + QStringLiteral(".jsonl")), "two");
    EXPECT_FALSE(folder.exists(QStringLiteral("managed/sessions/2024/06/rollout-other.jsonl")));
    EXPECT_FALSE(folder.exists(QStringLiteral("managed/sessions/linked")));
    EXPECT_FALSE(folder.exists(QStringLiteral("managed/sessions/") + id + QStringLiteral(".txt")));

    // Present in both homes: found, not copied again.
    folder.write(QStringLiteral("legacy/sessions/2024/06/rollout-") + id + QStringLiteral(".jsonl"), "changed");
    EXPECT_TRUE(waitForTask(launcher.importLegacyThread(id)));
    EXPECT_EQ(folder.read(QStringLiteral("managed/sessions/2024/06/rollout-") + id + QStringLiteral(".jsonl")), "two");

    // A well-formed id that no transcript carries also gives false.
    EXPECT_FALSE(waitForTask(launcher.importLegacyThread(QStringLiteral("aaaaaaaa-c3d4-7e5f-8a9b-0c1d2e3f4a5b"))));
}

namespace {

// In /proc/<pid>/stat the state letter follows the program name, which stands in parentheses and
// may itself contain some. Hence the search for the last one: "412 (codex) S 1" gives "S". A
// zombie, "Z", counts as not running, since a killed process keeps its entry until its parent
// collects it.
bool isRunning(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close >= 0 && text.mid(close + 2, 1) != "Z";
}

// Waits up to five seconds for output and reads the first line as a process id. A timeout or a
// line that is no number gives 0, which the caller checks for.
qint64 readPid(QProcess &shell)
{
    if (!shell.waitForReadyRead(5000))
        return 0;
    return shell.readLine().trimmed().toLongLong();
}

} // namespace

TEST(CodexProcessLauncherTest, CleanupStopsOrphanedManagedAppServersOnly)
{
    // Beside the test program rather than in the temporary folder, which
    // may not allow running programs and may be reached through a link,
    // while the scan compares the kernel's resolved program paths.
    TempDir folder(QCoreApplication::applicationDirPath());
    const CodexProcessLauncher launcher = isolatedLauncher(folder);
    const QString versions = launcher.managedVersionsPath();
    ASSERT_EQ(versions, folder.filePath(QStringLiteral("data/Kelvra/Runtime/Codex/versions")));
    const QString codex = versions + QStringLiteral("/1.2.3/bin/codex");
    QDir().mkpath(QFileInfo(codex).absolutePath());
    // It has to be a real copy. Through a link the kernel would report the linked program's path,
    // which lies outside the versions folder.
    ASSERT_TRUE(QFile::copy(FakeCodexAppServer::program(), codex));
    const QString scenario = folder.write(QStringLiteral("hang.jsonl"), R"({"hang":true})");

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TOVIRA_FAKE_CODEX_SCENARIO"), scenario);
    // The shell command below reads the path from this variable, so no character in it needs
    // escaping.
    environment.insert(QStringLiteral("CODEX"), codex);
    // Its shell exits at once, so the app server loses its parent.
    QProcess orphanShell;
    orphanShell.setProcessEnvironment(environment);
    // The server is started in the background with its streams sent to /dev/null, so it does not
    // hold the shell's output pipe and the only line to read is the id printed by echo.
    orphanShell.start(QStringLiteral("/bin/sh"),
                      {QStringLiteral("-c"), QStringLiteral("\"$CODEX\" app-server --stdio </dev/null >/dev/null 2>&1 & echo $!")});
    const qint64 orphan = readPid(orphanShell);
    ASSERT_TRUE(orphanShell.waitForFinished(5000));
    // Its parent stays alive and is named like the application.
    QProcess keeper;
    keeper.setProcessEnvironment(environment);
    // Runs the same program file with the same arguments, so the parent is what sets this server
    // apart from the orphan.
    keeper.start(QStringLiteral(TOVIRA_FAKE_APPLICATION),
                 {codex, QStringLiteral("app-server"), QStringLiteral("--stdio")});
    const qint64 kept = readPid(keeper);
    ASSERT_GT(orphan, 0);
    ASSERT_GT(kept, 0) << keeper.readAllStandardError().toStdString();
    ASSERT_TRUE(waitUntil([&] { return isRunning(orphan) && isRunning(kept); }));
    // The shell reports the orphan's id as soon as it forks; the scan only
    // knows it once it has become the app server.
    const QString program = QFileInfo(codex).canonicalFilePath();
    ASSERT_TRUE(waitUntil([&] {
        return QFileInfo(QStringLiteral("/proc/%1/exe").arg(orphan)).symLinkTarget() == program;
    }));

    // Outside the versions folder nothing is looked at.
    EXPECT_EQ(waitForTask(launcher.cleanupStaleManagedAppServers(FakeCodexAppServer::program())), 0);
    EXPECT_EQ(waitForTask(launcher.cleanupStaleManagedAppServers(QString())), 0);
    EXPECT_TRUE(isRunning(orphan));

    // Two servers run from this very file, yet exactly one is stopped: the one without its parent.
    EXPECT_EQ(waitForTask(launcher.cleanupStaleManagedAppServers(codex)), 1);
    EXPECT_TRUE(waitUntil([&] { return !isRunning(orphan); }));
    EXPECT_TRUE(isRunning(kept));

    ::kill(static_cast<pid_t>(kept), SIGKILL);
    // Gives the keeper up to five seconds to end before the QProcess is destroyed, which would
    // kill it if it still ran.
    keeper.waitForFinished(5000);
}

TEST(CodexProcessLauncherTest, LaunchStartsTheAppServerThatAnswersInitialize)
{
    TempDir folder;
    // The script has one JSON step per line and describes the handshake: a request, its reply,
    // then the notification that ends it. The line breaks in the raw string are part of the
    // script.
    FakeCodexAppServer server(QStringLiteral(R"({"expect":"initialize"}
{"reply":{"result":{"userAgent":"fake"}}}
{"expect":"initialized"}
)"));
    CodexProcessLauncher launcher = isolatedLauncher(folder);
    launcher.executable = FakeCodexAppServer::program();
    // The variables that lead the fake server to its script must be in place before launch, since
    // the child gets its environment only at its start.
    launcher.environment.insert(server.variables());
    const QString record = folder.filePath(QStringLiteral("launch.json"));
    launcher.environment.insert(QStringLiteral("TOVIRA_FAKE_CODEX_LAUNCH_RECORD"), record);
    launcher.environment.insert(QStringLiteral("KELVRA_EXECUTION_WORKER_TOKEN"), QStringLiteral("worker-secret"));
    folder.write(QStringLiteral("legacy/auth.json"), "auth");

    // The client is built directly on what launch returns, so reaching the initialized state
    // proves that the process is up and its streams are connected.
    CodexRpcClient client(waitForTask(launcher.launch()));
    waitForTask(client.initialize(QStringLiteral("1.0.0")));
    EXPECT_TRUE(client.isInitialized());
    waitForTask(client.close());

    // No test step prepared the managed home, so launch must have done it before or while starting
    // the server.
    EXPECT_EQ(folder.read(QStringLiteral("managed/auth.json")), "auth");
    const Json launched = Json::parse(folder.read(QStringLiteral("launch.json")).toStdString());
    // Compares the whole argument list, order included. An added or moved option has to be changed
    // here as well.
    EXPECT_EQ(launched["arguments"], Json::parse(R"(["app-server","--stdio","--enable","deferred_executor"])"));
    const Json &environment = launched["environment"];
    // A variable that is missing reads as an empty string, so the comparison fails instead of
    // throwing.
    EXPECT_EQ(environment.value("CODEX_HOME", ""), folder.filePath(QStringLiteral("managed")).toStdString());
    EXPECT_EQ(environment.value("NO_COLOR", ""), "1");
    EXPECT_FALSE(environment.contains("KELVRA_EXECUTION_WORKER_TOKEN"));
}

TEST(CodexProcessLauncherTest, ResolveTakesAnExistingExplicitExecutableAndPassesOverAMissingOne)
{
    TempDir folder;
    CodexProcessLauncher launcher = isolatedLauncher(folder);
    launcher.executable = FakeCodexAppServer::program();
    // An explicit path that exists is returned as given, without a look at the runtime store.
    EXPECT_EQ(waitForTask(launcher.resolveExecutable()), FakeCodexAppServer::program());

    // Without the runtime store's runtimes (none here), the store's error.
    launcher.executable = folder.filePath(QStringLiteral("missing/codex"));
    // This variable names a program that does exist, and resolving still has to end in an error.
    // It therefore does not step in for a missing explicit executable.
    launcher.environment.insert(QStringLiteral("KELVRA_CODEX_PATH"), FakeCodexAppServer::program());
    EXPECT_TRUE(waitForError(launcher.resolveExecutable()).has_value());
}
