/*
 * These tests drive the desktop update dialog through a whole update and compare what it shows in
 * each state with a fixed table. The fixture publishes a manifest and an installer on a loopback
 * https cloud, builds a real update service on a virtual clock, and hands the checked update to
 * the dialog. Tests press the dialog's own buttons, wait for the service to reach a state, then
 * read the widgets back into a plain value that can be compared and printed. Time moves only when
 * a test advances the clock, so the handshake timeout is reached without real waiting.
 */
#include "dialogs/desktop_update_dialog.h"

#include "core/sha256.h"
#include "core/virtual_clock.h"
#include "devcloud/fake_cloud.h"
#include "devcloud/loopback_tls.h"
#include "l10n/tovira_localizations_context.h"
#include "services/cloud/api_service.h"
#include "services/desktop_update/desktop_update_service.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "support/event_loop.h"
#include "support/fake_desktop_updater.h"
#include "support/temp_dir.h"
#include "support/text_fixture.h"
#include "support/widget_test_environment.h"

#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>

#include <gtest/gtest.h>

#include <map>

namespace {

// What the dialog shows in one state.
struct UpdateDialogView {
    QString status;
    QString primary;
    bool primaryEnabled = false;
    bool laterShown = false;
    // -1 without a bar; 0 for a bar without a value (range 0..0); else 1.
    int bar = -1;

    // Compares every field, so a new field in the view joins the table check by itself.
    friend bool operator==(const UpdateDialogView &, const UpdateDialogView &) = default;
};

std::ostream &operator<<(std::ostream &out, const UpdateDialogView &view)
{
    return out << '{' << view.status.toStdString() << ", " << view.primary.toStdString() << ", "
               << view.primaryEnabled << ", later " << view.laterShown << ", bar " << view.bar << '}';
}

// Finds widgets by object name and skips the hidden ones, so a leftover from an earlier state
// cannot be mistaken for the current one. A part with no visible widget keeps its default: an
// empty text, false, or -1 for the bar.
UpdateDialogView viewOf(QDialog &dialog)
{
    UpdateDialogView view;
    // Replaced widgets are hidden at once and deleted later.
    auto visible = [&dialog](QWidget *widget) { return widget && widget->isVisibleTo(&dialog); };
    for (QLabel *label : dialog.findChildren<QLabel *>(q("desktopUpdateStatusText")))
        if (visible(label))
            view.status = label->text();
    for (QPushButton *button : dialog.findChildren<QPushButton *>(q("desktop-update-primary-action")))
        if (visible(button)) {
            view.primary = button->text();
            view.primaryEnabled = button->isEnabled();
        }
    for (QPushButton *button : dialog.findChildren<QPushButton *>(q("desktop-update-later-action")))
        view.laterShown = view.laterShown || visible(button);
    // Qt draws a bar with range 0..0 as a busy indicator, so a maximum of 0 is enough to tell it
    // from a bar that has a value.
    for (QProgressBar *bar : dialog.findChildren<QProgressBar *>(q("desktop-update-progress")))
        if (visible(bar))
            view.bar = bar->maximum() == 0 ? 0 : 1;
    return view;
}

// The dialog's current button of that name; replaced ones linger hidden
// until the loop deletes them.
QPushButton *shownButton(QDialog &dialog, const char *name)
{
    for (QPushButton *button : dialog.findChildren<QPushButton *>(q(name)))
        if (button->isVisibleTo(&dialog))
            return button;
    // gtest's ASSERT macros need a function returning void, so the failure is recorded this way
    // and the search still has to return something.
    ADD_FAILURE() << "no button " << name;
    return nullptr;
}

// A dialog on a real service: the manifest and the installer come from an
// https fake, the hand-off goes to a fake updater that never answers.
class DesktopUpdateDialogTest : public ::testing::Test {
protected:
    // Declaration order matters from here on: the log needs the clock and the folder, and the
    // service needs the log and the clock. Destruction runs in reverse, so the service goes first,
    // while all it was given still exists.
    const LoopbackTlsIdentity &tls = LoopbackTlsIdentity::loopback();
    TrustedTestAuthority trust{tls.authorityCertificatePem};
    FakeCloud cloud{tls.serverCertificatePem, tls.serverPrivateKeyPem};
    VirtualClock clock;
    TempDir dir;
    AgentDiagnosticLogService log{clock, EnvironmentMap{}, dir.filePath(q("logs"))};
    ToviraLocalizationsContext l10n;
    std::unique_ptr<ApiService> api;
    std::unique_ptr<DesktopUpdateService> service;
    const QByteArray installer = fakeDesktopInstaller(0, 400000);
    const QString installerPath = q("/dl/tovira-windows-2.4.0-setup.exe");

