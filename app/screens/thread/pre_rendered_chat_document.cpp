/*
 * Decides which part of a chat is shown and when older messages join it. Items run from oldest to
 * newest and m_start marks the first one shown; it is tied to a key, so it survives items being
 * added in front. Scrolling to the old end starts loadOlderPage(), which stages a page chosen by
 * estimated line count, waits until the view reports it ready, and ends once commitStagedPage()
 * has moved m_start. The functions after it decide when a thread follows its newest message, and
 * the coordinator merges such requests into one per frame.
 */
#include "screens/thread/pre_rendered_chat_document.h"

#include "models/push_message.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <exception>

namespace {

constexpr int kMaxLinesPerTextLine = 1000;
constexpr int kMaxLinesPerItem = 10000;
constexpr int kInlineImageLines = 14;
constexpr int kFileLines = 5;
constexpr int kChatColumns = 84;
constexpr int kCommandColumns = 96;
constexpr qreal kFollowDistance = 160;
constexpr qreal kScrolledAwayDistance = 24;
constexpr qreal kJumpTolerance = 0.5;

QString describeChatDocumentFailure(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("unknown failure");
    }
}

} // namespace

int estimateVisualTextLines(const QString &text, int columns)
{
    if (text.trimmed().isEmpty())
        return 1;
    // Keeps the division below valid for a column count of zero or less.
    const int width = std::max(1, columns);
    qint64 sum = 0;
    for (const QStringView line : QStringView(text).split(u'\n')) {
        if (line.isEmpty()) {
            sum += 1;
            continue;
        }
        qint64 units = 0;
        // Counting code points makes a surrogate pair one character; everything outside ASCII
        // counts as two columns wide.
        for (const char32_t codePoint : line.toUcs4())
            units += codePoint > 127 ? 2 : 1;
        // Rounds up. At 84 columns, 90 ASCII letters give (90 + 83) / 84 = 2 lines, and so do 50
        // Chinese characters, which are 100 units.
        sum += std::clamp<qint64>((units + width - 1) / width, 1, kMaxLinesPerTextLine);
        if (sum >= kMaxLinesPerItem)
            break;
    }
    return int(std::clamp<qint64>(sum, 1, kMaxLinesPerItem));
}

int estimateDesktopMessageLines(const PushMessage &message)
{
    if (message.isFile())
        return message.isInlineImageAttachment() ? kInlineImageLines : kFileLines;
    const int columns = message.stage.contains(QStringLiteral("command")) ? kCommandColumns : kChatColumns;
    return std::min(kMaxLinesPerItem, estimateVisualTextLines(message.displayText(), columns) + 2);
}

// --- the document ---

PreRenderedChatDocument::PreRenderedChatDocument(Hooks hooks, int lineBudget)
    : m_hooks(std::move(hooks))
    , m_lineBudget(lineBudget)
{
}

// The lifetime ends before the completer fires, so a load that resumes here finds its token dead
// and leaves without touching members.
PreRenderedChatDocument::~PreRenderedChatDocument()
{
    // A load waiting for its staged page ends with the document.
    m_lifetime.reset();
    if (m_stageCompleter)
        m_stageCompleter->complete();
}

// The index must be rebuilt before reconcileItems(), which looks keys up in it. Keys should be
// unique: of two equal ones the later position wins.
void PreRenderedChatDocument::setItems(QList<ChatDocumentItem> items)
{
    m_items = std::move(items);
    m_indexByKey.clear();
    m_indexByKey.reserve(m_items.size());
    for (int i = 0; i < m_items.size(); ++i)
        m_indexByKey.insert(m_items[i].key, i);
    reconcileItems();
}

void PreRenderedChatDocument::anchorAt(const QString &key)
{
    const int index = indexOfKey(key);
    if (index < 0)
        return;
    // A staged page was measured back from the old start, so it is dropped before the start moves.
    clearStagedPage();
    m_start = index;
    m_startKey = key;
    m_anchored = true;
}

void PreRenderedChatDocument::updateItem(int index, int lines)
{
    if (index >= 0 && index < m_items.size())
        m_items[index].lines = lines;
}

// Existing positions do not change, so the index is only extended. The anchored start stays, and
// the shown part grows at its newest end.
void PreRenderedChatDocument::appendItems(QList<ChatDocumentItem> items)
{
    if (items.isEmpty())
        return;
    m_items.reserve(m_items.size() + items.size());
    for (ChatDocumentItem &item : items) {
        m_indexByKey.insert(item.key, int(m_items.size()));
        m_items.append(std::move(item));
    }
    reconcileItems();
}

int PreRenderedChatDocument::indexOfKey(const QString &key) const
{
    return m_indexByKey.value(key, -1);
}

