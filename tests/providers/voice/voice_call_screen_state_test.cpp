/*
 * Drives VoiceCallScreenState through a fake call and checks what the page shows, sends and stops.
 * A final transcript emitted by the fake becomes a line on the page, waits its turn, and goes
 * through the fixture's sender into the chat state; the agent's answer comes back as a chat
 * message, ends the wait and lets the next transcript go. The fixture owns the services, the fake
 * call and the page, and sendGate and sendFailures let a test hold or fail a send midway. Failures
 * and gates for the call must be set before the step that meets them. Much of the work runs on the
 * event loop, so tests drain it before they look at results.
 */
#include "providers/voice/voice_call_screen_state.h"

#include "core/errors.h"
#include "l10n/tovira_localizations.h"
#include "services/voice/voice_call_platform_service.h"
#include "providers/chat/message_provider.h"

#include "support/event_loop.h"
#include "support/fake_shell_services.h"
#include "support/fake_voice_call.h"

#include <gtest/gtest.h>

namespace {

using Line = VoiceTranscriptLine;

// A call page over a real chat state of session "s1" (fake account sync and
// link), a fake call and a transcript sender that sends through the chat
// state as the shell's does, unless the test holds or fails it.
class VoiceCallScreenStateTest : public ::testing::Test {
protected:
    // The chat state belongs to the services; the fixture keeps a plain pointer to it. Waiting for
    // ready() keeps its loading from mixing with the messages a test adds.
    VoiceCallScreenStateTest()
    {
        provider = &services.openSession(QStringLiteral("s1"));
        waitForTask(provider->ready());
    }

    // Calling this again replaces the page, which destroys the earlier one. References from an
    // earlier open() are dead from then on.
    VoiceCallScreenState &open(const QString &name = QStringLiteral("周报"))
    {
        // The lambda is not a coroutine itself. It passes the text on to send(), whose frame holds
        // its own copy, so a send can outlive both the lambda and the page that owned it.
        auto sender = [this](QString text) -> QCoro::Task<void> { return send(std::move(text)); };
        // The chat is handed over as a getter that reads the member at each call, so a test that
        // sets provider to null changes what the open page sees.
        state = std::make_unique<VoiceCallScreenState>(VoiceCallScreenState::Services{
            api, [this] { return provider; }, QStringLiteral("s1"), name, sender, calls.factory(),
            services.virtualClock});
        state->open();
        // The start of the call finishes on the event loop; after this the page shows its outcome,
        // listening or failed.
        drainEvents();
        return *state;
    }

    // A chat the shell has closed meanwhile takes nothing, as the shell's
    // sender does.
    QCoro::Task<void> send(QString text)
    {
        // Recorded before the gate and the failure, so the list holds every attempt, including
        // those that are held or fail.
        sent << text;
        if (sendGate) {
            // A copy local to the coroutine, so what it awaits does not depend on the optional
            // member while it is suspended. A gate already completed lets later sends straight
            // through.
            const Completer<void> gate = *sendGate;
            co_await gate;
        }
        // Each send uses up one failure: with a single entry the first send throws and the second
        // succeeds.
        if (!sendFailures.isEmpty())
            throw StateError(sendFailures.takeFirst());
        // Checked after the gate, so a chat closed while the send was held is noticed.
        if (!provider)
            co_return;
        MessageSendOptions options;
        options.voiceEnabled = true;
        co_await provider->sendReply(text, 1, QStringLiteral("m"), options);
    }

    // The agent's final chat text; it also ends the agent's working state.
    PushMessage reply(const QString &id, const QString &content, const QString &caption = {})
    {
        // The sender stays at its default, which counts as the agent; tests set it to "mobile" to
        // get a user's message.
        PushMessage message;
        message.id = id;
        message.sessionId = QStringLiteral("s1");
        message.content = content;
        message.caption = caption;
        message.createdAt = services.virtualClock.nowUtc();
        return message;
    }

