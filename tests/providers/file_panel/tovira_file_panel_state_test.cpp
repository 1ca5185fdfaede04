/*
 * Runs the file panel's state on a real shell state, fake services and a real project folder in a
 * temporary directory. The fixture's start() builds the shell, then the panel on top of it, and
 * shows the panel; the tests then run panel tasks to their end and read back its lists and errors,
 * the disk and what the fakes recorded. Much of it comes in two roads, straight from disk for a
 * project on this device and by worker command otherwise. Tests that need to act during a command
 * hold it at a gate. The panel uses the shell, so it is created after it and must go before it.
 */
#include "providers/file_panel/tovira_file_panel_state.h"

#include "providers/chat/message_provider.h"
#include "providers/shell/tovira_shell_screen_state.h"

#include "support/event_loop.h"
#include "support/fake_file_panel_services.h"
#include "support/fake_shell_services.h"
#include "support/temp_dir.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QUrl>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// Adds a workspace binding to a plain session. The default activity time is later than the
// 2026-01-01 given to second sessions, which puts this one ahead of them by activity.
PushSession panelSession(const QString &id, const QString &binding, const QString &device, const QString &folder,
                         const QString &lastActive = QStringLiteral("2026-01-03T10:00:00Z"))
{
    PushSession session = shellTestSession(id, lastActive);
    session.bindingType = binding;
    session.bindingDeviceId = device;
    session.bindingProjectPath = folder;
    return session;
}

// createdAt must be a readable time, since the parse result is dereferenced at once.
PushMessage panelFile(const QString &sessionId, const QString &fileId, const QString &name,
                      const QString &createdAt = QStringLiteral("2026-01-02T10:00:00Z"))
{
    PushMessage file;
    file.id = QStringLiteral("m-") + fileId;
    file.sessionId = sessionId;
    file.msgType = QStringLiteral("file");
    file.fileId = fileId;
    file.fileName = name;
    file.createdAt = *DateTime::parse(createdAt);
    return file;
}

// Answers in the shape of a worker listing. Entry paths are relative to the workspace root without
// a leading slash: "x" in "docs" gives "docs/x", at the root just "x". Entries carry a name and a
// path and nothing else, so the panel has to do without further fields.
Json listingOf(const QStringList &names, const QString &path = {})
{
    Json result = Json::object();
    result["current_path"] = json::fromString(path);
    result["entries"] = Json::array();
    for (const QString &name : names) {
        result["entries"].push_back(
            Json{{"name", json::fromString(name)},
                 {"path", json::fromString(path.isEmpty() ? name : path + QLatin1Char('/') + name)}});
    }
    return result;
}

// Keeps the panel's order, so comparing the result checks sorting as well as content.
QStringList entryNames(const ToviraFilePanelState &panel)
{
    QStringList names;
    for (const WorkspaceFileEntry &entry : panel.workspaceEntries())
        names.push_back(entry.name);
    return names;
}

class FilePanelStateTest : public ::testing::Test {
protected:
    FilePanelStateTest()
    {
        // One folder and one file at the root, expected in that order; several tests rely on
        // front() being the folder.
        temp.write(QStringLiteral("project/docs/readme.md"), "# hi");
        temp.write(QStringLiteral("project/top.txt"), "top");
        project = temp.filePath(QStringLiteral("project"));
        downloads = temp.filePath(QStringLiteral("downloads"));
        // Made here because it starts out empty: the transfer tests count what is left in it.
        QDir().mkpath(downloads);
        // remote.txt is not on disk, so the names in a listing tell whether it came from the
        // worker or from the folder.
        panelServices.commands.insert(QStringLiteral("workspace_list"),
                                      [](const Json &) { return listingOf({QStringLiteral("remote.txt")}); });
    }

    ~FilePanelStateTest() override
    {
        // The panel holds on to the shell and has to go first. The shell is missing when a test
        // ended before creating it.
        panel.reset();
        if (shell)
            shell->dispose();
    }

    void start(const QList<PushSession> &sessions, bool visible = true)
    {
        services.stored = sessions;
        shell = std::make_unique<ToviraShellScreenState>(services);
        panel = std::make_unique<ToviraFilePanelState>(*shell, panelServices);
        // Connected before initState(), so the count already includes redraws from starting up.
        // Tests compare it with a value taken just before their step, not with zero.
        QObject::connect(panel.get(), &ToviraFilePanelState::changed, [this] { ++redraws; });
        shell->initState();
        // A failed ASSERT leaves this helper but not the test that called it, and it compiles only
        // in a function returning void.
        ASSERT_TRUE(waitUntil([&] { return !shell->workspace().selectedSessionId().isEmpty(); }));
        drainEvents();
        // Showing the panel is what makes it load, and settle() waits for that first load, so
        // tests begin with filled lists.
        if (visible) {
            shell->toggleFilePanel();
            settle();
        }
    }

