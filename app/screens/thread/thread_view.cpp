/*
 * Draws one chat session's messages as a single scrolling document and handles selection, links,
 * files and wheel input on it. A change from the source either patches the affected messages or
 * rebuilds the list. Both ways first update m_document, which decides how far back messages are
 * built, and then m_slots, which holds where each built message stands. Painting and hit testing
 * walk those slots and the measured blocks they share. The reader's place is kept as a distance
 * from the newest end, so content added above does not move it. Work that must follow a drawn
 * frame waits in nextFrame.
 */
#include "screens/thread/thread_view.h"

#include "core/clock.h"
#include "l10n/tovira_localizations.h"
#include "markdown/chat_markdown.h"
#include "markdown/external_link.h"
#include "markdown/math_typesetter.h"
#include "providers/chat/message_provider.h"
#include "providers/settings/settings_values.h"
#include "theme/tovira_desktop_theme.h"
#include "theme/tovira_icons.h"

#include <QtCore/QMetaObject>
#include <QtCore/QSet>
#include <QtCore/QtMath>
#include <QtGui/QAbstractTextDocumentLayout>
#include <QtGui/QClipboard>
#include <QtGui/QContextMenuEvent>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QTextBlock>
#include <QtGui/QTextCursor>
#include <QtGui/QTextDocument>
#include <QtGui/QWindow>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <exception>

namespace {

constexpr qreal kChatTextSize = 15;
constexpr qreal kPlainLineHeight = 155;
constexpr qreal kActivityTextSize = 12.5;
constexpr qreal kActivityLineHeight = 145;
constexpr qreal kActivityLabelSize = 12;
// An activity's text starts 12 px from the left: this 2 px bar and then a gap of 10.
constexpr qreal kActivityRuleWidth = 2;
constexpr qreal kActivityRuleGap = 10;
constexpr qreal kFileTileHeight = 62;
// Used both to paint the download button and to recognise a click on it, so the two areas stay the
// same.
constexpr qreal kFileButtonWidth = 40;
constexpr qreal kFileIconSize = 24;
// An image's thumbnail box, and the gap above its caption.
constexpr QSizeF kInlineImageSize{420, 260};
constexpr qreal kInlineCaptionGap = 8;
constexpr qreal kSpinnerSize = 18;
// The mark under a message that has not been sent yet.
constexpr qreal kPendingNoteTextSize = 12;
// Room for the clock left of the note's text; the clock itself is 5 px smaller, 11 px across.
constexpr qreal kPendingNoteIconSpace = 16;
constexpr qreal kPendingNoteGap = 4;
// How far one wheel notch slides a wide box.
constexpr qreal kWideBoxWheelStep = 48;
// A hidden view gets no paint that could complete its frame waiters, so a timer of this length
// does it instead.
constexpr std::chrono::milliseconds kHiddenFrameInterval{50};

// Adapts a MessageProvider to the interface the view reads, by plain forwarding. It keeps no copy
// of the messages, so each call answers from the provider's present state.
class MessageProviderThreadSource final : public ThreadTimelineSource {
public:
    explicit MessageProviderThreadSource(MessageProvider &provider) : m_provider(provider) {}
    QString sessionId() const override { return m_provider.sessionId(); }
    QList<PushMessage> timelineMessages() const override { return m_provider.timelineMessages(); }
    bool pcTyping() const override { return m_provider.pcTyping(); }
    bool hasMore() const override { return m_provider.hasMore(); }
    bool loadingOlder() const override { return m_provider.loadingOlder(); }
    std::optional<QString> error() const override { return m_provider.error(); }
    QString pendingSendReason(const PushMessage &message) const override
    {
        return m_provider.pendingSendReason(message);
    }
    QCoro::Task<bool> loadOlderHistory() override { return m_provider.loadOlderHistory(); }
    BroadcastSubscription addListener(std::function<void()> listener) override
    {
        return m_provider.addListener(std::move(listener));
    }
    BroadcastSubscription addChangeListener(std::function<void(const MessageListChange &)> listener) override
    {
        return m_provider.addChangeListener(std::move(listener));
    }

private:
    // Held by reference and not owned: the provider must outlive this source and the view that
    // reads it.
    MessageProvider &m_provider;
};

// QFont takes whole pixels, so a fractional size is rounded: 12.5 becomes 13. The lower bound of 1
// is there because setPixelSize refuses zero and negative sizes.
QFont threadFontWithPixels(const QStringList &families, qreal pixels, int weight = QFont::Normal)
{
    QFont font;
    font.setFamilies(families);
    font.setPixelSize(qMax(1, qRound(pixels)));
    font.setWeight(QFont::Weight(weight));
    return font;
}

// Builds a document of plain text whose lines share one proportional height. The block format is
// merged after the text is set, because setPlainText is what creates the blocks it applies to.
std::unique_ptr<QTextDocument> makeThreadPlainDocument(const QString &text, const QFont &font, qreal lineHeight)
{
    auto document = std::make_unique<QTextDocument>();
    // Positions and sizes are computed by measureItem with its own padding; the default document
    // margin would be added on top and shift the text.
    document->setDocumentMargin(0);
    document->setDefaultFont(font);
    // blockFor appends to a streamed text again and again; with undo on, each step would be kept
    // in memory.
    document->setUndoRedoEnabled(false);
    document->setPlainText(text);
    QTextCursor cursor(document.get());
    cursor.select(QTextCursor::Document);
    QTextBlockFormat format;
    format.setLineHeight(lineHeight, QTextBlockFormat::ProportionalHeight);
    cursor.mergeBlockFormat(format);
    return document;
}

// The bubble's outline: radius 8, except 3 at the bottom corner on the
// sender's side.
QPainterPath threadBubblePath(const QRectF &rect, bool fromUser)
{
    constexpr qreal r = 8;
    constexpr qreal tight = 3;
    const qreal bottomLeft = fromUser ? r : tight;
    const qreal bottomRight = fromUser ? tight : r;
    QPainterPath path;
    path.moveTo(rect.left() + r, rect.top());
    path.lineTo(rect.right() - r, rect.top());
    // The corner point is the control point of the curve, so the outline leaves one edge and meets
    // the next without a kink.
    path.quadTo(rect.topRight(), QPointF(rect.right(), rect.top() + r));
    path.lineTo(rect.right(), rect.bottom() - bottomRight);
    path.quadTo(rect.bottomRight(), QPointF(rect.right() - bottomRight, rect.bottom()));
    path.lineTo(rect.left() + bottomLeft, rect.bottom());
    path.quadTo(rect.bottomLeft(), QPointF(rect.left(), rect.bottom() - bottomLeft));
    path.lineTo(rect.left(), rect.top() + r);
    path.quadTo(rect.topLeft(), QPointF(rect.left() + r, rect.top()));
    path.closeSubpath();
    return path;
}

// Moves each channel from base towards tint: 0 gives base, 1 gives tint, and a channel going from
// 1.0 to 0.2 by 0.25 becomes 0.8. The result is opaque, as no alpha is passed on. The amount must
// stay between 0 and 1.
QColor threadMix(const QColor &base, const QColor &tint, qreal amount)
{
    return QColor::fromRgbF(base.redF() + (tint.redF() - base.redF()) * amount,
                            base.greenF() + (tint.greenF() - base.greenF()) * amount,
                            base.blueF() + (tint.blueF() - base.blueF()) * amount);
}

// Rethrows the stored exception to learn its type. The pointer must not be null, which
// std::rethrow_exception does not allow; both callers test it first.
QString threadFailureText(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("unknown failure");
    }
}

// Treats whatever is not a local file as a cloud file, so callers must sort out ignored and
// external routes before calling.
ThreadFileReference threadFileReferenceOf(const ThreadLinkRoute &route)
{
    ThreadFileReference reference;
    reference.name = route.fileName;
    if (route.kind == ThreadLinkRoute::Kind::localFile) {
        reference.id = route.localPath;
        reference.localPath = route.localPath;
    } else {
        reference.id = route.fileId;
        reference.fileId = route.fileId;
        reference.sessionId = route.sessionId;
    }
    return reference;
}

} // namespace

std::unique_ptr<ThreadTimelineSource> threadSourceFor(MessageProvider &provider)
{
    return std::make_unique<MessageProviderThreadSource>(provider);
}

// The laid-out form of one message, kept across rebuilds while its text and
// kind stay the same, so an unchanged reply is never parsed again.
struct ThreadView::Block {
    // The value of messageRenderIdentity for the message, and also the block's key in m_blocks.
    QString key;
    PushMessage message;
    ThreadItemKind kind = ThreadItemKind::markdownReply;
    // The text the document was built from. blockFor compares it with the new text to choose
    // between keeping, extending and rebuilding.
    QString text;
    // Null for a file or an image without a caption, so users of it have to check.
    std::unique_ptr<QTextDocument> document;
    QString label;
    bool error = false;
    // An activity without text: it gets height 0 and is skipped when painting.
    bool empty = false;
    // The column width the geometry below was computed for. -1 equals no real column width, which
    // is at least 120, so setting it forces the next measure.
    qreal measuredFor = -1;
    // Relative to the item's top left corner at the column's left edge.
    qreal height = 0;
    // The bubble, tile or picture alone. itemAt tests against it, so the blank beside a bubble and
    // the mark below it belong to no item.
    QRectF box;
    // Where the document's own point (0, 0) lies within the item. Subtracting it turns a point of
    // the item into a point of the document.
    QPointF textOrigin;
    // Parts of a reply wider than its bubble, and how far each is slid.
    QList<ThreadWideBox> wideBoxes;
    // Kept at the length of wideBoxes by measureItem. Entries are matched by position in the list,
    // not by content.
    QList<qreal> wideOffsets;
    // A message not sent yet: the mark under its bubble, and where it
    // stands relative to the item.
    QString pendingNote;
    QRectF pendingNoteRect;
};

