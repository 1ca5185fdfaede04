#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QtGlobal>

#include <optional>

// Sets (or, given none, unsets) an environment variable of the test process
// for one scope and puts the old value (or its absence) back.
class EnvironmentOverride {
public:
    EnvironmentOverride(const char *name, const std::optional<QByteArray> &value)
        : m_name(name)
        , m_hadValue(qEnvironmentVariableIsSet(name))
        , m_old(qgetenv(name))
    {
        set(value);
    }
    ~EnvironmentOverride() { set(m_hadValue ? std::optional(m_old) : std::nullopt); }
    EnvironmentOverride(const EnvironmentOverride &) = delete;
    EnvironmentOverride &operator=(const EnvironmentOverride &) = delete;

private:
    void set(const std::optional<QByteArray> &value) const
    {
        if (value)
            qputenv(m_name, *value);
        else
            qunsetenv(m_name);
    }

    const char *m_name;
    bool m_hadValue;
    QByteArray m_old;
};
