/*
 * Orders groups, and the sessions inside them, by the moment each session last started working,
 * latest first. Each apply compares the working set with that of the call before, stamps the
 * sessions that have just entered it and arms a delayed save. The moments live in one map, which
 * restore fills from the preference store and save writes back; flush brings a waiting save
 * forward.
 */
#include "services/workspace/work_start_order.h"

#include "core/json.h"
#include "core/preference_store.h"

#include <nlohmann/json.hpp>

#include <algorithm>

WorkStartOrder::WorkStartOrder(QString key, PreferenceStore &preferences, Clock &clock)
    : m_key(std::move(key))
    , m_preferences(preferences)
    , m_clock(clock)
{
}

QCoro::Task<void> WorkStartOrder::restore()
{
    const std::optional<QString> text = m_preferences.string(m_key);
    if (!text || text->isEmpty())
        co_return;
    const std::optional<Json> stored = json::parse(*text);
    if (!stored || !stored->is_object())
        co_return;
    const Json *sessions = json::member(*stored, "sessions");
    if (!sessions || !sessions->is_object())
        co_return;
    for (auto it = sessions->begin(); it != sessions->end(); ++it) {
        if (!it.value().is_number())
            continue;
        const QString id = QString::fromStdString(it.key());
        // A session stamped before the restore keeps that moment, since the stored one comes from
        // an earlier save.
        if (m_moments.contains(id))
            continue;
        if (const std::optional<qint64> moment = json::asIntegerTruncating(it.value()))
            m_moments.insert(id, *moment);
    }
}

QList<QString> WorkStartOrder::apply(OrderedMap<QList<PushSession>> &groups, const QSet<QString> &workingIds,
                                     const GroupOrder &callerOrder)
{
    QList<QString> newlyWorking;
    for (const QString &id : workingIds) {
        if (!m_previousWorking.contains(id))
            newlyWorking.append(id);
    }
    // Replaced as a whole, so a session that leaves the set and comes back is stamped anew, while
    // one that stays keeps its moment.
    m_previousWorking = workingIds;
    if (!newlyWorking.isEmpty()) {
        // Whole milliseconds, the fraction dropped toward the past.
        const qint64 micros = m_clock.now().microsecondsSinceEpoch();
        // Plain division would round negative values toward zero: -1 microsecond must give -1, not
        // 0, and 1999 gives 1.
        const qint64 now = micros >= 0 ? micros / 1000 : -((-micros + 999) / 1000);
        for (const QString &id : newlyWorking)
            m_moments.insert(id, now);
        scheduleSave();
    }

    QHash<QString, qint64> groupMoments;
    for (const QString &key : groups.keys()) {
        QList<PushSession> &sessions = *groups.find(key);
        // Most groups hold no session that ever worked: leave them as they are
        // without copying their sessions.
        const bool anyRecorded = std::any_of(sessions.cbegin(), sessions.cend(), [this](const PushSession &session) {
            return m_moments.contains(session.id);
        });
        if (!anyRecorded)
            continue;
        QList<PushSession> recorded;
        QList<PushSession> others;
        for (const PushSession &session : sessions)
            (m_moments.contains(session.id) ? recorded : others).append(session);
        if (recorded.isEmpty())
            continue;
        // Sessions stamped in the same call share one moment; the stable sort keeps them in their
        // incoming order.
        std::stable_sort(recorded.begin(), recorded.end(), [this](const PushSession &a, const PushSession &b) {
            return m_moments.value(a.id) > m_moments.value(b.id);
        });
        groupMoments.insert(key, m_moments.value(recorded.first().id));
        // The reference points into groups, so this rewrites the caller's list; sessions without a
        // moment follow in their old order.
        sessions = recorded + others;
    }

    QList<QString> order = groups.keys();
    std::stable_sort(order.begin(), order.end(), [&](const QString &a, const QString &b) {
        const auto momentA = groupMoments.constFind(a);
        const auto momentB = groupMoments.constFind(b);
        const bool hasA = momentA != groupMoments.cend();
        const bool hasB = momentB != groupMoments.cend();
        // Groups with a moment come first, and the caller's order settles ties and the rest.
        // Moments A 300, B none, C 500 give C, A, B.
        if (hasA != hasB)
            return hasA;
        if (hasA && *momentA != *momentB)
            return *momentA > *momentB;
        return callerOrder(a, b);
    });
    return order;
}

void WorkStartOrder::flush()
{
    if (!m_saveTimer.isActive())
        return;
    m_saveTimer.cancel();
    save();
}

std::optional<qint64> WorkStartOrder::momentOf(const QString &sessionId) const
{
    if (const qint64 *moment = m_moments.find(sessionId))
        return *moment;
    return std::nullopt;
}

void WorkStartOrder::scheduleSave()
{
    // A running timer is not restarted, so frequent starts cannot keep postponing the save, which
    // writes the map as it stands when the timer fires.
    if (m_saveTimer.isActive())
        return;
    m_saveTimer = m_clock.singleShot(kSaveDelay, [this] { save(); });
}

void WorkStartOrder::save()
{
    QList<std::pair<QString, qint64>> moments = m_moments.entries();
    std::stable_sort(moments.begin(), moments.end(),
                     [](const auto &a, const auto &b) { return a.second > b.second; });
    // Sorted latest first, so the cut drops the oldest moments; the map in memory keeps them all.
    if (moments.size() > kSavedLimit)
        moments.resize(kSavedLimit);
    Json sessions = Json::object();
    for (const auto &[id, moment] : moments)
        sessions[json::key(id)] = moment;
    Json stored = Json::object();
    stored["sessions"] = std::move(sessions);
    // The order is a convenience: a store that refuses the write costs only
    // the order after the next start.
    static_cast<void>(m_preferences.setString(m_key, json::dumpText(stored)));
}
