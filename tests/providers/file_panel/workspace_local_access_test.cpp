#include "providers/file_panel/workspace_local_access.h"

#include "core/errors.h"
#include "providers/file_panel/workspace_file_entry.h"

#include "support/temp_dir.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// A workspace "root" beside an "outside" folder, with links in the root
// pointing inward and outward.
class WorkspaceConfinement : public ::testing::Test {
protected:
    void SetUp() override
    {
        temp.write(QStringLiteral("root/docs/a.txt"), "a");
        temp.write(QStringLiteral("root/top.txt"), "t");
        temp.write(QStringLiteral("outside/secret.txt"), "s");
        root = temp.filePath(QStringLiteral("root"));
        ASSERT_TRUE(QFile::link(temp.filePath(QStringLiteral("outside")), root + QStringLiteral("/out")));
        ASSERT_TRUE(QFile::link(temp.filePath(QStringLiteral("outside/secret.txt")), root + QStringLiteral("/secret-link.txt")));
        ASSERT_TRUE(QFile::link(root + QStringLiteral("/docs"), root + QStringLiteral("/docs-link")));
        ASSERT_TRUE(QFile::link(root + QStringLiteral("/top.txt"), root + QStringLiteral("/top-link.txt")));
    }

    TempDir temp;
    QString root;
};

struct ConfinementCase {
    bool file;
    const char *relative;
    // The error text, or "" when it resolves.
    const char *failure;
};

class WorkspaceConfinementTable : public WorkspaceConfinement,
                                  public ::testing::WithParamInterface<ConfinementCase> {};

TEST_P(WorkspaceConfinementTable, ResolvesOnlyInsideTheRootWithLinksFollowed)
{
    const ConfinementCase &row = GetParam();
    const QString relative = QString::fromUtf8(row.relative);
    QString failure;
    try {
        const QString resolved = row.file ? localWorkspaceFile(root, relative) : localWorkspaceDirectory(root, relative);
        EXPECT_TRUE(resolved.startsWith(QDir(root).canonicalPath())) << resolved.toStdString();
    } catch (const FileSystemError &error) {
        failure = error.message();
    }
    EXPECT_EQ(failure, QString::fromUtf8(row.failure)) << row.relative;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WorkspaceConfinementTable,
    ::testing::Values(ConfinementCase{false, "", ""}, ConfinementCase{false, "docs", ""},
                      ConfinementCase{false, "\\docs\\", ""}, ConfinementCase{false, "docs-link", ""},
                      ConfinementCase{false, "docs/../..", "工作区路径无效"},
                      ConfinementCase{false, "./docs", "工作区路径无效"},
                      ConfinementCase{false, "missing", "工作区文件夹不存在"},
                      ConfinementCase{false, "out", "工作区路径越界"},
                      ConfinementCase{true, "docs/a.txt", ""}, ConfinementCase{true, "docs-link/a.txt", ""},
                      ConfinementCase{true, "", "工作区文件路径无效"},
                      ConfinementCase{true, "docs/../top.txt", "工作区文件路径无效"},
                      ConfinementCase{true, "docs", "工作区文件不存在"},
                      ConfinementCase{true, "nothing.txt", "工作区文件不存在"},
                      ConfinementCase{true, "top-link.txt", "工作区文件不存在"},
                      ConfinementCase{true, "secret-link.txt", "工作区文件不存在"},
                      ConfinementCase{true, "out/secret.txt", "工作区路径越界"}));

TEST_F(WorkspaceConfinement, ListingLeavesOutLinksAndTheMetadataFolder)
{
    temp.write(QStringLiteral("root/.kelvra/state.json"), "{}");
    const Json listing = localWorkspaceListing(root, QString());
    EXPECT_EQ(json::text(listing, "current_path"), QString());
    EXPECT_EQ(json::member(listing, "truncated"), nullptr);
    QStringList names;
    for (const WorkspaceFileEntry &entry : workspaceEntriesFrom(listing))
        names.push_back(entry.path);
    EXPECT_EQ(names, (QStringList{QStringLiteral("docs"), QStringLiteral("top.txt")}));

    const QList<WorkspaceFileEntry> inner = workspaceEntriesFrom(localWorkspaceListing(root, QStringLiteral("docs")));
    ASSERT_EQ(inner.size(), 1);
    EXPECT_EQ(inner.front().path, QStringLiteral("docs/a.txt"));
    EXPECT_EQ(inner.front().size, 1);
}

TEST(WorkspaceListing, AFolderOfSevenHundredListsFiveHundredFoldersFirst)
{
    TempDir temp;
    for (int i = 0; i < 600; ++i)
        temp.write(QStringLiteral("root/f%1.txt").arg(i, 3, 10, QLatin1Char('0')), QByteArray());
    for (int i = 0; i < 100; ++i)
        QDir().mkpath(temp.filePath(QStringLiteral("root/d%1").arg(i, 3, 10, QLatin1Char('0'))));
    const QList<WorkspaceFileEntry> entries =
        workspaceEntriesFrom(localWorkspaceListing(temp.filePath(QStringLiteral("root")), QString()));
    ASSERT_EQ(entries.size(), 500);
    bool filesBegun = false;
    for (const WorkspaceFileEntry &entry : entries) {
        if (!entry.isDirectory)
            filesBegun = true;
        EXPECT_FALSE(filesBegun && entry.isDirectory) << "a folder after the files";
    }
}

} // namespace