// Sets up the document window and the follow coordinator before the first refreshAll, which uses
// both. The hooks and callbacks capture this, so the destructor has to end their owners before the
// members go.
ThreadView::ThreadView(ThreadTimelineSource &source, ThreadViewServices services, MathTypesetter &typesetter,
                       const ToviraDesktopTheme &theme, const ToviraLocalizations &l10n, Clock &clock,
                       QWidget *parent)
    : QAbstractScrollArea(parent)
    , m_source(source)
    , m_services(std::move(services))
    , m_typesetter(typesetter)
    , m_theme(theme)
    , m_l10n(l10n)
    , m_clock(clock)
    , m_style(ToviraRichMarkdownStyle::fromTheme(theme))
{
    setObjectName(QStringLiteral("desktop-thread-document-") + source.sessionId());
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::StrongFocus);
    // Makes moves arrive with no button held, which the change to a hand cursor over a link
    // depends on.
    viewport()->setMouseTracking(true);
    viewport()->setCursor(Qt::IBeamCursor);
    verticalScrollBar()->setSingleStep(40);
    // Set before the style is handed to the formula builder, so that formulas and text start from
    // the same size.
    m_style.fontSize = kChatTextSize;
    m_math = new ToviraLatexElementBuilder(typesetter, m_style, this);

    PreRenderedChatDocument::Hooks hooks;
    hooks.loadOlder = [this] { return m_source.loadOlderHistory(); };
    hooks.hasMore = [this] { return m_source.hasMore(); };
    hooks.nextFrame = [this] { return nextFrame(); };
    // The order matters: the relayout measures a newly staged page, and only then may the wait for
    // the frame that reveals it begin.
    hooks.redraw = [this] {
        relayout();
        watchStagedPage();
    };
    m_document = std::make_unique<PreRenderedChatDocument>(std::move(hooks));
    m_follow = std::make_unique<ThreadAutoScrollCoordinator>([this] { return nextFrame(); });

    connect(&typesetter, &MathTypesetter::typeset, this, [this](const ChatMath &) {
        // Formulas come back one by one; one relayout serves a burst.
        if (m_mathRelayoutQueued)
            return;
        m_mathRelayoutQueued = true;
        // Queued, so the relayout runs after the formulas already being delivered. With this as
        // context, Qt drops the call if the view is destroyed first.
        QMetaObject::invokeMethod(this, [this] {
            m_mathRelayoutQueued = false;
            for (auto &entry : m_blocks) {
                Block &block = *entry;
                if (block.kind == ThreadItemKind::markdownReply && block.document) {
                    // A finished formula changes the size of an inline object but not the text, so
                    // the layout has to be told that its contents are stale. Resetting measuredFor
                    // then makes measure compute the bubble again.
                    block.document->markContentsDirty(0, block.document->characterCount());
                    block.measuredFor = -1;
                }
            }
            relayout();
        }, Qt::QueuedConnection);
    });

    m_subscription = m_source.addChangeListener([this](const MessageListChange &change) { refresh(change); });
    refreshAll();
}

ThreadView::~ThreadView()
{
    // Ended first: coroutines of the view hold a token of it and test that before they touch a
    // member after an await.
    m_lifetime.reset();
    // From here on no change can call refresh, which would use the document and coordinator
    // destroyed next.
    m_subscription.cancel();
    // Both are destroyed before the frame waiters are released, so that a wait of theirs resumed
    // below finds its owner already ended.
    m_follow.reset();
    m_document.reset();
    // Waiters resume now and find the view gone.
    releaseFrames();
}

// Turns the scroll bar, where 0 is the top, into distances from the newest end: with a maximum of
// 1000 and a value of 900 the reader is 100 px from it.
ThreadScrollGeometry ThreadView::scrollGeometry() const
{
    return ThreadScrollGeometry{qreal(verticalScrollBar()->value()), qreal(verticalScrollBar()->maximum())};
}

namespace {

bool threadRendersInChat(const PushMessage &message)
{
    return message.renderTarget == QLatin1String("chat");
}

} // namespace

// Falls back to the full rebuild when refreshChanged refuses the change. The reason a message
// waits comes from the source and not from the message, so the notes of messages absent from the
// change are compared as well.
void ThreadView::refresh(const MessageListChange &change)
{
    // While a message streams only it changes: its layout and the places
    // of the items after it are redone, not the whole list.
    if (change.everything || !refreshChanged(change))
        refreshAll();
    else if (pendingNotesChanged())
        relayout();
}

// The source's reason is a localization key. An empty one means that the message gets no mark.
QString ThreadView::pendingNoteFor(const PushMessage &message) const
{
    const QString reason = m_source.pendingSendReason(message);
    return reason.isEmpty() ? QString() : m_l10n.text(reason);
}

// Looks at the built messages only, since others have no mark on screen. A message that already
// shows a note is compared even when it is no longer sending, so that an outdated note is noticed
// and removed.
bool ThreadView::pendingNotesChanged() const
{
    for (const Slot &slot : m_slots) {
        const Block &block = *slot.block;
        if ((block.message.sendStatus == SendStatus::sending || !block.pendingNote.isEmpty())
            && pendingNoteFor(block.message) != block.pendingNote)
            return true;
    }
    return false;
}

// Reads the whole list again and rebuilds the index, the line estimates and the window's items
// from it. Blocks are not discarded here: relayout reuses those whose kind and text are unchanged.
void ThreadView::refreshAll()
{
    // The previous list keeps the texts the estimates point at alive while
    // they are compared, so no new text can sit at a freed one's address.
    const QList<PushMessage> previous = std::exchange(m_messages, m_source.timelineMessages());
    m_typing = m_source.pcTyping();
    m_hasChat = std::any_of(m_messages.cbegin(), m_messages.cend(), threadRendersInChat);
    // The start canvas shows while there is neither a chat message nor a typing agent. The signal
    // is sent on a change of that state, not on each refresh.
    const bool startCanvas = !m_hasChat && !m_typing;
    if (startCanvas != m_showsStartCanvas) {
        m_showsStartCanvas = startCanvas;
        Q_EMIT startCanvasChanged(startCanvas);
    }
    const ThreadScrollGeometry geometry = scrollGeometry();
    // Decided before the list is laid out again: new content moves the newest end away, and a
    // reader who stood at the end would then seem to have left it. The first argument is false
    // until a first layout has set the width.
    const bool follow = shouldAutoFollowThread(m_laidOutWidth >= 0, m_source.loadingOlder(), m_scrolledAway,
                                               m_userScrolling, geometry.minExtent(), geometry.offset());

    QList<ChatDocumentItem> items;
    items.reserve(m_messages.size());
    m_indexByKey.clear();
    m_indexByKey.reserve(m_messages.size());
    QHash<QString, LineEstimate> estimates;
    estimates.reserve(m_messages.size());
    for (int i = 0; i < m_messages.size(); ++i) {
        const PushMessage &message = m_messages.at(i);
        const QString key = messageRenderIdentity(message);
        // Inserting replaces an earlier entry, so if two messages had the same key the later place
        // would win.
        m_indexByKey.insert(key, i);
        // Copies of an unchanged message share its text, so the estimate of
        // the last notification still holds; only the streaming message is
        // counted again.
        const QString &text = message.caption.isEmpty() ? message.content : message.caption;
        // Identifies a text by address and length instead of comparing its characters. The line
        // count starts at 0 and is filled in below, from the known estimate or by counting.
        LineEstimate estimate{text.constData(), text.size(), message.stage, message.msgType, 0};
        const auto known = m_estimates.constFind(key);
        if (known != m_estimates.cend() && known->text == estimate.text && known->size == estimate.size
            && known->stage == estimate.stage && known->msgType == estimate.msgType)
            estimate.lines = known->lines;
        else
            estimate.lines = estimateDesktopMessageLines(message);
        items.append(ChatDocumentItem{key, estimate.lines});
        estimates.insert(key, estimate);
    }
    // Replacing the whole map also drops the estimates of messages that have left the list.
    m_estimates = std::move(estimates);
    // Comes before the relayout, which asks the document for the first item to build and the first
    // to show.
    m_document->setItems(std::move(items));
    relayout();
    if (follow)
        scheduleFollow(false);
}

// Counts the lines afresh and stores the result, so that a later full refresh can reuse it. The
// stored address must stay valid, so callers put the message into m_messages first, whose copy
// shares the text.
int ThreadView::linesFor(const QString &key, const PushMessage &message)
{
    const QString &text = message.caption.isEmpty() ? message.content : message.caption;
    LineEstimate estimate{text.constData(), text.size(), message.stage, message.msgType, 0};
    estimate.lines = estimateDesktopMessageLines(message);
    m_estimates.insert(key, estimate);
    return estimate.lines;
}

// Applies updated and appended messages in place and returns true, or returns false when the
// change does not fit the current list. Updated messages are found by key; appended ones must have
// new keys.
bool ThreadView::refreshChanged(const MessageListChange &change)
{
    // Checked whole before anything changes, so a change that does not fit
    // falls back to the full rebuild from an untouched state.
    QList<std::pair<int, QString>> updated;
    updated.reserve(change.updated.size());
    for (const PushMessage &message : change.updated) {
        const QString key = messageRenderIdentity(message);
        const int index = m_indexByKey.value(key, -1);
        // An unknown key has no place to update. A message that enters or leaves the chat is
        // refused too, because m_hasChat can only be switched on below, and switching it off needs
        // a look at the whole list.
        if (index < 0 || threadRendersInChat(m_messages.at(index)) != threadRendersInChat(message))
            return false;
        updated.push_back({index, key});
    }
    QStringList appendedKeys;
    appendedKeys.reserve(change.appended.size());
    for (const PushMessage &message : change.appended) {
        QString key = messageRenderIdentity(message);
        // A key that is already known, or comes twice among the new messages, would leave two
        // items with one index entry.
        if (m_indexByKey.contains(key) || appendedKeys.contains(key))
            return false;
        appendedKeys.push_back(std::move(key));
    }

    const ThreadScrollGeometry geometry = scrollGeometry();
    const bool follow = shouldAutoFollowThread(m_laidOutWidth >= 0, m_source.loadingOlder(), m_scrolledAway,
                                               m_userScrolling, geometry.minExtent(), geometry.offset());
    QList<int> changed;
    changed.reserve(updated.size());
    for (qsizetype i = 0; i < updated.size(); ++i) {
        const auto &[index, key] = updated[i];
        m_messages[index] = change.updated[i];
        m_document->updateItem(index, linesFor(key, m_messages.at(index)));
        changed.push_back(index);
    }
    // The list's length before appending, which is the index of the first new message; -1 when
    // there is none. relayoutChanged also uses it to check that its slots match the old list.
    const int appendedFrom = change.appended.isEmpty() ? -1 : int(m_messages.size());
    QList<ChatDocumentItem> items;
    items.reserve(change.appended.size());
    for (qsizetype i = 0; i < change.appended.size(); ++i) {
        const PushMessage &message = change.appended[i];
        // Taken before the push, so the current size is the very index the message is about to
        // get.
        m_indexByKey.insert(appendedKeys[i], int(m_messages.size()));
        m_messages.push_back(message);
        m_hasChat = m_hasChat || threadRendersInChat(message);
        items.append(ChatDocumentItem{appendedKeys[i], linesFor(appendedKeys[i], message)});
    }
    m_document->appendItems(std::move(items));

    m_typing = m_source.pcTyping();
    const bool startCanvas = !m_hasChat && !m_typing;
    if (startCanvas != m_showsStartCanvas) {
        m_showsStartCanvas = startCanvas;
        Q_EMIT startCanvasChanged(startCanvas);
    }
    // Runs after the document has its new items, since it compares the document's window with the
    // one last laid out.
    relayoutChanged(changed, appendedFrom);
    if (follow)
        scheduleFollow(false);
    return true;
}

