/*
 * Turns the operations of a voice call into messages to the audio engine, and its answers back
 * into values or exceptions. Each engine operation passes through call(), which suspends until the
 * channel has an answer and sorts it by kind. Sound comes the other way: the first use of
 * audioFrames() or audioFrameErrors() subscribes once to m_audio, and the sink splits its events
 * between the two broadcasts. The flag in m_alive guards the sink against a service that is gone.
 */
#include "services/voice/voice_call_platform_service.h"

#include "services/voice/voice_channels.h"


VoiceChannelError::VoiceChannelError(QString code, QString message)
    : AppError(std::move(message))
    , m_code(std::move(code))
{
}

VoiceCallPlatformService::VoiceCallPlatformService(VoiceCallChannel &calls, VoiceAudioChannel &audio,
                                                   EnvironmentMap environment)
    : m_calls(calls)
    , m_audio(audio)
    , m_environment(std::move(environment))
{
}

VoiceCallPlatformService::~VoiceCallPlatformService()
{
    *m_alive = false;
    if (m_listening)
        m_audio.cancel();
}

QCoro::Task<QVariant> VoiceCallPlatformService::call(QString method, QVariant arguments)
{
    // Only the channel is touched across the wait, never this service.
    const VoiceCallChannel &calls = m_calls;
    // The method and its arguments are held by value in the coroutine's frame, so they last over
    // the wait whatever the caller does; the name is still needed for the text below.
    const VoiceCallAnswer answer = co_await calls.invoke(method, std::move(arguments));
    switch (answer.kind()) {
    case VoiceCallAnswer::Kind::success:
        co_return answer.value();
    case VoiceCallAnswer::Kind::error:
        throw VoiceChannelError(answer.errorCode(), answer.errorMessage());
    case VoiceCallAnswer::Kind::notImplemented:
        throw UnsupportedOperationError(QStringLiteral("%1 is not implemented by the voice audio engine").arg(method));
    case VoiceCallAnswer::Kind::noHandler:
        break;
    }
    throw UnsupportedOperationError(QStringLiteral("The voice audio engine is not available"));
}

QCoro::Task<void> VoiceCallPlatformService::start(QString sessionName)
{
    const QVariantMap arguments{{QStringLiteral("sessionName"), sessionName}};
    co_await call(QStringLiteral("start"), arguments);
}

QCoro::Task<QVariantMap> VoiceCallPlatformService::startAudio()
{
    const QVariant answer = co_await call(QStringLiteral("startAudio"));
    co_return answer.toMap();
}

QCoro::Task<void> VoiceCallPlatformService::setSpeakerOn()
{
    const QVariantMap arguments{{QStringLiteral("enabled"), true}};
    co_await call(QStringLiteral("setSpeakerOn"), arguments);
}

QCoro::Task<bool> VoiceCallPlatformService::playAudio(QByteArray pcm)
{
    const QVariantMap arguments{{QStringLiteral("pcm"), pcm}};
    const QVariant answer = co_await call(QStringLiteral("playAudio"), arguments);
    // A converted value does not count: an answer such as the string "true" gives false.
    co_return answer.typeId() == QMetaType::Bool && answer.toBool();
}

QCoro::Task<void> VoiceCallPlatformService::pauseCapture()
{
    co_await call(QStringLiteral("pauseCapture"));
}

QCoro::Task<void> VoiceCallPlatformService::resumeCapture()
{
    co_await call(QStringLiteral("resumeCapture"));
}

QCoro::Task<void> VoiceCallPlatformService::flushPlayback()
{
    co_await call(QStringLiteral("flushPlayback"));
}

QCoro::Task<void> VoiceCallPlatformService::waitPlaybackDrained()
{
    // Stays suspended while the engine's ring holds sound. It also ends normally when the engine
    // stops, and throws VoiceChannelError "replaced" when a newer wait takes its place.
    co_await call(QStringLiteral("waitPlaybackDrained"));
}

QCoro::Task<void> VoiceCallPlatformService::setMuted(bool muted)
{
    const QVariantMap arguments{{QStringLiteral("muted"), muted}};
    co_await call(QStringLiteral("setMuted"), arguments);
}

QCoro::Task<void> VoiceCallPlatformService::stopAudio()
{
    co_await call(QStringLiteral("stopAudio"));
}

QCoro::Task<void> VoiceCallPlatformService::stop()
{
    co_await call(QStringLiteral("stop"));
}

QCoro::Task<void> VoiceCallPlatformService::injectCaptureAudioForTest(QByteArray pcm)
{
    // Exact match on purpose: the switch that selects the self-test is
    // lenient about case, this gate is not.
    const auto mode =
        environmentValue(m_environment, QStringLiteral("KELVRA_HEADLESS_SMOKE_TEST"), hostPathStyle());
    // "Desktop_Voice" would pass the engine's own test but stops here.
    if (!mode || *mode != QStringLiteral("desktop_voice"))
        throw UnsupportedOperationError(QStringLiteral("Desktop voice test mode is not active"));
    const QVariantMap arguments{{QStringLiteral("pcm"), pcm}};
    co_await call(QStringLiteral("injectCaptureAudioForTest"), arguments);
}

Broadcast<QByteArray> &VoiceCallPlatformService::audioFrames()
{
    listenOnce();
    return m_frames;
}

Broadcast<QString> &VoiceCallPlatformService::audioFrameErrors()
{
    listenOnce();
    return m_frameErrors;
}

void VoiceCallPlatformService::listenOnce()
{
    if (m_listening)
        return;
    // Set before listen(), so that a call of audioFrames() from inside it does not subscribe
    // again.
    m_listening = true;
    std::weak_ptr<bool> alive = m_alive;
    m_audio.listen([this, alive](const VoiceAudioChannel::Event &event) {
        // lock() fails once the service has been destroyed; the value is false already while its
        // destructor runs. Either way the captured this must not be used.
        const auto stillHere = alive.lock();
        if (!stillHere || !*stillHere)
            return;
        if (event.isError) {
            // An error without a message is passed on as its code.
            m_frameErrors.publish(event.errorMessage.isEmpty() ? event.errorCode : event.errorMessage);
            return;
        }
        if (event.value.typeId() == QMetaType::QByteArray)
            m_frames.publish(event.value.toByteArray());
    });
}
