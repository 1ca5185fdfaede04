#pragma once

#include "core/completer.h"
#include "core/lifetime.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

struct PushMessage;

// Text lines a text needs at `columns` characters a line, a Chinese (any
// non-ASCII) character counting two: 1 to 10,000.
int estimateVisualTextLines(const QString &text, int columns);
// Lines a timeline message takes in the thread: 2 to 10,000. Costs one pass
// over the text and no layout.
int estimateDesktopMessageLines(const PushMessage &message);

enum class HistoryPagePhase { idle, fetching, preRendering, committing };

// One item of the chat document as the window sees it.
struct ChatDocumentItem {
    QString key;
    int lines = 1;
};

// The window of a long chat shown as a document: only the items from `start`
// to the newest are built; older ones are revealed a page at a time when the
// reader reaches the top, each page first laid out off screen (staged) and
// shown a frame later. When the window has reached the oldest item, the
// loader asks for older history.
//
// The document knows nothing of widgets: the view gives it the next drawn
// frame and redraws when asked.
class PreRenderedChatDocument {
public:
    struct Hooks {
        // True when older items were added to the list.
        std::function<QCoro::Task<bool>()> loadOlder;
        std::function<bool()> hasMore;
        // Completes after the view's next drawn frame.
        std::function<QCoro::Task<void>()> nextFrame;
        // The window, staged page or phase changed.
        std::function<void()> redraw;
        // A loader that threw: its failure goes here and the load ends.
        std::function<void(const QString &)> reportFailure;
    };

    static constexpr int kDefaultLineBudget = 100;
    static constexpr qreal kArmDistance = 96;
    static constexpr qreal kTopArrival = 1;

    explicit PreRenderedChatDocument(Hooks hooks, int lineBudget = kDefaultLineBudget);
    ~PreRenderedChatDocument();
    PreRenderedChatDocument(const PreRenderedChatDocument &) = delete;
    PreRenderedChatDocument &operator=(const PreRenderedChatDocument &) = delete;

    // The list changed (or is given again): the anchor keeps the window on
    // the same oldest item.
    void setItems(QList<ChatDocumentItem> items);
    // One item changed where it stands, keeping its key: as setItems with
    // the list so changed, without a pass over the list.
    void updateItem(int index, int lines);
    // Items added after the newest one: as setItems with them appended.
    void appendItems(QList<ChatDocumentItem> items);
    const QList<ChatDocumentItem> &items() const { return m_items; }
    // Shows the window from the item with this key (a reader's place kept
    // while the view was away); nothing when the list has no such item.
    void anchorAt(const QString &key);

    // The oldest item shown.
    int start() const { return m_start; }
    // The oldest item of the page being laid out off screen, if any.
    std::optional<int> stagedStart() const { return m_stagedStart; }
    // The oldest item the view must build (staged ones off screen).
    int firstBuilt() const { return m_stagedStart.value_or(m_start); }
    HistoryPagePhase phase() const { return m_phase; }
    bool isLoading() const { return m_loading; }
    bool isArmed() const { return m_armed; }
    quint64 stageGeneration() const { return m_stageGeneration; }

    // The start of the page that ends before `end`: at least one item and at
    // least the line budget unless it reaches the oldest item.
    int startForBudget(int end) const;

    // The reader's distance from the oldest end of the document, after each
    // scroll: arms the next load beyond 96 px and starts one at the top.
    void handleScroll(qreal distanceFromOldestEnd);
    QCoro::Task<void> loadOlderPage();

    // The view laid out the staged page of this generation in a drawn frame.
    void handleStagedPageReady(quint64 generation);

private:
    void reconcileItems();
    int indexOfKey(const QString &key) const;
    std::optional<Completer<void>> stageBufferedPage();
    QCoro::Task<void> commitStagedPage(quint64 generation);
    void clearStagedPage();
    void setPhase(HistoryPagePhase phase);
    void redraw();

    Hooks m_hooks;
    int m_lineBudget;
    QList<ChatDocumentItem> m_items;
    QHash<QString, int> m_indexByKey;
    int m_start = 0;
    std::optional<QString> m_startKey;
    bool m_anchored = false;
    std::optional<int> m_stagedStart;
    std::optional<QString> m_stagedKey;
    std::optional<Completer<void>> m_stageCompleter;
    quint64 m_stageGeneration = 0;
    bool m_loading = false;
    bool m_armed = true;
    HistoryPagePhase m_phase = HistoryPagePhase::idle;
    // Ended first in the destructor, so a load resumed by the teardown finds
    // the document gone.
    std::optional<Lifetime> m_lifetime{std::in_place};
};

// --- following the newest output ---

// Whether new output should scroll the thread to the newest message: never
// while older history loads, after the reader scrolled away or while a
// scroll runs; otherwise when the view is not placed yet or is within 160 px
// of the newest end.
bool shouldAutoFollowThread(bool hasClients, bool loadingOlder, bool scrolledAway, bool scrolling,
                            qreal minScrollExtent, qreal scrollOffset);

// The thread's scroll bar seen as the reversed list the policy speaks of:
// offset 0 is the newest end (the bottom), the maximum extent the oldest end.
// Every threshold is applied to these values, nowhere else.
struct ThreadScrollGeometry {
    qreal value = 0;    // the scroll bar's value (0 = top)
    qreal maximum = 0;  // the scroll bar's maximum

    qreal offset() const { return maximum - value; }
    qreal minExtent() const { return 0; }
    qreal maxExtent() const { return maximum; }
    // How far the reader is from the oldest end.
    qreal distanceFromOldestEnd() const { return maxExtent() - offset(); }
    // How far the reader is from the newest end.
    qreal distanceFromNewestEnd() const { return qMax<qreal>(0, offset() - minExtent()); }
    // The scroll bar value that puts the view `offset` from the newest end.
    static qreal valueForOffset(qreal maximum, qreal offset) { return qBound<qreal>(0, maximum - offset, maximum); }
};

// A jump to the newest end is due when the view is 0.5 px or more from it.
bool threadNeedsJumpToLatest(const ThreadScrollGeometry &geometry);

// Marks a thread as scrolled away when the reader's own scroll leaves it more
// than 24 px from the newest end; scrolls made by the program never change it.
bool threadScrolledAwayAfterUserScroll(const ThreadScrollGeometry &geometry);

// The pending follow requests of the main screen's threads: one per
// session, checked after the next frame; a forced request jumps regardless
// of the policy, and a later unforced one never downgrades it.
class ThreadAutoScrollCoordinator {
public:
    struct Lookups {
        // The session's scroll position, none when it has no placed view.
        std::function<std::optional<ThreadScrollGeometry>()> geometry;
        std::function<bool()> isActive;
        std::function<bool()> loadingOlder;
        std::function<bool()> scrolledAway;
        std::function<bool()> scrolling;
        std::function<void()> jumpToLatest;
    };

    explicit ThreadAutoScrollCoordinator(std::function<QCoro::Task<void>()> nextFrame);

    void schedule(const QString &sessionId, bool force, Lookups lookups);
    bool isPending(const QString &sessionId) const { return m_pending.contains(sessionId); }
    bool isForced(const QString &sessionId) const { return m_pending.value(sessionId, false); }

private:
    QCoro::Task<void> runAfterFrame(QString sessionId, Lookups lookups);

    std::function<QCoro::Task<void>()> m_nextFrame;
    QHash<QString, bool> m_pending;
    Lifetime m_lifetime;
};
