#pragma once

#include "services/skills/installed_skill.h"

#include <QtCore/QList>
#include <QtWidgets/QWidget>

// The skills already in the composer's text, as chips "#name" with a delete
// button each.
class SelectedSkillRow final : public QWidget {
    Q_OBJECT

public:
    static constexpr int kHeight = 42;

    explicit SelectedSkillRow(QWidget *parent = nullptr);

    void setSkills(const QList<InstalledSkill> &skills);
    const QList<InstalledSkill> &skills() const { return m_skills; }

Q_SIGNALS:
    void removeRequested(const QString &skillId);

private:
    QList<InstalledSkill> m_skills;
};