// Walks back from end, which is exclusive, until the budget is reached; the item that crosses it
// is included. With a budget of 100 and items of 60, 50 and 30 lines, the sums 30, 80 and 130 take
// all three. The budget must be positive: only then is the result below a positive end and a valid
// index for the callers.
int PreRenderedChatDocument::startForBudget(int end) const
{
    int n = std::clamp(end, 0, int(m_items.size()));
    qint64 sum = 0;
    while (n > 0 && sum < m_lineBudget) {
        sum += std::clamp(m_items[n - 1].lines, 1, kMaxLinesPerItem);
        --n;
    }
    return n;
}

void PreRenderedChatDocument::reconcileItems()
{
    if (m_items.isEmpty()) {
        m_start = 0;
        m_startKey.reset();
        clearStagedPage();
        m_anchored = false;
        return;
    }
    // The start follows its key: when 20 older items are put in front, index 5 becomes 25 and the
    // same message stays first. If the key is gone, a new start is measured from the newest end.
    const int anchor = m_anchored && m_startKey ? indexOfKey(*m_startKey) : -1;
    if (anchor >= 0) {
        m_start = anchor;
    } else {
        m_start = startForBudget(int(m_items.size()));
        m_startKey = m_items[m_start].key;
        m_anchored = true;
    }
    if (m_stagedKey) {
        const int staged = indexOfKey(*m_stagedKey);
        // A staged page is only meaningful while it begins before the shown part.
        if (staged < 0 || staged >= m_start)
            clearStagedPage();
        else
            m_stagedStart = staged;
    }
}

// One arrival at the old end starts one load. Disarming stops further scroll events there from
// starting more, until the reader has moved beyond kArmDistance again.
void PreRenderedChatDocument::handleScroll(qreal distanceFromOldestEnd)
{
    if (distanceFromOldestEnd > kArmDistance)
        m_armed = true;
    if (m_loading || !m_armed || distanceFromOldestEnd > kTopArrival)
        return;
    if (m_start < 1 && !(m_hooks.hasMore && m_hooks.hasMore()))
        return;
    m_armed = false;
    (void)loadOlderPage();
}

