#pragma once

#include "core/broadcast.h"
#include "core/clock.h"
#include "core/completer.h"
#include "core/lifetime.h"
#include "models/push_message.h"
#include "providers/chat/message_list_state.h"
#include "screens/thread/message_block.h"
#include "screens/thread/pre_rendered_chat_document.h"
#include "screens/thread/thread_wide_boxes.h"
#include "screens/thread/tovira_rich_markdown.h"

#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtWidgets/QAbstractScrollArea>
#include <QtWidgets/QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class Clock;
class MathTypesetter;
class MessageProvider;
class QLabel;
class QPainter;
class QTextDocument;
class ToviraLocalizations;
struct ToviraDesktopTheme;

// What the thread reads of a session's chat state; MessageProvider is the
// real one (see threadSourceFor), tests give their own.
class ThreadTimelineSource {
public:
    virtual ~ThreadTimelineSource() = default;
    virtual QString sessionId() const = 0;
    virtual QList<PushMessage> timelineMessages() const = 0;
    virtual bool pcTyping() const = 0;
    virtual bool hasMore() const = 0;
    virtual bool loadingOlder() const = 0;
    virtual std::optional<QString> error() const = 0;
    // Why a message of the user has not left yet (a text key); empty when
    // it is not waiting.
    virtual QString pendingSendReason(const PushMessage &message) const = 0;
    virtual QCoro::Task<bool> loadOlderHistory() = 0;
    [[nodiscard]] virtual BroadcastSubscription addListener(std::function<void()> listener) = 0;
    // The same calls, each with what changed in the timeline; a source that
    // cannot tell says everything did.
    [[nodiscard]] virtual BroadcastSubscription addChangeListener(
        std::function<void(const MessageListChange &)> listener)
    {
        return addListener([listener = std::move(listener)] { listener(MessageListChange{}); });
    }
};

std::unique_ptr<ThreadTimelineSource> threadSourceFor(MessageProvider &provider);

// A file a message points at: a local path, or a file of the cloud's file
// service (its id and session).
struct ThreadFileReference {
    QString id;
    QString name;
    QString localPath;
    QString fileId;
    QString sessionId;
    friend bool operator==(const ThreadFileReference &, const ThreadFileReference &) = default;
};

enum class ThreadFileAction { open, reveal, copy };

// What the thread asks of the main screen and the platform. The joins every
// thread needs are the constructor's arguments; the image hooks are there
// only where thumbnails are shown.
struct ThreadViewServices {
    using OpenUrl = std::function<void(const QUrl &)>;
    using FileAction = std::function<QCoro::Task<void>(ThreadFileAction, ThreadFileReference)>;
    using MessageAction = std::function<void(const PushMessage &)>;
    using Feedback = std::function<void(const QString &)>;

    ThreadViewServices(QUrl apiBaseUrl, OpenUrl openExternalUrl, FileAction fileAction, MessageAction beginEditMessage,
                       MessageAction downloadFile, Feedback showFeedback)
        : apiBaseUrl(std::move(apiBaseUrl))
        , openExternalUrl(std::move(openExternalUrl))
        , fileAction(std::move(fileAction))
        , beginEditMessage(std::move(beginEditMessage))
        , downloadFile(std::move(downloadFile))
        , showFeedback(std::move(showFeedback))
    {
    }

    // The cloud API's base URL, which tells its file links apart.
    QUrl apiBaseUrl;
    // The system's URL launcher; only http, https and mailto reach it.
    OpenUrl openExternalUrl;
    // The file actions (the file-actions service: a cloud file is fetched
    // first, an executable opens only after its confirmation); failures are
    // thrown.
    FileAction fileAction;
    // The main screen's callbacks.
    MessageAction beginEditMessage;
    MessageAction downloadFile;
    // Shown to the user when a link or file could not be opened.
    Feedback showFeedback;
    // An image attachment's thumbnail, drawn into its box; none draws the
    // plain tile. Its owner repaints the thread when a thumbnail arrives.
    std::function<void(QPainter &, const PushMessage &, const QRectF &)> paintImage;
    // A click on an image attachment, with the thread's messages (the
    // gallery pages through its images), and a right click on one.
    std::function<void(const PushMessage &, const QList<PushMessage> &)> openImage;
    std::function<void(const PushMessage &, const QPoint &globalPos)> imageMenu;
    // The texts drawn over an image attachment's thumbnail area.
    std::function<QStringList(const PushMessage &)> imageTexts;
};

// Where the reader is in a session's thread: kept while another session is
// shown, and given to the session's next view.
struct ThreadReadingPlace {
    // The oldest message the window shows: older pages the reader revealed
    // stay revealed.
    QString startKey;
    // How far above the newest end the reader is.
    qreal offsetFromNewest = 0;
    bool scrolledAway = false;
    friend bool operator==(const ThreadReadingPlace &, const ThreadReadingPlace &) = default;
};

