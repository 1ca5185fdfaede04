/*
 * Drives a DesktopUpdateService against a local HTTPS fake cloud: a manifest is fetched and
 * judged, and an accepted update is downloaded, verified and handed to a fake updater before the
 * app is asked to exit. A fixture test builds its service with makeService, registers the cloud's
 * answers, then checks and, where it needs an installer, starts the update, because startUpdate
 * works on what the check found. Timeouts run on a virtual clock and pass only when it is
 * advanced, while network and file work goes on in the real event loop. The exit operation only
 * records its code, so a finished hand-over shows up in a list instead of ending the test process.
 */
#include "services/desktop_update/desktop_update_service.h"

#include "core/product_version.h"
#include "core/sha256.h"
#include "core/virtual_clock.h"
#include "devcloud/fake_cloud.h"
#include "devcloud/loopback_tls.h"
#include "services/cloud/api_service.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "support/event_loop.h"
#include "support/temp_dir.h"
#include "support/text_fixture.h"
#include "support/fake_desktop_updater.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

#include <memory>

namespace {

// A manifest server and installer host on 127.0.0.1 over https, a service
// with the Windows profile and the fake updater, all on a virtual clock.
class DesktopUpdateServiceTest : public ::testing::Test {
protected:
    // Members are built from top to bottom and destroyed in reverse, so the order matters: the
    // cloud needs the TLS identity, the log needs the clock and the folder, and the service, which
    // uses all of these, goes away before them.
    const LoopbackTlsIdentity &tls = LoopbackTlsIdentity::loopback();
    TrustedTestAuthority trust{tls.authorityCertificatePem};
    FakeCloud cloud{tls.serverCertificatePem, tls.serverPrivateKeyPem};
    VirtualClock clock;
    TempDir dir;
    AgentDiagnosticLogService log{clock, EnvironmentMap{}, dir.filePath(q("logs"))};
    std::unique_ptr<ApiService> api;
    std::unique_ptr<DesktopUpdateService> service;
    // Filled by the exit operation that makeService installs. An empty list means that the app was
    // not asked to exit.
    QList<int> exits;
    // The manifest's hash and size are computed from these bytes, so an update passes verification
    // when the cloud serves exactly this array.
    const QByteArray installer = fakeDesktopInstaller(0, 200000);
    // The last path segment is also the file name that the tests expect in the download folder.
    const QString installerPath = q("/dl/tovira-windows-1.2.3-setup.exe");

    // The interpreter has to exist before a hand-off starts, since makeService only passes its
    // path on. A failed assertion here keeps the test body from running.
    void SetUp() override
    {
        ApiServiceOptions options;
        options.clock = &clock;
        api = std::make_unique<ApiService>(cloud.url(), QString(), options);
        ASSERT_TRUE(writeFakePowerShell(dir.filePath(q("powershell"))));
    }

    // Replaces the service but leaves the cloud, the folders and the recorded exits as they are,
    // so a test can call it again to go on with a fresh state. The default running build 100 lies
    // below the manifest's default 149, which makes the plain manifest an offer.
    void makeService(DesktopUpdateProfile profile = DesktopUpdateProfile::windows(), int runningBuild = 100,
                     const char *updaterMode = "normal")
    {
        DesktopUpdateHandoffOptions handoff;
        handoff.rootDirectory = dir.filePath(q("handoff"));
        // The mode decides how the fake updater behaves: "normal" completes the handshake,
        // "silent" starts but gives no sign of life.
        handoff.scriptText = fakeUpdaterScript(updaterMode);
        handoff.scriptSuffix = q(".ps1");
        handoff.clock = &clock;
        DesktopUpdateServiceOptions options;
        options.profile = std::move(profile);
        options.runningBuildNumber = runningBuild;
        // Only the path is set here and the folder is not created, which lets a test put something
        // else in its place first.
        options.downloadFolder = dir.filePath(q("downloads"));
        options.interpreter = dir.filePath(q("powershell"));
        options.executablePath = dir.filePath(q("app/tovira.exe"));
        options.localAppData = dir.filePath(q("local"));
        options.exitOperation = [this](int code) { exits.append(code); };
        options.clock = &clock;
        options.extraCertificateAuthorities = tls.authorityCertificatePem;
        service = std::make_unique<DesktopUpdateService>(log, DesktopUpdateHandoffBuilder(handoff), options);
    }

