#pragma once

#include "core/broadcast.h"
#include "core/clock.h"
#include "core/completer.h"
#include "core/date_time.h"
#include "core/lifetime.h"
#include "models/project_binding_proposal_item.h"
#include "providers/shell/shell_carried_sessions.h"
#include "providers/shell/shell_services.h"
#include "providers/shell/tovira_shell_kernels.h"
#include "providers/shell/tovira_shell_layout.h"
#include "providers/shell/tovira_shell_working_sets.h"
#include "providers/shell/tovira_shell_workspace.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <map>
#include <optional>
#include <vector>

class MessageProvider;

// The application's life-cycle as the main screen hears it.
enum class ShellLifecycle { resumed, inactive, hidden };

// The main screen's state, without widgets: the session list and
// selection, the chat state of every opened session, read marks, the local
// execution host's feeds, the kernels' account states and their approval
// requests. Its data lives in small family objects whose signals the views
// observe; this object runs the operations that span them.
//
// Everything runs on the event loop. After dispose() nothing changes and
// nothing is emitted.
class ToviraShellScreenState : public QObject {
    Q_OBJECT

public:
    // The services must outlive the state.
    explicit ToviraShellScreenState(ShellServices &services, QObject *parent = nullptr);
    ~ToviraShellScreenState() override;

    ToviraShellWorkspace &workspace() { return m_workspace; }
    ToviraShellWorkingSets &workingSets() { return m_workingSets; }
    ToviraShellKernels &kernels() { return m_kernels; }
    ToviraShellLayout &layout() { return m_layout; }
    ShellServices &services() { return m_services; }
    const QString &accountEmail() const { return m_accountEmail; }
    bool appActive() const { return m_appActive; }
    bool showArchived() const { return m_showArchived; }
    bool isWorkspaceLoadRunning() const { return m_loadRunning; }
    bool isDisposed() const { return m_disposed; }
    bool updateDialogShowing() const { return m_updateDialogShowing; }
    std::optional<DateTime> lastUpdateCheckAt() const { return m_lastUpdateCheckAt; }

    // Subscribes to the services and starts the first load.
    void initState();
    // Refuses every approval still waiting, closes the chat states and
    // stops listening. Only the first call acts.
    void dispose();

    // --- workspace ---
    QCoro::Task<void> initializeWorkspace();
    QCoro::Task<bool> loadCachedWorkspaceSnapshot();
    // A load asked for while one runs is remembered: one more silent load
    // follows it, so that no change notice is lost.
    QCoro::Task<void> loadWorkspace(bool silent);
    void selectSession(const PushSession &session);
    // Handed from a screen to the one built after it; adopted before the
    // first load.
    ShellCarriedSessions carried() const { return {m_workspace.selectedSessionId(), m_madeNotYetLoaded}; }
    void adopt(ShellCarriedSessions carried);
    void setAppActive(bool active);
    void setShowArchived(bool show);
    QSet<QString> resolvedWorkingSessionIds(const QList<PushSession> &sessions) const;
    void didChangeAppLifecycleState(ShellLifecycle lifecycle);

    // The settings window went: the workspace is initialised again, so that
    // what the settings changed takes effect, then the session it asked to
    // open is selected when it is listed.
    QCoro::Task<void> settingsClosed(std::optional<QString> openSessionId);
    // The same, started from a view that cannot wait for it.
    void settingsWindowClosed(std::optional<QString> openSessionId)
    {
        startDetached("settings_reload_failed", settingsClosed(std::move(openSessionId)));
    }
    // This state's screen replaced one built for another language: as the
    // settings window's closing, then the projects and sessions loaded again,
    // since the snapshot alone holds no project.
    void screenRebuilt(std::optional<QString> openSessionId)
    {
        startDetached("rebuild_reload_failed", reloadAfterRebuild(std::move(openSessionId)));
    }

    // --- layout ---
    void restoreDesktopLayoutPreferences();
    // In a window narrower than the drawer breakpoint nothing changes and
    // the answer is true: the caller opens the drawer instead.
    bool toggleSidebar(int availableWidth);
    void toggleFilePanel();
    void toggleArchivedSessions();

    // --- sessions and projects ---
    // The error line above the composer; the text is a localization key,
    // often a prefix followed by the failure's text.
    void showInlineError(const QString &message);
    QCoro::Task<void> showSessionSettings(PushSession session);
    // Stores the session's new values in the cloud and in the list; a
    // failure shows on the error line (storeSessionMeta throws it instead).
    QCoro::Task<void> saveSessionMeta(PushSession updated);
    QCoro::Task<void> storeSessionMeta(PushSession updated);
    // The user's answer to the agent's proposal to bind the session to a
    // folder of this computer: accepted binds the session to it as its
    // settings would; either answer then goes to the cloud. Throws when
    // either step fails.
    QCoro::Task<void> answerBindingProposal(QString sessionId, ProjectBindingProposalItem proposal, bool accepted);
    QCoro::Task<void> setSessionArchived(PushSession session, bool archived);
    QCoro::Task<void> deleteSession(PushSession session);
    QCoro::Task<void> showProjectSettings(PushSession projectSession);
    QCoro::Task<void> createConversationProject();
    // Two quick asks for the same group create one session.
    QCoro::Task<void> createSessionInProject(PushSession projectSession);
    QCoro::Task<PushSession> materializeLegacyProject(PushSession session);
    // A new session outside every project, selected.
    QCoro::Task<void> createLooseSession();
    // The selected session, or a new one made and selected; none after a
    // failure shown as the inline error. Creation is single-flight per
    // project.
    QCoro::Task<std::optional<PushSession>> ensureSession(bool forceCreate = false,
                                                          std::optional<PushSession> projectSession = std::nullopt);

