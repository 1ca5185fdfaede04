/*
 * Turns sessions and projects into the values that the settings dialog and project menu show, and
 * turns the settings answer back into a changed session. Saving settles the name and project
 * first, then takes one of three paths for the folder binding: bind locally, leave it untouched,
 * or clear it. Texts are mostly compared trimmed, so blank ids and paths count as missing. Nothing
 * here stores or sends the result; the functions return new values.
 */
#include "providers/shell/shell_session_forms.h"

#include "models/conversation_project_id.h"
#include "services/workspace/conversation_project_grouping.h"

#include <QtCore/QFileInfo>

namespace {

const QString kShellLocalProject = QStringLiteral("local_project");
const QString kShellCloudProject = QStringLiteral("cloud_project");
const QString kShellNoBinding = QStringLiteral("none");

} // namespace

ShellSessionSettingsForm ShellSessionSettingsForm::forSession(const PushSession &session, bool userApiSelected)
{
    ShellSessionSettingsForm form;
    form.sessionId = session.id;
    form.sessionName = session.displayTitle();
    form.projectName = session.conversationProjectName;
    form.hasProject = !session.conversationProjectId.trimmed().isEmpty();
    form.bindingType = session.normalizedBindingType();
    form.folderPath = session.boundFolderPath();
    form.archived = !session.archivedAt.trimmed().isEmpty();
    form.cloudDisabled = userApiSelected;
    return form;
}

// Both slash styles are unified, then the last non-blank segment wins: "C:/work/app/" splits into
// "C:", "work", "app" and "", giving "app". A path of slashes alone has no such segment and comes
// back with its slashes turned into backslashes.
QString folderNameFromPath(const QString &path)
{
    QString normalized = path.trimmed();
    normalized.replace(QLatin1Char('/'), QLatin1Char('\\'));
    const QStringList segments = normalized.split(QLatin1Char('\\'));
    for (auto it = segments.crbegin(); it != segments.crend(); ++it) {
        if (!it->trimmed().isEmpty())
            return *it;
    }
    return normalized;
}

PushSession sessionAfterSettingsSave(const PushSession &session, const ShellSessionSettingsAnswer &answer,
                                     const QString &deviceId, const QString &deviceName, const QString &nowIso)
{
    const QString displayName = answer.displayName.trimmed();
    QString bindingType = answer.bindingType.trimmed();
    if (bindingType.isEmpty())
        bindingType = kShellNoBinding;
    const QString folder = answer.folderPath.trimmed();
    const QString projectName = answer.projectName.trimmed();

    QString projectId;
    if (!projectName.isEmpty()) {
        // Letter case does not count as a rename: "Alpha" changed to "alpha" keeps the project id
        // but stores the new spelling. Another name, or a session without an id, gets the id
        // derived from the name. A blank name leaves the id empty too, which takes the session out
        // of its project.
        const bool renamed = projectName.toLower() != session.conversationProjectName.trimmed().toLower();
        if (!renamed && !session.conversationProjectId.trimmed().isEmpty())
            projectId = session.conversationProjectId;
        else
            projectId = conversationProjectIdForName(projectName);
    }

    PushSession::Changes changes;
    changes.displayName = displayName.isEmpty() ? session.title() : displayName;
    changes.conversationProjectId = projectId;
    changes.conversationProjectName = projectName;
    changes.lastActive = nowIso;

    const QString initialType = session.normalizedBindingType();
    const bool folderUnchanged = folder == session.boundFolderPath().trimmed();
    if (bindingType == kShellLocalProject) {
        // Renaming a session must not claim another device's folder for
        // this one.
        const bool rebind = !folderUnchanged || initialType != kShellLocalProject;
        const QString name = folderNameFromPath(folder);
        changes.bindingType = bindingType;
        changes.bindingDeviceId = rebind ? deviceId : session.bindingDeviceId;
        changes.bindingDeviceName = rebind ? deviceName : session.bindingDeviceName;
        changes.projectId = folder;
        changes.projectPath = folder;
        changes.bindingProjectId = folder;
        changes.bindingProjectPath = folder;
        changes.projectName = name;
        changes.bindingProjectName = name;
        return session.copyWith(changes);
    }
    // Reached only for types other than a local project. A type that is neither "none" nor
    // "cloud_project" survives when the user chose no binding and left the folder alone; only the
    // name, project and activity fields are then changed.
    const bool untouchedOtherBinding = !answer.bindingChosen && bindingType != kShellNoBinding &&
                                       bindingType != kShellCloudProject && folderUnchanged;
    if (untouchedOtherBinding)
        return session.copyWith(changes);
    // Whatever is left becomes cloud or none, so an unfamiliar type whose folder was edited ends
    // as "none". The device and folder fields are emptied explicitly, or the session would keep
    // pointing at its old folder.
    changes.bindingType = bindingType == kShellCloudProject ? kShellCloudProject : kShellNoBinding;
    changes.bindingDeviceId = QString();
    changes.bindingDeviceName = QString();
    changes.projectId = QString();
    changes.projectName = QString();
    changes.projectPath = QString();
    changes.bindingProjectId = QString();
    changes.bindingProjectName = QString();
    changes.bindingProjectPath = QString();
    return session.copyWith(changes);
}

ShellProjectMenu ShellProjectMenu::forGroup(const QList<ConversationProject> &projects,
                                            const PushSession &projectSession)
{
    ShellProjectMenu menu;
    menu.projectId = projectSession.conversationProjectId.trimmed();
    // Points into the caller's list and stays null when the project is not in it; each field below
    // then falls back to the session.
    const ConversationProject *project = nullptr;
    for (const ConversationProject &candidate : projects) {
        if (candidate.id == menu.projectId) {
            project = &candidate;
            break;
        }
    }
    menu.heading = project ? project->name : projectSession.conversationProjectName.trimmed();
    if (menu.heading.trimmed().isEmpty())
        menu.heading = QStringLiteral("未分类");
    menu.pinned = project && project->pinned;
    menu.archived = project && project->isArchived();
    // The project's own folder goes first, and the session's is used only when the project has no
    // bound path.
    if (project && !project->bindingProjectPath.trimmed().isEmpty())
        menu.folder = project->folderPath();
    else
        menu.folder = projectSession.boundFolderPath().trimmed();
    // A project not loaded yet is told from its session as the sidebar's
    // group stands in for it, in the words a loaded project has: its place
    // reads the same before and after the load.
    const ConversationProject shown =
        project ? *project : conversationProjectFromLegacySession(menu.projectId, projectSession);
    menu.environmentKind = shown.executionKind();
    menu.environmentDetail = shown.executionDetail();
    return menu;
}

// An empty result means the folder must not be opened. Network-style prefixes and URL-like texts
// are turned down on their text alone, before isDir() queries the file system.
QString openableLocalFolder(const QString &path)
{
    const QString trimmed = path.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith(QLatin1String("\\\\")) || trimmed.startsWith(QLatin1String("//")) ||
        trimmed.contains(QLatin1String("://")))
        return {};
    const QFileInfo info(trimmed);
    // A relative path would resolve against the process's working directory, so it is refused even
    // if it exists. Files and missing folders fail isDir().
    if (!info.isAbsolute() || !info.isDir())
        return {};
    return trimmed;
}
