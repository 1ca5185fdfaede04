/*
 * Drives a service that moves files and folders into a recycle area, lists what lies there and
 * puts it back, using real files under a temporary folder. A move makes one operation folder
 * holding an "items" folder and a manifest.json; listing reads those manifests back into records,
 * and a restore takes such a record and leaves a restore.json that the next listing reads. State
 * passes between service objects through the disk, so a test may use a new one for each step.
 * Hooks for renaming and deleting stand in for volume borders and refusals, and a child process
 * killed at chosen points checks what a half-done move leaves behind.
 */
#include "services/workspace/safe_delete_history_service.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/preference_store.h"
#include "core/virtual_clock.h"

#include "support/crash_point_run.h"
#include "support/event_loop.h"
#include "support/temp_dir.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>

namespace {

// Decodes as UTF-8 because many of the expected messages are Chinese literals.
QString sdText(const char *text)
{
    return QString::fromUtf8(text);
}

// Keeps the area and the work files under one temporary folder, so a test can build paths inside,
// around and beside the area from short relative names.
class SafeDeleteTest : public ::testing::Test {
protected:
    QString at(const QString &relative) const { return dir.filePath(relative); }
    QString at(const char *relative) const { return at(sdText(relative)); }
    QString root() const { return at("trash"); }

    // With no rename hook given, the option stays empty and the service uses its own rename on the
    // real files. A hook replaces that step and reports failure by throwing.
    SafeDeleteHistoryService service(std::function<void(const QString &, const QString &)> rename = {},
                                     PathStyle style = hostPathStyle()) const
    {
        SafeDeleteHistoryOptions options;
        options.folder = root();
        // The option takes a mutable clock pointer while this helper is const. The service keeps
        // using the fixture's clock, so it must not outlive the fixture.
        options.clock = const_cast<VirtualClock *>(&clock);
        options.pathStyle = style;
        options.rename = std::move(rename);
        return SafeDeleteHistoryService(std::move(options));
    }

