#pragma once

#include "agent_kernel/kernel_event.h"
#include "core/json.h"
#include "models/push_message.h"

#include <QtCore/QString>

#include <optional>

// The keys, metadata and stage words of the messages a kernel's event relay
// shows and sends.
namespace codex_relay {

inline const QString kCommentary = QStringLiteral("commentary");
inline const QString kFinalAnswer = QStringLiteral("final_answer");
inline const QString kRetrying = QStringLiteral("retrying");
inline const QString kCommandOutput = QStringLiteral("command_output");

// One activity of a turn: its item, else its stage.
QString activityKey(const KernelEvent &event, const QString &stage);
// One agent text of a turn: its item, else the text stage.
QString agentTextKey(const KernelEvent &event);
// "completed", "failed" or "declined", in any case and spacing.
bool isCompleted(const QString &status);
// The stage an activity ends in: a command's or a tool's "completed", else
// its own.
QString completedActivityStage(const QString &stage);
// A copy with msg_type "stream", the delta filled from the content when
// empty and the fields a stream line never carries cleared.
PushMessage asEphemeralStream(const PushMessage &message);

} // namespace codex_relay

// Makes one session's relay messages. Message ids:
// "codex_<kind>_<turn>_<item>_<UTC µs>_<counter>"; the counter value is the
// message's sequence number. Every message carries the session, the event's
// turn, thread, item and time, sender "pc" and no file or send state.
class CodexRelayMessages {
public:
    explicit CodexRelayMessages(QString sessionId);

    PushMessage streamMessage(const KernelEvent &event);
    PushMessage finalAgentMessage(const KernelEvent &event, const QString &content, const QString &phase,
                                  bool deltaOnly);
    PushMessage commentaryMessage(const KernelEvent &event);
    PushMessage activityMessage(const KernelEvent &event, const QString &stage, const QString &content, bool final,
                                const Json &extra);
    PushMessage errorMessage(const KernelEvent &event);
    PushMessage remoteTextSegment(const KernelEvent &event, const QString &reason, const QString &text, qint64 n);

private:
    struct MessageShape {
        QString kind{};
        QString msgType{};
        QString eventType{};
        QString renderTarget{};
        QString commandName{};
        // -1 when none.
        std::optional<qint64> chunkIndex{};
        bool isFinal = false;
        QString streamId{};
        QString partId{};
        QString stage{};
        QString content{};
        QString delta{};
        // Live metadata (else the base metadata).
        bool live = true;
    };
    QString id(const QString &kind, const KernelEvent &event);
    PushMessage shaped(const KernelEvent &event, const MessageShape &shape, const Json &extra);

    QString m_sessionId;
    qint64 m_idCounter = 0;
};