    // On return the transcript has been handled: its send has finished, is held at the gate, or
    // the text waits in the queue.
    void finalTranscript(const QString &text)
    {
        calls.call->emitEvent(QStringLiteral("transcript.final"), text);
        drainEvents();
    }

    QList<Line> agentLines() const
    {
        QList<Line> agent;
        for (const Line &line : state->lines()) {
            if (!line.fromUser)
                agent << line;
        }
        return agent;
    }

    FakeShellServices services;
    // The base address ends in a slash on purpose: the opening test expects the call to receive it
    // without one.
    ApiService api{QStringLiteral("http://127.0.0.1:9/"), QStringLiteral("bearer-1")};
    MessageProvider *provider = nullptr;
    FakeVoiceCalls calls;
    QStringList sent;
    QStringList sendFailures;
    std::optional<Completer<void>> sendGate;
    // Declared last and so destroyed first, while the call, the chat state and the services it
    // refers to still exist.
    std::unique_ptr<VoiceCallScreenState> state;
};

TEST_F(VoiceCallScreenStateTest, OpeningStartsOneCallWithTheClientsValuesAndShowsItsStates)
{
    VoiceCallScreenState &page = open();
    ASSERT_EQ(calls.requested.size(), 1);
    EXPECT_EQ(calls.requested[0].baseUrl, QStringLiteral("http://127.0.0.1:9"));
    EXPECT_EQ(calls.requested[0].sessionId, QStringLiteral("s1"));
    EXPECT_EQ(calls.requested[0].sessionName, QStringLiteral("周报"));
    EXPECT_EQ(calls.requested[0].token, QStringLiteral("bearer-1"));
    EXPECT_EQ(calls.call->calls, QStringList{QStringLiteral("start")});
    EXPECT_EQ(page.callState(), VoiceCallState::listening);

    // A second open() must neither ask the factory for another call nor start the first one again.
    page.open();
    calls.call->emitState(VoiceCallState::speaking);
    EXPECT_EQ(calls.requested.size(), 1);
    EXPECT_EQ(page.callState(), VoiceCallState::speaking);
}

TEST_F(VoiceCallScreenStateTest, TwoFinalTranscriptsAreSentOneAfterTheOtherAsTheAgentAnswers)
{
    VoiceCallScreenState &page = open();
    // The surrounding blanks are trimmed before the text is shown and sent.
    finalTranscript(QStringLiteral("  打开周报 "));
    finalTranscript(QStringLiteral("再加一段总结"));

    // The first went as a voice reply and the agent works on it; the second
    // waits.
    EXPECT_EQ(sent, QStringList{QStringLiteral("打开周报")});
    EXPECT_EQ(page.queuedTranscripts(), QStringList{QStringLiteral("再加一段总结")});
    EXPECT_TRUE(page.awaitingReply());
    EXPECT_TRUE(provider->pcTyping());
    // The turn reaches the fake sync some time later, so this waits for it instead of draining
    // once.
    ASSERT_TRUE(waitUntil([&] { return services.sync.turns.size() == 1u; }));
    // Both lines show at once: a line is added when the transcript arrives, not when it is sent.
    EXPECT_EQ(page.lines(), (QList<Line>{{QStringLiteral("打开周报"), true}, {QStringLiteral("再加一段总结"), true}}));

    // The agent's answer ends its turn: the answer shows, the second goes.
    provider->addLocalMessage(reply(QStringLiteral("r1"), QStringLiteral(" 好的，已打开。 ")));
    drainEvents();
    // One answer moves the queue by exactly one. The wait below is then true again, this time for
    // the second transcript.
    EXPECT_EQ(sent, (QStringList{QStringLiteral("打开周报"), QStringLiteral("再加一段总结")}));
    EXPECT_TRUE(page.queuedTranscripts().isEmpty());
    // The answer is the last line, after both questions, because the second question was listed
    // before it was sent.
    EXPECT_EQ(page.lines().last(), (Line{QStringLiteral("好的，已打开。"), false}));
    EXPECT_TRUE(page.awaitingReply());
}

TEST_F(VoiceCallScreenStateTest, TheChatChangingWhileASendRunsDoesNotLetTheNextTranscriptGo)
{
    VoiceCallScreenState &page = open();
    // Holds the first send before it reaches the chat state, so the agent is not marked as working
    // yet.
    sendGate.emplace();
    finalTranscript(QStringLiteral("一"));
    finalTranscript(QStringLiteral("二"));
    // A change before the send has marked the agent working.
    PushMessage other = reply(QStringLiteral("u1"), QStringLiteral("typed on the phone"));
    other.sender = QStringLiteral("mobile");
    provider->addLocalMessage(other);
    drainEvents();
    // The agent seems idle at this moment, so the page has to count its own running send as busy;
    // going by the chat state alone, it would send the second text now.
    EXPECT_EQ(sent, QStringList{QStringLiteral("一")});

    sendGate->complete();
    drainEvents();
    // The send is over, but it has put the agent to work, so the second text moves from waiting
    // for the send to waiting for the answer.
    EXPECT_EQ(sent, QStringList{QStringLiteral("一")});
    EXPECT_TRUE(page.awaitingReply());
}

TEST_F(VoiceCallScreenStateTest, OnlyNewSpeakableRepliesToAnAwaitedTranscriptBecomeAgentLines)
{
    // Added before the page exists: history must not turn up as a line, which the loop at the end
    // of the test checks again.
    provider->addLocalMessage(reply(QStringLiteral("old"), QStringLiteral("before the call")));
    drainEvents();
    VoiceCallScreenState &page = open();

    // Nothing awaits a reply: a new answer is not read out.
    provider->addLocalMessage(reply(QStringLiteral("unasked"), QStringLiteral("nobody asked")));
    drainEvents();
    EXPECT_TRUE(agentLines().isEmpty());

    struct Case {
        const char *name;
        std::function<void(PushMessage &)> change;
        QString expected;
    };
    // Each change edits one field of an otherwise speakable reply, so a rejection can be put down
    // to that field. The last two rows show the order of choice: a caption wins over the content
    // "正文" and is trimmed, and an empty one falls back to the content.
    const QList<Case> cases{
        {"a user's text", [](PushMessage &m) { m.sender = QStringLiteral("mobile"); }, QString()},
        {"a status line", [](PushMessage &m) { m.msgType = QStringLiteral("status"); }, QString()},
        {"an image", [](PushMessage &m) { m.hasImage = true; }, QString()},
        {"a command event", [](PushMessage &m) { m.eventType = QStringLiteral("command"); }, QString()},
        {"blank text", [](PushMessage &m) { m.content = QStringLiteral("  "); }, QString()},
        {"the caption first", [](PushMessage &m) { m.caption = QStringLiteral(" 说明 "); }, QStringLiteral("说明")},
        {"the content for an empty caption", [](PushMessage &) {}, QStringLiteral("正文")},
    };
    // Numbers the questions and the message ids, so no round's message shares an id with an
    // earlier one.
    int round = 0;
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        finalTranscript(QStringLiteral("问题 %1").arg(++round));
        ASSERT_TRUE(page.awaitingReply());
        // Counted after the question is added, because the list is capped. In round 7 it already
        // holds six lines, and the answer pushes out the oldest, a user's line, so the agent lines
        // still grow from 1 to 2.
        const qsizetype before = agentLines().size();
        PushMessage message = reply(QStringLiteral("c%1").arg(round), QStringLiteral("正文"));
        item.change(message);
        provider->addLocalMessage(message);
        // The turn ends either way, so the next case has its own question.
        provider->setLocalTyping(false);
        drainEvents();
        if (item.expected.isEmpty()) {
            EXPECT_EQ(agentLines().size(), before);
        } else {
            ASSERT_EQ(agentLines().size(), before + 1);
            EXPECT_EQ(agentLines().last().text, item.expected);
        }
        // The wait is over even when the message gave no line; otherwise one unspeakable answer
        // would block the queue.
        EXPECT_FALSE(page.awaitingReply());
    }
    for (const Line &line : page.lines())
        EXPECT_NE(line.text, QStringLiteral("before the call"));
}

