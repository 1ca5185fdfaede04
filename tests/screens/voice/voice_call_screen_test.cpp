/*
 * Drives the voice call page with a fake call and a virtual clock, and checks what a user would
 * see and be able to do. The fixture puts a VoiceCallScreen into a window, and the tests push
 * states and events through the fake call, then find widgets by object name and read their texts,
 * sizes and positions. The work behind a press or an event runs on the event loop, so tests drain
 * it or wait for a condition before checking. The last test goes through showVoiceCallPage
 * instead, and follows the page from covering its parent to its removal.
 */
#include "screens/voice/voice_call_screen.h"

#include "main/shell_voice_call_page.h"

#include "core/errors.h"
#include "l10n/tovira_localizations_context.h"
#include "providers/chat/message_provider.h"

#include "support/event_loop.h"
#include "support/fake_shell_services.h"
#include "support/fake_voice_call.h"
#include "support/widget_test_environment.h"

#include <QtCore/QCoreApplication>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QToolButton>

#include <gtest/gtest.h>

namespace {

// The call page in a window of the given size, over a real chat state, a
// fake call and a sender that only records.
class VoiceCallScreenFixture {
public:
    // The chat must be ready before the screen is built over it, and the window is shown and the
    // loop drained at the end, so that a test starts with a visible page and a running call.
    explicit VoiceCallScreenFixture(QSize windowSize = QSize(900, 760), const QString &name = QStringLiteral("周报整理"))
    {
        provider = &shell.openSession(QStringLiteral("s1"));
        waitForTask(provider->ready());
        window.setObjectName(QStringLiteral("voice-call-window"));
        // The lambda keeps a pointer to the fixture, so the fixture must stay where it was built
        // for as long as the screen can send.
        window.resize(windowSize);
        // The agent starts working on each transcript, as after a real send.
        auto sender = [this](QString text) -> QCoro::Task<void> { return recordSend(std::move(text)); };
        MessageProvider *chat = provider;
        screen = new VoiceCallScreen(VoiceCallScreenState::Services{shell.api, [chat] { return chat; },
                                                                    QStringLiteral("s1"), name, sender,
                                                                    calls.factory(), shell.virtualClock},
                                     l10n, &window);
        screen->setGeometry(window.rect());
        window.show();
        drainEvents();
    }

    // The text is taken by value because the coroutine keeps its own copy, whatever happens to the
    // caller's string.
    QCoro::Task<void> recordSend(QString text)
    {
        sent << text;
        provider->setLocalTyping(true);
        co_return;
    }

