#pragma once

#include "core/broadcast.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

// The state of one voice call.
enum class VoiceCallState { idle, connecting, listening, thinking, speaking, reconnecting, ended, failed };

// One thing that happened in a call: a control frame of the cloud (its type,
// text and message id), or a local failure (type "error", the failure's
// message, no message id).
struct VoiceCallEvent {
    QString type;
    QString text;
    QString messageId;

    friend bool operator==(const VoiceCallEvent &, const VoiceCallEvent &) = default;
};

// What a call is started with: the cloud API's base URL, the chat session,
// its name and the account's access token.
struct VoiceCallSettings {
    QString baseUrl;
    QString sessionId;
    QString sessionName;
    QString token;
};

// One voice call as the call screen and the voice self-test drive it.
// VoiceCallService runs it against the cloud's voice stream and the voice
// audio engine.
class VoiceCall {
public:
    virtual ~VoiceCall() = default;

    // Starts the call when it is idle or ended; a failure to start is thrown
    // to the caller after the call has been marked failed and stopped.
    virtual QCoro::Task<void> start() = 0;
    // Ends the call; a second stop does nothing until the next start.
    virtual QCoro::Task<void> stop() = 0;
    // Mutes or unmutes the microphone.
    virtual QCoro::Task<void> setMuted(bool muted) = 0;
    // Stops the call and closes both streams without the caller waiting;
    // the call keeps itself alive until its stop has finished.
    virtual void dispose() = 0;

    // Published on change only; nothing is published once disposed.
    virtual Broadcast<VoiceCallState> &states() = 0;
    // Every control frame, after the state change it causes, and local
    // failures.
    virtual Broadcast<VoiceCallEvent> &events() = 0;
};

using VoiceCallFactory = std::function<std::shared_ptr<VoiceCall>(const VoiceCallSettings &settings)>;
