#pragma once

#include "core/broadcast.h"
#include "core/clock.h"
#include "core/completer.h"
#include "core/lifetime.h"
#include "core/value_notifier.h"
#include "models/agent_approval_item.h"
#include "agent_kernel/ai_kernel.h"
#include "models/agent_turn_state.h"
#include "models/computer_control_run_state.h"
#include "models/outgoing_attachment.h"
#include "models/project_binding_proposal_item.h"
#include "models/push_message.h"
#include "services/chat/reply_archive_service.h"
#include "services/cloud/session_link.h"

#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

class AccountChatSyncSource;
class AgentDiagnosticLogService;
class ChatSessionCloud;
class ApiService;
class LocalMessageStore;
struct FileSendTask;
struct PushSession;

// The one value of the chat state's communication mode; nothing depends on
// it.
enum class CommMode { cloud };

// What a session's chat state works with besides its link. The API client,
// the account sync, the clock and the log are shared by every session and
// outlive the provider.
struct MessageProviderServices {
    ApiService *api = nullptr;
    AccountChatSyncSource *accountSync = nullptr;
    // The reliable sender of the API client: its start, and a file handed to
    // its outbox.
    std::function<QCoro::Task<void>()> startReliableSender;
    std::function<QCoro::Task<void>(FileSendTask)> sendFile;
    // The session's legacy message cache.
    std::shared_ptr<LocalMessageStore> localStore;
    Clock *clock = nullptr;
    AgentDiagnosticLogService *diagnostics = nullptr;
    // Approvals, computer control, proposals and the profile revision.
    std::shared_ptr<ChatSessionCloud> cloud;
};

// The choices a reply or a steer carries besides its text.
struct MessageSendOptions {
    QStringList attachmentIds;
    // Replies only.
    QString editedFromMessageId;
    AiKernel kernel = AiKernel::kelvra;
    QString modelSource = QStringLiteral("kelvra");
    QList<OutgoingAttachment> outgoingAttachments;
    QString reasoningEffort;
    // Accepted, not carried: a queued turn has no field for them.
    QStringList skillIds;
    // Replies only; marks the optimistic messages.
    bool voiceEnabled = false;
};

// The chat state of one opened session: its timeline, built from the
// account database's pages, this desktop's live output and the optimistic
// messages of sends; the session's working flag; paging of older history;
// and the legacy local cache, restored once at start-up and rewritten after
// changes. Listeners hear every change, stream deltas at most once a frame.
//
// The operations live in one file per concern: start-up, views and disposal
// (message_provider.cpp), the timeline (_timeline.cpp), live output and the
// working flag (_live_output.cpp), sends and session interactions
// (_send.cpp).
class MessageProvider {
public:
    using ReplyArchiveSink = std::function<QCoro::Task<std::optional<ReplyArchiveRecord>>(ReplyArchiveEntry)>;

    static constexpr std::chrono::milliseconds kStreamSaveDelay{200};
    // Non-final stream changes notify at most once per this interval.
    static constexpr std::chrono::milliseconds kFrameInterval{16};
    static constexpr std::chrono::seconds kCatchUpBudget{30};
    static constexpr qsizetype kFinishedTurnMemory = 32;

    MessageProvider(MessageProviderServices services, ReplyArchiveSink replyArchiveSink, QString sessionId,
                    std::unique_ptr<SessionLink> ws);
    ~MessageProvider();
    MessageProvider(const MessageProvider &) = delete;
    MessageProvider &operator=(const MessageProvider &) = delete;

    // Called after every change while not disposed.
    [[nodiscard]] BroadcastSubscription addListener(std::function<void()> listener);

