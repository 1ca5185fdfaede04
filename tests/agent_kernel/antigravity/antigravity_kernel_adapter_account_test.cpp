// The Antigravity adapter's account status, its caches, the model catalogue
// and sign-in, against the fake ACP agent playing the server.

#include "agent_kernel/antigravity/antigravity_kernel_adapter.h"

#include "antigravity_kernel_adapter_fixture.h"

#include "support/json_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// A probe session whose answer lists two models, the second current.
const QString kProbeWithModels = QStringLiteral(
    R"({"expect":"session/new","params":{"cwd":"@TEMP@","mcpServers":[]}}
{"reply":{"result":{"sessionId":"probe-1","models":{"currentModelId":"m2","availableModels":[{"modelId":"m1","name":" One "},{"modelId":" "},{"modelId":"m2"}]}}}}
)");

// Expected for both ways in which a sign-in turns out to be lost below: an authentication error in
// answer to session/new, and a sign-in URL printed during a probe.
const QString kAgyAuthText = QStringLiteral("Google 登录已失效，请在 Antigravity 中重新登录你的 Google 账号");

// A star marks the default, so a single list comparison checks the ids, their order and the
// current model: m1 and m2 with m2 current give "m1", "m2*".
QStringList agyModelIds(const QList<KernelModelOption> &models)
{
    QStringList ids;
    for (const KernelModelOption &model : models)
        ids.append(model.id + (model.isDefault ? QStringLiteral("*") : QString()));
    return ids;
}

} // namespace

// Signed in takes both a token file and one of the two OAuth types, which is trimmed first. A good
// type without the token file, another type, or an auth member that is no object gives signedOut
// with an empty plan, not an error.
TEST(AntigravityAccountFilesTest, TheFilesGiveTheSignInAndItsPlan)
{
    const struct {
        bool tokenFile;
        const char *settings;
        KernelAccountState state;
        const char *plan;
    } cases[] = {
        {true, R"({"auth":{"type":" oauth-personal "}})", KernelAccountState::signedIn, "Google 账号"},
        {true, R"({"auth":{"type":"oauth-business"}})", KernelAccountState::signedIn, "Gemini Enterprise"},
        {false, R"({"auth":{"type":"oauth-business"}})", KernelAccountState::signedOut, ""},
        {true, R"({"auth":{"type":"api-key"}})", KernelAccountState::signedOut, ""},
        {true, R"({"auth":"oauth-personal"})", KernelAccountState::signedOut, ""},
        {true, "{}", KernelAccountState::signedOut, ""},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.settings);
        const KernelAccountStatus status =
            AntigravityKernelAdapter::accountStatusFromSettings(row.tokenFile, Json::parse(row.settings));
        EXPECT_EQ(status.state, row.state);
        EXPECT_EQ(status.planType, QString::fromUtf8(row.plan));
        // The same for signed-out rows as well: it does not repeat the type found in the settings.
        EXPECT_EQ(status.authType, QStringLiteral("antigravity"));
    }
}

// The models member is tried first. In the second row its list is empty, so the options of the
// entry with the id "model" are used; currentValue g2 marks g2 as default and " g3 " is trimmed,
// while the "mode" entry is passed over. Elements that are no objects are skipped, and an answer
// of the wrong shape gives an empty list.
TEST(AntigravityModelOptionsTest, ModelsComeFromTheModelListElseFromTheModelOption)
{
    const struct {
        const char *answer;
        QStringList ids;
    } cases[] = {
        {R"({"models":{"currentModelId":"b","availableModels":[{"modelId":"a"},"x",{"modelId":"b","name":"B"}]}})",
         {"a", "b*"}},
        {R"({"models":{"availableModels":[]},"configOptions":[{"id":"mode","options":[{"value":"yolo"}]},{"id":"model","currentValue":"g2","options":[{"value":"g1"},{"value":"g2","name":"G2"},{"value":" g3 "}]}]})",
         {"g1", "g2*", "g3"}},
        {R"({"configOptions":[{"id":"model","options":"none"}]})", {}},
        {R"([1])", {}},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.answer);
        EXPECT_EQ(agyModelIds(AntigravityKernelAdapter::modelOptionsFrom(Json::parse(row.answer))), row.ids);
    }
}

// The URL is cut out of running text: a space, a quote or a trailing comma ends it, while its
// query stays whole. Scheme, host and path must match in lower case, and something must follow the
// last slash of the path.
TEST(AntigravitySignInUrlTest, OnlyAGoogleAccountsOAuthUrlCounts)
{
    const struct {
        const char *line;
        std::optional<const char *> url;
    } cases[] = {
        {"Visit https://accounts.google.com/o/oauth2/v2/auth?a=1&b=2 to sign in",
         "https://accounts.google.com/o/oauth2/v2/auth?a=1&b=2"},
        {"url='https://accounts.google.com/o/oauth2/auth?x=y', next", "https://accounts.google.com/o/oauth2/auth?x=y"},
        {"\"https://accounts.google.com/o/oauth2/a\",", "https://accounts.google.com/o/oauth2/a"},
        {"https://accounts.google.com/o/oauth2/", std::nullopt},
        {"HTTPS://ACCOUNTS.GOOGLE.COM/o/oauth2/auth", std::nullopt},
        {"http://accounts.google.com/o/oauth2/auth", std::nullopt},
        {"https://example.test/o/oauth2/auth", std::nullopt},
    };
    for (const auto &row : cases) {
        EXPECT_EQ(AntigravityKernelAdapter::signInUrlIn(QString::fromUtf8(row.line)),
                  row.url ? std::optional(QString::fromUtf8(*row.url)) : std::nullopt)
            << row.line;
    }
}

