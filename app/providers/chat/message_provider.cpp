/*
 * Keeps one session's message list in a shared state object and publishes its changes to
 * listeners. The working state, live output, sender, interactions and history parts act on that
 * state, and the last four report back through callbacks into the provider. Start-up runs in a
 * fixed order: local cache, account messages, reliable sender, account sync, then the link
 * subscriptions. Work that outlives a call runs detached and tests a lifetime token after each
 * wait, before it touches a member. Disposal sets a flag in the shared state that silences
 * notifications and ends pending work early.
 */
#include "providers/chat/message_provider.h"

#include "models/push_wake_hint.h"
#include "models/push_session.h"
#include "core/json.h"
#include "services/account_sync/account_chat_sync_source.h"
#include "services/account_sync/local_message_store.h"
#include "providers/chat/message_provider_log.h"
#include "providers/chat/message_timeline.h"
#include "services/cloud/push_wake_bus.h"
#include "services/diagnostics/detached_task.h"

#include <utility>

// The callbacks given to the parts capture this and name members that may not be built yet, such
// as m_interactions in the one for m_working. They must therefore only be called once construction
// has got past those members, not from a part's own constructor.
MessageProvider::MessageProvider(MessageProviderServices services, ReplyArchiveSink replyArchiveSink,
                                 QString sessionId, std::unique_ptr<SessionLink> ws)
    : m_accountSync(*services.accountSync)
    , m_startReliableSender(services.startReliableSender)
    , m_diagnostics(*services.diagnostics)
    , m_ws(std::move(ws))
    , m_sessionId(std::move(sessionId))
    , m_localStore(std::move(services.localStore))
    // The link's approval events are lost while it is down or not yet
    // joined; a turn's states come through account sync, so a turn that
    // starts or stops waiting for the user has its approvals read again.
    , m_working(m_state, m_accountSync, m_sessionId,
                [this] { startDetachedWork("approvals refresh", m_interactions.refreshApprovals()); })
    , m_liveOutput(m_state, m_working, *services.clock, m_sessionId, std::move(replyArchiveSink), ownerHooks())
    , m_sender(m_state, m_working,
               MessageSenderServices{services.accountSync, services.cloud, services.sendFile, services.clock},
               m_sessionId, ownerHooks())
    , m_interactions(m_state, services.cloud, m_sessionId, [this] { notifyListeners(); })
    , m_history(m_state, m_working, MessageHistoryServices{services.api, services.accountSync, services.diagnostics},
                m_sessionId, ownerHooks())
{
    // Subscribed before start-up begins, so a notice that arrives while start-up is waiting still
    // triggers a reload.
    m_syncNoticeSubscription = m_accountSync.notices().listen([this](const AccountSyncNotice &notice) {
        if (notice.affects(m_sessionId))
            startDetachedWork("sync notice reload", m_history.loadAccountMessages(true));
    });
    // Must stay last: a QCoro task runs at once up to its first suspension, so part of
    // runStartup() executes inside this constructor and needs every member ready.
    startDetachedWork("startup", runStartup());
}

MessageProvider::~MessageProvider()
{
    // Ends the lifetime before any member is destroyed, so a coroutine resumed from then on finds
    // its token dead and returns without reading the provider.
    m_lifetime.reset();
}

BroadcastSubscription MessageProvider::addListener(std::function<void()> listener)
{
    // Adapts a listener that only wants to know that something changed; the details of the change
    // are dropped. Both kinds of listener share m_changes, so they are served by the same publish.
    return m_changes.listen([listener = std::move(listener)](const MessageListChange &) { listener(); });
}

BroadcastSubscription MessageProvider::addChangeListener(std::function<void(const MessageListChange &)> listener)
{
    return m_changes.listen(std::move(listener));
}

namespace {

// What timelineMessages() keeps.
bool isTimelineMessage(const PushMessage &message)
{
    return message.renderTarget != QLatin1String("hidden") && message.msgType != QLatin1String("heartbeat");
}

} // namespace

void MessageProvider::notifyListeners()
{
    // The change published below is a default one without item details, so details gathered so far
    // are dropped rather than reported again by a later notifyItemsChanged().
    m_state.pendingChange.clear();
    if (!m_state.disposed)
        m_changes.publish(MessageListChange{});
}

void MessageProvider::notifyItemsChanged()
{
    // Uses the same filter as timelineMessages(), so the change is worked out against the list a
    // listener gets from there, without hidden and heartbeat messages.
    const MessageListChange change = m_state.pendingChange.take(m_state.messages, isTimelineMessage);
    if (!m_state.disposed)
        m_changes.publish(change);
}

