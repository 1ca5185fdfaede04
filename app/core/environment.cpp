/*
 * Copies the process environment into a sorted map and looks names up in it by the rules of the
 * given path style.
 */
#include "core/environment.h"

#include <QtCore/QProcessEnvironment>

EnvironmentMap currentEnvironment()
{
    EnvironmentMap map;
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString &name : environment.keys())
        map.insert(name, environment.value(name));
    return map;
}

std::optional<QString> environmentValue(const EnvironmentMap &environment, const QString &name, PathStyle style)
{
    if (style == PathStyle::posix) {
        const auto it = environment.constFind(name);
        if (it == environment.cend())
            return std::nullopt;
        return it.value();
    }
    // The map keeps names in their own case, so a caseless match needs a scan; of names that
    // differ only in case, the first in key order wins.
    for (auto it = environment.cbegin(); it != environment.cend(); ++it) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0)
            return it.value();
    }
    return std::nullopt;
}

std::optional<QString> nonBlankEnvironmentValue(const EnvironmentMap &environment, const QString &name,
                                                PathStyle style)
{
    auto value = environmentValue(environment, name, style);
    if (!value || value->trimmed().isEmpty())
        return std::nullopt;
    // Trimming serves the test only: " a " comes back with its spaces.
    return value;
}
