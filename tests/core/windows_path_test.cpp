/*
 * Checks WindowsPath as pure text handling: how it normalises separators, dot segments and roots,
 * and how it compares, nests, relates and joins paths. Nothing here touches a file system, so the
 * cases don't depend on the platform.
 */
#include "core/windows_path.h"

#include "support/text_fixture.h"

#include <gtest/gtest.h>

namespace {

struct NormaliseCase {
    const char *input;
    const char *normalised;
    bool absolute;
};

class WindowsPathNormalise : public ::testing::TestWithParam<NormaliseCase> {};

TEST_P(WindowsPathNormalise, ReadsRootsAndCollapsesSegments)
{
    const WindowsPath path(q(GetParam().input));
    EXPECT_EQ(path.toString(), q(GetParam().normalised));
    EXPECT_EQ(path.isAbsolute(), GetParam().absolute);
}

// A parent segment can't climb above a root, so C:\..\..\x becomes C:\x, but a relative path keeps
// those it can't resolve: ..\a\..\..\b becomes ..\..\b. The case of the drive letter is kept.
// C:foo and \rooted\x count as absolute here, and an empty path reads as a dot.
INSTANTIATE_TEST_SUITE_P(Cases, WindowsPathNormalise, ::testing::Values(
    NormaliseCase{R"(C:\proj\a.txt)", R"(C:\proj\a.txt)", true},
    NormaliseCase{"C:/proj//sub/./b", R"(C:\proj\sub\b)", true},
    NormaliseCase{R"(c:\proj\sub\..\x\)", R"(c:\proj\x)", true},
    NormaliseCase{R"(C:\..\..\x)", R"(C:\x)", true},
    NormaliseCase{"C:", "C:", true},
    NormaliseCase{"C:foo", "C:foo", true},
    NormaliseCase{R"(\\server\share\dir\..\f)", R"(\\server\share\f)", true},
    NormaliseCase{"//server/share", R"(\\server\share)", true},
    NormaliseCase{R"(\rooted\x)", R"(\rooted\x)", true},
    NormaliseCase{R"(..\a\..\..\b)", R"(..\..\b)", false},
    NormaliseCase{"./", ".", false},
    NormaliseCase{"", ".", false}));

TEST(WindowsPathTest, ComparesAndContainsWithoutCaseOnTheSameRootOnly)
{
    const WindowsPath root(q(R"(C:\Proj\Repo)"));
    EXPECT_TRUE(root == WindowsPath(q("c:/proj/repo/")));
    EXPECT_FALSE(root == WindowsPath(q(R"(D:\Proj\Repo)")));
    EXPECT_TRUE(root.contains(WindowsPath(q(R"(c:\PROJ\repo\src\main.cpp)"))));
    // Containment is strict: a path doesn't contain itself.
    EXPECT_FALSE(root.contains(root));
    // Whole segments are compared; a plain prefix test would take RepoOther for a child of Repo.
    EXPECT_FALSE(root.contains(WindowsPath(q(R"(C:\Proj\RepoOther\x)"))));
    // This path has no drive, so its root differs from C: although the segments match.
    EXPECT_FALSE(root.contains(WindowsPath(q(R"(\Proj\Repo\x)"))));
    // The prefix matches without regard to case, while the result keeps the case of the argument.
    EXPECT_EQ(root.relativePathOf(WindowsPath(q(R"(c:\proj\repo\src\Main.cpp)")), u'/'), q("src/Main.cpp"));
    // The parent segment is resolved after joining: C:\Proj\Repo, up to C:\Proj, then down to
    // Repo\y. A path with a drive of its own replaces the root instead.
    EXPECT_EQ(root.joined(WindowsPath(q(R"(..\Repo\y)"))).toString(), q(R"(C:\Proj\Repo\y)"));
    EXPECT_EQ(root.joined(WindowsPath(q(R"(D:\z)"))).toString(), q(R"(D:\z)"));
}

} // namespace
