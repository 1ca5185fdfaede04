/*
 * Brings one session's chat state up, connects it to its sources and takes it down. The
 * constructor starts a detached coroutine that restores the local cache, loads the account pages,
 * then starts the sender and account sync; link and push wake listeners are attached only after
 * that. The start-up and cache coroutines take a lifetime token before their first wait and test
 * it before touching a member, because the provider may be destroyed while they are suspended.
 * m_disposed is tested as well, since a disposed provider can still exist. The views filter the
 * one message list anew on each call.
 */
#include "services/chat/message_provider.h"

#include "models/push_wake_hint.h"
#include "services/account_sync/account_chat_sync_source.h"
#include "services/account_sync/local_message_store.h"
#include "services/cloud/api_service.h"
#include "services/chat/message_timeline.h"
#include "services/cloud/push_wake_bus.h"
#include "services/diagnostics/detached_task.h"

#include <QtCore/QDebug>

#include <cxxabi.h>
#include <typeinfo>

namespace {

// Falls back to the mangled name when demangling fails.
QString typeNameOf(const std::type_info &type)
{
    int status = 0;
    char *const demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    const QString name = QString::fromUtf8(status == 0 && demangled ? demangled : type.name());
    // The demangler allocates this buffer with malloc and leaves it to the caller; it may go only
    // after the text is copied, and freeing null is allowed.
    std::free(demangled);
    return name;
}

// Rethrows to learn the dynamic type, so the pointer must not be null; the callers pass
// std::current_exception() from inside a handler. An object that is not a std::exception gives
// "unknown".
QString failureTypeName(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        return typeNameOf(typeid(error));
    } catch (...) {
        return QStringLiteral("unknown");
    }
}

} // namespace

MessageProvider::MessageProvider(MessageProviderServices services, ReplyArchiveSink replyArchiveSink,
                                 QString sessionId, std::unique_ptr<SessionLink> ws)
    : m_api(*services.api)
    , m_accountSync(*services.accountSync)
    , m_services(services)
    , m_clock(*services.clock)
    , m_diagnostics(*services.diagnostics)
    , m_ws(std::move(ws))
    , m_sessionId(std::move(sessionId))
    , m_replyArchiveSink(std::move(replyArchiveSink))
    , m_localStore(std::move(services.localStore))
{
    // Listens before start-up begins, so a notice that arrives during the first loads is not
    // missed.
    m_syncNoticeSubscription = m_accountSync.notices().listen([this](const AccountSyncNotice &notice) {
        if (notice.affects(m_sessionId))
            startDetachedWork("sync notice reload", loadAccountMessages(true));
    });
    // Must stay last: a QCoro task runs at the call up to its first wait, and this one uses the
    // members and the lifetime at once.
    startDetachedWork("startup", runStartup());
}

MessageProvider::~MessageProvider()
{
    m_lifetime.reset();
}

BroadcastSubscription MessageProvider::addListener(std::function<void()> listener)
{
    return m_changes.listen([listener = std::move(listener)](const std::monostate &) { listener(); });
}

void MessageProvider::notifyListeners()
{
    if (!m_disposed)
        m_changes.publish(std::monostate{});
}

void MessageProvider::startDetachedWork(const char *event, QCoro::Task<void> task)
{
    startDetached(m_diagnostics, m_lifetime->token(), QStringLiteral("message-provider"), QString::fromLatin1(event),
                  std::move(task));
}

void MessageProvider::logFailure(const char *what, const std::exception_ptr &failure)
{
    qWarning().noquote() << QStringLiteral("[message-provider] %1: %2")
                                .arg(QString::fromLatin1(what), failureTypeName(failure));
}

void MessageProvider::connectWs()
{
    m_ws->connect();
}

QCoro::Task<void> MessageProvider::ready() const
{
    // Waits on a copy held in the coroutine frame, so no member is read after the wait.
    const Completer<void> ready = m_readyCompleter;
    co_await ready;
}

