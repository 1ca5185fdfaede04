#pragma once

#include "core/broadcast.h"
#include "core/lifetime.h"
#include "providers/shell/shell_services.h"
#include "providers/shell/tovira_shell_kernels.h"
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
    const QString &accountEmail() const { return m_accountEmail; }
    bool appActive() const { return m_appActive; }
    bool showArchived() const { return m_showArchived; }
    bool isWorkspaceLoadRunning() const { return m_loadRunning; }
    bool isDisposed() const { return m_disposed; }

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
    void setAppActive(bool active);
    void setShowArchived(bool show);
    QSet<QString> resolvedWorkingSessionIds(const QList<PushSession> &sessions) const;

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

private:
    struct OpenProvider {
        MessageProvider *provider = nullptr;
        BroadcastSubscription listener;
    };

    QCoro::Task<void> runWorkspaceLoad(bool silent);
    QCoro::Task<void> initializeWorkspaceRun(quint64 generation);
    QCoro::Task<bool> loadSnapshotFor(quint64 generation);
    void handleThreadProviderChanged(const QString &sessionId);
    // A session the archive filter hides: only its chat state goes.
    QCoro::Task<void> releaseHiddenSession(QString sessionId);
    void forgetProvider(const QString &sessionId);
    QCoro::Task<JsonObject> answerFor(KernelApprovalRequest request);
    void startDetached(const char *event, QCoro::Task<void> task);
    bool signedInOrRestorable() const;

    ShellServices &m_services;
    ToviraShellWorkspace m_workspace;
    ToviraShellWorkingSets m_workingSets;
    ToviraShellKernels m_kernels;

    QString m_accountEmail;
    bool m_appActive = true;
    bool m_showArchived = false;
    bool m_initialized = false;
    bool m_disposed = false;
    bool m_loadRunning = false;
    bool m_loadAgain = false;
    quint64 m_initGeneration = 0;

    std::map<QString, OpenProvider> m_providers;
    std::optional<KernelApprovalRequest> m_openApproval;
    std::vector<BroadcastSubscription> m_subscriptions;
    std::optional<Lifetime> m_lifetime{std::in_place};
};
