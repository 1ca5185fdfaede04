/*
 * Checks how a server answer becomes the agent profile of a session or the default of an account.
 * Both types read the "profile" map by the same rules and attach a catalogue for each kernel entry
 * that is an object. Most bad profile values fall back to defaults, but a malformed list inside a
 * catalogue throws FormatError and no state results. Several tests run one answer through both
 * types so that the two readers cannot drift apart.
 */
#include "models/session_agent_profile_state.h"

#include "core/errors.h"

#include "support/json_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

TEST(SessionAgentProfileStateTest, AnEmptyAnswerReadsAsTheOwnKernel)
{
    // Missing keys, keys of the wrong type and a root that is an array all lead to the same
    // default state.
    for (const char *text : {R"({})", R"({"profile": [], "catalogs": "none"})", R"([])"}) {
        const SessionAgentProfileState state = SessionAgentProfileState::fromResponse(jsonFixture(text));
        EXPECT_EQ(state.sessionId, QString()) << text;
        EXPECT_EQ(state.kernel, AiKernel::kelvra);
        EXPECT_EQ(state.modelSource, QStringLiteral("kelvra"));
        EXPECT_EQ(state.modelId, QString());
        EXPECT_EQ(state.reasoningEffort, QString());
        EXPECT_EQ(state.revision, 0);
        EXPECT_EQ(state, SessionAgentProfileState());
    }
}

// The last two fields hold the values expected after reading, so modelSource may differ from the
// one in the profile text.
struct SourceCase {
    const char *profile;
    AiKernel kernel;
    const char *modelSource;
};

// Prints the profile text, which tells the cases apart in a failure message.
void PrintTo(const SourceCase &c, std::ostream *out)
{
    *out << c.profile;
}

class ProfileModelSource : public ::testing::TestWithParam<SourceCase> {};

// The source cannot be read on its own: it is checked against the kernel already chosen, and a
// source that is not kept is replaced by that kernel's name.
TEST_P(ProfileModelSource, KeepsOnlySourcesBesidesTheKernelAndOtherwiseFollowsIt)
{
    const SourceCase &c = GetParam();
    const SessionAgentProfileState session = SessionAgentProfileState::fromProfileJson(jsonFixture(c.profile));
    EXPECT_EQ(session.kernel, c.kernel);
    EXPECT_EQ(session.modelSource, QString::fromUtf8(c.modelSource));

    // The account default reads its profile map by the same rule.
    Json response = Json::object();
    // The account type is read from a full response, so the profile has to be wrapped under its
    // key first.
    response["profile"] = jsonFixture(c.profile);
    const AccountAgentDefaultState account = AccountAgentDefaultState::fromResponse(response);
    EXPECT_EQ(account.kernel, c.kernel);
    EXPECT_EQ(account.modelSource, QString::fromUtf8(c.modelSource));
}

// Both texts are trimmed and lower-cased before matching, so " Devin " gives "devin". An unknown,
// missing or wrongly typed kernel becomes kelvra; "claudecode" without the underscore counts as
// unknown. The sources "user_api", "devin" and "claude_code" are kept beside another kernel.
// "codex", "kelvra", unknown names and values that are not text give way to the kernel's own name,
// so kelvra with "codex" reads as "kelvra".
INSTANTIATE_TEST_SUITE_P(Cases, ProfileModelSource, ::testing::Values(
    SourceCase{R"({"kernel_type": "codex", "model_source": "USER_API"})", AiKernel::codex, "user_api"},
    SourceCase{R"({"kernel_type": "codex", "model_source": "codex"})", AiKernel::codex, "codex"},
    SourceCase{R"({"model_source": "codex"})", AiKernel::kelvra, "kelvra"},
    SourceCase{R"({"kernel_type": null, "model_source": "codex"})", AiKernel::kelvra, "kelvra"},
    SourceCase{R"({"kernel_type": "kelvra", "model_source": "codex"})", AiKernel::kelvra, "kelvra"},
    SourceCase{R"({"kernel_type": "codex", "model_source": "kelvra"})", AiKernel::codex, "codex"},
    SourceCase{R"({"kernel_type": "codex"})", AiKernel::codex, "codex"},
    SourceCase{R"({"kernel_type": "claude_code", "model_source": " Devin "})", AiKernel::claudeCode, "devin"},
    SourceCase{R"({"kernel_type": " Claude_Code "})", AiKernel::claudeCode, "claude_code"},
    SourceCase{R"({"kernel_type": "devin", "model_source": 5})", AiKernel::devin, "devin"},
    SourceCase{R"({"kernel_type": "antigravity", "model_source": "other"})", AiKernel::antigravity, "antigravity"},
    SourceCase{R"({"kernel_type": "codex", "model_source": "claude_code"})", AiKernel::codex, "claude_code"},
    SourceCase{R"({"kernel_type": "claudecode"})", AiKernel::kelvra, "kelvra"},
    SourceCase{R"({"kernel_type": ["codex"]})", AiKernel::kelvra, "kelvra"}));

