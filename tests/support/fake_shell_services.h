/*
 * Gives code that needs shell services an in-memory set of them, which a test configures and
 * inspects through public members. Most accessors hand out a member directly, so a value the test
 * assigns is what the next call returns. Requests leave their traces in lists and counters. Where
 * a caller has to wait, an optional Completer holds it back until the test completes it: the
 * approval and input dialogs, the update prompt and the gates for loading and creation work this
 * way. The streams initialised here use synchronous delivery.
 */
#pragma once

#include "core/completer.h"
#include "core/memory_credential_store.h"
#include "core/preference_store.h"
#include "core/virtual_clock.h"
#include "providers/chat/message_provider.h"
#include "providers/shell/shell_services.h"
#include "services/cloud/api_service.h"
#include "services/desktop/local_cache_cipher.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include "support/fake_account_sync_coordinator.h"
#include "support/fake_chat_session_cloud.h"
#include "support/temp_dir.h"

#include <QtCore/QHash>
#include <QtCore/QMap>
#include <QtCore/QStringList>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

// Dialogs answered from a script; every question asked is recorded.
class FakeShellDialogs final : public ShellDialogs {
public:
    // Serves both kinds of question: an approval brings a title and a detail, a user input brings
    // a title and a list of questions.
    struct Asked {
        QString title;
        QString detail;
        QList<ShellUserInputQuestion> questions;
    };

    // The result has three outcomes, because nullopt is separate from both true and false.
    QCoro::Task<std::optional<bool>> askApproval(QString title, QString detail) override;
    QCoro::Task<std::optional<QStringList>> askUserInput(QString title,
                                                         QList<ShellUserInputQuestion> questions) override;
    QCoro::Task<std::optional<ShellSessionSettingsAnswer>> askSessionSettings(ShellSessionSettingsForm form) override;
    QCoro::Task<bool> confirmDeleteSession(QString sessionId) override;
    QCoro::Task<std::optional<QString>> askProjectAction(ShellProjectMenu menu) override;
    QCoro::Task<std::optional<QString>> askProjectName(QString current) override;
    QCoro::Task<std::optional<ShellNewProjectAnswer>> askNewProject() override;
    void closeAll() override;

    // The answers the session and project dialogs give at once.
    std::optional<ShellSessionSettingsAnswer> settingsAnswer;
    // Deletion is confirmed unless a test says otherwise, whereas the optional answers around it
    // start out empty.
    bool deleteConfirmed = true;
    std::optional<QString> projectWord;
    std::optional<QString> projectName;
    std::optional<ShellNewProjectAnswer> newProject;
    QList<ShellSessionSettingsForm> settingsForms;
    QList<ShellProjectMenu> projectMenus;
    QStringList deleteConfirmations;

    // Answers the open dialog: approval with `approved`, user input with
    // `texts` (none: cancelled).
    void answerApproval(std::optional<bool> approved);
    void answerUserInput(std::optional<QStringList> texts);
    // Covers only the two dialogs that a test answers by hand. The session and project dialogs
    // have no completer, so they do not count as open here.
    bool isOpen() const { return m_approval.has_value() || m_input.has_value(); }

    QList<Asked> asked;
    int closeAllCount = 0;

private:
    // A set completer means its dialog is open. There is one slot for each kind, so an approval
    // and a user input can be open together, but there is no room for two of the same kind.
    std::optional<Completer<std::optional<bool>>> m_approval;
    std::optional<Completer<std::optional<QStringList>>> m_input;
};

// A self-update whose checks find what the test says; the prompt stays
// open until the test closes it.
class FakeShellUpdateService final : public ShellUpdateService {
public:
    ShellUpdateState state() const override { return current; }
    bool hasUpdateInfo() const override { return info; }
    bool dialogVisible() const override { return visible; }
    // Changes the flag alone. The prompt's completer is not touched, so dialogVisible and
    // dialogOpen can give different answers.
    void setDialogVisible(bool value) override { visible = value; }
    QCoro::Task<bool> checkForUpdate() override;
    QCoro::Task<void> showDialog() override;
    Broadcast<ShellUpdateState> &changes() override { return stateChanges; }

    // Moves to the state and tells the listeners.
    void become(ShellUpdateState state);
    void closeDialog();
    bool dialogOpen() const { return m_dialog.has_value(); }

    // Assigning this member changes what state() returns but publishes nothing; use become when
    // listeners have to hear of it.
    ShellUpdateState current = ShellUpdateState::idle;
    bool info = false;
    bool visible = false;
    // What the next check finds: an update makes the state available.
    bool checkFinds = false;
    bool checkFails = false;
    int checks = 0;
    int dialogsShown = 0;
    Broadcast<ShellUpdateState> stateChanges{BroadcastDelivery::synchronous};

private:
    // Carries no value, since closing the prompt gives its caller no answer. dialogOpen only asks
    // whether it is set.
    std::optional<Completer<void>> m_dialog;
};

