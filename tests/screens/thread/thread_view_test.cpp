/*
 * Drives the real thread view through a scripted message source, a virtual clock and recorded
 * service callbacks. A test fills the source, builds the view, then edits the messages and sends a
 * change notice; the view reads the source again, so the edit must come before the notice. Several
 * tests build two views and compare them in numbers or pixels, which proves that telling the view
 * just the changes ends in the same state as a full read. Others send wheel and mouse events to
 * the viewport, or save pictures of long replies once the formulas are typeset. Steps that wait
 * for a frame in a hidden view move when the virtual clock is advanced.
 */
#include "screens/thread/thread_view.h"

#include "core/broadcast.h"
#include "core/virtual_clock.h"
#include "l10n/tovira_localizations.h"
#include "markdown/math_typesetter.h"
#include "support/event_loop.h"
#include "support/widget_test_environment.h"
#include "theme/tovira_desktop_theme.h"

#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtGui/QTextDocument>
#include <QtWidgets/QApplication>
#include <QtWidgets/QScrollBar>

#include <gtest/gtest.h>

#include <variant>
#include <stdexcept>

namespace {

// A session's chat state held in the test: the messages and flags the view
// reads, and a change notice the test sends.
class ScriptedThreadSource final : public ThreadTimelineSource {
public:
    QString sessionId() const override { return QStringLiteral("s1"); }
    QList<PushMessage> timelineMessages() const override { return messages; }
    bool pcTyping() const override { return typing; }
    bool hasMore() const override { return more; }
    bool loadingOlder() const override { return false; }
    std::optional<QString> error() const override { return failure; }
    QString pendingSendReason(const PushMessage &message) const override { return pendingReasons.value(message.id); }
    // Counts the request and finishes at once with false, meaning that no older messages were
    // added.
    QCoro::Task<bool> loadOlderHistory() override
    {
        ++loads;
        co_return false;
    }
    // Both kinds of listener hang on the same broadcast; this one throws the details of the change
    // away, so it fires for partial notices too.
    BroadcastSubscription addListener(std::function<void()> listener) override
    {
        return changes.listen([listener](const MessageListChange &) { listener(); });
    }
    BroadcastSubscription addChangeListener(std::function<void(const MessageListChange &)> listener) override
    {
        return changes.listen(std::move(listener));
    }
    // A default change says that everything may differ, so the view reads the whole timeline.
    void notify() { changes.publish(MessageListChange{}); }
    // For notices that name what moved. The caller must already have made the same edit in
    // messages, since the view can read either.
    void notify(const MessageListChange &change) { changes.publish(change); }

    QList<PushMessage> messages;
    bool typing = false;
    bool more = false;
    int loads = 0;
    // Returned as it stands, blanks included; trimming is up to the reader.
    std::optional<QString> failure;
    // Text keys by message id.
    QHash<QString, QString> pendingReasons;
    Broadcast<MessageListChange> changes;
};

// Defaults to a chat message from the agent's side; "mobile" as sender makes it the user's own.
PushMessage threadViewMessage(const QString &id, const QString &text, const char *sender = "pc",
                              const char *renderTarget = "chat")
{
    PushMessage message;
    message.id = id;
    message.sessionId = QStringLiteral("s1");
    message.content = text;
    message.sender = QString::fromUtf8(sender);
    message.renderTarget = QString::fromUtf8(renderTarget);
    return message;
}

// Owns everything a view refers to. The view is declared last and so destroyed first, while the
// source, the clock and the lists its callbacks write to are still there.
struct ThreadViewRig {
    VirtualClock clock;
    ScriptedThreadSource source;
    MathTypesetter typesetter;
    ToviraLocalizations l10n;
    QList<QUrl> launched;
    // Holds the local path when the file has one, otherwise the file id and session joined by @,
    // so a test sees which session a file was asked from.
    QStringList openedFiles;
    QList<std::pair<ThreadFileAction, ThreadFileReference>> fileActions;
    QStringList downloads;
    QStringList feedback;
    QList<PushMessage> edits;
    std::unique_ptr<ThreadView> view;

    // The callbacks capture the rig, so it must outlive the view or pane that receives them.
    ThreadViewServices services()
    {
        ThreadViewServices services(
            QUrl(QStringLiteral("https://api.tovira.test")), [this](const QUrl &url) { launched << url; },
            [this](ThreadFileAction action, ThreadFileReference file) -> QCoro::Task<void> {
                // Recorded before the failure below, so that failed attempts show up in the lists
                // as well.
                fileActions << std::make_pair(action, file);
                openedFiles << (file.localPath.isEmpty() ? file.fileId + QLatin1Char('@') + file.sessionId
                                                         : file.localPath);
                // Any file with "broken" in its path or name fails. As this is a coroutine, the
                // exception reaches the view through the awaited task.
                if (file.localPath.contains(QStringLiteral("broken")) || file.name.contains(QStringLiteral("broken")))
                    throw std::runtime_error("boom");
                co_return;
            },
            [this](const PushMessage &message) { edits << message; },
            [this](const PushMessage &message) { downloads << message.id; },
            [this](const QString &text) { feedback << text; });
        return services;
    }

