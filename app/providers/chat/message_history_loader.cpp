/*
 * Keeps a session's timeline in step with the account database. Loads of the newest page go
 * through one drain, loadOlderHistory pages backwards from a cursor, and both end in
 * rebuildTimeline, which merges the pages with the messages already in the shared
 * MessageListState. Catch-up first pulls account sync forward and then asks for the newest page
 * again. The coroutines take a lifetime token at their start and test it after a wait before
 * touching members, because the loader may be destroyed or the state disposed meanwhile. Page load
 * failures end up in the state or the log and are not thrown to the waiting callers.
 */
#include "providers/chat/message_history_loader.h"

#include "services/account_sync/account_chat_sync_source.h"
#include "services/account_sync/account_message_timeline_merge.h"
#include "providers/chat/message_provider_log.h"
#include "providers/chat/message_timeline.h"
#include "providers/chat/message_working_state.h"
#include "services/cloud/api_service.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include <nlohmann/json.hpp>

#include <algorithm>

namespace {

const QString kPageLoadFailedText = QStringLiteral("读取消息失败，请重试。已有消息已保留。");

QCoro::Task<void> completedTask()
{
    co_return;
}

} // namespace

// The service pointers are dereferenced here, so all three must be set although the struct
// defaults them to null.
MessageHistoryLoader::MessageHistoryLoader(MessageListState &state, MessageWorkingState &working,
                                           MessageHistoryServices services, QString sessionId, MessageListHooks hooks)
    : m_state(state)
    , m_working(working)
    , m_api(*services.api)
    , m_accountSync(*services.accountSync)
    , m_diagnostics(*services.diagnostics)
    , m_sessionId(std::move(sessionId))
    , m_hooks(std::move(hooks))
{
}

// Not a coroutine: it only joins or starts the drain, and hands out the
// drain's completion.
QCoro::Task<void> MessageHistoryLoader::loadAccountMessages(bool forceFresh)
{
    // Without an account cache id there is no database to read, so the caller gets a finished task
    // and no flag changes.
    if (m_state.disposed || m_api.accountCacheId().isEmpty())
        return completedTask();
    m_pageLoadPending = true;
    // A wish for fresh data sticks until the drain takes it: a request with true followed by one
    // with false still makes the next pass fresh.
    m_pendingForceFresh = m_pendingForceFresh || forceFresh;
    // A copy: the drain may end, and clear the member, before it returns.
    const Completer<void> running = m_pageLoadRun ? *m_pageLoadRun : Completer<void>();
    if (!m_pageLoadRun) {
        // Stored before the drain is started, because a QCoro task runs at once up to its first
        // real wait. A drain that finished immediately would otherwise clear the member first, and
        // the finished run would then be stored as if it were still going.
        m_pageLoadRun = running;
        m_hooks.runInBackground("page load", runPageLoadDrain(running));
    }
    return running.task();
}

QCoro::Task<void> MessageHistoryLoader::runPageLoadDrain(Completer<void> run)
{
    const LifetimeToken alive = m_lifetime.token();
    while (!m_state.disposed && m_pageLoadPending) {
        // Both flags are taken before the wait, so a request arriving during the load sets them
        // again and earns another pass. Three requests during one load cause one more pass, not
        // three.
        m_pageLoadPending = false;
        const bool forceFresh = std::exchange(m_pendingForceFresh, false);
        std::exception_ptr failure;
        try {
            co_await loadOnePage(forceFresh);
        } catch (...) {
            failure = std::current_exception();
        }
        // The loader is gone, so no member may be read any more. The run is a copy held by the
        // coroutine and is still completed, or its waiters would hang.
        if (!alive) {
            run.complete();
            co_return;
        }
        // A failure ends the drain even if another request is pending; the next
        // loadAccountMessages call starts a new one. The messages already shown are left alone.
        if (failure) {
            if (!m_state.disposed) {
                m_loading = false;
                m_state.errorText = kPageLoadFailedText;
                message_provider_log::warnFailure("account page load failed", failure);
                m_hooks.listChanged();
            }
            break;
        }
    }
    // Cleared before completing, so that a waiter resumed by complete() which asks for another
    // load starts a new drain instead of joining this finished one.
    if (m_pageLoadRun == run)
        m_pageLoadRun.reset();
    run.complete();
}

