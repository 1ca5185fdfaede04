/*
 * Reads loosely typed payload values into plain types, giving a default where a value is missing
 * or unusable instead of throwing. The readers that take a key mostly look the value up through
 * valueAt and pass it to the reader for a single value, so both follow the same rules. Times come
 * out as milliseconds since 1970.
 */
#include "services/account_sync/sync_payload_readers.h"

#include "core/date_time.h"
#include "services/account_sync/account_sync_event.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace {

const Json &nullJson()
{
    // Static, so the reference handed out by valueAt stays valid after the call.
    static const Json null;
    return null;
}

const Json &valueAt(const Json &payload, std::string_view key)
{
    const Json *value = json::member(payload, key);
    return value ? *value : nullJson();
}

std::optional<qint64> isoMilliseconds(const QString &text)
{
    const std::optional<DateTime> parsed = DateTime::parse(text.trimmed());
    if (!parsed)
        return std::nullopt;
    // The floor, also before 1970.
    const qint64 micros = parsed->microsecondsSinceEpoch();
    // Plain division rounds toward zero and would turn -1 into 0. Here -1 and -1000 give -1, and
    // -1001 gives -2.
    return micros >= 0 ? micros / 1000 : -((-micros + 999) / 1000);
}

} // namespace

namespace sync_payload {

QString string(const Json &payload, std::string_view key, const QString &defaultValue, std::string_view fallbackKey)
{
    // Empty text counts as missing and moves on to the fallback key, then to the default. Nothing
    // is trimmed, so a single space is returned as it is.
    if (const std::optional<QString> text = json::presentTextForm(payload, key); text && !text->isEmpty())
        return *text;
    if (!fallbackKey.empty()) {
        if (const std::optional<QString> text = json::presentTextForm(payload, fallbackKey); text && !text->isEmpty())
            return *text;
    }
    return defaultValue;
}

qint64 asInt(const Json &value)
{
    // Text is parsed trimmed, in decimal; a boolean, an array or an object
    // has no integer in its text form.
    return json::asIntegerTruncating(value).value_or(0);
}

qint64 asInt(const Json &payload, std::string_view key)
{
    return asInt(valueAt(payload, key));
}

bool asBool(const Json &value, bool defaultValue)
{
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number())
        return value.get<double>() != 0;
    if (value.is_string()) {
        // " TRUE " reads as true, while a word such as "yes" falls through to the default.
        const QString text = json::asString(value).value_or(QString()).trimmed().toLower();
        if (text == QLatin1String("true") || text == QLatin1String("1"))
            return true;
        if (text == QLatin1String("false") || text == QLatin1String("0"))
            return false;
    }
    return defaultValue;
}

bool asBoolAt(const Json &payload, std::string_view key, bool defaultValue)
{
    return asBool(valueAt(payload, key), defaultValue);
}

qint64 timestamp(const Json &value, qint64 fallback)
{
    if (value.is_number()) {
        // NaN and infinity have no integer value.
        if (value.is_number_float() && !std::isfinite(value.get<double>()))
            return fallback;
        return asInt(value);
    }
    const std::optional<QString> text = json::asTextForm(value);
    if (!text || text->isEmpty())
        return fallback;
    // Text goes to the date parser even when it is all digits; only a JSON number is taken as
    // milliseconds directly.
    return isoMilliseconds(*text).value_or(fallback);
}

qint64 timestamp(const Json &payload, std::string_view key, qint64 fallback)
{
    return timestamp(valueAt(payload, key), fallback);
}

std::optional<qint64> nullableInt(const Json &payload, std::string_view key)
{
    const std::optional<QString> text = json::presentTextForm(payload, key);
    // Only missing or empty text gives no value; text such as "abc" is present and gives 0 through
    // asInt.
    if (!text || text->isEmpty())
        return std::nullopt;
    return asInt(valueAt(payload, key));
}

qint64 eventTime(const AccountSyncEvent &event)
{
    // A time that cannot be parsed gives 0, which sorts before any event after 1970.
    return isoMilliseconds(event.serverCreatedAt).value_or(0);
}

} // namespace sync_payload
