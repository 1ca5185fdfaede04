/*
 * Holds one snapshot of sessions, projects, selection, title and loading flag, and replaces parts
 * of it in one step. apply() stores the supplied parts that differ and emits changed() once, after
 * the last is in place. The free functions keep no state: they filter and sort, compare lists, or
 * pick a selection. apply() does not check the selected id against the list, so a caller that
 * needs a listed one gets it from chooseWorkspaceSelection.
 */
#include "providers/shell/tovira_shell_workspace.h"

#include <algorithm>
#include <tuple>

namespace {

// The tuple holds references into s, not copies, so it must not outlive s. A field added to
// PushSession is ignored by sameWorkspaceSessions until it is listed here.
auto shellComparedSessionFields(const PushSession &s)
{
    return std::tie(s.id, s.name, s.machineName, s.projectName, s.projectId, s.projectPath, s.ideType, s.displayName,
                    s.description, s.conversationProjectId, s.conversationProjectName, s.archivedAt, s.bindingType,
                    s.bindingDeviceId, s.bindingDeviceName, s.bindingProjectId, s.bindingProjectName,
                    s.bindingProjectPath, s.bindingUpdatedAt, s.unreadCount, s.readThroughSeq, s.latestIncomingSeq,
                    s.working, s.lastMessage, s.lastMsgTime, s.createdAt, s.lastActive);
}

auto shellComparedProjectFields(const ConversationProject &p)
{
    return std::tie(p.id, p.name, p.executionType, p.bindingDeviceId, p.bindingDeviceName, p.bindingProjectId,
                    p.bindingProjectName, p.bindingProjectPath, p.workspaceId, p.sortOrder, p.pinned, p.archivedAt,
                    p.sessionCount, p.unreadCount, p.lastActive);
}

template<typename T>
bool shellAssignIfDifferent(T &field, const std::optional<T> &value)
{
    if (!value || field == *value)
        return false;
    field = *value;
    return true;
}

} // namespace

std::optional<PushSession> ToviraShellWorkspace::selectedSession() const
{
    if (m_selectedSessionId.isEmpty())
        return std::nullopt;
    return session(m_selectedSessionId);
}

std::optional<PushSession> ToviraShellWorkspace::session(const QString &sessionId) const
{
    for (const PushSession &session : m_sessions) {
        if (session.id == sessionId)
            return session;
    }
    return std::nullopt;
}

bool ToviraShellWorkspace::apply(const Change &change)
{
    bool changedAny = false;
    if (change.sessions && !(m_sessions == *change.sessions)) {
        m_sessions = *change.sessions;
        changedAny = true;
    }
    // Projects that differ only in fields outside shellComparedProjectFields count as unchanged,
    // so the stored list keeps its old values for those fields.
    if (change.projects && !sameConversationProjectSnapshot(m_projects, *change.projects)) {
        m_projects = *change.projects;
        changedAny = true;
    }
    // The |= evaluates its right side even when changedAny is already true; a short-circuiting ||
    // would skip the remaining assignments.
    changedAny |= shellAssignIfDifferent(m_selectedSessionId, change.selectedSessionId);
    changedAny |= shellAssignIfDifferent(m_title, change.title);
    changedAny |= shellAssignIfDifferent(m_loadingSessions, change.loadingSessions);
    if (changedAny)
        Q_EMIT changed();
    return changedAny;
}

QList<PushSession> visibleWorkspaceSessions(const QList<PushSession> &all, bool showArchived)
{
    QList<PushSession> kept;
    kept.reserve(all.size());
    for (const PushSession &session : all) {
        if (showArchived || !session.isArchived())
            kept.push_back(session);
    }
    return sortPushSessions(std::move(kept));
}

bool sameWorkspaceSessions(const QList<PushSession> &a, const QList<PushSession> &b)
{
    // Passing both end iterators makes lists of different length unequal. Order counts too: the
    // same sessions in another order do not match.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const PushSession &x, const PushSession &y) {
        return shellComparedSessionFields(x) == shellComparedSessionFields(y);
    });
}

bool sameConversationProjectSnapshot(const QList<ConversationProject> &a, const QList<ConversationProject> &b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const ConversationProject &x, const ConversationProject &y) {
                          return shellComparedProjectFields(x) == shellComparedProjectFields(y);
                      });
}

QString chooseWorkspaceSelection(const QList<PushSession> &sessions, const QString &current)
{
    // With sessions A and B, current B stays B, current C falls back to A, and an empty list gives
    // an empty id.
    if (!current.isEmpty()) {
        for (const PushSession &session : sessions) {
            if (session.id == current)
                return current;
        }
    }
    return sessions.isEmpty() ? QString() : sessions.first().id;
}
