/*
 * Checks the file panel's text helpers: making a name safe to save, judging a name typed for a
 * workspace entry, formatting sizes, cleaning error texts and building download keys. The two name
 * helpers treat the same problem differently, since one repairs a bad name and the other refuses
 * it. Error texts go through two steps, in which filePanelErrorText reduces a failure to a short
 * text and the localizations then turn that text into either language.
 */
#include "providers/file_panel/file_panel_names.h"
#include "providers/file_panel/right_panel_state.h"

#include "core/errors.h"
#include "l10n/tovira_localizations.h"
#include "services/cloud/api_request_exception.h"

#include <gtest/gtest.h>

namespace {

struct NameCase {
    const char *input;
    const char *expected;
};

// Covers the repairing helper, which has a usable name to return for each row, even for empty
// input.
class SafeFileNameTable : public ::testing::TestWithParam<NameCase> {};

TEST_P(SafeFileNameTable, KeepsTheLastSegmentSafeOnEverySystem)
{
    EXPECT_EQ(safeFileName(QString::fromUtf8(GetParam().input)), QString::fromUtf8(GetParam().expected));
}

// Both slash kinds separate segments, so "a/b\c:d.txt" is cut to "c:d.txt" and then becomes
// "c_d.txt". Each forbidden or control character turns into its own underscore: the five after "b"
// in the eighth row give five. When nothing usable is left, as with "x/" or "..", the fallback
// name is used. Trailing dots and spaces go, a leading dot stays, and a reserved device name gets
// an underscore in front even with an extension.
INSTANTIATE_TEST_SUITE_P(Rows, SafeFileNameTable,
                         ::testing::Values(NameCase{"report.txt", "report.txt"},
                                           NameCase{"a/b\\c:d.txt", "c_d.txt"},
                                           NameCase{"", "kelvra-file"},
                                           NameCase{"  ", "kelvra-file"},
                                           NameCase{"..", "kelvra-file"},
                                           NameCase{"dir/.", "kelvra-file"},
                                           NameCase{"x/", "kelvra-file"},
                                           NameCase{"a<b>|?*\".txt", "a_b_____.txt"},
                                           NameCase{"tab\there\x01.txt", "tab_here_.txt"},
                                           NameCase{"notes. . ", "notes"},
                                           NameCase{"CON", "_CON"},
                                           NameCase{"lpt1.log", "_lpt1.log"},
                                           NameCase{"con1.txt", "con1.txt"},
                                           NameCase{".gitignore", ".gitignore"}));

struct ValidNameCase {
    const char *input;
    bool valid;
};

class WorkspaceEntryNameTable : public ::testing::TestWithParam<ValidNameCase> {};

TEST_P(WorkspaceEntryNameTable, RefusesWhatNoSystemCanHold)
{
    // The input is added to the failure message, because a bare true or false would not tell which
    // row broke.
    EXPECT_EQ(isValidWorkspaceEntryName(QString::fromUtf8(GetParam().input)), GetParam().valid) << GetParam().input;
}

// Here "a/b" is refused, not cut to "b", and outer spaces are accepted while a trailing dot is
// not. Reserved names match in any letter case and up to the first dot, so "Aux.tar.gz" fails;
// "con1" and "com0" are not reserved and pass.
INSTANTIATE_TEST_SUITE_P(Rows, WorkspaceEntryNameTable,
                         ::testing::Values(ValidNameCase{"notes", true}, ValidNameCase{" notes ", true},
                                           ValidNameCase{".gitignore", true}, ValidNameCase{"con1", true},
                                           ValidNameCase{"", false}, ValidNameCase{"   ", false},
                                           ValidNameCase{".", false}, ValidNameCase{"..", false},
                                           ValidNameCase{"end.", false}, ValidNameCase{"a:b", false},
                                           ValidNameCase{"a/b", false}, ValidNameCase{"tab\there", false},
                                           ValidNameCase{"con", false}, ValidNameCase{"LPT1.txt", false},
                                           ValidNameCase{"Aux.tar.gz", false}, ValidNameCase{"com0", true}));

struct SizeCase {
    qint64 bytes;
    const char *expected;
};

class WorkspaceSizeTable : public ::testing::TestWithParam<SizeCase> {};

TEST_P(WorkspaceSizeTable, HasNoGigabyteStep)
{
    EXPECT_EQ(formatWorkspaceFileSize(GetParam().bytes), QString::fromUtf8(GetParam().expected));
}

// The unit is chosen from the bytes before rounding: 1048575 is one byte short of a megabyte, so
// it stays in KB and rounds to "1024.0 KB". The cast to qint64 comes before the shift because 3 <<
// 30 does not fit a 32-bit int.
INSTANTIATE_TEST_SUITE_P(Rows, WorkspaceSizeTable,
                         ::testing::Values(SizeCase{0, "0 B"}, SizeCase{1023, "1023 B"}, SizeCase{1024, "1.0 KB"},
                                           SizeCase{1048575, "1024.0 KB"}, SizeCase{1048576, "1.0 MB"},
                                           SizeCase{qint64(3) << 30, "3072.0 MB"}));

TEST(FilePanelErrorText, RemovesTheKindsNamesThatLeadIt)
{
    // Prefixes are peeled off the front one after another until none matches: first "Exception: ",
    // then "Bad state: ", then "FormatException: ", leaving "x".
    EXPECT_EQ(filePanelErrorText(QStringLiteral("Exception: Bad state: FormatException: x")), QStringLiteral("x"));
    // A worker's failure that came back through the cloud names its kind twice.
    EXPECT_EQ(filePanelErrorText(QStringLiteral("Bad state: Bad state: x")), QStringLiteral("x"));
    // The reverse order of kinds must work too, so a single pass through a fixed list of prefixes
    // would not do.
    EXPECT_EQ(filePanelErrorText(QStringLiteral("FormatException: Exception: x")), QStringLiteral("x"));
    // Not cut inside a word: the format failure keeps its whole message.
    EXPECT_EQ(filePanelErrorText(std::make_exception_ptr(FormatError(QStringLiteral("名称无效")))), QStringLiteral("名称无效"));
    // "HTTP 500: " is not one of the removed kinds, so peeling stops at once and the "Exception: "
    // behind it stays.
    EXPECT_EQ(filePanelErrorText(QStringLiteral("HTTP 500: Exception: x")), QStringLiteral("HTTP 500: Exception: x"));
    EXPECT_EQ(filePanelErrorText(std::make_exception_ptr(StateError(QStringLiteral("no worker")))),
              QStringLiteral("no worker"));
    EXPECT_EQ(filePanelErrorText(std::make_exception_ptr(FileSystemError(QStringLiteral("工作区路径越界"), {}))),
              QStringLiteral("工作区路径越界"));
}

// The cloud's refusal for a thing it no longer holds reaches the panel in
// the program's words, in either language; a text it does not know stays as
// it came.
TEST(FilePanelErrorText, SaysTheCloudsKnownRefusalsInTheProgramsWords)
{
    struct Case {
        std::exception_ptr failure;
        const char *chinese;
        const char *english;
    };
    // A specific text wins over the status: "session not found" gets its own sentence, while a 404
    // with an empty text or plain "not found" gets the general one. "file not found" is recognised
    // from a StateError, which carries no status. The last row is a text without a translation.
    const Case cases[] = {
        {std::make_exception_ptr(ApiRequestException(404, QStringLiteral("session not found"))),
         "找不到这个会话，它可能已被删除。", "This session cannot be found; it may have been deleted."},
        {std::make_exception_ptr(StateError(QStringLiteral("file not found"))), "找不到这个文件，它可能已被删除。",
         "This file cannot be found; it may have been deleted."},
        {std::make_exception_ptr(ApiRequestException(404, QString())), "云端找不到所需的内容，它可能已被删除。",
         "The cloud cannot find what was asked for; it may have been deleted."},
        {std::make_exception_ptr(ApiRequestException(404, QStringLiteral("not found"))),
         "云端找不到所需的内容，它可能已被删除。", "The cloud cannot find what was asked for; it may have been deleted."},
        {std::make_exception_ptr(StateError(QStringLiteral("worker offline"))), "worker offline", "worker offline"},
    };
    for (const Case &refused : cases) {
        // One result serves both languages, so it has to be a text the localizations can look up,
        // not a finished sentence in one language.
        const QString shown = filePanelErrorText(refused.failure);
        SCOPED_TRACE(shown.toStdString());
        EXPECT_EQ(ToviraLocalizations::chinese().text(shown).toStdString(), refused.chinese);
        EXPECT_EQ(ToviraLocalizations::english().text(shown).toStdString(), refused.english);
    }
}

TEST(FilePanelDownloadKeys, NameTheSessionAndTheItem)
{
    PushMessage file;
    file.sessionId = QStringLiteral("s1");
    // The spaces around the id must not reach the key: " f9 " gives "file:s1:f9". Otherwise one
    // file could have two keys.
    file.fileId = QStringLiteral(" f9 ");
    EXPECT_EQ(filePanelFileDownloadKey(file), QStringLiteral("file:s1:f9"));
    // The leading word keeps a chat file and a workspace path of one session apart, even if the id
    // and the path were equal.
    EXPECT_EQ(filePanelWorkspaceDownloadKey(QStringLiteral("s1"), QStringLiteral("a/b.txt")),
              QStringLiteral("workspace:s1:a/b.txt"));
}

} // namespace
