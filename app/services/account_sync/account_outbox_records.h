#pragma once

#include "core/json.h"

#include <QtCore/QString>

// Who holds the lease of an outbox row: the delivery loop and its process
// run, together.
struct OutboxLease {
    QString eventId;
    QString leaseOwner;
    QString leaseBootId;
};

// One outbox row leased to a delivery loop.
struct ClaimedOutboxItem {
    QString eventId;
    QString kind;
    QString sessionId;
    QString clientTurnId;
    // Sealed; the caller opens it with the cache cipher.
    QString payloadCipher;
    QString payloadSha256;
    qint64 attemptCount = 0;
    QString leaseOwner;
    QString leaseBootId;

    // From a full reliable_outbox row; NULL texts read as empty.
    static ClaimedOutboxItem fromRow(const Json &row);
    OutboxLease lease() const { return {eventId, leaseOwner, leaseBootId}; }

    friend bool operator==(const ClaimedOutboxItem &, const ClaimedOutboxItem &) = default;
};

// A new turn and the user's message that opens it. Body and payload arrive
// sealed by the caller and are stored as they are.
struct UserMessageEnqueue {
    QString sessionId;
    QString messageId;
    QString clientMessageId;
    QString clientTurnId;
    QString bodyCipher;
    QString bodySha256;
    // Epoch milliseconds.
    qint64 createdAt = 0;
    QString createTurnPayloadCipher;
    QString createTurnPayloadSha256;
};

// An input into a running turn, shown as a user message.
struct TurnInputEnqueue {
    QString sessionId;
    QString messageId;
    QString clientInputId;
    // The server's turn id.
    QString turnId;
    QString bodyCipher;
    QString bodySha256;
    qint64 createdAt = 0;
    QString payloadCipher;
    QString payloadSha256;
};

// An outbox item without a local message (an attachment upload).
struct ReliableOutboxEventEnqueue {
    QString eventId;
    QString kind;
    QString sessionId;
    QString clientTurnId;
    QString payloadCipher;
    QString payloadSha256;
};

// Why a queued item is still waiting after a failed delivery: it is tried
// again later, and the user is told why it has not left yet.
enum class AccountOutboxDelay {
    // No answer came: the connection failed or timed out.
    unreachable,
    // The cloud answered, but not with an acceptance it keeps (busy, or a
    // failure it says may pass).
    serverBusy,
    // The cloud asked for a fresh sign-in (401) that has not come yet.
    signInNeeded,
};
