/*
 * Checks the helpers with which a self-test reports its outcome: removing secrets from texts,
 * turning exceptions into texts, finding the result path, writing the document and formatting
 * times. They meet in finish(), which writes the JSON document and returns the exit code. The file
 * tests work in temporary folders, so they leave nothing behind.
 */
#include "services/self_test/self_test_result.h"

#include "core/errors.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// A text, the secrets known by value, and the text that must remain.
struct SanitizeCase {
    const char *name;
    QString text;
    QStringList credentials;
    QString expected;
};

class SelfTestSanitizer : public ::testing::TestWithParam<SanitizeCase> {};

TEST_P(SelfTestSanitizer, LeavesNoCredentialInTheText)
{
    EXPECT_EQ(self_test::sanitize(GetParam().text, GetParam().credentials), GetParam().expected);
}

// Values recognised by their form become [redacted], listed secrets [REDACTED]. A query value runs
// up to a blank or comma, so "token=t1&a=1" loses "&a=1" as well, while a cookie loses the rest of
// its line. The "worker" scheme comes back as "Worker" with one blank. The empty entry in the
// credentials must match nothing, and the ends of the text are trimmed.
INSTANTIATE_TEST_SUITE_P(
    Cases, SelfTestSanitizer,
    ::testing::Values(
        SanitizeCase{"bearerKeepsTheWord", "401 for Bearer abc.def, retry", {}, "401 for Bearer [redacted], retry"},
        SanitizeCase{"workerScheme", "worker  wk_123;", {}, "Worker [redacted];"},
        SanitizeCase{"basicAuthorization", "sent Basic dXNlcjpwYXNz", {}, "sent Basic [redacted]"},
        SanitizeCase{"queryForms", "GET /x?token=t1&a=1 password=hunter2, API-KEY=k9", {},
                     "GET /x?token=[redacted] password=[redacted], API-KEY=[redacted]"},
        SanitizeCase{"jsonForm", R"(body {"access_token": "ey.J", "name": "n"})", {},
                     R"(body {"access_token": "[redacted]", "name": "n"})"},
        SanitizeCase{"headerForm", "x-api-key: abc\nnext line", {}, "x-api-key: [redacted]\nnext line"},
        SanitizeCase{"cookie", "Cookie: sid=1; other=2", {}, "Cookie: [redacted]"},
        SanitizeCase{"authorizationKeepsItsScheme", "Authorization: Bearer eyJhbGciOi.x.y", {},
                     "Authorization: Bearer [redacted]"},
        SanitizeCase{"authorizationOtherValue", "Authorization: sk-raw-key", {}, "Authorization: [redacted]"},
        // A secret the test read goes wherever it stands, even inside a word.
        SanitizeCase{"readCredentialAnywhere", "  key sk-live-42 leaked in xsk-live-42x  ", {"sk-live-42", ""},
                     "key [REDACTED] leaked in x[REDACTED]x"},
        SanitizeCase{"plainTextUntouched", "connection refused", {}, "connection refused"}),
    [](const ::testing::TestParamInfo<SanitizeCase> &info) { return std::string(info.param.name); });

TEST(SelfTestResultTest, StateFailuresReadAsBadStateAndAreSanitised)
{
    // The text gets its "Bad state: " prefix and is sanitised too, so a secret inside an exception
    // does not reach the result.
    const auto failure = std::make_exception_ptr(StateError(QStringLiteral("token=abc missing")));
    EXPECT_EQ(self_test::failureText(failure), "Bad state: token=[redacted] missing");
}

TEST(SelfTestResultTest, ResultPathTakesTheTrimmedVariableElseAPrivateTemporaryFile)
{
    const QString variable = QStringLiteral("KELVRA_HEADLESS_RESULT_PATH");
    // Only the ends are trimmed; the blank inside the path stays.
    EXPECT_EQ(self_test::resultPath({{variable, "  /tmp/a b.json "}}, variable, "x.json"), "/tmp/a b.json");
    // A blank variable counts as unset, and without a file name to fall back on there is no path.
    EXPECT_EQ(self_test::resultPath({{variable, "   "}}, variable, QString()), std::nullopt);

    const std::optional<QString> fallback = self_test::resultPath({}, variable, "kelvra-desktop-cloud-smoke.json");
    ASSERT_TRUE(fallback);
    // The folder must already exist when the path is returned, as a real directory and not a link.
    // Outside Windows, group and others may neither read nor write it.
    const QFileInfo folder(QFileInfo(*fallback).absolutePath());
    EXPECT_EQ(QFileInfo(*fallback).fileName(), "kelvra-desktop-cloud-smoke.json");
    EXPECT_TRUE(folder.isDir());
    EXPECT_FALSE(folder.isSymLink());
#ifndef Q_OS_WIN
    EXPECT_EQ(folder.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup
                                      | QFileDevice::WriteOther),
              QFileDevice::Permissions());
#endif
}

TEST(SelfTestResultTest, DocumentIsWrittenInKeyOrderWithMissingFoldersMade)
{
    QTemporaryDir root;
    const QString path = root.filePath("deep/er/result.json");
    Json document = Json::object();
    document["ok"] = true;
    document["stage"] = "complete";
    document["note"] = "测试";
    // Setting a key again changes its value but keeps its place, so "stage" stays second.
    document["stage"] = "still first";
    EXPECT_EQ(self_test::finish(path, document), 0);

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The exact bytes count: two blanks of indent, text as plain UTF-8 without escapes, and no
    // line break at the end.
    EXPECT_EQ(QString::fromUtf8(file.readAll()),
              QStringLiteral("{\n  \"ok\": true,\n  \"stage\": \"still first\",\n  \"note\": \"测试\"\n}"));
    // Hidden files are listed too, so a leftover temporary file would be noticed.
    EXPECT_EQ(QDir(root.filePath("deep/er")).entryList(QDir::Files | QDir::Hidden), QStringList{"result.json"});
}

TEST(SelfTestResultTest, ExitCodeFollowsOkAndAnUnwritableDocumentFails)
{
    QTemporaryDir root;
    Json failed = Json::object();
    failed["ok"] = false;
    EXPECT_EQ(self_test::finish(root.filePath("failed.json"), failed), 1);

    Json passed = Json::object();
    passed["ok"] = true;
    // With no path there is nothing to write, and the exit code follows "ok" alone.
    EXPECT_EQ(self_test::finish(std::nullopt, passed), 0);

    // A file where the parent folder should be: the write cannot succeed.
    QFile blocker(root.filePath("blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    testing::internal::CaptureStdout();
    // The document says ok, yet the code is 1, because a result that could not be written must not
    // pass.
    EXPECT_EQ(self_test::finish(root.filePath("blocker/result.json"), passed), 1);
    const std::string printed = testing::internal::GetCapturedStdout();
    // rfind with position 0 tests whether the output starts with this text.
    EXPECT_EQ(printed.rfind("[self-test] result write failed: ", 0), 0u) << printed;
}

TEST(SelfTestResultTest, TimestampsHaveMillisecondsOrMicroseconds)
{
    // The last three digits are zero, so three decimals are enough; 123456 in the next check needs
    // all six. The second argument marks the time as UTC, hence the Z.
    EXPECT_EQ(self_test::timestamp(DateTime::fromMicrosecondsSinceEpoch(1769847302123000, true)),
              "2026-01-31T08:15:02.123Z");
    EXPECT_EQ(self_test::timestamp(DateTime::fromMicrosecondsSinceEpoch(1769847302123456, true)),
              "2026-01-31T08:15:02.123456Z");
}

} // namespace