// The main screen's services in memory, with real chat states over a fake
// account sync and fake links, on a virtual clock. Every call that leaves
// the state is recorded in `calls`, in order.
class FakeShellServices final : public ShellServices {
public:
    // The local agent's side of the services: the test publishes on the two streams and fills the
    // working set, and reads back the control actions it was sent.
    class HostFeeds final : public ShellHostFeeds {
    public:
        Broadcast<PushMessage> &localAgentMessages() override { return messages; }
        Broadcast<LocalAgentWorkState> &localAgentWorkStates() override { return workStates; }
        bool isSessionWorking(const QString &sessionId) const override { return working.contains(sessionId); }
        // Records the action whatever the result will be, then returns handlesLocally. Action
        // "stop" with run "r1" is stored as "stop:r1", also when the answer is false.
        QCoro::Task<bool> handleLocalComputerControlAction(QString action, QString runId) override
        {
            localActions.append(action + QLatin1Char(':') + runId);
            co_return handlesLocally;
        }

        Broadcast<PushMessage> messages{BroadcastDelivery::synchronous};
        Broadcast<LocalAgentWorkState> workStates{BroadcastDelivery::synchronous};
        QSet<QString> working;
        QStringList localActions;
        bool handlesLocally = false;
    };

    explicit FakeShellServices(bool withHost = true);
    ~FakeShellServices() override;

    bool isLoggedIn() const override { return loggedIn; }
    bool hasRestorableSession() const override { return restorable; }
    QString accountEmail() const override { return email; }

    QCoro::Task<QList<PushSession>> loadSessions() override;
    Broadcast<AccountSyncNotice> &sessionChanges() override { return changes; }
    QCoro::Task<void> synchronizeSessions() override;
    QCoro::Task<void> startSessionSync() override;
    QCoro::Task<QList<ConversationProject>> loadConversationProjects(bool includeArchived) override;

    QCoro::Task<void> markRead(QString sessionId, qint64 readThroughSeq) override;
    QCoro::Task<void> flushPendingReads() override;
    Broadcast<SessionReadState> &readStates() override { return reads; }

    MessageProvider &openSession(const QString &sessionId) override;
    QCoro::Task<void> closeSession(QString sessionId) override;
    QCoro::Task<void> clearDraft(QString sessionId) override;
    QCoro::Task<void> clearLocalMessages(QString sessionId) override;
    QCoro::Task<void> clearFileCatalog(QString sessionId) override;

    // Null when no host object is held, so callers have to check. host() returns the same object
    // with its concrete type, which lets a test reach the recorded members.
    ShellHostFeeds *hostFeeds() override { return m_host.get(); }
    HostFeeds *host() { return m_host.get(); }

    // A kernel without an entry yields a default-constructed status, and the lookup adds nothing
    // to the map.
    KernelAccountStatus kernelStatus(AiKernel kernel) const override { return statuses.value(kernel); }
    Broadcast<KernelAccountStatus> &kernelStatuses(AiKernel kernel) override;
    QCoro::Task<void> forgetKernelSession(AiKernel kernel, QString sessionId) override;
    Broadcast<KernelApprovalRequest> &kernelApprovals(AiKernel kernel) override;
    bool isRemoteKernelSession(AiKernel kernel, const QString &sessionId) const override;
    QCoro::Task<void> respondToKernelApproval(AiKernel kernel, QString engineRequestKey, JsonObject answer) override;

    ShellDialogs &dialogs() override { return dialogBox; }
    QString authToken() const override { return token; }
    QString deviceId() override { return QStringLiteral("device-here"); }
    QString deviceName() const override { return QStringLiteral("Here"); }
    QCoro::Task<void> updateSessionMeta(PushSession session) override;
    QCoro::Task<void> setSessionConversationProject(QString sessionId, QString projectId,
                                                    QString projectName) override;
    QCoro::Task<void> setSessionArchived(QString sessionId, bool archived) override;
    QCoro::Task<void> deleteSession(QString sessionId) override;
    QCoro::Task<PushSession> createSession(QString displayName, QString projectId, QString projectName) override;
    QCoro::Task<PushSession> createSessionInConversationProject(QString projectId) override;
    QCoro::Task<ConversationProject> createConversationProject(ConversationProject draft) override;
    QCoro::Task<void> updateConversationProject(QString projectId, std::optional<QString> name,
                                                std::optional<bool> pinned, std::optional<bool> archived) override;
    QCoro::Task<void> markConversationProjectRead(QString projectId) override;
    // Opens nothing. The entry is the method name, a space and the folder, so "/tmp/a" is recorded
    // as "openFolder /tmp/a".
    void openFolder(const QString &folder) override { calls.push_back(QStringLiteral("openFolder ") + folder); }
    Clock &clock() override { return virtualClock; }
    PreferenceStore &preferences() override { return preferenceStore; }
    // withUpdates is checked first: when it is false the result is null even if realUpdates is
    // set. Otherwise realUpdates wins over the built-in fake. The realUpdates pointer is not
    // owned, so its target must outlive its use here.
    ShellUpdateService *updates() override
    {
        return withUpdates ? (realUpdates ? realUpdates : &updateService) : nullptr;
    }
    Broadcast<ClientUpdateSignal> &clientUpdateSignals() override { return updateSignals; }
    void printLine(const QString &line) override { lines.push_back(line); }
    void recordIgnoredFailure(const QString &event, std::exception_ptr failure) override;