    // A valid offer for the default service. The hash and size describe `installer`, and the
    // address carries the cloud's own scheme, host and port, which the source rule compares. Tests
    // change single fields of the result to reach one rule at a time.
    Json manifest(qint64 build = 149) const
    {
        Json manifest = Json::object();
        manifest["platform"] = "windows";
        manifest["version_name"] = "1.2.3";
        manifest["version_code"] = build;
        manifest["apk_url"] = QString(cloud.url() + installerPath).toStdString();
        manifest["sha256"] = sha256Hex(installer).toStdString();
        manifest["size"] = installer.size();
        return manifest;
    }

    // Can be called again within a test, and the next check then reads the newer document.
    void serveManifest(const Json &document) { cloud.on("GET", q("/dl/desktop-update.json"), FakeResponse::json(200, json::dump(document))); }

    // Runs the event loop until the check ends. An empty result means only that nothing is
    // offered, be it an up-to-date build, a foreign platform or an error, so tests read the state
    // as well.
    std::optional<AppUpdateInfo> check() { return waitForTask(service->checkForUpdate(*api)); }

    // Gives the event names in the order of the log's records, leaving out records without an
    // "event" field.
    QStringList events() const
    {
        QStringList names;
        for (const JsonObject &record : log.recentRecords())
            if (const Json *event = record.value("event"))
                names.append(qs(*event));
        return names;
    }
    const Json *lastRecord(const char *event) const
    {
        const QList<JsonObject> records = log.recentRecords();
        // Searches from the end of the list, so an event that was logged by several attempts gives
        // its latest record.
        for (auto it = records.rbegin(); it != records.rend(); ++it)
            if (const Json *name = it->value("event"); name && qs(*name) == q(event))
                return &it->json();
        return nullptr;
    }
};

// One row of the manifest table: how the valid manifest is changed, the HTTP status it is served
// with, and the state and error text that must follow.
struct CheckCase {
    const char *name;
    // Changes the valid manifest; "" for no change.
    const char *patch;
    int status;
    DesktopUpdateState state;
    // An empty string stands for no error text, because the test turns a missing text into an
    // empty one before comparing.
    const char *error;
};

class DesktopUpdateCheckTable : public DesktopUpdateServiceTest, public ::testing::WithParamInterface<CheckCase> {};

// Patches the valid manifest field by field, serves it with the row's status and checks the
// outcome in the state, the error text, the returned value and the stored update.
TEST_P(DesktopUpdateCheckTable, ManifestDecidesTheState)
{
    makeService();
    Json document = manifest();
    // The cloud's address is known only once the fixture exists, so a row in the static table
    // writes {cloud} where it needs it.
    const QString patch = QString::fromUtf8(GetParam().patch).replace(q("{cloud}"), cloud.url());
    if (!patch.isEmpty()) {
        const Json changes = Json::parse(patch.toStdString());
        for (const auto &[key, value] : changes.items()) {
            // A null in the patch removes the field. The row {"size": null} therefore serves a
            // manifest without a size, not one whose size is null.
            if (value.is_null())
                document.erase(key);
            else
                document[key] = value;
        }
    }
    cloud.on("GET", q("/dl/desktop-update.json"), FakeResponse::json(GetParam().status, json::dump(document)));
    const std::optional<AppUpdateInfo> update = check();
    // Comparing the names instead of the enum values makes a failure readable in the test output.
    EXPECT_EQ(desktopUpdateStateName(service->state()), desktopUpdateStateName(GetParam().state));
    EXPECT_EQ(str(service->errorText().value_or(QString())), GetParam().error);
    // The task's result and the update kept by the service must agree: both are set when the state
    // is available and empty otherwise.
    EXPECT_EQ(update.has_value(), GetParam().state == DesktopUpdateState::available);
    EXPECT_EQ(service->update().has_value(), GetParam().state == DesktopUpdateState::available);
    // The manifest goes out without any of the client's headers.
    ASSERT_EQ(cloud.requestCount(), 1);
    EXPECT_FALSE(cloud.request(0).header("authorization"));
    EXPECT_FALSE(cloud.request(0).header("x-kelvra-distribution"));
}

// With running build 100, the manifest's 149 is newer, while 100 and the text "99" are up to date.
// A foreign platform or a failed request leaves the service idle without an error, but a manifest
// for this platform with a bad source, hash or size is an error. Scheme, host and port must all
// match the cloud's, as a different port alone is refused. The size limit is inclusive: 536870912
// passes and 536870913 does not. The platform word is compared without case and outer spaces, so "
// Win64 " counts as Windows.
INSTANTIATE_TEST_SUITE_P(
    Cases, DesktopUpdateCheckTable,
    ::testing::Values(
        CheckCase{"newer", "", 200, DesktopUpdateState::available, ""},
        CheckCase{"sameBuild", R"({"version_code": 100})", 200, DesktopUpdateState::upToDate, ""},
        CheckCase{"olderBuildAsText", R"({"version_code": "99"})", 200, DesktopUpdateState::upToDate, ""},
        CheckCase{"noPlatformIsAndroid", R"({"platform": null})", 200, DesktopUpdateState::idle, ""},
        CheckCase{"otherPlatform", R"({"platform": "android"})", 200, DesktopUpdateState::idle, ""},
        CheckCase{"platformWordWithCase", R"({"platform": " Win64 "})", 200, DesktopUpdateState::available, ""},
        CheckCase{"notFound", "", 404, DesktopUpdateState::idle, ""},
        CheckCase{"serverError", "", 503, DesktopUpdateState::idle, ""},
        CheckCase{"otherHost", R"({"apk_url": "https://example.com/dl/tovira-windows-1.2.3-setup.exe"})", 200,
                  DesktopUpdateState::error, "desktop update source is invalid"},
        CheckCase{"otherPort", R"({"apk_url": "https://127.0.0.1:1/dl/tovira-windows-1.2.3-setup.exe"})", 200,
                  DesktopUpdateState::error, "desktop update source is invalid"},
        CheckCase{"plainHttp", R"({"apk_url": "http://127.0.0.1/dl/tovira-windows-1.2.3-setup.exe"})", 200,
                  DesktopUpdateState::error, "desktop update source is invalid"},
        CheckCase{"notASetup", R"({"apk_url": "{cloud}/dl/tovira.msi"})", 200, DesktopUpdateState::error,
                  "desktop update source is invalid"},
        CheckCase{"shortSha", R"({"sha256": "abc"})", 200, DesktopUpdateState::error,
                  "desktop update source is invalid"},
        CheckCase{"largestSize", R"({"size": 536870912})", 200, DesktopUpdateState::available, ""},
        CheckCase{"tooLarge", R"({"size": 536870913})", 200, DesktopUpdateState::error,
                  "desktop update source is invalid"},
        CheckCase{"noSize", R"({"size": null})", 200, DesktopUpdateState::error, "desktop update source is invalid"},
        CheckCase{"relativeUrl", R"({"apk_url": "/dl/tovira-windows-1.2.3-setup.exe"})", 200,
                  DesktopUpdateState::available, ""},
        CheckCase{"noUrlTakesTheLatest", R"({"apk_url": null})", 200, DesktopUpdateState::available, ""},
        CheckCase{"wrongType", R"({"title": 5})", 200, DesktopUpdateState::error, "更新清单格式无效"}),
    [](const auto &info) { return std::string(info.param.name); });

// The body is valid JSON and arrives with status 200, so only its shape is wrong. It gives the
// same message as a field of the wrong type in the table above.
TEST_F(DesktopUpdateServiceTest, AManifestWithoutObjectIsAFormatError)
{
    makeService();
    cloud.on("GET", q("/dl/desktop-update.json"), FakeResponse::json(200, "[1, 2]"));
    EXPECT_FALSE(check());
    EXPECT_EQ(service->state(), DesktopUpdateState::error);
    EXPECT_EQ(str(service->buildErrorMessage()), "更新清单格式无效");
}

// A bare file name ends up under /dl/, the folder that the manifest is served from. Without an
// address the service falls back to the fixed "latest" installer name there.
TEST_F(DesktopUpdateServiceTest, RelativeAndMissingInstallerUrlsResolveAgainstTheCloud)
{
    makeService();
    Json document = manifest();
    document["apk_url"] = "tovira-windows-1.2.3-setup.exe";
    serveManifest(document);
    ASSERT_TRUE(check());
    EXPECT_EQ(service->update()->url, cloud.url() + q("/dl/tovira-windows-1.2.3-setup.exe"));

    // A fresh service, so that the second check does not start from the update found by the first.
    makeService();
    document.erase("apk_url");
    serveManifest(document);
    ASSERT_TRUE(check());
    EXPECT_EQ(service->update()->url, cloud.url() + q("/dl/tovira-windows-latest-setup.exe"));
}

// The profile without platform words matches no manifest, not even one with an empty platform. A
// newer build number does not help, and the result is idle rather than an error, so the user sees
// nothing.
TEST_F(DesktopUpdateServiceTest, TheLinuxProfileNeverOffersTheWindowsInstaller)
{
    makeService(DesktopUpdateProfile::none());
    for (const char *platform : {"windows", "", "desktop"}) {
        Json document = manifest();
        document["platform"] = platform;
        serveManifest(document);
        EXPECT_FALSE(check()) << platform;
        EXPECT_EQ(service->state(), DesktopUpdateState::idle) << platform;
    }
    // This build's own profile is the Linux one.
    EXPECT_TRUE(desktopUpdateProfile().platformWords.empty());
}

// Reads "1.1.146+149" as 149. A version with no plus, with nothing after it, or with a word such
// as "beta" after it gives 0 instead of failing.
TEST(DesktopUpdateBuildNumber, IsTheIntegerAfterThePlus)
{
    const std::pair<const char *, int> cases[] = {{"1.1.146+149", 149}, {"1.2.3", 0}, {"1.2.3+", 0},
                                                  {"1.2.3+beta", 0},    {"0.1.0+7", 7}};
    for (const auto &[version, build] : cases)
        EXPECT_EQ(buildNumberOfProductVersion(q(version)), build) << version;
    // The compiled-in version has the form the check reads.
    EXPECT_TRUE(QRegularExpression(q("^[0-9]+\\.[0-9]+\\.[0-9]+\\+[0-9]+$")).match(productVersion()).hasMatch())
        << str(productVersion());
}

// A service that has downloaded nothing shows 0% although no total is known yet, and the general
// failure text stands in while there is no specific error.
TEST(DesktopUpdateLabels, ProgressIsAWholeClampedPercentAndAnEmptyErrorIsUpdateFailed)
{
    VirtualClock clock;
    AgentDiagnosticLogService log(clock);
    DesktopUpdateService service(log, DesktopUpdateHandoffBuilder());
    EXPECT_EQ(str(service.buildProgressLabel()), "0%");
    EXPECT_EQ(str(service.buildErrorMessage()), "更新失败");
}

// Walks through the three outcomes in turn. Without an uninstaller the per-user Programs folder is
// chosen, with a blank local data path the app's own folder, and with an uninstaller beside the
// app again its own folder.
TEST(DesktopUpdateInstallFolder, PrefersTheFolderWithTheUninstaller)
{
    TempDir dir;
    const QString app = dir.filePath(q("app"));
    QDir().mkpath(app);
    EXPECT_EQ(resolveDesktopInstallFolder(app, q("C:/Users/u/AppData/Local")),
              QDir::toNativeSeparators(q("C:/Users/u/AppData/Local/Programs/Tovira")));
    EXPECT_EQ(resolveDesktopInstallFolder(app, q("  ")), app);
    // The file's presence alone marks the folder as an installed copy; its content plays no part.
    // The next call repeats the arguments of the first, so this file is the only cause of the
    // different answer.
    dir.write(q("app/Uninstall Kelvra.exe"), "x");
    EXPECT_EQ(resolveDesktopInstallFolder(app, q("C:/Users/u/AppData/Local")), app);
}

// Follows one update through its whole course, from the check to the exit and on to the
// installation by the fake updater.
TEST_F(DesktopUpdateServiceTest, AnUpdateDownloadsVerifiesAndHandsOverThenExits)
{
    makeService();
    serveManifest(manifest());
    cloud.on("GET", installerPath, FakeResponse::text(200, installer, "application/octet-stream"));
    ASSERT_TRUE(check());
    QList<DesktopUpdateState> seen;
    // Connected after the check, so the list starts with the states of the update itself.
    QObject::connect(service.get(), &DesktopUpdateService::stateChanged, [&](DesktopUpdateState state) { seen.append(state); });

    // Started without waiting for its end: the hand-off sleeps on the virtual clock, so the task
    // can finish only while the helper below moves that clock.
    auto download = startTask(service->startUpdate());
    // The hand-off polls for the handshake on the clock.
    ASSERT_TRUE(passDesktopUpdateHandshake(clock, dir.filePath(q("handoff")), [&] { return !exits.isEmpty(); }));
    // Exactly one exit, with code 0. A second request to exit would make the list longer and fail
    // here.
    EXPECT_EQ(exits, QList<int>{0});
    EXPECT_EQ(service->state(), DesktopUpdateState::installing);
    // The whole sequence is compared, so a skipped, repeated or reordered state fails. Verifying
    // has to come before readyToInstall, or an unchecked file could reach the updater.
    EXPECT_EQ(seen, (QList<DesktopUpdateState>{DesktopUpdateState::downloading, DesktopUpdateState::verifying,
                                               DesktopUpdateState::readyToInstall, DesktopUpdateState::installing}));
    ASSERT_TRUE(service->packagePath());
    EXPECT_EQ(*service->packagePath(), dir.filePath(q("downloads/tovira-windows-1.2.3-setup.exe")));
    // The meta file describes a partial download and is gone once the package is complete.
    EXPECT_FALSE(QFileInfo::exists(*service->packagePath() + q(".meta.json")));
    EXPECT_EQ(str(service->buildProgressLabel()), "100%");
    EXPECT_TRUE(events().contains(q("download_verified")));
    EXPECT_TRUE(events().contains(q("update_handoff_process_started")));
    // The fake updater then installs into the folder the service chose.
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(dir.filePath(q("local/Programs/Tovira/installed"))); }));
}