TEST_F(VoiceCallScreenStateTest, ASeventhLinePushesTheOldestOutAndAFinalTextClearsThePartial)
{
    VoiceCallScreenState &page = open();
    // Keeps the first text in its send, so no answer or further send changes the lines while they
    // are counted.
    sendGate.emplace();
    calls.call->emitEvent(QStringLiteral("transcript.partial"), QStringLiteral("第"));
    drainEvents();
    EXPECT_EQ(page.partialTranscript(), QStringLiteral("第"));
    for (int i = 1; i <= 7; ++i)
        finalTranscript(QStringLiteral("第 %1 句").arg(i));
    EXPECT_TRUE(page.partialTranscript().isEmpty());
    // With seven texts and room for six, "第 1 句" drops out and "第 2 句" becomes the first.
    ASSERT_EQ(page.lines().size(), VoiceCallScreenState::kMaxLines);
    EXPECT_EQ(page.lines().first().text, QStringLiteral("第 2 句"));
    EXPECT_EQ(page.lines().last().text, QStringLiteral("第 7 句"));
    // Blank finals add nothing.
    finalTranscript(QStringLiteral("   "));
    EXPECT_EQ(page.lines().last().text, QStringLiteral("第 7 句"));
    // Seven finals less the one held in its send leaves six. The cap on lines does not touch the
    // queue, and the blank final did not enter it.
    EXPECT_EQ(page.queuedTranscripts().size(), 6);
    sendGate->complete();
}