    // The title bar's stop, take-over and resume buttons of a running
    // computer-control run of the selected session.
    QCoro::Task<void> handleDesktopComputerControlAction(QString action);

    // --- draft markers of the sidebar ---
    const QSet<QString> &draftSessionIds() const { return m_draftSessionIds; }
    // The composer's model comes from the user's own endpoint: such a
    // session cannot move to cloud development.
    bool userApiSelected() const { return m_userApiSelected; }
    void setUserApiSelected(bool selected) { m_userApiSelected = selected; }
    void setDraftSessionIds(const QSet<QString> &ids);

    // --- update prompt ---
    QCoro::Task<void> checkDesktopUpdateSilently(bool force = false);
    QCoro::Task<void> maybeShowDesktopUpdateDialog();
    void handleDesktopUpdateState(ShellUpdateState state);
    void handleClientUpdateSignal(const ClientUpdateSignal &signal);

    // --- chat states, read marks, host feeds ---
    MessageProvider &providerFor(const QString &sessionId);
    MessageProvider *provider(const QString &sessionId) const;
    QStringList openProviderIds() const;
    QCoro::Task<void> markSessionRead(QString sessionId, std::optional<qint64> readThroughSeq = std::nullopt);
    void setSessionWorkingState(const QString &sessionId, bool working);
    void handleSessionReadState(const SessionReadState &state);
    void handleExecutionHostWorkState(const LocalAgentWorkState &state);
    void handleExecutionHostMessage(const PushMessage &message);
    // Releases everything kept for a session that is gone or deleted: the
    // working marks, the draft, the chat state, every kernel's thread, the
    // local message copies and the file catalogue.
    QCoro::Task<void> disposeSessionRuntime(QString sessionId);

    // --- kernel accounts and approvals ---
    void handleKernelAccountStatus(AiKernel kernel, const KernelAccountStatus &status);
    void handleKernelApproval(const KernelApprovalRequest &request);
    QCoro::Task<void> drainKernelApprovals();

Q_SIGNALS:
    // Every 20 s while the file panel is shown for a selected session: its
    // listing and the session's file list are refreshed silently.
    void filePanelRefreshDue();
    // Every 30 s: a pending agent-profile upload is retried.
    void profileSyncDue();
    // The application went to the background: the composer saves its draft.
    void backgrounded();
    void draftMarkersChanged();
    // The workspace is initialised (again, after the settings window):
    // kernel accounts and model lists are read anew.
    void workspaceInitializing();
    // The selected session's chat state changed (its computer-control run
    // among others).
    void selectedProviderChanged();

private:
    struct OpenProvider {
        MessageProvider *provider = nullptr;
        BroadcastSubscription listener;
    };

    QCoro::Task<void> runWorkspaceLoad(bool silent);
    QCoro::Task<void> reloadAfterRebuild(std::optional<QString> openSessionId);
    QCoro::Task<void> initializeWorkspaceRun(quint64 generation);
    QCoro::Task<bool> loadSnapshotFor(quint64 generation);
    void includeMadeSessions(QList<PushSession> &all);
    void handleThreadProviderChanged(const QString &sessionId);
    // A session the archive filter hides: only its chat state goes.
    QCoro::Task<void> releaseHiddenSession(QString sessionId);
    void forgetProvider(const QString &sessionId);
    QCoro::Task<JsonObject> answerFor(KernelApprovalRequest request);
    void startDetached(const char *event, QCoro::Task<void> task);
    void startTimers();
    bool updateOffered() const;
    QCoro::Task<std::optional<PushSession>> createSessionRun(std::optional<PushSession> source);
    // After a session was made and selected: the account's list synchronised
    // and loaded again, the session's history started.
    QCoro::Task<bool> prepareCreatedSession(PushSession created);
    QCoro::Task<void> runProjectAction(QString word, ShellProjectMenu menu, PushSession projectSession);
    void replaceSessions(QList<PushSession> sessions, const QString &selection);
    bool signedInOrRestorable() const;

    ShellServices &m_services;
    ToviraShellWorkspace m_workspace;
    ToviraShellWorkingSets m_workingSets;
    ToviraShellKernels m_kernels;
    ToviraShellLayout m_layout;

    QString m_accountEmail;
    bool m_appActive = true;
    bool m_showArchived = false;
    bool m_initialized = false;
    bool m_disposed = false;
    bool m_loadRunning = false;
    bool m_loadAgain = false;
    quint64 m_initGeneration = 0;
    bool m_updateDialogShowing = false;
    QSet<QString> m_draftSessionIds;
    bool m_userApiSelected = false;
    std::optional<DateTime> m_lastUpdateCheckAt;
    ClockTimer m_firstUpdateCheckTimer;
    ClockTimer m_updateCheckTimer;
    ClockTimer m_filePanelRefreshTimer;
    ClockTimer m_profileSyncTimer;

    std::map<QString, OpenProvider> m_providers;
    std::optional<KernelApprovalRequest> m_openApproval;
    // Session creations running, by project key.
    QHash<QString, Completer<std::optional<PushSession>>> m_creatingSessions;
    // Sessions made here that no load of the account's list has shown yet:
    // a load that ran before the cloud's copy arrived keeps them listed (and
    // selected) instead of dropping them until the next one.
    QList<PushSession> m_madeNotYetLoaded;
    QHash<QString, Completer<void>> m_creatingInProject;
    std::vector<BroadcastSubscription> m_subscriptions;
    std::optional<Lifetime> m_lifetime{std::in_place};
};
