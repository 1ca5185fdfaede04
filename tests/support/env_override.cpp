/*
 * Swaps an environment variable in the constructor and restores it in the destructor, both through
 * one helper.
 */
#include "support/env_override.h"

#include <QtCore/QtGlobal>

namespace {

void setOrUnset(const char *name, const std::optional<QByteArray> &value)
{
    if (value)
        qputenv(name, *value);
    else
        qunsetenv(name);
}

} // namespace

EnvOverride::EnvOverride(const char *name, std::optional<QByteArray> value)
    : m_name(name)
{
    // qgetenv() gives an empty array for an unset variable too, so m_old is filled only when one
    // was set.
    if (qEnvironmentVariableIsSet(name))
        m_old = qgetenv(name);
    setOrUnset(m_name, value);
}

EnvOverride::~EnvOverride()
{
    setOrUnset(m_name, m_old);
}
