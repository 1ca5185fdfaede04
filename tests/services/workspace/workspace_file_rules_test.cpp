/*
 * Runs the workspace file rules against real files and symbolic links in a temporary folder, and
 * runs the path and name checks over tables of strings. A refused call raises an AppError, which
 * wfFailure turns into its message, so the expected texts are compared word for word and an empty
 * one means that the call returned. Deleting takes two steps: workspaceDeleteTargets checks the
 * relative paths, and its result goes to moveWorkspaceEntriesToTrash, whose task the test waits
 * for.
 */
#include "services/workspace/workspace_file_rules.h"

#include "core/errors.h"
#include "core/virtual_clock.h"

#include "support/event_loop.h"
#include "support/temp_dir.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

QString wfText(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

// The message a call raised, or "" when it returned.
template<typename Call>
QString wfFailure(Call call)
{
    // Only AppError is caught, so an exception of an unrelated type leaves the helper and fails
    // the test instead of passing for a refusal.
    try {
        call();
    } catch (const AppError &error) {
        return error.message();
    }
    return {};
}

struct WorkspacePathCase {
    const char *given;
    const char *normal;  // when accepted
    const char *failure; // "" when accepted
};

class WorkspacePaths : public ::testing::TestWithParam<WorkspacePathCase> {};

TEST_P(WorkspacePaths, AreNormalisedOrRefused)
{
    const WorkspacePathCase c = GetParam();
    QString normal;
    const QString failure = wfFailure([&] { normal = workspaceRelativePath(wfText(c.given)); });
    EXPECT_EQ(failure, wfText(c.failure));
    if (failure.isEmpty()) {
        // Compared only after success, because a refused call leaves normal unset.
        EXPECT_EQ(normal, wfText(c.normal));
    }
}

// Outer blanks are trimmed and backslashes become slashes, but "a//b", "a/" and "a/./b" are
// refused, not tidied up. A dot is accepted only as the whole path, where it means the root and
// becomes "". The last row is a well-formed path that fails with the name message, so the parts of
// a path must pass the entry name rule too.
INSTANTIATE_TEST_SUITE_P(
    Table, WorkspacePaths,
    ::testing::Values(WorkspacePathCase{"", "", ""}, WorkspacePathCase{" . ", "", ""},
                      WorkspacePathCase{"sub\\dir", "sub/dir", ""}, WorkspacePathCase{" a/b ", "a/b", ""},
                      WorkspacePathCase{"/a", "", "工作区路径无效"}, WorkspacePathCase{"a//b", "", "工作区路径无效"},
                      WorkspacePathCase{"a/", "", "工作区路径无效"}, WorkspacePathCase{"C:/x", "", "工作区路径无效"},
                      WorkspacePathCase{"../x", "", "工作区路径无效"},
                      WorkspacePathCase{"a/./b", "", "工作区路径无效"},
                      WorkspacePathCase{"a/nul.txt", "", "文件或文件夹名称无效"}));

struct EntryNameCase {
    const char *given;
    bool accepted;
};

class EntryNames : public ::testing::TestWithParam<EntryNameCase> {};

TEST_P(EntryNames, RefuseDevicesTrailingDotsBlanksAndReservedCharacters)
{
    const QString failure = wfFailure([&] { workspaceEntryName(wfText(GetParam().given)); });
    EXPECT_EQ(failure, GetParam().accepted ? QString() : wfText("文件或文件夹名称无效")) << GetParam().given;
}

// A device name counts in either case and with an extension, as in CON.txt, but not as the start
// of a longer word: console.txt passes. com0 passes while lpt9 is refused. Outer blanks are
// accepted as long as something else remains, so " spaced " passes and "   " does not.
INSTANTIATE_TEST_SUITE_P(Table, EntryNames,
                         ::testing::Values(EntryNameCase{"notes.txt", true}, EntryNameCase{" spaced ", true},
                                           EntryNameCase{"console.txt", true}, EntryNameCase{"com0", true},
                                           EntryNameCase{"CON.txt", false}, EntryNameCase{"lpt9", false},
                                           EntryNameCase{"name.", false}, EntryNameCase{"   ", false},
                                           EntryNameCase{"..", false}, EntryNameCase{"a?b", false},
                                           EntryNameCase{"a|b", false}, EntryNameCase{"tab\there", false}));

class WorkspaceFolderTest : public ::testing::Test {
protected:
    // The root is a subfolder of the temporary folder, so that a test can put files beside it that
    // are outside the workspace.
    QString root() const { return dir.filePath(QStringLiteral("ws")); }
    QString at(const char *relative) const { return root() + QLatin1Char('/') + wfText(relative); }
    void file(const char *relative, const QByteArray &content = "x") const
    {
        // Tests write nested paths such as sub/dir/one.txt without making the folders first, so
        // they depend on write creating the parents.
        dir.write(QStringLiteral("ws/") + wfText(relative), content);
    }
    void folder(const char *relative) const { QDir().mkpath(at(relative)); }

    static QStringList names(const Json &listing)
    {
        // Keeps the order of the listing, so comparing the result checks the sorting as well.
        QStringList out;
        for (const Json &entry : listing.at("entries"))
            out.append(QString::fromStdString(entry.at("name").get<std::string>()));
        return out;
    }

    TempDir dir;
};

TEST_F(WorkspaceFolderTest, ListingHidesMetadataAndLinksAndSortsFoldersFirst)
{
    file("b.txt", "12345");
    file("A.txt");
    folder("zeta");
    // The listing hides .kelvra in exactly this spelling, so .KELVRA is expected to show. Where
    // the file system ignores case, both calls name one folder, stored as .KELVRA, and the
    // expected list still holds.
    folder(".KELVRA");
    folder(".kelvra/inbox");
    file(".hidden");
    ASSERT_TRUE(QFile::link(at("b.txt"), at("link.txt")));
    ASSERT_TRUE(QFile::link(at("zeta"), at("linkdir")));

    const Json listing = workspaceListingOf(root(), QString());
    EXPECT_EQ(names(listing), (QStringList{QStringLiteral(".KELVRA"), QStringLiteral("zeta"), QStringLiteral(".hidden"),
                                           QStringLiteral("A.txt"), QStringLiteral("b.txt")}));
    EXPECT_EQ(listing.at("root_name"), "ws");
    EXPECT_EQ(listing.at("current_path"), "");
    EXPECT_EQ(listing.at("truncated"), false);
    // Entry 4 is b.txt, the last of the five, and entry 1 is the folder zeta, whose size is
    // reported as 0.
    const Json &b = listing.at("entries").at(4);
    EXPECT_EQ(b.at("path"), "b.txt");
    EXPECT_EQ(b.at("size"), 5);
    EXPECT_EQ(listing.at("entries").at(1).at("size"), 0);
    EXPECT_TRUE(QString::fromStdString(b.at("modified_at").get<std::string>()).endsWith(QLatin1Char('Z')));
    std::vector<std::string> keys;
    for (auto it = b.begin(); it != b.end(); ++it)
        keys.push_back(it.key());
    // The expected order is not alphabetical, so this holds only while Json keeps insertion order,
    // which nlohmann's default object type does not.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "is_directory", "size", "modified_at"}));
}

TEST_F(WorkspaceFolderTest, ASubfolderListingCarriesItsPath)
{
    file("sub/dir/one.txt");
    const Json listing = workspaceListingOf(root(), workspaceRelativePath(QStringLiteral("sub\\dir")));
    EXPECT_EQ(listing.at("current_path"), "sub/dir");
    // An entry's path starts at the workspace root, not at the listed folder.
    EXPECT_EQ(listing.at("entries").at(0).at("path"), "sub/dir/one.txt");
}

TEST_F(WorkspaceFolderTest, ListingStopsAtFiveHundredAndSaysSoEvenAtExactlyFiveHundred)
{
    // Above, at and below the limit. With exactly 500 entries nothing is left out, yet truncated
    // is true: it tells that the limit was reached, not that more exists.
    for (const int count : {600, 500, 499}) {
        SCOPED_TRACE(count);
        const QString name = QStringLiteral("f%1").arg(count);
        // Every seventh entry is a folder, made by writing a file x inside it: 0 gives d0/x, 1
        // gives f1. Folders and files are thus created interleaved, and the order seen below must
        // come from the listing.
        for (int i = 0; i < count; ++i)
            dir.write(QStringLiteral("ws/%1/%2%3").arg(name).arg(i % 7 == 0 ? QStringLiteral("d") : QStringLiteral("f")).arg(i) +
                          (i % 7 == 0 ? QStringLiteral("/x") : QString()),
                      "x");
        const Json listing = workspaceListingOf(root(), name);
        EXPECT_EQ(listing.at("entries").size(), std::size_t(std::min(count, 500)));
        EXPECT_EQ(listing.at("truncated"), count >= 500);
        bool seenFile = false;
        for (const Json &entry : listing.at("entries")) {
            if (!entry.at("is_directory").get<bool>())
                seenFile = true;
            else
                EXPECT_FALSE(seenFile) << "a folder after a file";
        }
    }
}

TEST_F(WorkspaceFolderTest, FoldersAndFilesResolveOnlyInsideTheRoot)
{
    file("plain.txt");
    folder("sub");
    dir.write(QStringLiteral("outside/secret.txt"), "s");
    // The link lies inside the root but leads out of it, so a check on the path's text alone would
    // let it through.
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("outside")), at("escape")));
    ASSERT_TRUE(QFile::link(at("plain.txt"), at("alias.txt")));

    EXPECT_EQ(wfFailure([&] { workspaceDirectory(root(), QStringLiteral("gone")); }), wfText("工作区文件夹不存在"));
    EXPECT_EQ(wfFailure([&] { workspaceDirectory(root(), QStringLiteral("escape")); }), wfText("工作区路径越界"));
    EXPECT_EQ(wfFailure([&] { workspaceFile(root(), QStringLiteral("escape/secret.txt")); }),
              wfText("工作区路径越界"));
    // The link's target is inside the root, yet the link itself is refused, with the same message
    // as a missing file.
    EXPECT_EQ(wfFailure([&] { workspaceFile(root(), QStringLiteral("alias.txt")); }), wfText("工作区文件不存在"));
    EXPECT_EQ(wfFailure([&] { workspaceFile(root(), QStringLiteral("sub")); }), wfText("工作区文件不存在"));
    // The result is the canonical path, which can differ from at() when the temporary folder is
    // itself reached through a link.
    EXPECT_EQ(workspaceFile(root(), QStringLiteral("plain.txt")), QFileInfo(at("plain.txt")).canonicalFilePath());
}