void MessageProvider::startDetachedWork(const char *event, QCoro::Task<void> task)
{
    // The token ties the task to this provider's lifetime. The event text only labels the work for
    // diagnostics.
    startDetached(m_diagnostics, m_lifetime->token(), QStringLiteral("message-provider"), QString::fromLatin1(event),
                  std::move(task));
}

MessageListHooks MessageProvider::ownerHooks()
{
    // Each hook captures this, so the parts holding them must not call them after the provider is
    // gone.
    MessageListHooks hooks;
    hooks.listChanged = [this] { notifyListeners(); };
    hooks.itemsChanged = [this] { notifyItemsChanged(); };
    hooks.persistCache = [this] { saveLocalCache(); };
    hooks.runInBackground = [this](const char *event, QCoro::Task<void> task) {
        startDetachedWork(event, std::move(task));
    };
    return hooks;
}

void MessageProvider::connectWs()
{
    m_ws->connect();
}

QCoro::Task<void> MessageProvider::ready() const
{
    // The copy lives in the coroutine frame, so the wait does not depend on the provider's own
    // member once suspended.
    const Completer<void> ready = m_readyCompleter;
    co_await ready;
}

QCoro::Task<void> MessageProvider::runStartup()
{
    // Tested after each wait, and first in every condition: m_state belongs to the provider, so
    // reading disposed is only valid while the token is alive.
    const LifetimeToken alive = m_lifetime->token();
    co_await restoreLocalCache();
    if (!alive || m_state.disposed)
        co_return;

    // Counted before the first load, so the comparison after start() covers everything that came
    // in between. With 4 notices here and 5 afterwards the messages are loaded again; with 4 both
    // times that load is skipped.
    const qint64 noticesBefore = m_accountSync.noticeCount();
    bool initializationFailed = false;
    try {
        co_await m_history.loadAccountMessages(false);
        if (!alive || m_state.disposed)
            co_return;
        // The import runs only if the account has nothing for this session while the local cache
        // had messages. The reload after it brings the imported messages into the list.
        if (m_history.latestPageIsEmpty() && !m_legacyCachedMessages.isEmpty()) {
            const QList<PushMessage> legacy = m_legacyCachedMessages;
            co_await m_accountSync.importLegacyMessages(m_sessionId, legacy);
            if (!alive || m_state.disposed)
                co_return;
            co_await m_history.loadAccountMessages(true);
        }
    } catch (...) {
        if (!alive)
            co_return;
        message_provider_log::warnFailure("account cache initialization failed", std::current_exception());
        // C++ does not allow co_await inside a catch block, so the handler only records the
        // failure and the fallback is awaited after it.
        initializationFailed = true;
    }
    if (initializationFailed && !m_state.disposed)
        co_await localCacheFallback();
    if (!alive || m_state.disposed)
        co_return;

    try {
        co_await m_startReliableSender();
    } catch (...) {
        if (!alive)
            co_return;
        // Not fatal: start-up goes on, so the session can still sync and receive without the
        // sender having started.
        message_provider_log::warnFailure("reliable sender startup deferred", std::current_exception());
    }
    if (!alive || m_state.disposed)
        co_return;

    try {
        co_await m_accountSync.start();
        if (!alive || m_state.disposed)
            co_return;
        if (m_accountSync.noticeCount() != noticesBefore)
            co_await m_history.loadAccountMessages(true);
    } catch (...) {
        if (!alive)
            co_return;
        message_provider_log::warnFailure("account sync startup deferred", std::current_exception());
    }
    if (!alive || m_state.disposed)
        co_return;

    // Runs beside the steps below; the link is subscribed without waiting for the catch-up to end.
    startDetachedWork("catch-up", m_history.catchUpAccountMessages(false));
    subscribeToLink();
    startDetachedWork("approvals refresh", m_interactions.refreshApprovals());
    startDetachedWork("computer control refresh", m_interactions.refreshComputerControlState());
    startDetachedWork("binding proposals refresh", m_interactions.refreshBindingProposals());
    m_pushWakeSubscription = PushWakeBus::hints().listen(
        [this](const PushWakeHint &hint) { onPushWakeHint(hint.sessionId, hint.kind); });
}