TEST_F(AntigravityKernelAdapterTest, AReadingWithoutRefreshTrustsTheFilesAndARefreshProbesOnceForAllCallers)
{
    signInOnDisk();
    create({kProbeWithModels});

    // With false the files alone decide, so no server process is started for it.
    const KernelAccountStatus fromFiles = waitForTask(adapter->accountStatus(false));
    EXPECT_EQ(fromFiles.state, KernelAccountState::signedIn);
    EXPECT_EQ(fromFiles.planType, QStringLiteral("Google 账号"));
    EXPECT_TRUE(agent->launches().empty());

    // Both refreshes are started before either is awaited, so the second arrives while the first
    // is unfinished and must share its probe: one launch, one session/new and one success record
    // for two callers.
    const auto first = startTask(adapter->accountStatus(true));
    const auto second = startTask(adapter->accountStatus(true));
    ASSERT_TRUE(waitUntil([&] { return first->done && second->done; }));
    EXPECT_EQ(first->value->state, KernelAccountState::signedIn);
    EXPECT_EQ(*second->value, *first->value);
    EXPECT_EQ(agent->launches().size(), 1u);
    EXPECT_EQ(received("session/new").size(), 1u);
    EXPECT_EQ(recordsOf("account_probe_succeeded").size(), 1u);
    // The probe filled the catalogue: no second probe, however often it is
    // read.
    EXPECT_EQ(agyModelIds(waitForTask(adapter->listModels())), (QStringList{"m1", "m2*"}));
    EXPECT_EQ(agyModelIds(waitForTask(adapter->listModels())), (QStringList{"m1", "m2*"}));
    EXPECT_EQ(agent->launches().size(), 1u);
    // The token file's template is kept for a later import.
    EXPECT_TRUE(QFileInfo::exists(launcher.tokenTemplatePath()));
}

TEST_F(AntigravityKernelAdapterTest, AnErrorIsKeptFor15MinutesUnlessRetriedNow)
{
    signInOnDisk();
    // One scenario for each launch: the first server refuses the session, the second lists its
    // models.
    create({QStringLiteral(R"({"expect":"session/new"}
{"reply":{"error":{"code":-32000,"message":"Authentication required"}}}
)"),
            kProbeWithModels});

    const KernelAccountStatus failed = waitForTask(adapter->accountStatus(true));
    EXPECT_EQ(failed.state, KernelAccountState::error);
    EXPECT_EQ(failed.error, kAgyAuthText);
    // Still inside the 15 minutes, so even a refresh gets the kept error back without a second
    // launch.
    clock.advance(14min);
    EXPECT_EQ(waitForTask(adapter->accountStatus(true)), failed);
    EXPECT_EQ(agent->launches().size(), 1u);
    // The catalogue fails with the kept error as well. The total of two launches at the end shows
    // that this call started no server either.
    EXPECT_EQ(waitForError(adapter->listModels()), kAgyAuthText);

    // The clock is not moved again: the retry alone lifts the kept error, and the next refresh
    // finds the account signed in.
    waitForTask(adapter->retryAccountNow());
    EXPECT_EQ(waitForTask(adapter->accountStatus(true)).state, KernelAccountState::signedIn);
    EXPECT_EQ(agent->launches().size(), 2u);
}

