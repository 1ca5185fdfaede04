#pragma once

#include "services/skills/installed_skill.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

// Skill tokens in the composer's text: "#" and a skill's name, completed by
// a blank or a line break. Pure functions; offsets count UTF-16 code units,
// as the text field's selection does.

// The "#" query under the caret.
struct SkillHashMatch {
    qsizetype start = 0;
    // Just past the token, possibly to the right of the caret.
    qsizetype end = 0;
    QString query;

    friend bool operator==(const SkillHashMatch &, const SkillHashMatch &) = default;
};

struct SkillTextEdit {
    QString text;
    qsizetype caret = 0;

    friend bool operator==(const SkillTextEdit &, const SkillTextEdit &) = default;
};

struct CompletedSkillToken {
    qsizetype start = 0;
    // The whitespace character that completes the token.
    qsizetype end = 0;
    InstalledSkill skill;

    friend bool operator==(const CompletedSkillToken &, const CompletedSkillToken &) = default;
};

struct SkillComposerResolution {
    QString text;
    QList<InstalledSkill> skills;

    friend bool operator==(const SkillComposerResolution &, const SkillComposerResolution &) = default;
};

// A message carries at most this many skills.
inline constexpr int kMaxSkillsPerMessage = 3;

std::optional<SkillHashMatch> findActiveSkillHash(const QString &text, qsizetype caret);
// Replaces the query and the rest of the token with the completed token.
SkillTextEdit insertSkillToken(const SkillHashMatch &match, const QString &skillName, const QString &text);
// The first three completed tokens that name distinct installed skills.
QList<CompletedSkillToken> findCompletedSkillTokens(const QString &text, const QList<InstalledSkill> &skills);
// Cuts the first completed token of the skill; the blank after it stays.
SkillTextEdit removeCompletedSkillToken(const QList<InstalledSkill> &skills, const QString &skillId,
                                        const QString &text);
// The message text without the found tokens, and their skills in text order.
SkillComposerResolution resolveSkillComposer(const QString &text, const QList<InstalledSkill> &skills);
