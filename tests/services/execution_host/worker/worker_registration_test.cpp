/*
 * Exercises worker registration and catalog publication by running WorkerRegistration against a
 * scripted cloud and fake kernels, then inspecting the requests the cloud recorded. A snapshot is
 * loaded from the fake executable, account and model lists, and either compared directly or handed
 * to a publish call whose request body is checked. The fixture presets the host state and injects
 * device, version and app data through options, so a test changes a fake or an option first and
 * then calls the registration. Timed behaviour runs on a test clock that is moved by hand, while
 * replies and child processes arrive through the event loop, which is why many checks wait before
 * they compare.
 */
#include "services/execution_host/worker/worker_registration.h"

#include "core/errors.h"
#include "services/execution_host/execution_host_state.h"

#include "support/event_loop.h"
#include "support/execution_host_fixture.h"

#include <QtCore/QFile>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// The display name is the id in upper case, so "gpt-a" becomes "GPT-A" and the two fields cannot
// be swapped unnoticed in a published body.
KernelModelOption model(const char *id, bool hidden = false)
{
    KernelModelOption option;
    option.id = QString::fromLatin1(id);
    option.displayName = option.id.toUpper();
    option.hidden = hidden;
    return option;
}

// Kept free of the gtest base class so that the same setup can be combined with a plain test or
// with a parameter interface; the derived fixtures add ::testing::Test themselves.
class WorkerRegistrationTest : public ExecutionHostFixture {
protected:
    WorkerRegistrationTest()
    {
        // Both endpoints accept by default. A test that needs a refusal scripts the same path
        // again before the call it checks.
        cloud.on("POST", QStringLiteral("/api/workers/register"), FakeResponse::json(200, R"({"ok":true})"));
        cloud.on("POST", QStringLiteral("/api/workers/kernel-catalogs"), FakeResponse::json(200, R"({"ok":true})"));
        // Presetting the id lets the publish tests run without registering first; their expected
        // bodies carry this value as worker_id.
        state->workerId = QStringLiteral("local_desktop_dev1");
        state->started = true;
    }

    WorkerRegistrationOptions options()
    {
        WorkerRegistrationOptions options;
        options.deviceId = []() -> QCoro::Task<QString> { co_return QStringLiteral("dev1"); };
        options.deviceName = [] { return QStringLiteral("host-a"); };
        options.appVersion = [] { return QStringLiteral("1.2.3"); };
        // Captures the fixture rather than copies of its fields, so version and versionFailure are
        // read when the query runs and can be changed after the registration was built.
        options.codexVersion = [this](QString) -> QCoro::Task<QString> {
            if (versionFailure)
                throw StateError(QStringLiteral("failed to start"));
            co_return version;
        };
        return options;
    }

    // Returns the posted bodies in request order. A post that the cloud answered with an error is
    // included too, since the request is recorded whatever the answer was.
    QList<Json> catalogs() const
    {
        QList<Json> bodies;
        for (const FakeRequest &request : cloud.requests("POST", QStringLiteral("/api/workers/kernel-catalogs")))
            bodies.append(request.json());
        return bodies;
    }
    // Reduces each post to kernel type, auth state and model count, such as "codex logged_out 0",
    // which makes both the order and the number of posts comparable in one check.
    QStringList catalogSummary() const
    {
        QStringList found;
        for (const Json &body : catalogs())
            found.append(json::text(body, "kernel_type") + QLatin1Char(' ') + json::text(body, "auth_state")
                         + QLatin1Char(' ') + QString::number(body["catalog"].size()));
        return found;
    }

    QString version = QStringLiteral("codex-cli 0.9");
    bool versionFailure = false;
    // This initializer runs before the constructor body, so the object is built before workerId
    // and started are set; it has to see those values through the state later. It also calls
    // options(), which is why it stands after the fields that the version query reads.
    std::unique_ptr<WorkerRegistration> registration =
        std::make_unique<WorkerRegistration>(*state, fakes.neighbours(), options());
};

