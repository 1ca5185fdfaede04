#include "main/program_voice_calls.h"

#include "core/errors.h"

VoiceCallFactory programVoiceCalls(ToviraFrame &)
{
    // No call service runs over the frame's voice channels yet: the page
    // shows the call as failed with this text.
    return [](const VoiceCallSettings &) -> std::shared_ptr<VoiceCall> {
        throw UnsupportedOperationError(QStringLiteral("voice calls are not available in this build"));
    };
}
