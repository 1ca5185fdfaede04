/*
 * Wires a desktop update service to a fake cloud, with its downloads, hand-off, logs and
 * interpreter placed in one temporary folder. A test first chooses what the manifest address
 * answers and then drives the service. The clock is passed on by address and has to outlive the
 * rig.
 */
#include "support/windows_update_rig.h"

#include "core/json.h"
#include "core/sha256.h"

#include <nlohmann/json.hpp>

// The log's folder comes from `dir`, so `dir` must stay declared before `log`.
WindowsUpdateRig::WindowsUpdateRig(Clock &clock)
    : log(clock, EnvironmentMap{}, dir.filePath(QStringLiteral("logs")))
{
    ApiServiceOptions apiOptions;
    apiOptions.clock = &clock;
    api = std::make_unique<ApiService>(cloud.url(), QString(), apiOptions);
    writeFakePowerShell(dir.filePath(QStringLiteral("powershell")));
    DesktopUpdateHandoffOptions handoff;
    handoff.rootDirectory = dir.filePath(QStringLiteral("handoff"));
    handoff.scriptText = fakeUpdaterScript("silent");
    handoff.clock = &clock;
    DesktopUpdateServiceOptions options;
    options.profile = DesktopUpdateProfile::windows();
    options.runningBuildNumber = 100;
    options.downloadFolder = dir.filePath(QStringLiteral("downloads"));
    options.interpreter = dir.filePath(QStringLiteral("powershell"));
    options.executablePath = dir.filePath(QStringLiteral("app/tovira.exe"));
    options.localAppData = dir.filePath(QStringLiteral("local"));
    // Does nothing in place of ending the process, which here is the test binary.
    options.exitOperation = [](int) {};
    options.clock = &clock;
    // The fake's certificate is signed by the test authority, which no system store knows.
    options.extraCertificateAuthorities = tls.authorityCertificatePem;
    service = std::make_unique<DesktopUpdateService>(log, DesktopUpdateHandoffBuilder(handoff), options);
}

void WindowsUpdateRig::serveManifest(qint64 build, bool forced)
{
    Json manifest = Json::object();
    manifest["platform"] = "windows";
    manifest["version_name"] = build == 240 ? "2.4.0" : "1.0.0";
    manifest["version_code"] = build;
    manifest["force"] = forced;
    manifest["apk_url"] = QString(cloud.url() + QStringLiteral("/dl/tovira-windows-2.4.0-setup.exe")).toStdString();
    // Hash and size are taken from the same installer bytes, so a test that serves `installer` at
    // the address above matches its manifest.
    manifest["sha256"] = sha256Hex(installer).toStdString();
    manifest["size"] = installer.size();
    serveManifestResponse(200, QByteArray::fromStdString(manifest.dump()));
}

void WindowsUpdateRig::serveManifestResponse(int status, const QByteArray &body)
{
    cloud.on("GET", QStringLiteral("/dl/desktop-update.json"), FakeResponse::json(status, body));
}
