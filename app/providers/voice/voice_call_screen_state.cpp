/*
 * Keeps the state of a voice call page and passes what the user says on to the chat. Call events
 * and chat changes arrive as callbacks. A final transcript joins m_queue, dispatchNextTranscript
 * hands the head to the sender, and m_awaitingReply then holds back the rest until the send is
 * over and the chat has stopped working. Replies are recognised as messages whose ids were not
 * seen before. Each coroutine looks at a guarded pointer and m_shown again after its wait, because
 * the page may have gone meanwhile.
 */
#include "providers/voice/voice_call_screen_state.h"

#include "core/errors.h"
#include "models/push_message.h"
#include "providers/chat/message_provider.h"
#include "services/cloud/api_service.h"

#include <QtCore/QPointer>

#include <utility>

bool isSpeakableAssistantMessage(const PushMessage &message)
{
    return message.sender == QLatin1String("pc") && message.msgType == QLatin1String("text")
           && message.eventType == QLatin1String("chat") && message.isFinal && !message.isFile() && !message.hasImage
           && !message.isStatus() && message.renderTarget == QLatin1String("chat");
}

QString voiceCallStatusText(VoiceCallState state, bool muted)
{
    switch (state) {
    case VoiceCallState::idle:
    case VoiceCallState::connecting:
        return QStringLiteral("正在连接");
    case VoiceCallState::listening:
        // Muting changes the text only while listening; in the other states the call's progress
        // matters more than the microphone.
        return muted ? QStringLiteral("已静音") : QStringLiteral("正在聆听");
    case VoiceCallState::thinking:
        return QStringLiteral("正在处理");
    case VoiceCallState::speaking:
        return QStringLiteral("正在回复");
    case VoiceCallState::reconnecting:
        return QStringLiteral("正在重新连接");
    case VoiceCallState::ended:
        return QStringLiteral("通话已结束");
    case VoiceCallState::failed:
        return QStringLiteral("通话中断");
    }
    return QStringLiteral("正在连接");
}

QString voiceCallErrorText(const QString &failure)
{
    // Compared as whole strings, so a text that differs in one character passes through
    // untranslated. A text that is already translated also passes through unchanged.
    static const std::pair<QLatin1String, const char *> engineFailures[] = {
        {QLatin1String("Cannot allocate the microphone buffer."), "无法分配麦克风缓冲区"},
        {QLatin1String("Cannot allocate the playback buffer."), "无法分配播放缓冲区"},
        {QLatin1String("Cannot open the default microphone."), "无法打开默认麦克风"},
        {QLatin1String("Cannot open the default speaker."), "无法打开默认扬声器"},
        {QLatin1String("Cannot start the Windows audio devices."), "无法启动系统音频设备"},
    };
    for (const auto &[engine, text] : engineFailures) {
        if (failure == engine)
            return QString::fromUtf8(text);
    }
    return failure;
}