class WorkerRegistrationFixture : public ::testing::Test, public WorkerRegistrationTest {};

} // namespace

TEST_F(WorkerRegistrationFixture, RegistersWithTheExactBodyAndTheHostsHeaders)
{
    const QString workerId =
        waitForTask(registration->registerWorker(CodexCatalogSnapshot{true, QStringLiteral("logged_in"), {}, {}}));
    EXPECT_EQ(workerId, QStringLiteral("local_desktop_dev1"));

    const FakeRequest &request = cloud.lastRequest();
    EXPECT_EQ(request.path, QByteArray("/api/workers/register"));
    // The body is compared as bytes, so key order and the absence of whitespace are part of the
    // expectation. Both codex capabilities are expected as true for a snapshot that is installed
    // and logged_in.
    EXPECT_EQ(request.body, QByteArray(R"({"worker_id":"local_desktop_dev1","kind":"local_desktop","device_id":"dev1",)"
                                       R"("display_name":"host-a","max_concurrent_turns":10,"capabilities":{"opencode":true,)"
                                       R"("local_files":true,"windows_gui":true,"codex":true,"codex_signed_in":true},)"
                                       R"("app_version":"1.2.3"})"));
    EXPECT_EQ(request.header("Authorization"), QByteArray("Bearer token-a"));
    EXPECT_EQ(request.header("Content-Type"), QByteArray("application/json; charset=utf-8"));
    EXPECT_FALSE(request.header("X-Kelvra-Distribution"));
}

// Covers the difference between a connection that breaks, which is tried again, and an HTTP answer
// that refuses, which ends the call with an error.
TEST_F(WorkerRegistrationFixture, TransportFailuresAreTriedThreeTimesAndAnHttpRefusalFails)
{
    // Two closed connections followed by a 200 make the third attempt the successful one, hence
    // the three recorded requests.
    cloud.onSequence("POST", QStringLiteral("/api/workers/register"),
                     {FakeResponse::closed(), FakeResponse::closed(), FakeResponse::json(200, "{}")});
    auto registered = startTask(registration->registerWorker({}));
    // The clock has to move while waiting, so that any delay between attempts can run out.
    ASSERT_TRUE(advanceUntil([&] { return registered->done; }, std::chrono::milliseconds(250)));
    EXPECT_FALSE(registered->error);
    EXPECT_EQ(cloud.requests("POST", QStringLiteral("/api/workers/register")).size(), 3);

    cloud.on("POST", QStringLiteral("/api/workers/register"), FakeResponse::json(401, R"({"error":"denied"})"));
    EXPECT_EQ(waitForError(registration->registerWorker({})),
              QStringLiteral(R"(worker register failed: 401 {"error":"denied"})"));
    // The count carries on from the three requests above. Four means that the 401 was sent once
    // and not retried.
    EXPECT_EQ(cloud.requests("POST", QStringLiteral("/api/workers/register")).size(), 4);
}

namespace {

// One row of the snapshot table: what the executable, the version query and the account report,
// and the snapshot that must result. With accountFails set, reading the account raises, so the
// account value in that row has no effect on the result.
struct SnapshotCase {
    const char *name;
    bool installed;
    bool versionFails;
    const char *version;
    KernelAccountState account;
    bool accountFails;
    CodexCatalogSnapshot expected;
};

class CodexSnapshots : public ::testing::Test,
                       public WorkerRegistrationTest,
                       public ::testing::WithParamInterface<SnapshotCase> {};

} // namespace

