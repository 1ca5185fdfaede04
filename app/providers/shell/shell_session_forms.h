#pragma once

#include "models/conversation_project.h"
#include "models/push_session.h"

#include <QtCore/QString>

// What the session settings dialog starts from: a copy of the session's
// values taken when it opens.
struct ShellSessionSettingsForm {
    QString sessionId;
    QString sessionName;
    QString projectName;
    // Locks the project field and the binding choice.
    bool hasProject = false;
    // "none", "local_project", "cloud_project", or another value (such as
    // "device") that marks no choice until one is tapped.
    QString bindingType;
    QString folderPath;
    bool archived = false;
    // The composer's model comes from the user's own endpoint: no cloud
    // development.
    bool cloudDisabled = false;

    static ShellSessionSettingsForm forSession(const PushSession &session, bool userApiSelected);
    friend bool operator==(const ShellSessionSettingsForm &, const ShellSessionSettingsForm &) = default;
};

// How the session settings dialog closed (it closes with nothing on
// cancel).
struct ShellSessionSettingsAnswer {
    enum class Action { save, archive, unarchive, remove };
    Action action = Action::save;
    // The rest only for save, each trimmed.
    QString displayName = {};
    QString bindingType = {};
    // A binding row was tapped, whichever.
    bool bindingChosen = false;
    QString folderPath = {};
    QString projectName = {};

    friend bool operator==(const ShellSessionSettingsAnswer &, const ShellSessionSettingsAnswer &) = default;
};

// The last non-blank segment of the path ("/" and "\" both separate); a
// path of separators only gives itself with "\" for every "/".
QString folderNameFromPath(const QString &path);

// The session as the cloud should store it after a save, with its last
// activity set to `nowIso`. A binding left as it was stays as it was: a
// device binding not touched in the dialog is kept whole, and a folder
// binding moves to this device only when its folder or choice changed.
PushSession sessionAfterSettingsSave(const PushSession &session, const ShellSessionSettingsAnswer &answer,
                                     const QString &deviceId, const QString &deviceName, const QString &nowIso);

// What the project creation dialog answered.
struct ShellNewProjectAnswer {
    QString name;
    // "none", "local_project" or "cloud_project".
    QString executionType;
    QString folderPath;

    friend bool operator==(const ShellNewProjectAnswer &, const ShellNewProjectAnswer &) = default;
};

// What the project menu shows for one group.
struct ShellProjectMenu {
    QString projectId;
    QString heading;
    // Where the group's turns run: the kind of place (a localisation key)
    // and the place's own name (empty when the kind says it all).
    QString environmentKind;
    QString environmentDetail;
    QString folder;
    bool pinned = false;
    bool archived = false;

    static ShellProjectMenu forGroup(const QList<ConversationProject> &projects, const PushSession &projectSession);
    friend bool operator==(const ShellProjectMenu &, const ShellProjectMenu &) = default;
};

// The folder as a trimmed, absolute path of an existing local directory;
// empty for anything else (a file, a network share, a link text).
QString openableLocalFolder(const QString &path);