VoiceCallScreenState::VoiceCallScreenState(Services services, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
{
}

VoiceCallScreenState::~VoiceCallScreenState()
{
    dispose();
}

QString VoiceCallScreenState::formatDuration(std::chrono::seconds elapsed)
{
    // A negative time counts as zero. For example 3725 seconds give 1 hour, 62 % 60 = 2 minutes
    // and 5 seconds, shown as "01:02:05", while 65 seconds give "01:05".
    const qint64 total = std::max<qint64>(0, elapsed.count());
    const qint64 hours = total / 3600;
    const QString minutesSeconds =
        QStringLiteral("%1:%2").arg((total / 60) % 60, 2, 10, QLatin1Char('0')).arg(total % 60, 2, 10, QLatin1Char('0'));
    if (hours == 0)
        return minutesSeconds;
    return QStringLiteral("%1:").arg(hours, 2, 10, QLatin1Char('0')) + minutesSeconds;
}

void VoiceCallScreenState::open()
{
    if (m_opened)
        return;
    m_opened = true;
    m_shown = true;
    if (MessageProvider *chat = currentChat()) {
        // The ids are noted before the listener is added, so an old reply cannot pass for the
        // answer to the first transcript.
        for (const PushMessage &message : chat->messages())
            m_seenIds.insert(message.id);
        m_providerSubscription = chat->addListener([this] { handleProviderChanged(); });
    }

    const VoiceCallSettings settings{m_services.api.baseUrl(), m_services.sessionId, m_services.sessionName,
                                     m_services.api.authToken()};
    try {
        m_call = m_services.calls(settings);
        // A factory that returns null is turned into an exception, so both ways of getting no call
        // end in the same handler.
        if (!m_call)
            throw StateError(QStringLiteral("voice call unavailable"));
    } catch (...) {
        // No call to drive: the page shows why and waits to be closed.
        m_call.reset();
        failWith(std::current_exception());
    }
    if (m_call) {
        // Both subscriptions stand before runStart, so events and states raised while the call is
        // starting already reach the page.
        m_eventSubscription = m_call->events().listen([this](const VoiceCallEvent &event) { handleVoiceEvent(event); });
        m_stateSubscription = m_call->states().listen([this](const VoiceCallState &state) {
            if (m_shown)
                setCallState(state);
        });
    }
    // Runs from opening, so the seconds spent connecting count too. Without a call the state is
    // already failed and tick ignores every beat.
    m_timer = m_services.clock.periodic(std::chrono::seconds(1), [this] { tick(); });
    if (m_call)
        runStart(m_call);
}

QCoro::Task<void> VoiceCallScreenState::runStart(std::shared_ptr<VoiceCall> call)
{
    // Becomes null if the page state is deleted during the wait, so it has to be tested before any
    // member is read. The call itself is held by the parameter and survives dispose() emptying
    // m_call.
    QPointer self(this);
    std::exception_ptr failure;
    try {
        QCoro::Task<void> starting = call->start();
        co_await std::move(starting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !m_shown || !failure)
        co_return;
    failWith(failure);
}

void VoiceCallScreenState::failWith(const std::exception_ptr &failure)
{
    setCallState(VoiceCallState::failed);
    // The failure's own words, without the name of its kind.
    setErrorText(errorMessage(failure));
}

void VoiceCallScreenState::tick()
{
    // The clock stops with the call, however it ended.
    if (!m_shown || m_callState == VoiceCallState::ended || m_callState == VoiceCallState::failed)
        return;
    m_elapsed += std::chrono::seconds(1);
    Q_EMIT elapsedChanged();
}

void VoiceCallScreenState::handleVoiceEvent(const VoiceCallEvent &event)
{
    if (!m_shown)
        return;
    if (event.type == QLatin1String("transcript.partial")) {
        setPartial(event.text);
    } else if (event.type == QLatin1String("transcript.final")) {
        const QString text = event.text.trimmed();
        if (!text.isEmpty()) {
            // Cleared directly instead of through setPartial: appendLine emits transcriptChanged
            // right after, so one signal covers both changes. A blank final text leaves the
            // partial one standing.
            m_partial.clear();
            appendLine(VoiceTranscriptLine{text, true});
            m_queue.append(text);
        }
        dispatchNextTranscript();
    } else if (event.type == QLatin1String("error")) {
        setErrorText(event.text.isEmpty() ? QStringLiteral("实时通话中断") : event.text);
    } else if (event.type == QLatin1String("call.ended")) {
        setCallState(VoiceCallState::ended);
    }
}

void VoiceCallScreenState::appendLine(VoiceTranscriptLine line)
{
    m_lines.append(std::move(line));
    // Only the display is trimmed. A seventh line pushes out the first, but a transcript that is
    // no longer shown still waits in m_queue and is sent.
    while (m_lines.size() > kMaxLines)
        m_lines.removeFirst();
    Q_EMIT transcriptChanged();
}

void VoiceCallScreenState::dispatchNextTranscript()
{
    if (m_awaitingReply || m_queue.isEmpty() || !m_shown)
        return;
    // Both flags are set before the call because the coroutine runs at once up to its first wait,
    // and the chat may report changes within that stretch.
    m_awaitingReply = true;
    m_sendRunning = true;
    runSend(m_queue.takeFirst());
}

QCoro::Task<void> VoiceCallScreenState::runSend(QString transcript)
{
    QPointer self(this);
    // A copy: the sender may outlive a page closed while it runs.
    const VoiceTranscriptSender sender = m_services.sendTranscript;
    std::exception_ptr failure;
    try {
        QCoro::Task<void> sending = sender(std::move(transcript));
        co_await std::move(sending);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !m_shown)
        co_return;
    // Cleared before anything is dispatched, since the next dispatch sets it again for its own
    // send.
    m_sendRunning = false;
    if (failure) {
        // A transcript that failed is not put back. The queue moves on to the next one, and the
        // error stays until a reply or another failure replaces it.
        m_awaitingReply = false;
        setErrorText(errorMessage(failure));
        dispatchNextTranscript();
        co_return;
    }
    // The reply check the chat's changes skipped while the send ran; it also
    // frees the queue after a send that started no turn (the chat dropped
    // it), which brings no change in which the agent stops working.
    const MessageProvider *chat = currentChat();
    // With "a" and "b" queued, "b" goes out here if the chat is idle once "a" was sent. If the
    // agent is working, handleProviderChanged releases "b" later. A chat that is gone counts as
    // idle, otherwise the queue would wait for good.
    if (m_awaitingReply && (!chat || !chat->pcTyping())) {
        m_awaitingReply = false;
        dispatchNextTranscript();
    }
}

void VoiceCallScreenState::handleProviderChanged()
{
    const MessageProvider *chat = currentChat();
    if (!m_shown || !chat)
        return;
    // Held in a local list because the signals emitted in the loop can lead back into the chat.
    const QList<PushMessage> messages = chat->messages();
    for (const PushMessage &message : messages) {
        if (m_seenIds.contains(message.id))
            continue;
        m_seenIds.insert(message.id);
        if (!m_awaitingReply || !isSpeakableAssistantMessage(message))
            continue;
        // A caption that is not blank takes precedence over the content.
        const QString text = (message.caption.trimmed().isEmpty() ? message.content : message.caption).trimmed();
        if (text.isEmpty())
            continue;
        setErrorText(QString());
        appendLine(VoiceTranscriptLine{text, false});
    }
    // Not while the send runs: the chat may change before the send has
    // marked its agent working, and the next transcript would go too soon.
    if (m_awaitingReply && !m_sendRunning && !chat->pcTyping()) {
        m_awaitingReply = false;
        dispatchNextTranscript();
    }
}

QCoro::Task<void> VoiceCallScreenState::toggleMute()
{
    const std::shared_ptr<VoiceCall> call = m_call;
    if (!call || !m_shown)
        co_return;
    QPointer self(this);
    // Worked out before the wait. Two quick toggles therefore both ask for the same value, and the
    // second finds m_muted already there and emits nothing.
    const bool target = !m_muted;
    std::exception_ptr failure;
    try {
        QCoro::Task<void> muting = call->setMuted(target);
        co_await std::move(muting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !m_shown)
        co_return;
    if (failure) {
        setErrorText(errorMessage(failure));
        co_return;
    }
    if (m_muted == target)
        co_return;
    m_muted = target;
    Q_EMIT mutedChanged();
}

QCoro::Task<void> VoiceCallScreenState::endAndClose()
{
    if (m_closing)
        co_return;
    // Stays set for good, so pressing close again neither stops the call twice nor emits a second
    // closeRequested.
    m_closing = true;
    QPointer self(this);
    if (const std::shared_ptr<VoiceCall> call = m_call) {
        try {
            QCoro::Task<void> stopping = call->stop();
            co_await std::move(stopping);
        } catch (...) {
            // The page still goes: disposing of the call stops it again.
            printFailure(QStringLiteral("[voice] stopping the call failed: "), std::current_exception());
        }
    }
    if (self && m_shown)
        Q_EMIT closeRequested();
}

void VoiceCallScreenState::dispose()
{
    // Also keeps a page closed before it opened from opening later.
    m_opened = true;
    if (!m_shown)
        return;
    // Cleared first, so a callback or coroutine that gets its turn during the teardown finds the
    // page gone and leaves the state alone.
    m_shown = false;
    m_providerSubscription.cancel();
    m_eventSubscription.cancel();
    m_stateSubscription.cancel();
    m_timer.cancel();
    // m_call is emptied before the call is disposed of, so code reached from that disposal finds
    // no call to use.
    if (const std::shared_ptr<VoiceCall> call = std::exchange(m_call, nullptr))
        call->dispose();
}

MessageProvider *VoiceCallScreenState::currentChat() const
{
    // Asked anew on each use instead of being stored, because the chat can disappear between two
    // waits.
    return m_services.provider ? m_services.provider() : nullptr;
}

void VoiceCallScreenState::setCallState(VoiceCallState state)
{
    if (m_callState == state)
        return;
    m_callState = state;
    Q_EMIT callStateChanged();
}

void VoiceCallScreenState::setErrorText(const QString &failure)
{
    // The translated text is compared, so the same failure reported twice emits one signal.
    const QString text = voiceCallErrorText(failure);
    if (m_error == text)
        return;
    m_error = text;
    Q_EMIT errorTextChanged();
}

void VoiceCallScreenState::setPartial(const QString &text)
{
    if (m_partial == text)
        return;
    m_partial = text;
    Q_EMIT transcriptChanged();
}
