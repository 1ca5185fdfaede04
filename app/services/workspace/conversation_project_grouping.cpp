/*
 * Assigns sessions to conversation projects, builds stand-alone projects for sessions that have
 * none, and picks where a session's turns run. Matching compares normalized forms: projects are
 * added to a matcher first, then each session is tested against them in that order. Folders decide
 * when both sides have one, and labels decide otherwise.
 */
#include "services/workspace/conversation_project_grouping.h"

#include <QtCore/QSet>

QString normalizedProjectLabel(const QString &label)
{
    return label.trimmed().toLower();
}

QString normalizedProjectPath(const QString &path)
{
    QString form = path.trimmed();
    form.replace(QLatin1Char('\\'), QLatin1Char('/'));
    while (form.size() > 1 && form.endsWith(QLatin1Char('/')))
        form.chop(1);
    return form.toLower();
}

std::optional<ConversationProject> matchingConversationProjectForSession(const QList<ConversationProject> &projects,
                                                                         const PushSession &session)
{
    ConversationProjectMatcher matcher;
    for (const ConversationProject &project : projects)
        matcher.add(project);
    // Projects were added in list order, so the matcher's position is also the index into the
    // list.
    const qsizetype found = matcher.match(session);
    return found < 0 ? std::nullopt : std::optional<ConversationProject>(projects.at(found));
}

void ConversationProjectMatcher::add(const ConversationProject &project)
{
    Forms forms;
    forms.path = normalizedProjectPath(project.bindingProjectPath);
    forms.name = normalizedProjectLabel(project.name);
    forms.bindingName = normalizedProjectLabel(project.bindingProjectName);
    // The last part of the path: "c:/work/app" gives "app". This relies on the trailing slashes
    // being gone; an empty path or "/" gives an empty name, which match skips.
    forms.folderName = forms.path.section(QLatin1Char('/'), -1);
    m_forms.push_back(std::move(forms));
}

qsizetype ConversationProjectMatcher::match(const PushSession &session) const
{
    const QString sessionPath = normalizedProjectPath(session.boundFolderPath());
    QSet<QString> labels;
    for (const QString &label : {session.conversationProjectName, session.bindingProjectName,
                                 session.boundFolderName()}) {
        const QString normalized = normalizedProjectLabel(label);
        // Empty labels are left out, so that a missing name on both sides is not taken for a
        // match.
        if (!normalized.isEmpty())
            labels.insert(normalized);
    }
    // Without a folder or a label nothing can match.
    if (sessionPath.isEmpty() && labels.isEmpty())
        return -1;
    // The first hit in list order wins, whether it comes from a folder or a label.
    for (qsizetype at = 0; at < m_forms.size(); ++at) {
        const Forms &forms = m_forms.at(at);
        if (!sessionPath.isEmpty() && !forms.path.isEmpty()) {
            // Two folders decide alone: a same-named folder elsewhere is
            // another project.
            if (sessionPath == forms.path)
                return at;
            continue;
        }
        for (const QString *name : {&forms.name, &forms.bindingName, &forms.folderName}) {
            if (!name->isEmpty() && labels.contains(*name))
                return at;
        }
    }
    return -1;
}

QString conversationProjectIdentityForSession(const PushSession &session)
{
    const QString id = session.id.trimmed();
    if (id.isEmpty())
        return {};
    // The fields only prove that some trace exists; their content does not enter the result. Id "
    // 42 " with any one of them filled gives "session:42".
    for (const QString &trace : {session.conversationProjectName, session.boundFolderPath(), session.projectName,
                                 session.projectId, session.bindingProjectId}) {
        if (!trace.trimmed().isEmpty())
            return QStringLiteral("session:") + id;
    }
    return {};
}

bool isSyntheticConversationProject(const QString &projectId)
{
    return projectId.startsWith(QLatin1String(kSyntheticConversationProjectPrefix));
}

ConversationProject conversationProjectFromLegacySession(const QString &id, const PushSession &session)
{
    ConversationProject project;
    project.id = id;
    // The display name has a fixed fallback, so the project's name is not empty. The id is used as
    // given, without adding the synthetic prefix.
    project.name = conversationProjectDisplayNameForSession(session);
    project.executionType = session.normalizedBindingType();
    project.bindingDeviceId = session.bindingDeviceId;
    project.bindingDeviceName = session.bindingDeviceName;
    project.bindingProjectId = session.bindingProjectId;
    project.bindingProjectName = session.bindingProjectName;
    project.bindingProjectPath = session.bindingProjectPath;
    project.createdAt = session.createdAt;
    project.lastActive = session.lastActive;
    return project;
}

QString conversationProjectDisplayNameForSession(const PushSession &session)
{
    // The folder name and the session name are trimmed so that a blank one falls through to the
    // next candidate.
    for (const QString &candidate : {session.customTitle(), session.boundFolderName().trimmed(), session.name.trimmed()}) {
        if (!candidate.isEmpty())
            return candidate;
    }
    return QStringLiteral("未命名项目");
}

SessionExecutionRoute resolveSessionExecutionRoute(const QString &deviceId, const PushSession &session)
{
    const QString type = session.normalizedBindingType();
    const bool bindsADevice = type == QLatin1String("local_project") || type == QLatin1String("local_device")
                              || type == QLatin1String("device");
    const QString bound = session.bindingDeviceId.trimmed();
    const QString own = deviceId.trimmed();
    // Both ids must be non-empty, or a session without a device id would count as local on a
    // device without one. The ids are compared with regard to case.
    if (bindsADevice && !bound.isEmpty() && !own.isEmpty() && bound == own)
        return SessionExecutionRoute::localDevice;
    return SessionExecutionRoute::backend;
}