// Interrupts a download after 80000 bytes and finishes it with a second start. The partial file
// and its meta file must both outlive the pause, since the service needs them to resume.
TEST_F(DesktopUpdateServiceTest, AnAbortedDownloadPausesAndTheNextStartResumesFromThePartialFile)
{
    makeService();
    serveManifest(manifest());
    const qint64 cut = 80000;
    serveInstallerCutThenResumable(cloud, installerPath, installer, cut);
    ASSERT_TRUE(check());
    auto first = startTask(service->startUpdate());
    // Waits for the exact count before aborting, so that the size of the partial file and the
    // later range are known.
    ASSERT_TRUE(waitUntil([&] { return service->downloadedBytes() == cut; }));
    service->abortActiveDownload();
    // The state turns to paused at once, before the task has ended. It is read again after the
    // end, because the interrupted transfer must not turn the pause into an error.
    EXPECT_EQ(service->state(), DesktopUpdateState::paused);
    ASSERT_TRUE(waitUntil([&] { return first->done; }));
    EXPECT_EQ(service->state(), DesktopUpdateState::paused);
    EXPECT_FALSE(service->errorText());
    const QString target = dir.filePath(q("downloads/tovira-windows-1.2.3-setup.exe"));
    EXPECT_EQ(QFileInfo(target + q(".part")).size(), cut);
    EXPECT_TRUE(QFileInfo::exists(target + q(".meta.json")));
    EXPECT_TRUE(events().contains(q("download_paused")));

    // A check while paused changes nothing.
    EXPECT_TRUE(check());
    EXPECT_EQ(service->state(), DesktopUpdateState::paused);
    // Still the single request of the first check: the one made while paused returned the known
    // update without asking the cloud.
    EXPECT_EQ(cloud.requests("GET", q("/dl/desktop-update.json")).size(), 1);

    auto second = startTask(service->startUpdate());
    ASSERT_TRUE(passDesktopUpdateHandshake(clock, dir.filePath(q("handoff")), [&] { return !exits.isEmpty(); }))
        << str(desktopUpdateStateName(service->state())) << ' ' << str(service->buildErrorMessage());
    EXPECT_EQ(service->state(), DesktopUpdateState::installing);
    // The first 80000 bytes have the offsets 0 to 79999, so the open-ended range begins at 80000.
    EXPECT_EQ(cloud.requests("GET", installerPath).last().header("range"), QByteArray("bytes=80000-"));
}