// Messages already held are revealed first; loadOlder() is asked only when the start is at item 0.
// nextFrame is called unchecked and must be set, as must loadOlder if hasMore can answer true.
QCoro::Task<void> PreRenderedChatDocument::loadOlderPage()
{
    if (m_loading)
        co_return;
    // The document can be destroyed during any await, so the token is tested after each one before
    // a member is used.
    const LifetimeToken alive = m_lifetime->token();
    m_loading = true;
    setPhase(HistoryPagePhase::fetching);
    std::exception_ptr failure;
    try {
        co_await m_hooks.nextFrame();
        if (!alive)
            co_return;
        reconcileItems();
        bool proceed = true;
        if (m_start < 1) {
            proceed = m_hooks.hasMore && m_hooks.hasMore();
            if (proceed) {
                const bool added = co_await m_hooks.loadOlder();
                if (!alive)
                    co_return;
                proceed = added;
                if (proceed) {
                    co_await m_hooks.nextFrame();
                    if (!alive)
                        co_return;
                    // The added items have pushed the old start away from index 0, which gives
                    // stageBufferedPage() something to reveal.
                    reconcileItems();
                }
            }
        }
        if (proceed) {
            if (const std::optional<Completer<void>> staged = stageBufferedPage()) {
                co_await *staged;
                if (!alive)
                    co_return;
            }
        }
    } catch (...) {
        // The exception is kept rather than handled here, so that success and failure share the
        // cleanup below.
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    m_loading = false;
    setPhase(HistoryPagePhase::idle);
    if (failure) {
        const QString text = describeChatDocumentFailure(failure);
        if (m_hooks.reportFailure)
            m_hooks.reportFailure(text);
        else
            qWarning().noquote() << "[chat-document] older page failed:" << text;
    }
}

std::optional<Completer<void>> PreRenderedChatDocument::stageBufferedPage()
{
    if (m_start <= 0 || m_items.isEmpty())
        return std::nullopt;
    const int staged = startForBudget(m_start);
    if (staged == m_start)
        return std::nullopt;
    // A new generation makes late ready reports for an earlier page stale.
    ++m_stageGeneration;
    m_stagedStart = staged;
    m_stagedKey = m_items[staged].key;
    m_stageCompleter = Completer<void>();
    const Completer<void> completer = *m_stageCompleter;
    m_phase = HistoryPagePhase::preRendering;
    // Redrawn without comparing phases, because the staged start has changed too.
    redraw();
    return completer;
}

void PreRenderedChatDocument::handleStagedPageReady(quint64 generation)
{
    if (generation != m_stageGeneration || !m_stagedStart)
        return;
    (void)commitStagedPage(generation);
}

QCoro::Task<void> PreRenderedChatDocument::commitStagedPage(quint64 generation)
{
    if (generation != m_stageGeneration || !m_stagedStart || !m_stagedKey || !m_stageCompleter)
        co_return;
    const LifetimeToken alive = m_lifetime->token();
    // The local copy still wakes the waiting load if the member is reset or the document is
    // destroyed during the awaits below.
    const Completer<void> completer = *m_stageCompleter;
    m_start = *m_stagedStart;
    m_startKey = m_stagedKey;
    // Cleared before the first await, so a repeated ready report for this generation finds nothing
    // to commit.
    m_stagedStart.reset();
    m_stagedKey.reset();
    m_phase = HistoryPagePhase::committing;
    redraw();
    // The view keeps the reader's distance from the newest end across the
    // reveal, so the messages on screen stay where they were.
    co_await m_hooks.nextFrame();
    if (alive && generation == m_stageGeneration) {
        co_await m_hooks.nextFrame();
        if (alive && generation == m_stageGeneration) {
            m_stageCompleter.reset();
            setPhase(HistoryPagePhase::idle);
        }
    }
    completer.complete();
}

void PreRenderedChatDocument::clearStagedPage()
{
    m_stagedStart.reset();
    m_stagedKey.reset();
    if (m_stageCompleter) {
        const Completer<void> completer = *m_stageCompleter;
        // Reset before completing, so that whatever complete() resumes finds no completer left.
        m_stageCompleter.reset();
        completer.complete();
    }
}

void PreRenderedChatDocument::setPhase(HistoryPagePhase phase)
{
    if (m_phase == phase)
        return;
    m_phase = phase;
    redraw();
}

void PreRenderedChatDocument::redraw()
{
    if (m_hooks.redraw)
        m_hooks.redraw();
}

// --- following ---

bool shouldAutoFollowThread(bool hasClients, bool loadingOlder, bool scrolledAway, bool scrolling,
                            qreal minScrollExtent, qreal scrollOffset)
{
    if (loadingOlder || scrolledAway || scrolling)
        return false;
    // Without an attached view there is no reading position to disturb, so following is allowed.
    if (!hasClients)
        return true;
    // The newest end lies at the minimum extent: an offset 150 beyond it still follows, 161 does
    // not. Overscroll counts as 0.
    return std::max<qreal>(0, scrollOffset - minScrollExtent) <= kFollowDistance;
}

bool threadNeedsJumpToLatest(const ThreadScrollGeometry &geometry)
{
    return std::abs(geometry.offset() - geometry.minExtent()) >= kJumpTolerance;
}

bool threadScrolledAwayAfterUserScroll(const ThreadScrollGeometry &geometry)
{
    return geometry.distanceFromNewestEnd() > kScrolledAwayDistance;
}

ThreadAutoScrollCoordinator::ThreadAutoScrollCoordinator(std::function<QCoro::Task<void>()> nextFrame)
    : m_nextFrame(std::move(nextFrame))
{
}

void ThreadAutoScrollCoordinator::schedule(const QString &sessionId, bool force, Lookups lookups)
{
    if (const auto pending = m_pending.find(sessionId); pending != m_pending.end()) {
        // Calls within one frame share a single run. A force sticks once given, and the lookups of
        // the later calls are dropped.
        if (force)
            pending.value() = true;
        return;
    }
    m_pending.insert(sessionId, force);
    (void)runAfterFrame(sessionId, std::move(lookups));
}

QCoro::Task<void> ThreadAutoScrollCoordinator::runAfterFrame(QString sessionId, Lookups lookups)
{
    const LifetimeToken alive = m_lifetime.token();
    co_await m_nextFrame();
    if (!alive)
        co_return;
    const auto pending = m_pending.find(sessionId);
    if (pending == m_pending.end())
        co_return;
    const bool forced = pending.value();
    // Removed before the lookups run, so a request made from one of them starts a new round
    // instead of joining this one.
    m_pending.erase(pending);
    if (!lookups.isActive())
        co_return;
    const std::optional<ThreadScrollGeometry> geometry = lookups.geometry();
    if (!geometry)
        co_return;
    // A forced request skips only the follow rule; an inactive session or missing geometry still
    // ends it above.
    if (!forced
        && !shouldAutoFollowThread(true, lookups.loadingOlder(), lookups.scrolledAway(), lookups.scrolling(),
                                   geometry->minExtent(), geometry->offset()))
        co_return;
    if (threadNeedsJumpToLatest(*geometry))
        lookups.jumpToLatest();
}
