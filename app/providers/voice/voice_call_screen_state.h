#pragma once

#include "core/broadcast.h"
#include "core/clock.h"
#include "services/voice/voice_call.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>

class ApiService;
class MessageProvider;
struct PushMessage;

// One line of the call's short transcript.
struct VoiceTranscriptLine {
    QString text;
    // Said by the user; false for the agent's reply.
    bool fromUser = false;

    friend bool operator==(const VoiceTranscriptLine &, const VoiceTranscriptLine &) = default;
};

// Sends one final transcript to the chat session as a reply; completes when
// it was sent.
using VoiceTranscriptSender = std::function<QCoro::Task<void>(QString transcript)>;

// The agent's final chat text in the session, the kind a voice call reads
// out: from the agent ("pc"), a chat text, final, no file, image or status.
bool isSpeakableAssistantMessage(const PushMessage &message);

// The status line of a call state (a localization key).
QString voiceCallStatusText(VoiceCallState state, bool muted);

// A failure's text as the call page shows it (a localisation key): the audio
// engine answers in fixed English, which the page says in its own words;
// every other text stays as it came.
QString voiceCallErrorText(const QString &failure);

// The voice call page's state, without widgets: the call it drives, what the
// page shows (state, elapsed time, the last lines said, the partial
// transcript, the error) and the queue of final transcripts, sent to the
// chat one at a time: the next only once the agent has answered the one
// before (its chat stopped working).
//
// open() starts the call; endAndClose() is the one way out, and
// closeRequested tells the page to go. After dispose() nothing changes and
// nothing is emitted.
class VoiceCallScreenState : public QObject {
    Q_OBJECT

public:
    static constexpr int kMaxLines = 6;

    // The API client and the clock must outlive the state.
    struct Services {
        ApiService &api;
        // The session's chat state while the shell holds it; none once the
        // shell has closed it (the session went from the list meanwhile).
        std::function<MessageProvider *()> provider;
        QString sessionId;
        QString sessionName;
        VoiceTranscriptSender sendTranscript;
        VoiceCallFactory calls;
        Clock &clock;
    };

    explicit VoiceCallScreenState(Services services, QObject *parent = nullptr);
    ~VoiceCallScreenState() override;

    const QString &sessionName() const { return m_services.sessionName; }
    VoiceCallState callState() const { return m_callState; }
    std::chrono::seconds elapsed() const { return m_elapsed; }
    const QString &partialTranscript() const { return m_partial; }
    const QString &errorText() const { return m_error; }
    // Oldest first, at most kMaxLines.
    const QList<VoiceTranscriptLine> &lines() const { return m_lines; }
    bool muted() const { return m_muted; }
    bool awaitingReply() const { return m_awaitingReply; }
    bool isClosing() const { return m_closing; }
    bool isShown() const { return m_shown; }
    // Final transcripts not yet handed to the sender.
    const QStringList &queuedTranscripts() const { return m_queue; }

    // Notes the chat's messages of this moment (they are never read out),
    // creates the call, starts the elapsed time and the call. Only the first
    // call acts.
    void open();
    // Asks the call for the opposite of the muted flag; the flag follows
    // once the call has done so.
    QCoro::Task<void> toggleMute();
    // The close button, the hang-up button and the system's back action:
    // stops the call once, waits for the stop, then asks the page to close.
    QCoro::Task<void> endAndClose();
    // The page went: stops listening and disposes of the call without
    // waiting for it.
    void dispose();

    // MM:SS, or HH:MM:SS from one hour on.
    static QString formatDuration(std::chrono::seconds elapsed);

Q_SIGNALS:
    void callStateChanged();
    void elapsedChanged();
    // The lines or the partial transcript.
    void transcriptChanged();
    void errorTextChanged();
    void mutedChanged();
    void closeRequested();

private:
    void handleVoiceEvent(const VoiceCallEvent &event);
    void handleProviderChanged();
    void appendLine(VoiceTranscriptLine line);
    void dispatchNextTranscript();
    QCoro::Task<void> runStart(std::shared_ptr<VoiceCall> call);
    QCoro::Task<void> runSend(QString transcript);
    void tick();
    MessageProvider *currentChat() const;
    void setCallState(VoiceCallState state);
    void setErrorText(const QString &failure);
    void setPartial(const QString &text);
    void failWith(const std::exception_ptr &failure);

    Services m_services;
    std::shared_ptr<VoiceCall> m_call;
    QSet<QString> m_seenIds;
    QList<VoiceTranscriptLine> m_lines;
    VoiceCallState m_callState = VoiceCallState::connecting;
    std::chrono::seconds m_elapsed{0};
    QString m_partial;
    QString m_error;
    QStringList m_queue;
    bool m_awaitingReply = false;
    // The sender has the awaited transcript and has not finished.
    bool m_sendRunning = false;
    bool m_muted = false;
    bool m_closing = false;
    bool m_opened = false;
    bool m_shown = false;
    BroadcastSubscription m_providerSubscription;
    BroadcastSubscription m_eventSubscription;
    BroadcastSubscription m_stateSubscription;
    ClockTimer m_timer;
};