// Gives the message's block in one of three ways: the old one when kind and text are equal, the
// old one extended when a plain text grew at its end, or a new one. A block whose text or note
// changed comes back with measuredFor at -1, so callers have to measure it before use.
ThreadView::Block &ThreadView::blockFor(const PushMessage &message)
{
    const QString key = messageRenderIdentity(message);
    // Creates an empty entry for a new key. The reference is filled before this method returns,
    // and nothing is inserted into the hash in between that could move it.
    std::shared_ptr<Block> &slot = m_blocks[key];
    const ThreadItemKind kind = threadItemKindOf(message);
    const QString text = message.displayText();
    const QString note = pendingNoteFor(message);
    if (slot && slot->kind == kind && slot->text == text) {
        // The message is replaced even when the text is equal, because other fields, such as its
        // send status, may have changed.
        slot->message = message;
        if (slot->pendingNote != note) {
            slot->pendingNote = note;
            slot->measuredFor = -1;
        }
        return *slot;
    }
    // A streamed plain text that only grew takes the new part at its end:
    // the layout redoes the last paragraph, not the whole text.
    if (slot && slot->kind == kind && slot->document
        && (kind == ThreadItemKind::streamDelta || kind == ThreadItemKind::userText)
        && text.size() > slot->text.size() && text.startsWith(slot->text)) {
        // With \"Hel\" laid out and \"Hello\" arriving, only \"lo\" is inserted. The cursor takes
        // over the format of the last block, so new lines keep the same line height.
        QTextCursor end(slot->document.get());
        end.movePosition(QTextCursor::End);
        end.insertText(text.mid(slot->text.size()));
        slot->text = text;
        slot->message = message;
        slot->pendingNote = note;
        slot->measuredFor = -1;
        return *slot;
    }
    auto block = std::make_shared<Block>();
    block->key = key;
    block->message = message;
    block->kind = kind;
    block->text = text;
    block->pendingNote = note;
    switch (kind) {
    // Parsed whole whenever the text changes: later Markdown can alter the meaning of what stands
    // before it, as a closing fence does, so this kind is left out of the append path above.
    case ThreadItemKind::markdownReply: {
        block->document = std::make_unique<QTextDocument>();
        block->document->setUndoRedoEnabled(false);
        const auto tree = parseChatMarkdown(text);
        buildToviraRichMarkdown(*block->document, *tree, m_style, m_math);
        break;
    }
    case ThreadItemKind::userText:
    case ThreadItemKind::streamDelta:
        block->document = makeThreadPlainDocument(text, m_style.chatFont(kChatTextSize), kPlainLineHeight);
        break;
    case ThreadItemKind::activity: {
        // Tested on the text as it is, without trimming: a text of spaces still counts as content.
        block->empty = text.isEmpty();
        block->error = isActivityError(message);
        block->label = m_l10n.text(activityLabelKey(message));
        // A stage containing this word gets a monospaced font, so that the columns of its text
        // line up.
        const bool command = message.stage.contains(QStringLiteral("command"));
        const QFont font = command ? threadFontWithPixels(m_theme.monospaceFontFamilies, kActivityTextSize)
                                   : threadFontWithPixels(m_theme.chatFontFamilies, kActivityTextSize);
        block->document = makeThreadPlainDocument(text, font, kActivityLineHeight);
        break;
    }
    case ThreadItemKind::inlineImage:
    case ThreadItemKind::file:
        // The caption stands under the thumbnail or the tile as selectable
        // text.
        if (!message.caption.trimmed().isEmpty())
            block->document =
                makeThreadPlainDocument(message.caption.trimmed(), m_style.chatFont(kChatTextSize), kPlainLineHeight);
        break;
    }
    // Replaces the block in the map. A slot still holding the old one keeps it alive until the
    // slot itself is updated.
    slot = std::move(block);
    return *slot;
}

// Computes a block's geometry once per column width, then adds the pending note below the bubble.
// Whoever changes the content must set measuredFor to -1, or the old geometry is kept.
void ThreadView::measure(Block &block, qreal columnWidth)
{
    if (block.measuredFor == columnWidth)
        return;
    block.measuredFor = columnWidth;
    measureItem(block, columnWidth);
    block.pendingNoteRect = {};
    // A block of no height, an empty activity, gets no room for a note either.
    if (block.pendingNote.isEmpty() || block.height <= 0)
        return;
    // A line of its own under the bubble, on the sender's side.
    const QFontMetricsF metrics(threadFontWithPixels(m_theme.chatFontFamilies, kPendingNoteTextSize));
    const qreal width = qMin<qreal>(columnWidth, metrics.horizontalAdvance(block.pendingNote) + kPendingNoteIconSpace + 2);
    // Takes back the space below the bubble, which is added again after the note. For a box 40 px
    // high the note starts at 44; if it is 15 px high it ends at 59, and the item's space below
    // follows from there.
    const qreal top = block.height - Geometry::kBubbleBelow + kPendingNoteGap;
    const qreal x = block.message.isFromUser() ? columnWidth - width : 0;
    block.pendingNoteRect = QRectF(x, top, width, std::ceil(metrics.height()));
    block.height = std::ceil(block.pendingNoteRect.bottom()) + Geometry::kBubbleBelow;
}

// Sets box, textOrigin and height for the block's kind, relative to the item's own corner, so
// moving an item in the thread needs no new measuring. Activities, files and images return early;
// the two kinds of bubble text and replies share the code after the switch.
void ThreadView::measureItem(Block &block, qreal columnWidth)
{
    const bool fromUser = block.message.isFromUser();
    // The width a bubble may reach, leaving a gap on the other side. The lower bound of 60 keeps
    // the text width usable in a very narrow column.
    const qreal bubbleMax = qMax<qreal>(60, qMin<qreal>(Geometry::kBubbleMaxWidth, columnWidth - Geometry::kBubbleGap));
    switch (block.kind) {
    case ThreadItemKind::activity: {
        if (block.empty) {
            block.height = 0;
            block.box = {};
            return;
        }
        const qreal width = qMin<qreal>(Geometry::kBubbleMaxWidth, columnWidth);
        const qreal textWidth = qMax<qreal>(20, width - kActivityRuleWidth - kActivityRuleGap);
        block.document->setTextWidth(textWidth);
        const QFontMetricsF label(threadFontWithPixels(m_theme.chatFontFamilies, kActivityLabelSize, QFont::DemiBold));
        const qreal labelHeight = label.height() + 2;
        const qreal textHeight = block.document->documentLayout()->documentSize().height();
        block.box = QRectF(0, 0, width, labelHeight + textHeight);
        block.textOrigin = QPointF(kActivityRuleWidth + kActivityRuleGap, labelHeight);
        block.height = std::ceil(block.box.height()) + Geometry::kBubbleBelow;
        return;
    }
    case ThreadItemKind::file: {
        // The tile follows the column's width between two fixed limits, and a tile of the user is
        // moved to the right edge of the column.
        const qreal width = std::clamp<qreal>(columnWidth - Geometry::kBubbleGap, Geometry::kTileMinWidth,
                                              Geometry::kTileMaxWidth);
        const qreal x = fromUser ? columnWidth - width : 0;
        block.box = QRectF(x, 0, width, kFileTileHeight);
        qreal height = kFileTileHeight;
        if (block.document) {
            block.document->setTextWidth(width);
            block.textOrigin = QPointF(x, height + kInlineCaptionGap);
            height += kInlineCaptionGap + block.document->documentLayout()->documentSize().height();
        }
        block.height = std::ceil(height) + Geometry::kBubbleBelow;
        return;
    }
    case ThreadItemKind::inlineImage: {
        // The box has a fixed height and shrinks only in width with the column. The picture's own
        // size plays no part, so the place of the messages below does not depend on it.
        const qreal width = qMin(kInlineImageSize.width(), columnWidth);
        const qreal x = fromUser ? columnWidth - width : 0;
        block.box = QRectF(x, 0, width, kInlineImageSize.height());
        qreal height = kInlineImageSize.height();
        if (block.document) {
            block.document->setTextWidth(width);
            block.textOrigin = QPointF(x, height + kInlineCaptionGap);
            height += kInlineCaptionGap + block.document->documentLayout()->documentSize().height();
        }
        block.height = std::ceil(height) + Geometry::kBubbleBelow;
        return;
    }
    default:
        break;
    }
    const qreal padX = Geometry::kBubbleHorizontalPadding;
    const qreal padY = Geometry::kBubbleVerticalPadding;
    // A new width lays the whole text out again: a text that grew at its
    // end at the same width keeps the layout of its earlier paragraphs.
    const auto setTextWidth = [&block](qreal width) {
        if (block.document->textWidth() != width)
            block.document->setTextWidth(width);
    };
    // Laid out at the full width first, because idealWidth reports the width the lines took in
    // that layout. If 400 px are allowed and the longest line takes 180, the text is then set to
    // 180 and the bubble closes around it.
    setTextWidth(bubbleMax - 2 * padX);
    // Short texts get a bubble as wide as their longest line.
    const qreal ideal = qMin(bubbleMax - 2 * padX, std::ceil(block.document->idealWidth()));
    if (ideal < bubbleMax - 2 * padX)
        setTextWidth(qMax<qreal>(ideal, 1));
    const QSizeF text = block.document->documentLayout()->documentSize();
    // The layout may report more than the width it was given, for instance for a wide code block,
    // so the bubble is capped; threadWideBoxes then finds the parts that need to slide.
    const qreal width = qMin(bubbleMax, text.width() + 2 * padX);
    const qreal x = fromUser ? columnWidth - width : 0;
    block.box = QRectF(x, 0, width, text.height() + 2 * padY);
    block.textOrigin = QPointF(x + padX, padY);
    if (block.kind == ThreadItemKind::markdownReply) {
        block.wideBoxes = threadWideBoxes(*block.document, block.document->textWidth());
        // A relayout keeps where the reader slid each box, within its new
        // reach.
        block.wideOffsets.resize(block.wideBoxes.size());
        for (qsizetype i = 0; i < block.wideBoxes.size(); ++i)
            block.wideOffsets[i] = std::clamp(block.wideOffsets[i], qreal(0), block.wideBoxes[i].maxOffset());
    }
    // Whole pixels, so that the scroll bar's whole-pixel value can keep the
    // reader's place exactly when a page is revealed above.
    block.height = std::ceil(block.box.height()) + Geometry::kBubbleBelow;
}

