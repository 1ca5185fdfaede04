#pragma once

#include "core/broadcast.h"
#include "core/clock.h"
#include "core/completer.h"
#include "core/lifetime.h"
#include "core/serial_chain.h"
#include "core/value_notifier.h"
#include "models/agent_approval_item.h"
#include "models/computer_control_run_state.h"
#include "models/project_binding_proposal_item.h"
#include "models/push_message.h"
#include "providers/chat/message_history_loader.h"
#include "providers/chat/message_list_state.h"
#include "providers/chat/message_live_output.h"
#include "providers/chat/message_sender.h"
#include "providers/chat/message_working_state.h"
#include "services/chat/reply_archive_service.h"
#include "providers/chat/session_interactions.h"
#include "services/cloud/session_link.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>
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

// The chat state of one opened session: its timeline, built from the
// account database's pages, this desktop's live output and the optimistic
// messages of sends; the session's working flag; paging of older history;
// and the legacy local cache, restored once at start-up and rewritten after
// changes. Listeners hear every change, stream deltas at most once a frame.
//
// The provider starts up, serves the views and disposes; it owns one object
// per concern, all handed the shared message list: the working flag
// (MessageWorkingState), live output (MessageLiveOutput), sends
// (MessageSender), approvals, computer control and proposals
// (SessionInteractions) and the history (MessageHistoryLoader).
class MessageProvider {
public:
    using ReplyArchiveSink = MessageLiveOutput::ReplyArchiveSink;

    static constexpr std::chrono::milliseconds kStreamSaveDelay = MessageLiveOutput::kStreamSaveDelay;
    // Non-final stream changes notify at most once per this interval.
    static constexpr std::chrono::milliseconds kFrameInterval = MessageLiveOutput::kFrameInterval;

    MessageProvider(MessageProviderServices services, ReplyArchiveSink replyArchiveSink, QString sessionId,
                    std::unique_ptr<SessionLink> ws);
    ~MessageProvider();
    MessageProvider(const MessageProvider &) = delete;
    MessageProvider &operator=(const MessageProvider &) = delete;

    // Called after every change while not disposed.
    [[nodiscard]] BroadcastSubscription addListener(std::function<void()> listener);
    // The same calls, each with what changed in the timeline.
    [[nodiscard]] BroadcastSubscription addChangeListener(std::function<void(const MessageListChange &)> listener);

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
    // Why the user's message has not left yet, as a text key, when a
    // delivery of it failed and is tried again; empty otherwise.
    QString pendingSendReason(const PushMessage &message) const;
    bool pcTyping() const { return m_working.pcTyping(); }
    ValueNotifier<bool> &workingNotifier() { return m_working.notifier(); }
    bool hasMore() const { return m_history.hasMore(); }
    bool loadingOlder() const { return m_history.loadingOlder(); }
    bool isLoading() const { return m_history.isLoading(); }
    const std::optional<ComputerControlRunState> &computerControlRun() const
    {
        return m_interactions.computerControlRun();
    }
    WsStatus connectionStatus() const { return m_connectionStatus; }
    CommMode commMode() const { return m_commMode; }
    bool isDisposed() const { return m_state.disposed; }
    // Completes when the start-up restore of the local cache has ended.
    QCoro::Task<void> ready() const;

    // --- live output of this desktop ---

    void addLocalMessage(PushMessage message);
    void setLocalTyping(bool working, const QString &turnId = {}, const QString &finishedTurnId = {});
    void applySessionWorkSnapshot(const PushSession &session);

    // --- sends and session interactions ---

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
    QCoro::Task<void> decideBindingProposal(ProjectBindingProposalItem proposal, bool accepted);
    QCoro::Task<void> sendComputerControlAction(QString action);
    QList<AgentApprovalItem> pendingApprovals() const { return m_interactions.approvals(); }
    const QList<ProjectBindingProposalItem> &bindingProposals() const { return m_interactions.bindingProposals(); }

    void dispose();
    // Completes once every save of the local cache started so far (the one
    // dispose() starts too) has ended; it may be awaited after the provider
    // is gone.
    QCoro::Task<void> whenCacheSaved();

private:
    QCoro::Task<void> runStartup();
    QCoro::Task<void> restoreLocalCache();
    QCoro::Task<void> localCacheFallback();
    void saveLocalCache(bool allowDisposed = false);
    void notifyListeners();
    // Tells only what the state's pending change marks.
    void notifyItemsChanged();
    void startDetachedWork(const char *event, QCoro::Task<void> task);
    // The provider's side of what the objects it owns ask of it.
    MessageListHooks ownerHooks();
    void subscribeToLink();
    void onPushWakeHint(const QString &hintSessionId, const QString &kind);

    AccountChatSyncSource &m_accountSync;
    std::function<QCoro::Task<void>()> m_startReliableSender;
    AgentDiagnosticLogService &m_diagnostics;
    std::unique_ptr<SessionLink> m_ws;
    QString m_sessionId;
    std::shared_ptr<LocalMessageStore> m_localStore;

    MessageListState m_state;
    WsStatus m_connectionStatus = WsStatus::disconnected;
    // The link failed since it last connected: its next connection means
    // the cloud answers again.
    bool m_linkLost = false;
    Completer<void> m_readyCompleter;
    QList<PushMessage> m_legacyCachedMessages;
    CommMode m_commMode = CommMode::cloud;
    Broadcast<MessageListChange> m_changes;
    // Saves of the local cache land in the order they were started.
    SerialChain m_cacheSaves;

    // After the state they share; destroyed before it.
    MessageWorkingState m_working;
    MessageLiveOutput m_liveOutput;
    MessageSender m_sender;
    SessionInteractions m_interactions;
    MessageHistoryLoader m_history;

    // Their listeners call the objects above: cancelled before those go.
    BroadcastSubscription m_pushWakeSubscription;
    BroadcastSubscription m_syncNoticeSubscription;
    std::vector<BroadcastSubscription> m_linkSubscriptions;

    // Ended first in the destructor, so coroutines resumed by the teardown
    // find the provider gone.
    std::optional<Lifetime> m_lifetime{std::in_place};
};