TEST_P(CodexSnapshots, ComeFromTheExecutableTheAccountAndTheMergedModels)
{
    const SnapshotCase &c = GetParam();
    // Without this the fake has no executable to resolve, which is the not_installed case.
    if (c.installed)
        fakes.codex->executable = QStringLiteral("/opt/codex");
    versionFailure = c.versionFails;
    version = QString::fromLatin1(c.version);
    fakes.codex->account = KernelAccountStatus{c.account};
    if (c.accountFails)
        fakes.codex->accountFailure = QStringLiteral("app server down");
    fakes.codex->models = {model("gpt-a")};
    // The stored list overlaps the reported one on purpose. The signed-in row expects gpt-a once,
    // then gpt-old from storage, while gpt-hidden is dropped because it is marked hidden.
    fakes.preferences->storedCodex = {model("gpt-a"), model("gpt-old"), model("gpt-hidden", true)};

    EXPECT_EQ(waitForTask(registration->loadCodexCatalogSnapshot()), c.expected);
}

// A version query that raises gives the same empty snapshot as a missing executable, whereas a
// query that yields an empty version still counts as installed. Model lists are scripted for every
// row, yet the catalog is filled just in the signed_in row; the logged-out and error rows must
// leave it empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, CodexSnapshots,
    ::testing::Values(
        SnapshotCase{"not_installed", false, false, "v", KernelAccountState::signedIn, false, {}},
        SnapshotCase{"version_query_fails", true, true, "v", KernelAccountState::signedIn, false, {}},
        SnapshotCase{"non_zero_exit", true, false, "", KernelAccountState::signedOut, false,
                     {true, QStringLiteral("logged_out"), {}, {}}},
        SnapshotCase{"account_error", true, false, "v1", KernelAccountState::error, false,
                     {true, QStringLiteral("error"), QStringLiteral("v1"), {}}},
        SnapshotCase{"account_unreadable", true, false, "v1", KernelAccountState::signedIn, true,
                     {true, QStringLiteral("error"), QStringLiteral("v1"), {}}},
        SnapshotCase{"signed_in", true, false, "v1", KernelAccountState::signedIn, false,
                     {true, QStringLiteral("logged_in"), QStringLiteral("v1"), {model("gpt-a"), model("gpt-old")}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(WorkerRegistrationFixture, TheVersionQueryRunsTheProgramAndGivesUpAfterTenSeconds)
{
    registration = std::make_unique<WorkerRegistration>(*state, fakes.neighbours(), [this] {
        WorkerRegistrationOptions real = options();
        // Clearing the injected query makes the registration fall back to its own, which starts
        // the executable as a real process.
        real.codexVersion = {};
        return real;
    }());
    // A signed-out account keeps the catalog empty, so the snapshots below differ by version
    // alone.
    fakes.codex->account = KernelAccountStatus{KernelAccountState::signedOut};
    const auto script = [&](const char *name, const QByteArray &body) {
        const QString path = dir.write(QString::fromLatin1(name), "#!/bin/sh\n" + body);
        // The execute permission is needed because the file is started as a program through its #!
        // line.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    };

    // The output has spaces on both sides and a newline at the end; the expected version has lost
    // all of them.
    fakes.codex->executable = script("codex-ok", "echo '  codex-cli 1.0  '\n");
    EXPECT_EQ(waitForTask(registration->loadCodexCatalogSnapshot()).runtimeVersion, QStringLiteral("codex-cli 1.0"));

    // The script prints 1.0 before it exits with 3. The printed text must be discarded, but the
    // program still counts as installed.
    fakes.codex->executable = script("codex-exit", "echo 1.0; exit 3\n");
    EXPECT_EQ(waitForTask(registration->loadCodexCatalogSnapshot()),
              (CodexCatalogSnapshot{true, QStringLiteral("logged_out"), {}, {}}));

    // With exec the sleep replaces the shell, so the started process is the sleeping one itself
    // and no child remains behind a shell.
    fakes.codex->executable = script("codex-hangs", "exec sleep 30\n");
    auto hanging = startTask(registration->loadCodexCatalogSnapshot());
    drainEvents();
    EXPECT_FALSE(hanging->done);
    // Moves the test clock to the limit, so the test need not wait in real time for the probe to
    // give up.
    clock.advance(WorkerRegistration::kVersionProbeLimit);
    // The task finishes through the event loop after the limit has passed, so completion is
    // awaited instead of checked straight after the advance.
    ASSERT_TRUE(waitUntil([&] { return hanging->done; }));
    EXPECT_EQ(*hanging->value, CodexCatalogSnapshot{});
}

TEST_F(WorkerRegistrationFixture, TheCodexCatalogGoesOutWithSevenKeysAndItsRefusalIsAnError)
{
    KernelModelOption gpt = model("gpt-a");
    gpt.supportedReasoningEfforts = {QStringLiteral("low")};
    waitForTask(registration->publishCodexCatalog({true, QStringLiteral("logged_in"), QStringLiteral("v1"), {gpt}}));
    ASSERT_EQ(catalogs().size(), 1);
    // Each model is sent with seven keys. The hidden flag is not among them, although toJson() in
    // the user endpoint test below does include it.
    EXPECT_EQ(cloud.lastRequest().body,
              QByteArray(R"({"worker_id":"local_desktop_dev1","kernel_type":"codex","runtime_version":"v1",)"
                         R"("auth_state":"logged_in","catalog":[{"id":"gpt-a","display_name":"GPT-A","description":"",)"
                         R"("default_reasoning_effort":"","supported_reasoning_efforts":["low"],"input_modalities":[],)"
                         R"("is_default":false}]})"));
    EXPECT_EQ(cloud.lastRequest().header("Authorization"), QByteArray("Bearer token-a"));

    cloud.on("POST", QStringLiteral("/api/workers/kernel-catalogs"), FakeResponse::json(500, "{}"));
    // A refused Codex publication raises to its caller, unlike the Claude publication further
    // down, which logs the failure and carries on.
    EXPECT_EQ(waitForError(registration->publishCodexCatalog({})), QStringLiteral("Codex catalog publish failed: HTTP 500"));
}

TEST_F(WorkerRegistrationFixture, TheUserEndpointIsSignedInOnlyWithAddressTokenAndModels)
{
    // Address and token are present but no model ids are, so the result must still equal a default
    // snapshot.
    fakes.preferences->endpoint = {QStringLiteral(" https://llm.example.com "), QStringLiteral("key"), {}};
    EXPECT_EQ(waitForTask(registration->loadUserApiCatalogSnapshot()), UserApiCatalogSnapshot{});

    fakes.preferences->userApiModelIds = {QStringLiteral("m1")};
    const UserApiCatalogSnapshot snapshot = waitForTask(registration->loadUserApiCatalogSnapshot());
    ASSERT_EQ(snapshot.catalog.size(), 1);
    EXPECT_EQ(snapshot.authState, QStringLiteral("logged_in"));
    // An endpoint model has just an id to go by, so the id doubles as display name. The inner list
    // of "text" and "image" stays a JSON array because its elements are strings and not key and
    // value pairs.
    EXPECT_EQ(snapshot.catalog[0].toJson(),
              (Json{{"id", "m1"}, {"display_name", "m1"}, {"description", "电脑 API"}, {"default_reasoning_effort", ""},
                    {"supported_reasoning_efforts", Json::array()}, {"input_modalities", {"text", "image"}},
                    {"is_default", false}, {"hidden", false}}));

    waitForTask(registration->publishUserApiCatalog(snapshot));
    EXPECT_EQ(catalogSummary(), QStringList{QStringLiteral("kelvra logged_in 1")});
}

namespace {

// One row for the joint publication: the two account states and the summaries expected, in posting
// order. An empty list means that nothing may be posted.
struct AcpCase {
    const char *name;
    KernelAccountState claude;
    KernelAccountState antigravity;
    QStringList posted;
};

class AcpCatalogs : public ::testing::Test,
                    public WorkerRegistrationTest,
                    public ::testing::WithParamInterface<AcpCase> {};

} // namespace

TEST_P(AcpCatalogs, ClaudesStateDecidesWhetherAntigravityFollows)
{
    fakes.claude->account = KernelAccountStatus{GetParam().claude};
    fakes.claude->models = {model("sonnet")};
    fakes.antigravity->account = KernelAccountStatus{GetParam().antigravity};
    // Two models here against one for Claude, so the count in a summary shows whose list was sent.
    fakes.antigravity->models = {model("gemini"), model("flash")};

    waitForTask(registration->publishClaudeCatalog());
    EXPECT_EQ(catalogSummary(), GetParam().posted);
}

// Claude being unavailable or in error stops the call before Antigravity, even when that one is
// signed in. When Claude is signed out the call goes on, and an Antigravity account in error is
// then skipped by itself. Signing in is published as logged_out with no models, though the fakes
// do offer some.
INSTANTIATE_TEST_SUITE_P(
    Cases, AcpCatalogs,
    ::testing::Values(AcpCase{"claude_missing_ends_the_call", KernelAccountState::unavailable,
                              KernelAccountState::signedIn, {}},
                      AcpCase{"claude_in_error_ends_the_call", KernelAccountState::error, KernelAccountState::signedIn,
                              {}},
                      AcpCase{"claude_signed_out", KernelAccountState::signedOut, KernelAccountState::error,
                              {QStringLiteral("claude_code logged_out 0")}},
                      AcpCase{"claude_signing_in", KernelAccountState::signingIn, KernelAccountState::signedIn,
                              {QStringLiteral("claude_code logged_out 0"), QStringLiteral("antigravity logged_in 2")}},
                      AcpCase{"both_signed_in", KernelAccountState::signedIn, KernelAccountState::signingIn,
                              {QStringLiteral("claude_code logged_in 1"), QStringLiteral("antigravity logged_out 0")}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(WorkerRegistrationFixture, AFailedClaudePublicationIsLoggedAndAntigravityStillFollows)
{
    fakes.claude->account = KernelAccountStatus{KernelAccountState::signedIn};
    fakes.claude->models = {model("sonnet")};
    fakes.antigravity->account = KernelAccountStatus{KernelAccountState::signedIn};
    fakes.antigravity->models = {model("gemini")};
    // The first post, Claude's, is refused and the second is accepted, so reaching the second
    // proves that the failure did not end the call.
    cloud.onSequence("POST", QStringLiteral("/api/workers/kernel-catalogs"),
                     {FakeResponse::json(500, R"({"error":"down"})"), FakeResponse::json(200, "{}")});

    waitForTask(registration->publishClaudeCatalog());
    EXPECT_EQ(catalogSummary(),
              (QStringList{QStringLiteral("claude_code logged_in 1"), QStringLiteral("antigravity logged_in 1")}));
    // The logged reason is the error field of the answer, "down", and not the HTTP status.
    EXPECT_TRUE(logLines().contains(QStringLiteral("Claude catalog publish failed: down")))
        << logLines().join(u'\n').toStdString();
}

TEST_F(WorkerRegistrationFixture, ARegistrationWaitsForADeviceIdThatIsNotKnownYet)
{
    const Completer<QString> known;
    WorkerRegistrationOptions waiting = options();
    // The lambda holds a copy of the completer, and completing the original below still releases
    // the waiting task, because copies share one state.
    waiting.deviceId = [known] { return known.task(); };
    registration = std::make_unique<WorkerRegistration>(*state, fakes.neighbours(), waiting);

    auto registered = startTask(registration->registerWorker({}));
    // Half a minute passes without an id, and the registration must neither give up nor send a
    // request without one.
    clock.advance(std::chrono::seconds(30));
    drainEvents();
    EXPECT_FALSE(registered->done);
    EXPECT_EQ(cloud.requestCount(), 0);

    // The id is trimmed before use: " dev9 " becomes dev9 in the body and local_desktop_dev9 as
    // worker id, which takes the place of the preset id.
    known.complete(QStringLiteral(" dev9 "));
    ASSERT_TRUE(waitUntil([&] { return registered->done; }));
    EXPECT_EQ(*registered->value, QStringLiteral("local_desktop_dev9"));
    EXPECT_EQ(json::text(cloud.lastRequest().json(), "device_id"), QStringLiteral("dev9"));
}

TEST_F(WorkerRegistrationFixture, ACloudMachineSendsNothing)
{
    configure(cloudMachineConfig());
    state->workerId = QStringLiteral("w1");
    // Built again after configure(), so that the registration works on the state as configured for
    // a cloud machine.
    registration = std::make_unique<WorkerRegistration>(*state, fakes.neighbours(), options());
    // On an ordinary host a signed-in Claude account leads to a post, so the zero count below
    // comes from the configuration and not from a missing account.
    fakes.claude->account = KernelAccountStatus{KernelAccountState::signedIn};

    EXPECT_EQ(waitForTask(registration->registerWorker({})), QStringLiteral("w1"));
    EXPECT_EQ(waitForTask(registration->loadCodexCatalogSnapshot()), CodexCatalogSnapshot{});
    waitForTask(registration->publishCodexCatalog({true, QStringLiteral("logged_in"), {}, {}}));
    waitForTask(registration->publishUserApiCatalog({QStringLiteral("logged_in"), {}}));
    waitForTask(registration->publishClaudeCatalog());
    EXPECT_EQ(cloud.requestCount(), 0);
}

TEST_F(WorkerRegistrationFixture, ARefreshTickNeverOverlapsTheRunningRefresh)
{
    // The gate keeps the executable lookup open, which holds the first refresh in progress for as
    // long as the test needs.
    fakes.codex->resolveGate = Completer<void>();
    registration->startCatalogRefresh();
    // A refresh looks up the executable once, so the number of journal entries serves as the
    // number of refreshes started.
    const auto resolves = [&] { return fakes.journal->count(QStringLiteral("codex.resolveExecutable")); };

    clock.advance(WorkerRegistration::kCatalogRefreshInterval);
    EXPECT_EQ(resolves(), 1);
    // A second tick falls due while the first refresh is still held; it must be skipped, so the
    // count stays at one.
    clock.advance(WorkerRegistration::kCatalogRefreshInterval);
    EXPECT_EQ(resolves(), 1);

    fakes.codex->resolveGate->complete();
    ASSERT_TRUE(waitUntil([&] { return !registration->isRefreshing(); }));
    // The refresh went on to the other catalogues.
    EXPECT_EQ(catalogSummary(), (QStringList{QStringLiteral("codex logged_out 0"), QStringLiteral("kelvra logged_out 0")}));
    fakes.codex->resolveGate.reset();
    clock.advance(WorkerRegistration::kCatalogRefreshInterval);
    ASSERT_TRUE(waitUntil([&] { return !registration->isRefreshing(); }));
    // Two and not three: the tick that was skipped is not made up for after the first refresh
    // ends.
    EXPECT_EQ(resolves(), 2);

    registration->stopCatalogRefresh();
    clock.advance(WorkerRegistration::kCatalogRefreshInterval);
    EXPECT_EQ(resolves(), 2);
}

TEST_F(WorkerRegistrationFixture, ASavedCodexCatalogRefreshesOnlyWhileStarted)
{
    registration->subscribeToCodexModelUpdates();
    // An empty list posts nothing even though the host is started; the next update has a model but
    // arrives while the host is stopped.
    fakes.preferences->updates.publish({});
    state->started = false;
    fakes.preferences->updates.publish({model("gpt-a")});
    drainEvents();
    EXPECT_TRUE(catalogs().isEmpty());

    state->started = true;
    fakes.preferences->updates.publish({model("gpt-a")});
    ASSERT_TRUE(waitUntil([&] { return catalogs().size() == 1; }));
    // The update carried gpt-a, yet the post is logged out with no models. The update triggers a
    // fresh snapshot, and its own list is not what gets published.
    EXPECT_EQ(catalogSummary(), QStringList{QStringLiteral("codex logged_out 0")});
}
