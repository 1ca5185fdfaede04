#pragma once

#include "core/path_style.h"

#include <QtCore/QMap>
#include <QtCore/QString>

#include <optional>

// A process environment as names and values. Windows compares names without
// regard to case, so lookups take the path style of the system they model.
using EnvironmentMap = QMap<QString, QString>;

EnvironmentMap currentEnvironment();

// The value of the variable, also when it is empty; none when it is unset.
std::optional<QString> environmentValue(const EnvironmentMap &environment, const QString &name, PathStyle style);
// The value when it is set and not blank after trimming.
std::optional<QString> nonBlankEnvironmentValue(const EnvironmentMap &environment, const QString &name,
                                                PathStyle style);