// One end of a selection: a message by its key and a position in its text.
struct ThreadSelectionEnd {
    QString key;
    int position = 0;
    friend bool operator==(const ThreadSelectionEnd &, const ThreadSelectionEnd &) = default;
};

// The message thread of one session: one custom view that lays out and
// paints the window of messages the chat document shows, each message's text
// in a document of its own (Markdown replies with formulas), with a selection
// that can run across messages.
class ThreadView : public QAbstractScrollArea {
    Q_OBJECT

public:
    struct Geometry {
        static constexpr int kSidePadding = 18;
        static constexpr int kTopPadding = 14;
        static constexpr int kBottomPadding = 14;
        static constexpr int kBubbleGap = 54;
        static constexpr int kBubbleMaxWidth = 680;
        static constexpr int kBubbleBelow = 13;
        static constexpr int kBubbleHorizontalPadding = 14;
        static constexpr int kBubbleVerticalPadding = 10;
        static constexpr int kTileMinWidth = 280;
        static constexpr int kTileMaxWidth = 440;
    };

    ThreadView(ThreadTimelineSource &source, ThreadViewServices services, MathTypesetter &typesetter,
               const ToviraDesktopTheme &theme, const ToviraLocalizations &l10n, Clock &clock,
               QWidget *parent = nullptr);
    ~ThreadView() override;

    // No chat message yet and the agent idle: the centre shows the start
    // canvas instead of this view.
    bool showsStartCanvas() const { return m_showsStartCanvas; }
    PreRenderedChatDocument &document() { return *m_document; }
    ThreadScrollGeometry scrollGeometry() const;
    bool scrolledAway() const { return m_scrolledAway; }

    // Keys of the items built, oldest first (staged ones included), and
    // where each shown one lies in content coordinates.
    QStringList builtKeys() const;
    std::optional<QRectF> itemRect(const QString &key) const;
    // How a built item is drawn (a bubble, a file tile, an image).
    std::optional<ThreadItemKind> itemKind(const QString &key) const;
    // The bubble or tile of a shown item where the viewport draws it.
    std::optional<QRectF> boxOnScreen(const QString &key) const;
    // The document a message's text is drawn from (none for files).
    const QTextDocument *documentFor(const QString &key) const;
    // The texts drawn over an image's thumbnail area (a reload button and
    // why its load failed).
    QStringList imageTexts(const QString &key) const;
    // The mark under a message that has not been sent yet, with its reason;
    // empty when it shows none.
    QString pendingNote(const QString &key) const;
    // A reply's parts wider than its bubble, in its text's coordinates, and
    // how far each one is slid sideways.
    QList<ThreadWideBox> wideBoxes(const QString &key) const;
    qreal wideBoxOffset(const QString &key, int box) const;
    qreal contentHeight() const { return m_contentHeight; }

    // Selection in message keys and text positions; copy gives plain text
    // with formulas as their source, messages separated by a blank line.
    void setSelection(const ThreadSelectionEnd &anchor, const ThreadSelectionEnd &focus);
    void clearSelection();
    QString selectedText() const;
    void copySelection() const;

    // The reader's place, and the place given back to a new view of the
    // same session (before it is shown).
    ThreadReadingPlace readingPlace() const;
    void restoreReadingPlace(const ThreadReadingPlace &place);