TEST_F(WorkspaceFolderTest, CreationRefusesBadNamesAndTakenNames)
{
    folder("sub");
    createWorkspaceEntry(root(), QStringLiteral("sub"), QStringLiteral(" new.txt "), false);
    createWorkspaceEntry(root(), QString(), QStringLiteral("made"), true);
    EXPECT_TRUE(QFileInfo(at("sub/new.txt")).isFile());
    EXPECT_TRUE(QFileInfo(at("made")).isDir());

    // QFileInfo::exists follows links and returns false for this one, so the name is found taken
    // only if the link itself is looked at.
    ASSERT_TRUE(QFile::link(at("nowhere"), at("dangling")));
    const QString taken = wfText("同名文件或文件夹已存在");
    // A file is asked for where a folder has the name: the kind does not matter.
    EXPECT_EQ(wfFailure([&] { createWorkspaceEntry(root(), QString(), QStringLiteral("sub"), false); }), taken);
    EXPECT_EQ(wfFailure([&] { createWorkspaceEntry(root(), QString(), QStringLiteral("dangling"), true); }), taken);
    EXPECT_EQ(wfFailure([&] { createWorkspaceEntry(root(), QString(), QStringLiteral("CON.txt"), false); }),
              wfText("文件或文件夹名称无效"));
    // The metadata folder's name, made by hand: every later delete would
    // fail for want of the folder.
    for (const bool folderEntry : {false, true}) {
        // Refused after trimming and in any case, unlike in the listing, which hides one spelling.
        EXPECT_EQ(wfFailure([&] { createWorkspaceEntry(root(), QString(), QStringLiteral(" .Kelvra "), folderEntry); }),
                  wfText(".kelvra 是工作区保留名称，不能使用"));
    }
    EXPECT_FALSE(QFileInfo::exists(at(".Kelvra")));
    EXPECT_EQ(wfFailure([&] { createWorkspaceEntry(root(), QStringLiteral("gone"), QStringLiteral("x"), false); }),
              wfText("工作区文件夹不存在"));
    // Nothing was created through the dangling link at its target.
    EXPECT_FALSE(QFileInfo::exists(at("nowhere")));
}

