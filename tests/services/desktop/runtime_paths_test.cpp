/*
 * Pins how the data folder, the Codex runtime root and the program folder are derived. The table
 * rows pass an explicit environment and path style, so Windows and POSIX rules are both checked on
 * whatever host runs the tests, without touching the real environment. The last test goes through
 * the process environment instead: it overrides XDG_DATA_HOME and so needs a host on which that
 * variable is consulted.
 */
#include "services/desktop/runtime_paths.h"

#include "support/environment_override.h"
#include "support/temp_dir.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

namespace {

// One row holds the inputs and both expected paths. The two paths are written out in full, so a
// change in either function shows up by itself.
struct DataDirCase {
    const char *name;
    PathStyle style;
    EnvironmentMap environment;
    const char *dataDir;
    const char *codexRuntimeRoot;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name for a failing case
// instead of the bytes of the struct.
void PrintTo(const DataDirCase &c, std::ostream *out)
{
    *out << c.name;
}

// The map is not told the path style, so ignoring the case of Windows names is left to the
// functions under test.
EnvironmentMap env(std::initializer_list<std::pair<const char *, const char *>> entries)
{
    EnvironmentMap map;
    for (const auto &[name, value] : entries)
        map.insert(QString::fromUtf8(name), QString::fromUtf8(value));
    return map;
}

} // namespace

class RuntimePathsDataDir : public ::testing::TestWithParam<DataDirCase> {};

TEST_P(RuntimePathsDataDir, FollowsTheEnvironment)
{
    const DataDirCase &c = GetParam();
    EXPECT_EQ(RuntimePaths::dataDirFor(c.environment, c.style), QString::fromUtf8(c.dataDir));
    EXPECT_EQ(RuntimePaths::codexRuntimeRootFor(c.environment, c.style), QString::fromUtf8(c.codexRuntimeRoot));
}

INSTANTIATE_TEST_SUITE_P(Cases, RuntimePathsDataDir, ::testing::Values(
    DataDirCase{"windows_local_app_data", PathStyle::windows,
                env({{"LOCALAPPDATA", "C:\\Users\\a\\AppData\\Local"}, {"USERPROFILE", "C:\\Users\\b"}}),
                "C:\\Users\\a\\AppData\\Local\\Kelvra", "C:\\Users\\a\\AppData\\Local\\Kelvra\\Runtime\\Codex"},
    DataDirCase{"windows_name_case_ignored", PathStyle::windows, env({{"LocalAppData", "D:\\L"}}),
                "D:\\L\\Kelvra", "D:\\L\\Kelvra\\Runtime\\Codex"},
    DataDirCase{"windows_profile_when_unset", PathStyle::windows, env({{"USERPROFILE", "C:\\Users\\a"}}),
                "C:\\Users\\a\\AppData\\Local\\Kelvra", "C:\\Users\\a\\AppData\\Local\\Kelvra\\Runtime\\Codex"},
    DataDirCase{"windows_empty_counts_as_unset", PathStyle::windows,
                env({{"LOCALAPPDATA", ""}, {"USERPROFILE", "C:\\Users\\a"}}),
                "C:\\Users\\a\\AppData\\Local\\Kelvra", "C:\\Users\\a\\AppData\\Local\\Kelvra\\Runtime\\Codex"},
    DataDirCase{"windows_not_normalised", PathStyle::windows, env({{"LOCALAPPDATA", "C:\\x\\"}}),
                "C:\\x\\\\Kelvra", "C:\\x\\\\Kelvra\\Runtime\\Codex"},
    DataDirCase{"windows_nothing_known", PathStyle::windows, env({{"TEMP", "C:\\Temp"}}),
                "C:\\Temp\\Kelvra", "C:\\Temp\\Kelvra\\Runtime\\Codex"},
    DataDirCase{"windows_empty_environment", PathStyle::windows, env({}),
                "C:\\Windows\\Temp\\Kelvra", "C:\\Windows\\Temp\\Kelvra\\Runtime\\Codex"},
    DataDirCase{"posix_xdg_data_home", PathStyle::posix, env({{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/a"}}),
                "/data/Kelvra", "/data/Kelvra/Runtime/Codex"},
    DataDirCase{"posix_names_are_case_sensitive", PathStyle::posix,
                env({{"xdg_data_home", "/data"}, {"HOME", "/home/a"}}),
                "/home/a/.local/share/Kelvra", "/home/a/.local/share/Kelvra/Runtime/Codex"},
    DataDirCase{"posix_empty_counts_as_unset", PathStyle::posix, env({{"XDG_DATA_HOME", ""}, {"HOME", "/home/a"}}),
                "/home/a/.local/share/Kelvra", "/home/a/.local/share/Kelvra/Runtime/Codex"},
    DataDirCase{"posix_relative_is_ignored", PathStyle::posix, env({{"XDG_DATA_HOME", "data"}, {"HOME", "/home/a"}}),
                "/home/a/.local/share/Kelvra", "/home/a/.local/share/Kelvra/Runtime/Codex"},
    DataDirCase{"posix_nothing_known", PathStyle::posix, env({}), "/tmp/Kelvra", "/tmp/Kelvra/Runtime/Codex"}));

TEST(RuntimePathsTest, AppDirCutsTheProgramPathAtItsLastSeparator)
{
    // A root keeps its separator. Cutting C:\tovira.exe before the backslash would leave C:, which
    // Windows reads as the current folder of that drive, and cutting /tovira would leave an empty
    // text.
    const struct {
        const char *program;
        PathStyle style;
        const char *expected;
    } cases[] = {
        {"C:\\Program Files\\Tovira\\tovira.exe", PathStyle::windows, "C:\\Program Files\\Tovira"},
        {"C:\\tovira.exe", PathStyle::windows, "C:\\"},
        {"C:\\", PathStyle::windows, "C:\\"},
        {"/opt/tovira/bin/tovira", PathStyle::posix, "/opt/tovira/bin"},
        {"/tovira", PathStyle::posix, "/"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(RuntimePaths::appDirFor(QString::fromUtf8(c.program), c.style), QString::fromUtf8(c.expected))
            << c.program;
    }
    // canonicalPath resolves symbolic links, so a program started through a link is placed in the
    // folder of its real file.
    EXPECT_EQ(RuntimePaths::appDir(), QFileInfo(QCoreApplication::applicationFilePath()).canonicalPath());
}

TEST(RuntimePathsTest, EnsureDataDirCreatesTheFolderAndNeverFails)
{
    TempDir dir;
    {
        const EnvironmentOverride data("XDG_DATA_HOME", dir.filePath(QStringLiteral("share")).toUtf8());
        // Neither share nor Kelvra exists yet, so the call has to make the parent folder as well.
        EXPECT_EQ(RuntimePaths::ensureDataDir(), dir.filePath(QStringLiteral("share/Kelvra")));
        EXPECT_TRUE(QFileInfo(dir.filePath(QStringLiteral("share/Kelvra"))).isDir());
    }

    // A file stands where a parent folder should be: the folder cannot be
    // made, and the path is still returned.
    dir.write(QStringLiteral("blocked"), "x");
    const EnvironmentOverride data("XDG_DATA_HOME", dir.filePath(QStringLiteral("blocked/share")).toUtf8());
    EXPECT_EQ(RuntimePaths::ensureDataDir(), dir.filePath(QStringLiteral("blocked/share/Kelvra")));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("blocked/share/Kelvra"))));
}