QCoro::Task<void> MessageProvider::runStartup()
{
    const LifetimeToken alive = m_lifetime->token();
    co_await restoreLocalCache();
    if (!alive || m_disposed)
        co_return;

    // Counted before the first load, so that a notice from then until account sync has started
    // leads to one more load. With 4 here and 5 after the start the page is read again; with 4
    // both times it is not.
    const qint64 noticesBefore = m_accountSync.noticeCount();
    bool initializationFailed = false;
    try {
        co_await loadAccountMessages(false);
        if (!alive || m_disposed)
            co_return;
        // The legacy cache is imported only when the account has no page for this session, so
        // existing account history is never mixed with it. The forced load then shows what was
        // imported.
        if (m_latestPageMessages.isEmpty() && !m_legacyCachedMessages.isEmpty()) {
            const QList<PushMessage> legacy = m_legacyCachedMessages;
            co_await m_accountSync.importLegacyMessages(m_sessionId, legacy);
            if (!alive || m_disposed)
                co_return;
            co_await loadAccountMessages(true);
        }
    } catch (...) {
        if (!alive)
            co_return;
        logFailure("account cache initialization failed", std::current_exception());
        // The fallback has to wait, and co_await is not allowed inside a handler, so the failure
        // is carried out in a flag.
        initializationFailed = true;
    }
    if (initializationFailed && !m_disposed)
        co_await localCacheFallback();
    if (!alive || m_disposed)
        co_return;

    // A sender that fails to start is logged and passed over, so account sync still gets its turn.
    try {
        co_await m_services.startReliableSender();
    } catch (...) {
        if (!alive)
            co_return;
        logFailure("reliable sender startup deferred", std::current_exception());
    }
    if (!alive || m_disposed)
        co_return;

    try {
        co_await m_accountSync.start();
        if (!alive || m_disposed)
            co_return;
        if (m_accountSync.noticeCount() != noticesBefore)
            co_await loadAccountMessages(true);
    } catch (...) {
        if (!alive)
            co_return;
        logFailure("account sync startup deferred", std::current_exception());
    }
    if (!alive || m_disposed)
        co_return;

    startDetachedWork("catch-up", catchUpAccountMessages(false));
    subscribeToLink();
    startDetachedWork("approvals refresh", refreshApprovals());
    startDetachedWork("computer control refresh", refreshComputerControlState());
    startDetachedWork("binding proposals refresh", refreshBindingProposals());
    m_pushWakeSubscription = PushWakeBus::hints().listen(
        [this](const PushWakeHint &hint) { onPushWakeHint(hint.sessionId, hint.kind); });
}

// The handlers capture this without a token, so they rely on the subscriptions held in
// m_linkSubscriptions; dispose() drops those before it disposes the link.
void MessageProvider::subscribeToLink()
{
    // Messages and turn states reach the timeline through account sync; the
    // link's copies are not used.
    m_linkSubscriptions.push_back(m_ws->messages().listen([](const PushMessage &) {}));
    m_linkSubscriptions.push_back(
        m_ws->approvals().listen([this](const AgentApprovalItem &item) { onApproval(item); }));
    m_linkSubscriptions.push_back(m_ws->computerControlStates().listen(
        [this](const ComputerControlRunState &run) { onComputerControlState(run); }));
    m_linkSubscriptions.push_back(m_ws->projectBindingProposals().listen(
        [this](const ProjectBindingProposalItem &proposal) { onBindingProposal(proposal); }));
    m_linkSubscriptions.push_back(m_ws->agentTurns().listen([](const AgentTurnState &) {}));
    m_linkSubscriptions.push_back(m_ws->status().listen([this](const WsStatus &status) {
        m_connectionStatus = status;
        notifyListeners();
    }));
}

// A hint without a session id concerns every session; one that names another session is ignored.
// Kind "agent_approval" also refreshes approvals and computer control, which the message loads do
// not cover.
void MessageProvider::onPushWakeHint(const QString &hintSessionId, const QString &kind)
{
    if (m_disposed || (!hintSessionId.isEmpty() && hintSessionId != m_sessionId))
        return;
    m_accountSync.wake();
    startDetachedWork("push wake reload", loadAccountMessages(true));
    startDetachedWork("push wake catch-up", catchUpAccountMessages(true));
    if (kind == QLatin1String("agent_approval")) {
        startDetachedWork("approvals refresh", refreshApprovals());
        startDetachedWork("computer control refresh", refreshComputerControlState());
    }
}

QCoro::Task<void> MessageProvider::restoreLocalCache()
{
    const LifetimeToken alive = m_lifetime->token();
    // The frame's own reference keeps the store alive across the wait, even if the provider goes.
    const std::shared_ptr<LocalMessageStore> store = m_localStore;
    try {
        const QList<PushMessage> cached = co_await store->loadMessages();
        if (!alive)
            co_return;
        if (!m_disposed && !cached.isEmpty()) {
            m_legacyCachedMessages = cached;
            m_messageList.append(cached);
            message_timeline::sortTimeline(m_messageList);
            for (const PushMessage &message : cached)
                m_knownMessageIds.insert(message.id);
            notifyListeners();
        }
    } catch (...) {
        if (!alive)
            co_return;
        logFailure("local execution cache restore failed", std::current_exception());
    }
    // Buffering must end before the replay, or addLocalMessage would put each message back into
    // the buffer. This part also runs after a failed load, so live output is not held for good.
    m_buffering = false;
    const QList<PushMessage> held = std::exchange(m_startupBuffer, {});
    for (const PushMessage &message : held) {
        if (m_disposed)
            break;
        addLocalMessage(message);
    }
    // Completed last, because cache saves wait on it: those asked for by the replay write only
    // once the restored and the held messages are both in the list.
    m_readyCompleter.complete();
}

