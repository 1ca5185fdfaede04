/*
 * Runs a CloudMachineRuntime against a fake cloud endpoint, fake OpenCode and skills services and
 * temporary folders, and checks its storage report, recovery actions, installer URL approval and
 * update staging. The fixture passes the runtime callbacks that read and write the fixture's own
 * fields, so a test steers a download by setting those fields before it waits for the task.
 * Results are then read from the recorded requests, the call journal, the download list or the
 * files on disk. Calling useQuota again replaces the runtime and resets the worker id, so changes
 * to that id have to come after it.
 */
#include "services/workspace/cloud_machine_runtime.h"

#include "core/errors.h"
#include "services/cloud/api_request_exception.h"
#include "services/execution_host/remote_codex/codex_exec_server_service.h"

#include "support/event_loop.h"
#include "support/execution_host_fixture.h"
#include "support/temp_dir.h"
#include "support/text_fixture.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

const char kApiHost[] = "cloud.example.test";
const char kAlternativeHost[] = "downloads.example.test";
// Has the shape staging accepts, 64 hex digits, in the lower-case form that the runtime passes on
// to the download and the script.
const QString kHash = QString(64, u'a');

// Creates the parent folders first, since QFile does not, and replaces earlier content, so a test
// can shrink a file by writing it again. ASSERT_TRUE needs a void function and leaves only this
// helper: after a failed open the calling test is marked failed but runs on.
void writeCloudFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// A running cloud machine (worker w1) whose data root, data folder and
// runtime folder are temporary folders; downloads and the OpenCode version
// are stand-ins, the staging script a real shell script.
class CloudMachineRuntimeTest : public ::testing::Test, public ExecutionHostFixture {
protected:
    CloudMachineRuntimeTest() { useQuota(ExecutionHostConfig::kDefaultCloudStorageQuotaBytes); }

    // Builds the configuration and a new runtime on it; with cloudMachine false the configuration
    // starts from the defaults, which stand for a desktop.
    void useQuota(qint64 quota, bool cloudMachine = true)
    {
        ExecutionHostConfig config = cloudMachine ? cloudMachineConfig() : ExecutionHostConfig{};
        config.dataRoot = folders.filePath(q("dataroot"));
        config.cloudStorageQuotaBytes = quota;
        configure(config);
        state->started = true;
        state->workerId = q("w1");
        CloudMachineRuntimeOptions options;
        options.runtimeRoot = folders.filePath(q("runtime"));
        options.dataFolder = [this] { return folders.filePath(q("data")); };
        options.cloudApiHost = q(kApiHost);
        options.alternativeDownloadHost = q(kAlternativeHost);
        options.appVersion = q("1.4.0+88");
        options.openCodeVersion = []() -> QCoro::Task<QString> { co_return QStringLiteral("1.19.5"); };
        options.execServerSnapshot = []() -> QCoro::Task<CodexExecServerSnapshot> {
            co_return CodexExecServerSnapshot{true, QStringLiteral("172.29.0.5"), 4611, QStringLiteral("0.172.0")};
        };
        // The parameters are taken by value because a coroutine keeps its own copies of them in
        // its frame, whatever happens to the caller's arguments.
        options.download = [this](QString installer, QString sha256, QUrl url) -> QCoro::Task<QString> {
            // Recorded before the failure check, so a failed attempt is listed too, as the URL, a
            // space and the hash.
            downloads.append(url.toString() + q(" ") + sha256);
            // Acts like a broken transfer: the partial file is on disk before the exception
            // leaves. With partialLeft empty the file still exists, with zero bytes.
            if (!downloadFailure.isEmpty()) {
                writeCloudFile(installer + q(".partial"), partialLeft);
                throw ConnectionError(downloadFailure);
            }
            writeCloudFile(installer, "installer");
            co_return installer;
        };
        runtime = std::make_unique<CloudMachineRuntime>(fakes.skills, std::move(options));
        runtime->attachHost(*state, alive.token());
        runtime->attachOpenCode(fakes.openCode);
    }

    // Nothing creates this file by default, so staging stops at the script check until a test
    // writes one.
    QString script() const { return folders.filePath(q("runtime/stage_cloud_vm_native_update.sh")); }