    // Needed after steps that start loads without handing back a task, such as a session switch.
    // It waits for the workspace listing and the file list, then delivers the events still queued.
    void settle()
    {
        ASSERT_TRUE(waitUntil([&] { return !panel->workspaceListingRunning() && panel->fileCatalogLoads().isEmpty(); }));
        drainEvents();
    }

    // The one binding that is read from disk: a local project, on this device, with a folder that
    // exists.
    PushSession localHere(const QString &id = QStringLiteral("s1"))
    {
        return panelSession(id, QStringLiteral("local_project"), QStringLiteral("device-here"), project);
    }

    TempDir temp;
    QString project;
    QString downloads;
    FakeShellServices services;
    FakeFilePanelServices panelServices;
    std::unique_ptr<ToviraShellScreenState> shell;
    std::unique_ptr<ToviraFilePanelState> panel;
    int redraws = 0;
};

struct AccessCase {
    const char *label;
    const char *binding;
    const char *device;
    // The folder is this test's project folder, else a missing one.
    bool folderHere;
    bool readsDisk;
};

// Takes the parameter through WithParamInterface, because TestWithParam would bring in a second
// Test base beside the fixture's.
class FilePanelAccessTable : public FilePanelStateTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(FilePanelAccessTable, ReadsTheDiskOnlyForAProjectOfThisDeviceWhoseFolderIsHere)
{
    const AccessCase &row = GetParam();
    // The "gone" folder is not created anywhere.
    const QString folder = row.folderHere ? project : temp.filePath(QStringLiteral("gone"));
    start({panelSession(QStringLiteral("s1"), QString::fromLatin1(row.binding), QString::fromLatin1(row.device), folder)});
    if (row.readsDisk) {
        EXPECT_EQ(entryNames(*panel), (QStringList{QStringLiteral("docs"), QStringLiteral("top.txt")}));
        // The names alone could also come from a command, so the disk road is proved by none
        // having been sent.
        EXPECT_TRUE(panelServices.commandsSent.isEmpty());
    } else {
        EXPECT_EQ(entryNames(*panel), QStringList{QStringLiteral("remote.txt")});
        // Exactly one command: showing the panel must not list twice. Its empty path stands for
        // the workspace root.
        ASSERT_EQ(panelServices.commandsSent.size(), 1);
        EXPECT_EQ(panelServices.commandsSent.front().first, QStringLiteral("workspace_list"));
        EXPECT_EQ(json::text(panelServices.commandsSent.front().second, "path"), QString());
    }
    EXPECT_FALSE(panel->workspaceLoading());
    EXPECT_EQ(panel->workspaceError(), QString());
}