    const QString &sessionId() const { return m_sessionId; }
    void connectWs();
    // Reloads the newest page, then wakes account sync and catches up.
    QCoro::Task<void> loadHistory(bool quiet = false);
    // True when an older page was added.
    QCoro::Task<bool> loadOlderHistory();
    // The messages drawn in the chat (render target "chat").
    QList<PushMessage> messages() const;
    // Everything but hidden messages and heartbeats.
    QList<PushMessage> timelineMessages() const;
    // The highest server_seq of the agent's final visible chat items; 0 when
    // there is none.
    qint64 latestIncomingVisibleSeq() const;
    // The send failure, else the turn error, else the load or stream error.
    std::optional<QString> error() const;
    bool pcTyping() const { return m_pcTyping; }
    ValueNotifier<bool> &workingNotifier() { return m_workingNotifier; }
    bool hasMore() const { return m_hasMore; }
    bool loadingOlder() const { return m_loadingOlder; }
    bool isLoading() const { return m_loading; }
    const std::optional<ComputerControlRunState> &computerControlRun() const { return m_computerControlRun; }
    WsStatus connectionStatus() const { return m_connectionStatus; }
    CommMode commMode() const { return m_commMode; }
    bool isDisposed() const { return m_disposed; }
    // Completes when the start-up restore of the local cache has ended.
    QCoro::Task<void> ready() const;

    // --- live output of this desktop ---

    void addLocalMessage(PushMessage message);
    void setLocalTyping(bool working, const QString &turnId = {}, const QString &finishedTurnId = {});
    void applySessionWorkSnapshot(const PushSession &session);

    // --- sends and session interactions ---

    static constexpr const char *kAcceptancePendingText = "消息尚未得到服务端确认，正在自动重试";

    // "mobile_", the session id made safe, the epoch milliseconds and a
    // secure random number in base 36.
    static QString generateClientMessageId(const QString &sessionId, const Clock &clock);
    // Completes once the optimistic messages are shown; the hand-over to
    // account sync and the wait for the cloud go on in the background.
    QCoro::Task<void> sendReply(QString text, qint64 agentProfileRevision, QString modelId,
                                MessageSendOptions options = {});
    QCoro::Task<void> steerActiveTurn(QString text, qint64 agentProfileRevision, QString modelId,
                                      MessageSendOptions options = {});
    // The error text when the file could not be handed to the outbox.
    QCoro::Task<std::optional<QString>> sendFilePath(QString fileName, QString localPath);
    QCoro::Task<void> decideApproval(AgentApprovalItem item, bool approved);
    QCoro::Task<void> sendComputerControlAction(QString action);
    QList<AgentApprovalItem> pendingApprovals() const { return m_approvals; }
    const QList<ProjectBindingProposalItem> &bindingProposals() const { return m_bindingProposals; }

    void dispose();

private:
    struct AccountSend {
        std::optional<AgentTurnState> heldTurn;
        QStringList attachmentIds;
        QString clientMessageId;
        QString command;
        DateTime sentAt;
        QString editedFromMessageId;
        JsonObject params;
        QList<PushMessage> messages;
        QString text;
    };

    // start-up and views
    QCoro::Task<void> runStartup();
    QCoro::Task<void> restoreLocalCache();
    QCoro::Task<void> localCacheFallback();
    void saveLocalCache(bool allowDisposed = false);
    void notifyListeners();
    void startDetachedWork(const char *event, QCoro::Task<void> task);
    void subscribeToLink();
    void onPushWakeHint(const QString &hintSessionId, const QString &kind);
    // The console line "[message-provider] " + what + ": " + the failure's
    // type name.
    static void logFailure(const char *what, const std::exception_ptr &failure);

    // timeline
    QCoro::Task<void> loadAccountMessages(bool forceFresh = false);
    QCoro::Task<void> runPageLoadDrain(Completer<void> run);
    QCoro::Task<void> loadOnePage(bool forceFresh);
    QCoro::Task<void> catchUpAccountMessages(bool forceFresh = false);
    QCoro::Task<void> runCatchUp(Completer<void> run, bool forceFresh);
    void rebuildTimeline();
    void takeCursorFrom(bool hasMore, std::optional<qint64> nextBeforeCreatedAt, const QString &nextBeforeMessageId);