TEST_F(WorkspaceFolderTest, RenameWithoutReplacingLeavesATakenNameAlone)
{
    file("incoming.part", "new");
    file("target.txt", "theirs");
    // A plain POSIX rename would silently replace the target. The refused source stays in place,
    // and the next rename uses it.
    EXPECT_FALSE(renameWithoutReplacing(at("incoming.part"), at("target.txt")));
    EXPECT_EQ(dir.read(QStringLiteral("ws/target.txt")), "theirs");
    EXPECT_TRUE(renameWithoutReplacing(at("incoming.part"), at("fresh.txt")));
    EXPECT_EQ(dir.read(QStringLiteral("ws/fresh.txt")), "new");
    EXPECT_FALSE(QFileInfo::exists(at("incoming.part")));
}

struct DeleteRefusalCase {
    // Becomes the test's name suffix, so it must be unique and hold only letters, digits and
    // underscores.
    const char *name;
    const char *paths; // "|"-separated; "-" for no list at all
    const char *message;
};

// Takes WithParamInterface instead of TestWithParam, which would bring in a second ::testing::Test
// base.
class DeleteRefusals : public WorkspaceFolderTest, public ::testing::WithParamInterface<DeleteRefusalCase> {};

TEST_P(DeleteRefusals, CheckEveryPathBeforeAnythingMoves)
{
    file("keep.txt");
    folder(".kelvra/trash");
    dir.write(QStringLiteral("outside/o.txt"), "o");
    ASSERT_TRUE(QFile::link(at("keep.txt"), at("link.txt")));
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("outside")), at("escape")));
    // An unset list and an empty one are separate cases. SkipEmptyParts makes "" an empty list;
    // without it the split would give one empty path, which means the root.
    std::optional<QStringList> paths;
    if (std::string_view(GetParam().paths) != "-")
        paths = wfText(GetParam().paths).split(QLatin1Char('|'), Qt::SkipEmptyParts);
    EXPECT_EQ(wfFailure([&] { workspaceDeleteTargets(root(), paths); }), wfText(GetParam().message));
    EXPECT_TRUE(QFileInfo::exists(at("keep.txt")));
}

