#pragma once

#include "core/environment.h"
#include "core/json_object.h"
#include "core/lifetime.h"
#include "core/path_style.h"
#include "services/execution_host/attached_host.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class ExecutionHostState;

// Where the session workspace finds the folders of this machine. Every
// member is optional: without it the process's own value is read each time.
struct SessionWorkspaceOptions {
    // The user's home folder.
    std::function<QString()> homeFolder{};
    // The process's current folder.
    std::function<QString()> currentFolder{};
    // The application's data folder, created when missing.
    std::function<QString()> dataFolder{};
};

// The folders a session's commands run in, worked out from the parameters
// of its latest worker command that the execution host keeps, and the
// storage gate of a cloud machine.
//
// The working folder serves the kernels' turns, attachments, uploads and
// the agents' outbox; every session has one, an unbound session working in
// the home folder. The workspace root serves the workspace file commands and
// exists only for sessions bound to a local or cloud project.
class SessionWorkspaceService {
public:
    static constexpr const char *kCloudDevFolder = "cloud-dev";

    explicit SessionWorkspaceService(SessionWorkspaceOptions options = {});

    // Called once by the host's constructor: its shared state, valid while
    // the token lives.
    void attachHost(ExecutionHostState &state, LifetimeToken hostAlive);

    // FileSystemError "绑定的项目文件夹不可用" (with the folder) for a local
    // binding whose folder is blank or missing; StateError
    // "当前会话没有绑定文件工作区" for a session without a project binding.
    QString workspaceRootForSession(const QString &sessionId);
    // A cloud binding's folder is created. A local binding whose folder has
    // gone fails (after a "project_path_unavailable" diagnostic record) and
    // never falls back to another folder.
    QString projectPathForSession(const QString &sessionId);
    // The folder of the session's next turn before its command has come:
    // its working folder once the host has the session's parameters, else
    // the one the binding parameters given lead to. Empty for a cloud
    // binding, whose folder only its command names; raises as the turn
    // would for a local binding whose folder has gone.
    QString projectPathAhead(const QString &sessionId, const JsonObject &binding);
    // "cleanup_only" on a cloud machine whose data root holds at least the
    // session's quota, else empty; measured afresh each time. A failure of
    // the measurement raises.
    QCoro::Task<QString> storageModeAtCommandStart(QString sessionId);
    // The session's own positive quota, else the configured one.
    qint64 storageQuotaForSession(const QString &sessionId) const;

    // The bytes of all files below the folder, links not followed and not
    // counted; 0 for a missing folder. Walks on a worker thread; a listing
    // that fails raises FileSystemError.
    static QCoro::Task<qint64> directorySize(QString folder);

private:
    JsonObject paramsOf(const QString &sessionId) const;

    SessionWorkspaceOptions m_options;
    AttachedHost m_host;
};

// The working folder of a session without a cloud binding: the bound local
// folder when it exists; else (with only a project id as candidate) the home
// folder when it exists, else the current folder. A bound path that names no
// folder raises ProjectFolderUnavailableError "Bound project directory unavailable;
// refusing working-directory fallback (session_id=…, command_id=…,
// turn_id=…)" carrying that path.
QString executionHostLocalProjectPath(const JsonObject &params, const QString &activeCommandId,
                                      const QString &currentFolder, const QString &homeFolder,
                                      const QString &sessionId);

// The user's home folder: USERPROFILE, else HOME, on Windows; HOME elsewhere.
// Empty when unset.
QString executionHostHomeFolder(const EnvironmentMap &environment, PathStyle style);
