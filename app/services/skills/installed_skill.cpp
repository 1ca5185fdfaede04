/*
 * Turns the account's skills answer into plain values: the snapshot reader hands each object in
 * the list to the single-skill reader and keeps the result only if its id and name are non-empty
 * after trimming.
 */
#include "services/skills/installed_skill.h"

#include "core/errors.h"

#include <nlohmann/json.hpp>

InstalledSkill InstalledSkill::fromJson(const Json &json)
{
    InstalledSkill skill;
    skill.id = json::textForm(json, "id").trimmed();
    skill.name = json::textForm(json, "name").trimmed();
    skill.summary = json::textForm(json, "summary").trimmed();
    skill.enabled = json::boolean(json, "enabled").value_or(false);
    return skill;
}

InstalledSkillsSnapshot InstalledSkillsSnapshot::fromJson(const Json &json)
{
    InstalledSkillsSnapshot snapshot;
    snapshot.skillsEnabled = json::boolean(json, "skills_enabled").value_or(true);
    const Json *skills = json::member(json, "skills");
    // Absent and null both mean an empty list, so this test must precede the array check, which
    // would throw on null.
    if (!skills || skills->is_null())
        return snapshot;
    if (!skills->is_array())
        throw FormatError(QStringLiteral("skills is not a list"));
    for (const Json &element : *skills) {
        if (!element.is_object())
            continue;
        InstalledSkill skill = InstalledSkill::fromJson(element);
        if (!skill.id.isEmpty() && !skill.name.isEmpty())
            snapshot.skills.push_back(std::move(skill));
    }
    return snapshot;
}
