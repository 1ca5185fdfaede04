#include "providers/shell/tovira_sidebar_groups.h"

#include "core/ordered_map.h"
#include "services/workspace/conversation_project_grouping.h"
#include "services/workspace/work_start_order.h"

#include <QtCore/QHash>

namespace {

const QString kSidebarUncategorized = QString::fromLatin1(ToviraSidebarGroup::kUncategorizedKey);

ConversationProject sidebarPlaceholderProject(const QString &id, const PushSession &session)
{
    ConversationProject project;
    project.id = id;
    // The session names its project as the cloud sent it: the group keeps
    // that name until the project itself is loaded, never a session's title.
    const QString carried = session.conversationProjectName.trimmed();
    project.name = carried.isEmpty() ? conversationProjectDisplayNameForSession(session) : carried;
    QString type = session.bindingType.trimmed().toLower();
    // The type is trimmed and lowercased first, so one made only of spaces also lands here and is
    // derived from whether the session has a bound folder.
    if (type.isEmpty())
        type = session.hasBoundFolder() ? QStringLiteral("local_project") : QStringLiteral("none");
    project.executionType = type;
    project.bindingDeviceId = session.bindingDeviceId;
    project.bindingDeviceName = session.bindingDeviceName;
    project.bindingProjectId = session.bindingProjectId;
    project.bindingProjectName = session.bindingProjectName;
    project.bindingProjectPath = session.bindingProjectPath;
    return project;
}

// Builds the session that stands for the whole group. Without a project it is the first session,
// or a default one when the group is empty. A synthetic project keeps the first session's own
// binding and overrides only the project id and name. Any other project supplies the values
// itself, and the result's id is left unset.
PushSession sidebarProjectSession(const std::optional<ConversationProject> &project, bool synthetic,
                                  const QList<PushSession> &sessions)
{
    if (!project)
        return sessions.isEmpty() ? PushSession{} : sessions.first();
    if (synthetic) {
        PushSession first = sessions.isEmpty() ? PushSession{} : sessions.first();
        first.conversationProjectId = project->id;
        first.conversationProjectName = project->name;
        return first;
    }
    PushSession made;
    made.name = QStringLiteral("新会话");
    made.conversationProjectId = project->id;
    made.conversationProjectName = project->name;
    made.bindingType = project->executionType;
    made.bindingDeviceId = project->bindingDeviceId;
    made.bindingDeviceName = project->bindingDeviceName;
    made.bindingProjectId = project->bindingProjectId;
    made.bindingProjectName = project->bindingProjectName;
    made.bindingProjectPath = project->bindingProjectPath;
    made.createdAt = project->createdAt;
    made.lastActive = project->lastActive;
    return made;
}

} // namespace

bool ToviraSidebarGroup::synthetic() const
{
    return project && isSyntheticConversationProject(project->id);
}

QString ToviraSidebarGroup::title() const
{
    const QString named = project ? project->name.trimmed() : QString();
    if (!named.isEmpty())
        return named;
    const QString fromSession = projectSession.conversationProjectName.trimmed();
    return fromSession.isEmpty() ? QStringLiteral("未分类") : fromSession;
}

QString ToviraSessionRowModel::badgeText() const
{
    // The selected row shows no badge even with unread messages. Otherwise 0 gives an empty text,
    // 99 gives "99" and 100 gives "99+".
    if (selected || unreadCount <= 0)
        return {};
    return unreadCount > 99 ? QStringLiteral("99+") : QString::number(unreadCount);
}

