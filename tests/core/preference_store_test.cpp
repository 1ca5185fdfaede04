/*
 * Tests the preference stores, which hold typed values by key, in memory alone or also in a JSON
 * file. The file tests write through one store and then look from outside: with a second store on
 * the same path, by reading the raw JSON, or by listing the folder. Failures are covered as well:
 * a change that cannot be stored returns false and leaves memory as it was, and an unreadable JSON
 * file is moved aside before the store starts empty. Stores on one path see each other's changes
 * after reload().
 */
#include "core/json.h"
#include "core/preference_store.h"
#include "core/virtual_clock.h"

#include "support/captured_warnings.h"
#include "support/temp_dir.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>

namespace {

// Gives null when the file cannot be opened or parsed, so the caller's comparison fails and
// nothing is thrown here.
Json readJsonFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Json();
    return json::parse(file.readAll()).value_or(Json());
}

// The empty element in the middle must survive storing; dropping it would shorten the list.
const QStringList kList{QStringLiteral("a"), QString(), QStringLiteral("Grüße ✓")};

} // namespace

TEST(PreferenceStoreTest, TypedValuesRoundTripThroughTheFile)
{
    TempDir dir;
    const QString path = dir.filePath(QStringLiteral("config/preferences.json"));
    {
        // The inner scope ends this store, so what reread finds below can come from the file
        // alone.
        FilePreferenceStore store(path);
        EXPECT_TRUE(store.keys().isEmpty()); // a missing file is an empty store
        EXPECT_TRUE(store.setString(QStringLiteral("text"), QStringLiteral("Grüße ✓ \"quoted\"")));
        EXPECT_TRUE(store.setString(QStringLiteral("text.empty"), QString()));
        // 2^63 - 1 has no exact double, so this value would change if integers passed through a
        // real on the way.
        EXPECT_TRUE(store.setInteger(QStringLiteral("int.max"), std::numeric_limits<qint64>::max()));
        EXPECT_TRUE(store.setInteger(QStringLiteral("int.min"), std::numeric_limits<qint64>::min()));
        EXPECT_TRUE(store.setBoolean(QStringLiteral("flag"), false));
        EXPECT_TRUE(store.setStringList(QStringLiteral("list"), kList));
        EXPECT_TRUE(store.setStringList(QStringLiteral("list.empty"), {}));
        // A key written again with another type takes the new type.
        EXPECT_TRUE(store.setInteger(QStringLiteral("changed"), 1));
        EXPECT_TRUE(store.setBoolean(QStringLiteral("changed"), true));
    }

    FilePreferenceStore reread(path);
    EXPECT_EQ(reread.string(QStringLiteral("text")), QStringLiteral("Grüße ✓ \"quoted\""));
    // The reader returns an optional, and an empty optional does not equal QString(). This
    // therefore checks that an empty string counts as stored, as the next checks do for false and
    // the empty list.
    EXPECT_EQ(reread.string(QStringLiteral("text.empty")), QString());
    EXPECT_EQ(reread.integer(QStringLiteral("int.max")), std::numeric_limits<qint64>::max());
    EXPECT_EQ(reread.integer(QStringLiteral("int.min")), std::numeric_limits<qint64>::min());
    EXPECT_EQ(reread.boolean(QStringLiteral("flag")), false);
    EXPECT_EQ(reread.stringList(QStringLiteral("list")), kList);
    EXPECT_EQ(reread.stringList(QStringLiteral("list.empty")), QStringList());
    EXPECT_EQ(reread.boolean(QStringLiteral("changed")), true);
    // Eight, because "changed" was written twice but is one key.
    EXPECT_EQ(reread.keys().size(), 8);

    // The file is one object of plain JSON types, readable by anything else.
    const Json file = readJsonFile(path);
    ASSERT_TRUE(file.is_object());
    EXPECT_TRUE(file["text"].is_string());
    EXPECT_TRUE(file["int.max"].is_number_integer());
    EXPECT_TRUE(file["flag"].is_boolean());
    EXPECT_EQ(file["list"], Json::parse(R"(["a","","Grüße ✓"])"));
    // Hidden files are listed too, so a temporary file left behind by a write would show up here.
    EXPECT_EQ(QDir(dir.filePath(QStringLiteral("config"))).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("preferences.json")});
}

