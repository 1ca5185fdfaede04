#pragma once

#include "core/lifetime.h"
#include "models/push_session.h"
#include "providers/composer/composer_hooks.h"
#include "providers/composer/composer_model_selection.h"
#include "providers/voice/voice_call_screen_state.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class MessageProvider;
class ToviraComposerSuggestions;

// What the voice call page is opened with.
struct VoiceCallPageRequest {
    // The session's chat state while the shell holds it.
    std::function<MessageProvider *()> provider;
    QString sessionId;
    // The session's own title; empty when it has none.
    QString sessionTitle;
    VoiceTranscriptSender sendTranscript;
};

// What the composer's voice entry reaches besides the composer.
struct ComposerVoiceCallServices {
    // The selected session as the list holds it.
    std::function<std::optional<PushSession>()> selectedSession = [] { return std::optional<PushSession>(); };
    // The API client's access token; blank when signed out.
    std::function<QString()> authToken = [] { return QString(); };
    // The session's chat state, made when missing; none when it cannot be.
    std::function<MessageProvider *(const QString &sessionId)> providerFor = [](const QString &) {
        return static_cast<MessageProvider *>(nullptr);
    };
    // The session's chat state while the shell holds it, never made: the
    // shell closes it when the session leaves the list, even during a call.
    std::function<MessageProvider *(const QString &sessionId)> openProvider = [](const QString &) {
        return static_cast<MessageProvider *>(nullptr);
    };
    // Shows the call page over the main window's content and completes once
    // it has closed; none where no page can be shown.
    std::function<QCoro::Task<void>(VoiceCallPageRequest)> openPage = nullptr;
};

// The composer's "实时语音" entry: the checks before a call, the call page,
// and each final transcript of the call sent to the session as a voice
// reply.
class ToviraComposerVoiceCall {
public:
    struct Services {
        ToviraComposerSuggestions &suggestions;
        ComposerHooks hooks;
        std::function<ComposerModelSelection()> selection;
        std::function<void(const QString &sessionId)> followLatest;
        ComposerVoiceCallServices voice;
    };

    explicit ToviraComposerVoiceCall(Services services);
    ~ToviraComposerVoiceCall();

    // Refuses with an inline error (another kernel or the user's own
    // endpoint, a session bound to nothing, no sign-in, in this order), else
    // shows the call page; completes when the page has closed. Without a
    // selected session, or while a page is open, nothing happens.
    QCoro::Task<void> startVoiceCall();
    // Sends one transcript, trimmed (a blank one is dropped), with the
    // fixed reply rules when any are on, as a voice reply of the session's
    // profile and model; the thread then follows its newest message.
    QCoro::Task<void> sendVoiceTranscript(QString sessionId, MessageProvider *provider, QString transcript);

    bool pageOpen() const { return m_pageOpen; }
    // Nothing starts after this.
    void dispose() { m_disposed = true; }

private:
    Services m_services;
    bool m_pageOpen = false;
    bool m_disposed = false;
    std::optional<Lifetime> m_lifetime{std::in_place};
};