    // Counts folders only, so a stray file in the area is left out. An area that does not exist
    // yet gives an empty list.
    QStringList operationFolders() const
    {
        return QDir(root()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    }

    // Reads the manifest from disk instead of trusting the record, so a test can compare what was
    // returned with what was written. Text that cannot be parsed becomes a null Json.
    Json manifestOf(const SafeDeleteOperationRecord &record) const
    {
        QFile file(record.manifestPath);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return json::parse(file.readAll()).value_or(Json());
    }

    // A file that cannot be opened yields a marker text and not an empty array, so a missing file
    // cannot pass for an empty one.
    static QByteArray contentOf(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    TempDir dir;
    // No test moves this clock, which is why both createdAt and restored_at are expected to be
    // exactly 2026-01-01T00:00:00.000Z.
    VirtualClock clock;
};

// Starts from the weakest source and adds a stronger one at each step, so every expectation also
// shows that the new source overrides the earlier ones.
TEST_F(SafeDeleteTest, TheAreaIsTheGivenFolderElseTheChosenOneElseTheDataFolders)
{
    MemoryPreferenceStore preferences;
    SafeDeleteHistoryOptions options;
    options.preferences = &preferences;
    options.dataFolder = [this] { return at("data"); };
    // Two blanks count as no folder given. The preference is not set yet either, so the data
    // folder is used with "trash" added to it.
    options.folder = QStringLiteral("  ");
    EXPECT_EQ(SafeDeleteHistoryService(options).resolveTrashRoot(), at("data/trash"));
    // The blanks around the stored path are trimmed on reading. The options hold a pointer to the
    // store, so a service built after this line sees the new value.
    ASSERT_TRUE(preferences.setString(QStringLiteral("general.trash_path"), " " + at("chosen") + " "));
    EXPECT_EQ(SafeDeleteHistoryService(options).resolveTrashRoot(), at("chosen"));
    // The path is cleaned as well: "given/../given" comes back as "given".
    options.folder = at("given/../given");
    EXPECT_EQ(SafeDeleteHistoryService(options).resolveTrashRoot(), at("given"));
    // Asking where the area lies must not create it.
    EXPECT_FALSE(QFileInfo::exists(at("given")));
}

// A rename that always fails as a rename across volumes does.
void trashTestCrossVolumeRename(const QString &from, const QString &)
{
    // The exception's type decides what happens next: this one makes the service copy and then
    // delete, while a plain FileSystemError leaves the source where it is.
    throw CrossVolumeRenameError(QStringLiteral("Invalid cross-device link"), from);
}

// Whether the folder lies on another file system than the test's own
// temporary folder.
bool trashTestOnAnotherFileSystem(const QString &folder)
{
    struct stat own {};
    struct stat other {};
    // A folder that cannot be examined gives false, so a system without it skips the test that
    // asks and does not fail it.
    return stat(QDir::tempPath().toUtf8().constData(), &own) == 0
           && stat(folder.toUtf8().constData(), &other) == 0 && own.st_dev != other.st_dev;
}

TEST_F(SafeDeleteTest, AFolderCarriesItsChildAndTheManifestTellsWhereEachItemCameFrom)
{
    dir.write(QStringLiteral("work/src/a.txt"), "aaaa");
    dir.write(QStringLiteral("work/src/deep/b.txt"), "bb");
    dir.write(QStringLiteral("work/note.md"), "n");
    // Four paths go in and two targets come out: the file lies inside a listed folder, the padded
    // folder path is trimmed, and the empty path is dropped. The reason is trimmed too.
    const SafeDeleteMoveResult result = waitForTask(service().moveToTrash(
        {at("work/src/a.txt"), at("work/note.md"), " " + at("work/src") + " ", ""}, QStringLiteral(" tidy "), true));

    EXPECT_TRUE(result.failures.isEmpty());
    ASSERT_EQ(result.record.targets.size(), 2);
    // An item is stored under its position in four digits followed by its own name, as in
    // "0000_src". Two items with equal names from different folders therefore never collide.
    const QString items = root() + QLatin1Char('/') + result.record.operationId + QStringLiteral("/items/");
    // Shortest first: the folder, which carries the file inside it, then
    // the note.
    EXPECT_EQ(result.record.targets[0], (SafeDeleteTargetRecord{at("work/src"), items + "0000_src", 6}));
    EXPECT_EQ(result.record.targets[1], (SafeDeleteTargetRecord{at("work/note.md"), items + "0001_note.md", 1}));
    // The folder counts "aaaa" and "bb", which is 6 bytes, and the note adds 1.
    EXPECT_EQ(result.record.totalSize(), 7);
    EXPECT_EQ(result.record.reason, QStringLiteral("tidy"));
    EXPECT_FALSE(QFileInfo::exists(at("work/src")));
    EXPECT_EQ(contentOf(items + "0000_src/deep/b.txt"), "bb");

    const Json manifest = manifestOf(result.record);
    EXPECT_EQ(manifest["operationId"], result.record.operationId.toStdString());
    EXPECT_EQ(manifest["createdAt"], "2026-01-01T00:00:00.000Z");
    EXPECT_EQ(manifest["targets"][0]["kind"], "directory");
    EXPECT_EQ(manifest["targets"][1]["kind"], "file");
    // The whole result object is compared, so a moved item must carry no error key.
    EXPECT_EQ(json::dump(manifest["targets"][0]["result"]), R"({"status":"moved"})");
    // The keys are gathered in iteration order, which pins the order in the file as well.
    // Alphabetical order would put createdAt first, so Json has to keep the order of insertion.
    std::vector<std::string> keys;
    for (auto it = manifest.begin(); it != manifest.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "operationId", "createdAt", "reason", "targets"}));

    // Listed as it was written, and restored whole.
    SafeDeleteHistoryService trash = service();
    const QList<SafeDeleteOperationRecord> listed = waitForTask(trash.loadOperations());
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed[0], result.record);
    waitForTask(trash.restore(listed[0]));
    EXPECT_EQ(contentOf(at("work/src/a.txt")), "aaaa");
    EXPECT_EQ(contentOf(at("work/note.md")), "n");
    // The flag is read from a fresh listing and so comes from the disk. An empty listing gives a
    // default record through value(0) and does not crash the test.
    EXPECT_TRUE(waitForTask(trash.loadOperations()).value(0).restored);
    // 36 characters is the length of a UUID written with hyphens and without braces.
    EXPECT_EQ(result.record.operationId.size(), 36);
}

struct TrashDedupCase {
    const char *name;
    PathStyle style;
    int targets;
};

// The fixture already derives from ::testing::Test, so only the parameter interface is added. Its
// helpers stay usable in the parameterized tests.
class CaseDeduplication : public SafeDeleteTest, public ::testing::WithParamInterface<TrashDedupCase> {};

TEST_P(CaseDeduplication, FoldsCaseOnlyByTheWindowsRule)
{
    dir.write(QStringLiteral("work/Notes.txt"), "upper");
    dir.write(QStringLiteral("work/notes.txt"), "lower");
    // The third path repeats the first exactly. The Windows rule folds all three into one target;
    // the POSIX rule drops only the exact repeat and keeps two.
    const SafeDeleteMoveResult result = waitForTask(
        service({}, GetParam().style)
            .moveToTrash({at("work/Notes.txt"), at("work/notes.txt"), at("work/Notes.txt")}, QString(), false));
    EXPECT_EQ(result.record.targets.size(), GetParam().targets);
    // The first spelling given wins.
    EXPECT_EQ(result.record.targets[0].originalPath, at("work/Notes.txt"));
}