TEST(PreferenceStoreTest, ReadersTellAbsentFromAnotherType)
{
    MemoryPreferenceStore store;
    ASSERT_TRUE(store.setString(QStringLiteral("s"), QStringLiteral("1")));
    ASSERT_TRUE(store.setInteger(QStringLiteral("i"), 1));
    ASSERT_TRUE(store.setBoolean(QStringLiteral("b"), true));
    ASSERT_TRUE(store.setStringList(QStringLiteral("l"), {QStringLiteral("1")}));

    // Each row is a key and the one reader that may give a value for it.
    const QStringList keys{QStringLiteral("s"), QStringLiteral("i"), QStringLiteral("b"), QStringLiteral("l"),
                           QStringLiteral("absent")};
    // The row number names the reader that may answer: 0 string, 1 integer, 2 boolean, 3 list, and
    // 4 is the absent key. The stored values resemble each other, "1", 1, true and ["1"], so a
    // reader that converted between types would answer in a wrong row.
    for (int row = 0; row < keys.size(); ++row) {
        const QString &key = keys[row];
        SCOPED_TRACE(key.toStdString());
        EXPECT_EQ(store.contains(key), row < 4);
        EXPECT_EQ(store.string(key).has_value(), row == 0);
        EXPECT_EQ(store.integer(key).has_value(), row == 1);
        EXPECT_EQ(store.boolean(key).has_value(), row == 2);
        EXPECT_EQ(store.stringList(key).has_value(), row == 3);
    }
}

TEST(PreferenceStoreTest, LoadingSkipsMembersOfOtherTypes)
{
    TempDir dir;
    // 3.0 has no fraction and loads as an integer. 1.5 has one, and 18446744073709551615 is beyond
    // qint64, so both are skipped, as are null and the nested object.
    const QString path = dir.write(QStringLiteral("preferences.json"), R"({
        "text": "x", "int": -5, "whole": 3.0, "flag": true, "list": ["a", 1, null, "b"],
        "real": 1.5, "huge": 18446744073709551615, "null": null, "object": {"a": 1}
    })");
    FilePreferenceStore store(path);
    EXPECT_EQ(store.keys(),
              (QStringList{QStringLiteral("flag"), QStringLiteral("int"), QStringLiteral("list"), QStringLiteral("text"),
                           QStringLiteral("whole")}));
    EXPECT_EQ(store.string(QStringLiteral("text")), QStringLiteral("x"));
    EXPECT_EQ(store.integer(QStringLiteral("int")), -5);
    EXPECT_EQ(store.integer(QStringLiteral("whole")), 3);
    EXPECT_EQ(store.boolean(QStringLiteral("flag")), true);
    // Inside a list the skipping goes by element: 1 and null are dropped and the strings around
    // them stay.
    EXPECT_EQ(store.stringList(QStringLiteral("list")), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    // A readable object is not corrupt: nothing is moved aside.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("preferences.json")});
}

TEST(PreferenceStoreTest, PrefixScansAndRemovals)
{
    TempDir dir;
    const QString path = dir.filePath(QStringLiteral("preferences.json"));
    FilePreferenceStore store(path);
    // "session" and "sessions.x" begin like the prefix "session." but do not contain it, so
    // neither the scan nor the removal below may touch them.
    for (const char *key : {"session.b.model", "session.a.model", "session.a.effort", "session", "sessions.x", "z"})
        ASSERT_TRUE(store.setInteger(QString::fromUtf8(key), 1));

    EXPECT_EQ(store.keys(QStringLiteral("session.")),
              (QStringList{QStringLiteral("session.a.effort"), QStringLiteral("session.a.model"),
                           QStringLiteral("session.b.model")}));
    EXPECT_EQ(store.keys(QStringLiteral("session.a.")).size(), 2);
    EXPECT_EQ(store.keys(QStringLiteral("nothing")), QStringList());
    EXPECT_EQ(store.keys().size(), 6);
    EXPECT_EQ(store.keys().first(), QStringLiteral("session")); // sorted

    EXPECT_TRUE(store.removeWithPrefix(QStringLiteral("session.")));
    EXPECT_TRUE(store.removeWithPrefix(QStringLiteral("nothing"))); // nothing to remove
    EXPECT_TRUE(store.remove(QStringLiteral("z")));
    EXPECT_TRUE(store.remove(QStringLiteral("z"))); // already gone
    const QStringList left{QStringLiteral("session"), QStringLiteral("sessions.x")};
    EXPECT_EQ(store.keys(), left);
    // A new store on the path shows that the removals reached the file and not just memory.
    EXPECT_EQ(FilePreferenceStore(path).keys(), left);
}