    // The default hash is valid, so a test about the URL or the script gets past the hash check
    // without naming one.
    WorkerCommand stagingCommand(const QString &url, const QString &sha256 = kHash) const
    {
        WorkerCommand command;
        command.params = JsonObject(Json{{"installer_url", url.toStdString()}, {"installer_sha256", sha256.toStdString()}});
        return command;
    }

    QString approvedUrl() const { return q("https://") + q(kApiHost) + q("/dl/tovira-windows-1.4.1-setup.exe"); }

    // Members are destroyed in reverse order, so the folders and the lifetime declared before the
    // runtime outlive it.
    TempDir folders;
    Lifetime alive;
    std::unique_ptr<CloudMachineRuntime> runtime;
    QStringList downloads;
    // A non-empty text makes the fake download throw a ConnectionError with it.
    QString downloadFailure;
    QByteArray partialLeft;
};

} // namespace

TEST_F(CloudMachineRuntimeTest, TheStorageReportEnforcesTheHardLimitFromTheQuotaOn)
{
    cloud.on("POST", q("/api/workers/admin/storage/report"), FakeResponse::json(200, "{}"));
    useQuota(100);
    // These 60 bytes lie in the data root and count as workspace; the 7 in the trash folder are
    // reported apart as recycle_bytes and are not added to used_bytes.
    writeCloudFile(folders.filePath(q("dataroot/project/a.bin")), QByteArray(60, 'x'));
    writeCloudFile(folders.filePath(q("data/trash/op1/old.txt")), QByteArray(7, 'x'));

    // The second file tops up the first: 100 - 60 = 40 bytes reach the quota of 100 exactly and
    // enforce the limit, 39 bytes give 99 and do not.
    for (const auto &[used, enforced] : {std::pair<int, bool>{100, true}, {99, false}}) {
        cloud.clearRequests();
        writeCloudFile(folders.filePath(q("dataroot/b.bin")), QByteArray(used - 60, 'x'));
        waitForTask(runtime->reportCloudStorage());
        // Fatal on purpose, because the lines below read the last request.
        ASSERT_EQ(cloud.requestCount(), 1) << used;
        const FakeRequest &report = cloud.lastRequest();
        EXPECT_EQ(report.header("X-Kelvra-Worker-ID"), QByteArray("w1"));
        const QByteArray mode = enforced ? "cleanup_only" : "";
        const QByteArray bytes = QByteArray::number(used);
        // The body is compared as text, so the order of the keys and the empty enforcement_mode
        // below the limit are part of what is checked.
        EXPECT_EQ(report.body,
                  R"({"workspace_bytes":)" + bytes + R"(,"recycle_bytes":7,"used_bytes":)" + bytes
                      + R"(,"hard_limit_enforced":)" + QByteArray(enforced ? "true" : "false")
                      + R"(,"enforcement_mode":")" + mode
                      + R"(","app_version":"1.4.0+88","opencode_version":"1.19.5","runtime_status":"idle",)"
                        R"("guest_ipv4":"172.29.0.5","codex_exec_port":4611,"codex_exec_ready":true,)"
                        R"("codex_exec_version":"0.172.0"})")
            << used;
    }

    // A running command shows; a refusal is only a log line.
    state->activeCommands.insert(q("s1"), ActiveCommandContext{q("c1"), q("l1")});
    // Takes the place of the 200 reply registered at the start for the same path.
    cloud.on("POST", q("/api/workers/admin/storage/report"), FakeResponse::json(503, "{}"));
    waitForTask(runtime->reportCloudStorage());
    EXPECT_EQ(cloud.lastRequest().json()["runtime_status"], "running");
    EXPECT_TRUE(logLines().contains(q("cloud storage report rejected: HTTP 503"))) << logLines().join(u'\n').toStdString();
}

TEST_F(CloudMachineRuntimeTest, NoReportLeavesADesktopOrAMachineWithoutWorkerId)
{
    useQuota(100, false);
    waitForTask(runtime->reportCloudStorage());
    useQuota(100);
    // Must follow useQuota, which sets the worker id to w1. The request count at the end covers
    // both attempts.
    state->workerId.clear();
    waitForTask(runtime->reportCloudStorage());
    EXPECT_EQ(cloud.requestCount(), 0);
}

