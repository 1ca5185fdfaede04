/*
 * Keeps two sets of session ids and acts only when membership really changes: a repeated call
 * returns false and emits nothing. Changes to m_working are stored before changed() is emitted, so
 * a slot already reads the new set; changes to m_hostWorking alone stay silent.
 */
#include "providers/shell/tovira_shell_working_sets.h"

namespace {

bool shellToggleMember(QSet<QString> &set, const QString &id, bool member)
{
    if (member == set.contains(id))
        return false;
    if (member)
        set.insert(id);
    else
        set.remove(id);
    return true;
}

} // namespace

bool ToviraShellWorkingSets::setWorking(const QSet<QString> &ids)
{
    if (ids == m_working)
        return false;
    m_working = ids;
    Q_EMIT changed();
    return true;
}

bool ToviraShellWorkingSets::setSessionWorking(const QString &sessionId, bool working)
{
    if (!shellToggleMember(m_working, sessionId, working))
        return false;
    Q_EMIT changed();
    return true;
}

bool ToviraShellWorkingSets::setHostWorking(const QString &sessionId, bool working)
{
    // Not shown by itself: the sidebar reads the working set, which follows.
    return shellToggleMember(m_hostWorking, sessionId, working);
}

bool ToviraShellWorkingSets::forget(const QString &sessionId)
{
    // Runs before the early return, so an id found only here is still dropped although the call
    // returns false.
    m_hostWorking.remove(sessionId);
    if (!m_working.remove(sessionId))
        return false;
    Q_EMIT changed();
    return true;
}

void ToviraShellWorkingSets::clear()
{
    m_hostWorking.clear();
    if (m_working.isEmpty())
        return;
    m_working.clear();
    Q_EMIT changed();
}