QCoro::Task<void> MessageHistoryLoader::loadOnePage(bool forceFresh)
{
    const LifetimeToken alive = m_lifetime.token();
    AccountMessagePageRequest request;
    request.forceFresh = forceFresh;
    AccountMessagePage page = co_await m_accountSync.sessionMessagePage(m_sessionId, request);
    if (!alive || m_state.disposed)
        co_return;
    const QList<PushMessage> fresh = m_latestRows.read(m_sessionId, std::move(page.rows));
    // Once older pages are held, new messages push rows off the newest page, and these must move
    // to the older ones or a gap would open. With a, b, c held and b, c, d read, a is kept as
    // older. The cursor stays where the oldest loaded page left it; before any older page is
    // loaded it follows the newest page.
    if (m_olderLoaded) {
        QSet<QString> freshIds;
        for (const PushMessage &message : fresh)
            freshIds.insert(message.id);
        QList<PushMessage> kept = m_olderMessages;
        for (const PushMessage &message : std::as_const(m_latestPageMessages)) {
            if (!freshIds.contains(message.id))
                kept.push_back(message);
        }
        m_olderMessages = message_timeline::dedupeAccountMessages(kept);
    } else {
        takeCursorFrom(page.hasMore, page.nextBeforeCreatedAt, page.nextBeforeMessageId);
    }
    m_latestPageMessages = fresh;

    co_await m_working.refreshAccountTurnState();
    if (!alive || m_state.disposed)
        co_return;
    // A failed read of the send failure is only recorded, so that it cannot spoil a page that has
    // loaded well.
    try {
        const QString failure = co_await m_accountSync.latestSendFailure(m_sessionId);
        if (!alive)
            co_return;
        if (!m_state.disposed)
            m_state.sendFailureText = failure;
    } catch (...) {
        if (!alive)
            co_return;
        // The previous text stays; the next load reads it again.
        m_diagnostics.recordFailure(QStringLiteral("message-provider"), QStringLiteral("send failure read"),
                                    std::current_exception());
    }
    if (m_state.disposed)
        co_return;
    // Runs after the last wait, so it merges with whatever live output and older pages have put
    // into the members in the meantime.
    rebuildTimeline();
    m_loadedOnce = true;
    m_loading = false;
    m_state.errorText.reset();
    m_hooks.listChanged();
}

void MessageHistoryLoader::takeCursorFrom(bool hasMore, std::optional<qint64> nextBeforeCreatedAt,
                                          const QString &nextBeforeMessageId)
{
    m_hasMore = hasMore;
    // A missing time becomes an empty string, which does not parse as a number, so
    // loadOlderHistory stops there instead of asking with half a cursor.
    m_olderCursorCreatedAt = nextBeforeCreatedAt ? QString::number(*nextBeforeCreatedAt) : QString();
    m_olderCursorMessageId = nextBeforeMessageId;
}

void MessageHistoryLoader::rebuildTimeline()
{
    // The lists compared here are shared copies of what the last rebuild
    // read and made; a list changed since is a copy of its own, so sharing
    // the data means holding the same messages.
    if (m_settled && m_settled->older.isSharedWith(m_olderMessages)
        && m_settled->latest.isSharedWith(m_latestPageMessages) && m_settled->messages.isSharedWith(m_state.messages)) {
        // The same pages merged into what their last merge made give it
        // again: the catch-up after a reload reads the page a second time.
        m_state.knownIds = m_settled->knownIds;
        return;
    }
    // Dropped before merging, so that a merge which does not settle leaves no stale result for the
    // shortcut above to match.
    m_settled.reset();
    const QList<PushMessage> pages =
        m_olderMessages.isEmpty() ? m_latestPageMessages : m_olderMessages + m_latestPageMessages;
    // Most timelines hold no two copies of a message: then the dedupe
    // would only sort, and the merge has nothing of its own to dedupe.
    const bool distinct = pagesHaveDistinctMergeKeys(pages);
    QList<PushMessage> authoritative = pages;
    if (distinct)
        message_timeline::sortTimeline(authoritative);
    else
        authoritative = message_timeline::dedupeAccountMessages(pages);
    bool settled = false;
    m_state.messages = mergeAccountMessageTimeline(authoritative, m_state.messages, &settled, distinct);
    // Built at its final size: clear() gives the table back, and growing a
    // new one key by key rehashes every id several times over.
    QSet<QString> ids;
    ids.reserve(m_state.messages.size());
    for (const PushMessage &message : std::as_const(m_state.messages))
        ids.insert(message.id);
    m_state.knownIds = std::move(ids);
    message_timeline::sortTimeline(m_state.messages);
    // The copies are taken after the final sort. Sorting later would detach the state's list from
    // them, and isSharedWith would fail on the next rebuild.
    if (settled)
        m_settled = SettledTimeline{m_olderMessages, m_latestPageMessages, m_state.messages, m_state.knownIds};
}

// Comparing the sizes first also keeps std::equal, which is given no end for the second list, from
// reading past it.
bool MessageHistoryLoader::pagesHaveDistinctMergeKeys(const QList<PushMessage> &pages)
{
    // A reload mostly brings the same messages again, a few of them changed
    // in place. When every message gives the keys the one at its place gave
    // last time, the answer is the same, found without hashing a key.
    if (m_checkedPages && m_checkedPages->pages.size() == pages.size()
        && std::equal(pages.cbegin(), pages.cend(), m_checkedPages->pages.cbegin(),
                      account_timeline_merge::hasSameMergeKeys)) {
        // The answer carries over, but the new pages replace the old ones so that the earlier
        // lists are not kept alive.
        m_checkedPages->pages = pages;
        return m_checkedPages->distinct;
    }
    const bool distinct = account_timeline_merge::hasDistinctMergeKeys(pages);
    m_checkedPages = CheckedPages{pages, distinct};
    return distinct;
}