TEST_F(CloudMachineRuntimeTest, RecoveryStopsOpenCodeAndClearsOnlyTheCaches)
{
    struct Row {
        const char *action;
        const char *result;
        bool cachesCleared;
    };
    // Actions are matched without regard to case or outer white space, and the result is the
    // cleaned form: " STOP_active " returns "stop_active".
    for (const Row &row : {Row{" STOP_active ", "stop_active", false}, Row{"restart_runtime", "restart_runtime", false},
                           Row{"\tClear_Cache ", "clear_cache", true}}) {
        // The journal is emptied and the files are written anew for each row, so the checks see
        // only what this row's action did.
        fakes.journal->clear();
        writeCloudFile(folders.filePath(q("data/opencode/cache-home/pkg/index.js")), "cache");
        writeCloudFile(folders.filePath(q("data/Temp/x.tmp")), "tmp");
        writeCloudFile(folders.filePath(q("dataroot/project/main.c")), "int main;");
        EXPECT_EQ(waitForTask(runtime->handleCloudRecovery(q(row.action))), q(row.result));
        // The whole list is compared, so the order counts: bindings are disposed before the
        // servers stop, and skills are cleaned up last, for all three actions.
        EXPECT_EQ(*fakes.journal,
                  (QStringList{q("openCode.disposeBindings"), q("openCode.stopAll"), q("skills.cleanupAll")}))
            << row.action;
        EXPECT_EQ(QFileInfo::exists(folders.filePath(q("data/opencode/cache-home"))), !row.cachesCleared) << row.action;
        EXPECT_EQ(QFileInfo::exists(folders.filePath(q("data/Temp"))), !row.cachesCleared) << row.action;
        // Project files in the data root survive even clear_cache.
        EXPECT_TRUE(QFileInfo::exists(folders.filePath(q("dataroot/project/main.c"))));
    }

    fakes.journal->clear();
    EXPECT_EQ(waitForError(runtime->handleCloudRecovery(q("reboot"))), q("unsupported cloud recovery action"));
    // An unknown action is refused before anything is stopped.
    EXPECT_TRUE(fakes.journal->isEmpty());
}

TEST_F(CloudMachineRuntimeTest, OnlyHttpsSetupPathsOfTheTwoHostsAreApproved)
{
    struct Row {
        const char *url;
        bool approved;
    };
    // The approved rows show that host case and an explicit port 443 do not matter, and that the
    // second host needs /kelvra in front of /dl. Each refused row departs from an approved one in
    // a single point, such as scheme, port, query, fragment, user name, path, version parts or
    // host, so a failing row names the rule that broke.
    for (const Row &row : {
             Row{"https://cloud.example.test/dl/tovira-windows-1.4.1-setup.exe", true},
             Row{"https://CLOUD.example.test:443/dl/kelvra-windows-10.0.22-setup.exe", true},
             Row{"https://downloads.example.test/kelvra/dl/tovira-windows-1.4.1-setup.exe", true},
             Row{"http://cloud.example.test/dl/tovira-windows-1.4.1-setup.exe", false},
             Row{"https://cloud.example.test:8443/dl/tovira-windows-1.4.1-setup.exe", false},
             Row{"https://cloud.example.test/dl/tovira-windows-1.4.1-setup.exe?x=1", false},
             Row{"https://cloud.example.test/dl/tovira-windows-1.4.1-setup.exe#top", false},
             Row{"https://me@cloud.example.test/dl/tovira-windows-1.4.1-setup.exe", false},
             Row{"https://cloud.example.test/kelvra/dl/tovira-windows-1.4.1-setup.exe", false},
             Row{"https://downloads.example.test/dl/tovira-windows-1.4.1-setup.exe", false},
             Row{"https://cloud.example.test/dl/tovira-windows-1.4-setup.exe", false},
             Row{"https://cloud.example.test/dl/x/../tovira-windows-1.4.1-setup.exe", false},
             Row{"https://cloud.example.test/dl/tovira-windows-1.4.1-setup.exe%2F", false},
             Row{"https://evil.test/dl/tovira-windows-1.4.1-setup.exe", false},
         }) {
        // StrictMode keeps QUrl from repairing a malformed row before the check sees it.
        EXPECT_EQ(runtime->isApprovedInstallerUrl(QUrl(q(row.url), QUrl::StrictMode)), row.approved) << row.url;
    }
    // Staging applies the same rule itself and throws before the download callback is called.
    EXPECT_EQ(waitForError(runtime->stageNativeUpdate(
                  stagingCommand(q("http://cloud.example.test/dl/tovira-windows-1.4.1-setup.exe")))),
              q("native update URL is not approved"));
    EXPECT_TRUE(downloads.isEmpty());
}