    // The view takes its first state from the source here, so messages are set before the call. On
    // a second call the new view would be made before the assignment destroys the old one; a test
    // that needs them apart resets the view first.
    void build(int width = 720, int height = 480)
    {
        view = std::make_unique<ThreadView>(source, services(), typesetter, ToviraDesktopTheme::light(), l10n, clock);
        view->resize(width, height);
    }
};

TEST(ThreadViewTest, ShowsTheStartCanvasOnlyWhileNothingIsSaidAndTheAgentIsIdle)
{
    ThreadViewRig rig;
    // The one message is targeted at the activity display, not the chat, so it does not count as
    // something said.
    rig.source.messages = {threadViewMessage(QStringLiteral("a1"), QStringLiteral("running"), "pc", "activity")};
    rig.build();
    EXPECT_TRUE(rig.view->showsStartCanvas());
    // No message is added here: the typing flag alone has to remove the canvas.
    rig.source.typing = true;
    rig.source.notify();
    EXPECT_FALSE(rig.view->showsStartCanvas());
    rig.source.typing = false;
    // With typing off again, it is now the chat message that keeps the canvas away.
    rig.source.messages << threadViewMessage(QStringLiteral("m1"), QStringLiteral("hi"), "mobile");
    rig.source.notify();
    EXPECT_FALSE(rig.view->showsStartCanvas());
}

TEST(ThreadViewTest, DrawsAFinalReplyAsMarkdownAndAStreamAsPlainTextWithoutParsingUnchangedText)
{
    ThreadViewRig rig;
    PushMessage reply = threadViewMessage(QStringLiteral("r1"), QStringLiteral("**bold** and `code`"));
    // Copied from the reply so that both have the same text. The difference in the result can then
    // come from nothing but the stream type and the final flag.
    PushMessage stream = reply;
    stream.id = QStringLiteral("r2");
    stream.msgType = QStringLiteral("stream");
    stream.isFinal = false;
    rig.source.messages = {reply, stream};
    rig.build();
    // Items are looked up by this identity rather than by the bare message id.
    const QString replyKey = messageRenderIdentity(reply);
    const QString streamKey = messageRenderIdentity(stream);
    ASSERT_TRUE(rig.view->documentFor(replyKey));
    EXPECT_EQ(rig.view->documentFor(replyKey)->toPlainText(), QStringLiteral("bold and code"));
    EXPECT_EQ(rig.view->documentFor(streamKey)->toPlainText(), QStringLiteral("**bold** and `code`"));

    // Same text: the same laid-out document serves the next notification.
    const QTextDocument *before = rig.view->documentFor(replyKey);
    rig.source.notify();
    // Compares addresses: equal text alone would not show whether the markdown was parsed and laid
    // out a second time.
    EXPECT_EQ(rig.view->documentFor(replyKey), before);
    // The id stays, so the message keeps its key and the old key must now lead to the new text.
    rig.source.messages[0].content = QStringLiteral("*changed*");
    rig.source.notify();
    EXPECT_EQ(rig.view->documentFor(replyKey)->toPlainText(), QStringLiteral("changed"));
}

// The line count has to follow the text's width and stage; remembering it by message and length
// alone would keep a stale number here.
TEST(ThreadViewTest, CountsAChangedTextAgainEvenAtTheSameLength)
{
    ThreadViewRig rig;
    rig.source.messages = {threadViewMessage(QStringLiteral("m1"), QString(170, QLatin1Char('a')))};
    rig.build();
    // 170 units at 84 to the line need 3 lines, plus the fixed 2.
    EXPECT_EQ(rig.view->document().items().last().lines, 5);
    // Same length, twice as wide.
    rig.source.messages[0].content = QString(170, QChar(0x4E2D));
    rig.source.notify();
    // 170 double-width characters are 340 units: 5 lines of 84, plus 2.
    EXPECT_EQ(rig.view->document().items().last().lines, 7);
    // Command output counts 96 columns to the line.
    rig.source.messages[0].stage = QStringLiteral("command_output");
    rig.source.notify();
    // The text is unchanged and just the stage differs: 340 units at 96 to the line are 4 lines,
    // plus 2.
    EXPECT_EQ(rig.view->document().items().last().lines, 6);
}

TEST(ThreadViewTest, MarksAMessageThatHasNotLeftWithItsReasonUntilItLeaves)
{
    ThreadViewRig rig;
    PushMessage sent = threadViewMessage(QStringLiteral("m1"), QStringLiteral("Are you there?"), "mobile");
    sent.sendStatus = SendStatus::sending;
    // Placed after the waiting message so that its position shows whether the thread below moves.
    const PushMessage reply = threadViewMessage(QStringLiteral("r1"), QStringLiteral("Earlier reply"));
    rig.source.messages = {sent, reply};
    rig.build();
    const QString key = messageRenderIdentity(sent);
    const QString replyKey = messageRenderIdentity(reply);
    ASSERT_TRUE(rig.view->itemRect(key) && rig.view->itemRect(replyKey));
    const qreal plainHeight = rig.view->itemRect(key)->height();
    const qreal replyTop = rig.view->itemRect(replyKey)->top();
    // Being in the sending state is not enough for a mark; it needs a reason from the source.
    EXPECT_TRUE(rig.view->pendingNote(key).isEmpty());

    // A delivery failed: the message itself did not change, only why it
    // waits, and the mark shows under it, pushing what follows down.
    const QString reason = QStringLiteral("未发送：无法连接服务器，连接恢复后将自动发送");
    rig.source.pendingReasons.insert(sent.id, reason);
    // Names no message at all. The view must still ask the source for the reasons again, because a
    // reason can change without its message changing.
    MessageListChange nothingMoved;
    nothingMoved.everything = false;
    rig.source.notify(nothingMoved);
    // The source hands over a text key, and the view shows it in the current language.
    EXPECT_EQ(rig.view->pendingNote(key), rig.l10n.text(reason));
    const qreal grown = rig.view->itemRect(key)->height() - plainHeight;
    EXPECT_GT(grown, 0);
    // The reply moves by exactly the height the mark added, with no gap or overlap.
    EXPECT_EQ(rig.view->itemRect(replyKey)->top(), replyTop + grown);

    // Delivered: the mark goes and the thread closes up again.
    rig.source.pendingReasons.clear();
    sent.sendStatus = SendStatus::sent;
    // The list holds copies, so the changed status reaches the view by putting the messages in
    // anew.
    rig.source.messages = {sent, reply};
    rig.source.notify();
    EXPECT_TRUE(rig.view->pendingNote(key).isEmpty());
    EXPECT_EQ(rig.view->itemRect(key)->height(), plainHeight);
    EXPECT_EQ(rig.view->itemRect(replyKey)->top(), replyTop);
}

TEST(ThreadViewTest, CopiesASelectionAcrossThreeMessagesAsPlainText)
{
    ThreadViewRig rig;
    // The middle message has markup and a formula on purpose: it is selected whole and has to come
    // out as readable text.
    rig.source.messages = {
        threadViewMessage(QStringLiteral("m1"), QStringLiteral("first message"), "mobile"),
        threadViewMessage(QStringLiteral("m2"), QStringLiteral("A **bold** reply with $x^2$ inside.")),
        threadViewMessage(QStringLiteral("m3"), QStringLiteral("third one"), "mobile"),
    };
    rig.build();
    // The positions used with these keys count characters of the shown text: 6 skips "first " and
    // 3 ends after "thi".
    const QString k1 = messageRenderIdentity(rig.source.messages[0]);
    const QString k3 = messageRenderIdentity(rig.source.messages[2]);
    // From "message" in the first to "thi" in the third, given in reverse.
    rig.view->setSelection({k3, 3}, {k1, 6});
    // Messages are joined by a blank line. The bold markers are gone, while the formula comes back
    // as its source between dollar signs, since its drawing has no characters to copy.
    const QString expected = QStringLiteral("message\n\nA bold reply with $x^2$ inside.\n\nthi");
    EXPECT_EQ(rig.view->selectedText(), expected);
    rig.view->copySelection();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), expected);
}