    // After the user sent: the thread goes to the newest end whatever the
    // reader did.
    void followLatest(bool force);
    // A click on a link of a message (what a mouse click on an anchor does).
    QCoro::Task<void> openLink(QString messageKey, QString linkText, QString target);
    // A double click on a message (what a mouse double click does).
    void activateMessage(const QString &key);
    // The file a message's menu acts on: a file message's own file, else the
    // first file link of its text; none when it has neither.
    std::optional<ThreadFileReference> fileReferenceFor(const QString &key) const;
    // A choice of a message's file menu, or a click on a file tile (open).
    QCoro::Task<void> runFileAction(QString key, ThreadFileAction action);
    // Completes after the viewport's next paint, or 50 ms of the clock when it
    // is not on screen.
    QCoro::Task<void> nextFrame();

Q_SIGNALS:
    void startCanvasChanged(bool shown);
    // Every relayout; tests and benchmarks wait on it.
    void laidOut();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    bool viewportEvent(QEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    struct Block;
    struct Slot {
        // Shared: two items of one render identity replace each other's
        // block, which stays alive for the slot that still shows it.
        std::shared_ptr<Block> block;
        qreal top = 0;
        bool offstage = false;
    };

    void refresh(const MessageListChange &change);
    void refreshAll();
    // Redoes the changed messages only; false when the change does not fit
    // the list held (then nothing was touched).
    bool refreshChanged(const MessageListChange &change);
    int linesFor(const QString &key, const PushMessage &message);
    void relayout();
    // Lays out again the items at these indexes and the ones appended from
    // `appendedFrom` (-1: none), and moves the items after the first of
    // them; the whole window when its extent or width changed.
    void relayoutChanged(const QList<int> &changed, int appendedFrom);
    void finishLayout(qreal bottom);
    Block &blockFor(const PushMessage &message);
    void measure(Block &block, qreal columnWidth);
    void measureItem(Block &block, qreal columnWidth);
    // The pending mark a message should show now, localized.
    QString pendingNoteFor(const PushMessage &message) const;
    // Whether a built item's pending mark came or went without a change of
    // its message.
    bool pendingNotesChanged() const;
    void paintPendingNote(QPainter &painter, const Block &block, const QRectF &rect);
    void applyScrollRange(qreal keepOffset);
    void paintBlock(QPainter &painter, const Block &block, const QRectF &rect);
    std::optional<ThreadSelectionEnd> hitTest(const QPointF &viewportPoint, QString *anchor = nullptr) const;
    // The item whose bubble or tile lies under the point, with that box on
    // screen.
    std::optional<std::pair<QString, QRectF>> itemAt(const QPointF &viewportPoint) const;
    std::optional<std::pair<int, int>> selectionRangeIn(const QString &key, int index) const;
    struct WideBoxHit {
        Block *block = nullptr;
        int box = -1;
        // The point in the block's text coordinates.
        QPointF local;
        bool onBar = false;
    };
    std::optional<WideBoxHit> wideBoxAt(const QPointF &viewportPoint) const;
    // How far down a thread shorter than its view is drawn: it rests at the
    // bottom, where the newest end is.
    qreal shortThreadInset() const;
    // The content's y under a point of the viewport.
    qreal contentYAt(qreal viewportY) const;
    void slideWideBox(Block &block, int box, qreal offset);
    void onUserScroll();
    void scheduleFollow(bool force);
    void releaseFrames();
    void watchStagedPage();
    QCoro::Task<void> revealStagedPageAfterFrame(quint64 generation);

    ThreadTimelineSource &m_source;
    ThreadViewServices m_services;
    MathTypesetter &m_typesetter;
    const ToviraDesktopTheme &m_theme;
    const ToviraLocalizations &m_l10n;
    Clock &m_clock;
    ToviraRichMarkdownStyle m_style;
    ToviraLatexElementBuilder *m_math = nullptr;
    std::unique_ptr<PreRenderedChatDocument> m_document;
    std::unique_ptr<ThreadAutoScrollCoordinator> m_follow;
    BroadcastSubscription m_subscription;

    // A message's line estimate and what it was counted from (the text by
    // identity: copies of an unchanged message share it).
    struct LineEstimate {
        const QChar *text = nullptr;
        qsizetype size = 0;
        QString stage;
        QString msgType;
        int lines = 0;
    };
    QHash<QString, LineEstimate> m_estimates;
    bool m_mathRelayoutQueued = false;
    QList<PushMessage> m_messages;
    QHash<QString, int> m_indexByKey;
    bool m_hasChat = false;
    QHash<QString, std::shared_ptr<Block>> m_blocks;
    // The built items from m_slotsFirst to the newest, the shown ones from
    // m_slotsStart; tops grow with the index among shown ones.
    std::vector<Slot> m_slots;
    int m_slotsFirst = 0;
    int m_slotsStart = 0;
    qreal m_contentHeight = 0;
    qreal m_laidOutWidth = -1;
    bool m_showsStartCanvas = false;
    bool m_typing = false;

    qreal m_offsetFromNewest = 0;
    bool m_programmaticScroll = false;
    bool m_scrolledAway = false;
    bool m_userScrolling = false;
    quint64 m_readyGeneration = 0;

    std::optional<ThreadSelectionEnd> m_selectionAnchor;
    std::optional<ThreadSelectionEnd> m_selectionFocus;
    bool m_selecting = false;
    QString m_pressedAnchor;
    QString m_pressedTile;
    // A wide box's bar held by the mouse: the block and the box.
    QString m_draggedBoxKey;
    int m_draggedBox = -1;

    std::vector<Completer<void>> m_frameWaiters;
    ClockTimer m_frameFallback;
    // Ended first in the destructor: coroutines resumed by the teardown find
    // the view gone.
    std::optional<Lifetime> m_lifetime{std::in_place};
};

// The thread pane: the thread over the session's error line.
class ActiveThreadPane : public QWidget {
    Q_OBJECT

public:
    ActiveThreadPane(ThreadTimelineSource &source, ThreadViewServices services, MathTypesetter &typesetter,
                     const ToviraDesktopTheme &theme, const ToviraLocalizations &l10n, Clock &clock,
                     QWidget *parent = nullptr);

    ThreadView *threadView() const { return m_view; }
    QString errorText() const;
    // Shows the chat state's error line in the current language.
    void refreshError();

private:

    ThreadTimelineSource &m_source;
    const ToviraLocalizations &m_l10n;
    ThreadView *m_view = nullptr;
    QLabel *m_error = nullptr;
    BroadcastSubscription m_subscription;
};