// A store whose backing storage fails, and how to make it fail.
struct FailingStoreCase {
    const char *name;
    std::function<std::unique_ptr<PreferenceStore>(const TempDir &)> open;
    // Runs after some writes have succeeded, so there are stored values that the failing writes
    // must leave alone.
    std::function<void(const TempDir &, PreferenceStore &)> breakStorage;
};

// Lets gtest show the row by its name; the std::function members have no readable form.
void PrintTo(const FailingStoreCase &row, std::ostream *out)
{
    *out << row.name;
}

class PreferenceStoreFailingPersist : public ::testing::TestWithParam<FailingStoreCase> {};

TEST_P(PreferenceStoreFailingPersist, WritesReportFalseAndMemoryStaysAsStored)
{
    TempDir dir;
    std::unique_ptr<PreferenceStore> store = GetParam().open(dir);
    // Must succeed while storage still works: the checks at the end look for these two entries.
    ASSERT_TRUE(store->setString(QStringLiteral("keep"), QStringLiteral("old")));
    ASSERT_TRUE(store->setStringList(QStringLiteral("list.a"), {QStringLiteral("x")}));
    GetParam().breakStorage(dir, *store);

    // Every kind of change is tried once storage is broken: replacing, adding, removing by key and
    // removing by prefix.
    EXPECT_FALSE(store->setString(QStringLiteral("keep"), QStringLiteral("new")));
    EXPECT_FALSE(store->setInteger(QStringLiteral("added"), 1));
    EXPECT_FALSE(store->setBoolean(QStringLiteral("added"), true));
    EXPECT_FALSE(store->setStringList(QStringLiteral("added"), {}));
    EXPECT_FALSE(store->remove(QStringLiteral("keep")));
    EXPECT_FALSE(store->removeWithPrefix(QStringLiteral("list.")));
    EXPECT_TRUE(store->remove(QStringLiteral("missing"))); // nothing needed storing

    // The new key must not have appeared and the removed ones must not have gone, so what memory
    // shows still agrees with what was last stored.
    EXPECT_EQ(store->keys(), (QStringList{QStringLiteral("keep"), QStringLiteral("list.a")}));
    EXPECT_EQ(store->string(QStringLiteral("keep")), QStringLiteral("old"));
    EXPECT_FALSE(store->contains(QStringLiteral("added")));
}

