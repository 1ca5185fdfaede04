/*
 * Checks how the launcher picks a proxy, resolves its paths, finds and starts the server, imports
 * the CLI's sign-in and deletes old launch folders. The tests work on real files, local sockets
 * and processes, but take the credential and, for the clean-up, the list of running servers from
 * functions they put into the launcher. Paths follow from the launcher's extra environment, so a
 * test sets those variables before it calls the launcher or asks it for a path. What one step
 * leaves on disk steers the next: the owner marker decides the clean-up, and the token file, the
 * template and the opt-out marker decide the import.
 */
#include "agent_kernel/antigravity/antigravity_process_launcher.h"

#include "core/errors.h"
#include "core/virtual_clock.h"
#include "platform/running_processes.h"

#include "support/environment_override.h"
#include "support/event_loop.h"
#include "support/fake_acp_agent.h"
#include "support/temp_dir.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtNetwork/QTcpServer>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace std::chrono_literals;

// A port that refuses connections: one a listener held and gave back.
quint16 agyClosedPort()
{
    // Without a port argument the system picks a free one. It has to be read before close(),
    // because a server that no longer listens reports port 0.
    QTcpServer server;
    EXPECT_TRUE(server.listen(QHostAddress::LocalHost));
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

// A launcher whose Gemini home and temporary root lie in the test's folder.
AntigravityProcessLauncher agyLauncherIn(const TempDir &folder)
{
    AntigravityProcessLauncher launcher;
    launcher.extraEnvironment.insert(QStringLiteral("GEMINI_HOME"), folder.filePath(QStringLiteral("gemini")));
    launcher.extraEnvironment.insert(QStringLiteral("LOCALAPPDATA"), folder.filePath(QStringLiteral("local")));
    // Replaces the look into the machine's credentials, so that a CLI signed in on the developer's
    // computer cannot change a result.
    launcher.cliCredentialReader = [] { return std::optional<QByteArray>(); };
    // An empty set means that the listing worked and found no server; an absent value would mean
    // that the listing failed, which the clean-up treats differently.
    launcher.serverLister = [] { return std::optional<QSet<qint64>>(QSet<qint64>{}); };
    return launcher;
}

// Gives a null value for a file that is missing or cannot be parsed, so that a comparison with the
// expected object fails with a readable message.
Json readAgyJson(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Json();
    return json::parse(file.readAll()).value_or(Json());
}

// Creates missing parent folders and replaces earlier content. It returns nothing because
// ASSERT_TRUE needs a void function; a failure there leaves this helper but not the calling test.
void writeAgyFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

} // namespace

// One setting and the proxy address read from it; an empty expectation means that no proxy is
// used.
struct WinInetCase {
    const char *text;
    const char *expected;
};

class ProxyFromWinInet : public ::testing::TestWithParam<WinInetCase> {};