// Rebuilds the slots from the document's first built item to the newest message, then drops blocks
// no longer in use. Unchanged blocks are neither parsed nor measured again at the same width, so
// the work left is mostly adding up heights.
void ThreadView::relayout()
{
    // At least 120 px, so that a view not sized yet still gives a positive width to measure with.
    const qreal columnWidth = qMax<qreal>(120, viewport()->width() - 2 * Geometry::kSidePadding);
    m_laidOutWidth = columnWidth;
    m_slots.clear();
    QSet<QString> built;
    // Equal to start unless a page is staged; then it is lower, and the items in between are
    // measured off stage so that revealing them needs no layout work.
    const int first = m_document->firstBuilt();
    const int start = m_document->start();
    m_slotsFirst = first;
    m_slotsStart = start;
    qreal y = Geometry::kTopPadding;
    for (int i = first; i < m_messages.size(); ++i) {
        Block &block = blockFor(m_messages.at(i));
        measure(block, columnWidth);
        built.insert(block.key);
        const bool offstage = i < start;
        // Off-stage items are laid out but take no room.
        m_slots.push_back(Slot{m_blocks.value(block.key), offstage ? 0 : y, offstage});
        if (!offstage)
            y += block.height;
    }
    // Frees the documents of messages that were deleted or stand above the built window. Lookups
    // by key such as documentFor and itemKind find nothing for those.
    for (auto it = m_blocks.begin(); it != m_blocks.end();) {
        if (!built.contains(it.key()))
            it = m_blocks.erase(it);
        else
            ++it;
    }
    finishLayout(y);
}

// Measures the changed and appended messages alone and moves what stands below the first of them.
// The index i of a message and its slot differ by the window's first item, which the check below
// makes sure of.
void ThreadView::relayoutChanged(const QList<int> &changed, int appendedFrom)
{
    const qreal columnWidth = qMax<qreal>(120, viewport()->width() - 2 * Geometry::kSidePadding);
    const int first = m_document->firstBuilt();
    const int start = m_document->start();
    // Slots can be patched only if width and window are as last laid out and the slots cover the
    // list as it was before appending. For example, a window from 20 with 30 slots fits an old
    // list of 50 messages; anything else gets the full relayout.
    if (columnWidth != m_laidOutWidth || first != m_slotsFirst || start != m_slotsStart
        || size_t(m_slotsFirst) + m_slots.size() != size_t(appendedFrom < 0 ? m_messages.size() : appendedFrom)) {
        relayout();
        return;
    }
    // The first slot whose height may differ; the ones before keep their
    // places.
    size_t from = m_slots.size();
    for (const int index : changed) {
        // Above the built window there is no slot to update; the document already has the new line
        // estimate.
        if (index < first)
            continue;
        const size_t slot = size_t(index - first);
        Block &block = blockFor(m_messages.at(index));
        measure(block, columnWidth);
        // blockFor may have put a new block in the map, and the slot would otherwise go on drawing
        // the old one.
        m_slots[slot].block = m_blocks.value(block.key);
        from = std::min(from, slot);
    }
    if (appendedFrom >= 0) {
        from = std::min(from, m_slots.size());
        for (int i = appendedFrom; i < m_messages.size(); ++i) {
            Block &block = blockFor(m_messages.at(i));
            measure(block, columnWidth);
            m_slots.push_back(Slot{m_blocks.value(block.key), 0, i < start});
        }
    }
    // Items below the top of the earliest change move by what it grew.
    qreal y = Geometry::kTopPadding;
    // Finds the nearest shown item before the change; off-stage ones have no place of their own.
    // If it starts at 200 and is 50 high, the next goes to 250. With none before it, the layout
    // starts at the top padding.
    for (size_t i = from; i-- > 0;) {
        if (!m_slots[i].offstage) {
            y = m_slots[i].top + m_slots[i].block->height;
            break;
        }
    }
    for (size_t i = from; i < m_slots.size(); ++i) {
        Slot &slot = m_slots[i];
        if (slot.offstage)
            continue;
        slot.top = y;
        y += slot.block->height;
    }
    finishLayout(y);
}

// Common end of both layouts: stores the content height, fits the scroll range to it and asks for
// a repaint. The signal comes last, so that its receivers see the new range.
void ThreadView::finishLayout(qreal bottom)
{
    // The centre column's thinking indicator stands below the thread while
    // the agent works: the thread keeps no room of its own for it.
    const qreal y = bottom + Geometry::kBottomPadding;
    m_contentHeight = y;
    // Passes the distance kept since the last scroll, which holds the same messages in place when
    // something was added above.
    applyScrollRange(m_offsetFromNewest);
    viewport()->update();
    Q_EMIT laidOut();
}

// Sets the scroll range for the content and puts the view keepOffset from the newest end. With
// 1500 px of content in a view of 600, the maximum is 900 and an offset of 100 gives the value
// 800. If 300 px appear above, the value becomes 1100 and the same messages stay in view.
void ThreadView::applyScrollRange(qreal keepOffset)
{
    QScrollBar *bar = verticalScrollBar();
    const int maximum = qMax(0, qCeil(m_contentHeight - viewport()->height()));
    // Changing the range or value calls scrollContentsBy at once. The flag keeps that from
    // counting as the reader's scroll, which could mark the thread as scrolled away or load
    // history.
    m_programmaticScroll = true;
    bar->setPageStep(qMax(1, viewport()->height()));
    bar->setRange(0, maximum);
    bar->setValue(qRound(ThreadScrollGeometry::valueForOffset(maximum, keepOffset)));
    m_programmaticScroll = false;
    // Read back because the value was rounded and bounded: an offset of 1000 asked for with a
    // maximum of 900 is kept as 900.
    m_offsetFromNewest = scrollGeometry().offset();
}

// Repaints the viewport instead of shifting its pixels, as things like the spinner do not move
// with the content. A scroll the program did not make also updates the kept distance and the
// scrolled-away state.
void ThreadView::scrollContentsBy(int, int)
{
    viewport()->update();
    const ThreadScrollGeometry geometry = scrollGeometry();
    if (m_programmaticScroll)
        return;
    m_offsetFromNewest = geometry.offset();
    onUserScroll();
}

// Reached for the wheel, the keys and the scroll bar alike. It tells the document how near the
// oldest end the reader is, which may start the loading of an older page.
void ThreadView::onUserScroll()
{
    const ThreadScrollGeometry geometry = scrollGeometry();
    m_scrolledAway = threadScrolledAwayAfterUserScroll(geometry);
    m_document->handleScroll(geometry.distanceFromOldestEnd());
}

void ThreadView::wheelEvent(QWheelEvent *event)
{
    // Sideways (a tilt, a touchpad's sideways swipe, or the wheel with
    // Shift) over a wide box slides that box.
    const QPoint pixels = event->pixelDelta();
    const QPoint angle = event->angleDelta();
    // A touchpad gives pixels, which are used as they are. A wheel gives 120 units a notch, so one
    // notch slides 48 px and half a notch 24.
    qreal sideways = !pixels.isNull() ? pixels.x() : angle.x() / 120.0 * kWideBoxWheelStep;
    if (sideways == 0 && event->modifiers().testFlag(Qt::ShiftModifier))
        sideways = !pixels.isNull() ? pixels.y() : angle.y() / 120.0 * kWideBoxWheelStep;
    if (sideways != 0) {
        // The offset moves against the delta, as the content follows the gesture. Over a wide box
        // the event is used up even at the end of its reach, so the thread does not jump;
        // elsewhere it goes on to the thread.
        if (const auto hit = wideBoxAt(event->position())) {
            slideWideBox(*hit->block, hit->box, hit->block->wideOffsets.value(hit->box) - sideways);
            event->accept();
            return;
        }
    }
    // Set while the base class handles the event, because the policy for following new output must
    // not act during a scroll.
    m_userScrolling = true;
    const int before = verticalScrollBar()->value();
    QAbstractScrollArea::wheelEvent(event);
    m_userScrolling = false;
    // A thread shorter than its view, or already at the top, still asks for
    // older history when the reader scrolls up.
    if (verticalScrollBar()->value() == before && event->angleDelta().y() > 0)
        m_document->handleScroll(scrollGeometry().distanceFromOldestEnd());
}

// Describes the place by the key of the oldest shown message and the distance from the newest end.
// Unlike an index or a scroll value, these still hold when older messages are added. The key stays
// unset for an empty list.
ThreadReadingPlace ThreadView::readingPlace() const
{
    ThreadReadingPlace place;
    const QList<ChatDocumentItem> &items = m_document->items();
    if (m_document->start() >= 0 && m_document->start() < items.size())
        place.startKey = items[m_document->start()].key;
    place.offsetFromNewest = m_offsetFromNewest;
    place.scrolledAway = m_scrolledAway;
    return place;
}

// Brings back a place from readingPlace. The window is anchored first: with fewer messages shown
// the content could be too short for the stored distance, and the relayout would cut it down.
void ThreadView::restoreReadingPlace(const ThreadReadingPlace &place)
{
    m_document->anchorAt(place.startKey);
    // Assigned after the anchoring, since a relayout caused by that would store a distance of its
    // own here.
    m_offsetFromNewest = place.offsetFromNewest;
    m_scrolledAway = place.scrolledAway;
    relayout();
}

// A forced call also forgets that the reader scrolled away, so later output is followed again. An
// unforced one leaves the decision to the policy.
void ThreadView::followLatest(bool force)
{
    if (force)
        m_scrolledAway = false;
    scheduleFollow(force);
}