TEST_F(AntigravityKernelAdapterTest, ASignInUrlPrintedDuringAProbeStopsTheServerAndMeansSignedOut)
{
    signInOnDisk();
    // The scenario never answers session/new, so the status below can come only from the line
    // printed on the error stream.
    create({QStringLiteral(R"({"expect":"session/new"}
{"stderr":"Open https://accounts.google.com/o/oauth2/v2/auth?client_id=c&scope=s, then come back"}
)")});
    std::vector<QString> urls;
    // Listening starts before the probe; a URL printed earlier could otherwise go by unheard.
    const BroadcastSubscription listening = adapter->signInUrls().listen([&](const QString &url) { urls.push_back(url); });

    const KernelAccountStatus status = waitForTask(adapter->accountStatus(true));
    // The lost sign-in is reported as error with its text, not as signedOut.
    EXPECT_EQ(status.state, KernelAccountState::error);
    EXPECT_EQ(status.error, kAgyAuthText);
    // The comma that follows the URL in the printed line is not part of it, and the listener hears
    // of it once.
    EXPECT_EQ(urls, (std::vector<QString>{"https://accounts.google.com/o/oauth2/v2/auth?client_id=c&scope=s"}));
    EXPECT_EQ(recordsOf("login_url_printed").size(), 1u);
    // A printed sign-in URL is not treated as a passing failure, so session/new is not tried
    // again.
    EXPECT_EQ(recordsOf("session_new_retry").size(), 0u);
}

TEST_F(AntigravityKernelAdapterTest, FallbackModelsWhileSignedOutAreNotCached)
{
    create({kProbeWithModels});

    // With no sign-in on disk the adapter gives its built-in list, the first entry as default, and
    // leaves the prepared scenario unused.
    EXPECT_EQ(agyModelIds(waitForTask(adapter->listModels())),
              (QStringList{"gemini-3.8-flash-high*", "gemini-pro-agent"}));
    EXPECT_TRUE(agent->launches().empty());

    signInOnDisk();
    // Past the half minute a signed-out reading is trusted.
    clock.advance(31s);
    // Had the fallback list been cached, it would come back here; instead the first probe runs and
    // its models replace it.
    EXPECT_EQ(agyModelIds(waitForTask(adapter->listModels())), (QStringList{"m1", "m2*"}));
    EXPECT_EQ(agent->launches().size(), 1u);
}

TEST_F(AntigravityKernelAdapterTest, SignInGivesThePrintedUrlAndEndsWithTheServerStopped)
{
    create({QStringLiteral(R"({"expect":"authenticate","params":{"methodId":"oauth-personal"}}
{"stderr":"https://accounts.google.com/o/oauth2/auth?state=1"}
{"waitFor":"signed-in"}
{"reply":{"result":{}}}
)")});
    launcher.setAutoImportDisabled(true);

    // Returns once the URL has been printed, while the scenario still holds back its reply to
    // authenticate.
    const KernelLoginChallenge challenge = waitForTask(adapter->startLogin());
    EXPECT_EQ(challenge.authUrl, QStringLiteral("https://accounts.google.com/o/oauth2/auth?state=1"));
    // While the sign-in runs the printed URL does not stop the server, and
    // the status says so.
    signInOnDisk();
    // The files already say signed in at this point, yet the sign-in under way takes precedence,
    // even for a refresh.
    EXPECT_EQ(waitForTask(adapter->accountStatus(true)).state, KernelAccountState::signingIn);

    // Lets the held reply go. Nothing awaits the end of the sign-in here, so the test polls for
    // its record.
    agent->release(QStringLiteral("signed-in"));
    ASSERT_TRUE(waitUntil([&] { return !recordsOf("login_completed").empty(); }));
    // A completed sign-in leaves no opt-out marker behind, the reverse of what signing out does.
    EXPECT_FALSE(QFileInfo::exists(launcher.optOutMarkerPath()));
    EXPECT_TRUE(recordsOf("login_failed").empty());
}

TEST_F(AntigravityKernelAdapterTest, WithoutAPrintedUrlSignInAnswersAfter8SecondsAndKeepsWaiting)
{
    create({QStringLiteral(R"({"expect":"authenticate"}
{"waitFor":"signed-in"}
{"reply":{"error":{"code":-32603,"message":"cancelled by user"}}}
)")});
    const auto login = startTask(adapter->startLogin());
    // Waits until the request has reached the server, so that the clock is not moved before the
    // sign-in has got that far.
    ASSERT_TRUE(waitForReceived("authenticate"));
    // 7 seconds and then 1 more test both sides of the limit: no answer yet at 7, an answer at 8.
    clock.advance(7s);
    EXPECT_FALSE(login->done);
    clock.advance(1s);
    ASSERT_TRUE(waitUntil([&] { return login->done; }));
    // An empty URL is a regular answer here and not a failure of startLogin.
    EXPECT_EQ(login->value->authUrl, QString());

    // The sign-in outlives its early answer: the error that the server sends only now is still
    // recorded as login_failed.
    agent->release(QStringLiteral("signed-in"));
    ASSERT_TRUE(waitUntil([&] { return !recordsOf("login_failed").empty(); }));
}

TEST_F(AntigravityKernelAdapterTest, SignOutKeepsTheCliSignInOutAndEmptiesTheCatalogue)
{
    signInOnDisk();
    // The logout is answered by the second scenario, after the first has served the probe for the
    // models.
    create({kProbeWithModels, QStringLiteral(R"({"expect":"logout","params":{}}
{"reply":{"result":{}}}
)")});
    // Fills the catalogue, so that there is something for the sign-out to empty.
    EXPECT_EQ(agyModelIds(waitForTask(adapter->listModels())), (QStringList{"m1", "m2*"}));

    waitForTask(adapter->logout());
    EXPECT_TRUE(QFileInfo::exists(launcher.optOutMarkerPath()));
    EXPECT_EQ(received("logout").size(), 1u);
    EXPECT_TRUE(recordsOf("logout_failed").empty());
    // Read afresh: without the server's token file, the fallback models.
    QFile::remove(launcher.tokenPath());
    // If the sign-out had left the catalogue in place, m1 and m2 would be returned here. No step
    // of the clock is needed for the account to be read again.
    EXPECT_EQ(agyModelIds(waitForTask(adapter->listModels())),
              (QStringList{"gemini-3.8-flash-high*", "gemini-pro-agent"}));
}