// Goes through activateMessage, the handler for a double click, so no mouse position is needed.
TEST(ThreadViewTest, DoubleClickEditsOnlyTheUsersOwnFinalText)
{
    ThreadViewRig rig;
    PushMessage own = threadViewMessage(QStringLiteral("m1"), QStringLiteral("mine"), "mobile");
    // The user's own as well, but still streaming: editing it would start from a text that is not
    // complete.
    PushMessage ownStream = own;
    ownStream.id = QStringLiteral("m2");
    ownStream.msgType = QStringLiteral("stream");
    ownStream.isFinal = false;
    PushMessage reply = threadViewMessage(QStringLiteral("m3"), QStringLiteral("agent"));
    rig.source.messages = {own, ownStream, reply};
    rig.build();
    for (const PushMessage &message : rig.source.messages)
        rig.view->activateMessage(messageRenderIdentity(message));
    // All three messages were activated, so the single entry shows that the stream and the agent's
    // reply were ignored. It is an ASSERT because the next line indexes the list.
    ASSERT_EQ(rig.edits.size(), 1);
    EXPECT_EQ(rig.edits[0].id, QStringLiteral("m1"));
}

TEST(ThreadViewTest, RoutesLinksAndReportsFailedOpenings)
{
    ThreadViewRig rig;
    rig.source.messages = {threadViewMessage(QStringLiteral("m1"), QStringLiteral("links"))};
    rig.build();
    const QString key = messageRenderIdentity(rig.source.messages[0]);
    // This scheme must reach neither the browser nor the file callback, and it is dropped without
    // a message to the user.
    waitForTask(rig.view->openLink(key, QStringLiteral("x"), QStringLiteral("javascript:alert(1)")));
    waitForTask(rig.view->openLink(key, QStringLiteral("x"), QStringLiteral("https://example.com/")));
    waitForTask(rig.view->openLink(key, QStringLiteral("x"), QStringLiteral("file:///tmp/ok.txt")));
    waitForTask(rig.view->openLink(key, QStringLiteral("x"), QStringLiteral("file:///tmp/broken.sh")));
    // Exactly one address was passed on: web links go to the launcher, file links to the file
    // callback.
    EXPECT_EQ(rig.launched, QList<QUrl>{QUrl(QStringLiteral("https://example.com/"))});
    // Both paths appear because the callback notes a file before it fails.
    EXPECT_EQ(rig.openedFiles, (QStringList{QStringLiteral("/tmp/ok.txt"), QStringLiteral("/tmp/broken.sh")}));
    // A single entry: the failed opening is reported, and the ignored link and the successful ones
    // say nothing.
    EXPECT_EQ(rig.feedback, QStringList{QStringLiteral("打开链接失败: boom")});
}

TEST(ThreadViewTest, FileMenusActOnTheMessagesFileAndReportFailures)
{
    ThreadViewRig rig;
    PushMessage tile = threadViewMessage(QStringLiteral("f1"), QString());
    tile.msgType = QStringLiteral("file");
    tile.fileId = QStringLiteral("file-9");
    // The name makes the test's file callback throw for this tile.
    tile.fileName = QStringLiteral("broken.zip");
    PushMessage unnamed = tile;
    unnamed.id = QStringLiteral("f2");
    unnamed.fileId = QStringLiteral("file-10");
    // Blanks rather than an empty name, so the fallback name below has to trim before it checks.
    unnamed.fileName = QStringLiteral("  ");
    PushMessage image = tile;
    image.id = QStringLiteral("f3");
    // Differs from the tile in id and name only, so the image extension is what takes the file
    // menu away.
    image.fileName = QStringLiteral("photo.png");
    // Has a web link first and a file link second. The second lies on the host given to
    // services(), so it names a stored file, and its query names a session other than the
    // message's own.
    PushMessage links = threadViewMessage(
        QStringLiteral("m1"), QStringLiteral("See [docs](https://example.com) and [report](https://api.tovira.test/files/f7?session_id=s9)."));
    PushMessage webOnly = threadViewMessage(QStringLiteral("m2"), QStringLiteral("[docs](https://example.com)"));
    rig.source.messages = {tile, unnamed, image, links, webOnly};
    rig.build();
    const auto key = [](const PushMessage &message) { return messageRenderIdentity(message); };

    EXPECT_FALSE(rig.view->fileReferenceFor(key(image))) << "an image's actions are its own";
    EXPECT_FALSE(rig.view->fileReferenceFor(key(webOnly))) << "no menu for web links only";
    // An ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(rig.view->fileReferenceFor(key(unnamed)));
    EXPECT_EQ(rig.view->fileReferenceFor(key(unnamed))->name, QStringLiteral("kelvra-file"));

    // The action must skip the web link and use the file link found after it.
    waitForTask(rig.view->runFileAction(key(links), ThreadFileAction::reveal));
    waitForTask(rig.view->runFileAction(key(tile), ThreadFileAction::open));
    waitForTask(rig.view->runFileAction(key(tile), ThreadFileAction::copy));
    ASSERT_EQ(rig.fileActions.size(), 3);
    EXPECT_EQ(rig.fileActions[0].first, ThreadFileAction::reveal);
    // The file from the link is asked from session s9 as its address says, while the tile's file
    // comes from the message's own session s1.
    EXPECT_EQ(rig.openedFiles, (QStringList{QStringLiteral("f7@s9"), QStringLiteral("file-9@s1"), QStringLiteral("file-9@s1")}));
    // Opening has a wording of its own, and copying gets the general one. The reveal went well and
    // left no message.
    EXPECT_EQ(rig.feedback, (QStringList{QStringLiteral("打开文件失败: boom"), QStringLiteral("文件操作失败: boom")}));
}

// Gives short messages oldest first, switching between the user's side for even numbers and the
// agent's for odd ones. Ids are stable, so a longer list continues a shorter one.
QList<PushMessage> numberedThreadMessages(int count)
{
    QList<PushMessage> messages;
    for (int i = 0; i < count; ++i)
        messages << threadViewMessage(QStringLiteral("m%1").arg(i), QStringLiteral("message number %1").arg(i),
                                      i % 2 ? "pc" : "mobile");
    return messages;
}

TEST(ThreadViewTest, RevealsAnOlderPageWithoutMovingWhatTheReaderSees)
{
    ThreadViewRig rig;
    rig.source.messages = numberedThreadMessages(300);
    rig.build(720, 400);
    // Greater than 0 when older messages are left out of the window, which is needed for a page
    // that can be revealed without asking the source.
    const int start = rig.view->document().start();
    ASSERT_GT(start, 0);
    // The reader scrolls to the top of the window.
    rig.view->verticalScrollBar()->setValue(0);
    // Measured from the newest end. Content added above raises the bar's maximum and its value by
    // the same amount, so this number is what must not change, whereas the bar's raw value does.
    const qreal offsetBefore = rig.view->scrollGeometry().offset();
    ASSERT_TRUE(rig.view->document().isLoading());
    // Hidden view: each frame is 50 ms of the clock.
    for (int i = 0; i < 10 && rig.view->document().isLoading(); ++i)
        rig.clock.advance(std::chrono::milliseconds(50));
    // The loop above gives up after 10 steps, so a load that never ends fails here instead of
    // hanging the test.
    EXPECT_FALSE(rig.view->document().isLoading());
    EXPECT_LT(rig.view->document().start(), start);
    EXPECT_EQ(rig.view->scrollGeometry().offset(), offsetBefore) << "the offset from the newest end is kept";
    // The reader was at the very top; now the revealed page lies above.
    EXPECT_GT(rig.view->scrollGeometry().distanceFromOldestEnd(), 0);
}