// Hands over lookups instead of values, because they are asked after the next frame, when the
// position may have changed or the view may be gone. The QPointer turns null in that case and each
// lookup then answers as if there were nothing to follow.
void ThreadView::scheduleFollow(bool force)
{
    ThreadAutoScrollCoordinator::Lookups lookups;
    QPointer<ThreadView> self(this);
    lookups.geometry = [self]() -> std::optional<ThreadScrollGeometry> {
        // Before the first layout the scroll bar has no range that means anything, so no position
        // is given.
        if (!self || self->m_laidOutWidth < 0)
            return std::nullopt;
        return self->scrollGeometry();
    };
    lookups.isActive = [self] { return bool(self); };
    lookups.loadingOlder = [self] { return self && self->m_source.loadingOlder(); };
    lookups.scrolledAway = [self] { return self && self->m_scrolledAway; };
    lookups.scrolling = [self] { return self && self->m_userScrolling; };
    // An offset of 0 from the newest end is the bottom. It goes through applyScrollRange, so the
    // jump does not count as a scroll by the reader.
    lookups.jumpToLatest = [self] {
        if (self)
            self->applyScrollRange(0);
    };
    m_follow->schedule(m_source.sessionId(), force, std::move(lookups));
}

// Completes after the view was next drawn, or after a short delay while it cannot be drawn. The
// copy put in the list shares its state with the local one, so completing that copy resumes this
// coroutine.
QCoro::Task<void> ThreadView::nextFrame()
{
    const Completer<void> frame;
    m_frameWaiters.push_back(frame);
    const QWindow *window = this->window() ? this->window()->windowHandle() : nullptr;
    // A visible widget is painted only while its window is exposed, so both are asked before
    // relying on a paint. The update request then makes sure one comes even if nothing else has
    // changed.
    const bool onScreen = viewport()->isVisible() && window && window->isExposed();
    if (onScreen) {
        viewport()->update();
    } else if (!m_frameFallback.isActive()) {
        QPointer<ThreadView> self(this);
        // One timer serves the waiters that gather before it fires; the check above keeps a second
        // from being started.
        m_frameFallback = m_clock.singleShot(kHiddenFrameInterval, [self] {
            if (self)
                self->releaseFrames();
        });
    }
    co_await frame;
}

// The list is moved out before completing, since a resumed waiter may call nextFrame at once. Its
// new entry then waits for the following frame instead of changing the list under the loop.
void ThreadView::releaseFrames()
{
    auto waiting = std::move(m_frameWaiters);
    // A moved-from container is valid but its content is unspecified, so it is emptied explicitly.
    m_frameWaiters.clear();
    // Leaves the timer inactive, which lets the next wait in a hidden view start a new one.
    m_frameFallback.cancel();
    for (const Completer<void> &frame : waiting)
        frame.complete();
}

// Sees each event of the viewport, paint included. The waiters are released through the event
// queue after the paint, so a relayout they start cannot replace the slots while these are being
// drawn.
bool ThreadView::viewportEvent(QEvent *event)
{
    const bool handled = QAbstractScrollArea::viewportEvent(event);
    if (event->type() == QEvent::Paint && !m_frameWaiters.empty())
        QMetaObject::invokeMethod(this, [this] { releaseFrames(); }, Qt::QueuedConnection);
    return handled;
}

void ThreadView::watchStagedPage()
{
    if (!m_document->stagedStart())
        return;
    const quint64 generation = m_document->stageGeneration();
    // The redraw hook can run several times for one staged page; the remembered generation lets a
    // single wait start for it.
    if (generation == m_readyGeneration)
        return;
    m_readyGeneration = generation;
    // The staged page was laid out by the relayout just done; it is revealed
    // after the frame that drew the view with it in place off stage.
    (void)revealStagedPageAfterFrame(generation);
}

// Waits for one frame and reports the page as ready. The generation goes along, so the document
// can tell a report about an earlier page from one about the page now staged.
QCoro::Task<void> ThreadView::revealStagedPageAfterFrame(quint64 generation)
{
    // Taken before the wait, as the member it comes from may no longer exist afterwards.
    const LifetimeToken alive = m_lifetime->token();
    co_await nextFrame();
    if (alive)
        m_document->handleStagedPageReady(generation);
}

// A new width makes measure compute the blocks again. If only the height changed, their geometry
// is kept, and just the scroll range and the places are redone.
void ThreadView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    relayout();
}

// --- painting ---

void ThreadView::paintEvent(QPaintEvent *)
{
    QPainter painter(viewport());
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(viewport()->rect(), m_theme.pageBackground);
    const qreal scroll = verticalScrollBar()->value();
    const qreal inset = shortThreadInset();
    const qreal left = Geometry::kSidePadding;
    const QRectF visible = viewport()->rect();
    for (const Slot &slot : m_slots) {
        if (slot.offstage || slot.block->height <= 0)
            continue;
        // From content to viewport coordinates: an item at 500 with the bar at 450 is drawn at 50.
        // The inset is above zero only when the content is shorter than the view, and then the bar
        // stands at 0.
        const QRectF rect(left, slot.top - scroll + inset, m_laidOutWidth, slot.block->height);
        // Items wholly outside the view are skipped, so the cost of drawing follows what is in
        // sight and not the length of the thread.
        if (rect.bottom() < visible.top() || rect.top() > visible.bottom())
            continue;
        paintBlock(painter, *slot.block, rect);
        paintPendingNote(painter, *slot.block, rect);
    }
    // The arc stands for a page being fetched, prepared or committed, and is drawn last so that it
    // lies over the messages.
    if (m_document->phase() != HistoryPagePhase::idle) {
        const QRectF spinner(visible.center().x() - kSpinnerSize / 2, 8, kSpinnerSize, kSpinnerSize);
        painter.setPen(QPen(m_theme.colors.primary, 2));
        painter.setBrush(Qt::NoBrush);
        // Qt counts angles in sixteenths of a degree, anticlockwise from three o'clock: the arc
        // starts at the top and covers three quarters of a circle.
        painter.drawArc(spinner, 90 * 16, 270 * 16);
    }
}