void MessageProvider::subscribeToLink()
{
    // Messages and turn states reach the timeline through account sync; the
    // link's copies are not used.
    m_linkSubscriptions.push_back(m_ws->messages().listen([](const PushMessage &) {}));
    m_linkSubscriptions.push_back(
        m_ws->approvals().listen([this](const AgentApprovalItem &item) { m_interactions.onApproval(item); }));
    m_linkSubscriptions.push_back(m_ws->computerControlStates().listen(
        [this](const ComputerControlRunState &run) { m_interactions.onComputerControlState(run); }));
    m_linkSubscriptions.push_back(m_ws->projectBindingProposals().listen(
        [this](const ProjectBindingProposalItem &proposal) { m_interactions.onBindingProposal(proposal); }));
    m_linkSubscriptions.push_back(m_ws->agentTurns().listen([](const AgentTurnState &) {}));
    m_linkSubscriptions.push_back(m_ws->status().listen([this](const WsStatus &status) {
        m_connectionStatus = status;
        if (status == WsStatus::disconnected || status == WsStatus::error) {
            // Remembers a loss until the next connect, which clears it through std::exchange. The
            // sequence disconnected, error, connected calls connectionRestored() once; a first
            // connect with no loss before it does not call it.
            m_linkLost = true;
        } else if (status == WsStatus::connected && std::exchange(m_linkLost, false)) {
            // What waited for the cloud goes now, not after its back-off.
            m_accountSync.connectionRestored();
        }
        // Listeners run inside this call and may dispose the provider, so the flag is read again
        // before new work is started.
        notifyListeners();
        // A proposal or an approval the agent made while the link was away,
        // or before the cloud joined it to the session, came over no link:
        // read the pending ones again once it is back, and once the cloud
        // says it is joined.
        if (status == WsStatus::connected && !m_state.disposed) {
            startDetachedWork("binding proposals refresh", m_interactions.refreshBindingProposals());
            startDetachedWork("approvals refresh", m_interactions.refreshApprovals());
        }
    }));
}

void MessageProvider::onPushWakeHint(const QString &hintSessionId, const QString &kind)
{
    // A hint without a session id counts for this session too; one that names another session is
    // ignored.
    if (m_state.disposed || (!hintSessionId.isEmpty() && hintSessionId != m_sessionId))
        return;
    m_accountSync.wake();
    startDetachedWork("push wake reload", m_history.loadAccountMessages(true));
    startDetachedWork("push wake catch-up", m_history.catchUpAccountMessages(true));
    // Other kinds of hint only reload and catch up on messages; this kind also concerns state that
    // is fetched separately from them.
    if (kind == QLatin1String("agent_approval")) {
        startDetachedWork("approvals refresh", m_interactions.refreshApprovals());
        startDetachedWork("computer control refresh", m_interactions.refreshComputerControlState());
    }
}

QCoro::Task<void> MessageProvider::restoreLocalCache()
{
    const LifetimeToken alive = m_lifetime->token();
    // A shared hold on the store keeps it alive during the load, even if the provider goes away
    // meanwhile.
    const std::shared_ptr<LocalMessageStore> store = m_localStore;
    try {
        const QList<PushMessage> cached = co_await store->loadMessages();
        if (!alive)
            co_return;
        if (!m_state.disposed && !cached.isEmpty()) {
            // Kept for runStartup(), which may import these messages into the account.
            m_legacyCachedMessages = cached;
            // Appended, not assigned, so entries already in the list stay; the sort then puts both
            // in order.
            m_state.messages.append(cached);
            message_timeline::sortTimeline(m_state.messages);
            for (const PushMessage &message : cached)
                m_state.knownIds.insert(message.id);
            notifyListeners();
        }
    } catch (...) {
        if (!alive)
            co_return;
        message_provider_log::warnFailure("local execution cache restore failed", std::current_exception());
    }
    // Reached after a failed or empty load as well, otherwise live output would stay held back and
    // ready() would never finish. The buffer is released before completion, so whoever waits on
    // ready() finds the held messages already added.
    m_liveOutput.releaseStartupBuffer();
    m_readyCompleter.complete();
}

QCoro::Task<void> MessageProvider::localCacheFallback()
{
    const LifetimeToken alive = m_lifetime->token();
    const std::shared_ptr<LocalMessageStore> store = m_localStore;
    const QList<PushMessage> cached = co_await store->loadMessages();
    // The cache is used only while the list is still empty, so messages that were restored or
    // arrived during the wait are not overwritten.
    if (!alive || m_state.disposed || cached.isEmpty() || !m_state.messages.isEmpty())
        co_return;
    m_state.messages = cached;
    // The known ids are rebuilt to match the replaced list; a leftover id would stand for a
    // message that is no longer there.
    m_state.knownIds.clear();
    for (const PushMessage &message : m_state.messages)
        m_state.knownIds.insert(message.id);
    message_timeline::sortTimeline(m_state.messages);
    saveLocalCache();
    notifyListeners();
}