TEST(SessionAgentProfileStateTest, RevisionTruncatesRealsAndParsesDecimalText)
{
    // Reals are cut towards zero, but text must be a whole decimal number, so "3.5" gives 0 and
    // not 3. A real beyond the range of qint64 also gives 0, unlike a reply rule's order, which
    // stops at the maximum.
    const std::pair<const char *, qint64> cases[] = {
        {R"({"revision": 7})", 7},
        {R"({"revision": "42"})", 42},
        {R"({"revision": 3.9})", 3},
        {R"({"revision": -3.9})", -3},
        {R"({"revision": "3.5"})", 0},
        {R"({"revision": "abc"})", 0},
        {R"({"revision": true})", 0},
        {R"({"revision": null})", 0},
        {R"({"revision": 1e300})", 0},
    };
    for (const auto &[text, revision] : cases)
        EXPECT_EQ(SessionAgentProfileState::fromProfileJson(jsonFixture(text)).revision, revision) << text;
}

TEST(SessionAgentProfileStateTest, ProfileMapRoundTripsInTheWrittenKeyOrder)
{
    // The keys arrive in a different order from the written one, with padded values and an unknown
    // key. "Codex" is not kept beside claude_code, so the written source is "claude_code", and the
    // textual revision "5" is written as a number.
    const SessionAgentProfileState state = SessionAgentProfileState::fromProfileJson(jsonFixture(R"({
        "revision": "5", "reasoning_effort": " high ", "model_id": " m-1 ", "model_source": "Codex",
        "kernel_type": " Claude_Code ", "session_id": " s1 ", "extra": 1})"));

    const QString written = json::dumpText(state.toProfileJson());
    EXPECT_EQ(written, QStringLiteral(R"({"session_id":"s1","kernel_type":"claude_code","model_source":"claude_code",)"
                                      R"("model_id":"m-1","reasoning_effort":"high","revision":5})"));
    // Reading back what was written changes nothing, so repeated saving cannot alter a profile.
    EXPECT_EQ(SessionAgentProfileState::fromProfileJson(state.toProfileJson()), state);
}

TEST(SessionAgentProfileStateTest, ReadsEachCatalogueThatIsAnObject)
{
    // The catalogues cover the possible shapes: a filled object, a string, an empty object, null
    // and, for antigravity, no key at all.
    const char *answer = R"({
        "profile": {"session_id": "s1", "kernel_type": "codex", "model_id": "gpt", "revision": 2},
        "catalogs": {
            "codex": {"auth_state": "logged_in", "catalog": [{"id": "gpt"}, {"id": "old", "hidden": true}]},
            "devin": "not a catalogue",
            "claude_code": {},
            "user_api": null
        }})";

    const SessionAgentProfileState session = SessionAgentProfileState::fromResponse(jsonFixture(answer));
    EXPECT_EQ(session.sessionId, QStringLiteral("s1"));
    EXPECT_EQ(session.modelId, QStringLiteral("gpt"));
    EXPECT_EQ(session.revision, 2);
    // The optional is dereferenced below, so an absent catalogue has to end the test here.
    ASSERT_TRUE(session.codexCatalog);
    EXPECT_TRUE(session.codexCatalog->isSignedIn());
    // The hidden entry "old" is dropped, which leaves one option.
    ASSERT_EQ(session.codexCatalog->catalog.size(), 1);
    EXPECT_EQ(session.codexCatalog->catalog[0].id, QStringLiteral("gpt"));
    EXPECT_FALSE(session.devinCatalog);
    // An empty object still yields a catalogue, filled with defaults and signed out. That differs
    // from null or a string, which leave the optional unset.
    ASSERT_TRUE(session.claudeCatalog);
    EXPECT_EQ(session.claudeCatalog->authState, QStringLiteral("logged_out"));
    EXPECT_FALSE(session.antigravityCatalog);
    EXPECT_FALSE(session.userApiCatalog);

    const AccountAgentDefaultState account = AccountAgentDefaultState::fromResponse(jsonFixture(answer));
    // The profile names no model source, so the account takes it from the codex kernel.
    EXPECT_EQ(account.kernel, AiKernel::codex);
    EXPECT_EQ(account.modelSource, QStringLiteral("codex"));
    EXPECT_EQ(account.codexCatalog, session.codexCatalog);
    EXPECT_EQ(account.claudeCatalog, session.claudeCatalog);
    EXPECT_FALSE(account.devinCatalog);

    // The profile map alone carries no catalogues, and writing never adds them.
    const SessionAgentProfileState bare = SessionAgentProfileState::fromProfileJson(jsonFixture(answer)["profile"]);
    EXPECT_FALSE(bare.codexCatalog);
    EXPECT_EQ(bare.toProfileJson(), session.toProfileJson());
}

TEST(SessionAgentProfileStateTest, AMalformedCatalogueListFailsTheWholeAnswer)
{
    // Each answer has one fault inside a catalogue object: a list that is an object, a list that
    // is text, or a wrongly typed field in an entry. The exception passes through fromResponse, so
    // the readable rest of the answer is not returned. A catalogue that is not an object at all is
    // merely skipped.
    const char *answers[] = {
        R"({"profile": {}, "catalogs": {"antigravity": {"catalog": {"id": "m"}}}})",
        R"({"catalogs": {"user_api": {"catalog": "m"}}})",
        R"({"catalogs": {"codex": {"catalog": [{"id": "m", "supported_reasoning_efforts": "high"}]}}})",
    };
    for (const char *text : answers) {
        EXPECT_THROW(SessionAgentProfileState::fromResponse(jsonFixture(text)), FormatError) << text;
        EXPECT_THROW(AccountAgentDefaultState::fromResponse(jsonFixture(text)), FormatError) << text;
    }
}