void ThreadView::paintPendingNote(QPainter &painter, const Block &block, const QRectF &rect)
{
    if (block.pendingNote.isEmpty() || block.pendingNoteRect.isEmpty())
        return;
    const QRectF note = block.pendingNoteRect.translated(rect.topLeft());
    painter.save();
    painter.setPen(QPen(m_theme.colors.error, 1.2));
    painter.setBrush(Qt::NoBrush);
    // A small clock: the message waits.
    const qreal size = kPendingNoteIconSpace - 5;
    // Moved in by half a pixel so that the pen's stroke stays inside the note, and centred on the
    // height of the text.
    const QRectF dial(note.left() + 0.5, note.center().y() - size / 2, size, size);
    painter.drawEllipse(dial);
    // With a dial of 11 px, this hand reaches 3.3 px up and the next 2.75 px to the right.
    painter.drawLine(dial.center(), dial.center() - QPointF(0, size * 0.3));
    painter.drawLine(dial.center(), dial.center() + QPointF(size * 0.25, 0));
    painter.setFont(threadFontWithPixels(m_theme.chatFontFamilies, kPendingNoteTextSize));
    painter.drawText(note.adjusted(kPendingNoteIconSpace, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, block.pendingNote);
    painter.restore();
}

// Also empty for a message outside the built window, which has no block to ask.
QString ThreadView::pendingNote(const QString &key) const
{
    const auto found = m_blocks.constFind(key);
    return found == m_blocks.cend() ? QString() : (*found)->pendingNote;
}

void ThreadView::paintBlock(QPainter &painter, const Block &block, const QRectF &rect)
{
    const QPointF origin = rect.topLeft();
    const bool fromUser = block.message.isFromUser();
    // Draws the document at a viewport point with its selection. The selection is computed for
    // each drawing from the two stored ends, so blocks hold no selection state that a rebuild
    // could lose.
    const auto paintText = [&](const QPointF &at, const QColor &colour) {
        if (!block.document)
            return;
        painter.save();
        painter.translate(at);
        QAbstractTextDocumentLayout::PaintContext context;
        context.palette.setColor(QPalette::Text, colour);
        if (const auto range = selectionRangeIn(block.key, m_indexByKey.value(block.key, -1))) {
            QAbstractTextDocumentLayout::Selection selection;
            selection.cursor = QTextCursor(block.document.get());
            selection.cursor.setPosition(range->first);
            selection.cursor.setPosition(range->second, QTextCursor::KeepAnchor);
            selection.format.setBackground(threadMix(m_theme.colors.surface, m_theme.colors.primary, 0.25));
            context.selections.append(selection);
        }
        if (block.wideBoxes.isEmpty()) {
            // A long text draws only the lines in sight.
            context.clip = QRectF(viewport()->rect()).translated(-at);
            block.document->documentLayout()->draw(&painter, context);
            painter.restore();
            return;
        }
        // Everything but the wide boxes where it lies; each wide box with
        // its part of the document slid by its offset, and its bar below it.
        // Both are drawn through layers of their own size: the layout draws
        // a frame's overflowing lines past a painter's clip.
        const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1;
        // Renders a part of the document into an image of its own, in device pixels so that text
        // stays sharp: 300 by 100 becomes 600 by 200 at a ratio of 2. The source is given in
        // document coordinates, and slide moves the content to the left under it.
        const auto layer = [&](const QRectF &source, qreal slide) {
            // At least one pixel each way, because a painter cannot be opened on a null image.
            QImage image((source.size() * ratio).toSize().expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(ratio);
            image.fill(Qt::transparent);
            QPainter into(&image);
            into.setRenderHints(painter.renderHints());
            // Puts the wanted part at the image's corner: with the source's left at 12 and a slide
            // of 48, document x 60 lands at image x 0.
            into.translate(-source.left() - slide, -source.top());
            QAbstractTextDocumentLayout::PaintContext part = context;
            part.clip = source.translated(slide, 0);
            block.document->documentLayout()->draw(&into, part);
            // Ended explicitly, as the image must not be handed out while a painter is still
            // active on it.
            into.end();
            return image;
        };
        // The bubble in document coordinates, padding included, since the painter has already been
        // moved to the text's origin.
        const QRectF bubble = block.box.translated(-block.textOrigin);
        QPainterPath outside;
        outside.addRect(bubble);
        for (const ThreadWideBox &wide : block.wideBoxes) {
            // To the bubble's edge: what overflows the box shows only in it.
            QPainterPath inside;
            inside.addRect(wide.frame.adjusted(0, -1, bubble.width(), 1));
            outside = outside.subtracted(inside);
        }
        painter.save();
        // Keeps the unslid picture out of the wide boxes, where it would show through beneath the
        // slid one. The restore after it lifts the clip, so that the boxes themselves can be
        // drawn.
        painter.setClipPath(outside, Qt::IntersectClip);
        painter.drawImage(bubble.topLeft(), layer(bubble, 0));
        painter.restore();
        for (qsizetype i = 0; i < block.wideBoxes.size(); ++i) {
            const ThreadWideBox &wide = block.wideBoxes[i];
            const qreal offset = block.wideOffsets.value(i);
            if (wide.kind == ThreadWideBox::Kind::codeBlock) {
                // The frame as wide as the room; the layout widened its own.
                painter.setPen(QPen(m_style.border, 1));
                painter.setBrush(m_style.codeBackground);
                painter.drawRect(wide.frame.adjusted(0.5, 0.5, -0.5, -0.5));
            }
            painter.drawImage(wide.rect.topLeft(), layer(wide.rect, offset));
            painter.setPen(Qt::NoPen);
            painter.setBrush(threadMix(m_theme.colors.surface, m_theme.colors.outlineVariant, 0.5));
            painter.drawRoundedRect(wide.barRect(), 2, 2);
            painter.setBrush(m_theme.colors.outline);
            painter.drawRoundedRect(wide.thumbRect(offset), 2, 2);
        }
        painter.restore();
    };

    switch (block.kind) {
    case ThreadItemKind::activity: {
        if (block.empty)
            return;
        const QColor accent = block.error ? m_theme.colors.error : m_theme.colors.outline;
        const QColor ink = block.error ? m_theme.colors.error : m_theme.mutedText;
        painter.fillRect(QRectF(origin, QSizeF(kActivityRuleWidth, block.box.height())), accent);
        painter.setFont(threadFontWithPixels(m_theme.chatFontFamilies, kActivityLabelSize, QFont::DemiBold));
        painter.setPen(ink);
        const QFontMetricsF label(painter.font());
        painter.drawText(QPointF(origin.x() + block.textOrigin.x(), origin.y() + label.ascent()), block.label);
        paintText(origin + block.textOrigin, block.error ? m_theme.colors.error : m_theme.colors.onSurface);
        return;
    }
    case ThreadItemKind::file:
    case ThreadItemKind::inlineImage: {
        const QRectF box = block.box.translated(origin);
        // The caption comes before the box because the image branch below returns early.
        if (block.document)
            paintText(origin + block.textOrigin, m_theme.colors.onSurface);
        // Without a service that paints pictures, an image is drawn like a tile with its name, but
        // without the button and size a file has.
        if (block.kind == ThreadItemKind::inlineImage && m_services.paintImage) {
            m_services.paintImage(painter, block.message, box);
            return;
        }
        painter.setPen(QPen(m_theme.colors.outlineVariant, 1));
        painter.setBrush(m_theme.colors.surface);
        painter.drawPath(threadBubblePath(box, fromUser));
        const QString name = block.message.fileName.trimmed().isEmpty() ? QStringLiteral("kelvra-file")
                                                                        : block.message.fileName.trimmed();
        const QRectF icon(box.left() + 14, box.center().y() - kFileIconSize / 2, kFileIconSize, kFileIconSize);
        painter.drawPixmap(icon.toRect(), toviraGlyphPixmap(QStringLiteral("file"), int(kFileIconSize), m_theme.mutedText,
                                                            painter.device()->devicePixelRatioF()));
        // 48 px: a margin of 14, the icon's 24 and a gap of 10.
        const qreal textLeft = 14 + kFileIconSize + 10;
        painter.setPen(m_theme.colors.onSurface);
        painter.setFont(threadFontWithPixels(m_theme.chatFontFamilies, 14, QFont::DemiBold));
        // Leaves out the button's width on the right and 28 px at the bottom for the size. The
        // name is shortened to about two lines' worth of text, twice the width of this rectangle,
        // and then wrapped into it.
        const QRectF nameRect = box.adjusted(textLeft, 10, -kFileButtonWidth, -28);
        painter.drawText(nameRect, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                         QFontMetricsF(painter.font()).elidedText(name, Qt::ElideMiddle, nameRect.width() * 2));
        if (block.kind == ThreadItemKind::file) {
            const QRectF button(box.right() - kFileButtonWidth, box.top(), kFileButtonWidth, box.height());
            painter.drawPixmap(QRectF(button.center() - QPointF(9, 9), QSizeF(18, 18)).toRect(),
                               toviraGlyphPixmap(QStringLiteral("download"), 18, m_theme.mutedText,
                                                 painter.device()->devicePixelRatioF()));
        }
        if (block.message.fileSize > 0 && block.kind == ThreadItemKind::file) {
            painter.setPen(m_theme.mutedText);
            painter.setFont(threadFontWithPixels(m_theme.fontFamilies, 12));
            painter.drawText(box.adjusted(textLeft, 0, -14, -10), Qt::AlignLeft | Qt::AlignBottom,
                             formatAttachmentSize(block.message.fileSize));
        }
        return;
    }
    default:
        break;
    }
    const QRectF box = block.box.translated(origin);
    const QColor fill = fromUser ? threadMix(m_theme.colors.surface, m_theme.colors.primary, 0.12)
                                 : m_theme.colors.surface;
    // A received message has an outline, while the user's own is set off by its tinted fill.
    painter.setPen(fromUser ? Qt::NoPen : QPen(m_theme.colors.outlineVariant, 1));
    painter.setBrush(fill);
    // Half a pixel inwards, so that the 1 px outline falls on whole pixels and is not cut at the
    // item's edge.
    painter.drawPath(threadBubblePath(box.adjusted(0.5, 0.5, -0.5, -0.5), fromUser));
    paintText(origin + block.textOrigin, m_theme.colors.onSurface);
}

// --- geometry queries ---

QStringList ThreadView::builtKeys() const
{
    // Oldest first, with the off-stage items of a staged page included.
    QStringList keys;
    for (const Slot &slot : m_slots)
        keys << slot.block->key;
    return keys;
}

// In content coordinates, without the scroll position and the inset of a short thread; boxOnScreen
// is the one that answers in viewport coordinates. Off-stage items have no place and give nothing.
std::optional<QRectF> ThreadView::itemRect(const QString &key) const
{
    for (const Slot &slot : m_slots) {
        if (slot.block->key == key && !slot.offstage)
            return QRectF(Geometry::kSidePadding, slot.top, m_laidOutWidth, slot.block->height);
    }
    return std::nullopt;
}

std::optional<ThreadItemKind> ThreadView::itemKind(const QString &key) const
{
    const auto found = m_blocks.constFind(key);
    if (found == m_blocks.cend())
        return std::nullopt;
    return found.value()->kind;
}

std::optional<QRectF> ThreadView::boxOnScreen(const QString &key) const
{
    const qreal inset = shortThreadInset();
    for (const Slot &slot : m_slots) {
        if (slot.block->key == key && !slot.offstage)
            return slot.block->box.translated(Geometry::kSidePadding, slot.top + inset - verticalScrollBar()->value());
    }
    return std::nullopt;
}

// The block still owns the document. The pointer is good only until the block is rebuilt or
// dropped, so it must not be kept across a refresh.
const QTextDocument *ThreadView::documentFor(const QString &key) const
{
    const auto found = m_blocks.constFind(key);
    return found == m_blocks.cend() ? nullptr : found.value()->document.get();
}

QStringList ThreadView::imageTexts(const QString &key) const
{
    const auto found = m_blocks.constFind(key);
    if (found == m_blocks.cend() || found.value()->kind != ThreadItemKind::inlineImage || !m_services.imageTexts)
        return {};
    return m_services.imageTexts(found.value()->message);
}

QList<ThreadWideBox> ThreadView::wideBoxes(const QString &key) const
{
    const auto found = m_blocks.constFind(key);
    return found == m_blocks.cend() ? QList<ThreadWideBox>() : found.value()->wideBoxes;
}

// An unknown key and a box number out of range both give 0, the unslid position.
qreal ThreadView::wideBoxOffset(const QString &key, int box) const
{
    const auto found = m_blocks.constFind(key);
    return found == m_blocks.cend() ? 0 : found.value()->wideOffsets.value(box);
}

// The empty room above a thread that does not fill its view, which puts the messages at the
// bottom: 200 px of content in a view of 600 starts at 400. Drawing and hit testing must both
// apply it, or clicks would miss what is shown.
qreal ThreadView::shortThreadInset() const
{
    return qMax<qreal>(0, viewport()->height() - m_contentHeight);
}

// The reverse of the shift paintEvent makes: at an inset of 400 and no scroll, viewport y 450 is
// content y 50.
qreal ThreadView::contentYAt(qreal viewportY) const
{
    return viewportY + verticalScrollBar()->value() - shortThreadInset();
}

// Finds the wide box, or its bar, under a viewport point. The point returned is in document
// coordinates without the slide, which is what thumb positions are measured in. The block pointer
// is meant for immediate use, as a later rebuild may free it.
std::optional<ThreadView::WideBoxHit> ThreadView::wideBoxAt(const QPointF &viewportPoint) const
{
    const qreal y = contentYAt(viewportPoint.y());
    for (const Slot &slot : m_slots) {
        if (slot.offstage || slot.block->wideBoxes.isEmpty())
            continue;
        if (y < slot.top || y >= slot.top + slot.block->height)
            continue;
        const QPointF local = QPointF(viewportPoint.x() - Geometry::kSidePadding, y - slot.top) - slot.block->textOrigin;
        for (qsizetype i = 0; i < slot.block->wideBoxes.size(); ++i) {
            const ThreadWideBox &wide = slot.block->wideBoxes[i];
            // The bar is a little easier to catch than it is thick.
            const bool onBar = wide.barRect().adjusted(0, -2, 0, 3).contains(local);
            if (onBar || wide.rect.contains(local))
                return WideBoxHit{slot.block.get(), int(i), local, onBar};
        }
    }
    return std::nullopt;
}

// Bounds the offset to the box's reach and repaints if it changed. Nothing is laid out again,
// because the slide is applied when drawing.
void ThreadView::slideWideBox(Block &block, int box, qreal offset)
{
    if (box < 0 || box >= block.wideBoxes.size())
        return;
    const qreal slid = std::clamp(offset, qreal(0), block.wideBoxes[box].maxOffset());
    if (block.wideOffsets[box] == slid)
        return;
    block.wideOffsets[box] = slid;
    viewport()->update();
}

// --- selection ---

std::optional<std::pair<QString, QRectF>> ThreadView::itemAt(const QPointF &viewportPoint) const
{
    // Tests against the bubble, tile or picture and not the full width of the item. The test runs
    // in content coordinates, and the rectangle found is moved to viewport coordinates for the
    // caller.
    const qreal inset = shortThreadInset();
    const qreal y = contentYAt(viewportPoint.y());
    for (const Slot &slot : m_slots) {
        if (slot.offstage)
            continue;
        const QRectF box = slot.block->box.translated(Geometry::kSidePadding, slot.top);
        if (box.contains(QPointF(viewportPoint.x(), y)))
            return std::make_pair(slot.block->key, box.translated(0, inset - verticalScrollBar()->value()));
    }
    return std::nullopt;
}

// Gives the text position nearest to the point, even beside or between items, so that a selection
// can be dragged through blank space. It finds nothing only when no shown item has text. The
// anchor is written only when an item is found.
std::optional<ThreadSelectionEnd> ThreadView::hitTest(const QPointF &viewportPoint, QString *anchor) const
{
    if (m_slots.empty())
        return std::nullopt;
    const qreal y = contentYAt(viewportPoint.y());
    const Slot *hit = nullptr;
    for (const Slot &slot : m_slots) {
        if (slot.offstage || !slot.block->document)
            continue;
        // Takes the first item with text at once, for points above it, and then each one that
        // starts at or above the point. Over a picture without caption the result is the text item
        // before it.
        if (!hit || y >= slot.top)
            hit = &slot;
        if (y < slot.top + slot.block->height)
            break;
    }
    if (!hit)
        return std::nullopt;
    const Block &block = *hit->block;
    QPointF local = QPointF(viewportPoint.x() - Geometry::kSidePadding, y - hit->top) - block.textOrigin;
    // Inside a slid box the point lies over the content slid under it.
    for (qsizetype i = 0; i < block.wideBoxes.size(); ++i) {
        if (block.wideBoxes[i].rect.contains(local)) {
            local.rx() += block.wideOffsets.value(i);
            break;
        }
    }
    if (anchor)
        *anchor = block.document->documentLayout()->anchorAt(local);
    // The fuzzy hit finds the nearest character for a point off the text; a result of -1 becomes
    // 0.
    const int position = block.document->documentLayout()->hitTest(local, Qt::FuzzyHit);
    return ThreadSelectionEnd{block.key, qMax(0, position)};
}

// The ends are message keys with text positions, so a selection survives a relayout and items
// added above. The two ends are set and cleared together, which mouseMoveEvent relies on.
void ThreadView::setSelection(const ThreadSelectionEnd &anchor, const ThreadSelectionEnd &focus)
{
    m_selectionAnchor = anchor;
    m_selectionFocus = focus;
    viewport()->update();
}

void ThreadView::clearSelection()
{
    m_selectionAnchor.reset();
    m_selectionFocus.reset();
    viewport()->update();
}

// The part of one item that the selection covers, worked out from where the ends stand in the
// present list. Dragging from position 7 of item 4 up to position 3 of item 2 covers item 2 from
// 3, all of item 3, and item 4 up to 7.
std::optional<std::pair<int, int>> ThreadView::selectionRangeIn(const QString &key, int index) const
{
    if (!m_selectionAnchor || !m_selectionFocus || index < 0)
        return std::nullopt;
    const int anchorIndex = m_indexByKey.value(m_selectionAnchor->key, -1);
    const int focusIndex = m_indexByKey.value(m_selectionFocus->key, -1);
    // If the message of either end has left the list, nothing counts as selected.
    if (anchorIndex < 0 || focusIndex < 0)
        return std::nullopt;
    ThreadSelectionEnd from = *m_selectionAnchor;
    ThreadSelectionEnd to = *m_selectionFocus;
    int fromIndex = anchorIndex;
    int toIndex = focusIndex;
    // Puts the ends in reading order, as the reader may have dragged upwards or, within one item,
    // backwards.
    if (fromIndex > toIndex || (fromIndex == toIndex && from.position > to.position)) {
        std::swap(from, to);
        std::swap(fromIndex, toIndex);
    }
    if (index < fromIndex || index > toIndex)
        return std::nullopt;
    const auto found = m_blocks.constFind(key);
    if (found == m_blocks.cend() || !found.value()->document)
        return std::nullopt;
    // The character count includes the separator that ends the last block: \"Hello\" counts 6, and
    // 5 is its last valid position. The stored positions are bounded by this, since the text may
    // have become shorter after they were set.
    const int end = found.value()->document->characterCount() - 1;
    const int start = index == fromIndex ? qBound(0, from.position, end) : 0;
    const int stop = index == toIndex ? qBound(0, to.position, end) : end;
    if (start >= stop)
        return std::nullopt;
    return std::make_pair(start, stop);
}

// Collects the selected part of each shown item in reading order, with a blank line between items.
// Items without text are passed over.
QString ThreadView::selectedText() const
{
    QStringList parts;
    for (const Slot &slot : m_slots) {
        if (slot.offstage || !slot.block->document)
            continue;
        const auto range = selectionRangeIn(slot.block->key, m_indexByKey.value(slot.block->key, -1));
        if (!range)
            continue;
        parts << toviraRichMarkdownPlainText(*slot.block->document, range->first, range->second);
    }
    return parts.join(QStringLiteral("\n\n"));
}

// With nothing selected the clipboard keeps what it had.
void ThreadView::copySelection() const
{
    const QString text = selectedText();
    if (!text.isEmpty())
        QGuiApplication::clipboard()->setText(text);
}

// --- input ---

void ThreadView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    m_pressedTile.clear();
    // The order of the tests decides who gets the press: the bar of a wide box, then a file or
    // image, then text. A press on the bar also brings the thumb to the pointer at once.
    if (const auto hit = wideBoxAt(event->position()); hit && hit->onBar) {
        m_draggedBoxKey = hit->block->key;
        m_draggedBox = hit->box;
        slideWideBox(*hit->block, hit->box, hit->block->wideBoxes[hit->box].offsetForThumbAt(hit->local.x()));
        return;
    }
    if (const auto item = itemAt(event->position())) {
        const int index = m_indexByKey.value(item->first, -1);
        const ThreadItemKind kind = index >= 0 ? threadItemKindOf(m_messages.at(index)) : ThreadItemKind::activity;
        if (kind == ThreadItemKind::file || (kind == ThreadItemKind::inlineImage && m_services.openImage)) {
            // A tile acts on release over the same tile, so the press can still be taken back by
            // moving away.
            m_pressedTile = item->first;
            return;
        }
    }
    QString anchor;
    const auto end = hitTest(event->position(), &anchor);
    // Whether this is a click on a link or the start of a selection is open until release;
    // mouseMoveEvent clears it once the pointer reaches another text position.
    m_pressedAnchor = anchor;
    if (!end) {
        clearSelection();
        return;
    }
    // Starts with both ends at the same place, which selects nothing until the pointer moves.
    m_selecting = true;
    setSelection(*end, *end);
}

void ThreadView::mouseMoveEvent(QMouseEvent *event)
{
    if (m_draggedBox >= 0) {
        // Looked up by key on each move, because a refresh during the drag may have replaced the
        // block. The height of the pointer is ignored, so the drag goes on after it leaves the
        // thin bar.
        const auto found = m_blocks.constFind(m_draggedBoxKey);
        const std::optional<QRectF> item = itemRect(m_draggedBoxKey);
        if (found != m_blocks.cend() && item) {
            Block &block = *found.value();
            const qreal x = event->position().x() - Geometry::kSidePadding - block.textOrigin.x();
            if (m_draggedBox < block.wideBoxes.size())
                slideWideBox(block, m_draggedBox, block.wideBoxes[m_draggedBox].offsetForThumbAt(x));
        }
        return;
    }
    QString anchor;
    const auto end = hitTest(event->position(), &anchor);
    viewport()->setCursor(anchor.isEmpty() ? Qt::IBeamCursor : Qt::PointingHandCursor);
    if (!m_selecting || !end || !m_selectionAnchor)
        return;
    // Reading the focus without a test holds because it is set whenever the anchor is.
    if (*end != *m_selectionFocus)
        m_pressedAnchor.clear();
    setSelection(*m_selectionAnchor, *end);
}

void ThreadView::mouseReleaseEvent(QMouseEvent *event)
{
    m_selecting = false;
    // Ends the drag of a bar without going on to the tile and link handling, so letting go over a
    // link does not open it.
    if (m_draggedBox >= 0) {
        m_draggedBox = -1;
        m_draggedBoxKey.clear();
        return;
    }
    if (!m_pressedTile.isEmpty()) {
        const QString pressed = std::exchange(m_pressedTile, QString());
        const auto item = itemAt(event->position());
        // The press counts only if the left button is released over the tile it began on.
        if (event->button() != Qt::LeftButton || !item || item->first != pressed)
            return;
        // The tile's right end is its download button.
        const int index = m_indexByKey.value(pressed, -1);
        if (index >= 0 && m_services.openImage && threadItemKindOf(m_messages.at(index)) == ThreadItemKind::inlineImage) {
            m_services.openImage(m_messages.at(index), m_messages);
            return;
        }
        // Compared with the right edge in viewport coordinates, as itemAt returns it. With an edge
        // at 500, a release from 460 onwards downloads, and further left it opens the file.
        if (event->position().x() >= item->second.right() - kFileButtonWidth) {
            if (m_services.downloadFile && index >= 0)
                m_services.downloadFile(m_messages.at(index));
            return;
        }
        (void)runFileAction(pressed, ThreadFileAction::open);
        return;
    }
    if (event->button() != Qt::LeftButton || m_pressedAnchor.isEmpty() || !m_selectionAnchor)
        return;
    QString anchor;
    const auto end = hitTest(event->position(), &anchor);
    // The link under the release must have the same target as the one pressed; the pointer may not
    // have slid onto another.
    if (end && anchor == m_pressedAnchor) {
        const QString key = end->key;
        const QString target = m_pressedAnchor;
        QString linkText;
        if (const QTextDocument *document = documentFor(key)) {
            // QTextCursor needs a document that is not const; it is used here for reading only.
            QTextCursor cursor(const_cast<QTextDocument *>(document));
            cursor.setPosition(end->position);
            const QTextBlock textBlock = cursor.block();
            // A link with mixed formatting is split into several fragments, so those of the
            // paragraph with the same target are joined to get its text.
            for (auto it = textBlock.begin(); !it.atEnd(); ++it) {
                const QTextFragment fragment = it.fragment();
                if (fragment.charFormat().anchorHref() == target)
                    linkText += fragment.text();
            }
        }
        clearSelection();
        (void)openLink(key, linkText, target);
    }
    m_pressedAnchor.clear();
}

// Uses the nearest text, so a double click beside a bubble counts for its message too.
void ThreadView::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (const auto end = hitTest(event->position()))
        activateMessage(end->key);
}

