#pragma once

#include "core/clock.h"
#include "core/completer.h"
#include "core/json.h"
#include "core/lifetime.h"
#include "core/serial_chain.h"
#include "services/execution_host/replies/opencode_reply_neighbours.h"
#include "services/execution_host/worker/worker_computer_control.h"

#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class OpenCodeApiService;
class OpenCodeEventSubscription;

// Follows one OpenCode server's event stream for one of its sessions, which
// belongs to one chat session: shows the session's events as live chat
// messages on this desktop, tells when a turn has ended, keeps the turn's
// final text and archives it, collects the file deliveries the agent queued
// and hands the agent's spoken outputs to the host. Nothing goes to the
// cloud from here: the final reply reaches it through the host's turn
// finalization.
class OpenCodeEventRelayService final : public OpenCodeTurnRelay {
public:
    using VoiceSink = OpenCodeRuntimeServices::VoiceSink;

    static constexpr std::chrono::seconds kFirstEventTimeout{15};
    // The retry attempt at which the server's retries count as failed.
    static constexpr qint64 kRetryLimit = 3;
    // How long a turn that went idle without any final text waits for the
    // session's error: the server reports a failed turn idle first and its
    // error right after.
    static constexpr std::chrono::seconds kIdleErrorWait{2};

    // An empty archive or voice function leaves that step out.
    OpenCodeEventRelayService(QString chatSessionId, OpenCodeRuntimeServices::MessageSink publish,
                              std::shared_ptr<OpenCodeApiService> api, QString serverSessionId,
                              OpenCodeRuntimeServices::ArchiveSink archive, VoiceSink voice,
                              Clock &clock = Clock::system());
    ~OpenCodeEventRelayService() override;
    OpenCodeEventRelayService(const OpenCodeEventRelayService &) = delete;
    OpenCodeEventRelayService &operator=(const OpenCodeEventRelayService &) = delete;

    // Completes once a new subscription has delivered its first event (at
    // most kFirstEventTimeout), at once while one is live.
    QCoro::Task<void> start() override;
    Completer<void> beginTurn(QString commandId) override;
    void cancelTurn() override;
    QCoro::Task<void> flush() override;
    QString takeCompletedFinalText() override;
    QCoro::Task<void> reportDeliveryError() override;
    QStringList completedOutboxIds() override { return m_turnState.outboxIds; }
    QCoro::Task<void> dispose() override;

    bool isSubscribed() const { return m_subscription != nullptr; }
    // Events received over every subscription, handled or not yet.
    qint64 eventsReceived() const { return m_eventsReceived; }

private:
    struct TurnState {
        bool activity = false;
        bool archived = false;
        QString turnId{};
        QString lastMessageId{};
        QStringList finalTexts{};
        // Text parts that have streamed but not ended, by part key, in the
        // order they began: what a stopped turn had written.
        QList<std::pair<QString, QString>> streamed{};
        QSet<QString> finalKeys{};
        QSet<QString> voiceKeys{};
        QStringList outboxIds{};
        // Spoken results wait for the turn's end, keyed by their voice key.
        QList<std::pair<QString, OpenCodeVoiceToolOutput>> heldVoice{};
    };

    // What a live message is made from; the kind decides the rest.
    struct StreamShape {
        QString text{};
        QString eventType{};
        Json metadata{};
        QString messageId{};
        QString partKey{};
        QString stage{};
        QString streamId{};
        QString commandName{};
        bool final = false;
        QString renderTarget{};
    };

    bool turnActive() const { return m_turn && !m_turn->isCompleted(); }

    QCoro::Task<void> listen(std::shared_ptr<OpenCodeEventSubscription> subscription, Completer<void> firstEvent);
    void takeEvent(const Json &event, const Completer<void> &firstEvent);
    QCoro::Task<void> handleChained(Json event);
    QCoro::Task<void> handleEvent(Json event);
    QCoro::Task<void> handlePart(Json properties, Json base);
    QCoro::Task<void> handleVoice(Json part, Json state, QString messageId);
    QCoro::Task<void> handleRetry(Json status, QString messageId, Json base);
    QCoro::Task<void> streamFailed(QString text);
    QCoro::Task<void> streamEnded(std::shared_ptr<OpenCodeEventSubscription> subscription);

    QCoro::Task<void> publishStream(StreamShape shape);
    QCoro::Task<void> publishAction(QString text, QString eventType, Json metadata, QString messageId, QString stage,
                                    QString partId);
    QCoro::Task<void> publishFinal(QString text, QString messageId);
    QCoro::Task<void> publishError(QString text);
    QCoro::Task<void> publish(PushMessage message);

    // Ends an active turn whose session went idle.
    QCoro::Task<void> turnWentIdle();
    QCoro::Task<void> completeTurn();
    // Ends the turn that was stopped (its session aborted), keeping as its
    // reply the text it had streamed so far.
    QCoro::Task<void> stopTurn();
    void noteStreamed(const QString &key, const QString &text);
    void endStreamed(const QString &key);
    QCoro::Task<void> failTurn(QString text);
    QCoro::Task<void> archivePending();

    const QString m_chatSessionId;
    const OpenCodeRuntimeServices::MessageSink m_publish;
    const std::shared_ptr<OpenCodeApiService> m_api;
    const QString m_serverSessionId;
    const OpenCodeRuntimeServices::ArchiveSink m_archive;
    const VoiceSink m_voice;
    Clock &m_clock;

    bool m_disposed = false;
    std::shared_ptr<OpenCodeEventSubscription> m_subscription;
    SerialChain m_events;
    qint64 m_counter = 0;
    qint64 m_eventsReceived = 0;
    std::optional<Completer<void>> m_turn;
    // Counts the turns, so that a wait of one never ends another.
    quint64 m_turnNumber = 0;
    TurnState m_turnState;
    // A turn that went idle without a final text, waiting for its error.
    ClockTimer m_idleWait;
    QString m_completedFinalText;
    Lifetime m_lifetime;
};