// Several rows put the valid keep.txt first, so the refusal must come from a later path. The "."
// row normalises to the root, which is refused as metadata.
INSTANTIATE_TEST_SUITE_P(
    Table, DeleteRefusals,
    ::testing::Values(DeleteRefusalCase{"no_list", "-", "Workspace delete paths are invalid"},
                      DeleteRefusalCase{"empty_list", "", "Workspace delete paths are invalid"},
                      DeleteRefusalCase{"root", "keep.txt|.", "Tovira workspace metadata cannot be deleted"},
                      DeleteRefusalCase{"the_trash", "keep.txt|.kelvra/trash",
                                        "Tovira workspace metadata cannot be deleted"},
                      DeleteRefusalCase{"metadata_any_case", ".Kelvra", "Tovira workspace metadata cannot be deleted"},
                      DeleteRefusalCase{"link", "keep.txt|link.txt", "Workspace delete target is unavailable"},
                      DeleteRefusalCase{"missing", "gone.txt", "Workspace delete target is unavailable"},
                      DeleteRefusalCase{"through_a_link", "escape/o.txt", "Workspace delete path escaped its root"},
                      DeleteRefusalCase{"bad_path", "../keep.txt", "工作区路径无效"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(WorkspaceFolderTest, ALongerListThanOneHundredIsRefused)
{
    file("keep.txt");
    // Each path is valid by itself, so only the count can refuse the list, and repeats count
    // towards it.
    const QStringList paths(101, QStringLiteral("keep.txt"));
    EXPECT_EQ(wfFailure([&] { workspaceDeleteTargets(root(), paths); }),
              wfText("Workspace delete paths are invalid"));
}

TEST_F(WorkspaceFolderTest, DeleteMovesIntoTheWorkspaceTrashAndAFolderNeedsRecursive)
{
    file("a.txt");
    file("dir/inner.txt");
    VirtualClock clock;
    SafeDeleteHistoryOptions options;
    // The options hold a bare pointer, so the clock must outlive the tasks that use it.
    options.clock = &clock;

    const QStringList both =
        workspaceDeleteTargets(root(), QStringList{QStringLiteral("a.txt"), QStringLiteral("dir")});
    // Without the recursive flag the folder refuses the whole call, so a.txt stays as well and the
    // same targets can be used again.
    EXPECT_TRUE(waitForError(moveWorkspaceEntriesToTrash(root(), both, QString(), false, options)).has_value());
    EXPECT_TRUE(QFileInfo::exists(at("a.txt")));
    EXPECT_TRUE(QFileInfo::exists(at("dir/inner.txt")));

    const Json result = waitForTask(moveWorkspaceEntriesToTrash(root(), both, QStringLiteral("tidy"), true, options));
    // Counts the targets, not the files inside them: dir is one, and inner.txt is not counted.
    EXPECT_EQ(result.at("moved"), 2);
    EXPECT_TRUE(result.at("failures").empty());
    const QString operation = QString::fromStdString(result.at("operation_id").get<std::string>());
    EXPECT_TRUE(QFileInfo::exists(at(".kelvra/trash/") + operation + QStringLiteral("/manifest.json")));
    EXPECT_FALSE(QFileInfo::exists(at("a.txt")));
}

TEST_F(WorkspaceFolderTest, AnItemThatFailsToMoveIsListedWhileTheOthersMove)
{
    file("a.txt");
    file("b.txt");
    VirtualClock clock;
    SafeDeleteHistoryOptions options;
    options.clock = &clock;
    options.rename = [](const QString &from, const QString &to) {
        // The item vanishes between the checks and its move.
        if (from.endsWith(QLatin1String("b.txt"))) {
            QFile::remove(from);
            throw FileSystemError(QStringLiteral("refused"), from);
        }
        // QFile::rename reports failure by returning false, so it is turned into an exception, the
        // form in which this hook signals a failure.
        if (!QFile::rename(from, to))
            throw FileSystemError(QStringLiteral("rename failed"), from);
    };
    // Resolved while b.txt still exists, so that the failure arises in the move and not in these
    // checks.
    const QStringList targets =
        workspaceDeleteTargets(root(), QStringList{QStringLiteral("a.txt"), QStringLiteral("b.txt")});
    const Json result = waitForTask(moveWorkspaceEntriesToTrash(root(), targets, QString(), false, options));
    EXPECT_EQ(result.at("moved"), 1);
    ASSERT_EQ(result.at("failures").size(), 1u);
    EXPECT_TRUE(QString::fromStdString(result.at("failures").at(0).get<std::string>()).contains(QLatin1String("b.txt")));
    EXPECT_FALSE(QFileInfo::exists(at("a.txt")));
}

} // namespace
