// The file panel against the development cloud as a real server on
// 127.0.0.1, through the program's own roots: a chat file the phone sent is
// downloaded into the automatic download folder, with progress shown on the
// way.

#include "main/account_context.h"
#include "main/app_context.h"
#include "main/app_context_file_panel_services.h"
#include "main/program_roots.h"

#include "core/preference_store.h"
#include "providers/file_panel/tovira_file_panel_state.h"
#include "providers/shell/tovira_shell_screen_state.h"
#include "screens/file_panel/file_panel_dialogs.h"
#include "services/cloud/api_service.h"
#include "services/cloud/auth_service.h"
#include "services/desktop/file_action_service.h"
#include "services/settings/general_settings_service.h"

#include "support/dev_cloud_process.h"
#include "support/environment_override.h"
#include "support/event_loop.h"
#include "support/fake_shell_services.h"
#include "support/map_keychain.h"
#include "support/temp_dir.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// The progress key below spells this id out as a literal, so the two have to change together.
constexpr auto kPanelSession = "s-panel";

TEST(DevCloudFilePanel, AChatFileLandsInTheDownloadFolderWithProgress)
{
    // Declared first so that it is destroyed last: the environment and the program's options below
    // point into it.
    TempDir folder;
    // Set before the roots are built, so code that reads the environment instead of the options
    // also stays out of the real home folder.
    EnvironmentOverride home{"HOME", folder.filePath(QStringLiteral("home")).toUtf8()};
    EnvironmentOverride dataHome{"XDG_DATA_HOME", folder.filePath(QStringLiteral("home/data")).toUtf8()};
    DevCloudProcess cloud;
    ASSERT_TRUE(cloud.start()) << cloud.error().toStdString();
    AppContextOptions options;
    options.applicationSupportRoot = folder.filePath(QStringLiteral("home/data"));
    options.preferencesFile = folder.filePath(QStringLiteral("data/preferences.json"));
    options.diagnosticLogFolder = folder.filePath(QStringLiteral("logs"));
    options.documentsFolder = folder.filePath(QStringLiteral("documents"));
    options.cloudBaseUrl = cloud.url();
    options.keychain = std::make_shared<MapKeychain>();
    auto roots = std::make_unique<ProgramRoots>(std::move(options));
    waitForTask(roots->start());
    ASSERT_EQ(waitForTask(roots->context().auth().login(cloud.account(), cloud.password())), std::nullopt);
    // The account context is waited for separately after login, because the panel services
    // dereference it below.
    ASSERT_TRUE(waitUntil([&] { return roots->context().account() != nullptr; }));

    // The phone's file: big enough to arrive in several chunks.
    QByteArray bytes;
    // Numbered lines make a lost, repeated or swapped chunk show up in the byte comparison. The
    // loop stops at the first line that reaches 3 MiB (3145728 bytes).
    for (int i = 0; bytes.size() < 3 * 1024 * 1024; ++i)
        bytes += QByteArray::number(i) + '\n';
    const QString picked = folder.write(QStringLiteral("phone/report.txt"), bytes);
    const Json uploaded = waitForTask(roots->context().api().uploadFilePath(
        QString::fromLatin1(kPanelSession), picked, QStringLiteral("report.txt"), QStringLiteral("mobile")));
    const QString fileId = json::text(uploaded, "file_id");
    ASSERT_FALSE(fileId.isEmpty()) << uploaded.dump();

    const QString downloads = folder.filePath(QStringLiteral("downloads"));
    // The panel is not handed this folder; the download has to find it through the stored
    // preference.
    ASSERT_TRUE(roots->context().preferences().setString(QString::fromLatin1(GeneralSettingsService::kDownloadPathKey),
                                                         downloads));
    // Takes the wanted name in advance, so the download has to move to "report (2).txt" and leave
    // this file as it is.
    folder.write(QStringLiteral("downloads/report.txt"), "older");

    // The main screen's selection over the real file panel services.
    FakeShellServices shellServices;
    // The same id the file was uploaded under, so the selected session and the file message agree.
    shellServices.stored = {shellTestSession(QString::fromLatin1(kPanelSession), QStringLiteral("2026-01-03T10:00:00Z"))};
    ToviraShellScreenState shell(shellServices);
    AppContextFilePanelServices panelServices(roots->context(), *roots->context().account(), nullptr, nullptr);
    ToviraFilePanelState panel(shell, panelServices);
    shell.initState();
    ASSERT_TRUE(waitUntil([&] { return !shell.workspace().selectedSessionId().isEmpty(); }));

    PushMessage file;
    // The message holds only ids and a name, no content, so the bytes have to come from the cloud
    // by fileId.
    file.sessionId = QString::fromLatin1(kPanelSession);
    file.msgType = QStringLiteral("file");
    file.fileId = fileId;
    file.fileName = QStringLiteral("report.txt");
    const QString key = QStringLiteral("file:s-panel:") + fileId;
    QList<double> fractions;
    // Connected before the download starts so that early progress isn't missed. Changes without an
    // entry for this file are skipped, since value() would return a default for them and spoil the
    // order check.
    QObject::connect(&panel, &ToviraFilePanelState::changed, [&] {
        if (panel.downloadProgress().contains(key))
            fractions.push_back(panel.downloadProgress().value(key));
    });
    waitForTask(panel.downloadFromFilePanel(file), 30s);

    EXPECT_EQ(panel.workspaceError(), QString());
    EXPECT_EQ(panel.downloads().value(key), FilePanelDownloadState::done);
    EXPECT_EQ(folder.read(QStringLiteral("downloads/report (2).txt")), bytes);
    EXPECT_EQ(folder.read(QStringLiteral("downloads/report.txt")), QByteArray("older"));
    // The partial file's name must not remain next to the finished download.
    EXPECT_FALSE(QFileInfo::exists(downloads + QStringLiteral("/report (2).txt.part")));
    // Progress was shown on the way, rising to the whole file.
    ASSERT_GE(fractions.size(), 2);
    // Equal neighbours are accepted, as one fraction may be reported by several changes. A first
    // value below 1.0 rules out progress that appears only once the file is complete.
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_LT(fractions.front(), 1.0);
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);

    // The shell is disposed while the roots still run; stop() comes last because the panel
    // services were built on their context and account.
    shell.dispose();
    EXPECT_EQ(waitForError(roots->stop()), std::nullopt);
}

} // namespace