// A session shown again gets a new view: it opens where the reader left
// the old one, with the older page the reader revealed still shown, and is
// not pulled to the newest end by output that came meanwhile.
TEST(ThreadViewTest, ANewViewOfTheSessionOpensAtTheReadersPlace)
{
    // A first round reveals an older page as in the test before, so that there is more to bring
    // back than a scroll position.
    ThreadViewRig rig;
    rig.source.messages = numberedThreadMessages(300);
    rig.build(720, 400);
    const int firstStart = rig.view->document().start();
    rig.view->verticalScrollBar()->setValue(0);
    for (int i = 0; i < 10 && rig.view->document().isLoading(); ++i)
        rig.clock.advance(std::chrono::milliseconds(50));
    ASSERT_LT(rig.view->document().start(), firstStart);
    QScrollBar *bar = rig.view->verticalScrollBar();
    bar->setValue(bar->maximum() / 2);
    // Taken while the view is still alive; it is a plain value that the next view can be given.
    const ThreadReadingPlace place = rig.view->readingPlace();
    ASSERT_TRUE(place.scrolledAway);
    const int revealedStart = rig.view->document().start();
    const qreal offset = rig.view->scrollGeometry().offset();

    // The old view has to be gone before the message arrives, so that the place cannot have been
    // adjusted for it.
    rig.view.reset();
    rig.source.messages << threadViewMessage(QStringLiteral("meanwhile"), QStringLiteral("new output"));
    rig.build(720, 400);
    // The new message counts as many lines as the others, so the newest page moves on by one item.
    // This also shows that the older page is not back until the place is restored.
    EXPECT_EQ(rig.view->document().start(), firstStart + 1) << "a new view starts at the newest page";
    rig.view->restoreReadingPlace(place);
    // Restoring needs frames, and for this hidden view they come from the clock.
    rig.clock.advance(std::chrono::milliseconds(100));
    // The same index as before, since the new message was added at the other end of the list.
    EXPECT_EQ(rig.view->document().start(), revealedStart);
    EXPECT_TRUE(rig.view->scrolledAway());
    // The offset from the newest end is kept, as the reversed list's stored
    // scroll offset is.
    EXPECT_EQ(rig.view->scrollGeometry().offset(), offset);
    EXPECT_EQ(rig.view->readingPlace().startKey, place.startKey);
}

TEST(ThreadViewTest, FollowsNewOutputNearTheEndButNotAReaderWhoScrolledAway)
{
    ThreadViewRig rig;
    rig.source.messages = numberedThreadMessages(40);
    rig.build(720, 300);
    // A new view opens at the newest end without being told to.
    ASSERT_EQ(rig.view->scrollGeometry().offset(), 0);
    rig.source.messages << threadViewMessage(QStringLiteral("new1"), QStringLiteral("streamed line\nmore"));
    rig.source.notify();
    // Checked without advancing the clock: the view already stays at the end when it takes in the
    // notice.
    EXPECT_EQ(rig.view->scrollGeometry().offset(), 0);

    // The reader scrolls 30 px up by hand.
    QScrollBar *bar = rig.view->verticalScrollBar();
    bar->setValue(bar->maximum() - 30);
    // 30 px is past the distance at which a scroll by the user counts as leaving the end.
    ASSERT_TRUE(rig.view->scrolledAway());
    rig.source.messages << threadViewMessage(QStringLiteral("new2"), QStringLiteral("more output"));
    rig.source.notify();
    // Lets a pending follow request run. 30 px would be near enough for one to jump, so it is the
    // scrolled-away state that holds the reader's place.
    rig.clock.advance(std::chrono::milliseconds(100));
    EXPECT_EQ(rig.view->scrollGeometry().offset(), 30);

    // After the user sent a message the thread goes to the end anyway.
    rig.view->followLatest(true);
    // The forced request also waits for a frame before it moves the bar.
    rig.clock.advance(std::chrono::milliseconds(100));
    EXPECT_EQ(rig.view->scrollGeometry().offset(), 0);
    // The state is cleared along with the jump, otherwise later output would not be followed
    // again.
    EXPECT_FALSE(rig.view->scrolledAway());
}

// What the view shows, in numbers: the document's items and window, each
// built item's place and text, and the scroll range.
struct ThreadViewPicture {
    QStringList itemKeys;
    QList<int> itemLines;
    int start = 0;
    QStringList builtKeys;
    // In the order of builtKeys, as texts is, so one index serves the three lists.
    QList<std::optional<QRectF>> rects;
    QStringList texts;
    qreal contentHeight = 0;
    int scrollValue = 0;
    int scrollMaximum = 0;
};

ThreadViewPicture pictureOf(ThreadView &view)
{
    ThreadViewPicture picture;
    for (const ChatDocumentItem &item : view.document().items()) {
        picture.itemKeys << item.key;
        picture.itemLines << item.lines;
    }
    picture.start = view.document().start();
    picture.builtKeys = view.builtKeys();
    for (const QString &key : picture.builtKeys) {
        picture.rects << view.itemRect(key);
        // A built item may have no text document; it is recorded as an empty text.
        const QTextDocument *document = view.documentFor(key);
        picture.texts << (document ? document->toPlainText() : QString());
    }
    picture.contentHeight = view.contentHeight();
    picture.scrollValue = view.verticalScrollBar()->value();
    picture.scrollMaximum = view.verticalScrollBar()->maximum();
    return picture;
}

// Compares two pictures field by field so that a failure names the part that differs.
void expectSamePicture(const ThreadViewPicture &told, const ThreadViewPicture &rebuilt, const std::string &step)
{
    // Adds the step's name to every failure below, which the caller's loop would otherwise hide.
    SCOPED_TRACE(step);
    EXPECT_EQ(told.itemKeys, rebuilt.itemKeys);
    EXPECT_EQ(told.itemLines, rebuilt.itemLines);
    EXPECT_EQ(told.start, rebuilt.start);
    EXPECT_EQ(told.builtKeys, rebuilt.builtKeys);
    // The loop indexes both lists, so their sizes must agree first. A failed ASSERT leaves this
    // helper but not the test that called it.
    ASSERT_EQ(told.rects.size(), rebuilt.rects.size());
    for (qsizetype i = 0; i < told.rects.size(); ++i)
        EXPECT_TRUE(told.rects[i] == rebuilt.rects[i]) << "item " << told.builtKeys[i].toStdString();
    EXPECT_EQ(told.texts, rebuilt.texts);
    EXPECT_EQ(told.contentHeight, rebuilt.contentHeight);
    EXPECT_EQ(told.scrollValue, rebuilt.scrollValue);
    EXPECT_EQ(told.scrollMaximum, rebuilt.scrollMaximum);
}

