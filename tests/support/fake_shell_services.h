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
    struct Asked {
        QString title;
        QString detail;
        QList<ShellUserInputQuestion> questions;
    };

    QCoro::Task<std::optional<bool>> askApproval(QString title, QString detail) override;
    QCoro::Task<std::optional<QStringList>> askUserInput(QString title,
                                                         QList<ShellUserInputQuestion> questions) override;
    void closeAll() override;

    // Answers the open dialog: approval with `approved`, user input with
    // `texts` (none: cancelled).
    void answerApproval(std::optional<bool> approved);
    void answerUserInput(std::optional<QStringList> texts);
    bool isOpen() const { return m_approval.has_value() || m_input.has_value(); }

    QList<Asked> asked;
    int closeAllCount = 0;

private:
    std::optional<Completer<std::optional<bool>>> m_approval;
    std::optional<Completer<std::optional<QStringList>>> m_input;
};

// The main screen's services in memory, with real chat states over a fake
// account sync and fake links, on a virtual clock. Every call that leaves
// the state is recorded in `calls`, in order.
class FakeShellServices final : public ShellServices {
public:
    class HostFeeds final : public ShellHostFeeds {
    public:
        Broadcast<PushMessage> &localAgentMessages() override { return messages; }
        Broadcast<LocalAgentWorkState> &localAgentWorkStates() override { return workStates; }
        bool isSessionWorking(const QString &sessionId) const override { return working.contains(sessionId); }

        Broadcast<PushMessage> messages{BroadcastDelivery::synchronous};
        Broadcast<LocalAgentWorkState> workStates{BroadcastDelivery::synchronous};
        QSet<QString> working;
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

    ShellHostFeeds *hostFeeds() override { return m_host.get(); }
    HostFeeds *host() { return m_host.get(); }

    KernelAccountStatus kernelStatus(AiKernel kernel) const override { return statuses.value(kernel); }
    Broadcast<KernelAccountStatus> &kernelStatuses(AiKernel kernel) override;
    QCoro::Task<void> forgetKernelSession(AiKernel kernel, QString sessionId) override;
    Broadcast<KernelApprovalRequest> &kernelApprovals(AiKernel kernel) override;
    bool isRemoteKernelSession(AiKernel kernel, const QString &sessionId) const override;
    QCoro::Task<void> respondToKernelApproval(AiKernel kernel, QString engineRequestKey, JsonObject answer) override;

    ShellDialogs &dialogs() override { return dialogBox; }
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

    VirtualClock clock;
    TempDir logDir;
    AgentDiagnosticLogService diagnostics{clock, EnvironmentMap{}, logDir.path()};
    MemoryCredentialStore credentials;
    LocalCacheCipher cipher{credentials};
    MemoryPreferenceStore preferences;
    ApiService api;
    FakeAccountSyncCoordinator sync{clock};
    std::shared_ptr<FakeChatSessionCloud> cloud = std::make_shared<FakeChatSessionCloud>();
    std::map<QString, std::unique_ptr<MessageProvider>> providers;

private:
    std::unique_ptr<HostFeeds> m_host;
    std::map<AiKernel, std::unique_ptr<Broadcast<KernelAccountStatus>>> m_statusStreams;
    std::map<AiKernel, std::unique_ptr<Broadcast<KernelApprovalRequest>>> m_approvalStreams;
};

// A session row of the account database as the list reads it.
PushSession shellTestSession(const QString &id, const QString &lastActive, qint64 unread = 0, qint64 readThrough = 0,
                             qint64 latest = 0);
