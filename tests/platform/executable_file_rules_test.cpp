/*
 * Checks the two rules that tell from a file's name whether it counts as a program: the Windows
 * one uses a PATHEXT list plus endings that count regardless, the POSIX one the execute bit plus
 * launcher endings. The list and the bit are passed in as arguments, so the rows need neither an
 * environment variable nor a file on disk. Each row becomes its own test, and the name is printed
 * on failure because the generated test names carry only an index.
 */
#include "platform/executable_file_rules.h"

#include "support/text_fixture.h"

#include <gtest/gtest.h>

namespace {

struct WindowsNameCase {
    const char *name;
    // Separated by semicolons. An empty list selects the default one; a list that is not empty
    // replaces the default instead of adding to it, so task.cmd runs with an empty list but not
    // with .EXE alone.
    const char *pathExt;
    bool runs;
};

class WindowsExecutableName : public ::testing::TestWithParam<WindowsNameCase> {};

TEST_P(WindowsExecutableName, FollowsPathExtAndTheFixedList)
{
    EXPECT_EQ(isWindowsExecutableName(q(GetParam().name), q(GetParam().pathExt)), GetParam().runs)
        << GetParam().name;
}

// RUN.Bat against .BAT and x.VBS show that case is ignored. The name exe has no dot, so it has no
// ending that could match .EXE.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsExecutableName,
    ::testing::Values(WindowsNameCase{"setup.exe", ".COM;.EXE;.BAT", true},
                      WindowsNameCase{"RUN.Bat", ".COM;.EXE;.BAT", true},
                      WindowsNameCase{"tool.py", ".COM;.EXE;.PY", true},
                      // The default list when PATHEXT is empty.
                      WindowsNameCase{"task.cmd", "", true}, WindowsNameCase{"task.cmd", ".EXE", false},
                      // Always, whatever PATHEXT says.
                      WindowsNameCase{"link.lnk", ".EXE", true}, WindowsNameCase{"page.url", ".EXE", true},
                      WindowsNameCase{"app.hta", ".EXE", true}, WindowsNameCase{"pkg.msi", ".EXE", true},
                      WindowsNameCase{"saver.scr", ".EXE", true}, WindowsNameCase{"x.ps1", ".EXE", true},
                      WindowsNameCase{"x.VBS", ".EXE", true}, WindowsNameCase{"x.js", ".EXE", true},
                      WindowsNameCase{"x.jar", ".EXE", true}, WindowsNameCase{"keys.reg", ".EXE", true},
                      // Windows drops trailing dots and blanks from a name.
                      WindowsNameCase{"setup.exe. .", ".EXE", true},
                      WindowsNameCase{"report.pdf", ".COM;.EXE", false},
                      WindowsNameCase{"exe", ".EXE", false}, WindowsNameCase{"notes.txt", "", false}));

struct PosixNameCase {
    const char *name;
    // Enough by itself, whatever the ending: report.pdf runs with the bit and not without it. When
    // it is off, the ending decides, again without regard to case.
    bool executeBit;
    bool runs;
};

class PosixExecutable : public ::testing::TestWithParam<PosixNameCase> {};

TEST_P(PosixExecutable, FollowsTheExecuteBitAndLauncherEndings)
{
    EXPECT_EQ(isPosixExecutable(q(GetParam().name), GetParam().executeBit), GetParam().runs) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Cases, PosixExecutable,
                         ::testing::Values(PosixNameCase{"tool", true, true}, PosixNameCase{"report.pdf", true, true},
                                           PosixNameCase{"app.desktop", false, true},
                                           PosixNameCase{"run.sh", false, true},
                                           PosixNameCase{"Tool.AppImage", false, true},
                                           PosixNameCase{"tool.appimage", false, true},
                                           PosixNameCase{"report.pdf", false, false},
                                           PosixNameCase{"setup.exe", false, false},
                                           PosixNameCase{"sh", false, false}));

} // namespace
