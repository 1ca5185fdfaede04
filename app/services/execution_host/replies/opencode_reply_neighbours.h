#pragma once

#include "core/completer.h"
#include "models/push_message.h"
#include "services/chat/reply_archive_service.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

struct OpenCodeVoiceToolOutput;

// The platform kernel's turns run on a local OpenCode server, one per
// project folder. Its runtime manager, API client and event relay are seen
// here through exactly the calls the OpenCode turn runner makes of them.

// Where the server's model requests go.
enum class AiModelRoute { deviceApi, kelvraCloud };

// "deviceApi" or "kelvraCloud".
QString aiModelRouteName(AiModelRoute route);
// The model as the route's server provider names it: "anthropic/" in front
// of a bare model id of the user's own endpoint, "kelvra/" in front of a
// bare platform model id.
QString openCodeModelForRoute(const QString &model, AiModelRoute route);

// A running OpenCode server.
struct OpenCodeRuntime {
    QString baseUrl{};
    QString projectFolder{};
    QString password{};
};

// The client of one server (its base URL, the project folder as directory,
// user "opencode" and the server's password).
class OpenCodeApiClient {
public:
    virtual ~OpenCodeApiClient() = default;
    virtual QCoro::Task<bool> healthCheck() = 0;
    // The new OpenCode session's id.
    virtual QCoro::Task<QString> createSession() = 0;
    // Completes when the server accepted the prompt; raises on failure.
    virtual QCoro::Task<void> sendPrompt(QStringList imagePaths, QString model, QString sessionId, QString text,
                                         bool voiceEnabled) = 0;
    // Ends the session's running prompt (POST /session/{id}/abort, then its
    // "/api" form); a blank id does nothing. StateError "OpenCode session
    // abort failed: <last failure>" when both are refused. The turn itself
    // ends through the server's events.
    virtual QCoro::Task<void> abortSession(QString sessionId) = 0;
};

// Turns one OpenCode session's events into live chat messages and tells
// when the open turn is complete.
class OpenCodeTurnRelay {
public:
    virtual ~OpenCodeTurnRelay() = default;
    // Idempotent; StateError "OpenCode event relay is disposed" after
    // dispose.
    virtual QCoro::Task<void> start() = 0;
    // The turn's completion; StateError "OpenCode session already has an
    // active turn" while one is open.
    virtual Completer<void> beginTurn(QString commandId) = 0;
    // Completes the open turn at once.
    virtual void cancelTurn() = 0;
    virtual QCoro::Task<void> flush() = 0;
    virtual QString takeCompletedFinalText() = 0;
    // Shows the failed file delivery in the chat.
    virtual QCoro::Task<void> reportDeliveryError() = 0;
    // The outbox entries the agent queued in the turn.
    virtual QStringList completedOutboxIds() = 0;
    virtual QCoro::Task<void> dispose() = 0;
};

// The OpenCode runtime manager, and the makers of clients and relays for its
// servers.
class OpenCodeRuntimeServices {
public:
    using MessageSink = std::function<QCoro::Task<void>(PushMessage message)>;
    using ArchiveSink = std::function<QCoro::Task<std::optional<ReplyArchiveRecord>>(ReplyArchiveEntry entry)>;
    // Where the agent's spoken outputs go (the host posts them for the
    // session's active command); raises when the delivery is refused.
    using VoiceSink = std::function<QCoro::Task<void>(OpenCodeVoiceToolOutput output)>;

    virtual ~OpenCodeRuntimeServices() = default;
    // Reuses a healthy server of the same storage mode for the folder, else
    // starts one.
    virtual QCoro::Task<OpenCodeRuntime> ensureStarted(QString model, AiModelRoute route, QString projectFolder,
                                                       QString storageMode) = 0;
    virtual QCoro::Task<void> stop(QString projectFolder) = 0;
    // Signals every running server to end, without waiting.
    virtual void stopAll() = 0;
    // Disposes the local model proxy; the manager serves nothing afterwards.
    virtual void dispose() = 0;
    // Handed to the local model proxy, which adds them to the upstream
    // requests of the folder's server only: each server has its own context,
    // so one session's turn never carries or clears another's.
    virtual void setKelvraCommandContext(const QString &projectFolder, const QString &commandId,
                                         const QString &leaseToken) = 0;
    virtual void clearKelvraCommandContext(const QString &projectFolder) = 0;
    virtual std::shared_ptr<OpenCodeApiClient> createApiClient(const OpenCodeRuntime &runtime) = 0;
    virtual std::shared_ptr<OpenCodeTurnRelay> createEventRelay(QString chatSessionId,
                                                                std::shared_ptr<OpenCodeApiClient> client,
                                                                QString serverSessionId, MessageSink localSink,
                                                                ArchiveSink archiveSink, VoiceSink voiceSink) = 0;
};

// The skill materials of one command: its verified skill files and
// components, made for the command and removed once.
class SkillRuntimeTurn {
public:
    virtual ~SkillRuntimeTurn() = default;
    // The computer-control skill is among the command's skills.
    virtual bool usesComputerControl() const = 0;
    // The component entrypoints (files), in order.
    virtual QStringList componentEntrypoints() const = 0;
    // The prompt with the runtime block in front; unchanged when there is
    // nothing.
    virtual QString composeOpenCodePrompt(const QString &prompt) const = 0;
    // Removes the materials; a second call does nothing.
    virtual QCoro::Task<void> cleanup() = 0;
};

// Prepares the skill materials of a command.
class OpenCodeSkillMaterials {
public:
    virtual ~OpenCodeSkillMaterials() = default;
    virtual QCoro::Task<std::shared_ptr<SkillRuntimeTurn>> materialize(QString commandId, QString leaseToken,
                                                                       QString workerId) = 0;
};

// The computer-control runs of the loopback broker, one at a time.
class OpenCodeComputerControl {
public:
    virtual ~OpenCodeComputerControl() = default;
    // Opens the command's run; fails while another run is active.
    virtual QCoro::Task<void> start(QString commandId, QString entrypoint, QString leaseToken, QString sessionId,
                                    QString workerId) = 0;
    // Ends the run as completed (success) or interrupted.
    virtual QCoro::Task<void> finish(QString commandId, bool success) = 0;
};

// A chat session's OpenCode session with its relay, and what its server was
// started with.
struct OpenCodeHostBinding {
    std::shared_ptr<OpenCodeApiClient> api{};
    QString serverSessionId{};
    std::shared_ptr<OpenCodeTurnRelay> relay{};
    QString projectPath{};
    QString storageMode{};
    AiModelRoute route = AiModelRoute::kelvraCloud;
    QString model{};
};