// The case name becomes part of the test name, where GoogleTest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, CaseDeduplication,
                         ::testing::Values(TrashDedupCase{"windows", PathStyle::windows, 1},
                                           TrashDedupCase{"posix", PathStyle::posix, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

struct TrashRefusalCase {
    const char *name;
    const char *paths; // "|"-separated, relative to the test folder
    bool recursive;
    const char *message; // "{path}" stands for the first path
};

class Refusals : public SafeDeleteTest, public ::testing::WithParamInterface<TrashRefusalCase> {};

// Each refusal must end the whole call with an error, not add an entry to the failures of a call
// that goes on. All cases share the same files on disk.
TEST_P(Refusals, EndTheCallBeforeAnythingIsCreatedOrMoved)
{
    dir.write(QStringLiteral("work/file.txt"), "f");
    dir.write(QStringLiteral("work/folder/inner.txt"), "i");
    dir.write(QStringLiteral("work/linked/inner.txt"), "i");
    ASSERT_TRUE(QFile::link(at("work/file.txt"), at("work/linked/link")));
    ASSERT_TRUE(QFile::link(at("work/file.txt"), at("work/link")));
    // A named pipe is neither a regular file, a folder nor a link, and so reaches the check for
    // unsupported types.
    ASSERT_EQ(mkfifo(at("work/pipe").toUtf8().constData(), 0600), 0);
    // With "old" already in the area, finding just that folder afterwards proves that the refused
    // call made no operation folder of its own.
    dir.write(QStringLiteral("trash/old/keep.txt"), "k");

    QStringList paths;
    // Blank entries are passed on as they are, since joining one to the test folder would make it
    // a real path. " |" thus gives a blank and an empty path, and nothing is left to delete.
    for (const QString &path : sdText(GetParam().paths).split(QLatin1Char('|')))
        paths.append(path.trimmed().isEmpty() ? path : at(path));
    const QString expected = sdText(GetParam().message).replace(QStringLiteral("{path}"), paths.value(0));
    EXPECT_EQ(waitForError(service().moveToTrash(paths, QString(), GetParam().recursive)), expected);
    EXPECT_EQ(operationFolders(), QStringList{QStringLiteral("old")});
    // This file is a good target listed beside the bad one in "missing" and "inside_the_area", so
    // it must survive the refusal of its neighbour.
    EXPECT_TRUE(QFileInfo::exists(at("work/file.txt")));
    EXPECT_TRUE(QFileInfo::exists(at("work/folder/inner.txt")));
}

// In "inside_the_area" the good file comes first and has the shorter path too. Checking each path
// just before moving it would have moved that file already, so the checks must cover all paths
// before the first move.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refusals,
    ::testing::Values(TrashRefusalCase{"no_path", " |", true, "paths is required"},
                      TrashRefusalCase{"missing", "work/gone.txt|work/file.txt", true, "目标不存在：{path}"},
                      TrashRefusalCase{"link", "work/link", true, "不支持删除符号链接：{path}"},
                      TrashRefusalCase{"folder_without_recursive", "work/folder", false,
                                  "删除文件夹必须设置 recursive=true：{path}"},
                      TrashRefusalCase{"pipe", "work/pipe", true, "不支持的文件类型：{path}"},
                      TrashRefusalCase{"link_inside_a_folder", "work/linked", true, "文件夹包含符号链接"},
                      TrashRefusalCase{"inside_the_area", "work/file.txt|trash/old/keep.txt", true,
                                  "拒绝删除 Tovira 回收区内的内容"},
                      TrashRefusalCase{"the_area_itself", "trash", true, "拒绝删除 Tovira 回收区内的内容"}),
    [](const auto &info) { return std::string(info.param.name); });

// The item itself is a regular file and the link is one of its parent folders, so the refusal of
// links does not catch it. Only the resolved path shows that it lies in the area.
TEST_F(SafeDeleteTest, APathReachingTheAreaThroughALinkIsRefused)
{
    dir.write(QStringLiteral("trash/old/keep.txt"), "k");
    ASSERT_TRUE(QFile::link(at("trash"), at("shortcut")));
    EXPECT_EQ(waitForError(service().moveToTrash({at("shortcut/old/keep.txt")}, QString(), true)),
              sdText("拒绝删除 Tovira 回收区内的内容"));
    EXPECT_TRUE(QFileInfo::exists(at("trash/old/keep.txt")));
}

// The test folder holds the area: deleting the test folder's own parent
// would move the area into itself.
TEST_F(SafeDeleteTest, AFolderThatHoldsTheAreaIsRefused)
{
    dir.write(QStringLiteral("trash/old/keep.txt"), "k");
    // The path given is the direct parent of the area. Containment is checked in both directions
    // and reported with the same message.
    EXPECT_EQ(waitForError(service().moveToTrash({dir.path()}, QString(), true)), sdText("拒绝删除 Tovira 回收区内的内容"));
}

TEST_F(SafeDeleteTest, ACopyAcrossVolumesIsVerifiedBeforeTheSourceGoes)
{
    dir.write(QStringLiteral("work/file.txt"), "12345");
    dir.write(QStringLiteral("work/folder/a/b.txt"), "bbb");
    dir.write(QStringLiteral("work/bad/ok.txt"), "ok");
    // Passes validation (no link) but cannot be copied.
    ASSERT_EQ(mkfifo(at("work/bad/pipe").toUtf8().constData(), 0600), 0);

    // The targets are handled in order of path length: "work/bad", "work/folder", then
    // "work/file.txt". The failure therefore comes first and must not stop the two after it.
    const SafeDeleteMoveResult result = waitForTask(service(trashTestCrossVolumeRename).moveToTrash(
        {at("work/file.txt"), at("work/folder"), at("work/bad")}, QString(), true));
    // The record holds just the items that reached the area; the failed one appears in the
    // failures.
    ASSERT_EQ(result.record.targets.size(), 2);
    // Shortest first: "bad" failed, then the folder and the file.
    EXPECT_EQ(result.record.targets[0].originalPath, at("work/folder"));
    EXPECT_EQ(contentOf(result.record.targets[0].trashPath + "/a/b.txt"), "bbb");
    EXPECT_EQ(contentOf(result.record.targets[1].trashPath), "12345");
    EXPECT_FALSE(QFileInfo::exists(at("work/file.txt")));
    EXPECT_FALSE(QFileInfo::exists(at("work/folder")));

    // The failed copy raised while its source was whole, and left no half
    // copy in the area.
    EXPECT_EQ(result.failures, QStringList{at("work/bad") + sdText(": 回收区包含不支持的链接类型")});
    EXPECT_EQ(contentOf(at("work/bad/ok.txt")), "ok");
    // The manifest keeps the failed item as well, so its indexes differ from the record's:
    // "work/bad" is target 0 here, while target 0 of the record is "work/folder".
    const Json manifest = manifestOf(result.record);
    EXPECT_EQ(json::dump(manifest["targets"][0]["result"]),
              json::dump(Json::parse(R"({"status":"failed","error":"回收区包含不支持的链接类型"})")));
    // The manifest names a place for the failed item too, but nothing may be left there, not even
    // the copy of ok.txt.
    EXPECT_FALSE(QFileInfo::exists(json::text(manifest["targets"][0], "trashPath")));

    // And back across the volume.
    const QList<SafeDeleteOperationRecord> listed = waitForTask(service(trashTestCrossVolumeRename).loadOperations());
    ASSERT_EQ(listed.size(), 1);
    // The same failing rename is used for the way back, so the restore has to copy as well.
    waitForTask(service(trashTestCrossVolumeRename).restore(listed[0]));
    EXPECT_EQ(contentOf(at("work/file.txt")), "12345");
    EXPECT_EQ(contentOf(at("work/folder/a/b.txt")), "bbb");
}

// A rename the system refuses on one volume (a read-only parent, a file held
// open) is no move across volumes: copying and then deleting would empty a
// source the system keeps in place.
TEST_F(SafeDeleteTest, ARenameRefusedOnOneVolumeLeavesTheSourceWhole)
{
    dir.write(QStringLiteral("work/file.txt"), "12345");
    dir.write(QStringLiteral("work/folder/a/b.txt"), "bbb");
    // Throws the general file system error and not the cross-volume one, so the service must not
    // fall back to copying.
    const auto refused = [](const QString &from, const QString &) {
        throw FileSystemError(QStringLiteral("Permission denied"), from);
    };
    const SafeDeleteMoveResult result =
        waitForTask(service(refused).moveToTrash({at("work/file.txt"), at("work/folder")}, QString(), true));
    // Nothing was moved, yet the record still points to a written manifest, which is read below.
    EXPECT_TRUE(result.record.targets.isEmpty());
    EXPECT_EQ(result.failures, (QStringList{at("work/folder") + ": Permission denied",
                                            at("work/file.txt") + ": Permission denied"}));
    EXPECT_EQ(contentOf(at("work/file.txt")), "12345");
    EXPECT_EQ(contentOf(at("work/folder/a/b.txt")), "bbb");
    const Json manifest = manifestOf(result.record);
    for (const Json &target : manifest["targets"]) {
        EXPECT_EQ(json::text(target["result"], "status"), QStringLiteral("failed"));
        // Each target has its planned trashPath recorded although it failed, so the path in a
        // manifest alone does not prove that an item exists.
        EXPECT_FALSE(QFileInfo::exists(json::text(target, "trashPath")));
    }
}

// Across volumes a folder is copied whole before its source is deleted file
// by file; when that deletion stops part-way, the item is still listed, and
// its restore brings back what is missing beside what remained.
TEST_F(SafeDeleteTest, AFolderWhoseSourceCouldNotBeEmptiedIsListedAndRestoredBesideWhatRemained)
{
    dir.write(QStringLiteral("work/folder/a.txt"), "a");
    dir.write(QStringLiteral("work/folder/held/b.txt"), "b");
    dir.write(QStringLiteral("work/folder/held/c.txt"), "c");
    dir.write(QStringLiteral("work/folder/z.txt"), "z");
    const QString held = at("work/folder/held/b.txt");
    SafeDeleteHistoryOptions options;
    options.folder = root();
    options.clock = &clock;
    options.rename = trashTestCrossVolumeRename;
    // Called for files and for emptied folders alike, so it tries to remove a file first and a
    // folder second. One file in the middle of the tree refuses; the rest can really be deleted.
    options.remove = [held](const QString &path) {
        if (path == held)
            throw FileSystemError(QStringLiteral("Device or resource busy"), path);
        if (!QFile::remove(path) && !QDir().rmdir(path))
            throw FileSystemError(QStringLiteral("cannot delete"), path);
    };
    SafeDeleteHistoryService trash(options);

    const SafeDeleteMoveResult result = waitForTask(trash.moveToTrash({at("work/folder")}, QString(), true));
    // A partly emptied source is reported twice: as a failure for the caller, and as a target
    // marked partial so that it can still be restored.
    EXPECT_EQ(result.failures, QStringList{at("work/folder") + ": Device or resource busy"});
    ASSERT_EQ(result.record.targets.size(), 1);
    EXPECT_TRUE(result.record.targets[0].partial);
    // The status "copied" sets this apart from "moved": the copy in the area is complete, but the
    // source may still hold files.
    EXPECT_EQ(json::dump(manifestOf(result.record)["targets"][0]["result"]),
              json::dump(Json::parse(R"({"status":"copied","error":"Device or resource busy"})")));
    // The held file is still at its source, while c.txt is in the area's copy, because copying
    // finished before the first deletion.
    EXPECT_EQ(contentOf(at("work/folder/held/b.txt")), "b");
    EXPECT_EQ(contentOf(result.record.targets[0].trashPath + "/held/c.txt"), "c");

    // The user changes what remained; the restore keeps that and brings
    // back only what is missing.
    dir.write(QStringLiteral("work/folder/held/b.txt"), "b changed");
    const QList<SafeDeleteOperationRecord> listed = waitForTask(trash.loadOperations());
    ASSERT_EQ(listed.size(), 1);
    // The record read back from the manifest must match the one the move returned.
    EXPECT_EQ(listed[0].targets, result.record.targets);
    waitForTask(trash.restore(listed[0]));
    EXPECT_EQ(contentOf(at("work/folder/a.txt")), "a");
    EXPECT_EQ(contentOf(at("work/folder/held/b.txt")), "b changed");
    EXPECT_EQ(contentOf(at("work/folder/held/c.txt")), "c");
    EXPECT_EQ(contentOf(at("work/folder/z.txt")), "z");
    // The kept b.txt does not make this restore incomplete. That differs from an original that
    // came back after a full move, which is skipped and leaves the operation not restored.
    EXPECT_TRUE(waitForTask(trash.loadOperations()).value(0).restored);
}

// Uses no hooks, so the service's own rename has to recognise a real border between file systems
// and switch to copying.
TEST_F(SafeDeleteTest, ASecondFileSystemIsCrossedByCopying)
{
    if (!trashTestOnAnotherFileSystem(QStringLiteral("/dev/shm")))
        GTEST_SKIP() << "no second file system";
    TempDir elsewhere(QStringLiteral("/dev/shm"));
    elsewhere.write(QStringLiteral("f.txt"), "far");
    elsewhere.write(QStringLiteral("d/x.txt"), "xx");
    const SafeDeleteMoveResult result = waitForTask(service().moveToTrash(
        {elsewhere.filePath(QStringLiteral("f.txt")), elsewhere.filePath(QStringLiteral("d"))}, QString(), true));
    EXPECT_TRUE(result.failures.isEmpty());
    ASSERT_EQ(result.record.targets.size(), 2);
    EXPECT_FALSE(elsewhere.exists(QStringLiteral("f.txt")));
    EXPECT_FALSE(elsewhere.exists(QStringLiteral("d")));
    // The move, the listing and the restore each use a new service, so whatever the way back needs
    // has to come from the area itself.
    waitForTask(service().restore(waitForTask(service().loadOperations()).value(0)));
    EXPECT_EQ(elsewhere.read(QStringLiteral("d/x.txt")), "xx");
    EXPECT_EQ(elsewhere.read(QStringLiteral("f.txt")), "far");
}

// Writes an operation folder by hand: "<root>/<folder>/manifest.json".
void trashTestWriteManifest(const TempDir &dir, const QString &folder, const QByteArray &manifest)
{
    dir.write(QStringLiteral("trash/") + folder + QStringLiteral("/manifest.json"), manifest);
}

QByteArray trashTestManifestText(const QString &id, const char *createdAt, const QString &targets)
{
    // This form of arg() fills all places in one pass, so a percent sign inside a path or the
    // nested targets text is not taken for another placeholder.
    return QStringLiteral(R"({"version":1,"operationId":"%1","createdAt":"%2","reason":"r","targets":[%3]})")
        .arg(id, sdText(createdAt), targets)
        .toUtf8();
}

QString trashTestTargetText(const QString &original, const QString &item, const char *result)
{
    // The size is written as the text "7" on purpose: the listing has to read it as the number 7.
    return QStringLiteral(R"({"originalPath":"%1","trashPath":"%2","kind":"file","size":"7","result":%3})")
        .arg(original, item, sdText(result));
}

TEST_F(SafeDeleteTest, ListingSkipsDamagedAndForeignFoldersAndOrdersNewestFirst)
{
    // No file is created at "trash/i1", yet the operations using it are listed, so a target marked
    // "moved" is taken at its word.
    const QString moved = trashTestTargetText(at("o1"), at("trash/i1"), R"({"status":"moved"})");
    trashTestWriteManifest(dir, "old", trashTestManifestText("old", "2025-01-01T00:00:00Z", moved));
    trashTestWriteManifest(dir, "new", trashTestManifestText("new", "2025-06-01T00:00:00.5Z", moved + "," + moved));
    trashTestWriteManifest(dir, "no-date", trashTestManifestText("no-date", "yesterday", moved));
    trashTestWriteManifest(dir, "damaged", "{\"operationId\":\"damaged\",\"targets\":[");
    // The manifest says "other" while its folder is named "foreign". An operation counts only when
    // the two agree.
    trashTestWriteManifest(dir, "foreign", trashTestManifestText("other", "2025-01-01T00:00:00Z", moved));
    // Blanks after the closing brace keep the JSON valid, so just its size, over 1048576 bytes,
    // can rule this manifest out.
    trashTestWriteManifest(dir, "huge", trashTestManifestText("huge", "2025-01-01T00:00:00Z", moved) + QByteArray(1048576, ' '));
    // Neither the pending nor the failed target has anything at its trashPath. With no target left
    // to restore, the whole operation drops out of the list.
    trashTestWriteManifest(dir, "not-moved",
                  trashTestManifestText("not-moved", "2025-01-01T00:00:00Z",
                               trashTestTargetText(at("o2"), at("trash/gone"), R"({"status":"pending"})") + ","
                                   + trashTestTargetText(at("o3"), at("trash/i3"), R"({"status":"failed","error":"x"})")));
    trashTestWriteManifest(dir, "targets-not-list", R"({"operationId":"targets-not-list","targets":{}})");
    dir.write(QStringLiteral("trash/stray-file"), "x");

    const QList<SafeDeleteOperationRecord> listed = waitForTask(service().loadOperations());
    QStringList ids;
    for (const SafeDeleteOperationRecord &record : listed)
        ids.append(record.operationId);
    // "no-date" takes its manifest's modification time: now, the newest.
    EXPECT_EQ(ids, (QStringList{QStringLiteral("no-date"), QStringLiteral("new"), QStringLiteral("old")}));
    EXPECT_EQ(listed[1].targets.size(), 2);
    EXPECT_EQ(listed[1].targets[0].size, 7);
    // The fraction ".5" has to survive the reading, and both sides are compared as UTC.
    EXPECT_EQ(listed[1].createdAt, DateTime::parse(QStringLiteral("2025-06-01T00:00:00.5Z"))->toUtc());
    EXPECT_EQ(listed[2].reason, QStringLiteral("r"));
}

TEST_F(SafeDeleteTest, RestoreSkipsAnOriginalThatCameBackAndRecordsWhatItDid)
{
    dir.write(QStringLiteral("work/a.txt"), "a");
    dir.write(QStringLiteral("work/b/c.txt"), "c");
    SafeDeleteHistoryService trash = service();
    const SafeDeleteMoveResult result =
        waitForTask(trash.moveToTrash({at("work/a.txt"), at("work/b")}, QString(), true));
    // A new file now stands where the deleted one was. The restore must neither overwrite it nor
    // let it hold back the other target.
    dir.write(QStringLiteral("work/a.txt"), "new a");

    waitForTask(trash.restore(result.record));
    EXPECT_EQ(contentOf(at("work/a.txt")), "new a");
    EXPECT_EQ(contentOf(at("work/b/c.txt")), "c");
    const QString operationFolder = QFileInfo(result.record.manifestPath).absolutePath();
    const Json written = json::parse(contentOf(operationFolder + "/restore.json")).value_or(Json());
    // One target went back and one was skipped, so complete is false. Comparing the dumped text
    // pins the key order too.
    EXPECT_EQ(json::dump(written),
              json::dump(Json::parse(QStringLiteral(R"({"version":1,"operation_id":"%1","restored_at":"2026-01-01T00:00:00.000Z","restored":1,"skipped":1,"complete":false})")
                                         .arg(result.record.operationId)
                                         .toStdString())));
    EXPECT_FALSE(waitForTask(trash.loadOperations()).value(0).restored);

    // Once the original is out of the way, a second restore brings it back;
    // its own restore.json counts only what it did.
    QFile::remove(at("work/a.txt"));
    waitForTask(trash.restore(result.record));
    EXPECT_EQ(contentOf(at("work/a.txt")), "a");
    // The skipped target is now "work/b", whose original is already back in place. The default of
    // -1 keeps a missing key from passing for a count.
    EXPECT_EQ(json::integerOr(json::parse(contentOf(operationFolder + "/restore.json")).value_or(Json()), "skipped", -1),
              1);

    // A restore.json above 64 KiB counts as no restore.
    dir.write(QDir(dir.path()).relativeFilePath(operationFolder + "/restore.json"),
              R"({"complete":true})" + QByteArray(65536, ' '));
    // The file is valid JSON that says complete, and only the 65536 blanks after it push it over
    // the limit.
    EXPECT_FALSE(waitForTask(trash.loadOperations()).value(0).restored);
}

TEST_F(SafeDeleteTest, RestoreResolvesLinksBeforeBothContainmentChecks)
{
    dir.write(QStringLiteral("work/a.txt"), "a");
    SafeDeleteHistoryService trash = service();
    const SafeDeleteMoveResult result = waitForTask(trash.moveToTrash({at("work/a.txt")}, QString(), false));
    const QString operationFolder = QFileInfo(result.record.manifestPath).absolutePath();
    // The outside folder looks like a usable operation, with a manifest and an item, so that being
    // outside the area is what makes it unacceptable.
    dir.write(QStringLiteral("outside/manifest.json"), "{}");
    dir.write(QStringLiteral("outside/loot.txt"), "loot");
    ASSERT_TRUE(QFile::link(at("outside"), at("trash/escape")));
    ASSERT_TRUE(QFile::link(at("outside"), operationFolder + "/items/escape"));

    // Each case changes one path in a copy of a good record and names the message that the restore
    // must then end with.
    struct Case {
        const char *name;
        std::function<void(SafeDeleteOperationRecord &)> change;
        const char *message;
    };
    // The paths through "escape" start with the area's own path as text and leave it only once the
    // link is followed. In "item with dots" the first ".." leads from the operation folder to the
    // area and the second to the test folder, so the path ends at "outside/loot.txt".
    const QList<Case> cases{
        {"operation folder through a link", [&](SafeDeleteOperationRecord &r) { r.manifestPath = at("trash/escape/manifest.json"); },
         "回收记录路径越界，拒绝恢复"},
        {"operation folder outside", [&](SafeDeleteOperationRecord &r) { r.manifestPath = at("outside/manifest.json"); },
         "回收记录路径越界，拒绝恢复"},
        {"item through a link", [&](SafeDeleteOperationRecord &r) { r.targets[0].trashPath = operationFolder + "/items/escape/loot.txt"; },
         "回收记录路径越界，拒绝恢复"},
        {"item with dots", [&](SafeDeleteOperationRecord &r) { r.targets[0].trashPath = operationFolder + "/../../outside/loot.txt"; },
         "回收记录路径越界，拒绝恢复"},
        {"original inside the area", [&](SafeDeleteOperationRecord &r) { r.targets[0].originalPath = at("trash/restored.txt"); },
         "原路径位于 Tovira 回收区内，拒绝恢复"},
        {"original through a link into the area", [&](SafeDeleteOperationRecord &r) {
             ASSERT_TRUE(QFile::link(at("trash"), at("work/into-trash")));
             // No restored.txt exists behind the link, so the check has to resolve the existing
             // part of the path and cannot rely on the file being there.
             r.targets[0].originalPath = at("work/into-trash/restored.txt");
         },
         "原路径位于 Tovira 回收区内，拒绝恢复"},
    };
    for (const Case &c : cases) {
        SafeDeleteOperationRecord record = result.record;
        c.change(record);
        EXPECT_EQ(waitForError(trash.restore(record)), sdText(c.message)) << c.name;
    }
    EXPECT_EQ(contentOf(at("outside/loot.txt")), "loot");
    // A refused restore must leave no restore.json, or a later listing would read it as an
    // attempt.
    EXPECT_FALSE(QFileInfo::exists(operationFolder + "/restore.json"));
}

// Where the crash test's files lie: beside the recycle area, or on a second
// file system (which the moves cross by copying and deleting).
struct TrashCrashCase {
    const char *name;
    const char *workParent; // "" for the area's own folder
};

class KillDuringAMove : public SafeDeleteTest, public ::testing::WithParamInterface<TrashCrashCase> {};

// The child is killed just before each of its file operations in turn;
// after every kill each file is at its place or listed, and a restore of
// what is listed brings every file back.
TEST_P(KillDuringAMove, LeavesEveryFileInPlaceOrListedAndRestorable)
{
    const QString workParent = QString::fromUtf8(GetParam().workParent);
    // Without a second file system the crossing case would only repeat the other one, so it is
    // skipped.
    if (!workParent.isEmpty() && !trashTestOnAnotherFileSystem(workParent))
        GTEST_SKIP() << "no second file system";
    constexpr int kFiles = 3;
    // The number of file operations is not known here. The kill point moves on by one each round,
    // with fresh folders, until the child ends by itself.
    for (qint64 crashAt = 1;; ++crashAt) {
        TempDir run;
        const std::optional<TempDir> elsewhere =
            workParent.isEmpty() ? std::nullopt : std::optional<TempDir>(std::in_place, workParent);
        // The work files lie either beside the area or on the other file system; the rest of the
        // loop does not need to know which.
        const TempDir &work = elsewhere ? *elsewhere : run;
        QStringList paths;
        for (int i = 0; i < kFiles; ++i) {
            paths.append(work.write(QStringLiteral("work/f%1/file.txt").arg(i), QByteArray::number(i)));
            work.write(QStringLiteral("work/f%1/deep/more.txt").arg(i), "more");
        }
        paths.append(work.write(QStringLiteral("work/single.txt"), "single"));
        // The first three entries turn from files into their folders, so whole folders are moved.
        // The last entry, at index kFiles, stays a single file.
        for (int i = 0; i < kFiles; ++i)
            paths[i] = QFileInfo(paths[i]).absolutePath();
        const QString area = run.filePath(QStringLiteral("trash"));
        const CrashPointRun child =
            runCrashPointChild(QStringList{QStringLiteral("safe-delete"), area} + paths, {.crashAtOperation = crashAt});

        // Recovery runs in this process with a new service that knows just the area's path, as
        // after a real crash.
        SafeDeleteHistoryOptions options;
        options.folder = area;
        SafeDeleteHistoryService trash(std::move(options));
        const QList<SafeDeleteOperationRecord> listed = waitForTask(trash.loadOperations());
        for (const SafeDeleteOperationRecord &record : listed)
            waitForTask(trash.restore(record));
        for (int i = 0; i < kFiles; ++i) {
            EXPECT_EQ(contentOf(paths[i] + "/file.txt"), QByteArray::number(i))
                << "crash before operation " << crashAt << "\n" << child.transcript();
            EXPECT_EQ(contentOf(paths[i] + "/deep/more.txt"), "more")
                << "crash before operation " << crashAt << "\n" << child.transcript();
        }
        EXPECT_EQ(contentOf(paths[kFiles]), "single") << "crash before operation " << crashAt << "\n"
                                                      << child.transcript();
        // The contents are checked before this exit, so the undisturbed run is verified too. It
        // must report 4 moved items: three folders and the single file.
        if (!child.killed) {
            EXPECT_TRUE(child.printed(QStringLiteral("moved 4"))) << child.transcript();
            break;
        }
        // Stops a child that is killed in every round from keeping the loop running forever.
        ASSERT_LT(crashAt, 400) << "the move never ended";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, KillDuringAMove,
                         ::testing::Values(TrashCrashCase{"one_file_system", ""},
                                           TrashCrashCase{"across_file_systems", "/dev/shm"}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
