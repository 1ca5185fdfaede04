#pragma once

#include "core/completer.h"
#include "services/voice/voice_call.h"

#include <QtCore/QList>
#include <QtCore/QStringList>

#include <exception>
#include <memory>
#include <optional>

// A voice call driven by the test: it records what it was asked, publishes
// the states and events the test gives it, and its start and stop wait for
// the test when a gate is set.
class FakeVoiceCall final : public VoiceCall {
public:
    QCoro::Task<void> start() override;
    QCoro::Task<void> stop() override;
    QCoro::Task<void> setMuted(bool muted) override;
    void dispose() override;

    Broadcast<VoiceCallState> &states() override { return stateStream; }
    Broadcast<VoiceCallEvent> &events() override { return eventStream; }

    // Publishes a state (on change only, as the real call does).
    void emitState(VoiceCallState state);
    void emitEvent(const QString &type, const QString &text = {});

    // "start", "stop", "mute true", "mute false", "dispose", in order.
    QStringList calls;
    VoiceCallState state = VoiceCallState::idle;
    // Thrown by start (after marking the call failed) or by setMuted.
    std::exception_ptr startFailure;
    std::exception_ptr muteFailure;
    // When set, start or stop waits until the test completes it.
    std::optional<Completer<void>> startGate;
    std::optional<Completer<void>> stopGate;

    Broadcast<VoiceCallState> stateStream;
    Broadcast<VoiceCallEvent> eventStream;
};

// A factory that hands out one fake call and keeps the settings it was
// asked with.
struct FakeVoiceCalls {
    std::shared_ptr<FakeVoiceCall> call = std::make_shared<FakeVoiceCall>();
    QList<VoiceCallSettings> requested;

    VoiceCallFactory factory();
};