// Puts the cached messages on screen after a failed account load. The list is tested after the
// wait, since live output may have filled it meanwhile, and a timeline that shows something is not
// replaced.
QCoro::Task<void> MessageProvider::localCacheFallback()
{
    const LifetimeToken alive = m_lifetime->token();
    const std::shared_ptr<LocalMessageStore> store = m_localStore;
    const QList<PushMessage> cached = co_await store->loadMessages();
    if (!alive || m_disposed || cached.isEmpty() || !m_messageList.isEmpty())
        co_return;
    m_messageList = cached;
    m_knownMessageIds.clear();
    for (const PushMessage &message : m_messageList)
        m_knownMessageIds.insert(message.id);
    message_timeline::sortTimeline(m_messageList);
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
    // Asked only after the wait, so the save writes the list as it stands then. No value means the
    // provider is gone or disposed, and the stored cache is left as it is.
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

void MessageProvider::saveLocalCache(bool allowDisposed)
{
    const LifetimeToken alive = m_lifetime->token();
    std::function<std::optional<QList<PushMessage>>()> snapshot;
    if (allowDisposed) {
        // Taken now: the provider may be gone when the save runs.
        const QList<PushMessage> messages = withoutHeartbeats(m_messageList);
        snapshot = [messages]() -> std::optional<QList<PushMessage>> { return messages; };
    } else {
        snapshot = [this, alive]() -> std::optional<QList<PushMessage>> {
            // The token comes first: once the provider is destroyed, even reading m_disposed
            // through this would be invalid.
            if (!alive || m_disposed)
                return std::nullopt;
            return withoutHeartbeats(m_messageList);
        };
    }
    startDetached(m_diagnostics, alive, QStringLiteral("message-provider"), QStringLiteral("local cache save"),
                  saveWhenReady(m_readyCompleter, m_localStore, std::move(snapshot)));
}

QList<PushMessage> MessageProvider::messages() const
{
    QList<PushMessage> shown;
    for (const PushMessage &message : m_messageList) {
        if (message.renderTarget == QLatin1String("chat"))
            shown.push_back(message);
    }
    return shown;
}

QList<PushMessage> MessageProvider::timelineMessages() const
{
    QList<PushMessage> shown;
    shown.reserve(m_messageList.size());
    for (const PushMessage &message : m_messageList) {
        if (message.renderTarget != QLatin1String("hidden") && message.msgType != QLatin1String("heartbeat"))
            shown.push_back(message);
    }
    return shown;
}

// Given a final "pc" text numbered 7, a final "ai" file numbered 9 and an unfinished text numbered
// 12, the result is 9. Local lines not yet numbered carry 0 and cannot raise it.
qint64 MessageProvider::latestIncomingVisibleSeq() const
{
    qint64 latest = 0;
    for (const PushMessage &message : m_messageList) {
        const bool incoming = message.sender == QLatin1String("pc") || message.sender == QLatin1String("ai");
        const bool visible = message.eventType == QLatin1String("chat") && message.renderTarget == QLatin1String("chat")
                             && (message.msgType == QLatin1String("text") || message.msgType == QLatin1String("file"));
        if (incoming && message.isFinal && visible)
            latest = std::max(latest, message.serverSeq);
    }
    return latest;
}

// A text of nothing but spaces counts as no error, so the next source is tried; the text returned
// is not trimmed.
std::optional<QString> MessageProvider::error() const
{
    if (!m_sendFailureText.trimmed().isEmpty())
        return m_sendFailureText;
    if (!m_turnErrorText.trimmed().isEmpty())
        return m_turnErrorText;
    return m_errorText;
}

void MessageProvider::dispose()
{
    if (m_disposed)
        return;
    // Set before the teardown, so callbacks it sets off neither notify listeners nor start another
    // disposal.
    m_disposed = true;
    m_pageLoadPending = false;
    m_streamPersistTimer.cancel();
    m_streamNotifyFrame.cancel();
    m_pushWakeSubscription.cancel();
    m_syncNoticeSubscription.cancel();
    // Before the restore has ended the list lacks the cached messages, and saving it would
    // overwrite the cache with less. The argument is needed because the ordinary snapshot refuses
    // once m_disposed is set.
    if (m_readyCompleter.isCompleted())
        saveLocalCache(true);
    m_linkSubscriptions.clear();
    m_ws->dispose();
    m_workingNotifier.dispose();
    m_changes.close();
}
