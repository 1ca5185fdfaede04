#pragma once

#include "core/json.h"

#include <QtCore/QList>
#include <QtCore/QString>

// One skill added to the account, as the composer offers it.
struct InstalledSkill {
    QString id;
    QString name;
    QString summary;
    bool enabled = false;

    // Texts trimmed (a number gives its digits, absent or null the empty
    // text); enabled only for the JSON boolean true.
    static InstalledSkill fromJson(const Json &json);

    friend bool operator==(const InstalledSkill &, const InstalledSkill &) = default;
};

// The account's installed skills answer.
struct InstalledSkillsSnapshot {
    bool skillsEnabled = true;
    QList<InstalledSkill> skills;

    // "skills_enabled" is off only for the JSON boolean false. Skills without
    // an id or a name are dropped, entries that are not objects skipped.
    // FormatError when "skills" is present and neither a list nor null.
    static InstalledSkillsSnapshot fromJson(const Json &json);

    friend bool operator==(const InstalledSkillsSnapshot &, const InstalledSkillsSnapshot &) = default;
};