TEST_F(VoiceCallScreenStateTest, AFailedSendShowsItsMessageAndTheNextTranscriptGoes)
{
    VoiceCallScreenState &page = open();
    sendFailures << QStringLiteral("会话已关闭");
    // Holds the first send until the second text is queued, so the failure happens with something
    // waiting behind it.
    sendGate.emplace();
    finalTranscript(QStringLiteral("一"));
    finalTranscript(QStringLiteral("二"));
    sendGate->complete();
    drainEvents();
    // The failed text is in the list because attempts are recorded, and it is there once: the page
    // goes on to the next text without a retry.
    EXPECT_EQ(sent, (QStringList{QStringLiteral("一"), QStringLiteral("二")}));
    // Still shown after the second text was sent, so a successful send alone does not clear an
    // error.
    EXPECT_EQ(page.errorText(), QStringLiteral("会话已关闭"));
    EXPECT_EQ(page.callState(), VoiceCallState::listening);

    // A speakable answer clears the error.
    provider->addLocalMessage(reply(QStringLiteral("r2"), QStringLiteral("收到")));
    drainEvents();
    EXPECT_TRUE(page.errorText().isEmpty());
}

TEST_F(VoiceCallScreenStateTest, ErrorEventsAndTheCallsEndShowOnThePage)
{
    VoiceCallScreenState &page = open();
    calls.call->emitEvent(QStringLiteral("error"));
    // An error event without a text gets the page's own wording; one with a text, as below, shows
    // that text.
    EXPECT_EQ(page.errorText(), QStringLiteral("实时通话中断"));
    calls.call->emitEvent(QStringLiteral("error"), QStringLiteral("upstream closed"));
    EXPECT_EQ(page.errorText(), QStringLiteral("upstream closed"));
    calls.call->emitEvent(QStringLiteral("response.audio"), QStringLiteral("ignored"));
    // Neither the two errors nor the unrelated event changed the state: an error event is a
    // message, and the call goes on until it is ended.
    EXPECT_EQ(page.callState(), VoiceCallState::listening);
    calls.call->emitEvent(QStringLiteral("call.ended"));
    EXPECT_EQ(page.callState(), VoiceCallState::ended);
}