// The first row meets the three conditions for reading the disk. The others break one each: the
// kind of binding, the device, and the folder's existence.
INSTANTIATE_TEST_SUITE_P(
    Rows, FilePanelAccessTable,
    ::testing::Values(AccessCase{"local here", "local_project", "device-here", true, true},
                      AccessCase{"cloud project with the same folder here", "cloud_project", "device-here", true, false},
                      AccessCase{"local on another device", "local_project", "device-other", true, false},
                      AccessCase{"local here, folder deleted", "local_project", "device-here", false, false}),
    [](const auto &info) {
        std::string name = info.param.label;
        // Blanks and commas are not valid in test names: "local here, folder deleted" becomes
        // local_here__folder_deleted.
        for (char &c : name)
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

TEST_F(FilePanelStateTest, WithoutAWorkspaceNothingIsListedAndTheFileListStillLoads)
{
    panelServices.cloudFiles.insert(QStringLiteral("s1"), {panelFile(QStringLiteral("s1"), QStringLiteral("f1"), QStringLiteral("a.txt"))});
    start({shellTestSession(QStringLiteral("s1"), QStringLiteral("2026-01-03T10:00:00Z"))});
    EXPECT_TRUE(panel->workspaceEntries().isEmpty());
    EXPECT_TRUE(panelServices.commandsSent.isEmpty());
    ASSERT_EQ(panel->sessionFiles().size(), 1);
    // The test puts nothing in the cache, so the entry proves that the cloud's answer was stored.
    // The key joins account and session, which keeps two accounts' lists apart.
    EXPECT_EQ(panelServices.cached.value(QStringLiteral("user@example.com/s1")).size(), 1);
}

TEST_F(FilePanelStateTest, FoldersAreEnteredAndLeftAndASessionSwitchStartsAtTheRoot)
{
    start({localHere(), panelSession(QStringLiteral("s2"), QStringLiteral("cloud_project"), {}, {},
                                     QStringLiteral("2026-01-01T10:00:00Z"))});
    // Written after the first listing, so it can show up only if entering docs reads the folder
    // again.
    temp.write(QStringLiteral("project/docs/deeper/x.txt"), "x");
    waitForTask(panel->openWorkspaceEntry(panel->workspaceEntries().front()));
    EXPECT_EQ(panel->workspacePath(), QStringLiteral("docs"));
    EXPECT_EQ(entryNames(*panel), (QStringList{QStringLiteral("deeper"), QStringLiteral("readme.md")}));
    // Folders sort before files, so front() is now "deeper".
    waitForTask(panel->openWorkspaceEntry(panel->workspaceEntries().front()));
    EXPECT_EQ(panel->workspacePath(), QStringLiteral("docs/deeper"));
    waitForTask(panel->workspaceUp());
    EXPECT_EQ(panel->workspacePath(), QStringLiteral("docs"));
    waitForTask(panel->workspaceUp());
    EXPECT_EQ(panel->workspacePath(), QString());
    // Already at the root, going up must be a true no-op, without even a redraw.
    const int before = redraws;
    waitForTask(panel->workspaceUp());
    EXPECT_EQ(redraws, before);

    // Leaves the first session inside docs. Without this step the empty path after the switch
    // would prove nothing.
    waitForTask(panel->openWorkspaceEntry(panel->workspaceEntries().front()));
    shell->selectSession(*shell->workspace().session(QStringLiteral("s2")));
    settle();
    EXPECT_EQ(panel->workspacePath(), QString());
    EXPECT_EQ(entryNames(*panel), QStringList{QStringLiteral("remote.txt")});
    // The path in the command matters as well as the one shown: a leftover "docs" would ask the
    // second workspace for the wrong folder.
    EXPECT_EQ(json::text(panelServices.commandsSent.back().second, "path"), QString());
}

TEST_F(FilePanelStateTest, OpeningAFileUsesTheLauncherAndALinkCountsAsMissing)
{
    // The link leads to a file inside the same project, so it is refused for being a link and not
    // for where it points.
    ASSERT_TRUE(QFile::link(temp.filePath(QStringLiteral("project/top.txt")), temp.filePath(QStringLiteral("project/link.txt"))));
    start({localHere()});
    waitForTask(panel->openWorkspaceEntry(WorkspaceFileEntry{QStringLiteral("top.txt"), QStringLiteral("top.txt")}));
    ASSERT_EQ(panelServices.opened.size(), 1);
    // Compared in canonical form because the temporary directory itself may be reached through a
    // link.
    EXPECT_EQ(panelServices.opened.front(), QFileInfo(temp.filePath(QStringLiteral("project/top.txt"))).canonicalFilePath());
    EXPECT_EQ(panel->workspaceError(), QString());

    waitForTask(panel->openWorkspaceEntry(WorkspaceFileEntry{QStringLiteral("link.txt"), QStringLiteral("link.txt")}));
    EXPECT_EQ(panel->workspaceError(), QStringLiteral("工作区文件不存在"));
    // The count is unchanged, so the link was turned down before the launcher was asked.
    EXPECT_EQ(panelServices.opened.size(), 1);

    // A launcher that finds no application gives its own message, which replaces the one left by
    // the link.
    panelServices.openSucceeds = false;
    waitForTask(panel->openWorkspaceEntry(WorkspaceFileEntry{QStringLiteral("top.txt"), QStringLiteral("top.txt")}));
    EXPECT_EQ(panel->workspaceError(), QStringLiteral("系统没有可打开此文件的应用"));
}

TEST_F(FilePanelStateTest, OneListingRunsAtATimeAndASilentFailureKeepsWhatIsShown)
{
    start({panelSession(QStringLiteral("s1"), QStringLiteral("cloud_project"), {}, {})});
    ASSERT_EQ(entryNames(*panel), QStringList{QStringLiteral("remote.txt")});

    // A visible load asked for while a silent one runs is dropped: no
    // loading state, no second command.
    panelServices.commandGate.emplace();
    panelServices.commands.insert(QStringLiteral("workspace_list"), [](const Json &) -> Json {
        throw StateError(QStringLiteral("worker offline"));
    });
    // Started without waiting, since waiting for a command held at the gate would not return.
    auto silent = startTask(panel->loadWorkspaceFileEntries(true));
    drainEvents();
    waitForTask(panel->loadWorkspaceFileEntries(false));
    EXPECT_FALSE(panel->workspaceLoading());
    // One command from start() and one from the silent load; the dropped load adds none.
    EXPECT_EQ(panelServices.commandsSent.size(), 2);
    // Completing lets the held command go on to its failure, and resetting lets later commands run
    // without a gate.
    panelServices.commandGate->complete();
    panelServices.commandGate.reset();
    ASSERT_TRUE(waitUntil([&] { return silent->done; }));
    EXPECT_EQ(entryNames(*panel), QStringList{QStringLiteral("remote.txt")});
    EXPECT_EQ(panel->workspaceError(), QString());

    // The same failure in a visible load empties the list and shows the message. The running flag
    // must be cleared after it too, or later loads would be dropped like the one above.
    waitForTask(panel->loadWorkspaceFileEntries(false));
    EXPECT_TRUE(panel->workspaceEntries().isEmpty());
    EXPECT_EQ(panel->workspaceError(), QStringLiteral("worker offline"));
    EXPECT_FALSE(panel->workspaceListingRunning());
}

TEST_F(FilePanelStateTest, ASilentRefreshThatFindsTheSameListRedrawsNothing)
{
    start({localHere()});
    const int before = redraws;
    waitForTask(panel->loadWorkspaceFileEntries(true));
    // The list on disk is still the one shown, so the silent refresh has nothing to announce.
    EXPECT_EQ(redraws, before);
    temp.write(QStringLiteral("project/new.txt"), "n");
    waitForTask(panel->loadWorkspaceFileEntries(true));
    // Greater than, not plus one: how many redraws a change takes is left open.
    EXPECT_GT(redraws, before);
    EXPECT_TRUE(entryNames(*panel).contains(QStringLiteral("new.txt")));
}

TEST_F(FilePanelStateTest, TheCachedFileListShowsFirstAndACloudFailureAfterItShowsNothing)
{
    const PushMessage cachedFile = panelFile(QStringLiteral("s1"), QStringLiteral("f1"), QStringLiteral("old.txt"));
    panelServices.cached.insert(QStringLiteral("user@example.com/s1"), {cachedFile});
    // The cloud fails from the first load on, so the one file in the list can only have come from
    // the cache.
    panelServices.cloudFilesFail = true;
    start({localHere()});
    ASSERT_EQ(panel->sessionFiles().size(), 1);
    EXPECT_EQ(panel->sessionFilesError(), QString());

    // With the cache empty, the argument decides: the silent load keeps quiet about the failure,
    // the visible one reports it. Both leave the file that is already on screen.
    panelServices.cached.clear();
    waitForTask(panel->loadSessionFileCatalog(true));
    EXPECT_EQ(panel->sessionFilesError(), QString());
    waitForTask(panel->loadSessionFileCatalog(false));
    EXPECT_EQ(panel->sessionFilesError(), QStringLiteral("HTTP 503"));
    // The panel's general error line picks up the file list's error as well.
    EXPECT_EQ(panel->errorText(), QStringLiteral("HTTP 503"));
    EXPECT_EQ(panel->sessionFiles().size(), 1);
}

TEST_F(FilePanelStateTest, ProgressRedrawsAreThrottledButTheLastStepAlwaysShows)
{
    start({localHere()});
    const QString key = QStringLiteral("file:s1:f1");
    panel->beginFilePanelDownload(key);
    // A download that has just begun has no progress entry at all, which is different from an
    // entry of zero.
    EXPECT_FALSE(panel->downloadProgress().contains(key));
    struct Step {
        qint64 received;
        std::chrono::milliseconds after;
        bool redraws;
    };
    // Out of 1000 bytes, 5 is held back after 10 ms but shows 90 ms after the last redraw, though
    // nothing more has arrived. 9 is held back again, while 20 comes through, being 15 further
    // than the last one shown. The final 1000 shows with no time passed and one byte gained.
    const Step steps[] = {{0, 0ms, true},     {5, 10ms, false},   {5, 80ms, true},  {9, 10ms, false},
                          {20, 10ms, true},   {999, 10ms, true},  {1000, 0ms, true}};
    for (const Step &step : steps) {
        // Time is virtual, so the test does not sleep. Each wait counts from the previous step,
        // not from the last redraw.
        services.virtualClock.advance(step.after);
        const int before = redraws;
        panel->updateFilePanelDownloadProgress(key, step.received, 1000);
        EXPECT_EQ(redraws > before, step.redraws) << step.received;
    }
    EXPECT_DOUBLE_EQ(panel->downloadProgress().value(key), 1.0);
    const int before = redraws;
    // With a total of zero there is no fraction to work out, so the report is ignored and the last
    // value stays.
    panel->updateFilePanelDownloadProgress(key, 10, 0);
    EXPECT_EQ(redraws, before);
}

// An empty error marks a row that must succeed. savedAs matters for those rows only.
struct TransferCase {
    const char *label;
    // "chat", "local", "cloud".
    const char *road;
    // Files in the download folder before.
    std::vector<const char *> present;
    bool failDownload;
    bool exportWithoutId;
    const char *savedAs;
    const char *error;
};

class FilePanelTransferTable : public FilePanelStateTest, public ::testing::WithParamInterface<TransferCase> {};

// The three roads differ in where the bytes come from: a chat file is downloaded, a local entry is
// copied from the project folder, and a cloud entry is first exported by command and then
// downloaded under the id it returns. The expected outcome is the same for them, so the checks are
// shared.
TEST_P(FilePanelTransferTable, StreamsIntoThePartFileAndRenamesItIntoPlace)
{
    const TransferCase &row = GetParam();
    const QString road = QString::fromLatin1(row.road);
    for (const char *name : row.present)
        temp.write(QStringLiteral("downloads/") + QString::fromUtf8(name), "older");
    panelServices.downloadFolder = downloads;
    panelServices.fileBodies.insert(QStringLiteral("f1"), QByteArray("0123456789abcdefghij0123456789"));
    // The body has 30 bytes, so the failure comes when a third of it has already been received.
    if (row.failDownload)
        panelServices.failDownloadAfter = 10;
    // The row is captured by value because the handler is kept in the services. The id comes
    // padded with blanks while the body is stored under "f1", so the download works only if the id
    // is trimmed.
    panelServices.commands.insert(QStringLiteral("workspace_export_file"), [row](const Json &) {
        return row.exportWithoutId ? Json::object() : Json{{"file_id", " f1 "}};
    });
    // The same bytes as the download body, so one content check fits every road.
    temp.write(QStringLiteral("project/report.txt"), "0123456789abcdefghij0123456789");
    start({road == QLatin1String("cloud") ? panelSession(QStringLiteral("s1"), QStringLiteral("cloud_project"), {}, {})
                                          : localHere()});
    // Taken after start(), which has already loaded the file list once.
    const int catalogLoadsBefore = panelServices.calls.count(QStringLiteral("files s1"));

    QString key;
    if (road == QLatin1String("chat")) {
        const PushMessage file = panelFile(QStringLiteral("s1"), QStringLiteral("f1"), QStringLiteral("report.txt"));
        key = QStringLiteral("file:s1:f1");
        waitForTask(panel->downloadFromFilePanel(file));
    } else {
        key = QStringLiteral("workspace:s1:report.txt");
        waitForTask(panel->downloadWorkspaceEntry(WorkspaceFileEntry{QStringLiteral("report.txt"), QStringLiteral("report.txt")}));
    }
    settle();

    const bool failed = QString::fromUtf8(row.error) != QString();
    EXPECT_EQ(panel->workspaceError(), QString::fromUtf8(row.error));
    EXPECT_EQ(panel->downloads().value(key), failed ? FilePanelDownloadState::error : FilePanelDownloadState::done);
    // The active slot has to be freed after success and failure alike, since a running download
    // blocks the button for others.
    EXPECT_FALSE(panel->activeDownloadKey());
    const QStringList left = QDir(downloads).entryList(QDir::Files);
    for (const QString &name : left)
        EXPECT_FALSE(name.endsWith(QLatin1String(".part"))) << name.toStdString();
    if (!failed) {
        EXPECT_EQ(temp.read(QStringLiteral("downloads/") + QString::fromUtf8(row.savedAs)),
                  QByteArray("0123456789abcdefghij0123456789"));
        EXPECT_DOUBLE_EQ(panel->downloadProgress().value(key), 1.0);
        // One file more than before: no older file was replaced and no helper file stayed behind.
        EXPECT_EQ(left.size(), int(row.present.size()) + 1);
    } else {
        // The reserved name goes again with the failure.
        EXPECT_EQ(left.size(), int(row.present.size()));
    }
    for (const char *name : row.present)
        EXPECT_EQ(temp.read(QStringLiteral("downloads/") + QString::fromUtf8(name)), QByteArray("older"));
    // The exported file becomes one of the session's files.
    if (road == QLatin1String("cloud") && !failed) {
        // The reload may still be pending when the download's task ends, hence the wait and the
        // comparison by "more than".
        EXPECT_TRUE(waitUntil([&] { return panelServices.calls.count(QStringLiteral("files s1")) > catalogLoadsBefore; }));
    }
}

// The first row finds "report.txt" and "report (2).txt" taken and lands on "report (3).txt"; the
// local row skips one name. The two failing rows stop at different points, one in the middle of
// the body and one before a download could begin.
INSTANTIATE_TEST_SUITE_P(
    Rows, FilePanelTransferTable,
    ::testing::Values(
        TransferCase{"chat file next free name", "chat", {"report.txt", "report (2).txt"}, false, false, "report (3).txt", ""},
        TransferCase{"chat file fails", "chat", {}, true, false, "", "下载失败：HTTP 500"},
        TransferCase{"local workspace file", "local", {"report.txt"}, false, false, "report (2).txt", ""},
        TransferCase{"cloud workspace file", "cloud", {}, false, false, "report.txt", ""},
        TransferCase{"cloud export without id", "cloud", {}, false, true, "", "下载失败：工作区下载缺少 file_id"}),
    [](const auto &info) {
        std::string name = info.param.label;
        for (char &c : name)
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

TEST_F(FilePanelStateTest, DownloadsThatCannotStartChangeNothing)
{
    start({localHere()});
    // Still being sent by the chat.
    waitForTask(panel->downloadFromFilePanel(panelFile(QStringLiteral("s1"), QStringLiteral("local_file_1"), QStringLiteral("a"))));
    // No automatic folder and the save dialog cancelled.
    waitForTask(panel->downloadFromFilePanel(panelFile(QStringLiteral("s1"), QStringLiteral("f1"), QStringLiteral("a/b\\c:d.txt"))));
    // Not even an idle or failed entry may appear for a download that had no target.
    EXPECT_TRUE(panel->downloads().isEmpty());
    // The suggested name loses everything up to the last slash or backslash, and the colon becomes
    // an underscore: "a/b\c:d.txt" gives "c_d.txt". A single dialog also shows that the file still
    // being sent was refused before asking.
    EXPECT_EQ(panelServices.calls.filter(QStringLiteral("save dialog")), QStringList{QStringLiteral("save dialog 下载文件 c_d.txt")});
    EXPECT_TRUE(panelServices.calls.filter(QStringLiteral("download ")).isEmpty());

    // The save dialog's choice is replaced once the file is complete.
    temp.write(QStringLiteral("chosen.txt"), "older");
    // A picked path is used as it is, without the search for a free name that the automatic folder
    // gets.
    panelServices.saveTarget = temp.filePath(QStringLiteral("chosen.txt"));
    panelServices.fileBodies.insert(QStringLiteral("f1"), "new");
    waitForTask(panel->downloadFromFilePanel(panelFile(QStringLiteral("s1"), QStringLiteral("f1"), QStringLiteral("x"))));
    EXPECT_EQ(temp.read(QStringLiteral("chosen.txt")), QByteArray("new"));
}

// Bytes of this process in memory now; 0 where the system does not say.
qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    // The fields count memory pages and the second is the resident part, so 5000 pages of 4096
    // bytes make 20480000 bytes.
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * sysconf(_SC_PAGESIZE) : 0;
}

TEST_F(FilePanelStateTest, ATwoGigabyteFileDownloadsWithFlatMemory)
{
    const QString big = temp.filePath(QStringLiteral("project/big.bin"));
    {
        QFile file(big);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The cast matters: 2 << 30 is 2147483648, one more than the largest 32-bit int.
        ASSERT_TRUE(file.resize(qint64(2) << 30)); // sparse: no disk used
    }
    panelServices.downloadFolder = downloads;
    start({localHere()});
    // Measured after start(), so the memory of the shell and the panel is not counted as growth.
    const qint64 before = residentBytes();
    if (before == 0)
        GTEST_SKIP() << "no resident memory figure on this system";
    qint64 peak = before;
    // Progress redraws arrive while the copy runs, so sampling at each of them sees the memory in
    // use midway and not just at the end.
    QObject::connect(panel.get(), &ToviraFilePanelState::changed, [&] { peak = std::max(peak, residentBytes()); });
    waitForTask(panel->downloadWorkspaceEntry(WorkspaceFileEntry{QStringLiteral("big.bin"), QStringLiteral("big.bin")}),
                120s);
    // The last sample catches growth after the final redraw. The limit below is 128 MiB, a
    // sixteenth of the file.
    peak = std::max(peak, residentBytes());
    EXPECT_EQ(panel->workspaceError(), QString());
    EXPECT_EQ(QFileInfo(downloads + QStringLiteral("/big.bin")).size(), qint64(2) << 30);
    // Growth bounded far below the file's size: the bytes were never held.
    EXPECT_LT(peak - before, qint64(128) << 20);
    // Unlike the sparse source, the copy may occupy real disk space, so it is removed at once.
    QFile::remove(downloads + QStringLiteral("/big.bin"));
}

TEST_F(FilePanelStateTest, UploadsCopyIntoTheLocalFolderWithoutReplacingAndReportTheFirstProblem)
{
    temp.write(QStringLiteral("project/a.txt"), "keep");
    const QString first = temp.write(QStringLiteral("picked/a.txt"), "new a");
    const QString second = temp.write(QStringLiteral("picked/b.txt"), "new b");
    // The first file collides, the second has no path to read, the third is fine. b.txt must still
    // arrive after the collision, and the entry without a path must not replace the message about
    // a.txt.
    panelServices.picked = {{QStringLiteral("a.txt"), first}, {QStringLiteral("nameless"), QString()},
                            {QStringLiteral("b.txt"), second}};
    start({localHere()});
    waitForTask(panel->uploadFromFilePanel());
    EXPECT_EQ(temp.read(QStringLiteral("project/a.txt")), QByteArray("keep"));
    EXPECT_EQ(temp.read(QStringLiteral("project/b.txt")), QByteArray("new b"));
    EXPECT_EQ(panel->workspaceError(), QStringLiteral("上传失败：a.txt 已存在"));
    EXPECT_FALSE(panel->uploading());
}

// The workspace's metadata folder's name is refused like a taken one: a
// file of that name would keep the folder from ever being made.
TEST_F(FilePanelStateTest, AnUploadNamedLikeTheMetadataFolderIsRefused)
{
    const QString picked = temp.write(QStringLiteral("picked/.kelvra"), "x");
    panelServices.picked = {{QStringLiteral(".kelvra"), picked}};
    start({localHere()});
    waitForTask(panel->uploadFromFilePanel());
    // The project has no entry of this name beforehand, so the refusal comes from the name itself
    // and not from a collision.
    EXPECT_FALSE(QFileInfo::exists(project + QStringLiteral("/.kelvra")));
    EXPECT_EQ(panel->workspaceError(), QStringLiteral("上传失败：.kelvra 是工作区保留名称，不能使用"));
}

// The layout restores the panel as shown at start: it fills itself without
// showing a load. Without a selected session its toggle does nothing.
TEST_F(FilePanelStateTest, APanelRestoredShownLoadsSilentlyAndTheToggleNeedsASession)
{
    // Set before the shell exists, because the layout takes the shown state from the stored
    // preferences when it starts.
    ASSERT_TRUE(services.preferenceStore.setBoolean(QStringLiteral("kelvra.desktop.file_panel_visible"), true));
    services.stored = {localHere()};
    shell = std::make_unique<ToviraShellScreenState>(services);
    // The reverse of start(): the shell is already running when the panel is created, so the panel
    // has to notice by itself that it is shown.
    shell->initState();
    panel = std::make_unique<ToviraFilePanelState>(*shell, panelServices);
    // Latched at each redraw, because a loading state that came and went would be missed by a
    // check at the end.
    bool loadingShown = false;
    QObject::connect(panel.get(), &ToviraFilePanelState::changed,
                     [this, &loadingShown] { loadingShown = loadingShown || panel->workspaceLoading(); });
    ASSERT_TRUE(waitUntil([&] { return !panel->workspaceEntries().isEmpty(); }));
    settle();
    EXPECT_EQ(entryNames(*panel), (QStringList{QStringLiteral("docs"), QStringLiteral("top.txt")}));
    EXPECT_FALSE(loadingShown);

    // The panel goes before the shell it uses. The second shell then starts with no sessions,
    // while the stored preference still says shown.
    panel.reset();
    shell->dispose();
    services.stored.clear();
    shell = std::make_unique<ToviraShellScreenState>(services);
    shell->initState();
    drainEvents();
    ASSERT_TRUE(shell->workspace().selectedSessionId().isEmpty());
    // A toggle that took effect would hide the panel and store false, so both values staying true
    // show that it did nothing.
    shell->toggleFilePanel();
    EXPECT_TRUE(shell->layout().filePanelVisible());
    EXPECT_EQ(services.preferenceStore.boolean(QStringLiteral("kelvra.desktop.file_panel_visible")), true);
}

TEST_F(FilePanelStateTest, UploadsIntoARemoteWorkspaceStageThenImportAndWithoutOneGoIntoTheChat)
{
    const QString picked = temp.write(QStringLiteral("picked/a.txt"), "aaa");
    panelServices.picked = {{QStringLiteral("a.txt"), picked}};
    // The import command answers with the new listing, like a workspace_list would.
    panelServices.commands.insert(QStringLiteral("workspace_import_file"),
                                  [](const Json &) { return listingOf({QStringLiteral("a.txt"), QStringLiteral("remote.txt")}); });
    start({panelSession(QStringLiteral("s1"), QStringLiteral("cloud_project"), {}, {}),
           shellTestSession(QStringLiteral("s2"), QStringLiteral("2026-01-01T10:00:00Z"))});
    waitForTask(panel->uploadFromFilePanel());
    // Staging comes first: the import needs the id that the upload returns.
    EXPECT_TRUE(panelServices.calls.contains(QStringLiteral("upload s1 a.txt workspace")));
    // Searched for by name because listing commands are recorded in the same list.
    const auto import = std::find_if(panelServices.commandsSent.begin(), panelServices.commandsSent.end(),
                                     [](const auto &sent) { return sent.first == QStringLiteral("workspace_import_file"); });
    ASSERT_NE(import, panelServices.commandsSent.end());
    // This id is the staged upload's, which ties the two steps together. The size is that of the
    // picked file, 3 bytes for "aaa".
    EXPECT_EQ(json::text(import->second, "file_id"), QStringLiteral("up-a.txt"));
    EXPECT_EQ(json::integer(import->second, "file_size"), 3);
    EXPECT_EQ(panel->workspaceError(), QString());

    // The second session has no workspace binding, so the same picked file has to end up as a file
    // message in its chat.
    shell->selectSession(*shell->workspace().session(QStringLiteral("s2")));
    settle();
    waitForTask(panel->uploadFromFilePanel());
    const QList<PushMessage> messages = shell->provider(QStringLiteral("s2"))->messages();
    const bool sentAsFile = std::any_of(messages.begin(), messages.end(), [](const PushMessage &message) {
        return message.msgType == QLatin1String("file") && message.fileName == QLatin1String("a.txt");
    });
    EXPECT_TRUE(sentAsFile);
    EXPECT_EQ(panel->workspaceError(), QString());
}

TEST_F(FilePanelStateTest, NewEntriesAreCreatedOnceAndATakenNameIsReported)
{
    start({localHere(), panelSession(QStringLiteral("s2"), QStringLiteral("cloud_project"), {}, {},
                                     QStringLiteral("2026-01-01T10:00:00Z"))});
    // The name handed to both creations below, so that the file collides with the folder made just
    // before it.
    panelServices.entryName = QStringLiteral("notes");
    waitForTask(panel->createWorkspaceFolder());
    EXPECT_TRUE(QFileInfo(temp.filePath(QStringLiteral("project/notes"))).isDir());
    EXPECT_TRUE(entryNames(*panel).contains(QStringLiteral("notes")));
    waitForTask(panel->createWorkspaceFile());
    EXPECT_EQ(panel->workspaceError(), QStringLiteral("同名文件或文件夹已存在"));
    // The guard must drop after a refused creation too, or the buttons would stay disabled.
    EXPECT_FALSE(panel->creatingWorkspaceEntry());

    // A creation whose session is left meanwhile still frees the buttons.
    shell->selectSession(*shell->workspace().session(QStringLiteral("s2")));
    // Lets the second session's own listing finish first, or the gate would hold that as well.
    settle();
    panelServices.commandGate.emplace();
    panelServices.commands.insert(QStringLiteral("workspace_create_file"),
                                  [](const Json &) { return listingOf({QStringLiteral("notes")}); });
    auto creating = startTask(panel->createWorkspaceFile());
    drainEvents();
    // Checked while the command waits at the gate, which proves the guard was up before the
    // session changed.
    EXPECT_TRUE(panel->creatingWorkspaceEntry());
    // The creation is still in flight here, so its answer arrives for a session that is no longer
    // selected.
    shell->selectSession(*shell->workspace().session(QStringLiteral("s1")));
    panelServices.commandGate->complete();
    ASSERT_TRUE(waitUntil([&] { return creating->done; }));
    EXPECT_FALSE(panel->creatingWorkspaceEntry());
    // Still the last command, because the first session is read from disk and sends none after the
    // switch.
    EXPECT_EQ(json::text(panelServices.commandsSent.back().second, "name"), QStringLiteral("notes"));
}

} // namespace
