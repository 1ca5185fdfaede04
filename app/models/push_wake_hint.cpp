/*
 * Reads a wake hint from a push data map or from stored JSON, where each reader supplies only a
 * way to fetch a key's text, so that hintFrom() applies the same trimming, number parsing and
 * rejection to both.
 */
#include "models/push_wake_hint.h"

#include <nlohmann/json.hpp>

#include <functional>

namespace {

// Every value arrives as text or as a number; both are read from their text.
using TextOf = std::function<QString(const char *key)>;

qint64 sequenceFrom(const QString &text)
{
    // Text that is not a whole decimal number, or that overflows 64 bits, reads as 0, which for
    // the account sequence counts as missing.
    bool ok = false;
    const qint64 value = text.trimmed().toLongLong(&ok);
    return ok ? value : 0;
}

std::optional<PushWakeHint> hintFrom(const TextOf &textOf)
{
    PushWakeHint hint;
    hint.eventId = textOf("event_id").trimmed();
    hint.sessionId = textOf("session_id").trimmed();
    hint.serverSeq = sequenceFrom(textOf("server_seq"));
    hint.accountSeq = sequenceFrom(textOf("account_seq"));
    // Has to come before the check below: a message with server_seq 42 and no account_seq gets 42
    // for both, where it would otherwise be rejected.
    if (hint.accountSeq < 1)
        hint.accountSeq = hint.serverSeq;
    hint.kind = textOf("kind").trimmed();
    if (hint.eventId.isEmpty() || hint.sessionId.isEmpty() || hint.accountSeq < 1)
        return std::nullopt;
    return hint;
}

} // namespace

std::optional<PushWakeHint> PushWakeHint::fromData(const QVariantMap &data)
{
    return hintFrom([&](const char *key) {
        const QVariant value = data.value(QString::fromLatin1(key));
        return value.isValid() && !value.isNull() ? value.toString() : QString();
    });
}

std::optional<PushWakeHint> PushWakeHint::fromJson(const Json &json)
{
    if (!json.is_object())
        return std::nullopt;
    return hintFrom([&](const char *key) { return json::textForm(json, key); });
}

Json PushWakeHint::toJson() const
{
    Json json = Json::object();
    json["event_id"] = eventId.toStdString();
    json["session_id"] = sessionId.toStdString();
    json["server_seq"] = serverSeq;
    json["account_seq"] = accountSeq;
    json["kind"] = kind.toStdString();
    return json;
}