TEST_P(ProxyFromWinInet, PrefersHttpsThenHttpAndAddsTheSchemeWhenMissing)
{
    EXPECT_EQ(AntigravityProcessLauncher::proxyFromWinInet(QString::fromUtf8(GetParam().text)),
              QString::fromUtf8(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, ProxyFromWinInet, ::testing::Values(
    WinInetCase{"", ""},
    WinInetCase{"   ", ""},
    WinInetCase{" 127.0.0.1:7890 ", "http://127.0.0.1:7890"},
    WinInetCase{"socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080"},
    WinInetCase{"http=proxy.test:80;https=secure.test:443", "http://secure.test:443"},
    WinInetCase{"https=secure.test:443;http=proxy.test:80", "http://secure.test:443"},
    WinInetCase{"http=proxy.test:8080", "http://proxy.test:8080"},
    WinInetCase{" HTTPS = first.test:1 ; https=second.test:2", "http://second.test:2"},
    WinInetCase{"ftp=files.test:21", ""},
    WinInetCase{"socks=socks.test:1080;ftp=files.test:21", ""},
    WinInetCase{"https=a=b;http=plain.test:3128", "http://plain.test:3128"},
    WinInetCase{"https=http://scheme.test:8443", "http://scheme.test:8443"}));

TEST(AntigravityProcessLauncherTest, ProxyReachabilityOpensATcpConnection)
{
    // Nothing here accepts connections or speaks HTTP: the system completes the TCP handshake for
    // a listening socket, and that is enough for the probe.
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
    const QString port = QString::number(listener.serverPort());
    const QString closed = QString::number(agyClosedPort());
    VirtualClock clock;
    // A missing scheme is allowed, and a scheme or path does not matter to the probe. An address
    // without a host or with a broken bracket counts as unreachable and does not raise an error.
    const struct {
        QString proxy;
        bool expected;
    } cases[] = {
        {QStringLiteral("127.0.0.1:") + port, true},
        {QStringLiteral("http://127.0.0.1:") + port, true},
        {QStringLiteral("https://127.0.0.1:") + port + QStringLiteral("/path"), true},
        {QStringLiteral("127.0.0.1:") + closed, false},
        {QStringLiteral("http://"), false},
        {QStringLiteral("http://[bad"), false},
    };
    // The virtual clock stands still, so each answer has to come from the connection or the
    // address and not from the time limit.
    for (const auto &row : cases)
        EXPECT_EQ(waitForTask(AntigravityProcessLauncher::proxyReachable(row.proxy, clock)), row.expected) << row.proxy.toStdString();
}

TEST(AntigravityProcessLauncherTest, AProxyThatDoesNotAnswerIsGivenUpAfter800Milliseconds)
{
    // A connection to an address nobody routes stays pending: only the
    // clock ends the probe.
    VirtualClock clock;
    // Not awaited, since the probe can end only after the clock has been moved below.
    const auto probe = startTask(AntigravityProcessLauncher::proxyReachable(QStringLiteral("192.0.2.1:9"), clock));
    clock.advance(799ms);
    if (probe->done) {
        // This network refuses the address at once instead.
        EXPECT_FALSE(*probe->value);
        return;
    }
    // Completes the 800 milliseconds.
    clock.advance(1ms);
    ASSERT_TRUE(waitUntil([&] { return probe->done; }));
    EXPECT_FALSE(*probe->value);
}

// Checks the order in which variables are consulted, and that blank ones count as not set.
TEST(AntigravityProcessLauncherTest, PathsFollowTheMergedEnvironment)
{
    AntigravityProcessLauncher launcher;
    // A GEMINI_HOME of spaces is passed over, so the home comes from USERPROFILE, trimmed and with
    // ".gemini" added.
    launcher.extraEnvironment = {{QStringLiteral("GEMINI_HOME"), QStringLiteral("  ")},
                                 {QStringLiteral("USERPROFILE"), QStringLiteral(" /users/ada ")},
                                 {QStringLiteral("LOCALAPPDATA"), QStringLiteral("/users/ada/local")}};
    EXPECT_EQ(launcher.geminiHome(), QDir::toNativeSeparators(QStringLiteral("/users/ada/.gemini")));
    EXPECT_EQ(launcher.tokenPath(),
              QDir::toNativeSeparators(QStringLiteral("/users/ada/.gemini/antigravity-acp/acp_token.json")));
    EXPECT_EQ(launcher.settingsPath(),
              QDir::toNativeSeparators(QStringLiteral("/users/ada/.gemini/antigravity-acp/settings.json")));
    EXPECT_EQ(launcher.tempRoot(), QDir::toNativeSeparators(QStringLiteral("/users/ada/local/Kelvra/agy-temp")));

    // A GEMINI_HOME that is set is the Gemini folder itself: it is trimmed, and no ".gemini" is
    // added.
    launcher.extraEnvironment.insert(QStringLiteral("GEMINI_HOME"), QStringLiteral(" /gemini "));
    // With LOCALAPPDATA empty, the root moves below the system's temporary folder.
    launcher.extraEnvironment.insert(QStringLiteral("LOCALAPPDATA"), QString());
    EXPECT_EQ(launcher.geminiHome(), QStringLiteral("/gemini"));
    EXPECT_EQ(launcher.tempRoot(), QDir::toNativeSeparators(QDir::tempPath() + QStringLiteral("/Kelvra/agy-temp")));
}

// Puts a candidate in each place, then names fewer places from call to call, so that each result
// shows which place comes next.
TEST(AntigravityProcessLauncherTest, ResolvesTheOverrideThenTheWellKnownFoldersThenTheSearchPath)
{
    TempDir folder;
    const QString override = folder.write(QStringLiteral("override/server"), "x");
    const QString local = folder.write(QStringLiteral("local/agy/acp/agy_acp_server"), "x");
    const QString homeBin = folder.write(QStringLiteral("home/.local/bin/agy_acp_server"), "x");
    const QString onPath = folder.write(QStringLiteral("bin/agy_acp_server"), "x");
    // Made executable because a search along PATH looks for programs; the other candidates stay as
    // they were written.
    QFile(onPath).setPermissions(QFile::ReadOwner | QFile::ExeOwner);

    // Resolves with the given variables alone and returns either the path or the error text, so
    // that both can be compared as strings.
    const auto resolve = [&](std::initializer_list<std::pair<QString, QString>> variables) {
        AntigravityProcessLauncher launcher;
        // The empty values hide what the test's own process has in these variables; otherwise a
        // server installed on the machine could be found.
        launcher.extraEnvironment = {{QStringLiteral("TOVIRA_AGY_ACP_PATH"), QString()},
                                     {QStringLiteral("LOCALAPPDATA"), QString()},
                                     {QStringLiteral("USERPROFILE"), QString()},
                                     {QStringLiteral("HOME"), QString()},
                                     {QStringLiteral("PATH"), QString()}};
        for (const auto &[name, value] : variables)
            launcher.extraEnvironment.insert(name, value);
        // Resolving is done twice, once to catch an error and once for the path, which works
        // because nothing on disk changes in between.
        if (const std::optional<QString> failure = waitForError(launcher.resolveServer()))
            return *failure;
        return waitForTask(launcher.resolveServer());
    };
    // The override is trimmed and wins over a candidate that exists as well.
    EXPECT_EQ(resolve({{QStringLiteral("TOVIRA_AGY_ACP_PATH"), QLatin1Char(' ') + override + QLatin1Char(' ')},
                       {QStringLiteral("LOCALAPPDATA"), folder.filePath(QStringLiteral("local"))}}),
              override);
    // An override that points to no file is passed over without an error, and the local folder
    // then comes before the home folder.
    EXPECT_EQ(resolve({{QStringLiteral("TOVIRA_AGY_ACP_PATH"), folder.filePath(QStringLiteral("missing"))},
                       {QStringLiteral("LOCALAPPDATA"), folder.filePath(QStringLiteral("local"))},
                       {QStringLiteral("HOME"), folder.filePath(QStringLiteral("home"))}}),
              local);
    EXPECT_EQ(resolve({{QStringLiteral("HOME"), folder.filePath(QStringLiteral("home"))}}), homeBin);
    EXPECT_EQ(resolve({{QStringLiteral("PATH"), folder.filePath(QStringLiteral("bin"))}}), onPath);
    // The install hint names this system's way: no PowerShell line here.
    const QString missing = resolve({});
    EXPECT_TRUE(missing.startsWith(QStringLiteral("未找到 Antigravity ACP 服务。请先安装 Antigravity CLI")))
        << missing.toStdString();
    EXPECT_FALSE(missing.contains(QStringLiteral("install.ps1"))) << missing.toStdString();
    EXPECT_TRUE(missing.contains(QStringLiteral("~/.local/bin"))) << missing.toStdString();
}

// Starts the fake agent through the real launch path and reads back what the new process saw. The
// key variables reach the launcher by two routes, the process environment and the extra
// environment, so that removing them is tested for both.
class AntigravityLaunchTest : public ::testing::Test {
protected:
    // Launches the fake agent as the server and gives the environment it
    // was started with.
    Json launchAndReadEnvironment()
    {
        std::shared_ptr<DevinAcpTransport> transport = waitForTask(launcher.launch());
        // launch() can return before the agent has written down its start, so the record is waited
        // for.
        EXPECT_TRUE(waitUntil([&] { return agent.launches().size() == 1; }));
        const Json environment = agent.launches().value(0).value("environment", Json::object());
        // Ends the server before the test looks at what it left behind.
        waitForTask(transport->close());
        return environment;
    }

    TempDir folder;
    // Must stay above the launcher, as must the folder: members are initialised in the order of
    // declaration, and the launcher's initialiser uses both.
    FakeAcpAgent agent{QString()};
    // Set in the test's own environment for as long as the fixture lives, as a secret that the
    // server would otherwise inherit.
    EnvironmentOverride geminiKey{"GEMINI_API_KEY", QByteArray("gemini-secret")};
    EnvironmentOverride workerToken{"KELVRA_WORKER_TOKEN", QByteArray("worker-secret")};
    AntigravityProcessLauncher launcher = [this] {
        AntigravityProcessLauncher made = agyLauncherIn(folder);
        made.extraEnvironment.insert(agent.variables());
        made.extraEnvironment.insert(QStringLiteral("TOVIRA_AGY_ACP_PATH"), FakeAcpAgent::program());
        made.extraEnvironment.insert(QStringLiteral("GOOGLE_API_KEY"), QStringLiteral("google-secret"));
        // Emptied so that the machine's own settings do not count; each test sets HTTPS_PROXY
        // itself.
        made.extraEnvironment.insert(QStringLiteral("TOVIRA_AGY_HTTPS_PROXY"), QString());
        made.extraEnvironment.insert(QStringLiteral("https_proxy"), QString());
        return made;
    }();
};

TEST_F(AntigravityLaunchTest, TheServerGetsAReachableProxyALaunchFolderAndNoKeys)
{
    // Has to keep listening until the launch is over, because the launcher passes on a proxy only
    // if it answers.
    QTcpServer proxy;
    ASSERT_TRUE(proxy.listen(QHostAddress::LocalHost));
    const QString address = QStringLiteral("127.0.0.1:") + QString::number(proxy.serverPort());
    launcher.extraEnvironment.insert(QStringLiteral("HTTPS_PROXY"), address);

    const Json environment = launchAndReadEnvironment();
    // One setting is spread over all four spellings, and the address is passed on as given,
    // without a scheme.
    for (const char *name : {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy"})
        EXPECT_EQ(environment.value(name, Json()), Json(address.toStdString())) << name;
    for (const char *name : {"GEMINI_API_KEY", "GOOGLE_API_KEY", "KELVRA_WORKER_TOKEN"})
        EXPECT_FALSE(environment.contains(name)) << name;
    EXPECT_EQ(environment.value("NO_COLOR", Json()), Json("1"));

    const QString launchFolder = QString::fromStdString(environment.value("TMP", std::string()));
    EXPECT_EQ(environment.value("TEMP", Json()), environment.value("TMP", Json()));
    // The launch folder lies directly below the temporary root. The root uses the system's
    // separators, so it is converted before the comparison.
    EXPECT_EQ(QFileInfo(launchFolder).path(), QDir::fromNativeSeparators(launcher.tempRoot()));
    EXPECT_TRUE(QFileInfo(launchFolder).fileName().startsWith(QStringLiteral("starting-")));
    // The folder stays after the server ended, with the server's id in it.
    QFile marker(QDir(launchFolder).filePath(QStringLiteral(".tovira-owner-pid")));
    ASSERT_TRUE(marker.open(QIODevice::ReadOnly));
    // toLongLong() gives 0 for text that is not a number; the flag tells a parse failure apart
    // from a marker that really holds 0.
    bool parsed = false;
    EXPECT_GT(marker.readAll().toLongLong(&parsed), 0);
    EXPECT_TRUE(parsed);
    // The server runs in the folder of its own program, not in that of the test.
    EXPECT_EQ(agent.launches().value(0).value("workingDirectory", std::string()),
              QFileInfo(FakeAcpAgent::program()).absolutePath().toStdString());
}

// Three variables name a port that refuses connections, and the fixture leaves the others empty.
// The server must then get no proxy variables at all, not even empty ones.
TEST_F(AntigravityLaunchTest, WithoutAnAnsweringProxyTheServerHasNoProxyVariables)
{
    const QString closed = QStringLiteral("127.0.0.1:") + QString::number(agyClosedPort());
    launcher.extraEnvironment.insert(QStringLiteral("HTTPS_PROXY"), closed);
    launcher.extraEnvironment.insert(QStringLiteral("http_proxy"), QStringLiteral("http://") + closed);
    launcher.extraEnvironment.insert(QStringLiteral("HTTP_PROXY"), QStringLiteral("http://") + closed);

    const Json environment = launchAndReadEnvironment();
    for (const char *name : {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy"})
        EXPECT_FALSE(environment.contains(name)) << name;
}

// The launch folder is made for a server that then fails to start, so the launcher has to remove
// it again itself.
TEST_F(AntigravityLaunchTest, AServerThatCannotStartLeavesNoLaunchFolder)
{
    const QString notAProgram = folder.write(QStringLiteral("plain/agy_acp_server"), "not a program");
    // Without the right to execute, the file is still found as the server but cannot be run, so
    // the failure comes from the start and not from the search.
    QFile(notAProgram).setPermissions(QFile::ReadOwner);
    launcher.extraEnvironment.insert(QStringLiteral("TOVIRA_AGY_ACP_PATH"), notAProgram);
    // Keeps a proxy set on the machine from being probed.
    launcher.extraEnvironment.insert(QStringLiteral("HTTPS_PROXY"), QString());

    const std::optional<QString> failure = waitForError(launcher.launch());
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->startsWith(QStringLiteral("Failed to start the Antigravity ACP server"))) << failure->toStdString();
    // Looks for folders of every name; a root that does not exist would give an empty list too.
    EXPECT_TRUE(QDir(launcher.tempRoot()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
}

// ---- Import -----------------------------------------------------------------------------------

namespace {

// One state of the disk and the credential store, and whether an import may happen in it.
struct ImportCase {
    const char *name;
    // Absent: the credential store holds nothing.
    std::optional<const char *> credential;
    // An empty string means that no template file is written.
    const char *templateFile;
    bool tokenFileExists;
    bool optedOut;
    bool imported;
};

// The spaces around the refresh token are there to be trimmed, and the access token and "other"
// must not reach the token file.
const char kAgyCliCredential[] = R"({"token":{"access_token":"a","refresh_token":" cli-refresh "},"other":1})";
const char kAgyTemplate[] = R"({"client_id":"client","scopes":["x"]})";

} // namespace

// Each row after the first changes one thing about the case that succeeds, so a failing row points
// to the condition that was missed.
TEST(AntigravityImportTest, CopiesTheCliSignInOnlyWhenNothingStandsInTheWay)
{
    const ImportCase cases[] = {
        {"imports", kAgyCliCredential, kAgyTemplate, false, false, true},
        {"opted out", kAgyCliCredential, kAgyTemplate, false, true, false},
        {"the server's own sign-in", kAgyCliCredential, kAgyTemplate, true, false, false},
        {"no credential", std::nullopt, kAgyTemplate, false, false, false},
        {"credential not JSON", "{", kAgyTemplate, false, false, false},
        {"credential not an object", "[1]", kAgyTemplate, false, false, false},
        {"credential not UTF-8", "\xff\xfe", kAgyTemplate, false, false, false},
        {"no token", R"({"other":1})", kAgyTemplate, false, false, false},
        {"blank refresh token", R"({"token":{"refresh_token":"  "}})", kAgyTemplate, false, false, false},
        {"no template", kAgyCliCredential, "", false, false, false},
        {"template without client id", kAgyCliCredential, R"({"scopes":[]})", false, false, false},
    };
    for (const ImportCase &row : cases) {
        SCOPED_TRACE(row.name);
        TempDir folder;
        AntigravityProcessLauncher launcher = agyLauncherIn(folder);
        const std::optional<QByteArray> credential =
            row.credential ? std::optional<QByteArray>(QByteArray(*row.credential)) : std::nullopt;
        // Captures a copy, so the function does not depend on the loop's variables.
        launcher.cliCredentialReader = [credential] { return credential; };
        if (*row.templateFile)
            writeAgyFile(launcher.tokenTemplatePath(), row.templateFile);
        if (row.tokenFileExists)
            writeAgyFile(launcher.tokenPath(), R"({"client_id":"own","refresh_token":"own"})");
        if (row.optedOut)
            launcher.setAutoImportDisabled(true);

        // An obstacle gives false and not an error, even when the credential cannot be read as
        // JSON.
        EXPECT_EQ(launcher.importCliAccount(), row.imported);
        if (row.imported) {
            // The token file is the template with the trimmed refresh token added: "client_id" and
            // "scopes" come from the template, " cli-refresh " from the credential.
            EXPECT_EQ(readAgyJson(launcher.tokenPath()),
                      Json::parse(R"({"client_id":"client","scopes":["x"],"refresh_token":"cli-refresh"})"));
            EXPECT_EQ(readAgyJson(launcher.settingsPath()), Json::parse(R"({"auth":{"type":"oauth-personal"}})"));
        } else if (!row.tokenFileExists) {
            // A refused import must not leave half of the work behind: neither the token file nor
            // the settings may exist. The row with its own token file is left out, since the test
            // put that file there.
            EXPECT_FALSE(QFileInfo::exists(launcher.tokenPath()));
            EXPECT_FALSE(QFileInfo::exists(launcher.settingsPath()));
        }
        // The working file next to the token file must be gone whether or not the import took
        // place.
        EXPECT_FALSE(QFileInfo::exists(launcher.tokenPath() + QStringLiteral(".tovira-import")));
    }
}

// Differs from the refusals above: a "token" that is present but is a string raises FormatError,
// and nothing may have been written by then.
TEST(AntigravityImportTest, ACredentialTokenThatIsNotAnObjectIsAnError)
{
    TempDir folder;
    AntigravityProcessLauncher launcher = agyLauncherIn(folder);
    launcher.cliCredentialReader = [] { return std::optional<QByteArray>(R"({"token":"refresh"})"); };
    writeAgyFile(launcher.tokenTemplatePath(), kAgyTemplate);
    EXPECT_THROW(launcher.importCliAccount(), FormatError);
    EXPECT_FALSE(QFileInfo::exists(launcher.tokenPath()));
}

// Runs a successful import over settings that already exist and compares what became of them.
TEST(AntigravityImportTest, TheSettingsRewriteReplacesOnlyAnotherAuthType)
{
    // Another auth type is replaced as a whole, so its "key" goes too, while "theme" and "z" stay.
    // An "auth" that is plain text is replaced even though the text is the right type. Settings
    // that cannot be parsed are written anew.
    const struct {
        const char *before;
        const char *after;
    } cases[] = {
        {R"({"theme":"dark","auth":{"type":"api-key","key":"k"},"z":[1]})",
         R"({"theme":"dark","auth":{"type":"oauth-personal"},"z":[1]})"},
        {R"({"theme":"dark","auth":"oauth-personal"})", R"({"theme":"dark","auth":{"type":"oauth-personal"}})"},
        // Already right: left exactly as it was, extra members too.
        {R"({"auth":{"type":"oauth-personal","extra":true}})", R"({"auth":{"type":"oauth-personal","extra":true}})"},
        {"not json", R"({"auth":{"type":"oauth-personal"}})"},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.before);
        TempDir folder;
        AntigravityProcessLauncher launcher = agyLauncherIn(folder);
        launcher.cliCredentialReader = [] { return std::optional<QByteArray>(kAgyCliCredential); };
        writeAgyFile(launcher.tokenTemplatePath(), kAgyTemplate);
        writeAgyFile(launcher.settingsPath(), row.before);
        ASSERT_TRUE(launcher.importCliAccount());
        QFile settings(launcher.settingsPath());
        ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
        const QByteArray written = settings.readAll();
        // Compared as parsed values, so spacing and line breaks in the file do not matter.
        EXPECT_EQ(json::parse(written).value_or(Json()), Json::parse(row.after));
    }
}

// Follows one launcher through signing in, out and in again; each step builds on the files left by
// the one before.
TEST(AntigravityImportTest, TheTemplateAndTheOptOutMarkerFollowSignInAndSignOut)
{
    TempDir folder;
    AntigravityProcessLauncher launcher = agyLauncherIn(folder);
    launcher.cliCredentialReader = [] { return std::optional<QByteArray>(kAgyCliCredential); };

    // The server signed in by itself: its token file becomes the template.
    writeAgyFile(launcher.tokenPath(), R"({"client_id":"server","refresh_token":"server-refresh","expiry":5})");
    launcher.rememberTokenTemplate();
    // The refresh token is left out of the template, while the other members, such as "expiry",
    // are kept.
    EXPECT_EQ(readAgyJson(launcher.tokenTemplatePath()), Json::parse(R"({"client_id":"server","expiry":5})"));

    // Signed out: the token file is gone, and the CLI's sign-in stays out.
    launcher.setAutoImportDisabled(true);
    // An existing token file would block the import by itself; with it gone, the marker is the one
    // obstacle left to test.
    QFile::remove(launcher.tokenPath());
    EXPECT_FALSE(launcher.importCliAccount());
    QFile marker(launcher.optOutMarkerPath());
    ASSERT_TRUE(marker.open(QIODevice::ReadOnly));
    EXPECT_EQ(marker.readAll(), QByteArray("1"));

    // Signed in again: imports happen once the token file is missing.
    launcher.setAutoImportDisabled(false);
    EXPECT_FALSE(QFileInfo::exists(launcher.optOutMarkerPath()));
    // The token file is still missing and the template was remembered above, so lifting the
    // opt-out is enough for the import to work.
    EXPECT_TRUE(launcher.importCliAccount());
    EXPECT_EQ(readAgyJson(launcher.tokenPath()).value("refresh_token", std::string()), "cli-refresh");

    // A token file without a client id leaves the template as it was.
    writeAgyFile(launcher.tokenPath(), R"({"refresh_token":"x"})");
    launcher.rememberTokenTemplate();
    // Had the file without a client id been taken over, later imports would have had no usable
    // template.
    EXPECT_EQ(readAgyJson(launcher.tokenTemplatePath()), Json::parse(R"({"client_id":"server","expiry":5})"));
}

// ---- Clean-up ---------------------------------------------------------------------------------

namespace {

// A folder to put below the temporary root before the clean-up.
struct CleanUpFolder {
    const char *name;
    // Absent: no owner marker.
    std::optional<const char *> marker;
    // How far the folder's modification time lies before the virtual clock's present.
    std::chrono::seconds age;
};

// One answer of the lister and the folders that must be left after it.
struct CleanUpCase {
    const char *name;
    // Absent: the listing fails.
    std::optional<QSet<qint64>> running;
    // Sorted by name, because it is compared with a listing sorted that way.
    QStringList survivors;
};

} // namespace

// Builds the same set of folders for each answer of the lister, then checks both the bytes
// reported as freed and the folders left.
TEST(AntigravityCleanUpTest, DeletesOnlyFoldersOfServersThatNoLongerRun)
{
    // A marker with a number ties a folder to that process, and " 42 " is trimmed first. Without a
    // marker, age decides for a "starting-" folder: 60 seconds is too fresh, 3 minutes is old
    // enough. An unreadable marker keeps its folder even after an hour.
    const CleanUpFolder folders[] = {
        {"starting-live", "41", 1h},
        {"starting-dead", " 42 ", 1h},
        {"starting-fresh", std::nullopt, 60s},
        {"starting-old", std::nullopt, 3min},
        {"starting-garbled", "forty-two", 1h},
        {"_MEI1234", std::nullopt, 1h},
        {"other", std::nullopt, 1h},
    };
    const QStringList all{"_MEI1234", "other", "starting-dead", "starting-fresh", "starting-garbled", "starting-live",
                          "starting-old"};
    // A failed listing deletes nothing, and a set that holds -1 is treated the same way. While
    // server 41 runs, "_MEI1234" stays too, since it names no owner; it goes once no server runs.
    // "other" fits neither name and stays throughout.
    const CleanUpCase cases[] = {
        {"listing failed", std::nullopt, all},
        {"listing holds -1", QSet<qint64>{-1}, all},
        {"one server runs", QSet<qint64>{41},
         {"_MEI1234", "other", "starting-fresh", "starting-garbled", "starting-live"}},
        {"no server runs", QSet<qint64>{}, {"other", "starting-fresh", "starting-garbled"}},
    };
    for (const CleanUpCase &row : cases) {
        SCOPED_TRACE(row.name);
        TempDir folder;
        VirtualClock clock;
        AntigravityProcessLauncher launcher = agyLauncherIn(folder);
        // Ages are measured against this clock, which also sets the folders' times below; with
        // another clock the 60 seconds and 3 minutes would mean nothing.
        launcher.clock = &clock;
        const std::optional<QSet<qint64>> running = row.running;
        launcher.serverLister = [running] { return running; };
        const QDir root(launcher.tempRoot());
        qint64 expectedFreed = 0;
        for (const CleanUpFolder &made : folders) {
            const QString path = root.filePath(QString::fromLatin1(made.name));
            writeAgyFile(path + QStringLiteral("/payload/data.bin"), QByteArray(100, 'x'));
            qint64 size = 100;
            if (made.marker) {
                writeAgyFile(path + QStringLiteral("/.tovira-owner-pid"), *made.marker);
                // The marker counts towards the freed bytes. With server 41 running,
                // "starting-dead" gives 100 + 4 and "starting-old" 100, 204 in all; with no server
                // running the sum is 406.
                size += qint64(qstrlen(*made.marker));
            }
            const auto modified = std::chrono::sys_time<std::chrono::microseconds>(
                std::chrono::microseconds(clock.nowUtc().microsecondsSinceEpoch()) - made.age);
            // Comes after the files are written, because adding entries to a folder renews its
            // modification time.
            std::filesystem::last_write_time(path.toStdString(), std::chrono::file_clock::from_sys(modified));
            if (!row.survivors.contains(QString::fromLatin1(made.name)))
                expectedFreed += size;
        }

        EXPECT_EQ(launcher.cleanStaleExtractions(), expectedFreed);
        EXPECT_EQ(root.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name), row.survivors);
    }
}

// The helper only names the root and does not create it, so the clean-up must cope with a folder
// that was never made.
TEST(AntigravityCleanUpTest, AMissingRootFreesNothing)
{
    TempDir folder;
    const AntigravityProcessLauncher launcher = agyLauncherIn(folder);
    EXPECT_EQ(launcher.cleanStaleExtractions(), 0);
}

// Tests the real process listing, which the other tests replace, with a program that is known to
// be running.
TEST(AntigravityCleanUpTest, TheSystemListerFindsARunningProgramByName)
{
    FakeAcpAgent agent{QString()};
    const std::unique_ptr<QProcess> process = agent.start();
    // The lookup takes the bare file name, without the folder.
    const std::optional<std::vector<std::int64_t>> ids =
        runningProcessIds(QFileInfo(FakeAcpAgent::program()).fileName().toStdString());
    ASSERT_TRUE(ids);
    EXPECT_NE(std::find(ids->cbegin(), ids->cend(), process->processId()), ids->cend());
    // Closing its input lets the agent finish by itself. The wait matters because destroying a
    // QProcess that still runs would kill the program.
    process->closeWriteChannel();
    EXPECT_TRUE(waitUntil([&] { return process->state() == QProcess::NotRunning; }));
}