namespace {

// Holds the store, so a save started at dispose still ends after the
// provider is gone.
QCoro::Task<void> saveWhenReady(Completer<void> ready, std::shared_ptr<LocalMessageStore> store,
                                std::function<std::optional<QList<PushMessage>>()> snapshot)
{
    co_await ready;
    // Taken after the wait, so a save requested during the restore cannot write a list that still
    // lacks the cached messages. An empty optional means the provider is gone or disposed, and
    // nothing is written.
    const std::optional<QList<PushMessage>> messages = snapshot();
    if (!messages)
        co_return;
    co_await store->saveMessages(*messages);
}

QList<PushMessage> withoutHeartbeats(const QList<PushMessage> &messages)
{
    QList<PushMessage> kept;
    kept.reserve(messages.size());
    for (const PushMessage &message : messages) {
        if (!message.isHeartbeat())
            kept.push_back(message);
    }
    return kept;
}

} // namespace

// A normal save reads the list when it runs, so it writes the newest state and is dropped after
// disposal. With allowDisposed the list is copied at the call and written regardless.
void MessageProvider::saveLocalCache(bool allowDisposed)
{
    const LifetimeToken alive = m_lifetime->token();
    std::function<std::optional<QList<PushMessage>>()> snapshot;
    if (allowDisposed) {
        // Taken now: the provider may be gone when the save runs.
        const QList<PushMessage> messages = withoutHeartbeats(m_state.messages);
        snapshot = [messages]() -> std::optional<QList<PushMessage>> { return messages; };
    } else {
        snapshot = [this, alive]() -> std::optional<QList<PushMessage>> {
            if (!alive || m_state.disposed)
                return std::nullopt;
            return withoutHeartbeats(m_state.messages);
        };
    }
    // Captures copies and not this, so the save itself needs nothing from the provider; only the
    // normal snapshot does, and it checks the token first.
    auto save = [ready = m_readyCompleter, store = m_localStore, snapshot = std::move(snapshot)] {
        return saveWhenReady(ready, store, snapshot);
    };
    startDetached(m_diagnostics, alive, QStringLiteral("message-provider"), QStringLiteral("local cache save"),
                  m_cacheSaves.run(std::move(save)));
}

QCoro::Task<void> MessageProvider::whenCacheSaved()
{
    // An empty job sent through the same m_cacheSaves as the real saves, so its end marks the end
    // of those requested before it.
    return m_cacheSaves.run([]() -> QCoro::Task<void> { co_return; });
}

QList<PushMessage> MessageProvider::messages() const
{
    QList<PushMessage> shown;
    for (const PushMessage &message : m_state.messages) {
        // Narrower than timelineMessages(): only the chat target passes here, while the timeline
        // takes every target but hidden.
        if (message.renderTarget == QLatin1String("chat"))
            shown.push_back(message);
    }
    return shown;
}

QList<PushMessage> MessageProvider::timelineMessages() const
{
    QList<PushMessage> shown;
    shown.reserve(m_state.messages.size());
    for (const PushMessage &message : m_state.messages) {
        if (isTimelineMessage(message))
            shown.push_back(message);
    }
    return shown;
}

// Highest server sequence among finished text or file messages from the other side, or 0 if there
// is none. With a finished one at 7 and an unfinished one at 9 the result is 7.
qint64 MessageProvider::latestIncomingVisibleSeq() const
{
    qint64 latest = 0;
    for (const PushMessage &message : m_state.messages) {
        const bool incoming = message.sender == QLatin1String("pc") || message.sender == QLatin1String("ai");
        const bool visible = message.eventType == QLatin1String("chat") && message.renderTarget == QLatin1String("chat")
                             && (message.msgType == QLatin1String("text") || message.msgType == QLatin1String("file"));
        if (incoming && message.isFinal && visible)
            latest = std::max(latest, message.serverSeq);
    }
    return latest;
}

QString MessageProvider::pendingSendReason(const PushMessage &message) const
{
    if (message.sendStatus != SendStatus::sending || !message.isFromUser())
        return {};
    // An attachment of a send waits with the send's own text.
    QString eventId = message.clientMessageId;
    // The parent id replaces the message's own, so an attachment is looked up under the text's id.
    // A parent value that is not a string gives an empty id, not the message's own.
    if (const Json *parent = message.metadata.value("parent_client_message_id"))
        eventId = json::asString(*parent).value_or(QString());
    const std::optional<AccountOutboxDelay> delay = m_accountSync.outboxDelay(eventId);
    if (!delay)
        return {};
    switch (*delay) {
    case AccountOutboxDelay::unreachable:
        return QStringLiteral("未发送：无法连接服务器，连接恢复后将自动发送");
    case AccountOutboxDelay::serverBusy:
        return QStringLiteral("未发送：服务器暂时无法接收，正在自动重试");
    case AccountOutboxDelay::signInNeeded:
        return QStringLiteral("未发送：登录已过期，重新登录后将自动发送");
    }
    return {};
}

