/*
 * Runs the runtime store against real temporary folders and checks what it leaves on disk as well
 * as what it returns. A typical test puts fixture runtimes and a pointer file in place, runs one
 * store task to its end with waitForTask or waitForError, then reads the pointers and the versions
 * folder back. Two sources compete in these tests: managed versions under the root, chosen through
 * current.json, and the runtime shipped in the application folder. Installing and activating are
 * separate steps, so many tests check the pointers even when only files should have changed.
 */
#include "services/codex_runtime/codex_runtime_store.h"

#include "codex_runtime_fixture.h"
#include "core/errors.h"
#include "core/virtual_clock.h"
#include "models/codex_runtime_manifest.h"
#include "support/event_loop.h"
#include "support/json_fixture.h"
#include "support/temp_dir.h"
#include "support/text_fixture.h"
#include "support/zip_fixture.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace {

// A root and an application folder, with a store over the root that uses the
// Windows file names.
class StoreTest : public ::testing::Test {
protected:
    // Members are initialised in this order: root needs dir, and store needs root and clock, so
    // the store has to stay last.
    TempDir dir;
    QString root = dir.filePath(q("Runtime/Codex"));
    QString appFolder = dir.filePath(q("app"));
    VirtualClock clock;
    CodexRuntimeStore store{root, windows, clock};

    CodexRuntimeFixture runtime(const char *version) const { return CodexRuntimeFixture(windows, q(version)); }

    QString rootPath(const QString &relative) const { return root + QLatin1Char('/') + relative; }
    bool existsInRoot(const QString &relative) const { return QFileInfo::exists(rootPath(relative)); }