// One edit of the timeline and the notice the chat state gives for it.
using ThreadEdit = std::function<MessageListChange(QList<PushMessage> &)>;

// The text is written into the list before the message is copied into the notice, so both carry
// the new content.
MessageListChange updatedAt(QList<PushMessage> &messages, qsizetype index, const QString &text)
{
    messages[index].content = text;
    MessageListChange change;
    change.everything = false;
    change.updated << messages[index];
    return change;
}

// A negative index counts from the end: with 60 messages, -1 becomes 59. It is worked out when the
// edit runs, because earlier edits may have changed the length.
ThreadEdit updateEdit(qsizetype index, QString text)
{
    return [index, text](QList<PushMessage> &messages) {
        return updatedAt(messages, index < 0 ? messages.size() + index : index, text);
    };
}

// The notice carries a copy of the message as it stands in the list, where it is already the last
// one.
ThreadEdit appendEdit(QString id, QString text)
{
    return [id, text](QList<PushMessage> &messages) {
        messages << threadViewMessage(id, text);
        MessageListChange change;
        change.everything = false;
        change.appended << messages.last();
        return change;
    };
}

// Gives the default notice, so a removal is handled by reading the whole timeline again.
ThreadEdit removeEdit(qsizetype index)
{
    return [index](QList<PushMessage> &messages) {
        messages.removeAt(index);
        return MessageListChange{};
    };
}

// The timeline ordered by seq again: two messages swap places.
ThreadEdit reorderEdit(qsizetype a, qsizetype b)
{
    // The order has no partial notice here either; the default one makes the view read everything.
    return [a, b](QList<PushMessage> &messages) {
        messages.swapItemsAt(a, b);
        return MessageListChange{};
    };
}

struct IncrementalCase {
    const char *name;
    // Applied one after the other to the same timeline, so a later index refers to the list the
    // earlier edits left.
    std::vector<ThreadEdit> edits;
};

class ThreadViewIncremental : public ::testing::TestWithParam<IncrementalCase> {};

// A view told only what changed ends where a view that reads the whole
// timeline at every change does.
TEST_P(ThreadViewIncremental, EndsWhereAFullRebuildEnds)
{
    // 60 messages of several lines: the window shows the newest part only.
    QList<PushMessage> history;
    // Three lines of text plus the fixed 2 make 5 lines a message, so 20 of them fill a budget of
    // 100 and the window begins near index 40. The cases rely on this: index 2 lies before the
    // window, and 50 to 58 lie inside it.
    for (int i = 0; i < 60; ++i)
        history << threadViewMessage(QStringLiteral("m%1").arg(i),
                                     QStringLiteral("message %1\nwith a second line\nand a third").arg(i),
                                     i % 2 ? "pc" : "mobile");
    ThreadViewRig told;
    ThreadViewRig rebuilt;
    told.source.messages = history;
    rebuilt.source.messages = history;
    told.build(720, 400);
    rebuilt.build(720, 400);
    ASSERT_GT(told.view->document().start(), 10) << "the window must leave older items out";
    expectSamePicture(pictureOf(*told.view), pictureOf(*rebuilt.view), "start");

    int step = 0;
    for (const ThreadEdit &edit : GetParam().edits) {
        // The edit changes the list while the argument is being evaluated, so it is done by the
        // time the notice goes out.
        told.source.notify(edit(told.source.messages));
        (void)edit(rebuilt.source.messages);
        // Same edit, but its precise notice is thrown away and the default one is sent, which
        // forces the full read.
        rebuilt.source.notify();
        // Compared after each edit, so the first step that goes wrong is the one reported.
        expectSamePicture(pictureOf(*told.view), pictureOf(*rebuilt.view), "edit " + std::to_string(++step));
    }
}

// Six lines against the three of the other messages, so putting it in changes both the estimated
// count and the real height.
const QString kLongThreadText = QStringLiteral("grows\nby\nseveral\nlines\nat\nonce");

// After the removal 59 messages are left, and -1 is index 58, which holds m59. After the swap
// index 58 holds m50, so the update hits a message that has just moved. In the streaming case two
// messages are added, making -1 the empty n2 and -2 the longer n1 before it.
INSTANTIATE_TEST_SUITE_P(
    Edits, ThreadViewIncremental,
    ::testing::Values(
        IncrementalCase{"Append", {appendEdit(QStringLiteral("n1"), QStringLiteral("new"))}},
        IncrementalCase{"UpdateLast", {updateEdit(-1, QStringLiteral("a")), updateEdit(-1, kLongThreadText)}},
        IncrementalCase{"UpdateMiddleInTheWindow", {updateEdit(55, kLongThreadText), updateEdit(55, QStringLiteral("x"))}},
        IncrementalCase{"UpdateBeforeTheWindow", {updateEdit(2, kLongThreadText)}},
        IncrementalCase{"Delete", {updateEdit(-1, kLongThreadText), removeEdit(57), updateEdit(-1, QStringLiteral("b"))}},
        IncrementalCase{"ReorderBySeq", {reorderEdit(50, 58), updateEdit(58, kLongThreadText)}},
        IncrementalCase{"StreamThenAppendThenStream",
                        {updateEdit(-1, QStringLiteral("tok")), appendEdit(QStringLiteral("n1"), kLongThreadText),
                         appendEdit(QStringLiteral("n2"), QStringLiteral("")), updateEdit(-1, QStringLiteral("z")),
                         updateEdit(-2, QStringLiteral("shorter"))}},
        // A notice that does not fit what the view holds falls back to the
        // whole timeline.
        IncrementalCase{"UnknownUpdateAndRepeatedAppend",
                        {[](QList<PushMessage> &messages) {
                             // The message is new, yet the notice calls it updated, so the view
                             // holds no item that the notice could apply to.
                             messages << threadViewMessage(QStringLiteral("n1"), QStringLiteral("quiet"));
                             MessageListChange change;
                             change.everything = false;
                             change.updated << messages.last();
                             return change;
                         },
                         [](QList<PushMessage> &messages) {
                             MessageListChange change;
                             change.everything = false;
                             // Nothing was added to the list: the notice names the first message,
                             // which has been there from the start.
                             change.appended << messages.first();
                             return change;
                         }}}),
    [](const auto &info) { return std::string(info.param.name); });

// A text that grows delta by delta, as a stream or the user's own message
// arrives: each step is the whole text so far.
struct GrowingTextCase {
    const char *name;
    const char *sender;
    bool streaming;
    // Full texts, not the pieces added, so a case can also shorten or rewrite what came before.
    QStringList steps;
};

void PrintTo(const GrowingTextCase &row, std::ostream *out)
{
    *out << row.name;
}

class ThreadViewGrowingText : public ::testing::TestWithParam<GrowingTextCase> {};

QImage renderedThread(ThreadView &view)
{
    QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined content. Without the fill, spots the view does not paint could
    // differ between two equal views.
    image.fill(Qt::white);
    view.render(&image);
    return image;
}