std::optional<QString> MessageProvider::error() const
{
    // The first text that is not blank wins: a failed send, then a turn error, then the general
    // error, which is returned as it is and may be unset.
    if (!m_state.sendFailureText.trimmed().isEmpty())
        return m_state.sendFailureText;
    if (const QString &turnError = m_working.turnErrorText(); !turnError.trimmed().isEmpty())
        return turnError;
    return m_state.errorText;
}

void MessageProvider::dispose()
{
    if (m_state.disposed)
        return;
    // Set before the steps below, so hooks they trigger no longer publish and a repeated dispose()
    // returns at once.
    m_state.disposed = true;
    m_liveOutput.dispose();
    m_pushWakeSubscription.cancel();
    m_syncNoticeSubscription.cancel();
    // Before the restore has ended the list may lack the cached messages, and saving it would
    // replace the stored ones. The flag is already set here, so a normal save would write nothing.
    if (m_readyCompleter.isCompleted())
        saveLocalCache(true);
    m_linkSubscriptions.clear();
    m_ws->dispose();
    m_working.dispose();
    m_changes.close();
}

void MessageProvider::addLocalMessage(PushMessage message)
{
    m_liveOutput.addLocalMessage(std::move(message));
}

void MessageProvider::setLocalTyping(bool working, const QString &turnId, const QString &finishedTurnId)
{
    if (m_state.disposed)
        return;
    if (m_working.setLocalTyping(working, turnId, finishedTurnId))
        notifyListeners();
}

void MessageProvider::applySessionWorkSnapshot(const PushSession &session)
{
    if (m_state.disposed || session.id != m_sessionId)
        return;
    // Compared with the values afterwards, so a repeated snapshot that changes neither typing nor
    // the shown error does not wake the listeners.
    const bool typingBefore = m_working.pcTyping();
    const std::optional<QString> errorBefore = error();
    // A full turn state takes precedence; the plain working flag is used only when the session
    // carries none.
    if (session.agentTurn)
        m_working.applyRemoteAgentTurn(*session.agentTurn);
    else
        m_working.applyRemoteWorkingState(session.working);
    if (m_working.pcTyping() != typingBefore || error() != errorBefore)
        notifyListeners();
}

QString MessageProvider::generateClientMessageId(const QString &sessionId, const Clock &clock)
{
    return MessageSender::newClientMessageId(sessionId, clock);
}

// Not a coroutine itself: the sender's task is handed straight to the caller, with the arguments
// moved into it. The other forwarding calls below work the same way.
QCoro::Task<void> MessageProvider::sendReply(QString text, qint64 agentProfileRevision, QString modelId,
                                             MessageSendOptions options)
{
    return m_sender.sendReply(std::move(text), agentProfileRevision, std::move(modelId), std::move(options));
}

QCoro::Task<void> MessageProvider::steerActiveTurn(QString text, qint64 agentProfileRevision, QString modelId,
                                                   MessageSendOptions options)
{
    return m_sender.steerActiveTurn(std::move(text), agentProfileRevision, std::move(modelId), std::move(options));
}

QCoro::Task<std::optional<QString>> MessageProvider::sendFilePath(QString fileName, QString localPath)
{
    return m_sender.sendFilePath(std::move(fileName), std::move(localPath));
}

QCoro::Task<void> MessageProvider::decideBindingProposal(ProjectBindingProposalItem proposal, bool accepted)
{
    return m_interactions.decideBindingProposal(std::move(proposal), accepted);
}

QCoro::Task<void> MessageProvider::decideApproval(AgentApprovalItem item, bool approved)
{
    return m_interactions.decideApproval(std::move(item), approved);
}

QCoro::Task<void> MessageProvider::sendComputerControlAction(QString action)
{
    return m_interactions.sendComputerControlAction(std::move(action));
}

QCoro::Task<void> MessageProvider::loadHistory(bool quiet)
{
    return m_history.loadHistory(quiet);
}

QCoro::Task<bool> MessageProvider::loadOlderHistory()
{
    return m_history.loadOlderHistory();
}
