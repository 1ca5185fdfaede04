#pragma once

#include "core/json.h"
#include "providers/settings/settings_text.h"

#include <QtCore/QString>

#include <exception>
#include <optional>

class DateTime;
class JsonObject;

// The small value texts that the settings pages share. Each is a pure
// function so that the pages' tables of cases test them without a window.

// A number's integer part (truncated toward zero); any other value's text
// parsed as a decimal integer; 0 when that fails or there is no value.
qint64 asSettingsInt(const Json *value);
inline qint64 asSettingsInt(const Json &value) { return asSettingsInt(&value); }

// Micro-credits as credits: "--" for none; whole numbers without decimals,
// others with two, as "{amount} 积分". The sign of a negative amount stays.
SettingsText creditLabel(std::optional<qint64> micro);
// "desc" when not blank, else a title for the upper-cased "type".
QString transactionTitle(const JsonObject &transaction);
// The amount, then " · " and the local time of "created_at" when it is above
// zero.
SettingsText transactionValue(const JsonObject &transaction);

// "MM-dd HH:mm" in local time.
QString settingsShortTime(const DateTime &time);
// Bytes in B, KB, MB, GB, TB; the units stop at TB.
QString formatCloudBytes(qint64 bytes);
// Bytes in B, KB, MB, GB with one decimal.
QString formatAttachmentSize(qint64 bytes);
// A device's last-seen text relative to now: blank gives "从未在线"; text
// that is not a time is shown unchanged.
SettingsText formatDeviceTime(const QString &lastSeen, const DateTime &now);

// A failure's text as the pages show it: a leading "Exception:" and the
// blanks after it removed.
QString settingsFailureText(const std::exception_ptr &failure);
// The failure's full text, "Exception: " before the message of a plain
// application failure, as the devices page shows it.
QString settingsFullFailureText(const std::exception_ptr &failure);
