/*
 * Plays a voice call on cue: start moves to connecting, waits at its gate and finishes as
 * listening or failed, while stop waits at its own gate and finishes as ended.
 */
#include "support/fake_voice_call.h"

QCoro::Task<void> FakeVoiceCall::start()
{
    calls << QStringLiteral("start");
    emitState(VoiceCallState::connecting);
    if (startGate) {
        // Waits on a local copy, so the coroutine does not read startGate again after it resumes.
        const Completer<void> gate = *startGate;
        co_await gate;
    }
    if (startFailure) {
        // Published before the throw, so the state is already failed when the caller sees the
        // exception.
        emitState(VoiceCallState::failed);
        std::rethrow_exception(startFailure);
    }
    emitState(VoiceCallState::listening);
}

QCoro::Task<void> FakeVoiceCall::stop()
{
    calls << QStringLiteral("stop");
    if (stopGate) {
        const Completer<void> gate = *stopGate;
        co_await gate;
    }
    emitState(VoiceCallState::ended);
}

QCoro::Task<void> FakeVoiceCall::setMuted(bool muted)
{
    calls << (muted ? QStringLiteral("mute true") : QStringLiteral("mute false"));
    if (muteFailure)
        std::rethrow_exception(muteFailure);
    co_return;
}

void FakeVoiceCall::dispose()
{
    calls << QStringLiteral("dispose");
    stateStream.close();
    eventStream.close();
}

void FakeVoiceCall::emitState(VoiceCallState next)
{
    if (state == next)
        return;
    state = next;
    stateStream.publish(next);
}

void FakeVoiceCall::emitEvent(const QString &type, const QString &text)
{
    eventStream.publish(VoiceCallEvent{type, text, QString()});
}

VoiceCallFactory FakeVoiceCalls::factory()
{
    // Captures this, so the FakeVoiceCalls object must outlive the factory.
    return [this](const VoiceCallSettings &settings) -> std::shared_ptr<VoiceCall> {
        requested.append(settings);
        return call;
    };
}
