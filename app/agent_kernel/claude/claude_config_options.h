#pragma once

#include "core/json.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>
#include <string_view>

// The ACP session configuration options as the Claude adapter reads them:
// objects with "id", "currentValue" and "options", where an entry with its
// own "options" list is a group and every other entry a selectable value
// ("value", "name", "description").
namespace claude_config {

// A list's object entries, copied; anything else gives none.
QList<Json> configOptionsFrom(const Json &value);
// The first option whose "id", as text, is the id.
std::optional<Json> findOption(const QList<Json> &options, std::string_view id);
// The option's selectable values in document order, groups flattened depth
// first.
QList<Json> selectValues(const Json &option);
// Whether one of the option's selectable values is exactly the value.
bool offersValue(const Json &option, const QString &value);

} // namespace claude_config