void ThreadView::activateMessage(const QString &key)
{
    const int index = m_indexByKey.value(key, -1);
    if (index < 0)
        return;
    const PushMessage &message = m_messages.at(index);
    if (message.canEdit() && m_services.beginEditMessage)
        m_services.beginEditMessage(message);
}

void ThreadView::keyPressEvent(QKeyEvent *event)
{
    if (event->matches(QKeySequence::Copy)) {
        copySelection();
        return;
    }
    // Covers the shown items that have text, from the first one's start to the last one's end.
    // Messages above the shown window are not included.
    if (event->matches(QKeySequence::SelectAll) && !m_slots.empty()) {
        const Slot *first = nullptr;
        const Slot *last = nullptr;
        for (const Slot &slot : m_slots) {
            if (slot.offstage || !slot.block->document)
                continue;
            if (!first)
                first = &slot;
            last = &slot;
        }
        if (first)
            setSelection({first->block->key, 0}, {last->block->key, last->block->document->characterCount() - 1});
        return;
    }
    // Other keys go to the base class, whose scroll keys count as the reader's scroll while this
    // is set.
    m_userScrolling = true;
    QAbstractScrollArea::keyPressEvent(event);
    m_userScrolling = false;
}

// Sorts the link into ignored, external or file, and reports a failure as feedback. The strings
// are taken by value because the coroutine can outlive the caller's copies.
QCoro::Task<void> ThreadView::openLink(QString messageKey, QString linkText, QString target)
{
    // File links are resolved in the session of their message; the source's session stands in when
    // the message is no longer in the list.
    const int index = m_indexByKey.value(messageKey, -1);
    const QString sessionId = index >= 0 ? m_messages.at(index).sessionId : m_source.sessionId();
    const ThreadLinkRoute route = MessageBlock::routeLink(linkText, target, sessionId, m_services.apiBaseUrl);
    const LifetimeToken alive = m_lifetime->token();
    // Copied with the prefix before the wait, since members must not be read afterwards if the
    // view has gone. The report below uses these locals and the token alone.
    const std::function<void(const QString &)> feedback = m_services.showFeedback;
    const QString prefix = m_l10n.text(QStringLiteral("打开链接失败: "));
    std::exception_ptr failure;
    try {
        switch (route.kind) {
        case ThreadLinkRoute::Kind::ignored:
            co_return;
        case ThreadLinkRoute::Kind::external:
            launchExternalLink(route.url.toString(), m_services.openExternalUrl);
            co_return;
        case ThreadLinkRoute::Kind::localFile:
        case ThreadLinkRoute::Kind::cloudFile: {
            const ThreadFileReference reference = threadFileReferenceOf(route);
            if (m_services.fileAction)
                co_await m_services.fileAction(ThreadFileAction::open, reference);
            break;
        }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && alive && feedback)
        feedback(prefix + threadFailureText(failure));
}

// --- files ---

std::optional<ThreadFileReference> ThreadView::fileReferenceFor(const QString &key) const
{
    // Answers for file messages and for text whose content yields a file link; other messages give
    // nothing. Both the context menu and runFileAction depend on it, so they agree on what counts
    // as a file.
    const int index = m_indexByKey.value(key, -1);
    if (index < 0)
        return std::nullopt;
    const PushMessage &message = m_messages.at(index);
    const ThreadItemKind kind = threadItemKindOf(message);
    if (kind == ThreadItemKind::inlineImage || kind == ThreadItemKind::activity)
        return std::nullopt;
    if (kind == ThreadItemKind::file) {
        ThreadFileReference reference;
        // A message without a file id of its own is addressed by its message id.
        reference.fileId = message.fileId.isEmpty() ? message.id : message.fileId;
        reference.id = reference.fileId;
        reference.name = message.fileName.trimmed().isEmpty() ? QStringLiteral("kelvra-file") : message.fileName.trimmed();
        reference.sessionId = message.sessionId;
        return reference;
    }
    const std::optional<QUrl> link = MessageBlock::fileLinkHref(message.displayText(), m_services.apiBaseUrl);
    if (!link)
        return std::nullopt;
    const ThreadLinkRoute route = MessageBlock::routeLink({}, link->toString(), message.sessionId, m_services.apiBaseUrl);
    // A link found in the text may still lead elsewhere. threadFileReferenceOf does not check the
    // kind, so that is done here.
    if (route.kind != ThreadLinkRoute::Kind::localFile && route.kind != ThreadLinkRoute::Kind::cloudFile)
        return std::nullopt;
    return threadFileReferenceOf(route);
}

// Looks the file up again from the key when it runs, as the menu may have been open while the list
// changed. The reference lives in the coroutine and stays valid through the wait.
QCoro::Task<void> ThreadView::runFileAction(QString key, ThreadFileAction action)
{
    const std::optional<ThreadFileReference> reference = fileReferenceFor(key);
    if (!reference || !m_services.fileAction)
        co_return;
    const int index = m_indexByKey.value(key, -1);
    const bool tile = index >= 0 && threadItemKindOf(m_messages.at(index)) == ThreadItemKind::file;
    // Opening a tile gets a message of its own; other actions, and files linked from text, share
    // the general one.
    const QString prefix = m_l10n.text(tile && action == ThreadFileAction::open ? QStringLiteral("打开文件失败: ")
                                                                               : QStringLiteral("文件操作失败: "));
    const LifetimeToken alive = m_lifetime->token();
    const std::function<void(const QString &)> feedback = m_services.showFeedback;
    std::exception_ptr failure;
    try {
        co_await m_services.fileAction(action, *reference);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && alive && feedback)
        feedback(prefix + threadFailureText(failure));
}

// An image goes to its own menu if the service offers one. For others the menu appears only when a
// file can be named, and a right click elsewhere does nothing.
void ThreadView::contextMenuEvent(QContextMenuEvent *event)
{
    const auto item = itemAt(event->pos());
    const int imageIndex = item ? m_indexByKey.value(item->first, -1) : -1;
    if (imageIndex >= 0 && m_services.imageMenu &&
        threadItemKindOf(m_messages.at(imageIndex)) == ThreadItemKind::inlineImage) {
        m_services.imageMenu(m_messages.at(imageIndex), event->globalPos());
        return;
    }
    const std::optional<ThreadFileReference> reference = item ? fileReferenceFor(item->first) : std::nullopt;
    if (!reference)
        return;
    const QString key = item->first;
    const int index = m_indexByKey.value(key, -1);
    const bool tile = index >= 0 && threadItemKindOf(m_messages.at(index)) == ThreadItemKind::file;
    // A popup, not a nested loop: the thread may rebuild while it is open,
    // and the choice is acted on once the menu's own event has returned.
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("thread_file_menu"));
    // The menu deletes itself once closed; having the view as parent covers the case where the
    // view goes first.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // An entry without an action stands for the download, which goes to another service and is
    // offered for file messages only.
    const struct {
        const char *text;
        const char *name;
        std::optional<ThreadFileAction> action;
    } entries[] = {
        {"打开", "thread_file_open", ThreadFileAction::open},
        {"打开所在文件夹", "thread_file_reveal", ThreadFileAction::reveal},
        {"复制文件", "thread_file_copy", ThreadFileAction::copy},
        {"另存为", "thread_file_download", std::nullopt},
    };
    QPointer<ThreadView> self(this);
    for (const auto &entry : entries) {
        if (!entry.action && !tile)
            continue;
        QAction *action = menu->addAction(m_l10n.text(QString::fromUtf8(entry.text)));
        action->setObjectName(QString::fromLatin1(entry.name));
        const std::optional<ThreadFileAction> fileAction = entry.action;
        connect(action, &QAction::triggered, this, [self, key, fileAction] {
            QMetaObject::invokeMethod(
                self,
                [self, key, fileAction] {
                    if (!self)
                        return;
                    if (fileAction) {
                        (void)self->runFileAction(key, *fileAction);
                        return;
                    }
                    // The index is looked up when the choice is acted on, because the one from the
                    // right click may by then belong to another message.
                    const int at = self->m_indexByKey.value(key, -1);
                    if (self->m_services.downloadFile && at >= 0)
                        self->m_services.downloadFile(self->m_messages.at(at));
                },
                Qt::QueuedConnection);
        });
    }
    (void)index;
    // Returns at once, so the work happens in the handlers connected above.
    menu->popup(event->globalPos());
}