    // ASSERT_TRUE needs a function returning void. A failed open ends only this helper; the
    // calling test goes on and fails at its later checks.
    static void writePointerFile(const QString &folder, const QString &name, const QByteArray &content)
    {
        QDir().mkpath(folder);
        QFile file(folder + QLatin1Char('/') + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }
    void writePointerFile(const QString &name, const QByteArray &content) const { writePointerFile(root, name, content); }

    // The values are pasted in without JSON escaping, so they must hold no quotes or backslashes.
    // A null argument is not allowed either; pass "" for no version.
    static QByteArray pointerDocument(const char *current, const char *previous)
    {
        return QByteArray(R"({"schema":1,"current":")") + current + R"(","previous":")" + previous + R"("})";
    }
    void setPointers(const char *current, const char *previous) const
    {
        writePointerFile(q("current.json"), pointerDocument(current, previous));
    }

    // A missing file reads as empty, just like an empty one. Comparing bytes before and after a
    // call therefore needs a pointer file to exist beforehand.
    QByteArray pointerBytes() const
    {
        QFile file(rootPath(q("current.json")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    CodexRuntimePointers pointers() const { return waitForTask(store.readPointers()); }

    // Hidden entries are listed too, so a leftover temporary file with a leading dot cannot go
    // unnoticed.
    QStringList rootEntries() const
    {
        return QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }

    // Staging folders start with a dot, so Hidden is needed to see them, and System adds special
    // entries such as broken links. A missing versions folder gives an empty list.
    QStringList versionEntries() const
    {
        return QDir(rootPath(q("versions")))
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    }

    // The archive goes into dir itself, beside the root, so it does not show up in rootEntries()
    // or versionEntries().
    QString writeArchive(const CodexRuntimeFixture &fixture, const char *name = "runtime.zip") const
    {
        return dir.write(QString::fromUtf8(name), zipArchive(fixture.zipEntries()));
    }

    // The store returns absolute paths with native separators, so the expected path is put into
    // the same form before comparing.
    QString executableIn(const QString &folder) const
    {
        return QDir::toNativeSeparators(QFileInfo(folder + q("/bin/codex.exe")).absoluteFilePath());
    }
};

} // namespace

TEST_F(StoreTest, NamesItsLocationsUnderTheRoot)
{
    EXPECT_EQ(store.pointerFile(), QDir::toNativeSeparators(rootPath(q("current.json"))));
    EXPECT_EQ(store.pointerBackupFile(), QDir::toNativeSeparators(rootPath(q("current.json.bak"))));
    EXPECT_EQ(store.versionsDirectory(), QDir::toNativeSeparators(rootPath(q("versions"))));
    EXPECT_EQ(store.downloadsDirectory(), QDir::toNativeSeparators(rootPath(q("downloads"))));
    EXPECT_EQ(store.updateStateFile(), QDir::toNativeSeparators(rootPath(q("update-state.json"))));
    EXPECT_EQ(store.versionDirectory(q("1.2.3")), QDir::toNativeSeparators(rootPath(q("versions/1.2.3"))));
    // Each value would name a wrong place or no full version: ".." is the root itself, "1.2.3/.."
    // begins like a version but leads back to versions, and "1.2" has only two parts. The
    // exception comes straight from the call, with no task to wait for.
    for (const char *bad : {"..", "../1.2.3", "1.2.3/..", "", "1.2"})
        EXPECT_THROW(store.versionDirectory(q(bad)), ArgumentError) << bad;
}

TEST_F(StoreTest, ReadsThePointersOrFallsBackToTheBackup)
{
    struct Case {
        const char *name;
        const char *current; // null: no file
        const char *backup;
        CodexRuntimePointers expected;
    };
    // In the first case the backup holds 9.9.9, so a result of 1.2.3 proves that a readable
    // current file wins. Another schema or broken JSON counts as unreadable and leads to the
    // backup. Reading does not check that a value is a version: the number 7 comes back as "7",
    // and validity is left to later steps.
    const Case cases[] = {
        {"current_file", R"({"schema":1,"current":"1.2.3","previous":"1.2.2"})",
         R"({"schema":1,"current":"9.9.9","previous":""})", {q("1.2.3"), q("1.2.2")}},
        {"missing_current_uses_backup", nullptr, R"({"schema":1,"current":"1.2.3","previous":""})", {q("1.2.3"), {}}},
        {"schema_2_skipped_for_backup", R"({"schema":2,"current":"2.0.0","previous":""})",
         R"({"schema":1,"current":"1.2.3","previous":"1.0.0"})", {q("1.2.3"), q("1.0.0")}},
        {"not_json_skipped_for_backup", "{\"schema\":1,", R"({"schema":1,"current":"1.2.3"})", {q("1.2.3"), {}}},
        {"not_an_object", "[1]", nullptr, {}},
        {"neither", nullptr, nullptr, {}},
        {"text_forms_trimmed", R"({"schema":1,"current":" 1.2.3 ","previous":null})", nullptr, {q("1.2.3"), {}}},
        {"number_as_text", R"({"schema":1,"current":7})", nullptr, {q("7"), {}}},
    };
    for (const Case &c : cases) {
        // The cases share one root, so both files of the case before must go, or a case with no
        // file would read old pointers.
        QFile::remove(rootPath(q("current.json")));
        QFile::remove(rootPath(q("current.json.bak")));
        if (c.current)
            writePointerFile(q("current.json"), c.current);
        if (c.backup)
            writePointerFile(q("current.json.bak"), c.backup);
        EXPECT_EQ(pointers(), c.expected) << c.name;
    }
}

TEST_F(StoreTest, InitializeCreatesTheFoldersAndRemovesInterruptedInstallations)
{
    waitForTask(store.initialize());
    EXPECT_TRUE(QFileInfo(rootPath(q("versions"))).isDir());
    EXPECT_TRUE(QFileInfo(rootPath(q("downloads"))).isDir());
    EXPECT_FALSE(existsInRoot(q("current.json")));

    // The name has the staging form: a dot, the version, a number and ".installing". The second
    // initialize() has to remove this folder with its content.
    dir.write(q("Runtime/Codex/versions/.1.2.3.1700000000000000.installing/bin/codex.exe"), "partial");
    // A hidden file and an ordinary folder with an unknown name do not have the staging form and
    // must survive the clean-up.
    dir.write(q("Runtime/Codex/versions/.notes"), "a file");
    dir.write(q("Runtime/Codex/versions/other/keep.txt"), "kept");
    TempDir outside;
    outside.write(q("precious.txt"), "precious");
    // The link starts with a dot but is no staging folder. It must stay, and nothing may be
    // deleted through it in the folder it points to.
    ASSERT_TRUE(QFile::link(outside.path(), rootPath(q("versions/.link"))));

    waitForTask(store.initialize());
    EXPECT_EQ(versionEntries(), (QStringList{q(".link"), q(".notes"), q("other")}));
    EXPECT_TRUE(outside.exists(q("precious.txt")));
}

TEST_F(StoreTest, InitializeRepairsAnInvalidCurrentFromAValidPrevious)
{
    // Only 1.2.2 is on disk, so current 1.2.3 is invalid. The repair moves 1.2.2 to current and
    // empties previous, so that one version is not named twice.
    runtime("1.2.2").installInto(root);
    setPointers("1.2.3", "1.2.2");
    waitForTask(store.initialize());
    EXPECT_EQ(pointers(), (CodexRuntimePointers{q("1.2.2"), {}}));

    // Nothing valid at all: the pointers stay as they are.
    setPointers("3.0.0", "2.0.0");
    const QByteArray before = pointerBytes();
    waitForTask(store.initialize());
    EXPECT_EQ(pointerBytes(), before);
}

TEST_F(StoreTest, ResolvesTheManagedRuntimeUnlessTheShippedOneIsStrictlyNewer)
{
    struct Case {
        const char *managed; // null: none
        const char *shipped;
        const char *version; // null: unavailable
        bool isManaged;
    };
    // A tie goes to the managed runtime. The pair 1.9.9 and 1.10.0 needs a comparison by number:
    // as text, "1.10.0" would sort before "1.9.9" and the older runtime would win.
    const Case cases[] = {
        {"1.2.3", "1.2.3", "1.2.3", true}, {"1.2.3", "1.2.4", "1.2.4", false}, {"1.9.9", "1.10.0", "1.10.0", false},
        {"1.2.4", "1.2.3", "1.2.4", true}, {nullptr, "1.0.0", "1.0.0", false}, {"1.0.0", nullptr, "1.0.0", true},
        {nullptr, nullptr, nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.managed ? c.managed : "-") + " / " + (c.shipped ? c.shipped : "-"));
        TempDir caseDir;
        const QString caseRoot = caseDir.filePath(q("root"));
        const QString caseApp = caseDir.filePath(q("app"));
        // Each case has its own folders and store, so a version installed for one case cannot be
        // found by the next.
        const CodexRuntimeStore caseStore(caseRoot, windows, clock);
        if (c.managed) {
            runtime(c.managed).installInto(caseRoot);
            writePointerFile(caseRoot, q("current.json"), pointerDocument(c.managed, ""));
        }
        if (c.shipped)
            runtime(c.shipped).shipInto(caseApp);

        // With no runtime at all the two calls differ: resolveExecutable() fails with an error,
        // while currentVersion() succeeds with an empty string.
        if (!c.version) {
            EXPECT_EQ(waitForError(caseStore.resolveExecutable(caseApp)), q("Tovira Codex runtime is unavailable"));
            EXPECT_EQ(waitForTask(caseStore.currentVersion(caseApp)), QString());
            continue;
        }
        const ResolvedCodexRuntime resolved = waitForTask(caseStore.resolveExecutable(caseApp));
        // Both branches are turned into QString because with Qt's string builder enabled each +
        // chain has a type of its own, and the conditional operator needs a common one.
        const QString folder = c.isManaged ? QString(caseRoot + q("/versions/") + q(c.version))
                                           : QString(caseApp + q("/runtime/codex/windows-x64"));
        EXPECT_EQ(resolved, (ResolvedCodexRuntime{executableIn(folder), q(c.version), c.isManaged}));
        EXPECT_EQ(waitForTask(caseStore.currentVersion(caseApp)), q(c.version));
    }
}

TEST_F(StoreTest, FallsBackToThePreviousVersion)
{
    // Current names 1.2.3, which is not installed. Resolving picks 1.2.2 by itself, with no
    // initialize() to repair the pointers first.
    runtime("1.2.2").installInto(root);
    setPointers("1.2.3", "1.2.2");
    const ResolvedCodexRuntime resolved = waitForTask(store.resolveExecutable(appFolder));
    EXPECT_EQ(resolved.version, q("1.2.2"));
    EXPECT_TRUE(resolved.managed);
}

TEST_F(StoreTest, AnIncompleteShippedRuntimeFailsOnlyWhenNothingManagedIsValid)
{
    // The missing file is named in the error, so a broken bundle can be told apart from having no
    // runtime at all. currentVersion() still reports only an empty string.
    runtime("2.0.0").without(q("codex-path/rg.exe")).shipInto(appFolder);
    EXPECT_EQ(waitForError(store.resolveExecutable(appFolder)),
              q("Tovira bundled Codex runtime is incomplete: missing codex-path/rg.exe"));
    EXPECT_EQ(waitForTask(store.currentVersion(appFolder)), QString());

    // Managed 1.0.0 now wins although the shipped version is 2.0.0: an incomplete runtime does not
    // take part in the version comparison.
    runtime("1.0.0").installInto(root);
    setPointers("1.0.0", "");
    EXPECT_EQ(waitForTask(store.resolveExecutable(appFolder)).version, q("1.0.0"));
}

TEST_F(StoreTest, AShippedPackageWithoutAVersionOrSafeEntrypointIsIgnored)
{
    // The cases are a version of two parts, an entrypoint that leaves the runtime folder, JSON
    // that is no object, and text that is no JSON. All required files are present, so the error is
    // "unavailable" and not "incomplete".
    for (const char *package : {R"({"version":"1.2","entrypoint":"bin/codex.exe"})",
                                R"({"version":"1.2.3","entrypoint":"../codex.exe"})", "[]", "not json"}) {
        runtime("1.2.3").with(q("codex-package.json"), package).shipInto(appFolder);
        EXPECT_EQ(waitForError(store.resolveExecutable(appFolder)), q("Tovira Codex runtime is unavailable")) << package;
    }
    // A backslash entrypoint is read with "/".
    runtime("1.2.3").with(q("codex-package.json"), R"({"version":" 1.2.3 ","entrypoint":"bin\\codex.exe"})")
        .shipInto(appFolder);
    // The version in this package has spaces around it, so success also shows that it is trimmed
    // before it is checked.
    EXPECT_EQ(waitForTask(store.resolveExecutable(appFolder)).executable,
              executableIn(appFolder + q("/runtime/codex/windows-x64")));
}

TEST_F(StoreTest, ValidatesInstalledVersions)
{
    struct Case {
        const char *name;
        std::function<void(const QString &folder)> change;
        bool valid;
    };
    // Changes one field of a valid receipt and keeps the rest, so a rejection can be traced to
    // that field. The file is closed in between because QFile refuses to open a file that is
    // already open.
    const auto rewriteReceipt = [](const QString &folder, const std::function<void(Json &)> &change) {
        QFile file(folder + q("/.installed.json"));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        Json receipt = *json::parse(file.readAll());
        file.close();
        change(receipt);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(json::dump(receipt));
    };
    // The file is flushed and closed when the lambda returns, so the store reads the new content
    // afterwards.
    const auto writeFile = [](const QString &path, const QByteArray &content) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    };
    // Every case starts from a valid installation and makes one change. For the changed size,
    // rg.exe shrinks from the 31 bytes of "program codex-path/rg.exe 1.2.3", as listed in the
    // receipt, to 1 byte. The last case is valid on purpose: a files value that is no list does
    // not make the version invalid.
    const Case cases[] = {
        {"as_installed", [](const QString &) {}, true},
        {"required_file_empty", [&](const QString &f) { writeFile(f + q("/codex-path/rg.exe"), {}); }, false},
        {"required_file_missing", [](const QString &f) { QFile::remove(f + q("/bin/codex-code-mode-host.exe")); }, false},
        {"executable_with_backslash",
         [&](const QString &f) { rewriteReceipt(f, [](Json &r) { r["executable"] = "bin\\codex.exe"; }); }, false},
        {"receipt_of_other_version",
         [&](const QString &f) { rewriteReceipt(f, [](Json &r) { r["version"] = "1.2.4"; }); }, false},
        {"receipt_schema_2", [&](const QString &f) { rewriteReceipt(f, [](Json &r) { r["schema"] = 2; }); }, false},
        {"receipt_missing", [](const QString &f) { QFile::remove(f + q("/.installed.json")); }, false},
        {"receipt_not_json", [&](const QString &f) { writeFile(f + q("/.installed.json"), "{"); }, false},
        {"package_of_other_version",
         [&](const QString &f) {
             writeFile(f + q("/codex-package.json"), R"({"version":"1.2.4","entrypoint":"bin/codex.exe"})");
         },
         false},
        {"package_other_entrypoint",
         [&](const QString &f) {
             writeFile(f + q("/codex-package.json"), R"({"version":"1.2.3","entrypoint":"bin/other.exe"})");
         },
         false},
        {"listed_file_changed_size", [&](const QString &f) { writeFile(f + q("/codex-path/rg.exe"), "x"); }, false},
        {"listed_path_unsafe",
         [&](const QString &f) {
             // The true entries stay in the list and a path that climbs out of the version folder
             // is added. One such entry is enough to reject the version.
             rewriteReceipt(f, [](Json &r) { r["files"].push_back({{"path", "../escape"}, {"size", 1}}); });
         },
         false},
        {"files_not_a_list", [&](const QString &f) { rewriteReceipt(f, [](Json &r) { r["files"] = "none"; }); }, true},
    };
    for (const Case &c : cases) {
        TempDir caseDir;
        const CodexRuntimeStore caseStore(caseDir.path(), windows, clock);
        runtime("1.2.3").installInto(caseDir.path());
        c.change(caseDir.path() + q("/versions/1.2.3"));
        // activate() serves as the probe, since it refuses an invalid version. waitForError()
        // gives no value when the task succeeds, which is what the valid cases expect.
        const auto error = waitForError(caseStore.activate(q("1.2.3")));
        const std::optional<QString> expected =
            c.valid ? std::nullopt : std::optional<QString>(q("Cannot activate an invalid Codex runtime"));
        EXPECT_EQ(error, expected) << c.name;
    }
}

TEST_F(StoreTest, ActivateMovesTheCurrentVersionToPrevious)
{
    runtime("1.2.3").installInto(root);
    runtime("1.2.4").installInto(root);
    waitForTask(store.activate(q("1.2.3")));
    // Compares exact bytes, so the key order and the compact form are part of the check. With
    // nothing active before, previous is written as an empty string.
    EXPECT_EQ(pointerBytes(), QByteArray(R"({"schema":1,"current":"1.2.3","previous":""})"));
    waitForTask(store.activate(q("1.2.4")));
    EXPECT_EQ(pointers(), (CodexRuntimePointers{q("1.2.4"), q("1.2.3")}));
    // The swap leaves neither a backup nor a temporary file behind.
    EXPECT_EQ(rootEntries(), (QStringList{q("current.json"), q("versions")}));

    // Activating the current version leaves the file as it is.
    writePointerFile(q("current.json"), "{ \"schema\": 1, \"current\": \"1.2.4\", \"previous\": \"1.2.3\" }");
    // The file was written with extra spaces. Rewriting it, even with equal values, would drop
    // them and change the bytes, so this comparison shows that no write took place.
    const QByteArray before = pointerBytes();
    waitForTask(store.activate(q("1.2.4")));
    EXPECT_EQ(pointerBytes(), before);

    EXPECT_EQ(waitForError(store.activate(q("9.9.9"))), q("Cannot activate an invalid Codex runtime"));
    // This path leads to the folder of an installed, valid version. It is still refused, because
    // the argument has to be a plain version and not a path.
    EXPECT_EQ(waitForError(store.activate(q("../versions/1.2.3"))), q("Cannot activate an invalid Codex runtime"));
}

TEST_F(StoreTest, RollbackReturnsToThePreviousVersionAndDeletesTheFailedOne)
{
    runtime("1.2.3").installInto(root);
    runtime("1.2.4").installInto(root);
    setPointers("1.2.4", "1.2.3");
    // The caller names the version that failed, and it must be the current one. Here 1.2.3 is only
    // the previous version, so nothing is rolled back.
    EXPECT_EQ(waitForError(store.rollback(q("1.2.3"))), q("The failed Codex runtime is not active"));

    // The result is the version that is current afterwards. Previous becomes empty, so a second
    // rollback cannot return to the version just deleted.
    EXPECT_EQ(waitForTask(store.rollback(q("1.2.4"))), q("1.2.3"));
    EXPECT_EQ(pointers(), (CodexRuntimePointers{q("1.2.3"), {}}));
    EXPECT_FALSE(existsInRoot(q("versions/1.2.4")));

    // With no previous version nothing is current afterwards.
    EXPECT_EQ(waitForTask(store.rollback(q("1.2.3"))), QString());
    EXPECT_EQ(pointers(), CodexRuntimePointers{});
    EXPECT_FALSE(existsInRoot(q("versions/1.2.3")));
}

TEST_F(StoreTest, RollbackRefusesAnInvalidPreviousVersion)
{
    runtime("1.2.4").installInto(root);
    setPointers("1.2.4", "1.2.3");
    // The previous version 1.2.3 is not installed. The refusal has to come before any change: the
    // pointers stay, and 1.2.4 is not deleted although it was reported as failed.
    EXPECT_EQ(waitForError(store.rollback(q("1.2.4"))), q("The previous Codex runtime is invalid"));
    EXPECT_EQ(pointers(), (CodexRuntimePointers{q("1.2.4"), q("1.2.3")}));
    EXPECT_TRUE(existsInRoot(q("versions/1.2.4")));

    // A current value that is no version never becomes a folder to delete.
    dir.write(q("Runtime/Codex/keep.txt"), "kept");
    setPointers("..", "");
    // The argument equals the current pointer, so it passes the check for the active version. As a
    // folder under versions, ".." would be the root, and deleting it would take keep.txt and every
    // version along.
    EXPECT_EQ(waitForTask(store.rollback(q(".."))), QString());
    EXPECT_TRUE(existsInRoot(q("keep.txt")));
    EXPECT_TRUE(existsInRoot(q("versions/1.2.4")));
}

TEST_F(StoreTest, InstallsAVerifiedArchiveWithoutActivatingIt)
{
    const CodexRuntimeFixture fixture = runtime("1.2.3");
    const CodexRuntimeManifest manifest = fixture.manifest();
    EXPECT_FALSE(waitForTask(store.isInstalled(manifest)));

    const QString executable = waitForTask(store.installStaged(manifest, writeArchive(fixture)));
    EXPECT_EQ(executable, executableIn(rootPath(q("versions/1.2.3"))));
    EXPECT_EQ(versionEntries(), QStringList{q("1.2.3")});
    EXPECT_TRUE(waitForTask(store.isInstalled(manifest)));
    // Salt 'b' gives the same version and files but another identity key, so a matching version
    // number alone does not count as installed.
    EXPECT_FALSE(waitForTask(store.isInstalled(fixture.manifest('b'))));
    // Installing must not create the pointer file; the version comes into use only through
    // activate() below.
    EXPECT_FALSE(existsInRoot(q("current.json")));

    QFile receiptFile(rootPath(q("versions/1.2.3/.installed.json")));
    ASSERT_TRUE(receiptFile.open(QIODevice::ReadOnly));
    // The receipt is compared byte for byte, so keys are added here in the order expected in the
    // file. The time can be a fixed text because the store gets a virtual clock, which this test
    // does not move.
    Json expected = Json::object();
    expected["schema"] = 1;
    expected["version"] = "1.2.3";
    expected["identity_key"] = manifest.identityKey().toStdString();
    expected["executable"] = "bin/codex.exe";
    expected["files"] = Json::array();
    for (const auto &file : manifest.files)
        expected["files"].push_back(file.toJson());
    expected["installed_at"] = "2026-01-01T00:00:00.000Z";
    EXPECT_EQ(receiptFile.readAll(), json::dump(expected));

    waitForTask(store.activate(q("1.2.3")));
    EXPECT_EQ(waitForTask(store.currentVersion(appFolder)), q("1.2.3"));
}

TEST_F(StoreTest, AnInstalledManifestGivesItsExecutableAtOnce)
{
    const CodexRuntimeFixture fixture = runtime("1.2.3");
    fixture.installInto(root);
    // Another version is made current, so the last check can show that asking for the installed
    // 1.2.3 returns its path and leaves the pointers on 1.2.4.
    runtime("1.2.4").installInto(root);
    setPointers("1.2.4", "");
    // No archive exists: nothing is extracted.
    EXPECT_EQ(waitForTask(store.installStaged(fixture.manifest(), dir.filePath(q("missing.zip")))),
              executableIn(rootPath(q("versions/1.2.3"))));
    EXPECT_EQ(pointers(), (CodexRuntimePointers{q("1.2.4"), {}}));
}

TEST_F(StoreTest, ReplacesAVersionFolderInstalledFromAnotherManifest)
{
    const CodexRuntimeFixture fixture = runtime("1.2.3");
    // The folder for 1.2.3 already exists, but its receipt holds the identity key of salt 'b', so
    // the manifest of salt 'a' has to be installed anew.
    fixture.installInto(root, 'b');
    // This file is in neither manifest. It disappears only if the whole folder is replaced;
    // unpacking over the old one would leave it.
    dir.write(q("Runtime/Codex/versions/1.2.3/stale.txt"), "from the other manifest");

    waitForTask(store.installStaged(fixture.manifest('a'), writeArchive(fixture)));
    EXPECT_FALSE(existsInRoot(q("versions/1.2.3/stale.txt")));
    EXPECT_TRUE(waitForTask(store.isInstalled(fixture.manifest('a'))));
    EXPECT_EQ(versionEntries(), QStringList{q("1.2.3")});
}

TEST_F(StoreTest, AFailedInstallationLeavesNoStagingFolderAndKeepsThePointers)
{
    runtime("1.0.0").installInto(root);
    setPointers("1.0.0", "");
    const QByteArray pointersBefore = pointerBytes();

    const CodexRuntimeFixture fixture = runtime("1.2.3");
    CodexRuntimeManifest manifest = fixture.manifest();
    // The value has the 64 digits of a SHA-256 in hex but does not match the content. Path and
    // size stay right, so the failure comes from the hash check while the archive is being
    // installed.
    manifest.files[2].sha256 = QString(64, QLatin1Char('0'));
    EXPECT_EQ(waitForError(store.installStaged(manifest, writeArchive(fixture))), q("Codex runtime file hash mismatch"));
    EXPECT_EQ(versionEntries(), QStringList{q("1.0.0")});
    EXPECT_EQ(pointerBytes(), pointersBefore);

    // Only the presence of an error is checked here, not its text. The valid manifest gets past
    // the checks made on it, and the failure comes from the missing archive.
    EXPECT_TRUE(waitForError(store.installStaged(fixture.manifest(), dir.filePath(q("missing.zip")))).has_value());
    EXPECT_EQ(versionEntries(), QStringList{q("1.0.0")});
}

TEST_F(StoreTest, RefusesAManifestWithoutEveryRequiredFile)
{
    // The file is absent from the manifest and from the archive, so the two agree with each other.
    // Only the layout's list of required files shows the gap.
    const CodexRuntimeFixture fixture = runtime("1.2.3").without(q("codex-path/rg.exe"));
    EXPECT_EQ(waitForError(store.installStaged(fixture.manifest(), writeArchive(fixture))),
              q("Codex runtime is incomplete"));
    EXPECT_EQ(versionEntries(), QStringList());
}

TEST_F(StoreTest, AResolutionDuringAnInstallationKeepsItsStagingFolder)
{
    const CodexRuntimeFixture fixture = runtime("1.2.3");
    // A QCoro task starts running when it is called and goes on until its first suspension. The
    // staging folder already exists at that point, while the installation waits for the event
    // loop. The task must be kept and awaited below.
    QCoro::Task<QString> installation = store.installStaged(fixture.manifest(), writeArchive(fixture));
    const QStringList staging = versionEntries();
    ASSERT_EQ(staging.size(), 1);
    EXPECT_TRUE(staging.first().startsWith(q(".1.2.3.")) && staging.first().endsWith(q(".installing")));

    // The launcher makes a store of its own at every resolution.
    const CodexRuntimeStore launcherStore(root, windows, clock);
    // The half-installed version is not offered as a runtime, and waiting for this error must not
    // sweep the folder that the other store is still filling.
    EXPECT_EQ(waitForError(launcherStore.resolveExecutable(appFolder)), q("Tovira Codex runtime is unavailable"));
    EXPECT_EQ(versionEntries(), staging);

    // The task is moved into the wait because a QCoro task cannot be copied.
    EXPECT_EQ(waitForTask(std::move(installation)), executableIn(rootPath(q("versions/1.2.3"))));
    EXPECT_EQ(versionEntries(), QStringList{q("1.2.3")});
    // Once it is over, a leftover staging folder is an interrupted one again.
    QDir().mkpath(rootPath(q("versions/") + staging.first()));
    // The folder has the very name used by the finished installation. Its removal shows that the
    // name is no longer protected once the installation is over.
    waitForTask(launcherStore.initialize());
    EXPECT_EQ(versionEntries(), QStringList{q("1.2.3")});
}

TEST_F(StoreTest, RetainOnlySelectedKeepsTheManagedRuntimeInUse)
{
    for (const char *version : {"1.0.0", "1.2.2", "1.2.3"})
        runtime(version).installInto(root);
    dir.write(q("Runtime/Codex/versions/notes/readme.txt"), "not a version");
    setPointers("1.2.3", "1.2.2");

    // Only the version in use stays. 1.2.2 goes although it was the previous version, so previous
    // has to be emptied too, or it would name a deleted folder. The notes folder stays because its
    // name is no version.
    waitForTask(store.retainOnlySelected(appFolder));
    EXPECT_EQ(versionEntries(), (QStringList{q("1.2.3"), q("notes")}));
    EXPECT_EQ(pointers(), (CodexRuntimePointers{q("1.2.3"), {}}));
}

TEST_F(StoreTest, RetainOnlySelectedWithTheShippedRuntimeInUseDeletesEveryVersion)
{
    runtime("1.2.2").installInto(root);
    runtime("1.2.3").installInto(root);
    setPointers("1.2.3", "1.2.2");
    runtime("1.3.0").shipInto(appFolder);

    // Shipped 1.3.0 is newer than managed 1.2.3, so no managed version is in use. Both are deleted
    // and both pointers are emptied.
    waitForTask(store.retainOnlySelected(appFolder));
    EXPECT_EQ(versionEntries(), QStringList());
    EXPECT_EQ(pointers(), CodexRuntimePointers{});

    // With the pointer file and the shipped runtime gone there is nothing to select, and the call
    // fails instead of treating this as a reason to delete.
    QFile::remove(rootPath(q("current.json")));
    QDir(appFolder).removeRecursively();
    EXPECT_EQ(waitForError(store.retainOnlySelected(appFolder)), q("Tovira Codex runtime is unavailable"));
}

TEST(CodexRuntimeStoreLinux, InstallsTheLinuxRuntimeWithStartablePrograms)
{
    TempDir dir;
    VirtualClock clock;
    // This test stands outside StoreTest because that fixture is bound to the Windows layout. Here
    // the program is bin/codex, without ".exe".
    const CodexRuntimeStore store(dir.filePath(QStringLiteral("root")), CodexRuntimeLayout::linuxX64(), clock);
    const CodexRuntimeFixture fixture(CodexRuntimeLayout::linuxX64(), QStringLiteral("1.2.3"));
    const QString archive = dir.write(QStringLiteral("runtime.zip"), zipArchive(fixture.zipEntries()));

    const QString executable = waitForTask(store.installStaged(fixture.manifest(), archive));
    EXPECT_EQ(executable, QDir::toNativeSeparators(dir.filePath(QStringLiteral("root/versions/1.2.3/bin/codex"))));
    // The archive gives files under bin/ the mode 0755. The installed program must be executable,
    // or it could not be started on Linux.
    EXPECT_TRUE(QFileInfo(executable).isExecutable());
    waitForTask(store.activate(QStringLiteral("1.2.3")));
    EXPECT_EQ(waitForTask(store.resolveExecutable(dir.filePath(QStringLiteral("app")))).executable, executable);
}
