#pragma once

#include "core/json.h"

#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <optional>

// A push message's wake hint: which account event woke the device, for which
// session, and up to which sequence account sync has to catch up.
struct PushWakeHint {
    QString eventId;
    QString sessionId;
    qint64 serverSeq = 0;
    // At least 1; the server sequence stands in when the message has none.
    qint64 accountSeq = 0;
    // "agent_file", "agent_error", "agent_approval" or anything else; may be
    // empty.
    QString kind;

    // A push data map whose values may be texts or numbers; none without an
    // event id, a session id or an account sequence of at least 1.
    static std::optional<PushWakeHint> fromData(const QVariantMap &data);
    // A stored hint (the toJson() form) read by the same rules. Never throws.
    static std::optional<PushWakeHint> fromJson(const Json &json);
    // {"event_id", "session_id", "server_seq", "account_seq", "kind"}.
    Json toJson() const;

    friend bool operator==(const PushWakeHint &, const PushWakeHint &) = default;
};
