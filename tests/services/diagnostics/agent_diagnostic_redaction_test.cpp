#include "services/diagnostics/agent_diagnostic_redaction.h"

#include "support/deferred_value.h"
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

INSTANTIATE_TEST_SUITE_P(Redaction, CleanText, ::testing::Values(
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
    CleanCase{"short_secret_names", "pwd=hunter2 pass: x auth=abc bearer=t1 db_pass=y",
              "pwd=[redacted] pass=[redacted] auth=[redacted] bearer=[redacted] db_pass=[redacted]"},
    CleanCase{"full_width_colon", "password\uff1ahunter2 next", "password=[redacted] next"},
    CleanCase{"full_width_equals", "token\uff1dabc next", "token=[redacted] next"},
    CleanCase{"quoted_value_with_blanks", "password: \"my secret phrase\" next", "password=[redacted] next"},
    CleanCase{"unclosed_quoted_value_runs_to_the_end", "password: \"my secret phrase", "password=[redacted]"},
    // Authorization: the scheme word stays, the whole credential goes.
    CleanCase{"authorization_basic", "Authorization: Basic dXNlcjpwYXNz next", "Authorization: Basic [redacted] next"},
    CleanCase{"authorization_basic_padded", "Authorization: Basic dXNlcjpwYXNzd29yZA== next",
              "Authorization: Basic [redacted] next"},
    CleanCase{"authorization_token_scheme", "authorization: Token 9944b09199c62bcf",
              "authorization: Token [redacted]"},
    CleanCase{"authorization_worker_scheme", "Authorization=Worker wk_live_1:abc/2 done",
              "Authorization=Worker [redacted] done"},
    CleanCase{"proxy_authorization", "Proxy-Authorization: Basic dXNlcjpwYXNz", "Proxy-Authorization: Basic [redacted]"},
    CleanCase{"proxy_authorization_bearer", "Proxy-Authorization: Bearer abc.def/1 next",
              "Proxy-Authorization: Bearer [redacted] next"},
    CleanCase{"authorization_digest_parameters",
              "Authorization: Digest username=\"ann\", realm=\"a b\", response=\"6629fae4\" done",
              "Authorization: Digest [redacted] done"},
    CleanCase{"authorization_unknown_scheme_goes_whole", "Authorization: Custom abc123 done",
              "Authorization=[redacted] done"},
    CleanCase{"authorization_before_another_pair", "authorization=abc123 next_key=1", "authorization=[redacted] next_key=1"},
    CleanCase{"scheme_under_a_token_key", "X-Worker-Token: Worker abc", "X-Worker-Token: Worker [redacted]"},
    // JSON text, also one level down inside a JSON string.
    CleanCase{"json_value_starting_with_an_escaped_quote", R"({"password":"\"hunter 2\"","n":1})",
              R"({"password"=[redacted],"n":1})"},
    CleanCase{"json_inside_a_json_string", R"({"body":"{\"password\":\"hunter 2\",\"n\":1}"})",
              R"({"body":"{\"password\"=[redacted],\"n\":1}"})"},
    CleanCase{"embedded_value_with_an_embedded_quote", R"({\"token\":\"a\\\"b c\"} x)", R"({\"token\"=[redacted]} x)"},
    CleanCase{"embedded_authorization", R"({\"Authorization\":\"Worker abc\"})", R"({\"Authorization\"=[redacted]})"},
    // Command lines.
    CleanCase{"command_line_flags", "codex --api-key abc123 --token=t1 --token-count 5 --model gpt",
              "codex --api-key [redacted] --token=[redacted] --token-count 5 --model gpt"},
    CleanCase{"flag_before_another_flag_stays", "--password --verbose", "--password --verbose"},
    CleanCase{"short_password_option_before_the_program", "sshpass -p hunter2 ssh deploy@build",
              "sshpass -p [redacted] ssh deploy@build"},
    CleanCase{"short_password_option_attached", "/usr/bin/sshpass -v -phunter2 ssh build",
              "/usr/bin/sshpass -v -p[redacted] ssh build"},
    CleanCase{"short_options_of_other_programs_stay", "ssh -p 2222 build; mkdir -p out",
              "ssh -p 2222 build; mkdir -p out"},
    CleanCase{"mysql_password_attached", "mysql -pS3CR3T; mysql -uroot -pS3CR3T db",
              "mysql -p[redacted]; mysql -uroot -p[redacted] db"},
    CleanCase{"password_option_without_a_program_before_it", "-p S3CR3T mysql", "-p [redacted] mysql"},
    CleanCase{"password_option_listed_without_a_program", R"(["-p","S3CR3T"])", R"(["-p","[redacted]"])"},
    CleanCase{"curl_user_and_password", "curl -u user:S3CR3T https", "curl -u [redacted] https"},
    CleanCase{"curl_user_attached_and_long", "curl -uuser:S3CR3T --proxy-user ann:S3CR3T x",
              "curl -u[redacted] --proxy-user [redacted] x"},
    CleanCase{"option_and_value_as_list_items", R"(argv ["codex", "--api-key","s3cr3t", "--model","gpt"])",
              R"(argv ["codex", "--api-key","[redacted]", "--model","gpt"])"},
    CleanCase{"short_password_option_as_list_items", R"(['sshpass', '-p', 'hunter 2', 'ssh'] ["sshpass","-phunter2"])",
              R"(['sshpass', '-p', '[redacted]', 'ssh'] ["sshpass","-p[redacted]"])"},
    CleanCase{"list_items_inside_a_json_string", R"({"argv":"[\"--token\",\"a\\\"b\",\"-v\"]"})",
              R"({"argv":"[\"--token\",\"[redacted]\",\"-v\"]"})"},
    CleanCase{"listed_option_before_another_option_stays", R"(["--password","--verbose","x"])",
              R"(["--password","--verbose","x"])"},
    // Private keys, with or without their end line.
    CleanCase{"pem_private_key", "key -----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA\n-----END RSA PRIVATE KEY----- done",
              "key [redacted-private-key] done"},
    CleanCase{"pem_without_its_end", "-----BEGIN OPENSSH PRIVATE KEY----- b3BlbnNzaC1rZXktdjEA", "[redacted-private-key]"},
    CleanCase{"certificate_stays", "-----BEGIN CERTIFICATE----- MIIB", "-----BEGIN CERTIFICATE----- MIIB"},
    // The user and password of a URL of any scheme.
    CleanCase{"url_password_any_scheme", "db postgres://ann:s3cret@db.example.com:5432/app ok",
              "db postgres://[redacted]@db.example.com:5432/app ok"},
    CleanCase{"url_user_only", "git+ssh://deploy-token-1@git.example.com/repo", "git+ssh://[redacted]@git.example.com/repo"},
    CleanCase{"url_without_user_stays", "redis://cache.local:6379/0", "redis://cache.local:6379/0"},
    CleanCase{"at_sign_past_the_host_is_no_user", "ssh://git.example.com/repo@v2 ok", "ssh://git.example.com/repo@v2 ok"},
    // Ordinary words that merely begin like a secret's name stay.
    CleanCase{"ordinary_words_stay", "author: Ann passage: 3 compass=north bypass: on authority=x; the Authorization header is missing",
              "author: Ann passage: 3 compass=north bypass: on authority=x; the Authorization header is missing"},
    // 11: the limit
    CleanCase{"cut_with_ellipsis", "abcdefgh", "abcde...", 5},
    CleanCase{"at_the_limit_not_cut", "abcde", "abcde", 5},
    CleanCase{"cut_after_cleaning", "a\n\nb", "a b", 3}));