TEST_F(VoiceCallScreenStateTest, AFailedStartLeavesThePageOpenWithTheFailureAndTheClockStopped)
{
    // Must be set before open(), which starts the call.
    calls.call->startFailure = std::make_exception_ptr(StateError(QStringLiteral("microphone unavailable")));
    VoiceCallScreenState &page = open();
    int closes = 0;
    QObject::connect(&page, &VoiceCallScreenState::closeRequested, [&] { ++closes; });
    EXPECT_EQ(page.callState(), VoiceCallState::failed);
    // Its own words, not "Bad state: ...".
    EXPECT_EQ(page.errorText(), QStringLiteral("microphone unavailable"));
    services.virtualClock.advance(3s);
    // The call never ran, so three seconds on the clock count for nothing.
    EXPECT_EQ(page.elapsed(), 0s);
    EXPECT_EQ(closes, 0);
    EXPECT_TRUE(page.isShown());
}

// The audio engine answers in fixed English; the page says it in the
// interface's language, in both of them.
TEST_F(VoiceCallScreenStateTest, TheAudioEnginesFailuresAreShownInTheProgramsWords)
{
    struct EngineFailure {
        const char *engine;
        const char *chinese;
        const char *english;
    };
    // The engine's text is matched as a whole. The last row differs between engine and page even
    // in English, where the platform's name is left out, so passing the engine's words through
    // would fail there.
    const EngineFailure failures[] = {
        {"Cannot allocate the microphone buffer.", "无法分配麦克风缓冲区", "Cannot allocate the microphone buffer."},
        {"Cannot allocate the playback buffer.", "无法分配播放缓冲区", "Cannot allocate the playback buffer."},
        {"Cannot open the default microphone.", "无法打开默认麦克风", "Cannot open the default microphone."},
        {"Cannot open the default speaker.", "无法打开默认扬声器", "Cannot open the default speaker."},
        {"Cannot start the Windows audio devices.", "无法启动系统音频设备", "Cannot start the audio devices."},
    };
    for (const EngineFailure &failure : failures) {
        // The result is a text to look up, not the final wording; it has to be known to both
        // languages.
        const QString shown = voiceCallErrorText(QString::fromUtf8(failure.engine));
        EXPECT_EQ(ToviraLocalizations::chinese().text(shown), QString::fromUtf8(failure.chinese)) << failure.engine;
        EXPECT_EQ(ToviraLocalizations::english().text(shown), QString::fromUtf8(failure.english)) << failure.engine;
    }
    // Any other failure keeps its own words.
    EXPECT_EQ(voiceCallErrorText(QStringLiteral("实时通话中断")), QStringLiteral("实时通话中断"));

    // The same mapping seen through the page: the engine's sentence arrives as the message of a
    // channel error, and the page must take the message, not the code.
    calls.call->startFailure = std::make_exception_ptr(
        VoiceChannelError(QStringLiteral("audio_start_failed"), QStringLiteral("Cannot open the default microphone.")));
    EXPECT_EQ(open().errorText(), QStringLiteral("无法打开默认麦克风"));
}