TEST_F(CloudMachineRuntimeTest, StagingChecksTheHashAndTheScriptBeforeDownloading)
{
    // 63 digits fail on length and 64 letters z on not being hex. 64 upper-case B pass the hash
    // check, so that call gets as far as the script, which this test never writes.
    EXPECT_EQ(waitForError(runtime->stageNativeUpdate(stagingCommand(approvedUrl(), QString(63, u'a')))),
              q("native update SHA-256 is invalid"));
    EXPECT_EQ(waitForError(runtime->stageNativeUpdate(stagingCommand(approvedUrl(), QString(64, u'z')))),
              q("native update SHA-256 is invalid"));
    EXPECT_EQ(waitForError(runtime->stageNativeUpdate(stagingCommand(approvedUrl(), QString(64, u'B')))),
              q("cloud runtime update script is missing"));
    EXPECT_TRUE(downloads.isEmpty());
}

TEST_F(CloudMachineRuntimeTest, TheScriptGetsTheInstallerAndOnlyItsMarkerCountsAsStaged)
{
    const QString argsFile = folders.filePath(q("args.txt"));
    // The marker on standard error counts as on standard output.
    writeCloudFile(script(), QByteArray("printf '%s\\n' \"$@\" > '") + argsFile.toUtf8()
                                 + "'\necho KELVRA_NATIVE_UPDATE_SCHEDULED >&2\n");
    const QString upper = QString(64, u'A');
    // The URL is padded and the hash is in upper case; the recorded download shows both cleaned,
    // with the URL trimmed and the hash in lower case.
    EXPECT_EQ(waitForTask(runtime->stageNativeUpdate(stagingCommand(q(" ") + approvedUrl() + q(" "), upper))),
              q("KELVRA_NATIVE_UPDATE_SCHEDULED"));
    EXPECT_EQ(downloads, QStringList{approvedUrl() + q(" ") + kHash});
    // The file name is made from the lower-case hash, so every attempt with the same hash uses the
    // same path.
    const QString installer = folders.filePath(q("runtime/updates/downloads/kelvra-") + kHash + q(".exe"));
    QFile args(argsFile);
    ASSERT_TRUE(args.open(QIODevice::ReadOnly));
    // Each option is followed by its value. SkipEmptyParts drops the empty piece after the last
    // line break.
    EXPECT_EQ(QString::fromUtf8(args.readAll()).split(u'\n', Qt::SkipEmptyParts),
              (QStringList{q("-InstallerPath"), installer, q("-ExpectedInstallerHash"), kHash, q("-RuntimeRoot"),
                           folders.filePath(q("runtime"))}));

    // Success needs both the marker and exit code 0: the first script ends well without the
    // marker, the second prints it but exits with 3.
    for (const char *body : {"echo staged\n", "echo KELVRA_NATIVE_UPDATE_SCHEDULED\nexit 3\n"}) {
        writeCloudFile(script(), body);
        EXPECT_EQ(waitForError(runtime->stageNativeUpdate(stagingCommand(approvedUrl()))),
                  q("cloud runtime update staging failed"))
            << body;
    }
    // The downloaded installer stays for the next attempt.
    EXPECT_TRUE(QFileInfo::exists(installer));
}

TEST_F(CloudMachineRuntimeTest, AFailedDownloadKeepsAPartialWithDataAndDropsAnEmptyOne)
{
    // The script has to exist, or staging would stop before it reaches the download.
    writeCloudFile(script(), "echo KELVRA_NATIVE_UPDATE_SCHEDULED\n");
    const QString partial = folders.filePath(q("runtime/updates/downloads/kelvra-") + kHash + q(".exe.partial"));
    downloadFailure = q("connection reset");
    // The zero-byte partial is removed, the one holding "half" stays. In both rounds the
    // download's own error text reaches the caller unchanged.
    for (const QByteArray &left : {QByteArray(), QByteArray("half")}) {
        partialLeft = left;
        EXPECT_EQ(waitForError(runtime->stageNativeUpdate(stagingCommand(approvedUrl()))), q("connection reset"));
        EXPECT_EQ(QFileInfo::exists(partial), !left.isEmpty());
    }
}
