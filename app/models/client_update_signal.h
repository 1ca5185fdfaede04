#pragma once

#include "core/json.h"

#include <QtCore/QString>

#include <optional>

// A notice from the cloud that a newer desktop version exists.
struct ClientUpdateSignal {
    // Lower-case.
    QString platform;

    // A signal only for a non-empty platform, a "major.minor.patch"
    // version_name and a version_code above 0; the version fields are checked
    // and not kept. Never throws.
    static std::optional<ClientUpdateSignal> fromJson(const Json &json);

    friend bool operator==(const ClientUpdateSignal &, const ClientUpdateSignal &) = default;
};

// A notice from the cloud that a newer Codex runtime exists.
struct CodexRuntimeUpdateSignal {
    QString platform = QStringLiteral("windows-x64");

    // A signal only for the platform "windows-x64", a "major.minor.patch"
    // version and a manifest_revision above 0. Never throws.
    static std::optional<CodexRuntimeUpdateSignal> fromJson(const Json &json);

    friend bool operator==(const CodexRuntimeUpdateSignal &, const CodexRuntimeUpdateSignal &) = default;
};