// Secrets as they appear in commands and errors that leave the machine,
// grouped by kind: each must be gone, and what only looks alike must stay.
INSTANTIATE_TEST_SUITE_P(PasswordOptionsOfTheirProgram, CleanText, ::testing::Values(
    CleanCase{"mysql_user_before_the_password", "mysql -u root -pS3CR3T db", "mysql -u root -p[redacted] db"},
    CleanCase{"mysql_host_before_the_password", "mysql -h db.local -P 3306 -u root -pS3CR3T app",
              "mysql -h db.local -P 3306 -u root -p[redacted] app"},
    CleanCase{"mysqldump_and_mariadb", "mysqldump -u root -pS3CR3T app; mariadb -h db -u x -pS3CR3T",
              "mysqldump -u root -p[redacted] app; mariadb -h db -u x -p[redacted]"},
    CleanCase{"program_by_its_path", "/usr/bin/mysql --host db -u root -pS3CR3T", "/usr/bin/mysql --host db -u root -p[redacted]"},
    CleanCase{"docker_login", "docker login -u ann -p S3CR3T registry.local", "docker login -u ann -p [redacted] registry.local"},
    CleanCase{"curl_user_with_equals", "curl --user=ann:S3CR3T --proxy-user=bob:S3CR3T x",
              "curl --user=[redacted] --proxy-user=[redacted] x"},
    CleanCase{"redis_cli", "redis-cli -h cache -a S3CR3T ping", "redis-cli -h cache -a [redacted] ping"},
    CleanCase{"zip_and_7z", "zip -r -P S3CR3T out.zip dir && 7z a -pS3CR3T out.7z dir",
              "zip -r -P [redacted] out.zip dir && 7z a -p[redacted] out.7z dir"}));

