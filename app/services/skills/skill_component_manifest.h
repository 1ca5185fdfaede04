#pragma once

#include "core/json.h"

#include <QtCore/QString>

// A skill's local component as the cloud publishes it under "/dl/": a ZIP
// archive with its size and SHA-256, the entry point inside it and an
// optional bootstrap script.
struct SkillComponentManifest {
    QString skillId;
    QString componentId;
    QString version;
    // Lower-cased, such as "windows-x64" or "linux-x64".
    QString platform;
    QString downloadPath;
    QString fileName;
    // Lower-case hex.
    QString sha256;
    qint64 size = 0;
    // Relative, "/" as separator.
    QString entrypoint;
    // Relative like the entry point; empty when there is none.
    QString bootstrap;

    // FormatError "skill component path is unsafe" for an entry point or a
    // bootstrap that could leave its folder (checked first), "skill
    // component manifest is invalid" for any other broken rule.
    static SkillComponentManifest fromJson(const Json &json);

    // The single-flight key of an installation: component id ":" version.
    QString installKey() const { return componentId + u':' + version; }

    friend bool operator==(const SkillComponentManifest &, const SkillComponentManifest &) = default;
};

// The entry point of an installed component version, as a file path.
struct InstalledSkillComponent {
    QString entrypoint;

    friend bool operator==(const InstalledSkillComponent &, const InstalledSkillComponent &) = default;
};

// The archive's declared size may not exceed this (512 MiB).
inline constexpr qint64 kMaxSkillComponentSize = 536870912;
