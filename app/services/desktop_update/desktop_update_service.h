#pragma once

#include "core/completer.h"
#include "core/lifetime.h"
#include "core/one_shot_signal.h"
#include "platform/desktop_update_platform.h"
#include "services/desktop_update/app_update_info.h"
#include "services/desktop_update/desktop_update_handoff_builder.h"

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class AgentDiagnosticLogService;
class ApiService;
class Clock;

enum class DesktopUpdateState {
    idle,
    checking,
    available,
    upToDate,
    downloading,
    paused,
    verifying,
    readyToInstall,
    installing,
    error,
};

// The state's name as the diagnostic log writes it ("readyToInstall").
QString desktopUpdateStateName(DesktopUpdateState state);

// Whether the installer the record points at may be fetched for a cloud at
// `baseUrl`: https on the cloud's host and port, the profile's path ending,
// a well-formed SHA-256 and a size from 1 byte to 512 MiB. AppError
// "desktop update source is invalid" otherwise.
void validateUpdateSource(const AppUpdateInfo &info, const QString &baseUrl, const DesktopUpdateProfile &profile);

// The folder the installer replaces: the executable's own when it holds the
// uninstaller, else %LOCALAPPDATA%\Programs\Tovira, else the executable's.
QString resolveDesktopInstallFolder(const QString &executableFolder, const QString &localAppData);

struct DesktopUpdateServiceOptions {
    // This build's platform filter and installer rules.
    DesktopUpdateProfile profile = desktopUpdateProfile();
    // The running build; the compiled-in product version's when none.
    std::optional<int> runningBuildNumber{};
    // Where installers are downloaded: the user's temporary folder's
    // "kelvra_updates" (made user-only) when empty.
    QString downloadFolder{};
    // The hand-off's interpreter; the platform's when empty.
    QString interpreter{};
    // The running executable; this process's when empty.
    QString executablePath{};
    // LOCALAPPDATA for the installation folder; the environment's when none.
    std::optional<QString> localAppData{};
    // Ends the process after the hand-off; QCoreApplication::exit by default.
    std::function<void(int)> exitOperation{};
    // The system clock when none; not owned.
    Clock *clock = nullptr;
    // PEM certificates the installer download trusts beside the system's.
    QByteArray extraCertificateAuthorities{};
};

// Keeps the desktop application up to date: checks the cloud's manifest,
// downloads the installer with resume and verification, and hands the
// installation to the updater script. Emits changed() on every change while
// not disposed.
class DesktopUpdateService : public QObject {
    Q_OBJECT

public:
    DesktopUpdateService(AgentDiagnosticLogService &log, DesktopUpdateHandoffBuilder handoff,
                         DesktopUpdateServiceOptions options = {}, QObject *parent = nullptr);
    ~DesktopUpdateService() override;

    // The update record when a newer build is available, else none. Skipped
    // (giving the held record) while a download runs, is paused or ready.
    QCoro::Task<std::optional<AppUpdateInfo>> checkForUpdate(ApiService &api);
    // Starts downloading (then installing) the held update; completes when
    // the download has ended. A second call gives the running download.
    QCoro::Task<void> startUpdate();
    // Hands the verified installer to the updater and exits once it answers.
    QCoro::Task<void> applyUpdateAndRestart();
    // Stops a running download or verification; the state becomes paused and
    // the partial file stays for the next start.
    void abortActiveDownload();
    // Reports the last hand-off's result once, at start-up.
    QCoro::Task<void> capturePreviousUpdateResult();
    void dispose();

    QString buildErrorMessage() const;
    QString buildProgressLabel() const;

    DesktopUpdateState state() const { return m_state; }
    const std::optional<AppUpdateInfo> &update() const { return m_update; }
    const std::optional<QString> &errorText() const { return m_errorText; }
    double progress() const { return m_progress; }
    qint64 downloadedBytes() const { return m_downloadedBytes; }
    const std::optional<QString> &packagePath() const { return m_packagePath; }
    bool isDialogOpen() const { return m_dialogOpen; }
    void setDialogOpen(bool open) { m_dialogOpen = open; }
    bool isDisposed() const { return m_disposed; }
    const DesktopUpdateHandoffBuilder &handoff() const { return m_handoff; }

Q_SIGNALS:
    // After every change of what the service holds.
    void changed();
    // When the state itself changes (the title bar's prompt follows it).
    void stateChanged(DesktopUpdateState state);

private:
    QCoro::Task<void> runDownload(OneShotSignal abort, Completer<void> finished);
    QCoro::Task<QString> downloadInstaller(AppUpdateInfo info, OneShotSignal abort);
    QString targetPathFor(const AppUpdateInfo &info) const;
    void preparePartialFile(const AppUpdateInfo &info, const QString &partialPath, const QString &metaPath) const;
    void setState(DesktopUpdateState state);
    void notify();
    void logDownload(const QString &event, const Json &fields, const QString &level = QStringLiteral("info"));
    void log(const QString &event, const Json &fields, const QString &level = QStringLiteral("info"));
    QCoro::Task<void> waitForLog();

    AgentDiagnosticLogService &m_log;
    DesktopUpdateHandoffBuilder m_handoff;
    DesktopUpdateServiceOptions m_options;
    Clock *m_clock;

    DesktopUpdateState m_state = DesktopUpdateState::idle;
    std::optional<AppUpdateInfo> m_update;
    std::optional<QString> m_errorText;
    double m_progress = 0;
    qint64 m_downloadedBytes = 0;
    std::optional<QString> m_packagePath;
    bool m_dialogOpen = false;
    bool m_disposed = false;
    std::optional<Completer<void>> m_runningDownload;
    std::optional<OneShotSignal> m_abortTrigger;
    Lifetime m_lifetime;
};