    void SetUp() override
    {
        ApiServiceOptions apiOptions;
        apiOptions.clock = &clock;
        api = std::make_unique<ApiService>(cloud.url(), QString(), apiOptions);
        ASSERT_TRUE(writeFakePowerShell(dir.filePath(q("powershell"))));
        DesktopUpdateHandoffOptions handoff;
        handoff.rootDirectory = dir.filePath(q("handoff"));
        handoff.scriptText = fakeUpdaterScript("silent");
        handoff.clock = &clock;
        DesktopUpdateServiceOptions options;
        options.profile = DesktopUpdateProfile::windows();
        // Lower than the 240 in the manifest below, which makes the published build the newer one.
        options.runningBuildNumber = 100;
        options.downloadFolder = dir.filePath(q("downloads"));
        options.interpreter = dir.filePath(q("powershell"));
        options.executablePath = dir.filePath(q("app/tovira.exe"));
        options.localAppData = dir.filePath(q("local"));
        options.exitOperation = [](int) { ADD_FAILURE() << "the fake updater never answers"; };
        options.clock = &clock;
        options.extraCertificateAuthorities = tls.authorityCertificatePem;
        service = std::make_unique<DesktopUpdateService>(log, DesktopUpdateHandoffBuilder(handoff), options);
    }