TEST_F(VoiceCallScreenStateTest, ACallThatCannotBeMadeShowsWhyAndStillCloses)
{
    // The factory itself throws, so the page never holds a call, unlike a call that was made and
    // failed to start.
    const VoiceCallFactory refusing = [](const VoiceCallSettings &) -> std::shared_ptr<VoiceCall> {
        throw UnsupportedOperationError(QStringLiteral("voice calls are not available in this build"));
    };
    VoiceCallScreenState page(VoiceCallScreenState::Services{api, [this] { return provider; }, QStringLiteral("s1"),
                                                             QString(),
                                                             [](QString) -> QCoro::Task<void> { co_return; },
                                                             refusing, services.virtualClock});
    page.open();
    // No event loop turn lies between open() and this check: a factory's failure is taken in at
    // once.
    EXPECT_EQ(page.callState(), VoiceCallState::failed);
    EXPECT_EQ(page.errorText(), QStringLiteral("voice calls are not available in this build"));
    // With no call to mute, this has to finish quietly and leave the flag as it was.
    waitForTask(page.toggleMute());
    EXPECT_FALSE(page.muted());
    int closes = 0;
    QObject::connect(&page, &VoiceCallScreenState::closeRequested, [&] { ++closes; });
    // Closing has nothing to stop here but must still ask for the page to close, or the user could
    // not leave it.
    waitForTask(page.endAndClose());
    EXPECT_EQ(closes, 1);
}

// An interrupted call ("通话中断") stops the clock as an ended one does.
TEST_F(VoiceCallScreenStateTest, TheElapsedTimeStopsOnceTheCallHasEndedOrFailed)
{
    for (const VoiceCallState last : {VoiceCallState::ended, VoiceCallState::failed}) {
        // A fresh fake for each round, put in place before open() asks the factory, so the second
        // round does not begin with a call that already ended.
        calls.call = std::make_shared<FakeVoiceCall>();
        VoiceCallScreenState &page = open();
        services.virtualClock.advance(2s);
        EXPECT_EQ(page.elapsed(), 2s);
        calls.call->emitState(last);
        services.virtualClock.advance(5s);
        // Seven seconds have passed on the clock, but the five after the end are not counted.
        EXPECT_EQ(page.elapsed(), 2s) << int(last);
    }
}

TEST_F(VoiceCallScreenStateTest, PressingCloseTwiceStopsTheCallOnceAndClosesAfterTheStop)
{
    VoiceCallScreenState &page = open();
    int closes = 0;
    QObject::connect(&page, &VoiceCallScreenState::closeRequested, [&] { ++closes; });
    // Keeps the stop from finishing, so the second press comes while the first is still closing.
    calls.call->stopGate.emplace();
    auto first = startTask(page.endAndClose());
    auto second = startTask(page.endAndClose());
    drainEvents();
    EXPECT_TRUE(page.isClosing());
    // The page waits for the stop before it asks to be closed.
    EXPECT_EQ(closes, 0);
    calls.call->stopGate->complete();
    ASSERT_TRUE(waitUntil([&] { return first->done && second->done; }));
    // Both tasks finish, yet one request comes out; the second press adds neither a stop nor a
    // close.
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(calls.call->calls, (QStringList{QStringLiteral("start"), QStringLiteral("stop")}));

    // Disposing again must do nothing, since the page's destructor follows an explicit dispose.
    page.dispose();
    page.dispose();
    EXPECT_EQ(calls.call->calls.count(QStringLiteral("dispose")), 1);
}

TEST_F(VoiceCallScreenStateTest, MutingFollowsTheCallAndAFailureKeepsTheFlag)
{
    VoiceCallScreenState &page = open();
    waitForTask(page.toggleMute());
    EXPECT_TRUE(page.muted());
    waitForTask(page.toggleMute());
    EXPECT_FALSE(page.muted());
    // From here the call refuses to mute, so the flag must change only after the call has accepted
    // the request.
    calls.call->muteFailure = std::make_exception_ptr(StateError(QStringLiteral("capture stopped")));
    waitForTask(page.toggleMute());
    EXPECT_FALSE(page.muted());
    EXPECT_EQ(page.errorText(), QStringLiteral("capture stopped"));
    // Skips the "start" entry. The last "mute true" was asked for and refused, which is why it is
    // listed although the flag stayed false.
    EXPECT_EQ(calls.call->calls.mid(1),
              (QStringList{QStringLiteral("mute true"), QStringLiteral("mute false"), QStringLiteral("mute true")}));
}