// At every step the view that took the deltas shows what a view built from
// the whole text shows: the same lines, bubble, places and pixels.
TEST_P(ThreadViewGrowingText, LooksAsIfBuiltFromTheWholeText)
{
    const GrowingTextCase &row = GetParam();
    // Makes the three messages anew with the same ids, so the view sees g1 change rather than a
    // new message appear. The two before it keep their text.
    const auto timeline = [&row](const QString &text) {
        PushMessage growing = threadViewMessage(QStringLiteral("g1"), text, row.sender);
        if (row.streaming) {
            growing.msgType = QStringLiteral("stream");
            growing.isFinal = false;
        }
        return QList<PushMessage>{threadViewMessage(QStringLiteral("m1"), QStringLiteral("question"), "mobile"),
                                  threadViewMessage(QStringLiteral("m2"), QStringLiteral("an earlier reply")), growing};
    };
    ThreadViewRig told;
    // Starts with an empty growing text, so the first step already is an update for this view.
    told.source.messages = timeline(QString());
    told.build(560, 260);
    told.view->show();
    int step = 0;
    for (const QString &text : row.steps) {
        SCOPED_TRACE("step " + std::to_string(++step));
        told.source.messages = timeline(text);
        MessageListChange change;
        change.everything = false;
        // Only the last message is named, which sends the view down the path that extends a text
        // instead of rebuilding.
        change.updated << told.source.messages.last();
        told.source.notify(change);
        // A new rig for each step: a view kept from the step before would itself have grown and
        // could share the same mistake.
        ThreadViewRig fresh;
        fresh.source.messages = told.source.messages;
        fresh.build(560, 260);
        fresh.view->show();
        // Lets posted layout and paint events of both views run before they are compared.
        QCoreApplication::processEvents();
        expectSamePicture(pictureOf(*told.view), pictureOf(*fresh.view), row.name);
        // Catches what the numbers do not hold, such as bubble shapes, line breaks and colours.
        EXPECT_TRUE(renderedThread(*told.view) == renderedThread(*fresh.view));
    }
}

// Turns pieces into running totals: "Hi" and " there" become "Hi" and "Hi there". The list
// receives a copy of the text at that moment, so later additions do not change earlier steps.
QStringList growingSteps(const QStringList &deltas)
{
    QStringList steps;
    QString text;
    for (const QString &delta : deltas)
        steps << (text += delta);
    return steps;
}

const QString kWideLine = QStringLiteral("a line long enough to wrap inside the bubble at this width, and then some more words");

