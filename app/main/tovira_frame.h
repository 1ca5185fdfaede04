#pragma once

#include "core/broadcast.h"
#include "core/completer.h"
#include "core/environment.h"
#include "core/lifetime.h"
#include "main/app_context.h"
#include "screens/frame/tovira_main_window.h"
#include "services/desktop/single_instance_lock.h"
#include "services/desktop/single_instance_service.h"
#include "services/voice/voice_call.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class AppContextAppServices;
class DesktopUpdateServiceChecker;
class ComputerControlOverlayChannel;
class ComputerControlOverlayService;
class ComputerControlOverlayWindow;
class RegionPickerService;
class ProgramRoots;
class ToviraAppRootView;
class ToviraAppState;
class QtOwnTranslations;
class ToviraLocalizationsContext;
class ToviraTray;
class FileActionService;
class MathTypesetter;
class VoiceAudioChannel;
class VoiceAudioEngine;
class VoiceCallChannel;
class VoiceCallPlatformService;

// How one run of the program is set up.
struct AppFrameOptions {
    AppContextOptions context;
    // The command-line arguments after the program's name.
    QStringList arguments;
    EnvironmentMap environment;
    // Names the single-instance lock and endpoint.
    quint16 singleInstancePort = SingleInstanceService::kDefaultPort;
    // The folder of the single-instance lock and endpoint; none: the first
    // of the user's own runtime folders that serves
    // (SingleInstanceLock::candidateFolders of the environment).
    std::optional<QString> instanceLockFolder;
    // The folder the brand-data migration looks in ("APPDATA"); none: the
    // environment's.
    std::optional<QString> brandDataRoot;

    // This user's folders and the process environment. The environment
    // variable TOVIRA_SINGLE_INSTANCE_PORT renames the single-instance lock
    // and endpoint, so that tests never meet a running program of the
    // machine.
    static AppFrameOptions forCurrentUser(QStringList arguments);
};

// One run of the program with a user interface: the start-up in its fixed
// order (brand-data migration, the main window, the single-instance check,
// the composition roots, the application root and its tray), the deferred
// services after the first frame, and the orderly quit.
class ToviraFrame : public QObject {
    Q_OBJECT

public:
    // How long a quit waits for the services to end their work before the
    // remaining ones are torn down without waiting. Agent processes and
    // servers end either way: their owners kill them when destroyed.
    static constexpr std::chrono::seconds kStopDeadline{5};

    explicit ToviraFrame(AppFrameOptions options, QObject *parent = nullptr);
    ~ToviraFrame() override;

    // Starts the run. Gives an exit code when the process must end at once:
    // 0 when another instance of this user runs and showed its window; 1
    // when it did not answer, or when no lock can keep the program to one
    // instance; none when the program runs on.
    QCoro::Task<std::optional<int>> start();
    // Quits as the tray's quit item does: stops everything within the
    // deadline, drops the tray and the window, then asks for exit code 0.
    void requestQuit();

    bool isCloudMachine() const { return m_cloudMachine; }
    bool startsMinimized() const { return m_startMinimized; }
    ToviraMainWindow *window() const { return m_window.get(); }
    ToviraAppState *state() const { return m_state.get(); }
    ToviraAppRootView *rootView() const;
    ToviraTray *tray() const { return m_tray.get(); }
    // The computer-control overlay on a desktop; none on a cloud machine.
    ComputerControlOverlayWindow *overlayWindow() const { return m_overlayWindow.get(); }
    ComputerControlOverlayService *overlayService() const { return m_overlayService.get(); }
    RegionPickerService *regionPicker() const { return m_regionPicker.get(); }
    ProgramRoots *roots() const { return m_roots.get(); }
    SingleInstanceService *singleInstance() const { return m_singleInstance.get(); }
    // The drops on the main window, for whoever takes files (the composer).
    Broadcast<FileDrop> &fileDrops() { return m_fileDrops; }
    // Opening, copying and revealing the chat's files; none before start.
    FileActionService *fileActions() const { return m_fileActions.get(); }
    // The formula typesetter of the run's threads; none on a cloud machine.
    MathTypesetter *typesetter() const { return m_typesetter.get(); }
    // True once the batch of deferred services has run.
    bool deferredServicesDone() const { return m_deferredDone; }
    // The interface's language; none before start.
    const ToviraLocalizationsContext *localizations() const { return m_l10n.get(); }
    // The voice channels between the call screens and the audio engine.
    VoiceCallChannel &voiceCallChannel() { return *m_voiceCallChannel; }
    VoiceAudioChannel &voiceAudioChannel() { return *m_voiceAudioChannel; }
    VoiceCallPlatformService &voicePlatform() { return *m_voicePlatform; }
    // Makes the voice calls the call screen runs, over voicePlatform().
    VoiceCallFactory voiceCalls();

Q_SIGNALS:
    // The run is over: end the event loop with this code.
    void exitRequested(int code);

private:
    QCoro::Task<void> stopWithinDeadline();
    void onFirstFrame();
    void startComputerControlOverlay(AppContext &context);
    QCoro::Task<void> runDeferredServices();
    void startInBackground(const QString &event, QCoro::Task<void> task);
    void requestExit(int code);

    AppFrameOptions m_options;
    bool m_cloudMachine = false;
    bool m_startMinimized = false;
    bool m_firstFrameSeen = false;
    bool m_deferredDone = false;
    bool m_stopping = false;
    Completer<void> m_rootsStarted;

    std::unique_ptr<ToviraMainWindow> m_window;
    // Held for the run's whole life: while it is, no other start of this
    // user's program on the same endpoint runs.
    std::unique_ptr<SingleInstanceLock> m_instanceLock;
    std::unique_ptr<SingleInstanceService> m_singleInstance;
    std::unique_ptr<ProgramRoots> m_roots;
    std::unique_ptr<AppContextAppServices> m_appServices;
    std::unique_ptr<ToviraLocalizationsContext> m_l10n;
    std::unique_ptr<QtOwnTranslations> m_qtTranslations;
    std::unique_ptr<FileActionService> m_fileActions;
    std::unique_ptr<MathTypesetter> m_typesetter;
    // The settings pages' manual update check, over the process's service.
    std::unique_ptr<DesktopUpdateServiceChecker> m_updateChecker;
    std::unique_ptr<ToviraAppState> m_state;
    std::unique_ptr<ToviraTray> m_tray;
    std::unique_ptr<ComputerControlOverlayChannel> m_overlayChannel;
    std::unique_ptr<ComputerControlOverlayWindow> m_overlayWindow;
    std::unique_ptr<ComputerControlOverlayService> m_overlayService;
    std::unique_ptr<RegionPickerService> m_regionPicker;
    std::unique_ptr<VoiceCallChannel> m_voiceCallChannel;
    std::unique_ptr<VoiceAudioChannel> m_voiceAudioChannel;
    // The audio engine on the two channels above; stopped before they go.
    std::unique_ptr<VoiceAudioEngine> m_voiceEngine;
    std::unique_ptr<VoiceCallPlatformService> m_voicePlatform;
    // Owned by the window.
    QPointer<ToviraAppRootView> m_rootView;
    Broadcast<FileDrop> m_fileDrops;
    std::optional<Lifetime> m_lifetime{std::in_place};
};