TEST_F(VoiceCallScreenStateTest, APageClosedWhileItsSendRunsIsLeftAlone)
{
    open();
    sendGate.emplace();
    finalTranscript(QStringLiteral("一"));
    finalTranscript(QStringLiteral("二"));
    // Destroys the page while the fixture's send is suspended. What remains of the page's own
    // waiting must not touch it once the gate opens.
    state.reset();
    EXPECT_TRUE(calls.call->calls.contains(QStringLiteral("dispose")));
    sendGate->complete();
    drainEvents();
    // The send it had started finishes; nothing more is sent.
    EXPECT_EQ(sent, QStringList{QStringLiteral("一")});
    // A message after the page is gone: the chat state lives on, and its changes must no longer
    // reach the destroyed page.
    provider->addLocalMessage(reply(QStringLiteral("r3"), QStringLiteral("late")));
    drainEvents();
}

TEST_F(VoiceCallScreenStateTest, TheChatClosedByTheShellDuringTheCallEndsTheWaitForItsAnswer)
{
    VoiceCallScreenState &page = open();
    sendGate.emplace();
    finalTranscript(QStringLiteral("一"));
    // The session left the list elsewhere: the shell closes its chat state.
    waitForTask(services.closeSession(QStringLiteral("s1")));
    // The closed chat state must not be used again; from here both the page's getter and the
    // sender see that there is none.
    provider = nullptr;
    sendGate->complete();
    drainEvents();
    // The send ended without putting any agent to work, so no answer will come; a page still
    // waiting would hold back all later texts.
    EXPECT_FALSE(page.awaitingReply());
    finalTranscript(QStringLiteral("二"));
    // The second text goes at once instead of queueing. It counts as an attempt, though with no
    // chat state the sender drops it.
    EXPECT_EQ(sent, (QStringList{QStringLiteral("一"), QStringLiteral("二")}));
    EXPECT_EQ(page.lines().size(), 2);
}

struct DurationCase {
    qint64 seconds;
    const char *text;
};

// One test per duration, so a wrong format names the row that broke.
class VoiceCallDuration : public ::testing::TestWithParam<DurationCase> {};

TEST_P(VoiceCallDuration, ShowsMinutesAndSecondsAndHoursFromOneHourOn)
{
    EXPECT_EQ(VoiceCallScreenState::formatDuration(std::chrono::seconds(GetParam().seconds)),
              QString::fromUtf8(GetParam().text));
}

// 3599 and 3600 lie on either side of the change to the longer form. 3725 is one hour, two minutes
// and five seconds, and 361061 gives "100:01:01": hours neither wrap at a day nor stop at two
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, VoiceCallDuration,
                         ::testing::Values(DurationCase{0, "00:00"}, DurationCase{59, "00:59"},
                                           DurationCase{61, "01:01"}, DurationCase{3599, "59:59"},
                                           DurationCase{3600, "01:00:00"}, DurationCase{3725, "01:02:05"},
                                           DurationCase{360000 + 61, "100:01:01"}));

// The muted flag replaces the text while listening; during a reply the same flag changes nothing,
// because the speaking state matters more.
TEST(VoiceCallStatusText, NamesEveryStateAndMutedOnlyWhileListening)
{
    EXPECT_EQ(voiceCallStatusText(VoiceCallState::idle, false), QStringLiteral("正在连接"));
    EXPECT_EQ(voiceCallStatusText(VoiceCallState::listening, true), QStringLiteral("已静音"));
    EXPECT_EQ(voiceCallStatusText(VoiceCallState::speaking, true), QStringLiteral("正在回复"));
    EXPECT_EQ(voiceCallStatusText(VoiceCallState::failed, false), QStringLiteral("通话中断"));
}

} // namespace