// Only one older page is loaded at a time; a second call meanwhile returns false at once. A
// failure is logged and leaves the cursor as it was, so the next call asks for the same page
// again.
QCoro::Task<bool> MessageHistoryLoader::loadOlderHistory()
{
    const LifetimeToken alive = m_lifetime.token();
    if (m_state.disposed || m_loadingOlder)
        co_return false;
    // The cursor comes from the newest page, so that has to be loaded once before there is
    // anything to page back from.
    if (!m_loadedOnce) {
        co_await loadAccountMessages();
        if (!alive || m_state.disposed)
            co_return false;
    }
    bool cursorIsNumber = false;
    const qint64 cursorCreatedAt = m_olderCursorCreatedAt.toLongLong(&cursorIsNumber);
    if (!m_hasMore || !cursorIsNumber || m_olderCursorMessageId.isEmpty())
        co_return false;
    m_loadingOlder = true;
    m_hooks.listChanged();

    try {
        AccountMessagePageRequest request;
        request.beforeCreatedAt = cursorCreatedAt;
        request.beforeMessageId = m_olderCursorMessageId;
        const AccountMessagePage page = co_await m_accountSync.sessionMessagePage(m_sessionId, request);
        if (!alive)
            co_return false;
        if (m_state.disposed) {
            m_loadingOlder = false;
            m_hooks.listChanged();
            co_return false;
        }
        const QList<PushMessage> older = message_timeline::messagesFromRows(m_sessionId, page.rows);
        // An empty page ends the paging whatever its hasMore says; otherwise the same cursor could
        // be asked for without end.
        if (older.isEmpty()) {
            m_hasMore = false;
            m_olderCursorCreatedAt.clear();
            m_olderCursorMessageId.clear();
            m_loadingOlder = false;
            m_hooks.listChanged();
            co_return false;
        }
        // From now on a reload of the newest page leaves the cursor alone and saves the rows that
        // drop off that page.
        m_olderLoaded = true;
        m_olderMessages = message_timeline::dedupeAccountMessages(m_olderMessages + older);
        takeCursorFrom(page.hasMore, page.nextBeforeCreatedAt, page.nextBeforeMessageId);
        rebuildTimeline();
        m_loadingOlder = false;
        m_hooks.listChanged();
        co_return true;
    } catch (...) {
        if (!alive)
            co_return false;
        message_provider_log::warnFailure("older account history load failed", std::current_exception());
    }
    m_loadingOlder = false;
    m_hooks.listChanged();
    co_return false;
}

// Callers share one catch-up, which keeps the forceFresh of the call that started it. Without a
// user token nothing is pulled.
QCoro::Task<void> MessageHistoryLoader::catchUpAccountMessages(bool forceFresh)
{
    if (m_state.disposed || m_api.userToken().trimmed().isEmpty())
        return completedTask();
    const Completer<void> running = m_catchUpRun ? *m_catchUpRun : Completer<void>();
    if (!m_catchUpRun) {
        m_catchUpRun = running;
        m_hooks.runInBackground("catch-up", runCatchUp(running, forceFresh));
    }
    return running.task();
}

QCoro::Task<void> MessageHistoryLoader::runCatchUp(Completer<void> run, bool forceFresh)
{
    const LifetimeToken alive = m_lifetime.token();
    try {
        const bool caughtUp = co_await m_accountSync.pullUntilCaughtUp(kCatchUpBudget);
        if (alive && !m_state.disposed) {
            // The page is loaded even when the time budget ran out, so what did arrive is shown;
            // sync is then woken to fetch the rest.
            co_await loadAccountMessages(forceFresh);
            if (alive && !caughtUp)
                m_accountSync.wake();
        }
    } catch (...) {
        if (alive) {
            message_provider_log::warnFailure("account catch-up deferred", std::current_exception());
            m_accountSync.wake();
        }
    }
    // The token is tested first because m_catchUpRun is itself a member of the loader. The run is
    // completed on every path, after a failure as well.
    if (alive && m_catchUpRun == run)
        m_catchUpRun.reset();
    run.complete();
}

QCoro::Task<void> MessageHistoryLoader::loadHistory(bool quiet)
{
    const LifetimeToken alive = m_lifetime.token();
    if (m_state.disposed)
        co_return;
    if (!quiet && !m_loadedOnce) {
        m_loading = true;
        m_state.errorText.reset();
        m_hooks.listChanged();
    }
    // The first load may use what is cached, while later ones insist on fresh rows.
    co_await loadAccountMessages(m_loadedOnce);
    if (!alive || m_state.disposed)
        co_return;
    // Still set when the load returned without reading a page, as it does without an account cache
    // id; the loading flag would otherwise never go out.
    if (m_loading) {
        m_loading = false;
        m_hooks.listChanged();
    }
    m_accountSync.wake();
    // Not awaited: the history counts as loaded once the page is in, and the catch-up reloads it
    // later if it can.
    m_hooks.runInBackground("catch-up", catchUpAccountMessages(true));
}
