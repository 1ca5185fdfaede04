#pragma once

#include "agent_kernel/ai_kernel.h"
#include "agent_kernel/kernel_account.h"
#include "agent_kernel/kernel_approval_request.h"
#include "core/broadcast.h"
#include "core/json_object.h"
#include "models/client_update_signal.h"
#include "models/conversation_project.h"
#include "models/push_message.h"
#include "models/push_session.h"
#include "models/session_read_state.h"
#include "providers/shell/shell_session_forms.h"
#include "services/account_sync/account_session_sync_source.h"
#include "services/execution_host/execution_host_state.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>

class Clock;
class MessageProvider;
class PreferenceStore;

// The local execution host's live feeds, as the main screen sees them.
class ShellHostFeeds {
public:
    virtual ~ShellHostFeeds() = default;
    virtual Broadcast<PushMessage> &localAgentMessages() = 0;
    virtual Broadcast<LocalAgentWorkState> &localAgentWorkStates() = 0;
    virtual bool isSessionWorking(const QString &sessionId) const = 0;
    // A title-bar action on a computer-control run: true when this desktop
    // ran the run and handled the action.
    virtual QCoro::Task<bool> handleLocalComputerControlAction(QString action, QString runId) = 0;
};

// One question of a user-input approval, as the dialog shows it.
struct ShellUserInputQuestion {
    QString id;
    QString question;
    // The field hides what is typed.
    bool secret = false;

    friend bool operator==(const ShellUserInputQuestion &, const ShellUserInputQuestion &) = default;
};

// The modal dialogs the main screen's state asks for; the view shows them.
class ShellDialogs {
public:
    virtual ~ShellDialogs() = default;
    // True for "allow", false for "refuse"; none when the dialog closed
    // without an answer.
    virtual QCoro::Task<std::optional<bool>> askApproval(QString title, QString detail) = 0;
    // One text per question in order when submitted; none when cancelled.
    virtual QCoro::Task<std::optional<QStringList>> askUserInput(QString title,
                                                                 QList<ShellUserInputQuestion> questions) = 0;
    // None when cancelled.
    virtual QCoro::Task<std::optional<ShellSessionSettingsAnswer>> askSessionSettings(ShellSessionSettingsForm form) = 0;
    virtual QCoro::Task<bool> confirmDeleteSession(QString sessionId) = 0;
    // "open_folder", "rename", "pin", "mark_read" or "archive"; none when
    // cancelled.
    virtual QCoro::Task<std::optional<QString>> askProjectAction(ShellProjectMenu menu) = 0;
    // The trimmed new name; none when cancelled.
    virtual QCoro::Task<std::optional<QString>> askProjectName(QString current) = 0;
    virtual QCoro::Task<std::optional<ShellNewProjectAnswer>> askNewProject() = 0;
    // Closes an open dialog as if it had been refused; the screen is going.
    virtual void closeAll() = 0;
};

// The desktop self-update as the main screen's update prompt reads it.
enum class ShellUpdateState { idle, checking, available, downloading, verifying, readyToInstall, installing, failed };

class ShellUpdateService {
public:
    virtual ~ShellUpdateService() = default;
    virtual ShellUpdateState state() const = 0;
    // The service holds the information of an update it found.
    virtual bool hasUpdateInfo() const = 0;
    // Set while any update dialog is on screen (the settings page shows the
    // same one).
    virtual bool dialogVisible() const = 0;
    virtual void setDialogVisible(bool visible) = 0;
    // True when an update was found.
    virtual QCoro::Task<bool> checkForUpdate() = 0;
    // The modal prompt; completes when it closes.
    virtual QCoro::Task<void> showDialog() = 0;
    // Heard on every change of the state.
    virtual Broadcast<ShellUpdateState> &changes() = 0;
};

// Everything the main screen's state reaches, so that it runs in tests
// without the network: the signed-in account, the account's session list,
// read marks and chat states, the execution host's feeds, the kernels and
// the dialogs. Built by the composition roots over the account context.
class ShellServices {
public:
    virtual ~ShellServices() = default;

    // --- sign-in ---
    virtual bool isLoggedIn() const = 0;
    virtual bool hasRestorableSession() const = 0;
    virtual QString accountEmail() const = 0;

