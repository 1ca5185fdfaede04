#pragma once

#include "services/voice/voice_call.h"

#include <QtCore/QString>

#include <optional>
#include <vector>

// A voice call that publishes what the test tells it to and records what it
// was asked: the settings it was made with, starts, stops and its disposal.
class ScriptedVoiceCall final : public VoiceCall {
public:
    explicit ScriptedVoiceCall(VoiceCallSettings made = {});

    QCoro::Task<void> start() override;
    QCoro::Task<void> stop() override;
    QCoro::Task<void> setMuted(bool muted) override;
    void dispose() override;
    Broadcast<VoiceCallState> &states() override { return m_states; }
    Broadcast<VoiceCallEvent> &events() override { return m_events; }

    // Publishes an event of the cloud (or a local failure with type "error").
    void publish(const QString &type, const QString &text = {}, const QString &messageId = {});
    void publishState(VoiceCallState state);

    // A factory that hands out this call and keeps the settings it got.
    VoiceCallFactory factory(std::shared_ptr<ScriptedVoiceCall> self);

    VoiceCallSettings settings;
    // Published, in order, when the call starts.
    std::vector<VoiceCallEvent> eventsOnStart;
    // The start fails with this message (a StateError), after it was counted.
    std::optional<QString> startFailure;
    int starts = 0;
    int stops = 0;
    bool disposed = false;
    bool muted = false;

private:
    Broadcast<VoiceCallState> m_states;
    Broadcast<VoiceCallEvent> m_events;
};
