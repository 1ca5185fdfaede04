/*
 * Runs the runtime manager against a fake server program, started as a real child process, and
 * against fake HTTP servers in place of the cloud and the user's endpoint. The fixture supplies
 * the manager's options, folders and a virtual clock, and each test builds its own manager from
 * them. The fake program leaves files in its project folder that tell how it was started and what
 * it was asked, and the tests read these back. Processes and sockets run in real time while the
 * manager's waits follow the virtual clock, so most starts go through a helper that moves both on
 * together.
 */
#include "services/opencode/opencode_runtime_manager.h"

#include "core/errors.h"
#include "core/virtual_clock.h"
#include "services/opencode/opencode_api_service.h"

#include "devcloud/fake_cloud.h"
#include "support/event_loop.h"
#include "support/temp_dir.h"
#include "support/text_fixture.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>

namespace {

// The macro has to expand to a string literal at compile time, as QStringLiteral takes nothing
// else.
const QString kFakeOpenCodeServe = QStringLiteral(TOVIRA_FAKE_OPENCODE_SERVE);

// What the fake server program was started with.
struct FakeServeStart {
    QStringList arguments;
    QString cwd;
    qint64 pid = 0;
    QMap<QString, QString> environment;
};

// Reads the record the fake server leaves in its project folder. Without a readable file the
// result is nullopt; with text that is not JSON it is a record of empty values and pid 0. A
// restart in the same folder replaces the record, so a test that compares two servers must keep
// the first pid before it starts the second.
std::optional<FakeServeStart> readFakeServeStart(const QString &folder)
{
    QFile file(QDir(folder).filePath(q("fake-opencode-start.json")));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    FakeServeStart start;
    for (const auto &argument : object.value(q("arguments")).toArray())
        start.arguments << argument.toString();
    start.cwd = object.value(q("cwd")).toString();
    start.pid = object.value(q("pid")).toInteger();
    const QJsonObject environment = object.value(q("environment")).toObject();
    for (auto it = environment.begin(); it != environment.end(); ++it)
        start.environment.insert(it.key(), it.value().toString());
    return start;
}

// Signal 0 only asks whether the process exists. The guard matters because kill takes 0 and
// negative numbers as process groups. An ended child that its parent has not yet collected still
// counts as alive, so the tests poll this while the event loop runs instead of asking once.
bool openCodeServeAlive(qint64 pid)
{
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

class OpenCodeRuntimeManagerTest : public ::testing::Test {
protected:
    // The closures capture the fixture and the clock is passed by address, so a manager must not
    // outlive the test body. Some values are untidy on purpose: the cloud address ends in a slash
    // and the token has spaces around it, while the proxy test expects "Bearer user-token" to
    // arrive.
    OpenCodeRuntimeManagerOptions options()
    {
        OpenCodeRuntimeManagerOptions options;
        options.kelvraServerUrlProvider = [this]() -> QString { return cloud.url() + q("/"); };
        options.kelvraAuthTokenProvider = [] { return q(" user-token "); };
        options.settings.kelvraModels = [] { return QStringList{q("qwen3.8-max"), q("qwen3.8-flash")}; };
        options.settings.userApiModelIds = [] { return QStringList{q("claude-x"), q("claude-y")}; };
        // Counts the calls, which lets a test tell one start from two.
        options.settings.ensureSelectedModel = [this] { ++selections; };
        // Copies the fixture's endpoint when the coroutine runs, so a test can set it at any time
        // before the start that needs it.
        options.settings.storedEndpoint = [this]() -> QCoro::Task<ApiEndpointValues> { co_return endpoint; };
        options.settings.trashPath = [] { return QString(); };
        options.dataDir = data.path();
        options.appDir = data.filePath(q("app"));
        options.clock = &clock;
        // The last two entries must not reach the server with these values: the first is expected
        // to be left out, the second to be replaced by the runtime's own password.
        options.environment = EnvironmentMap{{q("KELVRA_OPENCODE_PATH"), kFakeOpenCodeServe},
                                             {q("PATH"), q("/usr/bin:/bin")},
                                             {q("HOME"), home.path()},
                                             {q("TMP"), q("/tmp")},
                                             {q("SECRET_WORKER_TOKEN"), q("must-not-pass")},
                                             {q("OPENCODE_SERVER_PASSWORD"), q("parent-password")}};
        return options;
    }

    QString project(const QString &name)
    {
        const QString folder = projects.filePath(name);
        QDir().mkpath(folder);
        return folder;
    }

    // Runs the task while moving the virtual clock on, for the health
    // waits; the fake answers in real time.
    template<typename T>
    std::shared_ptr<detail::TaskOutcome<T>> driven(QCoro::Task<T> task)
    {
        auto outcome = startTask(std::move(task));
        // Each round gives the event loop about 5 ms of real time and then moves the clock by 100
        // ms. The 2000 rounds therefore allow some 10 s for the fake's answers and 200 s of
        // virtual time for the manager's time-outs. The second look at done keeps the clock still
        // once the task has ended.
        for (int i = 0; i < 2000 && !outcome->done; ++i) {
            waitUntil([] { return false; }, 5ms);
            if (!outcome->done)
                clock.advance(100ms);
        }
        EXPECT_TRUE(outcome->done);
        return outcome;
    }

    // A failed start is recorded as a test failure but does not stop the test; the caller then
    // goes on with an empty runtime.
    OpenCodeRuntime started(OpenCodeRuntimeManager &manager, const QString &folder, AiModelRoute route,
                            const QString &model = QString(), const QString &mode = QString())
    {
        const auto outcome = driven(manager.ensureStarted(model, route, folder, mode));
        if (outcome->error)
            ADD_FAILURE() << str(errorMessage(outcome->error));
        return outcome->value.value_or(OpenCodeRuntime{});
    }

    // These members outlive a manager made in a test body, which uses the clock, the cloud and the
    // folders until it is destroyed.
    VirtualClock clock;
    FakeCloud cloud;
    TempDir data;
    TempDir home;
    TempDir projects;
    // Left as it is, this means that the user has no endpoint of their own.
    ApiEndpointValues endpoint;
    int selections = 0;
};

TEST_F(OpenCodeRuntimeManagerTest, TheCloudRouteServerGetsExactlyItsEnvironment)
{
    OpenCodeRuntimeManager manager(options());
    const QString folder = project(q("Alpha"));
    // The spaces around the folder must be trimmed: the state is looked up below by the plain
    // path, and the runtime has to report that path too.
    const OpenCodeRuntime runtime = started(manager, q("  ") + folder + q(" "), AiModelRoute::kelvraCloud, q("qwen3.8-flash"));
    ASSERT_EQ(manager.stateOf(folder), OpenCodeRuntimeState::running);
    EXPECT_EQ(selections, 1);
    const std::optional<FakeServeStart> start = readFakeServeStart(folder);
    ASSERT_TRUE(start);
    // The process sees its folder with symbolic links resolved, so the expected path is made
    // canonical as well.
    EXPECT_EQ(start->cwd, QFileInfo(folder).canonicalFilePath());
    // The manager picks the port, so the test takes it from the runtime's address and checks that
    // the program was told the same one.
    const int port = QUrl(runtime.baseUrl).port();
    EXPECT_EQ(start->arguments, QStringList({q("serve"), q("--hostname=127.0.0.1"), q("--port=%1").arg(port)}));
    EXPECT_EQ(runtime.projectFolder, folder);
    EXPECT_EQ(runtime.password.size(), 43);

    const QString opencodeRoot = QDir(data.path()).filePath(q("opencode"));
    // The maps are compared whole, so a variable too many, such as SECRET_WORKER_TOKEN, fails the
    // test just as a missing one does. The API key differs from run to run and is copied from the
    // record itself; the comparison thus proves only that it is present, and its length is checked
    // separately. The trash folder is the one under the data folder because trashPath returns an
    // empty string.
    QMap<QString, QString> expected{
        {q("PATH"), q("/usr/bin:/bin")},
        {q("HOME"), home.path()},
        {q("TMP"), q("/tmp")},
        {q("OPENCODE_CALLER"), q("kelvra")},
        {q("OPENCODE_CLIENT"), q("kelvra")},
        {q("OPENCODE_CONFIG_DIR"), opencodeRoot + q("/config-home/opencode")},
        {q("XDG_CONFIG_HOME"), opencodeRoot + q("/config-home")},
        {q("XDG_DATA_HOME"), opencodeRoot + q("/data-home")},
        {q("XDG_CACHE_HOME"), opencodeRoot + q("/cache-home")},
        {q("XDG_STATE_HOME"), opencodeRoot + q("/state-home")},
        {q("OPENCODE_DISABLE_AUTOUPDATE"), q("1")},
        {q("OPENCODE_DISABLE_CLAUDE_CODE_PROMPT"), q("1")},
        {q("OPENCODE_DISABLE_CLAUDE_CODE_SKILLS"), q("1")},
        {q("KELVRA_TRASH_DIR"), QDir(data.path()).filePath(q("trash"))},
        {q("KELVRA_SKILL_RUNTIME_ROOT"), QDir(data.path()).filePath(q("Runtime/Skills"))},
        {q("OPENCODE_MODEL"), q("kelvra/qwen3.8-flash")},
        {q("KELVRA_LLM_BASE_URL"), manager.modelProxy().baseUrl()},
        {q("KELVRA_LLM_API_KEY"), start->environment.value(q("KELVRA_LLM_API_KEY"))},
        // The server's own password, never the parent's.
        {q("OPENCODE_SERVER_PASSWORD"), runtime.password},
    };
    QMap<QString, QString> seen = start->environment;
    // Taken out of the map because its JSON text is parsed and checked piece by piece further
    // down.
    const QString config = seen.take(q("OPENCODE_CONFIG_CONTENT"));
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(expected.value(q("KELVRA_LLM_API_KEY")).size(), 43);
    EXPECT_TRUE(QFileInfo(QDir(data.path()).filePath(q("opencode/state-home"))).isDir());
    // The server finds our tools in its configuration folder, and the speak
    // tool kept for the prompts that ask for it.
    const QDir configDir(opencodeRoot + q("/config-home/opencode"));
    QFile plugin(configDir.filePath(q("plugins/kelvra_tools.js")));
    ASSERT_TRUE(plugin.open(QIODevice::ReadOnly));
    const QByteArray source = plugin.readAll();
    for (const char *tool : {"kelvra_send_file", "kelvra_speak", "kelvra_propose_project_binding", "tool.definition"})
        EXPECT_TRUE(source.contains(tool)) << tool;
    // Nothing outside the runtime's own modules: the server loads it offline.
    for (const QByteArray &line : source.split('\n')) {
        if (line.startsWith("import ")) {
            EXPECT_TRUE(line.contains("from \"node:")) << line.toStdString();
        }
    }
    QFile settings(configDir.filePath(q("opencode.json")));
    ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
    // Compares the whole tools object, so any further entry in it would fail here.
    EXPECT_EQ(json::parse(settings.readAll()).value_or(Json())["tools"], Json({{"kelvra_speak", false}}));

    const Json parsed = json::parse(config.toUtf8()).value_or(Json());
    EXPECT_EQ(parsed["model"], "kelvra/qwen3.8-flash");
    EXPECT_EQ(parsed["small_model"], "kelvra/qwen3.8-flash");
    EXPECT_EQ(parsed["provider"]["kelvra"]["npm"], "@ai-sdk/openai-compatible");
    QStringList models;
    for (const auto &[id, record] : parsed["provider"]["kelvra"]["models"].items())
        models << QString::fromStdString(id);
    // The chosen model comes first, then the rest of the list, then the default entry. The
    // settings list qwen3.8-max before qwen3.8-flash, so the choice must have moved flash to the
    // front. The check also needs a Json type that keeps insertion order: sorted by key,
    // kelvra-default would lead.
    EXPECT_EQ(models, QStringList({q("qwen3.8-flash"), q("qwen3.8-max"), q("kelvra-default")}));
    EXPECT_EQ(parsed["provider"]["kelvra"]["models"]["kelvra-default"]["name"], "Tovira Default");
    // The configuration names the variable instead of the address; the address itself travels in
    // KELVRA_LLM_BASE_URL.
    EXPECT_EQ(parsed["provider"]["kelvra"]["options"]["baseURL"], "{env:KELVRA_LLM_BASE_URL}");
}

// Starts two servers under one manager, one for each route, and then sends requests to the shared
// proxy as each server would. The key a request carries is the one thing that tells the proxy
// whose it is, and so which upstream, credentials and command context apply.
TEST_F(OpenCodeRuntimeManagerTest, TheServersModelRequestsReachItsRouteThroughTheProxyWithItsOwnContext)
{
    cloud.on("POST", q("/api/llm/v1/chat/completions"), FakeResponse::json(200, R"({"via":"cloud"})"));
    FakeCloud userEndpoint;
    userEndpoint.on("POST", q("/V1/messages"), FakeResponse::json(200, R"({"via":"endpoint"})"));
    // The trailing slash and the spaces around the key have to go, while the capital V stays: the
    // request below must arrive at /V1/messages with the key endpoint-key.
    endpoint = ApiEndpointValues{userEndpoint.url() + q("/V1/"), q(" endpoint-key "), q("claude-x")};
    OpenCodeRuntimeManager manager(options());
    const QString cloudFolder = project(q("cloud"));
    const QString deviceFolder = project(q("device"));
    started(manager, cloudFolder, AiModelRoute::kelvraCloud);
    // The mode is given in mixed case and expected in lower case in the server's environment.
    started(manager, deviceFolder, AiModelRoute::deviceApi, q("claude-y"), q("Cleanup_Only"));
    const FakeServeStart cloudStart = *readFakeServeStart(cloudFolder);
    const FakeServeStart deviceStart = *readFakeServeStart(deviceFolder);

    // No model was asked for on this route, so the first one in the settings' list is used.
    EXPECT_EQ(cloudStart.environment.value(q("OPENCODE_MODEL")), q("kelvra/qwen3.8-max"));
    const QMap<QString, QString> &device = deviceStart.environment;
    EXPECT_EQ(device.value(q("OPENCODE_MODEL")), q("anthropic/claude-y"));
    EXPECT_EQ(device.value(q("ANTHROPIC_MODEL")), q("claude-y"));
    EXPECT_EQ(device.value(q("ANTHROPIC_DEFAULT_OPUS_MODEL")), q("claude-y"));
    EXPECT_EQ(device.value(q("ANTHROPIC_BASE_URL")), manager.modelProxy().baseUrl());
    EXPECT_EQ(device.value(q("ANTHROPIC_API_KEY")), device.value(q("ANTHROPIC_AUTH_TOKEN")));
    // Separate keys are what let the proxy keep the two servers apart.
    EXPECT_NE(device.value(q("ANTHROPIC_API_KEY")), cloudStart.environment.value(q("KELVRA_LLM_API_KEY")));
    EXPECT_EQ(device.value(q("KELVRA_STORAGE_MODE")), q("cleanup_only"));
    EXPECT_EQ(device.value(q("KELVRA_CLOUD_WORKSPACE")), deviceFolder);
    EXPECT_FALSE(cloudStart.environment.contains(q("KELVRA_STORAGE_MODE")));
    const Json deviceConfig = json::parse(device.value(q("OPENCODE_CONFIG_CONTENT")).toUtf8()).value_or(Json());
    QStringList names;
    for (const auto &[id, record] : deviceConfig["provider"]["anthropic"]["models"].items())
        names << QString::fromStdString(id);
    EXPECT_EQ(names, QStringList({q("claude-y"), q("claude-x")}));

    // Each turn's context goes with its own server's requests only.
    manager.setKelvraCommandContext(cloudFolder.toUpper(), q("cmd-1"), q("lease-1"));
    manager.setKelvraCommandContext(deviceFolder, q("cmd-2"), q("lease-2"));
    QNetworkAccessManager client;
    // Sends an empty JSON object with the server's key in x-api-key, on either route. The body can
    // still be read after deleteLater, because the reply is deleted only when control returns to
    // the event loop.
    const auto post = [&](const QString &path, const QString &token) {
        QNetworkRequest request(QUrl(manager.modelProxy().baseUrl() + path));
        request.setRawHeader("x-api-key", token.toUtf8());
        QNetworkReply *reply = client.post(request, QByteArray("{}"));
        EXPECT_TRUE(waitUntil([&] { return reply->isFinished(); }));
        reply->deleteLater();
        return reply->readAll();
    };
    EXPECT_EQ(post(q("/chat/completions"), cloudStart.environment.value(q("KELVRA_LLM_API_KEY"))),
              R"({"via":"cloud"})");
    // The upstream sees the user's trimmed token, not the key the server used towards the proxy.
    EXPECT_EQ(cloud.lastRequest().header("authorization"), QByteArray("Bearer user-token"));
    EXPECT_EQ(cloud.lastRequest().header("x-kelvra-command-id"), QByteArray("cmd-1"));
    EXPECT_EQ(post(q("/messages"), device.value(q("ANTHROPIC_API_KEY"))), R"({"via":"endpoint"})");
    EXPECT_EQ(userEndpoint.lastRequest().path, "/V1/messages");
    EXPECT_EQ(userEndpoint.lastRequest().header("x-api-key"), QByteArray("endpoint-key"));
    // The device server has a command context too, but its command id must not go out to the
    // user's own endpoint.
    EXPECT_EQ(userEndpoint.lastRequest().header("x-kelvra-command-id"), std::nullopt);

    manager.clearKelvraCommandContext(deviceFolder);
    // With the device server's context cleared, the cloud server's must still be in force, so its
    // lease goes out again.
    post(q("/chat/completions"), cloudStart.environment.value(q("KELVRA_LLM_API_KEY")));
    EXPECT_EQ(cloud.lastRequest().header("x-kelvra-command-lease"), QByteArray("lease-1"));
}

TEST_F(OpenCodeRuntimeManagerTest, WithoutModelSettingsTheServerStartsWithoutModelVariables)
{
    OpenCodeRuntimeManagerOptions bare = options();
    // An empty provider takes the token from the cloud route, and the untouched endpoint leaves
    // the device route without settings. Both starts must still succeed.
    bare.kelvraAuthTokenProvider = {};
    OpenCodeRuntimeManager manager(std::move(bare));
    const QString cloudFolder = project(q("cloud"));
    const QString deviceFolder = project(q("device"));
    started(manager, cloudFolder, AiModelRoute::kelvraCloud);
    started(manager, deviceFolder, AiModelRoute::deviceApi);
    for (const QString &folder : {cloudFolder, deviceFolder}) {
        const QMap<QString, QString> environment = readFakeServeStart(folder)->environment;
        for (const char *name : {"OPENCODE_MODEL", "OPENCODE_CONFIG_CONTENT", "KELVRA_LLM_API_KEY", "ANTHROPIC_API_KEY"})
            EXPECT_FALSE(environment.contains(q(name))) << name;
    }
}

TEST_F(OpenCodeRuntimeManagerTest, AHealthyServerIsReusedAndAnotherModeRestartsIt)
{
    OpenCodeRuntimeManager manager(options());
    const QString folder = project(q("Reuse"));
    const OpenCodeRuntime first = started(manager, folder, AiModelRoute::kelvraCloud);
    const qint64 firstPid = readFakeServeStart(folder)->pid;
    // Another way of writing the folder names the same server.
    const OpenCodeRuntime again = started(manager, q(" ") + folder.toUpper() + q(" "), AiModelRoute::kelvraCloud);
    EXPECT_EQ(again.baseUrl, first.baseUrl);
    // A second start would have written a new pid into the record, so the same pid shows that the
    // running server was used.
    EXPECT_EQ(readFakeServeStart(folder)->pid, firstPid);

    // Only the mode differs from the call before. That is enough for a new process with another
    // port and password, and the old process has to end.
    const OpenCodeRuntime restarted = started(manager, folder, AiModelRoute::kelvraCloud, QString(), q("cleanup_only"));
    EXPECT_NE(restarted.baseUrl, first.baseUrl);
    EXPECT_NE(restarted.password, first.password);
    EXPECT_NE(readFakeServeStart(folder)->pid, firstPid);
    EXPECT_TRUE(waitUntil([&] { return !openCodeServeAlive(firstPid); }));

    waitForTask(manager.stop(folder));
    EXPECT_EQ(manager.stateOf(folder), OpenCodeRuntimeState::stopped);
    // The record stays in the folder after the stop and still names the last server.
    const qint64 lastPid = readFakeServeStart(folder)->pid;
    EXPECT_TRUE(waitUntil([&] { return !openCodeServeAlive(lastPid); }));
}

// The requests the fake server answered, one line each: method, path with
// query, the folder the request named.
QStringList fakeServeRequests(const QString &folder)
{
    QFile file(QDir(folder).filePath(q("fake-opencode-requests.txt")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

// A server loads its providers, the folder's file services and the model's
// tools on its first prompt unless asked before: a ready server is asked
// for them at once, for its own folder and with reads only, so that the
// first turn finds them loaded.
TEST_F(OpenCodeRuntimeManagerTest, AReadyServerIsAskedAheadForWhatItsFirstPromptLoads)
{
    struct Case {
        const char *name;
        AiModelRoute route;
        QString model;
        QString toolRead;
    };
    endpoint = ApiEndpointValues{q("http://127.0.0.1:9/v1"), q("endpoint-key"), q("claude-x")};
    // A plain name on the cloud route is asked for under the provider kelvra. On the device route
    // "acme/big model" is split at the slash into provider acme and model "big model", whose space
    // becomes %20 in the query.
    const Case cases[] = {
        {"platform model", AiModelRoute::kelvraCloud, q("qwen3.8-flash"),
         q("/experimental/tool?provider=kelvra&model=qwen3.8-flash")},
        {"endpoint model with its provider", AiModelRoute::deviceApi, q("acme/big model"),
         q("/experimental/tool?provider=acme&model=big%20model")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OpenCodeRuntimeManager manager(options());
        const QString folder = project(q(c.name).replace(u' ', u'-'));
        started(manager, folder, c.route, c.model);
        const QStringList expected{q("GET /config/providers ") + folder, q("GET /file?path=. ") + folder,
                                   q("GET ") + c.toolRead + u' ' + folder};
        // Looks for the three lines in any order and allows others between them, such as health
        // checks; the loop below then requires that those are reads as well.
        const auto askedAll = [&] {
            const QStringList requests = fakeServeRequests(folder);
            return std::all_of(expected.begin(), expected.end(),
                               [&](const QString &line) { return requests.contains(line); });
        };
        EXPECT_TRUE(waitUntil(askedAll, 10s)) << str(fakeServeRequests(folder).join(u'\n'));
        for (const QString &request : fakeServeRequests(folder))
            EXPECT_TRUE(request.startsWith(q("GET "))) << str(request);
    }
}

TEST_F(OpenCodeRuntimeManagerTest, StartsThatArriveTogetherShareOneServer)
{
    OpenCodeRuntimeManager manager(options());
    const QString folder = project(q("Together"));
    // Both tasks are begun before the loop runs, so the second arrives while the first is still
    // starting. The driven helper would not do here, as it finishes one task before it returns.
    // The lower-case folder shows that joining a start ignores case too.
    auto first = startTask(manager.ensureStarted(QString(), AiModelRoute::kelvraCloud, folder, QString()));
    auto second = startTask(manager.ensureStarted(QString(), AiModelRoute::kelvraCloud, folder.toLower(), QString()));
    for (int i = 0; i < 2000 && !(first->done && second->done); ++i) {
        waitUntil([] { return false; }, 5ms);
        clock.advance(100ms);
    }
    ASSERT_TRUE(first->done && second->done);
    ASSERT_FALSE(first->error);
    ASSERT_FALSE(second->error);
    EXPECT_EQ(first->value->baseUrl, second->value->baseUrl);
    // One selection for two calls means that the second start joined the first instead of doing
    // the work again.
    EXPECT_EQ(selections, 1);
}

TEST_F(OpenCodeRuntimeManagerTest, AServerThatNeverTurnsHealthyFailsAndIsEnded)
{
    OpenCodeRuntimeManager manager(options());
    const QString folder = project(q("Sick"));
    // Creates an empty marker file, which the temporary QFile closes at the end of the statement.
    // It must be in the folder before the server starts there.
    QFile(QDir(folder).filePath(q("fake-opencode-unhealthy"))).open(QIODevice::WriteOnly);
    const auto outcome = driven(manager.ensureStarted(QString(), AiModelRoute::kelvraCloud, folder, QString()));
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(errorMessage(outcome->error), q("OpenCode health check timed out"));
    EXPECT_EQ(manager.stateOf(folder), OpenCodeRuntimeState::failed);
    // The failed server had been launched and left its record, so the pid can be used to check
    // that no process stays behind.
    const qint64 pid = readFakeServeStart(folder)->pid;
    EXPECT_TRUE(waitUntil([&] { return !openCodeServeAlive(pid); }));
}

// The real server takes connections a moment before it can answer them, and
// never answers those: the start is ready once the server says it listens,
// without waiting out the time-out of a probe that came too early.
TEST_F(OpenCodeRuntimeManagerTest, AServerThatTakesRequestsBeforeItListensIsReadyOnceItSaysSo)
{
    OpenCodeRuntimeManager manager(options());
    const QString folder = project(q("Slow"));
    QFile(QDir(folder).filePath(q("fake-opencode-slow-start"))).open(QIODevice::WriteOnly);
    // The virtual clock stands still: no probe's time-out and no pause
    // between probes ever ends.
    const auto outcome = startTask(manager.ensureStarted(QString(), AiModelRoute::kelvraCloud, folder, QString()));
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }, 10s));
    ASSERT_FALSE(outcome->error) << str(errorMessage(outcome->error));
    EXPECT_EQ(manager.stateOf(folder), OpenCodeRuntimeState::running);
}

TEST_F(OpenCodeRuntimeManagerTest, AMissingProgramFailsTheStart)
{
    OpenCodeRuntimeManagerOptions missing = options();
    missing.environment->insert(q("KELVRA_OPENCODE_PATH"), data.filePath(q("no/such/opencode")));
    OpenCodeRuntimeManager manager(std::move(missing));
    // An override is returned as given, without a check that the program exists; the mistake shows
    // only when the start fails.
    EXPECT_EQ(manager.resolveExecutable(), data.filePath(q("no/such/opencode")));
    const QString folder = project(q("Missing"));
    const auto outcome = driven(manager.ensureStarted(QString(), AiModelRoute::kelvraCloud, folder, QString()));
    ASSERT_TRUE(outcome->error);
    EXPECT_TRUE(errorMessage(outcome->error).startsWith(q("OpenCode server could not start"))) << str(errorMessage(outcome->error));
    EXPECT_EQ(manager.stateOf(folder), OpenCodeRuntimeState::failed);
    // A folder of spaces is empty once trimmed and is refused with an error of its own.
    EXPECT_EQ(waitForError(manager.ensureStarted(QString(), AiModelRoute::kelvraCloud, q("  "), QString())),
              q("projectPath is empty"));
}

TEST_F(OpenCodeRuntimeManagerTest, TheProgramIsFoundByOverrideThenFoldersThenSearchPath)
{
    // Replaces the whole environment, so a lookup sees just the variables listed in the call; the
    // application folder still comes from the fixture.
    const auto resolved = [&](EnvironmentMap environment) {
        OpenCodeRuntimeManagerOptions lookup = options();
        lookup.environment = std::move(environment);
        return OpenCodeRuntimeManager(std::move(lookup)).resolveExecutable();
    };
    const QString bin = data.filePath(q("bin"));
    QDir().mkpath(bin);
    // QFile::copy takes the permissions along, so the copy is executable like its source.
    QFile::copy(kFakeOpenCodeServe, bin + q("/opencode"));
    // A blank first override counts as unset, and the second is used with its spaces removed.
    EXPECT_EQ(resolved({{q("KELVRA_OPENCODE_PATH"), q("  ")}, {q("OPENCODE_PATH"), q(" /x/opencode ")}}), q("/x/opencode"));
    EXPECT_EQ(resolved({{q("PATH"), bin}}), bin + q("/opencode"));
    // When nothing is found the bare name is returned.
    EXPECT_EQ(resolved({{q("PATH"), q("/nowhere")}}), q("opencode"));
    // The home folder's before the search path, the application's before both.
    const QString homeProgram = home.filePath(q(".opencode/bin/opencode"));
    QDir().mkpath(QFileInfo(homeProgram).path());
    QFile::copy(kFakeOpenCodeServe, homeProgram);
    EXPECT_EQ(resolved({{q("HOME"), home.path()}, {q("PATH"), bin}}), homeProgram);
    const QString appProgram = data.filePath(q("app/runtime/opencode/linux-x64/opencode"));
    QDir().mkpath(QFileInfo(appProgram).path());
    QFile::copy(kFakeOpenCodeServe, appProgram);
    // The environment is the same as in the check before; only the new file in the application
    // folder changes the answer. The programs must therefore be created in this order, from the
    // lowest rank to the highest.
    EXPECT_EQ(resolved({{q("HOME"), home.path()}, {q("PATH"), bin}}), appProgram);
}

TEST_F(OpenCodeRuntimeManagerTest, TheVersionIsAskedOnce)
{
    const QString runs = QFileInfo(kFakeOpenCodeServe).dir().filePath(q("fake-opencode-version-runs"));
    // The fake notes its version runs beside the program itself, not in a folder of this test, so
    // lines from an earlier run have to be removed first.
    QFile::remove(runs);
    OpenCodeRuntimeManager manager(options());
    EXPECT_EQ(waitForTask(manager.runtimeVersion()), q("1.19.5-fake"));
    EXPECT_EQ(waitForTask(manager.runtimeVersion()), q("1.19.5-fake"));
    QFile file(runs);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // A single line after two calls shows that the program ran once and that the second answer was
    // remembered.
    EXPECT_EQ(file.readAll(), "run\n");
}

TEST_F(OpenCodeRuntimeManagerTest, EventRelaysAreMadeOnlyForTheManagersOwnClients)
{
    OpenCodeRuntimeManager manager(options());
    // Without a client the call is refused with an exception, and no relay is returned.
    EXPECT_THROW(manager.createEventRelay(q("s"), nullptr, q("x"), {}, {}, {}), ArgumentError);
    const std::shared_ptr<OpenCodeApiClient> client =
        manager.createApiClient(OpenCodeRuntime{q("http://127.0.0.1:9"), q("/p"), q("pw")});
    const std::shared_ptr<OpenCodeTurnRelay> relay = manager.createEventRelay(q("s"), client, q("x"), {}, {}, {});
    ASSERT_TRUE(relay);
    // No event has come in for this turn, so its result must still be open.
    EXPECT_FALSE(relay->beginTurn(q("c1")).isCompleted());
}

} // namespace
