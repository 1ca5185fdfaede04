#pragma once

#include "core/date_time.h"
#include "core/json.h"
#include "core/json_object.h"

#include <QtCore/QString>
#include <QtCore/QStringView>

#include <optional>

class Clock;

// The delivery state of an outgoing message. The wire form is the name.
enum class SendStatus { none, sending, sent, failed };

QString sendStatusName(SendStatus status);
// The value as text, trimmed, matched exactly against the names; anything
// else (another type included) is none.
SendStatus sendStatusFromJson(const Json &value);

// One item of a chat timeline: chat messages, stream deltas, stream errors,
// heartbeats, typing signals, status and activity lines, command echoes and
// file messages. A value; copies are changed through copyWith, except that the
// message provider sets id, fileId and sendStatus in place when the cloud
// accepts an optimistic message.
struct PushMessage {
    QString id;
    QString sessionId;
    QString conversationId;
    QString content;
    QString msgType = QStringLiteral("text");
    QString eventType = QStringLiteral("chat");
    QString renderTarget = QStringLiteral("chat");
    QString commandName;
    bool hasImage = false;
    QString sender = QStringLiteral("pc");
    qint64 chunkIndex = -1;
    bool isFinal = true;
    QString status = QStringLiteral("pending");
    DateTime createdAt;
    QString fileId;
    QString fileName;
    QString mime;
    qint64 fileSize = 0;
    QString sha256;
    QString downloadUrl;
    QString caption;
    SendStatus sendStatus = SendStatus::none;
    QString clientMessageId;
    QString streamId;
    QString opencodeSessionId;
    QString opencodeMessageId;
    QString partId;
    QString stage;
    QString delta;
    JsonObject metadata;
    qint64 serverSeq = 0;

    // Reads and normalises: the result always has a message type, a sender,
    // a command name (possibly empty), an event type and a render target.
    // Throws FormatError when a value has the wrong JSON type or when the
    // final content hash does not match. A missing or unparsable created_at
    // is the clock's current local time.
    static PushMessage fromJson(const Json &json);
    static PushMessage fromJson(const Json &json, const Clock &clock);
    // For stored data: none instead of an exception, with its message in
    // *error when given.
    static std::optional<PushMessage> tryFromJson(const Json &json, QString *error = nullptr);
    static std::optional<PushMessage> tryFromJson(const Json &json, const Clock &clock, QString *error = nullptr);

    // Keys in declaration order; empty optional values are left out.
    Json toJson() const;

    // Fields left unset are copied. Derived fields are not recomputed.
    struct Changes {
        std::optional<JsonObject> metadata;
        std::optional<qint64> chunkIndex;
        std::optional<QString> content;
        std::optional<QString> delta;
        std::optional<bool> isFinal;
        std::optional<qint64> serverSeq;
        std::optional<QString> stage;
        std::optional<QString> status;
    };
    PushMessage copyWith(const Changes &changes) const;

    QString streamKey() const;
    bool isFile() const;
    bool isFromUser() const;
    bool isEphemeralStream() const;
    bool isHeartbeat() const;
    bool isStreamError() const;
    bool isStatus() const;
    bool isHidden() const;
    bool shouldRenderInChat() const;
    QString displayText() const;
    bool canEdit() const;
    bool isInlineImageAttachment() const;
    JsonObject imageV2() const;
    QString thumbnailUrl() const;
    QString kernelType() const;
    QString modelSource() const;
    QString modelId() const;
    QString reasoningEffort() const;
    bool hasValidFinalContentHash() const;

    friend bool operator==(const PushMessage &, const PushMessage &) = default;
};

// The key of one item on screen: two messages with the same render identity
// are shown as one item by the thread, the chat document and the timeline.
QString messageRenderIdentity(const PushMessage &message);

// The key under which an optimistic user message and its copy from the cloud
// are one message; none for messages that are not the user's chat items.
// Parts are joined with U+0000.
std::optional<QString> messageLogicalIdentity(const PushMessage &message);
// What messageLogicalIdentity joins, as views into the message: the trimmed
// session id, and the trimmed file id (a file) or client message id.
struct MessageLogicalIdentityParts {
    QStringView sessionId;
    bool file = false;
    QStringView key;
};
std::optional<MessageLogicalIdentityParts> messageLogicalIdentityParts(const PushMessage &message);