    // --- the account's sessions and projects ---
    // Every stored session, archived ones too, newest activity first.
    virtual QCoro::Task<QList<PushSession>> loadSessions() = 0;
    virtual Broadcast<AccountSyncNotice> &sessionChanges() = 0;
    virtual QCoro::Task<void> synchronizeSessions() = 0;
    virtual QCoro::Task<void> startSessionSync() = 0;
    virtual QCoro::Task<QList<ConversationProject>> loadConversationProjects(bool includeArchived) = 0;

    // --- read marks ---
    virtual QCoro::Task<void> markRead(QString sessionId, qint64 readThroughSeq) = 0;
    virtual QCoro::Task<void> flushPendingReads() = 0;
    // The mark-read queue's own updates and the cloud's read bus (the latter
    // already seen by the queue).
    virtual Broadcast<SessionReadState> &readStates() = 0;

    // --- chat states ---
    // The session's chat state, made on first use; the same one until
    // closed.
    virtual MessageProvider &openSession(const QString &sessionId) = 0;
    virtual QCoro::Task<void> closeSession(QString sessionId) = 0;
    // The session's saved draft, local message copies and file catalogue.
    virtual QCoro::Task<void> clearDraft(QString sessionId) = 0;
    virtual QCoro::Task<void> clearLocalMessages(QString sessionId) = 0;
    virtual QCoro::Task<void> clearFileCatalog(QString sessionId) = 0;

    // --- the execution host; none when the process has none ---
    virtual ShellHostFeeds *hostFeeds() = 0;

    // --- kernels (codex, devin, claudeCode, antigravity) ---
    virtual KernelAccountStatus kernelStatus(AiKernel kernel) const = 0;
    virtual Broadcast<KernelAccountStatus> &kernelStatuses(AiKernel kernel) = 0;
    virtual QCoro::Task<void> forgetKernelSession(AiKernel kernel, QString sessionId) = 0;
    // Approval requests of the Codex and Devin kernels; the others answer
    // their agents themselves.
    virtual Broadcast<KernelApprovalRequest> &kernelApprovals(AiKernel kernel) = 0;
    virtual bool isRemoteKernelSession(AiKernel kernel, const QString &sessionId) const = 0;
    virtual QCoro::Task<void> respondToKernelApproval(AiKernel kernel, QString engineRequestKey,
                                                      JsonObject answer) = 0;

    virtual ShellDialogs &dialogs() = 0;

    // --- the cloud's session and project operations ---
    virtual QString authToken() const = 0;
    virtual QString deviceId() = 0;
    virtual QString deviceName() const = 0;
    // Sends the session's binding, name and project fields.
    virtual QCoro::Task<void> updateSessionMeta(PushSession session) = 0;
    virtual QCoro::Task<void> setSessionConversationProject(QString sessionId, QString projectId,
                                                            QString projectName) = 0;
    virtual QCoro::Task<void> setSessionArchived(QString sessionId, bool archived) = 0;
    virtual QCoro::Task<void> deleteSession(QString sessionId) = 0;
    // The created session; FormatError "create session response missing
    // session" when the answer has none.
    virtual QCoro::Task<PushSession> createSession(QString displayName, QString projectId, QString projectName) = 0;
    virtual QCoro::Task<PushSession> createSessionInConversationProject(QString projectId) = 0;
    // Sends the draft's name, execution type and binding fields.
    virtual QCoro::Task<ConversationProject> createConversationProject(ConversationProject draft) = 0;
    // Only the given members change.
    virtual QCoro::Task<void> updateConversationProject(QString projectId, std::optional<QString> name,
                                                        std::optional<bool> pinned,
                                                        std::optional<bool> archived) = 0;
    virtual QCoro::Task<void> markConversationProjectRead(QString projectId) = 0;
    // Opens a local folder (checked by openableLocalFolder) in the system's
    // file manager.
    virtual void openFolder(const QString &folder) = 0;

    // --- time, preferences and the self-update ---
    virtual Clock &clock() = 0;
    virtual PreferenceStore &preferences() = 0;
    // None while the process has no self-update.
    virtual ShellUpdateService *updates() = 0;
    virtual Broadcast<ClientUpdateSignal> &clientUpdateSignals() = 0;

    // A console line of the screen ("[session-delete] ...").
    virtual void printLine(const QString &line) = 0;
    // A failure of detached work, kept in the diagnostic log.
    virtual void recordIgnoredFailure(const QString &event, std::exception_ptr failure) = 0;
};