// A partial file may be continued only for the build it belongs to. Here the leftovers agree with
// the manifest in address, hash and size, and the build number alone must be enough to discard
// them.
TEST_F(DesktopUpdateServiceTest, AChangedManifestDropsThePartialFile)
{
    makeService();
    const QString target = dir.filePath(q("downloads/tovira-windows-1.2.3-setup.exe"));
    // What an earlier, aborted download of another build left behind.
    dir.write(q("downloads/tovira-windows-1.2.3-setup.exe.part"), installer.left(5000));
    Json oldMeta = Json::object();
    oldMeta["url"] = QString(cloud.url() + installerPath).toStdString();
    // The only field that differs from the served manifest, which says 149.
    oldMeta["version_code"] = 148;
    oldMeta["sha256"] = sha256Hex(installer).toStdString();
    oldMeta["total_bytes"] = installer.size();
    dir.write(q("downloads/tovira-windows-1.2.3-setup.exe.meta.json"), json::dump(oldMeta));
    serveManifest(manifest());
    cloud.on("GET", installerPath, FakeResponse::text(200, installer, "application/octet-stream"));
    ASSERT_TRUE(check());
    auto download = startTask(service->startUpdate());
    // Waits for the installer request, not for the end of the update. The checks below rely on the
    // new meta file being on disk by then.
    ASSERT_TRUE(waitUntil([&] { return cloud.requests("GET", installerPath).size() == 1; }));
    EXPECT_FALSE(cloud.requests("GET", installerPath).first().header("range"));
    // The meta file is written anew for this build, its keys in order.
    const Json meta = Json::parse(dir.read(q("downloads/tovira-windows-1.2.3-setup.exe.meta.json")).toStdString());
    // Both texts are parsed and dumped, so spacing has no influence on the comparison.
    EXPECT_EQ(meta.dump(), Json::parse(R"({"url": ")" + QString(cloud.url() + installerPath).toStdString()
                                       + R"(", "version_code": 149, "sha256": ")" + sha256Hex(installer).toStdString()
                                       + R"(", "total_bytes": )" + std::to_string(installer.size()) + "}")
                               .dump());
    // The update may still be under way, so the service is stopped before the fixture takes its
    // parts down.
    service->dispose();
}