// In the split line end case the first step stops after a carriage return and the second begins
// with the line feed, so the two must end up as one break although the first was already laid out.
// The rewritten case shortens the text, then changes its first letters, and its last step
// continues the text again, so growing must also work after a replacement.
INSTANTIATE_TEST_SUITE_P(
    Deltas, ThreadViewGrowingText,
    ::testing::Values(
        // Short bubbles widen with their text, then wrap; paragraphs come and
        // go past the bottom of the view.
        GrowingTextCase{"StreamWidensWrapsAndBreaks", "pc", true,
                        growingSteps({QStringLiteral("Hi"), QStringLiteral(" there"), QStringLiteral("\n"),
                                      QStringLiteral("ok"), QStringLiteral("\n\n") + kWideLine,
                                      QStringLiteral(" ") + kWideLine, QStringLiteral("\nshort"),
                                      QStringLiteral("\n1\n2\n3\n4\n5\n6\n7\n8\n9"), QStringLiteral(" end")})},
        GrowingTextCase{"UsersOwnText", "mobile", false,
                        growingSteps({QStringLiteral("draft"), QStringLiteral(" grows"), QStringLiteral("\n") + kWideLine})},
        // A line end split across two deltas breaks the text as it does in
        // the whole text.
        GrowingTextCase{"LineEndSplitAcrossDeltas", "pc", true,
                        growingSteps({QStringLiteral("first\r"), QStringLiteral("\nsecond\r\n"), QStringLiteral("third\r"),
                                      QStringLiteral("fourth")})},
        // Text that does not continue the last one replaces it.
        GrowingTextCase{"RewrittenNotGrown", "pc", true,
                        {QStringLiteral("one two three"), QStringLiteral("one two"), QStringLiteral("ONE two three four"),
                         QStringLiteral("ONE two three four\nfive")}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ActiveThreadPaneTest, ShowsTheSessionErrorTrimmedAndHidesAnEmptyOne)
{
    ThreadViewRig rig;
    rig.source.messages = {threadViewMessage(QStringLiteral("m1"), QStringLiteral("hi"), "mobile")};
    rig.source.failure = QStringLiteral("  发送失败  ");
    // The pane is made directly from the rig's parts; rig.view stays empty in this test.
    ActiveThreadPane pane(rig.source, rig.services(), rig.typesetter, ToviraDesktopTheme::light(), rig.l10n, rig.clock);
    EXPECT_EQ(pane.errorText(), QStringLiteral("发送失败"));
    // Nothing but blanks, which trims to nothing and so counts as no error. The pane has to notice
    // this from the notice alone.
    rig.source.failure = QStringLiteral("   ");
    rig.source.notify();
    EXPECT_EQ(pane.errorText(), QString());
}

TEST(ThreadViewScreenshot, AReplyWithATableCodeAndFormulas)
{
    ThreadViewRig rig;
    // Mixes what is easily confused: inline and display formulas, a formula inside a table cell,
    // an unclosed brace, and dollar amounts that must not be read as math.
    const QString reply = QStringLiteral(
        "## Energy check\n\n"
        "The kinetic energy is $E_k = \\frac{1}{2}mv^2$, and for $v = 3$ it grows as \\(v^2\\).\n\n"
        "$$\n\\int_0^1 x^2\\,dx = \\frac{1}{3}\n$$\n\n"
        "| mass | speed | energy |\n|---|---|---|\n| 2 kg | 3 m/s | $\\tfrac{1}{2} m v^2 = 9$ J |\n| 1 kg | 4 m/s | $8 J (an amount, not math) |\n\n"
        "```python\ndef energy(m, v):\n    return 0.5 * m * v ** 2\n```\n\n"
        "A broken formula stays readable: $\\frac{1$. Costs $5 and $10 stay text.\n\n"
        "- first point with **bold**\n- second with a [link](https://example.com)\n");
    rig.source.messages = {
        threadViewMessage(QStringLiteral("u1"), QStringLiteral("How does kinetic energy scale with speed?"), "mobile"),
        threadViewMessage(QStringLiteral("r1"), reply),
    };
    rig.build(820, 900);
    rig.view->show();
    // Formulas come back from the worker thread.
    ASSERT_TRUE(waitUntil([&] { return rig.typesetter.pendingCount() == 0; }, std::chrono::seconds(30)));
    // Typesetting has finished, but the repaint it causes is still queued and must run before the
    // picture is taken.
    QCoreApplication::processEvents();
    // A build without the typesetter has no results to check, though the picture is still saved.
    if (MathTypesetter::isBuiltIn()) {
        // Looked up by the formula's source without its dollar signs. It is found only if the view
        // cut the text out of the reply in exactly this form.
        const MathTypesetting *typeset = rig.typesetter.find(ChatMath{QStringLiteral("E_k = \\frac{1}{2}mv^2"), false});
        ASSERT_TRUE(typeset);
        EXPECT_EQ(typeset->status, MathTypesetting::Status::typeset) << typeset->error.toStdString();
        const MathTypesetting *broken = rig.typesetter.find(ChatMath{QStringLiteral("\\frac{1"), false});
        // A failed formula still has an entry that records the failure; it is not missing.
        ASSERT_TRUE(broken);
        EXPECT_EQ(broken->status, MathTypesetting::Status::failed);
    }
    saveScreenshot(rig.view.get(), QStringLiteral("thread_reply_with_math"));
}

} // namespace

namespace {

// Puts the user's message, command output, a failed tool, a file, a running stream and the typing
// state into one picture, where their look can be compared side by side.
TEST(ThreadViewScreenshot, EveryKindOfItem)
{
    ThreadViewRig rig;
    PushMessage command = threadViewMessage(QStringLiteral("a1"), QStringLiteral("$ ctest -j2\n100% tests passed"), "pc", "activity");
    command.stage = QStringLiteral("command_output");
    PushMessage failed = threadViewMessage(QStringLiteral("a2"), QStringLiteral("apply_patch: hunk 2 did not apply"), "pc", "activity");
    failed.stage = QStringLiteral("tool_failed");
    PushMessage file = threadViewMessage(QStringLiteral("f1"), QString());
    file.msgType = QStringLiteral("file");
    file.fileId = QStringLiteral("file-1");
    // Long on purpose, to show how the tile deals with a name that may not fit.
    file.fileName = QStringLiteral("quarterly-report-with-a-rather-long-name.pdf");
    // 1536 * 1024 bytes, which is 1.5 MiB, so the size shown has a fraction.
    file.fileSize = 1536 * 1024;
    PushMessage stream = threadViewMessage(QStringLiteral("s1"), QStringLiteral("Streaming **raw** text so far"));
    stream.msgType = QStringLiteral("stream");
    stream.isFinal = false;
    rig.source.messages = {
        threadViewMessage(QStringLiteral("u1"), QStringLiteral("请运行测试并把报告发给我。"), "mobile"),
        command, failed, file, stream,
    };
    rig.source.typing = true;
    rig.build(760, 560);
    rig.view->show();
    QCoreApplication::processEvents();
    saveScreenshot(rig.view.get(), QStringLiteral("thread_item_kinds"));
}

} // namespace

#include <QtGui/QMouseEvent>
#include <QtGui/QWheelEvent>

namespace {

// The last word marks the end of the line: it can be seen and selected only once the block is
// slid.
const QString kWideCodeLine = QStringLiteral(
    "value = compute_total(first_argument, second_argument, third) # TAIL");

// The position is in viewport coordinates. One notch of a usual wheel is 120 in the angle, and a
// negative x means a swipe towards the right end. sendEvent delivers at once, so the effect can be
// checked on the next line.
void sendThreadWheel(ThreadView &view, const QPointF &at, QPoint angle, Qt::KeyboardModifiers modifiers = {})
{
    QWheelEvent wheel(at, view.viewport()->mapToGlobal(at), QPoint(), angle, Qt::NoButton, modifiers,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(view.viewport(), &wheel);
}

// On release the set of held buttons is empty, because Qt reports the state after the event; the
// left button still is the one that caused it.
void sendThreadMouse(ThreadView &view, QEvent::Type type, const QPointF &at)
{
    QMouseEvent event(type, at, view.viewport()->mapToGlobal(at), Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view.viewport(), &event);
}

// A reply whose code line is wider than its bubble: the reader slides the
// code block sideways with Shift and the wheel, a sideways swipe or its bar,
// and what is selected there is what the slid block shows.
TEST(ThreadViewWideBoxes, ACodeLineWiderThanTheBubbleSlidesSidewaysAndSelectsWhatItShows)
{
    ThreadViewRig rig;
    rig.source.messages = {
        threadViewMessage(QStringLiteral("r1"), QStringLiteral("Run this:\n\n```\n") + kWideCodeLine
                                                     + QStringLiteral("\n```\n\nThen check.")),
    };
    // Narrow enough that the code line does not fit into the bubble.
    rig.build(420, 400);
    rig.view->show();
    QCoreApplication::processEvents();
    // value() gives an empty key for an empty list instead of failing, and the box count below
    // then stops the test.
    const QString key = rig.view->builtKeys().value(0);
    const QList<ThreadWideBox> boxes = rig.view->wideBoxes(key);
    ASSERT_EQ(boxes.size(), 1);
    const ThreadWideBox box = boxes.first();
    // Dereferenced without a check, which is valid because the item was just built.
    const QRectF bubble = *rig.view->boxOnScreen(key);
    // Where the box lies in the viewport (the text starts at the bubble's
    // padding).
    const QPointF text = bubble.topLeft()
        + QPointF(ThreadView::Geometry::kBubbleHorizontalPadding, ThreadView::Geometry::kBubbleVerticalPadding);
    // A box's rectangle is relative to the message text, while events need viewport coordinates.
    const QRectF onScreen = box.rect.translated(text);
    // The frame of the box stays within the bubble; just the line inside it is wider.
    EXPECT_LE(onScreen.right(), bubble.right());
    const int scroll = rig.view->verticalScrollBar()->value();

    // A plain wheel over it scrolls the thread, not the box.
    sendThreadWheel(*rig.view, onScreen.center(), QPoint(0, -120));
    EXPECT_EQ(rig.view->wideBoxOffset(key, 0), 0);
    // Shift with the wheel, or a sideways swipe, slides it; never past its
    // ends.
    sendThreadWheel(*rig.view, onScreen.center(), QPoint(0, -120), Qt::ShiftModifier);
    EXPECT_GT(rig.view->wideBoxOffset(key, 0), 0);
    // Far more notches than the line needs, so the offset has to be stopped at its maximum.
    for (int i = 0; i < 40; ++i)
        sendThreadWheel(*rig.view, onScreen.center(), QPoint(-120, 0));
    EXPECT_EQ(rig.view->wideBoxOffset(key, 0), box.maxOffset());
    // Sliding a box must not move the thread. The plain wheel went downwards while the thread was
    // at its newest end, so it had nowhere to go either.
    EXPECT_EQ(rig.view->verticalScrollBar()->value(), scroll);

    // Dragging across the slid line from its right end selects the line's
    // tail, which is what the box shows there.
    const qreal lineY = onScreen.top() + 8;
    // The block is still slid to its end, so the last characters lie under the pointer. If the hit
    // test left out the offset, it would find the text that was there before sliding.
    sendThreadMouse(*rig.view, QEvent::MouseButtonPress, QPointF(onScreen.right() - 2, lineY));
    sendThreadMouse(*rig.view, QEvent::MouseMove, QPointF(onScreen.right() - 60, lineY));
    sendThreadMouse(*rig.view, QEvent::MouseButtonRelease, QPointF(onScreen.right() - 60, lineY));
    EXPECT_TRUE(rig.view->selectedText().contains(QStringLiteral("TAIL"))) << rig.view->selectedText().toStdString();

    // The bar: pressing at its left end goes back to the start, dragging
    // to its right end reaches the end.
    const QRectF bar = box.barRect().translated(text);
    // The press alone moves the block, before any drag.
    sendThreadMouse(*rig.view, QEvent::MouseButtonPress, QPointF(bar.left() + 1, bar.center().y()));
    EXPECT_EQ(rig.view->wideBoxOffset(key, 0), 0);
    // The pointer goes 30 px past the bar, and the offset must still stop at its maximum.
    sendThreadMouse(*rig.view, QEvent::MouseMove, QPointF(bar.right() + 30, bar.center().y()));
    sendThreadMouse(*rig.view, QEvent::MouseButtonRelease, QPointF(bar.right() + 30, bar.center().y()));
    EXPECT_EQ(rig.view->wideBoxOffset(key, 0), box.maxOffset());

    // A wider window that fits the line has no box left.
    rig.view->resize(1200, 400);
    // The resize is laid out again before the boxes are read.
    QCoreApplication::processEvents();
    EXPECT_TRUE(rig.view->wideBoxes(key).isEmpty());
}

struct WideReplyShot {
    const char *name;
    bool english;
    int width;
};

void PrintTo(const WideReplyShot &row, std::ostream *out)
{
    *out << row.name;
}

class ThreadViewWideReplyScreenshot : public ::testing::TestWithParam<WideReplyShot> {};

// A reply with a wide display formula, a long code line, a list and a
// table, in both languages and at a narrow and a wide width; the narrow one
// also with its boxes slid to their ends.
TEST_P(ThreadViewWideReplyScreenshot, AReplyWiderThanItsBubble)
{
    // The language has to be chosen before the view is built, since the view is made with the
    // rig's localizations.
    ThreadViewRig rig;
    if (GetParam().english)
        rig.l10n = ToviraLocalizations::english();
    // Both versions have the same parts, so differences between the pictures come from the
    // language and the width.
    const QString reply = GetParam().english
        ? QStringLiteral(
              "The partial sums grow like this:\n\n"
              "$$\nS_n = \\sum_{k=1}^{n} \\frac{1}{k^2} = 1 + \\frac{1}{4} + \\frac{1}{9} + \\frac{1}{16} + "
              "\\frac{1}{25} + \\frac{1}{36} + \\frac{1}{49} + \\frac{1}{64} + \\cdots \\to \\frac{\\pi^2}{6}\n$$\n\n"
              "- the first term is $a_1 = 1$, and every later one is smaller than the one before it, so the sum keeps growing "
              "more slowly\n- the limit is $\\pi^2/6$\n\n"
              "| n | $S_n$ |\n|---|---|\n| 1 | 1 |\n| 2 | 1.25 |\n\n"
              "```python\ntotal = sum(1 / (k * k) for k in range(1, n + 1))  # the same sum, summed term by term in Python\n```\n")
        : QStringLiteral(
              "部分和的增长如下：\n\n"
              "$$\nS_n = \\sum_{k=1}^{n} \\frac{1}{k^2} = 1 + \\frac{1}{4} + \\frac{1}{9} + \\frac{1}{16} + "
              "\\frac{1}{25} + \\frac{1}{36} + \\frac{1}{49} + \\frac{1}{64} + \\cdots \\to \\frac{\\pi^2}{6}\n$$\n\n"
              "- 第一项是 $a_1 = 1$，之后每一项都比前一项小，所以和增长得越来越慢，但始终不会超过它的极限\n- 极限是 $\\pi^2/6$\n\n"
              "| n | $S_n$ |\n|---|---|\n| 1 | 1 |\n| 2 | 1.25 |\n\n"
              "```python\ntotal = sum(1 / (k * k) for k in range(1, n + 1))  # 同一个和，用 Python 逐项相加得到\n```\n");
    rig.source.messages = {
        threadViewMessage(QStringLiteral("u1"), GetParam().english ? QStringLiteral("How does the sum grow?")
                                                                   : QStringLiteral("这个和怎么增长？"), "mobile"),
        threadViewMessage(QStringLiteral("r1"), reply),
    };
    rig.build(GetParam().width, 760);
    rig.view->show();
    // Formula widths are unknown until typesetting is done, and a box exists only where something
    // is too wide, so nothing is asked about boxes earlier.
    ASSERT_TRUE(waitUntil([&] { return rig.typesetter.pendingCount() == 0; }, std::chrono::seconds(30)));
    QCoreApplication::processEvents();
    // Index 1 is the reply; the question comes before it.
    const QString key = rig.view->builtKeys().value(1);
    // Required only at the narrow width and with the typesetter built in. At other sizes the test
    // accepts whatever boxes there are.
    if (GetParam().width < 600 && MathTypesetter::isBuiltIn()) {
        EXPECT_FALSE(rig.view->wideBoxes(key).isEmpty());
    }
    const QString name = QStringLiteral("thread_wide_reply_") + QString::fromUtf8(GetParam().name);
    saveScreenshot(rig.view.get(), name);
    // Without a box nothing can be slid, so a second picture would repeat the first.
    if (rig.view->wideBoxes(key).isEmpty())
        return;
    const QRectF bubble = *rig.view->boxOnScreen(key);
    const QPointF text = bubble.topLeft()
        + QPointF(ThreadView::Geometry::kBubbleHorizontalPadding, ThreadView::Geometry::kBubbleVerticalPadding);
    // Handles the boxes one by one, because the wheel slides the one under the pointer.
    for (const ThreadWideBox &box : rig.view->wideBoxes(key)) {
        for (int i = 0; i < 40; ++i)
            sendThreadWheel(*rig.view, box.rect.translated(text).center(), QPoint(-120, 0));
    }
    // Paints the slid state before it is saved under its own name.
    QCoreApplication::processEvents();
    saveScreenshot(rig.view.get(), name + QStringLiteral("_slid"));
}

// The name serves twice, in the test's name and in the picture's file name, so it must be unique
// and keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ThreadViewWideReplyScreenshot, ::testing::Values(
    WideReplyShot{"en_narrow", true, 460},
    WideReplyShot{"en_wide", true, 1100},
    WideReplyShot{"zh_narrow", false, 460},
    WideReplyShot{"zh_wide", false, 1100}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