    // Publishes the manifest before asking the service to check, so the dialog gets an update that
    // went through the real parsing. A failed check is recorded and an empty update returned,
    // since a function with a result cannot use ASSERT.
    AppUpdateInfo checkedUpdate(bool forced = false)
    {
        Json manifest = Json::object();
        manifest["platform"] = "windows";
        manifest["version_name"] = "2.4.0";
        manifest["version_code"] = 240;
        manifest["force"] = forced;
        manifest["title"] = "Tovira 2.4 已发布";
        manifest["changelog"] = Json::array({"会话列表支持按项目分组", "修复语音通话偶尔无声的问题"});
        manifest["apk_url"] = QString(cloud.url() + installerPath).toStdString();
        // Hash and size are taken from the same bytes the tests serve; if they differed, the
        // download could not pass verification and reach installing.
        manifest["sha256"] = sha256Hex(installer).toStdString();
        manifest["size"] = installer.size();
        cloud.on("GET", q("/dl/desktop-update.json"), FakeResponse::json(200, json::dump(manifest)));
        const std::optional<AppUpdateInfo> update = waitForTask(service->checkForUpdate(*api));
        EXPECT_TRUE(update);
        return update.value_or(AppUpdateInfo());
    }
};

TEST_F(DesktopUpdateDialogTest, FollowsTheServiceThroughEveryStateWithItsScreenshots)
{
    // Multiplies before dividing, as 2 / 5 alone is 0 in integers. An installer of 400000 bytes is
    // cut at 160000, which is the 40% expected below.
    const qint64 cut = installer.size() * 2 / 5;
    serveInstallerCutThenResumable(cloud, installerPath, installer, cut);
    DesktopUpdateDialog dialog(*service, checkedUpdate(), l10n);
    dialog.show();
    std::map<QString, UpdateDialogView> seen;
    auto capture = [&](const QString &name) {
        seen[name] = viewOf(dialog);
        saveScreenshot(&dialog, q("desktop_update_dialog_") + name);
    };
    // The passing states are caught as the service announces them, after
    // the dialog has rebuilt itself.
    QObject::connect(service.get(), &DesktopUpdateService::changed, &dialog, [&] {
        // These two states pass while the test is waiting for installing, so no line of the test
        // could stop in them. The count check keeps the first view if the service announces the
        // same state again.
        const QString name = desktopUpdateStateName(service->state());
        if ((name == q("verifying") || name == q("readyToInstall")) && !seen.count(name))
            capture(name);
    });
    capture(q("available"));

    shownButton(dialog, "desktop-update-primary-action")->click();
    ASSERT_TRUE(waitUntil([&] { return service->downloadedBytes() == cut; }));
    // Progress is announced at most every 100 ms, and the virtual clock has
    // not moved: announce the last reading as the next tick would.
    Q_EMIT service->changed();
    capture(q("downloading"));
    EXPECT_EQ(str(service->buildProgressLabel()), "40%");
    dialog.reject();
    EXPECT_TRUE(dialog.isVisible()) << "a running download cannot be dismissed";

    service->abortActiveDownload();
    // Nothing waits between the abort and this capture, so the dialog has to show the paused state
    // by the time the call returns.
    capture(q("paused"));

    // Resumes from the partial file, verifies and hands over.
    shownButton(dialog, "desktop-update-primary-action")->click();
    ASSERT_TRUE(waitUntil([&] { return service->state() == DesktopUpdateState::installing; }));
    capture(q("installing"));
    // An open-ended range starting at the cut, such as "bytes=160000-", proves that the second
    // request asked only for the missing part.
    EXPECT_EQ(cloud.requests("GET", installerPath).last().header("range"),
              QByteArray("bytes=") + QByteArray::number(cut) + "-");

    // The updater stays silent, so only this jump of the clock can end the handshake. It has to
    // come after installing is reached, when the wait has begun.
    clock.advance(kDesktopUpdateHandshakeTimeout);
    ASSERT_TRUE(waitUntil([&] { return service->state() == DesktopUpdateState::error; }));
    capture(q("error"));

    const QString idleText = q("点击“立即更新”后将自动下载并安装。");
    // Each row gives status, primary text, primary enabled, later shown and bar. Paused equals
    // available on purpose: an interrupted download offers the same button again.
    const std::map<QString, UpdateDialogView> expected{
        {q("available"), {idleText, q("立即更新"), true, true, -1}},
        {q("downloading"), {q("正在下载更新包…"), q("下载中"), false, false, 1}},
        {q("paused"), {idleText, q("立即更新"), true, true, -1}},
        {q("verifying"), {q("正在校验下载包（SHA-256）…"), q("校验中"), false, false, 0}},
        {q("readyToInstall"), {q("下载完成，正在准备安装…"), q("准备安装"), true, true, -1}},
        {q("installing"), {q("正在启动升级程序，窗口将自动关闭，请稍候…"), q("升级中…"), false, false, 0}},
        {q("error"), {q("无法启动更新程序，请重试。Tovira 已保持运行。"), q("重试"), true, true, -1}},
    };
    for (const auto &[name, view] : expected) {
        // Checked first because operator[] would insert a default view for a state that was never
        // captured, and hide that behind a plain mismatch.
        ASSERT_TRUE(seen.count(name)) << str(name);
        EXPECT_EQ(seen[name], view) << str(name);
    }

    // Declining changes nothing in the service.
    shownButton(dialog, "desktop-update-later-action")->click();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_TRUE(service->update());
}

// The force flag travels from the manifest through the check into the dialog, which must then hide
// the later button and ignore reject(), even before any download starts.
TEST_F(DesktopUpdateDialogTest, AForcedUpdateCannotBeDeclinedOrDismissed)
{
    cloud.on("GET", installerPath, FakeResponse::stalled());
    DesktopUpdateDialog dialog(*service, checkedUpdate(true), l10n);
    dialog.show();
    saveScreenshot(&dialog, q("desktop_update_dialog_forced"));
    EXPECT_FALSE(viewOf(dialog).laterShown);
    dialog.reject();
    EXPECT_TRUE(dialog.isVisible());

    // A download that has received nothing yet: a bar without a value, 0%.
    shownButton(dialog, "desktop-update-primary-action")->click();
    // The request reaching the cloud shows that the download has begun; with a stalled answer the
    // state then holds still while the widgets are read.
    ASSERT_TRUE(waitUntil([&] { return cloud.requests("GET", installerPath).size() == 1; }));
    const UpdateDialogView view = viewOf(dialog);
    EXPECT_EQ(view.bar, 0);
    EXPECT_FALSE(view.primaryEnabled);
    bool zeroShown = false;
    // Searches all labels by their text, and counts only a visible one.
    for (QLabel *label : dialog.findChildren<QLabel *>())
        zeroShown = zeroShown || (label->isVisibleTo(&dialog) && label->text() == q("进度: 0%"));
    EXPECT_TRUE(zeroShown);
    saveScreenshot(&dialog, q("desktop_update_dialog_downloading_zero"));
    // The stalled download would not finish by itself, so the service is shut down while the
    // dialog and the fixture are still alive.
    service->dispose();
}

} // namespace
