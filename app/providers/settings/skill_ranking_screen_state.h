#pragma once

#include "core/lifetime.h"
#include "services/skills/skill_item.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <functional>

class ApiService;
class SkillComponentInstallers;

// Adds one skill to the account; fails with the reason.
using SkillAddAction = std::function<QCoro::Task<void>()>;

// The marketplace's ranking for a period and a category.
class SkillRankingScreenState : public QObject {
    Q_OBJECT

public:
    SkillRankingScreenState(ApiService &api, SkillComponentInstallers &installers, QStringList categories,
                            QString category, bool canAdd, QObject *parent = nullptr);
    ~SkillRankingScreenState() override;

    const QString &period() const { return m_period; }
    const QString &category() const { return m_category; }
    const QStringList &categories() const { return m_categories; }
    const QList<SkillItem> &skills() const { return m_skills; }
    bool isBusy(const QString &skillId) const { return m_busy.contains(skillId); }
    bool isLoading() const { return m_loading; }
    bool canAdd() const { return m_canAdd; }
    // What the screen closes with: whether a skill was added meanwhile.
    bool changedSkills() const { return m_changed; }
    const QString &errorText() const { return m_error; }

    // A load asked for while one runs is not lost: one more load follows
    // the running one, so the list shown ends up belonging to the selection.
    QCoro::Task<void> load();
    QCoro::Task<void> choosePeriod(QString period);
    QCoro::Task<void> chooseCategory(QString category);
    QCoro::Task<void> addSkill(SkillItem skill);
    // The add action the details screen runs for a skill of this screen.
    SkillAddAction addActionFor(const SkillItem &skill) const;
    // A details screen opened here closed with "完成 / Done".
    QCoro::Task<void> detailsClosedWithChange();

    void close() { m_closed = true; }

Q_SIGNALS:
    void changed();

private:
    ApiService &m_api;
    SkillComponentInstallers &m_installers;
    QStringList m_categories;
    QString m_period = QStringLiteral("week");
    QString m_category;
    QList<SkillItem> m_skills;
    QSet<QString> m_busy;
    bool m_canAdd = false;
    bool m_loading = false;
    bool m_reloadPending = false;
    bool m_changed = false;
    bool m_closed = false;
    QString m_error;
    Lifetime m_lifetime;
};

// One skill's details and its add button.
class SkillDetailsScreenState : public QObject {
    Q_OBJECT

public:
    SkillDetailsScreenState(SkillItem skill, bool canAdd, SkillAddAction add, QObject *parent = nullptr);
    ~SkillDetailsScreenState() override;

    const SkillItem &skill() const { return m_skill; }
    bool canAdd() const { return m_canAdd; }
    bool isAdded() const { return m_added; }
    bool isAdding() const { return m_adding; }
    const QString &errorText() const { return m_error; }
    bool addEnabled() const { return m_canAdd && !m_added && !m_adding; }

    QCoro::Task<void> add();
    void close() { m_closed = true; }

Q_SIGNALS:
    void changed();

private:
    SkillItem m_skill;
    bool m_canAdd;
    SkillAddAction m_add;
    bool m_added;
    bool m_adding = false;
    bool m_closed = false;
    QString m_error;
    Lifetime m_lifetime;
};