INSTANTIATE_TEST_SUITE_P(OptionsOfOtherProgramsStay, CleanText, ::testing::Values(
    CleanCase{"docker_publish_port", "docker run -p 8080:80 web", "docker run -p 8080:80 web"},
    CleanCase{"program_of_an_earlier_command", "mysql -u root db; ssh -p 2222 build | tar -a x",
              "mysql -u root db; ssh -p 2222 build | tar -a x"},
    CleanCase{"curl_of_an_earlier_command", "curl -s x && unzip -u a.zip", "curl -s x && unzip -u a.zip"},
    CleanCase{"user_option_of_another_program", "ls --user=ann", "ls --user=ann"}));

INSTANTIATE_TEST_SUITE_P(TokensByTheirPrefix, CleanText, ::testing::Values(
    CleanCase{"github", "push ghp_16C7e42F292c6912E7710c838347Ae178B4a x github_pat_11ABCDEFG0123456789_abcdefghijklmnop",
              "push [redacted-token] x [redacted-token]"},
    CleanCase{"gitlab", "glpat-xxxxXXXX1111yyyy2222 done", "[redacted-token] done"},
    CleanCase{"slack", "token xoxb-1234567890-0987654321-AbCdEfGhIjKl!", "token [redacted-token]!"},
    CleanCase{"google_api_key", "key AIzaSyA-1234567890abcdefghijklmnopqrstu.", "key [redacted-token]."},
    CleanCase{"stripe", "sk_live_4eC39HqLyjWDarjtT1zdp7dc rk_test_abcdefghijklmnop1234",
              "[redacted-token] [redacted-token]"},
    CleanCase{"hugging_face_and_npm", "hf_AbCdEfGhIjKlMnOpQrStUvWxYz012345 npm_abcdefghijklmnopqrstuvwxyz0123456789",
              "[redacted-token] [redacted-token]"},
    CleanCase{"aws_access_key_id", "id=AKIAIOSFODNN7EXAMPLE,", "id=[redacted-token],"},
    CleanCase{"sendgrid_with_dots", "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 end",
              "[redacted-token] end"}));

INSTANTIATE_TEST_SUITE_P(WordsThatOnlyLookLikeTokensStay, CleanText, ::testing::Values(
    CleanCase{"too_short_after_the_prefix", "ghp_short hf_abc AKIA1", "ghp_short hf_abc AKIA1"},
    CleanCase{"prefix_inside_a_word", "myghp_16C7e42F292c6912E7710c838347Ae178B4a", "myghp_16C7e42F292c6912E7710c838347Ae178B4a"}));

// Texts longer than the limit: only a stretch a little past the limit is
// cleaned, and what the cut splits must not leak.
struct CleanLongTextCase {
    const char *name;
    Deferred<QString> input;
    int limit;
    QString expected;
};

void PrintTo(const CleanLongTextCase &c, std::ostream *out)
{
    *out << c.name;
}

const QString kRedactionTestWebToken = QStringLiteral("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U");

class CleanLongText : public ::testing::TestWithParam<CleanLongTextCase> {};