// Covers two failures at different depths: a file name refused in the downloading phase, and a
// complete file whose hash is wrong. After the second one the same service must be able to try
// again.
TEST_F(DesktopUpdateServiceTest, ABadInstallerNameOrADamagedInstallerEndsInErrorAndRetriesFromThere)
{
    makeService();
    Json document = manifest();
    // Passes the source rule (the path ends in -setup.exe) but not the name rule, which has case.
    document["apk_url"] = QString(cloud.url() + q("/dl/TOVIRA-windows-1.2.3-setup.exe")).toStdString();
    serveManifest(document);
    ASSERT_TRUE(check());
    // Can be waited for directly, since the update fails before a hand-off would need the clock.
    waitForTask(service->startUpdate());
    EXPECT_EQ(service->state(), DesktopUpdateState::error);
    EXPECT_EQ(str(service->buildErrorMessage()), "desktop update package name is invalid");
    ASSERT_TRUE(lastRecord("download_failed"));
    // The log record names the phase that failed, which tells a refused name from a later
    // verification error.
    EXPECT_EQ(str(qs((*lastRecord("download_failed"))["fields"].value("phase", Json()))), "downloading");

    makeService();
    serveManifest(manifest());
    // One changed byte keeps the size right, so the hash is what has to catch it.
    QByteArray damaged = installer;
    damaged[10] = 'X';
    cloud.on("GET", installerPath, FakeResponse::text(200, damaged, "application/octet-stream"));
    ASSERT_TRUE(check());
    waitForTask(service->startUpdate());
    EXPECT_EQ(service->state(), DesktopUpdateState::error);
    EXPECT_EQ(str(service->buildErrorMessage()), "native update integrity check failed");
    EXPECT_TRUE(exits.isEmpty());

    // The retry from the error state downloads again.
    cloud.on("GET", installerPath, FakeResponse::text(200, installer, "application/octet-stream"));
    // Starts without another check: the service keeps the found update through the error.
    auto retry = startTask(service->startUpdate());
    ASSERT_TRUE(passDesktopUpdateHandshake(clock, dir.filePath(q("handoff")), [&] { return !exits.isEmpty(); }));
    // The damaged and the good download. The refused name belonged to another path and is not
    // counted here.
    EXPECT_EQ(cloud.requests("GET", installerPath).size(), 2);
}