    // The search goes through all descendants of the screen. The name must be the object name of a
    // widget of type T; one that is not found is reported with its name.
    template<typename T = QWidget>
    T *child(const char *name) const
    {
        T *found = screen->findChild<T *>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QString text(const char *name) const { return child<QLabel>(name)->text(); }
    // Needs a call to exist already, which the constructor sees to by showing the window and
    // draining the loop.
    FakeVoiceCall &call() { return *calls.call; }
    // Emits and drains in one step, so labels can be read on the next line. A bare emitState()
    // does not drain: the test has to do it, or follow with an event() that does.
    void event(const char *type, const QString &text = {})
    {
        call().emitEvent(QString::fromLatin1(type), text);
        drainEvents();
    }

    FakeShellServices shell;
    MessageProvider *provider = nullptr;
    FakeVoiceCalls calls;
    ToviraLocalizationsContext l10n;
    QStringList sent;
    // Declared after the shell, the calls and the texts, and so destroyed before them. The screen
    // goes with it as its child, while the services it was given still exist.
    QWidget window;
    // Owned by the window through the Qt parent, so the fixture does not delete it.
    VoiceCallScreen *screen = nullptr;
};

TEST(VoiceCallScreenTest, ShowsEveryStateAsAUserSeesIt)
{
    VoiceCallScreenFixture f;
    EXPECT_EQ(f.text("voice-call-status"), QStringLiteral("正在聆听"));
    EXPECT_EQ(f.text("voice-call-title"), QStringLiteral("周报整理"));
    EXPECT_EQ(f.text("voice-call-elapsed"), QStringLiteral("00:00"));
    EXPECT_FALSE(f.child<QLabel>("voice-call-error")->isVisible());
    saveScreenshot(f.screen, QStringLiteral("voice_call_listening"));

    // 65 seconds are one full minute and 5 seconds, hence 01:05. The clock is virtual, so no real
    // time passes.
    f.shell.virtualClock.advance(65s);
    EXPECT_EQ(f.text("voice-call-elapsed"), QStringLiteral("01:05"));
    QToolButton *mute = f.child<QToolButton>("voice-call-mute");
    EXPECT_EQ(mute->toolTip(), QStringLiteral("静音"));
    mute->click();
    // The click takes effect through the event loop. The assertion stops the test here if the
    // state does not come, since the texts below depend on it.
    ASSERT_TRUE(waitUntil([&] { return f.screen->state().muted(); }));
    EXPECT_EQ(mute->toolTip(), QStringLiteral("取消静音"));
    EXPECT_EQ(mute->accessibleName(), QStringLiteral("取消静音"));
    EXPECT_EQ(f.text("voice-call-status"), QStringLiteral("已静音"));
    saveScreenshot(f.screen, QStringLiteral("voice_call_muted"));
    mute->click();
    // Unmuted again, so that the states below are shown for a call that is not muted.
    ASSERT_TRUE(waitUntil([&] { return !f.screen->state().muted(); }));

    f.event("transcript.final", QStringLiteral("帮我把本周的周报整理成三段"));
    f.call().emitState(VoiceCallState::thinking);
    drainEvents();
    EXPECT_EQ(f.text("voice-call-status"), QStringLiteral("正在处理"));
    saveScreenshot(f.screen, QStringLiteral("voice_call_thinking"));

    PushMessage answer;
    answer.id = QStringLiteral("r1");
    answer.sessionId = QStringLiteral("s1");
    answer.content = QStringLiteral("好的，我先列出本周完成的事项，再写下周计划和风险。");
    // Stamped by the virtual clock, which stands 65 seconds after the start, so the message fits
    // the time line of the call.
    answer.createdAt = f.shell.virtualClock.nowUtc();
    f.provider->addLocalMessage(answer);
    // Not drained here: the event on the next line drains for both, and the page then shows the
    // speaking state and the partial line together.
    f.call().emitState(VoiceCallState::speaking);
    f.event("transcript.partial", QStringLiteral("风险那段写短一点"));
    EXPECT_EQ(f.text("voice-call-status"), QStringLiteral("正在回复"));
    EXPECT_EQ(f.child<QLabel>("voice-call-badge")->property("glyph").toString(), QStringLiteral("audio-lines"));
    QLabel *user = f.child<QLabel>("voice-call-user-line");
    QLabel *agent = f.child<QLabel>("voice-call-agent-line");
    QLabel *partial = f.child<QLabel>("voice-call-partial");
    EXPECT_TRUE(partial->font().italic());
    // The user's side is the right, the agent's the left, the partial last.
    EXPECT_GT(user->mapTo(f.screen, QPoint(user->width(), 0)).x(), agent->mapTo(f.screen, QPoint(agent->width(), 0)).x());
    // The mapTo() calls turn positions inside each label into screen coordinates, so the labels
    // can be compared whatever widgets they sit in.
    EXPECT_LT(agent->mapTo(f.screen, QPoint(0, 0)).x(), user->mapTo(f.screen, QPoint(0, 0)).x());
    EXPECT_GT(partial->mapTo(f.screen, QPoint(0, 0)).y(), agent->mapTo(f.screen, QPoint(0, 0)).y());
    // The default window, 900 wide, gets the wide limit. The next test has 640 and expects the
    // narrow one.
    EXPECT_EQ(agent->maximumWidth(), VoiceCallScreen::kWideLineWidth);
    saveScreenshot(f.screen, QStringLiteral("voice_call_speaking"));

    f.call().emitState(VoiceCallState::reconnecting);
    drainEvents();
    EXPECT_EQ(f.text("voice-call-status"), QStringLiteral("正在重新连接"));
    saveScreenshot(f.screen, QStringLiteral("voice_call_reconnecting"));

    f.event("call.ended");
    EXPECT_EQ(f.text("voice-call-status"), QStringLiteral("通话已结束"));
    saveScreenshot(f.screen, QStringLiteral("voice_call_ended"));
}

TEST(VoiceCallScreenTest, ConnectingAndFailedPagesWithANarrowWindow)
{
    VoiceCallScreenFixture waiting(QSize(640, 600), QString());
    // The fake started at once; hold a fresh state at connecting.
    waiting.call().emitState(VoiceCallState::connecting);
    drainEvents();
    EXPECT_EQ(waiting.text("voice-call-status"), QStringLiteral("正在连接"));
    // A blank session name shows the page's own title.
    EXPECT_EQ(waiting.text("voice-call-title"), QStringLiteral("实时语音"));
    QWidget *panel = waiting.child("voice-call-panel");
    EXPECT_LE(panel->width(), VoiceCallScreen::kMaxWidth);
    EXPECT_LE(panel->height(), VoiceCallScreen::kMaxHeight);
    // One pixel of tolerance, because QRect::center() rounds to whole pixels: for a screen 640
    // wide it is (0 + 639) / 2 = 319.
    EXPECT_NEAR(panel->geometry().center().x(), waiting.screen->rect().center().x(), 1);
    for (const char *name : {"voice-call-mute", "voice-call-hang-up", "voice-call-control-space"})
        EXPECT_EQ(waiting.child(name)->size(), QSize(VoiceCallScreen::kControlSize, VoiceCallScreen::kControlSize));
    waiting.event("transcript.final", QStringLiteral("一句较长的话，用来看看窄窗口里的行宽是否收到三百二十"));
    EXPECT_EQ(waiting.child<QLabel>("voice-call-user-line")->maximumWidth(), VoiceCallScreen::kNarrowLineWidth);
    saveScreenshot(waiting.screen, QStringLiteral("voice_call_connecting"));

    // The status line has a localised text for the failed state, while the error label repeats the
    // text of the event word for word.
    waiting.call().emitState(VoiceCallState::failed);
    waiting.event("error", QStringLiteral("microphone unavailable: no capture device"));
    EXPECT_EQ(waiting.text("voice-call-status"), QStringLiteral("通话中断"));
    QLabel *error = waiting.child<QLabel>("voice-call-error");
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->text(), QStringLiteral("microphone unavailable: no capture device"));
    saveScreenshot(waiting.screen, QStringLiteral("voice_call_failed"));
}

TEST(VoiceCallScreenTest, ALongSessionNameIsCutToOneLine)
{
    // 13 characters six times over make 78, too wide for the title in a window of 640.
    const QString name = QStringLiteral("一个非常非常长的会话名称，").repeated(6);
    VoiceCallScreenFixture f(QSize(640, 600), name);
    QLabel *title = f.child<QLabel>("voice-call-title");
    // U+2026 is the single ellipsis character, not three dots. The full name stays reachable as
    // the tooltip.
    EXPECT_TRUE(title->text().endsWith(QChar(0x2026)));
    EXPECT_LE(title->fontMetrics().horizontalAdvance(title->text()), title->width());
    EXPECT_EQ(title->toolTip(), name);
}

TEST(VoiceCallScreenTest, TheCloseButtonHangUpAndEscapeEndTheCallOnce)
{
    struct Case {
        const char *name;
        std::function<void(VoiceCallScreenFixture &)> press;
    };
    const QList<Case> cases{
        {"close", [](VoiceCallScreenFixture &f) { f.child<QToolButton>("voice-call-close")->click(); }},
        {"hang up", [](VoiceCallScreenFixture &f) { f.child<QToolButton>("voice-call-hang-up")->click(); }},
        {"escape",
         [](VoiceCallScreenFixture &f) {
             // Sent straight to the screen, so the test does not depend on which widget has the
             // focus. sendEvent() does not take ownership, which is why the event may live on the
             // stack.
             QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
             QCoreApplication::sendEvent(f.screen, &press);
         }},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        VoiceCallScreenFixture f;
        int closed = 0;
        QObject::connect(f.screen, &VoiceCallScreen::closed, [&] { ++closed; });
        // Holds the fake's stop open until complete(). It has to be in place before the first
        // press.
        f.call().stopGate.emplace();
        item.press(f);
        // The second press arrives while the first stop is still waiting, the moment at which a
        // second stop could slip in.
        item.press(f);
        drainEvents();
        // The page must not report itself closed before the stop has finished.
        EXPECT_EQ(closed, 0);
        f.call().stopGate->complete();
        ASSERT_TRUE(waitUntil([&] { return closed == 1; }));
        EXPECT_EQ(f.call().calls.count(QStringLiteral("stop")), 1);
        EXPECT_EQ(f.child<QToolButton>("voice-call-hang-up")->toolTip(), QStringLiteral("挂断"));
    }
}

// The program's way of showing the page: over the whole screen, following
// its size, until the call ends or the screen itself goes.
TEST(VoiceCallPageTest, CoversTheScreenUntilTheCallEndsOrTheScreenGoes)
{
    // The chat and the texts serve both rounds; the calls and the screen are made anew in each, so
    // the counts at the end belong to one round.
    FakeShellServices shell;
    MessageProvider *chat = &shell.openSession(QStringLiteral("s1"));
    waitForTask(chat->ready());
    ToviraLocalizationsContext l10n;
    for (const bool screenGoes : {false, true}) {
        SCOPED_TRACE(screenGoes ? "the screen goes" : "hang up");
        FakeVoiceCalls calls;
        auto screen = std::make_unique<QWidget>();
        screen->resize(800, 600);
        auto *underneath = new QLineEdit(screen.get());
        // Disabled before the page opens and must still be so afterwards: closing may enable again
        // just what opening had disabled.
        auto *disabledBefore = new QLineEdit(screen.get());
        disabledBefore->setEnabled(false);
        screen->show();
        VoiceCallPageRequest request;
        request.provider = [chat] { return chat; };
        request.sessionId = QStringLiteral("s1");
        request.sendTranscript = [](QString) -> QCoro::Task<void> { co_return; };
        // The page gets a QPointer, which turns null when the screen is deleted, so the running
        // task can notice that the screen has gone.
        auto shown = startTask(showVoiceCallPage(QPointer<QWidget>(screen.get()), shell.api, shell.virtualClock, l10n,
                                                 calls.factory(), request));
        drainEvents();
        auto *page = screen->findChild<VoiceCallScreen *>();
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(page->geometry(), screen->rect());
        EXPECT_TRUE(page->isVisible());
        // Nothing under the page takes keys or clicks while it is open.
        EXPECT_FALSE(underneath->isEnabled());
        screen->resize(1000, 700);
        drainEvents();
        EXPECT_EQ(page->geometry(), screen->rect());
        EXPECT_FALSE(shown->done);

        if (screenGoes) {
            // Deletes the page too, as it was found among the screen's children. From here on the
            // page pointer must not be used, yet the task still has to finish.
            screen.reset();
        } else {
            page->findChild<QToolButton *>(QStringLiteral("voice-call-hang-up"))->click();
        }
        ASSERT_TRUE(waitUntil([&] { return shown->done; }));
        if (screen) {
            // The task may be done before the page object is deleted, so its removal is waited for
            // separately.
            ASSERT_TRUE(waitUntil([&] { return screen->findChild<VoiceCallScreen *>() == nullptr; }));
            EXPECT_EQ(calls.call->calls.count(QStringLiteral("stop")), 1);
            EXPECT_TRUE(underneath->isEnabled());
            EXPECT_FALSE(disabledBefore->isEnabled());
        }
        // Holds for both rounds: the call is disposed once, whether the user hung up or the screen
        // went away.
        EXPECT_EQ(calls.call->calls.count(QStringLiteral("dispose")), 1);
    }
}

} // namespace