TEST_P(CleanLongText, CutsWithoutLeakingWhatTheCutSplits)
{
    const CleanLongTextCase &c = GetParam();
    EXPECT_EQ(AgentDiagnosticRedaction::cleanText(c.input(), c.limit), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Redaction, CleanLongText, ::testing::Values(
    CleanLongTextCase{"token_split_by_the_stretch", QStringLiteral("id eyJ") + QStringLiteral("a").repeated(3000)
                     + QStringLiteral(".bbbbbbbbbb.cccccccccc"),
                 10, QStringLiteral("id [redact...")},
    CleanLongTextCase{"long_secret_shrinks_below_the_limit", QStringLiteral("Bearer ") + QStringLiteral("a").repeated(3000)
                     + QStringLiteral(" tail"),
                 30, QStringLiteral("Bearer [redacted] tail")},
    CleanLongTextCase{"many_secrets_before_the_cut", []() -> QString { return QString(kRedactionTestWebToken + QLatin1Char(' ')).repeated(200) + QStringLiteral("tail"); },
                 40, QStringLiteral("[redacted-token] [redacted-token] [redac...")},
    CleanLongTextCase{"value_running_past_the_cut", QStringLiteral("x token=") + QStringLiteral("s").repeated(5000),
                 12, QStringLiteral("x token=[red...")},
    CleanLongTextCase{"line_breaks_collapse_before_the_cut", QStringLiteral("a") + QStringLiteral("\r\n").repeated(5000)
                     + QStringLiteral("b"),
                 10, QStringLiteral("a b")},
    CleanLongTextCase{"trailing_blanks_are_no_cut", QStringLiteral("x").repeated(20) + QStringLiteral(" ").repeated(5000),
                 20, QStringLiteral("x").repeated(20)},
    CleanLongTextCase{"megabyte_line", []() -> QString { return QStringLiteral("k=v ").repeated(250000); }, 11, QStringLiteral("k=v k=v k=v...")}));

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

INSTANTIATE_TEST_SUITE_P(Redaction, SensitiveKey, ::testing::Values(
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
    // Short forms.
    SensitiveKeyCase{"auth", true}, SensitiveKeyCase{"pass", true}, SensitiveKeyCase{"pwd", true},
    SensitiveKeyCase{"bearer", true}, SensitiveKeyCase{"db_pwd", true}, SensitiveKeyCase{"userPass", true},
    SensitiveKeyCase{"basic_auth", true}, SensitiveKeyCase{"auth_state", false}, SensitiveKeyCase{"pass_count", false},
    SensitiveKeyCase{"bypass", false},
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

// Keys and values recur from record to record; what one profile made of
// them must not be what another profile's record gets.
TEST(AgentDiagnosticRedaction, SanitizesTheSameFieldsForEachProfile)
{
    const Json fields = jsonFixture(R"({"C:\\Users\\Ann": "cwd C:\\Users\\Ann\\x", "folder": "c:\\USERS\\ann"})");
    const struct {
        QString profile;
        const char *expected;
    } cases[] = {
        {QStringLiteral("C:\\Users\\Ann"), R"({"%USERPROFILE%": "cwd %USERPROFILE%\\x", "folder": "%USERPROFILE%"})"},
        {QStringLiteral("C:\\Users\\Bob"),
         R"({"[redacted-path]": "cwd [redacted-path]", "folder": "[redacted-path]"})"},
        {QString(), R"({"[redacted-path]": "cwd [redacted-path]", "folder": "[redacted-path]"})"},
        {QStringLiteral("C:\\Users\\Ann"), R"({"%USERPROFILE%": "cwd %USERPROFILE%\\x", "folder": "%USERPROFILE%"})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.profile.toStdString());
        EXPECT_EQ(json::dumpText(AgentDiagnosticRedaction::sanitizeMap(fields, c.profile)),
                  json::dumpText(jsonFixture(c.expected)));
    }
}

// A command kept as a list of arguments: the secret is the item after its
// option, and nothing in either item alone tells.
struct ArgumentListCase {
    const char *name;
    const char *input;
    const char *expected;
};

void PrintTo(const ArgumentListCase &c, std::ostream *out)
{
    *out << c.name;
}

class SanitizeArgumentList : public ::testing::TestWithParam<ArgumentListCase> {};

TEST_P(SanitizeArgumentList, HidesTheValueOfASecretOption)
{
    EXPECT_EQ(AgentDiagnosticRedaction::sanitizeValue(jsonFixture(GetParam().input)), jsonFixture(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(Redaction, SanitizeArgumentList, ::testing::Values(
    ArgumentListCase{"long_option", R"(["codex","--api-key","s3cr3t","--model","gpt"])",
                     R"(["codex","--api-key","[redacted]","--model","gpt"])"},
    ArgumentListCase{"short_password_option", R"(["sshpass","-p","hunter2","ssh","build"])",
                     R"(["sshpass","-p","[redacted]","ssh","build"])"},
    ArgumentListCase{"short_password_option_attached", R"(["sshpass.exe","-phunter2","ssh"])",
                     R"(["sshpass.exe","-p[redacted]","ssh"])"},
    ArgumentListCase{"mysql_password_attached", R"(["mysql","-uroot","-pS3CR3T"])",
                     R"(["mysql","-uroot","-p[redacted]"])"},
    ArgumentListCase{"password_option_without_a_program", R"(["-p","S3CR3T"])", R"(["-p","[redacted]"])"},
    ArgumentListCase{"curl_user", R"(["curl","-u","user:S3CR3T","https"])", R"(["curl","-u","[redacted]","https"])"},
    ArgumentListCase{"short_option_of_another_program", R"(["ssh","-p","2222","build"])",
                     R"(["ssh","-p","2222","build"])"},
    ArgumentListCase{"option_before_another_option", R"(["--password","--verbose","x"])",
                     R"(["--password","--verbose","x"])"},
    ArgumentListCase{"value_that_is_no_text", R"(["--token",5,"x"])", R"(["--token",5,"x"])"},
    ArgumentListCase{"program_before_other_options", R"(["mysql","-u","root","-pS3CR3T","db"])",
                     R"(["mysql","-u","root","-p[redacted]","db"])"},
    ArgumentListCase{"option_with_equals", R"(["curl","-s","--user=ann:S3CR3T","x"])",
                     R"(["curl","-s","--user=[redacted]","x"])"},
    ArgumentListCase{"subcommand_decides", R"(["docker","login","-p","S3CR3T"] )",
                     R"(["docker","login","-p","[redacted]"])"},
    ArgumentListCase{"same_option_of_another_subcommand", R"(["docker","run","-p","8080:80"])",
                     R"(["docker","run","-p","8080:80"])"}));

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

// Field maps nested far deeper than any record needs: the bound keeps the
// stack and the written line small.
struct SanitizeNestingCase {
    const char *name;
    bool objects; // nest maps rather than lists
    int levels;   // containers inside the field map
};

void PrintTo(const SanitizeNestingCase &c, std::ostream *out)
{
    *out << c.name;
}

class SanitizeNesting : public ::testing::TestWithParam<SanitizeNestingCase> {};

TEST_P(SanitizeNesting, ReplacesWhatLiesDeeperThanTheBound)
{
    const SanitizeNestingCase &c = GetParam();
    Json nested = "leaf";
    for (int i = 0; i < c.levels; ++i) {
        Json outer = c.objects ? Json::object() : Json::array();
        if (c.objects)
            outer["k"] = std::move(nested);
        else
            outer.push_back(std::move(nested));
        nested = std::move(outer);
    }
    Json fields = Json::object();
    fields["k"] = std::move(nested);

    const Json result = AgentDiagnosticRedaction::sanitizeMap(fields);

    // The field map is level 1; count the levels that came through.
    int level = 1;
    const Json *at = &result["k"];
    while (at->is_array() || at->is_object()) {
        ++level;
        at = at->is_array() ? &(*at)[0] : &(*at)["k"];
    }
    const bool cut = c.levels + 1 > AgentDiagnosticRedaction::kMaxDepth;
    EXPECT_EQ(level, cut ? AgentDiagnosticRedaction::kMaxDepth : c.levels + 1);
    EXPECT_EQ(*at, cut ? Json(AgentDiagnosticRedaction::kTooDeep) : Json("leaf"));
}

INSTANTIATE_TEST_SUITE_P(Redaction, SanitizeNesting, ::testing::Values(
    SanitizeNestingCase{"lists_at_the_bound", false, AgentDiagnosticRedaction::kMaxDepth - 1},
    SanitizeNestingCase{"lists_one_past_the_bound", false, AgentDiagnosticRedaction::kMaxDepth},
    SanitizeNestingCase{"lists_20000_deep", false, 20000},
    SanitizeNestingCase{"maps_20000_deep", true, 20000}));
