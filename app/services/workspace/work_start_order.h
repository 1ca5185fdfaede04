#pragma once

#include "core/clock.h"
#include "core/ordered_map.h"
#include "models/push_session.h"

#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>

class PreferenceStore;

// Puts the sidebar's groups, and the sessions inside each, where work most
// recently began: the moment a session enters the working set is noted, and
// groups sort by their newest moment. Moments survive a restart under one
// preference key, {"sessions": {<id>: <epoch ms>}}, the 400 newest kept.
// A session keeps its moment after it stops working, so its group stays in
// place until another session starts work.
class WorkStartOrder {
public:
    static constexpr const char *kSidebarKey = "desktop.sidebar.work_started_order_v1";
    static constexpr int kSavedLimit = 400;
    static constexpr std::chrono::milliseconds kSaveDelay{300};

    // A comparison of two group keys: true when the first comes first.
    using GroupOrder = std::function<bool(const QString &, const QString &)>;

    // The store and clock must outlive the object.
    WorkStartOrder(QString key, PreferenceStore &preferences, Clock &clock);

    // Merges the stored moments under those in memory; never fails.
    QCoro::Task<void> restore();
    // Notes the sessions newly in the working set, reorders each group's
    // sessions (those with a moment newest first, then the others as given)
    // and returns the group keys in display order: groups with a moment,
    // newest first, then the rest; the caller's order for the others and
    // for ties.
    QList<QString> apply(OrderedMap<QList<PushSession>> &groups, const QSet<QString> &workingIds,
                         const GroupOrder &callerOrder);
    // Saves at once when a save is pending; nothing otherwise.
    void flush();

    // The moment noted for a session, if any.
    std::optional<qint64> momentOf(const QString &sessionId) const;

private:
    void scheduleSave();
    void save();

    QString m_key;
    PreferenceStore &m_preferences;
    Clock &m_clock;
    OrderedMap<qint64> m_moments;
    QSet<QString> m_previousWorking;
    ClockTimer m_saveTimer;
};
