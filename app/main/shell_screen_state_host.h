#pragma once

#include "core/broadcast.h"
#include "services/voice/voice_call.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <functional>
#include <memory>

class AccountContext;
struct FileDrop;
class AppContext;
class AppContextFilePanelServices;
class AppContextShellServices;
class DesktopAttachmentImageCache;
class ToviraFilePanelState;
class FileActionService;
class MathTypesetter;
class ShellComposerHost;
class ToviraLocalizationsContext;
class ToviraShellScreenState;
class QWidget;
class ToviraShellScreen;

// Keeps the main screen's state for as long as its screen lives, over the
// account context of the moment: made when the account's context exists,
// disposed the moment that context starts to go, made again for the next.
class ShellScreenStateHost : public QObject {
    Q_OBJECT

public:
    // What the centre column needs besides the contexts; without it the
    // screen keeps its own centre.
    struct CentreParts {
        bool place = false;
        // The thread's file actions; needed when the centre is placed.
        FileActionService *fileActions = nullptr;
        // The composer's voice call page makes its calls here; without it a
        // call shows as failed.
        VoiceCallFactory voiceCalls = {};
        // The window's file drops, which the composer takes; needed when the
        // centre is placed.
        Broadcast<FileDrop> *fileDrops = nullptr;
        // The run's formula typesetter, whose engine the frame starts after
        // its first paint; needed when the centre is placed.
        MathTypesetter *typesetter = nullptr;
    };

    // A child of the screen, so that it goes with it. The texts must outlive
    // the screen.
    ShellScreenStateHost(AppContext &context, QWidget *screen, ToviraLocalizationsContext &l10n,
                         CentreParts centre);
    ShellScreenStateHost(AppContext &context, QWidget *screen, ToviraLocalizationsContext &l10n)
        : ShellScreenStateHost(context, screen, l10n, CentreParts{false, nullptr, {}, nullptr, nullptr})
    {
    }
    ~ShellScreenStateHost() override;

    ToviraShellScreenState *state() const { return m_state.get(); }
    ToviraFilePanelState *filePanel() const { return m_filePanel.get(); }
    ShellComposerHost *composer() const { return m_composer.get(); }

private:
    void attach(AccountContext *account);
    void detach();
    void attachFilePanel(ToviraShellScreen &shell, AccountContext &account);
    void placeCentre();

    AppContext &m_context;
    QPointer<QWidget> m_screen;
    ToviraLocalizationsContext &m_l10n;
    BroadcastSubscription m_accountSubscription;
    std::unique_ptr<AppContextShellServices> m_services;
    std::unique_ptr<ToviraShellScreenState> m_state;
    std::unique_ptr<AppContextFilePanelServices> m_filePanelServices;
    std::unique_ptr<ToviraFilePanelState> m_filePanel;
    CentreParts m_centre;
    // The thread's thumbnails, shared by the account's threads.
    std::unique_ptr<DesktopAttachmentImageCache> m_imageCache;
    std::unique_ptr<ShellComposerHost> m_composer;
};
