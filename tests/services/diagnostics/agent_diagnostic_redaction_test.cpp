#include "services/diagnostics/agent_diagnostic_redaction.h"

#include "support/json_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace {

struct CleanCase {
    const char *name;
    const char *input;
    const char *expected;
    int limit = AgentDiagnosticRedaction::kDefaultTextLimit;
    const char *userProfile = "";
};

void PrintTo(const CleanCase &c, std::ostream *out)
{
    *out << c.name;
}

} // namespace

class CleanText : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanText, ReplacesSecretsAndPersonalDataInOrder)
{
    const CleanCase &c = GetParam();
    EXPECT_EQ(AgentDiagnosticRedaction::cleanText(QString::fromUtf8(c.input), c.limit, QString::fromUtf8(c.userProfile)),
              QString::fromUtf8(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Steps, CleanText, ::testing::Values(
    // 1: line breaks and tabs
    CleanCase{"breaks_become_one_blank", "a\r\n\tb\nc", "a b c"},
    CleanCase{"trimmed", " \t x y \n", "x y"},
    // 2: the user's profile, literally and in any case
    CleanCase{"profile_keeps_its_tail", "open c:\\USERS\\ann\\Documents\\a b.txt", "open %USERPROFILE%\\Documents\\a b.txt",
              512, "C:\\Users\\Ann"},
    CleanCase{"profile_value_trimmed", "at C:\\Users\\Ann\\x", "at %USERPROFILE%\\x", 512, "  C:\\Users\\Ann "},
    CleanCase{"other_profile_is_a_path", "at C:\\Users\\Bob\\x", "at [redacted-path]", 512, "C:\\Users\\Ann"},
    // 3: bearer tokens
    CleanCase{"bearer_keeps_the_word_before", "Authorization: Bearer abc.DEF-1_x~+/= tail",
              "Authorization: Bearer [redacted] tail"},
    CleanCase{"bearer_any_case", "bearer\tabc", "Bearer [redacted]"},
    CleanCase{"bearer_after_no_break_space", "Bearer\u00a0abc", "Bearer [redacted]"},
    // 4: API keys
    CleanCase{"sk_key", "use sk-proj_ABC123def now", "use [redacted-key] now"},
    CleanCase{"sk_too_short", "sk-1234567", "sk-1234567"},
    // 5 and 6: e-mail addresses, then URLs
    CleanCase{"email", "mail Ann.Lee+x@Example.co.uk.", "mail [redacted-email]."},
    CleanCase{"url", "see https://x.example/a?b=c next", "see [redacted-url] next"},
    CleanCase{"email_inside_url", "http://ann@example.com/x", "[redacted-url]"},
    // 7: Windows paths
    CleanCase{"drive_path_up_to_a_blank", "run C:\\Program Files\\app.exe", "run [redacted-path] Files\\app.exe"},
    CleanCase{"drive_path_up_to_a_comma", "D:\\work\\a.txt,next;C:\\b", "[redacted-path],next;[redacted-path]"},
    CleanCase{"drive_path_quoted_after_the_root", "C:\\\"Program Files\"", "[redacted-path]"},
    CleanCase{"drive_path_quoted_whole", "open \"C:\\Program Files\\My App\\a.txt\" now", "open [redacted-path] now"},
    CleanCase{"drive_path_single_quoted_whole", "open 'C:\\My App\\a.txt'", "open [redacted-path]"},
    CleanCase{"unc_path", "\\\\server\\share\\f.txt next", "[redacted-path] next"},
    // 8: home folders
    CleanCase{"home_path", "/home/ann/notes.txt; ok", "[redacted-path]; ok"},
    CleanCase{"users_path_quoted", "in \"/Users/ann/my notes\" x", "in [redacted-path] x"},
    CleanCase{"other_absolute_path_stays", "/usr/bin/codex", "/usr/bin/codex"},
    // 9: JSON Web Tokens
    CleanCase{"jwt", "id eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U x",
              "id [redacted-token] x"},
    // 10: key and value pairs
    CleanCase{"password_with_blanks", "login password =  hunter2 done", "login password=[redacted] done"},
    CleanCase{"key_case_kept", "PassWord: hunter2", "PassWord=[redacted]"},
    CleanCase{"api_key_hyphen", "api-key:abc,next", "api-key=[redacted],next"},
    CleanCase{"refresh_token", "refresh_token=r1;access-token=a1", "refresh_token=[redacted];access-token=[redacted]"},
    CleanCase{"other_secret_names", "auth_token=abc leaseToken: l1 client_secret=s ws_ticket=t Cookie: a",
              "auth_token=[redacted] leaseToken=[redacted] client_secret=[redacted] ws_ticket=[redacted] Cookie=[redacted]"},
    CleanCase{"json_text_pair", "body {\"lease_token\":\"a b\",\"n\":1}", "body {\"lease_token\"=[redacted],\"n\":1}"},
    CleanCase{"pair_inside_a_value", "a=token=x", "a=token=[redacted]"},
    CleanCase{"amounts_and_plain_words_stay", "token_count=5 max_tokens: 100 key=k1 output: 3 time=12:30",
              "token_count=5 max_tokens: 100 key=k1 output: 3 time=12:30"},
    // 11: the limit
    CleanCase{"cut_with_ellipsis", "abcdefgh", "abcde...", 5},
    CleanCase{"at_the_limit_not_cut", "abcde", "abcde", 5},
    CleanCase{"cut_after_cleaning", "a\n\nb", "a b", 3}));

struct SensitiveKeyCase {
    const char *key;
    bool sensitive;
};

void PrintTo(const SensitiveKeyCase &c, std::ostream *out)
{
    *out << c.key;
}

class SensitiveKey : public ::testing::TestWithParam<SensitiveKeyCase> {};

TEST_P(SensitiveKey, NamesSecretsInAnyCaseStyle)
{
    EXPECT_EQ(AgentDiagnosticRedaction::isSensitiveKey(QString::fromUtf8(GetParam().key)), GetParam().sensitive);
}

INSTANTIATE_TEST_SUITE_P(Keys, SensitiveKey, ::testing::Values(
    SensitiveKeyCase{"password", true}, SensitiveKeyCase{"userPassword", true}, SensitiveKeyCase{"passphrase", true},
    SensitiveKeyCase{"client_secret", true}, SensitiveKeyCase{"clientSecret", true},
    SensitiveKeyCase{"Authorization", true}, SensitiveKeyCase{"Proxy-Authorization", true},
    SensitiveKeyCase{"credentials", true},
    SensitiveKeyCase{"Api-Key", true}, SensitiveKeyCase{"API_KEY", true}, SensitiveKeyCase{"apiKey", true},
    SensitiveKeyCase{"APIKey", true}, SensitiveKeyCase{"x-api-key", true}, SensitiveKeyCase{"apikey", true},
    SensitiveKeyCase{"private_key", true}, SensitiveKeyCase{"privateKey", true}, SensitiveKeyCase{"access_key", true},
    SensitiveKeyCase{"secret_key", true}, SensitiveKeyCase{"signingKeys", true},
    SensitiveKeyCase{"accessToken", true}, SensitiveKeyCase{"access_token", true}, SensitiveKeyCase{"refreshToken", true},
    SensitiveKeyCase{"auth_token", true}, SensitiveKeyCase{"authToken", true}, SensitiveKeyCase{"AUTHTOKEN", true},
    SensitiveKeyCase{"lease_token", true}, SensitiveKeyCase{"leaseToken", true}, SensitiveKeyCase{"token", true},
    SensitiveKeyCase{"tokens", true}, SensitiveKeyCase{"TOVIRA_WORKER_TOKEN", true}, SensitiveKeyCase{"oauth2Token", true},
    SensitiveKeyCase{"lease", true}, SensitiveKeyCase{"ws_ticket", true}, SensitiveKeyCase{"wsTicket", true},
    SensitiveKeyCase{"cookie", true}, SensitiveKeyCase{"Set-Cookie", true}, SensitiveKeyCase{"httpCookies", true},
    // Private content: whole names only.
    SensitiveKeyCase{"content", true}, SensitiveKeyCase{"Prompt", true}, SensitiveKeyCase{"text", true},
    SensitiveKeyCase{"output", true}, SensitiveKeyCase{"arguments", true}, SensitiveKeyCase{"file-contents", true},
    SensitiveKeyCase{"fileContents", true}, SensitiveKeyCase{"context_text", false}, SensitiveKeyCase{"output_bytes", false},
    // Amounts of tokens are not tokens.
    SensitiveKeyCase{"token_count", false}, SensitiveKeyCase{"tokenCount", false}, SensitiveKeyCase{"tokens_used", false},
    SensitiveKeyCase{"token_limit", false}, SensitiveKeyCase{"tokenBudget", false}, SensitiveKeyCase{"token_length", false},
    SensitiveKeyCase{"tokens_estimate", false}, SensitiveKeyCase{"tokenUsage", false}, SensitiveKeyCase{"max_tokens", false},
    SensitiveKeyCase{"inputTokens", false}, SensitiveKeyCase{"cachedInputTokens", false}, SensitiveKeyCase{"totaltokens", false},
    SensitiveKeyCase{"auth_tokens", true},
    // A key that names nothing secret.
    SensitiveKeyCase{"key", false}, SensitiveKeyCase{"keys", false}, SensitiveKeyCase{"idempotency_key", false},
    SensitiveKeyCase{"public_key", false}, SensitiveKeyCase{"monkey", false}, SensitiveKeyCase{"keyboard", false},
    SensitiveKeyCase{"tokenizer", false}, SensitiveKeyCase{"release", false}, SensitiveKeyCase{"release_notes", false},
    SensitiveKeyCase{"session_id", false}, SensitiveKeyCase{"message", false}));

TEST(AgentDiagnosticRedaction, SanitizesMapsWithTheirLimits)
{
    const QString longText(600, QLatin1Char('a'));
    const QString longKey(90, QLatin1Char('k'));
    Json numbers = Json::array();
    for (int i = 0; i < 25; ++i)
        numbers.push_back(i);
    Json input = Json::object();
    input["count"] = 3;
    input["ratio"] = 0.5;
    input["ok"] = true;
    input["missing"] = nullptr;
    input["line\tkey"] = "first";
    input["  "] = "dropped";
    input[json::key(longKey)] = "long key";
    input["line key"] = "second";
    input["accessToken"] = nullptr;
    input["long"] = json::fromString(longText);
    input["numbers"] = numbers;
    input["nested"] = jsonFixture(R"({"password": {"a": 1}, "items": [{"api_key": "x"}, "mail a@b.io"]})");

    const Json result = AgentDiagnosticRedaction::sanitizeMap(input);

    Json expectedNumbers = Json::array();
    for (int i = 0; i < 20; ++i)
        expectedNumbers.push_back(i);
    Json expected = Json::object();
    expected["count"] = 3;
    expected["ratio"] = 0.5;
    expected["ok"] = true;
    expected["missing"] = nullptr;
    // The two keys clean to the same text: the later value, the first place.
    expected["line key"] = "second";
    expected[json::key(longKey.left(80) + QStringLiteral("..."))] = "long key";
    expected["accessToken"] = "[redacted]";
    expected["long"] = json::fromString(longText.left(512) + QStringLiteral("..."));
    expected["numbers"] = expectedNumbers;
    expected["nested"] = jsonFixture(
        R"({"password": "[redacted]", "items": [{"api_key": "[redacted]"}, "mail [redacted-email]"]})");
    EXPECT_EQ(json::dumpText(result), json::dumpText(expected));
}

TEST(AgentDiagnosticRedaction, WritesNonFiniteNumbersAsText)
{
    Json input = Json::object();
    input["nan"] = std::numeric_limits<double>::quiet_NaN();
    input["up"] = std::numeric_limits<double>::infinity();
    input["down"] = -std::numeric_limits<double>::infinity();
    input["list"] = Json::array({std::numeric_limits<double>::quiet_NaN(), 1.5});

    EXPECT_EQ(json::dumpText(AgentDiagnosticRedaction::sanitizeMap(input)),
              QStringLiteral(R"({"nan":"NaN","up":"Infinity","down":"-Infinity","list":["NaN",1.5]})"));
}
