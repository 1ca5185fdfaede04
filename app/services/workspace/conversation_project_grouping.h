#pragma once

#include "models/conversation_project.h"
#include "models/push_session.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

// How the sidebar groups sessions by conversation project, and where a
// session's turns run. None of these fail.

// Whether a session's turns run wherever the cloud dispatches them, or on
// this device it is bound to.
enum class SessionExecutionRoute { backend, localDevice };

// Trimmed and lower-cased.
QString normalizedProjectLabel(const QString &label);
// Trimmed, "\" made "/", trailing "/" dropped (a lone "/" stays), lower-cased.
QString normalizedProjectPath(const QString &path);

// The first project bound to the session's folder; for a project or a
// session without a folder, the first whose name, binding name or folder
// name equals one of the session's labels.
std::optional<ConversationProject> matchingConversationProjectForSession(const QList<ConversationProject> &projects,
                                                                         const PushSession &session);

// The same match over a list that grows, each project's folder and names
// normalised once when it is added: matching every session of a long list
// would otherwise normalise every project again for each session.
class ConversationProjectMatcher {
public:
    void add(const ConversationProject &project);
    // The position of the first matching project in the order added, or -1.
    qsizetype match(const PushSession &session) const;

private:
    struct Forms {
        QString path;
        QString name;
        QString bindingName;
        QString folderName;
    };
    QList<Forms> m_forms;
};
// "session:<id>" for a session with any project trace, else "".
QString conversationProjectIdentityForSession(const PushSession &session);
// The ids of groups that exist only in the application.
bool isSyntheticConversationProject(const QString &projectId);
inline constexpr const char *kSyntheticConversationProjectPrefix = "legacy_session:";
// A project made from a session that has none.
ConversationProject conversationProjectFromLegacySession(const QString &id, const PushSession &session);
// The custom title, else the bound folder's name, else the name, else
// "未命名项目".
QString conversationProjectDisplayNameForSession(const PushSession &session);
// localDevice only for a local or device binding to exactly this device.
SessionExecutionRoute resolveSessionExecutionRoute(const QString &deviceId, const PushSession &session);
