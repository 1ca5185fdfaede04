/*
 * Plays a voice call from a script: start() publishes the prepared events, and the test can
 * publish more events and states at any point until dispose() closes both streams. The other calls
 * only update counters and flags for the test to check.
 */
#include "support/scripted_voice_call.h"

#include "core/errors.h"

ScriptedVoiceCall::ScriptedVoiceCall(VoiceCallSettings made)
    : settings(std::move(made))
{
}

QCoro::Task<void> ScriptedVoiceCall::start()
{
    ++starts;
    if (startFailure)
        throw StateError(*startFailure);
    // A copy: a listener may change the script while it is published.
    const std::vector<VoiceCallEvent> script = eventsOnStart;
    for (const VoiceCallEvent &event : script)
        m_events.publish(event);
    co_return;
}

QCoro::Task<void> ScriptedVoiceCall::stop()
{
    ++stops;
    co_return;
}

QCoro::Task<void> ScriptedVoiceCall::setMuted(bool value)
{
    muted = value;
    co_return;
}

void ScriptedVoiceCall::dispose()
{
    // Disposal counts as a stop as well, so stop() followed by dispose() leaves stops at 2.
    ++stops;
    disposed = true;
    m_states.close();
    m_events.close();
}

void ScriptedVoiceCall::publish(const QString &type, const QString &text, const QString &messageId)
{
    m_events.publish(VoiceCallEvent{type, text, messageId});
}

void ScriptedVoiceCall::publishState(VoiceCallState state)
{
    m_states.publish(state);
}

VoiceCallFactory ScriptedVoiceCall::factory(std::shared_ptr<ScriptedVoiceCall> self)
{
    // Each call of the factory returns the same object and overwrites its settings, so only the
    // latest ones remain. The captured pointer keeps the call alive as long as the factory.
    return [self](const VoiceCallSettings &made) -> std::shared_ptr<VoiceCall> {
        self->settings = made;
        return self;
    };
}