QList<ToviraSidebarGroup> buildSidebarGroups(const ToviraSidebarInputs &inputs, WorkStartOrder &order)
{
    OrderedMap<ConversationProject> recorded;
    // The same projects in the order recorded, as the matcher reads them.
    QList<ConversationProject> recordedInOrder;
    ConversationProjectMatcher matcher;
    // The first project recorded under a key wins. The list and the matcher must grow together,
    // because the index match() returns is used to read recordedInOrder.
    auto record = [&recorded, &recordedInOrder, &matcher](const QString &key, const ConversationProject &project) {
        if (recorded.contains(key))
            return;
        recorded.insert(key, project);
        recordedInOrder.push_back(project);
        matcher.add(project);
    };
    OrderedMap<QList<PushSession>> groups;
    for (const ConversationProject &project : inputs.projects) {
        // A skipped project is not recorded, so a session that still names its id gets a
        // placeholder project in the loop below.
        if (project.isArchived() && !inputs.showArchived)
            continue;
        record(project.id, project);
        if (!groups.contains(project.id))
            groups.insert(project.id, {});
    }
    // Keys first, sessions after: each group is then filled once, at its
    // final size, since copying sessions is what a long list pays most for.
    QList<QString> sessionKeys;
    sessionKeys.reserve(inputs.sessions.size());
    QHash<QString, qsizetype> groupSizes;
    for (const PushSession &session : inputs.sessions) {
        const QString projectId = session.conversationProjectId.trimmed();
        const QString identity = conversationProjectIdentityForSession(session);
        std::optional<ConversationProject> matched;
        // Only a session without a project id is matched. The matcher also knows the projects
        // recorded for earlier sessions in this loop, so the order of the sessions can affect the
        // result.
        if (projectId.isEmpty()) {
            const qsizetype found = matcher.match(session);
            if (found >= 0)
                matched = recordedInOrder.at(found);
        }
        QString key;
        if (!projectId.isEmpty())
            key = projectId;
        else if (matched)
            key = matched->id;
        else if (!identity.isEmpty())
            key = QString::fromLatin1(kSyntheticConversationProjectPrefix) + identity;
        else
            key = kSidebarUncategorized;
        // Counted for each session, whichever way its key was chosen, so the fill loop can reserve
        // exactly once per group.
        ++groupSizes[key];
        sessionKeys.push_back(key);
        if (!projectId.isEmpty() && !recorded.contains(projectId))
            record(projectId, sidebarPlaceholderProject(projectId, session));
        if (projectId.isEmpty() && !matched && !identity.isEmpty() && !recorded.contains(key))
            record(key, conversationProjectFromLegacySession(key, session));
    }

    for (qsizetype at = 0; at < inputs.sessions.size(); ++at) {
        const QString &key = sessionKeys.at(at);
        QList<PushSession> *group = groups.find(key);
        // Reached by keys that no loaded project put in groups, such as placeholder ones. The
        // pointer is looked up again because the insert does not supply it.
        if (!group) {
            groups.insert(key, {});
            group = groups.find(key);
        }
        if (group->isEmpty())
            group->reserve(groupSizes.value(key));
        group->push_back(inputs.sessions.at(at));
    }

    // Newest activity per group, computed once rather than per comparison.
    QHash<QString, qint64> newest;
    for (const QString &key : groups.keys())
        newest.insert(key, newestPushSessionActivityTime(*groups.find(key)).microsecondsSinceEpoch());
    // Uncategorized goes last, then pinned projects first, lower sortOrder, newer activity, name,
    // and finally the key, so different keys never tie. A pinned project with sortOrder 5 comes
    // before an unpinned one with sortOrder 1, however recent the latter's activity is.
    auto compare = [&recorded, &newest](const QString &a, const QString &b) {
        // A key must not sort before itself; without this test the uncategorized key would, as the
        // next branch returns true when b is that key.
        if (a == b)
            return false;
        if (a == kSidebarUncategorized || b == kSidebarUncategorized)
            return b == kSidebarUncategorized;
        const ConversationProject *pa = recorded.find(a);
        const ConversationProject *pb = recorded.find(b);
        if (pa && pb) {
            if (pa->pinned != pb->pinned)
                return pa->pinned;
            if (pa->sortOrder != pb->sortOrder)
                return pa->sortOrder < pb->sortOrder;
        }
        const qint64 na = newest.value(a);
        const qint64 nb = newest.value(b);
        if (na != nb)
            return na > nb;
        if (pa && pb && pa->name != pb->name)
            return pa->name < pb->name;
        return a < b;
    };
    // The groups are emitted in the sequence apply() returns; compare is only an input to it.
    const QList<QString> keys = order.apply(groups, inputs.workingSessionIds, compare);

    QList<ToviraSidebarGroup> result;
    result.reserve(keys.size());
    for (const QString &key : keys) {
        ToviraSidebarGroup group;
        group.key = key;
        if (const ConversationProject *project = recorded.find(key))
            group.project = *project;
        group.sessions = groups.value(key);
        // synthetic() reads group.project, so the project has to be assigned before this call.
        group.projectSession = sidebarProjectSession(group.project, group.synthetic(), group.sessions);
        result.push_back(std::move(group));
    }
    return result;
}

ToviraSessionRowModel sidebarRowModel(const ToviraSidebarGroup &group, const PushSession &session,
                                      const ToviraSidebarInputs &inputs)
{
    ToviraSessionRowModel row;
    row.sessionId = session.id;
    row.title = session.displayTitle();
    // A row inside a project gets no binding text, and its subtitle kind and detail keep their
    // defaults; only a group without a project fills them from the session.
    row.subtitle = group.project ? QString() : session.bindingLabel();
    if (!group.project) {
        row.subtitleKind = session.bindingKind();
        row.subtitleDetail = session.bindingDetail();
    }
    row.inProject = group.project.has_value();
    row.selected = session.id == inputs.selectedSessionId;
    row.unreadCount = session.unreadCount;
    // Taken from the same id set that order.apply receives, not from the session's own working
    // field.
    row.working = inputs.workingSessionIds.contains(session.id);
    // A session without an agent turn counts as not queued; the first test also guards the
    // dereference.
    row.queued = session.agentTurn && session.agentTurn->state == QLatin1String("queued");
    row.hasDraft = inputs.draftSessionIds.contains(session.id);
    return row;
}
