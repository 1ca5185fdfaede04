#pragma once

#include "core/completer.h"
#include "core/json.h"
#include "services/execution_host/replies/opencode_reply_neighbours.h"

#include "devcloud/fake_cloud.h"

#include <QtCore/QList>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkRequest>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>

class QNetworkReply;

// A stand-in for an OpenCode server: real HTTP on 127.0.0.1 with its health
// route, sessions, asynchronous prompts, aborts and the server-sent event
// stream. Every accepted prompt is answered on the event streams open then
// (a relay listens once its start() has returned) with one text part and the
// session going idle, unless answers are held. An abort drops the session's
// held prompts and the session goes idle, as on the real server.
class FakeOpenCodeServer {
public:
    FakeOpenCodeServer();

    FakeCloud http;
    bool healthy = true;
    // The reply text for a prompt's request body.
    std::function<QString(const Json &prompt)> answer;
    // While set, prompts are accepted but answered only by release().
    bool holdAnswers = false;
    // While set, aborts are answered 500 and change nothing.
    bool refuseAborts = false;
    // While cleared, an accepted abort drops the session's held prompts but
    // sends no idle event, so that only the client can end the turn.
    bool idleOnAbort = true;
    int sessionsCreated = 0;

    QString url() const { return http.url(); }
    QList<Json> prompts() const;
    // The sessions whose abort the server accepted, in order.
    QStringList abortedSessions() const { return m_aborted; }
    // Answers the held prompts in order.
    void release();

private:
    void answerPrompt(const QString &sessionId, const Json &prompt);
    void sendEvent(const Json &event);

    QList<std::pair<QString, Json>> m_held;
    QStringList m_aborted;
    int m_parts = 0;
};

// The client of one fake server.
class FakeOpenCodeApiClient final : public OpenCodeApiClient {
public:
    FakeOpenCodeApiClient(OpenCodeRuntime runtime);
    QCoro::Task<bool> healthCheck() override;
    QCoro::Task<QString> createSession() override;
    QCoro::Task<void> sendPrompt(QStringList imagePaths, QString model, QString sessionId, QString text,
                                 bool voiceEnabled) override;
    QCoro::Task<void> abortSession(QString sessionId) override;

    const OpenCodeRuntime runtime;

private:
    QNetworkRequest request(const QString &path) const;
    QNetworkAccessManager m_network;
};

// Reads the server's event stream and shows the session's text parts as
// live chat messages; the open turn completes when the session goes idle.
class FakeOpenCodeTurnRelay final : public OpenCodeTurnRelay {
public:
    FakeOpenCodeTurnRelay(QString chatSessionId, OpenCodeRuntime runtime, QString serverSessionId,
                          OpenCodeRuntimeServices::MessageSink localSink,
                          OpenCodeRuntimeServices::ArchiveSink archiveSink);
    ~FakeOpenCodeTurnRelay() override;

    QCoro::Task<void> start() override;
    Completer<void> beginTurn(QString commandId) override;
    void cancelTurn() override;
    QCoro::Task<void> flush() override;
    QString takeCompletedFinalText() override;
    QCoro::Task<void> reportDeliveryError() override;
    QStringList completedOutboxIds() override { return {}; }
    QCoro::Task<void> dispose() override;

    bool disposed = false;
    int cancelled = 0;
    // The host's delivery of spoken outputs, as the relay was given it.
    OpenCodeRuntimeServices::VoiceSink voiceSink{};

private:
    void readEvents();
    void completeTurn();

    QString m_chatSessionId;
    OpenCodeRuntime m_runtime;
    QString m_serverSessionId;
    OpenCodeRuntimeServices::MessageSink m_localSink;
    OpenCodeRuntimeServices::ArchiveSink m_archiveSink;
    QNetworkAccessManager m_network;
    QPointer<QNetworkReply> m_events;
    // Completed by the server's greeting on the event stream.
    Completer<void> m_connected;
    QByteArray m_buffer;
    std::optional<Completer<void>> m_turn;
    QString m_turnCommand;
    QString m_turnText;
    QString m_finalText;
};

// The runtime manager over one fake server; every call is journalled
// ("ensureStarted <model> <route>", "stop", "context <command>", "clear",
// "stopAll", "dispose").
class FakeOpenCodeRuntimeServices final : public OpenCodeRuntimeServices {
public:
    FakeOpenCodeServer server;
    QStringList journal;
    // The project folder of each context call, in order.
    QStringList contextFolders;
    // The project folder of each start and each stop, in order.
    QStringList startedFolders;
    QStringList stoppedFolders;
    QList<std::shared_ptr<FakeOpenCodeTurnRelay>> relays;

    QCoro::Task<OpenCodeRuntime> ensureStarted(QString model, AiModelRoute route, QString projectFolder,
                                               QString storageMode) override;
    QCoro::Task<void> stop(QString projectFolder) override;
    void stopAll() override { journal.append(QStringLiteral("stopAll")); }
    void dispose() override { journal.append(QStringLiteral("dispose")); }
    void setKelvraCommandContext(const QString &projectFolder, const QString &commandId,
                                 const QString &leaseToken) override;
    void clearKelvraCommandContext(const QString &projectFolder) override;
    std::shared_ptr<OpenCodeApiClient> createApiClient(const OpenCodeRuntime &runtime) override;
    std::shared_ptr<OpenCodeTurnRelay> createEventRelay(QString chatSessionId,
                                                        std::shared_ptr<OpenCodeApiClient> client,
                                                        QString serverSessionId, MessageSink localSink,
                                                        ArchiveSink archiveSink, VoiceSink voiceSink) override;
};
