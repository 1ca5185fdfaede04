#pragma once

#include <QtCore/QByteArray>

#include <optional>

// Sets (or, given none, unsets) an environment variable of this process for
// one scope and puts the old state back at its end.
class EnvOverride {
public:
    EnvOverride(const char *name, std::optional<QByteArray> value);
    ~EnvOverride();

    EnvOverride(const EnvOverride &) = delete;
    EnvOverride &operator=(const EnvOverride &) = delete;

private:
    const char *m_name;
    std::optional<QByteArray> m_old;
};