    // live output and the working flag
    bool addMessageIfNew(PushMessage message);
    std::optional<QString> removeMatchingStreamPlaceholder(const PushMessage &message);
    void handleEphemeralStream(const PushMessage &message);
    void finalizeEphemeralActivity(const PushMessage &message, const QString &content, const QString &renderIdentity,
                                   const DateTime &createdAt);
    void scheduleStreamSave();
    void scheduleStreamNotification(bool isFinal);
    void cancelStreamNotification();
    void setPcTyping(bool value);
    bool remoteTurnWorking() const;
    void applyRemoteWorkingState(bool value);
    void applyRemoteAgentTurn(const AgentTurnState &state);
    QCoro::Task<void> refreshAccountTurnState();
    void rememberFinishedTurn(const QString &turnId);
    void maybeArchivePlainAssistant(const PushMessage &message);
    QCoro::Task<void> archiveReply(QString key, ReplyArchiveEntry entry);

    // sends and session interactions
    JsonObject sendParams(const QString &modelId, const MessageSendOptions &options, qint64 revision, bool isReply) const;
    QCoro::Task<void> sendCommand(QString command, QString text, JsonObject params, QStringList attachmentIds,
                                  QList<OutgoingAttachment> outgoing);
    QCoro::Task<void> enqueueAccountTurn(AccountSend send);
    void finishAccountSend(const AccountSend &send, std::optional<bool> accepted, const QString &failure);
    void markFileSend(const QString &localId, const Json &response);
    void failFileSend(const QString &localId, const QString &error);
    QCoro::Task<void> refreshApprovals();
    QCoro::Task<void> refreshComputerControlState();
    QCoro::Task<void> refreshBindingProposals();
    void onApproval(const AgentApprovalItem &item);
    void onComputerControlState(const ComputerControlRunState &run);
    void onBindingProposal(const ProjectBindingProposalItem &proposal);

    ApiService &m_api;
    AccountChatSyncSource &m_accountSync;
    MessageProviderServices m_services;
    Clock &m_clock;
    AgentDiagnosticLogService &m_diagnostics;
    std::unique_ptr<SessionLink> m_ws;
    QString m_sessionId;
    ReplyArchiveSink m_replyArchiveSink;
    std::shared_ptr<LocalMessageStore> m_localStore;

    QList<PushMessage> m_messageList;
    WsStatus m_connectionStatus = WsStatus::disconnected;
    bool m_loading = false;
    bool m_disposed = false;
    std::optional<QString> m_errorText;
    QString m_turnErrorText;
    QString m_sendFailureText;
    bool m_pcTyping = false;
    bool m_localWorking = false;
    QString m_localTurnId;
    // Insertion-ordered; the oldest leaves first.
    QStringList m_locallyFinishedTurnIds;
    Completer<void> m_readyCompleter;
    QList<PushMessage> m_startupBuffer;
    QList<PushMessage> m_legacyCachedMessages;
    bool m_buffering = true;
    std::optional<AgentTurnState> m_agentTurn;
    ValueNotifier<bool> m_workingNotifier{false};
    bool m_loadedOnce = false;
    bool m_loadingOlder = false;
    bool m_hasMore = true;
    QString m_olderCursorCreatedAt;
    QString m_olderCursorMessageId;
    QList<AgentApprovalItem> m_approvals;
    std::optional<ComputerControlRunState> m_computerControlRun;
    QList<ProjectBindingProposalItem> m_bindingProposals;
    CommMode m_commMode = CommMode::cloud;
    QSet<QString> m_knownMessageIds;
    QSet<QString> m_seenStreamEvents;
    QSet<QString> m_archivingKeys;
    QSet<QString> m_archivedKeys;
    ClockTimer m_streamPersistTimer;
    ClockTimer m_streamNotifyFrame;
    BroadcastSubscription m_pushWakeSubscription;
    BroadcastSubscription m_syncNoticeSubscription;
    std::vector<BroadcastSubscription> m_linkSubscriptions;
    std::optional<Completer<void>> m_pageLoadRun;
    std::optional<Completer<void>> m_catchUpRun;
    bool m_pageLoadPending = false;
    bool m_pendingForceFresh = false;
    QList<PushMessage> m_latestPageMessages;
    QList<PushMessage> m_olderMessages;
    bool m_olderLoaded = false;

    Broadcast<std::monostate> m_changes;
    // Ended first in the destructor, so coroutines resumed by the teardown
    // find the provider gone.
    std::optional<Lifetime> m_lifetime{std::in_place};
};
