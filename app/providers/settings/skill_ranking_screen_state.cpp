/*
 * Runs the skill ranking list and the add button of a single skill's details as coroutines on
 * QObjects that signal each visible change. The ranking keeps one request in flight: changing the
 * selection or adding a skill leads into load(), which loops until no further load was asked for.
 * The details object is handed its add action from outside and shares no state with the ranking.
 * After each request, both check that they still exist before touching a member, since the screen
 * may go away during the wait.
 */
#include "providers/settings/skill_ranking_screen_state.h"

#include "core/json.h"
#include "services/cloud/routes/api_skill_routes.h"
#include "services/skills/skill_marketplace_install.h"

#include <QtCore/QPointer>

#include <nlohmann/json.hpp>

SkillRankingScreenState::SkillRankingScreenState(ApiService &api, SkillComponentInstallers &installers,
                                                 QStringList categories, QString category, bool canAdd,
                                                 QObject *parent)
    : QObject(parent)
    , m_api(api)
    , m_installers(installers)
    , m_categories(std::move(categories))
    , m_category(std::move(category))
    , m_canAdd(canAdd)
{
}

SkillRankingScreenState::~SkillRankingScreenState() = default;

QCoro::Task<void> SkillRankingScreenState::load()
{
    // Several calls during one request collapse into a single extra pass. Such a caller returns at
    // once, so its co_await may finish before the new list has arrived.
    if (m_loading) {
        m_reloadPending = true;
        co_return;
    }
    QPointer self(this);
    const LifetimeToken alive = m_lifetime.token();
    m_loading = true;
    do {
        // Reset before the request goes out: a call that arrives during the wait sets it again,
        // and a reset after the wait would lose that call.
        m_reloadPending = false;
        if (!m_error.isEmpty()) {
            m_error.clear();
            Q_EMIT changed();
        }
        // Copied before the wait to tell later what the answer belongs to. If "week" is requested
        // and the period becomes "month" meanwhile, the answer is dropped and the next pass reads
        // "month".
        const QString category = m_category;
        const QString period = m_period;
        std::exception_ptr failure;
        QList<SkillItem> skills;
        try {
            const Json answer = co_await api_routes::getSkillRankings(m_api, category, period);
            const Json *list = json::member(answer, "skills");
            skills = parseSkillItems(list ? *list : Json());
        } catch (const std::exception &) {
            failure = std::current_exception();
        }
        if (!self || !alive)
            co_return;
        if (m_closed) {
            m_loading = false;
            co_return;
        }
        // An answer for a selection that changed meanwhile is not shown: the
        // follow-up load brings the right one.
        const bool current = category == m_category && period == m_period;
        // A failure leaves m_skills alone, so the previous list stays available beside the error
        // text.
        if (failure) {
            m_error = cleanError(failure);
            Q_EMIT changed();
        } else if (current) {
            m_skills = std::move(skills);
            Q_EMIT changed();
        }
    } while (m_reloadPending);
    m_loading = false;
    Q_EMIT changed();
}

QCoro::Task<void> SkillRankingScreenState::choosePeriod(QString period)
{
    m_period = period;
    Q_EMIT changed();
    co_await load();
}

QCoro::Task<void> SkillRankingScreenState::chooseCategory(QString category)
{
    m_category = category;
    Q_EMIT changed();
    co_await load();
}

SkillAddAction SkillRankingScreenState::addActionFor(const SkillItem &skill) const
{
    SkillComponentInstallers *installers = &m_installers;
    ApiService *api = &m_api;
    const QString id = skill.id;
    const qint64 price = skill.priceMicro;
    // Captures the values and the two service pointers but not this object, so the action can
    // outlive the ranking screen; the services must outlive the action.
    return [installers, api, id, price] { return installSkillWithComponent(*installers, *api, id, price); };
}

QCoro::Task<void> SkillRankingScreenState::addSkill(SkillItem skill)
{
    // The guard is per skill id: a second add of the same skill is ignored, while different skills
    // may be added side by side.
    if (m_busy.contains(skill.id))
        co_return;
    QPointer self(this);
    const LifetimeToken alive = m_lifetime.token();
    m_busy.insert(skill.id);
    m_error.clear();
    Q_EMIT changed();
    std::exception_ptr failure;
    try {
        const SkillAddAction add = addActionFor(skill);
        co_await add();
        if (!self || !alive)
            co_return;
        // Set before the reload, so the screen still reports a change when the skill was added but
        // refreshing the list fails.
        m_changed = true;
        co_await load();
    } catch (const std::exception &) {
        failure = std::current_exception();
    }
    if (!self || !alive || m_closed)
        co_return;
    // Written only when the add failed; otherwise an error that load() stored itself would be
    // wiped here.
    if (failure)
        m_error = cleanError(failure);
    m_busy.remove(skill.id);
    Q_EMIT changed();
}

QCoro::Task<void> SkillRankingScreenState::detailsClosedWithChange()
{
    m_changed = true;
    co_await load();
}

// ---------------------------------------------------------------------------

SkillDetailsScreenState::SkillDetailsScreenState(SkillItem skill, bool canAdd, SkillAddAction add, QObject *parent)
    : QObject(parent)
    , m_skill(std::move(skill))
    , m_canAdd(canAdd)
    , m_add(std::move(add))
    , m_added(m_skill.installed)
{
}

SkillDetailsScreenState::~SkillDetailsScreenState() = default;

QCoro::Task<void> SkillDetailsScreenState::add()
{
    // An empty m_add has to be turned away here, because calling an empty std::function throws.
    // Setting m_adding before the wait makes a second click end here too.
    if (m_adding || m_added || !m_canAdd || !m_add)
        co_return;
    QPointer self(this);
    const LifetimeToken alive = m_lifetime.token();
    m_adding = true;
    m_error.clear();
    Q_EMIT changed();
    std::exception_ptr failure;
    try {
        co_await m_add();
    } catch (const std::exception &) {
        failure = std::current_exception();
    }
    if (!self || !alive || m_closed)
        co_return;
    m_adding = false;
    if (failure)
        m_error = cleanError(failure);
    else
        m_added = true;
    Q_EMIT changed();
}