    // Loads of the session list wait for this gate while it is set.
    std::optional<Completer<void>> loadGate;
    int sessionLoads = 0;
    int projectLoads = 0;
    int syncStarts = 0;
    int synchronizations = 0;
    bool failSessionLoad = false;
    bool failProjectLoad = false;

    bool loggedIn = true;
    bool restorable = false;
    // The spaces at both ends are part of the value, and accountEmail returns it untrimmed, so
    // callers have to cope with them.
    QString email = QStringLiteral(" user@example.com ");
    QList<PushSession> stored;
    QList<ConversationProject> projects;
    // Applied to `stored` when synchronizeSessions runs.
    std::function<void()> onSynchronize;

    Broadcast<AccountSyncNotice> changes{BroadcastDelivery::synchronous};
    Broadcast<SessionReadState> reads{BroadcastDelivery::synchronous};
    QMap<AiKernel, KernelAccountStatus> statuses;
    QSet<QString> remoteSessions;
    // Kernels whose forgetSession fails.
    QSet<AiKernel> forgetFails;
    // The next answer of this key fails with the text.
    QHash<QString, QString> answerFailures;
    // Holds the same three values that respondToKernelApproval receives, so a test can check which
    // kernel and request an answer was meant for.
    struct Answer {
        AiKernel kernel;
        QString key;
        JsonObject answer;
    };
    QList<Answer> answers;

    QStringList calls;
    QStringList lines;
    QStringList failures;
    FakeShellDialogs dialogBox;
    FakeShellUpdateService updateService;
    // Stands in for the fake when set (an adapter over a real service).
    ShellUpdateService *realUpdates = nullptr;
    QString token = QStringLiteral("token");
    // Cloud operations (by name: "deleteSession", "createSession", ...)
    // that fail with this HTTP status.
    QHash<QString, int> cloudFailures;
    // Session creation waits for this gate while it is set.
    std::optional<Completer<void>> createGate;
    QList<PushSession> savedMeta;
    QList<ConversationProject> createdProjects;
    int createdSessions = 0;
    bool withUpdates = true;
    Broadcast<ClientUpdateSignal> updateSignals{BroadcastDelivery::synchronous};

    // Must stay above diagnostics and sync, whose initialisers use it: members are constructed in
    // the order of their declaration.
    VirtualClock virtualClock;
    // Has to come before diagnostics, which asks for its path during construction. Destruction
    // runs in reverse, so diagnostics is gone before the directory object is.
    TempDir logDir;
    AgentDiagnosticLogService diagnostics{virtualClock, EnvironmentMap{}, logDir.path()};
    // Declared ahead of cipher, which is constructed from it.
    MemoryCredentialStore credentials;
    LocalCacheCipher cipher{credentials};
    MemoryPreferenceStore preferenceStore;
    ApiService api;
    FakeAccountSyncCoordinator sync{virtualClock};
    std::shared_ptr<FakeChatSessionCloud> cloud = std::make_shared<FakeChatSessionCloud>();
    // Owns the providers through pointers, so their addresses do not change as the map grows;
    // openSession hands out references. Coming after the clock, stores, sync and cloud, the map is
    // destroyed while those still exist.
    std::map<QString, std::unique_ptr<MessageProvider>> providers;

private:
    std::unique_ptr<HostFeeds> m_host;
    // Streams are held by pointer for each kernel, which keeps their addresses stable for callers
    // that were given a reference.
    std::map<AiKernel, std::unique_ptr<Broadcast<KernelAccountStatus>>> m_statusStreams;
    std::map<AiKernel, std::unique_ptr<Broadcast<KernelApprovalRequest>>> m_approvalStreams;
};

// A session row of the account database as the list reads it.
PushSession shellTestSession(const QString &id, const QString &lastActive, qint64 unread = 0, qint64 readThrough = 0,
                             qint64 latest = 0);
