#pragma once

#include "core/json_object.h"

#include <QtCore/QString>

// The payload member that names the account an item belongs to.
inline constexpr char kAgentEventAccountMember[] = "account_cache_id";

// One item of the durable agent-event queue as the store hands it out; it
// owns copies of the row's data.
struct DurableAgentEventJob {
    QString eventId{};
    QString sessionId{};
    // The decrypted payload, always an object.
    JsonObject payload{};
    qint64 attemptCount = 0;
    // "pending" for a due job; the row's own state for a persisted one.
    QString state = QStringLiteral("pending");
    QString lastError{};

    friend bool operator==(const DurableAgentEventJob &, const DurableAgentEventJob &) = default;
};
