#include "providers/file_panel/workspace_file_entry.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

struct EntryJsonCase {
    const char *json;
    const char *name;
    const char *path;
    bool directory;
    qint64 size;
    bool hasTime;
};

class WorkspaceEntryLeniency : public ::testing::TestWithParam<EntryJsonCase> {};

TEST_P(WorkspaceEntryLeniency, ReadsWhatWorkersSendWithoutThrowing)
{
    const EntryJsonCase &row = GetParam();
    const WorkspaceFileEntry entry = WorkspaceFileEntry::fromJson(Json::parse(row.json));
    EXPECT_EQ(entry.name, QString::fromUtf8(row.name));
    EXPECT_EQ(entry.path, QString::fromUtf8(row.path));
    EXPECT_EQ(entry.isDirectory, row.directory);
    EXPECT_EQ(entry.size, row.size);
    EXPECT_EQ(entry.modifiedAt.has_value(), row.hasTime);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WorkspaceEntryLeniency,
    ::testing::Values(
        EntryJsonCase{R"({"name":" a.txt ","path":"d/a.txt","is_directory":false,"size":12,"modified_at":"2026-01-02T03:04:05Z"})",
                      "a.txt", "d/a.txt", false, 12, true},
        EntryJsonCase{R"({"name":"n"})", "n", "n", false, 0, false},
        EntryJsonCase{R"({"name":"n","size":"12"})", "n", "n", false, 12, false},
        EntryJsonCase{R"({"name":"n","size":-5})", "n", "n", false, 0, false},
        EntryJsonCase{R"({"name":"n","size":3.9})", "n", "n", false, 3, false},
        EntryJsonCase{R"({"name":"n","size":"lots","modified_at":"yesterday"})", "n", "n", false, 0, false},
        EntryJsonCase{R"({"name":"n","is_directory":"true"})", "n", "n", false, 0, false},
        EntryJsonCase{R"({"name":"d","is_directory":true,"size":null})", "d", "d", true, 0, false},
        EntryJsonCase{R"({"name":7,"path":8})", "7", "8", false, 0, false},
        EntryJsonCase{R"({"path":"x"})", "", "x", false, 0, false}));

TEST(WorkspaceEntries, KeepObjectsWithNamesCapAtFiveHundredAndSortFoldersFirst)
{
    Json result = Json::object();
    result["entries"] = Json::array();
    result["entries"].push_back("not an entry");
    result["entries"].push_back(Json{{"name", "  "}});
    result["entries"].push_back(Json{{"name", "b.txt"}});
    result["entries"].push_back(Json{{"name", "Zeta"}, {"is_directory", true}});
    result["entries"].push_back(Json{{"name", "A.txt"}});
    result["entries"].push_back(Json{{"name", "alpha"}, {"is_directory", true}});
    const QList<WorkspaceFileEntry> entries = workspaceEntriesFrom(result);
    QStringList names;
    for (const WorkspaceFileEntry &entry : entries)
        names.push_back(entry.name);
    EXPECT_EQ(names, (QStringList{QStringLiteral("alpha"), QStringLiteral("Zeta"), QStringLiteral("A.txt"),
                                  QStringLiteral("b.txt")}));

    Json many = Json::object();
    many["entries"] = Json::array();
    // The files come first in the answer: the cap keeps the first 500 read,
    // not the first 500 once sorted.
    for (int i = 0; i < 700; ++i)
        many["entries"].push_back(Json{{"name", "f" + std::to_string(1000 + i)}, {"is_directory", i >= 600}});
    const QList<WorkspaceFileEntry> capped = workspaceEntriesFrom(many);
    ASSERT_EQ(capped.size(), 500);
    EXPECT_FALSE(capped.front().isDirectory);
    EXPECT_EQ(capped.back().name, QStringLiteral("f1499"));

    EXPECT_TRUE(workspaceEntriesFrom(Json::object()).isEmpty());
    EXPECT_TRUE(workspaceEntriesFrom(Json{{"entries", "x"}}).isEmpty());
}

TEST(WorkspaceEntries, WrittenFormReadsBackAndComparesEveryField)
{
    WorkspaceFileEntry entry{QStringLiteral("a"), QStringLiteral("d/a"), false, 5,
                             DateTime::parse(QStringLiteral("2026-01-02T03:04:05.123Z"))};
    EXPECT_EQ(WorkspaceFileEntry::fromJson(entry.toJson()), entry);
    WorkspaceFileEntry resized = entry;
    resized.size = 6;
    EXPECT_TRUE(sameWorkspaceFileEntries({entry}, {entry}));
    EXPECT_FALSE(sameWorkspaceFileEntries({entry}, {resized}));
    EXPECT_FALSE(sameWorkspaceFileEntries({entry}, {}));
}

} // namespace
