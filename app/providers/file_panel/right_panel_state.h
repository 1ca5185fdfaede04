#pragma once

#include "models/push_message.h"
#include "providers/file_panel/tovira_file_panel_state.h"
#include "providers/file_panel/workspace_file_entry.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

// What the right panel draws, taken from the file panel's state for one
// session.
struct RightPanelInputs {
    QString sessionId;
    bool hasWorkspace = false;
    bool uploading = false;
    bool creating = false;
    QString workspacePath;
    QList<WorkspaceFileEntry> workspaceEntries;
    // The session's files and, with a chat state, its messages after them.
    QList<PushMessage> messages;
    std::optional<QString> activeDownloadKey;
    QHash<QString, FilePanelDownloadState> downloads;
    QHash<QString, double> downloadProgress;
};

// One header button as drawn.
struct RightPanelButton {
    bool enabled = false;
    // A localization key.
    QString tooltip;
    // A creation or upload is running: a small progress ring instead of the
    // icon.
    bool busy = false;

    friend bool operator==(const RightPanelButton &, const RightPanelButton &) = default;
};

struct RightPanelHeader {
    RightPanelButton newFile;
    RightPanelButton newFolder;
    RightPanelButton upload;
    RightPanelButton download;
    FilePanelDownloadState downloadState = FilePanelDownloadState::idle;
    std::optional<double> downloadProgress;
};

// The only state of the right panel: which line is selected, at most one of
// a session file and a workspace entry. A selection that is no longer
// listed selects nothing.
class RightPanelState {
public:
    std::optional<QString> selectedFileId;
    std::optional<QString> selectedWorkspacePath;

    void selectFile(const QString &fileId);
    void selectWorkspacePath(const QString &path);

    // File messages with a file id, one per trimmed file id (a later one
    // wins), newest first.
    static QList<PushMessage> filesFrom(const QList<PushMessage> &messages);
    // A file the cloud holds: not one still being sent or whose send failed.
    static bool canDownload(const PushMessage &file);
    static FilePanelDownloadState downloadState(const QHash<QString, FilePanelDownloadState> &states,
                                                const std::optional<QString> &key);
    static std::optional<double> downloadProgress(const QHash<QString, double> &progress,
                                                  const std::optional<QString> &key);
    static QString workspaceOperationId(const QString &sessionId, const WorkspaceFileEntry &entry);

    RightPanelHeader header(const RightPanelInputs &inputs, const QList<PushMessage> &files) const;
};

// The size under a workspace file's name: B, KB, then MB without a GB step.
QString formatWorkspaceFileSize(qint64 bytes);
// The localization key under a session file's name.
QString rightPanelFileStatus(const PushMessage &file, FilePanelDownloadState state);
bool rightPanelFileStatusIsError(const PushMessage &file, FilePanelDownloadState state);