// Writing through a link would put the installer in a folder that the service did not choose, so
// the update must stop before it writes or requests anything.
TEST_F(DesktopUpdateServiceTest, ADownloadFolderThatIsALinkIsRefused)
{
    makeService();
    // Planted where the folder should be, pointing elsewhere.
    QDir().mkpath(dir.filePath(q("elsewhere")));
    // The link leads to an existing empty folder, where a write would succeed. That is why finding
    // it empty afterwards shows that nothing went through the link.
    ASSERT_TRUE(QFile::link(dir.filePath(q("elsewhere")), dir.filePath(q("downloads"))));
    serveManifest(manifest());
    cloud.on("GET", installerPath, FakeResponse::text(200, installer, "application/octet-stream"));
    ASSERT_TRUE(check());
    waitForTask(service->startUpdate());
    EXPECT_EQ(service->state(), DesktopUpdateState::error);
    EXPECT_EQ(str(service->buildErrorMessage()), "update download folder is a link");
    EXPECT_TRUE(QDir(dir.filePath(q("elsewhere"))).isEmpty());
    EXPECT_EQ(cloud.requests("GET", installerPath).size(), 0);
}

// The silent updater starts but never reports back. The app may exit only after the handshake, so
// it has to stay open and show an error.
TEST_F(DesktopUpdateServiceTest, WithoutAHandshakeTheUpdaterIsKilledAndTheAppStays)
{
    makeService(DesktopUpdateProfile::windows(), 100, "silent");
    serveManifest(manifest());
    cloud.on("GET", installerPath, FakeResponse::text(200, installer, "application/octet-stream"));
    // A status file of an earlier attempt must not speak for this one.
    dir.write(q("handoff/last-update.json"),
              R"({"schema":1,"attempt_id":"old","state":"failed","phase":"install","error_code":"install_failed"})");
    ASSERT_TRUE(check());
    auto download = startTask(service->startUpdate());
    // The clock may move only after the process has started. Advanced earlier, the time would pass
    // before the handshake wait began and the timeout would not be reached.
    ASSERT_TRUE(waitUntil([&] { return lastRecord("update_handoff_process_started") != nullptr; }));
    clock.advance(kDesktopUpdateHandshakeTimeout);
    ASSERT_TRUE(waitUntil([&] { return download->done; }));
    EXPECT_TRUE(exits.isEmpty());
    EXPECT_EQ(service->state(), DesktopUpdateState::error);
    EXPECT_EQ(str(service->buildErrorMessage()), "无法启动更新程序，请重试。Tovira 已保持运行。");
    const Json *timeout = lastRecord("update_handoff_timeout");
    ASSERT_TRUE(timeout);
    EXPECT_EQ(str(qs(timeout->value("level", Json()))), "error");
    // Both fields are empty although the old status file says "failed" and "install_failed": its
    // attempt_id belongs to another attempt, so its content is not reported.
    EXPECT_EQ(str(qs((*timeout)["fields"].value("status_state", Json()))), "");
    EXPECT_EQ(str(qs((*timeout)["fields"].value("status_error", Json()))), "");
}

// Asking for the installation before a download ends in the error state with its own message; the
// call itself simply completes.
TEST_F(DesktopUpdateServiceTest, ApplyingWithoutAPackageIsAnError)
{
    makeService();
    waitForTask(service->applyUpdateAndRestart());
    EXPECT_EQ(service->state(), DesktopUpdateState::error);
    EXPECT_EQ(str(service->buildErrorMessage()), "更新包尚未下载");
}

// After dispose the calls still return normally but do nothing. The listener is connected before
// dispose, so the count of 0 also covers dispose itself.
TEST_F(DesktopUpdateServiceTest, ADisposedServiceNeitherChecksNorNotifies)
{
    makeService();
    serveManifest(manifest());
    int notices = 0;
    QObject::connect(service.get(), &DesktopUpdateService::changed, [&] { ++notices; });
    service->dispose();
    EXPECT_FALSE(check());
    waitForTask(service->startUpdate());
    EXPECT_EQ(notices, 0);
    EXPECT_EQ(cloud.requestCount(), 0);
}

} // namespace