INSTANTIATE_TEST_SUITE_P(
    Stores, PreferenceStoreFailingPersist,
    ::testing::Values(
        FailingStoreCase{"MemoryStoreSetToFail",
                         [](const TempDir &) { return std::make_unique<MemoryPreferenceStore>(); },
                         [](const TempDir &, PreferenceStore &store) {
                             // The cast holds because the open function of this same row made the
                             // store.
                             static_cast<MemoryPreferenceStore &>(store).setFailWrites(true);
                         }},
        FailingStoreCase{"FileReplacedByAFolder",
                         [](const TempDir &dir) {
                             return std::make_unique<FilePreferenceStore>(dir.filePath(QStringLiteral("p.json")));
                         },
                         [](const TempDir &dir, PreferenceStore &) {
                             // The atomic rename cannot replace a folder.
                             QFile::remove(dir.filePath(QStringLiteral("p.json")));
                             // Writing a file below p.json turns that name into a folder with
                             // something in it. The plain file has to be removed first, since both
                             // cannot have the same name.
                             dir.write(QStringLiteral("p.json/inside"), "x");
                         }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(PreferenceStoreTest, WritesWorkAgainOnceStorageRecovers)
{
    TempDir dir;
    const QString path = dir.filePath(QStringLiteral("p.json"));
    dir.write(QStringLiteral("p.json/inside"), "x");
    FilePreferenceStore store(path); // a folder cannot be read: writes are refused
    EXPECT_FALSE(store.setInteger(QStringLiteral("a"), 1));
    // The refused write must not have cleared the folder to make room for its file.
    EXPECT_TRUE(dir.exists(QStringLiteral("p.json/inside")));

    QDir(path).removeRecursively();
    // Nothing exists at the path any more, which counts as an empty store and not as a failure, so
    // writing is possible again.
    EXPECT_TRUE(store.reload());
    EXPECT_TRUE(store.setInteger(QStringLiteral("a"), 1));
    EXPECT_EQ(readJsonFile(path), Json::parse(R"({"a":1})"));

    MemoryPreferenceStore memory;
    memory.setFailWrites(true);
    EXPECT_FALSE(memory.setInteger(QStringLiteral("a"), 1));
    // Here clearing the switch is enough, with no reload first. The reload that follows succeeds
    // and keeps the stored value.
    memory.setFailWrites(false);
    EXPECT_TRUE(memory.setInteger(QStringLiteral("a"), 1));
    EXPECT_TRUE(memory.reload());
    EXPECT_EQ(memory.integer(QStringLiteral("a")), 1);
}

// The parameter is the raw content of the file the store finds.
class PreferenceStoreCorruptFile : public ::testing::TestWithParam<const char *> {};

TEST_P(PreferenceStoreCorruptFile, IsMovedAsideBeforeTheStoreStartsEmpty)
{
    TempDir dir;
    VirtualClock clock; // 2026-01-01T00:00:00Z
    const QByteArray content(GetParam());
    const QString path = dir.write(QStringLiteral("preferences.json"), content);
    // The name is made from the file's own name and the clock's UTC time. The virtual clock stands
    // still, so the test can know it in advance.
    const QString aside = QStringLiteral("preferences.json.corrupt-20260101T000000Z");

    // Must exist before the store does, because the file is loaded, and the warning given, in the
    // store's constructor.
    CapturedWarnings warnings;
    FilePreferenceStore store(path, clock);
    EXPECT_TRUE(store.keys().isEmpty());
    EXPECT_TRUE(dir.exists(aside));
    EXPECT_EQ(dir.read(aside), content);
    EXPECT_TRUE(warnings.text().contains(path));
    // The warning names the file but must not quote what is in it, since preferences can hold
    // secrets. Each non-empty content below includes this marker text.
    EXPECT_FALSE(warnings.text().contains(QStringLiteral("private-value")));

    // The next write starts a new file; the old content stays where it was put.
    EXPECT_TRUE(store.setBoolean(QStringLiteral("fresh"), true));
    EXPECT_EQ(readJsonFile(path), Json::parse(R"({"fresh":true})"));
    EXPECT_EQ(dir.read(aside), content);

    // A second bad file within the same second does not replace the first.
    dir.write(QStringLiteral("preferences.json"), content);
    // The clock has not moved, so the name for the moved file is already taken and "-1" is added
    // to it. Having moved the bad file aside, reload() reports success.
    EXPECT_TRUE(store.reload());
    EXPECT_TRUE(dir.exists(aside + QStringLiteral("-1")));
    EXPECT_EQ(dir.read(aside + QStringLiteral("-1")), content);
    EXPECT_EQ(dir.read(aside), content);
    EXPECT_TRUE(store.keys().isEmpty());
}

// Valid JSON counts as corrupt too when it is not an object, as with the array and the lone
// string. An empty file is also moved aside, unlike a missing one, which is simply an empty store.
INSTANTIATE_TEST_SUITE_P(Contents, PreferenceStoreCorruptFile,
                         ::testing::Values("{\"token\": \"private-value\"", // cut short
                                           "[\"private-value\"]", "\"private-value\"", "", "private-value",
                                           "{\"token\": \"private-value\xff\"}")); // invalid UTF-8

TEST(PreferenceStoreTest, ReloadSeesWhatAnotherStoreWrote)
{
    TempDir dir;
    const QString path = dir.filePath(QStringLiteral("preferences.json"));
    // Both stores open before the file exists, so both start empty.
    FilePreferenceStore first(path);
    FilePreferenceStore second(path);

    ASSERT_TRUE(first.setString(QStringLiteral("a"), QStringLiteral("1")));
    ASSERT_TRUE(first.setInteger(QStringLiteral("b"), 2));
    EXPECT_FALSE(second.contains(QStringLiteral("a"))); // memory, until reloaded
    EXPECT_TRUE(second.reload());
    EXPECT_EQ(second.string(QStringLiteral("a")), QStringLiteral("1"));

    ASSERT_TRUE(second.remove(QStringLiteral("a")));
    EXPECT_TRUE(first.reload());
    // second had read "b" before it removed "a", and its write kept it.
    EXPECT_EQ(first.keys(), QStringList{QStringLiteral("b")});

    QFile::remove(path);
    // A file that has gone is no error: the reload succeeds and drops the values still held in
    // memory.
    EXPECT_TRUE(first.reload());
    EXPECT_TRUE(first.keys().isEmpty());
}