// --- the pane ---

ActiveThreadPane::ActiveThreadPane(ThreadTimelineSource &source, ThreadViewServices services,
                                   MathTypesetter &typesetter, const ToviraDesktopTheme &theme,
                                   const ToviraLocalizations &l10n, Clock &clock, QWidget *parent)
    : QWidget(parent)
    , m_source(source)
    , m_l10n(l10n)
{
    // Stacks the thread view over a line for the chat's error. Both read the same source: the view
    // through change details, the line through the plain listener.
    setObjectName(QStringLiteral("desktop-thread-pane-") + source.sessionId());
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_view = new ThreadView(source, std::move(services), typesetter, theme, l10n, clock, this);
    // The view takes the spare height, and the error line gets only what its wrapped text needs.
    layout->addWidget(m_view, 1);
    m_error = new QLabel(this);
    m_error->setObjectName(QStringLiteral("desktop-thread-error"));
    m_error->setWordWrap(true);
    m_error->setContentsMargins(ThreadView::Geometry::kSidePadding, 2, ThreadView::Geometry::kSidePadding, 4);
    QPalette palette = m_error->palette();
    palette.setColor(QPalette::WindowText, theme.colors.error);
    m_error->setPalette(palette);
    m_error->setFont(theme.font(theme.text.bodySmall));
    // The whole width, so that a long failure wraps instead of being cut.
    m_error->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // A failure's text may contain angle brackets; as plain text they are shown and not read as
    // markup.
    m_error->setTextFormat(Qt::PlainText);
    m_error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_error, 0);
    m_subscription = m_source.addListener([this] { refreshError(); });
    // The listener reports later changes only, so an error that is already there is picked up
    // here.
    refreshError();
}

// Asks isHidden, which reflects the explicit hiding in refreshError, and not isVisible, which is
// also false while the pane itself is not on screen.
QString ActiveThreadPane::errorText() const
{
    return m_error->isHidden() ? QString() : m_error->text();
}

// An absent error and one of spaces only both hide the label, which also gives its height back to
// the thread.
void ActiveThreadPane::refreshError()
{
    // The chat state's texts are localization keys (a failure's own text
    // passes through unchanged).
    const QString text = m_source.error().value_or(QString()).trimmed();
    m_error->setText(text.isEmpty() ? QString() : m_l10n.text(text));
    m_error->setHidden(text.isEmpty());
}
