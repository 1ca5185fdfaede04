/*
 * Gives the main screen one object behind the ShellServices interface, so that the screen need not
 * know the two contexts. Most calls pass straight through to them. The adapter's own state is
 * small: the dialogs, the host feeds and the update prompt it owns, two broadcasts, and the
 * subscriptions that feed one of them. References and pointers it hands out to its own members are
 * valid only as long as the adapter is.
 */
#pragma once

#include "core/broadcast.h"
#include "core/lifetime.h"
#include "main/shell_desktop_updates.h"
#include "providers/shell/shell_services.h"

#include <memory>
#include <optional>
#include <vector>

// Forward declarations are enough, as only references to the two contexts are held here; the
// source file includes the full types.
class AccountContext;
class AppContext;

// The main screen's services over the two composition roots: the process's
// sign-in, kernels and execution host, and the signed-in account's context.
// Made when the main screen opens; the account context must outlive it.
class AppContextShellServices final : public ShellServices {
public:
    // The update prompt opens its dialog through `showUpdateDialog`; without
    // one the prompt finds an update but shows nothing.
    AppContextShellServices(AppContext &context, AccountContext &account, std::unique_ptr<ShellDialogs> dialogs,
                            ShellDesktopUpdates::ShowDialog showUpdateDialog = {});
    ~AppContextShellServices() override;

    bool isLoggedIn() const override;
    bool hasRestorableSession() const override;
    QString accountEmail() const override;

    QCoro::Task<QList<PushSession>> loadSessions() override;
    Broadcast<AccountSyncNotice> &sessionChanges() override;
    QCoro::Task<void> synchronizeSessions() override;
    QCoro::Task<void> startSessionSync() override;
    QCoro::Task<QList<ConversationProject>> loadConversationProjects(bool includeArchived) override;

    QCoro::Task<void> markRead(QString sessionId, qint64 readThroughSeq) override;
    QCoro::Task<void> flushPendingReads() override;
    Broadcast<SessionReadState> &readStates() override { return m_readStates; }

    MessageProvider &openSession(const QString &sessionId) override;
    QCoro::Task<void> closeSession(QString sessionId) override;
    QCoro::Task<void> clearDraft(QString sessionId) override;
    QCoro::Task<void> clearLocalMessages(QString sessionId) override;
    QCoro::Task<void> clearFileCatalog(QString sessionId) override;

    // Set in the constructor and never replaced, so this is not null here although the interface
    // returns a pointer. The adapter keeps ownership.
    ShellHostFeeds *hostFeeds() override { return m_hostFeeds.get(); }

    KernelAccountStatus kernelStatus(AiKernel kernel) const override;
    Broadcast<KernelAccountStatus> &kernelStatuses(AiKernel kernel) override;
    QCoro::Task<void> forgetKernelSession(AiKernel kernel, QString sessionId) override;
    Broadcast<KernelApprovalRequest> &kernelApprovals(AiKernel kernel) override;
    bool isRemoteKernelSession(AiKernel kernel, const QString &sessionId) const override;
    QCoro::Task<void> respondToKernelApproval(AiKernel kernel, QString engineRequestKey, JsonObject answer) override;

    // Dereferenced without a check, so the constructor must be given a dialogs object.
    ShellDialogs &dialogs() override { return *m_dialogs; }
    QString authToken() const override;
    QString deviceId() override;
    QString deviceName() const override;
    QCoro::Task<void> updateSessionMeta(PushSession session) override;
    QCoro::Task<void> setSessionConversationProject(QString sessionId, QString projectId,
                                                    QString projectName) override;
    QCoro::Task<void> setSessionArchived(QString sessionId, bool archived) override;
    QCoro::Task<void> deleteSession(QString sessionId) override;
    QCoro::Task<PushSession> createSession(QString displayName, QString projectId, QString projectName) override;
    QCoro::Task<PushSession> createSessionInConversationProject(QString projectId) override;
    QCoro::Task<ConversationProject> createConversationProject(ConversationProject draft) override;
    // Each optional left unset means that no value is given for that property, which differs from
    // passing false or an empty name.
    QCoro::Task<void> updateConversationProject(QString projectId, std::optional<QString> name,
                                                std::optional<bool> pinned, std::optional<bool> archived) override;
    QCoro::Task<void> markConversationProjectRead(QString projectId) override;
    void openFolder(const QString &folder) override;
    Clock &clock() override;
    PreferenceStore &preferences() override;
    // The prompt lives as long as the adapter, so the screen must not keep this pointer beyond it.
    ShellUpdateService *updates() override { return m_updates.get(); }
    Broadcast<ClientUpdateSignal> &clientUpdateSignals() override;
    void printLine(const QString &line) override;
    void recordIgnoredFailure(const QString &event, std::exception_ptr failure) override;

private:
    // Neither context is owned. Both are used by later calls, not just by the constructor, so they
    // have to stay alive throughout.
    AppContext &m_context;
    AccountContext &m_account;
    std::unique_ptr<ShellDialogs> m_dialogs;
    std::unique_ptr<ShellHostFeeds> m_hostFeeds;
    std::unique_ptr<ShellDesktopUpdates> m_updates;
    // The mark-read queue's answers and the cloud's read bus, in one stream.
    Broadcast<SessionReadState> m_readStates{BroadcastDelivery::synchronous};
    // Claude Code and Antigravity raise no approvals the screen answers.
    Broadcast<KernelApprovalRequest> m_noApprovals{BroadcastDelivery::synchronous};
    // Declared last so that it is destroyed first: the listeners capture this adapter and publish
    // to m_readStates, so they must be gone before that broadcast is. Keep new members above it.
    std::vector<BroadcastSubscription> m_subscriptions;
};
