#pragma once

#include "core/date_time.h"
#include "core/json.h"
#include "models/push_message.h"
#include "models/push_session.h"
#include "providers/file_panel/file_panel_services.h"
#include "providers/file_panel/workspace_file_entry.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <optional>

class ToviraShellScreenState;

// The state of one download, in this order.
enum class FilePanelDownloadState { idle, downloading, done, error };

// The file panel of the main screen, without widgets: the workspace browser
// of the selected session (read from this disk when the session runs here
// and its folder exists, else through the worker's commands), the session's
// file list, downloads, uploads and new entries. It follows the main
// screen's selection, panel flag and 20 s refresh; every change the view
// shows is one changed() signal.
//
// Three guards stand in for locks: one download, one upload and one
// creation at a time; a request meeting a running one of its kind is
// ignored, not queued.
class ToviraFilePanelState : public QObject {
    Q_OBJECT

public:
    // Both must outlive the panel's state.
    ToviraFilePanelState(ToviraShellScreenState &shell, FilePanelServices &services, QObject *parent = nullptr);
    ~ToviraFilePanelState() override;

    // After this nothing changes and nothing is emitted.
    void dispose();
    bool isShown() const;

    // --- what the view shows ---
    const QList<WorkspaceFileEntry> &workspaceEntries() const { return m_workspaceEntries; }
    const QString &workspacePath() const { return m_workspacePath; }
    bool workspaceLoading() const { return m_workspaceLoading; }
    bool workspaceListingRunning() const { return m_workspaceListingRunning; }
    const QString &workspaceError() const { return m_workspaceError; }
    const QList<PushMessage> &sessionFiles() const { return m_sessionFiles; }
    const QString &sessionFilesError() const { return m_sessionFilesError; }
    const QSet<QString> &fileCatalogLoads() const { return m_fileCatalogLoads; }
    const std::optional<QString> &activeDownloadKey() const { return m_activeDownloadKey; }
    const QHash<QString, FilePanelDownloadState> &downloads() const { return m_downloads; }
    const QHash<QString, double> &downloadProgress() const { return m_downloadProgress; }
    bool uploading() const { return m_uploading; }
    bool creatingWorkspaceEntry() const { return m_creating; }
    // The workspace error, else the file-list error, else "".
    QString errorText() const;
    // Where the last download was saved, until the next one starts or
    // another session is selected; "" otherwise.
    const QString &savedTo() const { return m_savedTo; }
    std::optional<PushSession> selectedSession() const;

    // --- access rules ---
    static bool supportsWorkspaceFiles(const PushSession &session);
    bool shouldExecuteSessionLocally(const PushSession &session);
    bool canAccessWorkspaceDirectly(const PushSession &session);

    // --- listing ---
    QCoro::Task<void> loadWorkspaceFileEntries(bool silent = false);
    QCoro::Task<void> loadSessionFileCatalog(bool silent = false);
    QCoro::Task<void> workspaceUp();
    QCoro::Task<void> openWorkspaceEntry(WorkspaceFileEntry entry);

    // --- transfers and new entries ---
    QCoro::Task<void> downloadWorkspaceEntry(WorkspaceFileEntry entry);
    QCoro::Task<void> downloadFromFilePanel(PushMessage message);
    QCoro::Task<void> uploadFromFilePanel();
    QCoro::Task<void> createWorkspaceEntry(bool folder);
    QCoro::Task<void> createWorkspaceFolder() { return createWorkspaceEntry(true); }
    QCoro::Task<void> createWorkspaceFile() { return createWorkspaceEntry(false); }

    void beginFilePanelDownload(const QString &key);
    void updateFilePanelDownloadProgress(const QString &key, qint64 received, qint64 total);
    void finishFilePanelDownload(const QString &key, FilePanelDownloadState state);

    // Runs a panel action nobody waits for; a failure escaping it is logged.
    void startDetached(const char *event, QCoro::Task<void> task);

Q_SIGNALS:
    void changed();

private:
    // The silent first load of a panel the layout restored as shown.
    void loadRestoredPanel();
    struct DownloadTarget {
        QString path;
        // Created by the panel in the automatic folder; removed again when
        // the download fails.
        bool reserved = false;
    };

    QCoro::Task<void> runWorkspaceListing(bool silent, PushSession session);
    QCoro::Task<std::optional<DownloadTarget>> downloadTarget(QString fileName);
    // Streams the workspace file or the chat file into the target.
    QCoro::Task<void> streamWorkspaceFile(PushSession session, WorkspaceFileEntry entry, QString key,
                                          DownloadTarget target);
    QCoro::Task<void> streamChatFile(QString fileId, QString sessionId, QString key, DownloadTarget target);
    QCoro::Task<std::optional<QString>> uploadPickedFiles(PushSession session, QList<FilePanelPickedFile> picked);
    void handleWorkspaceChanged();
    void handleLayoutChanged();
    void handleRefreshDue();
    bool stillSelected(const QString &sessionId) const;
    void redraw();

    ToviraShellScreenState &m_shell;
    FilePanelServices &m_services;
    bool m_disposed = false;
    QString m_lastSelection;
    // The selected session's binding as last seen (its kind and folder): a
    // session bound anew lists its workspace at once.
    QString m_lastBinding;
    bool m_lastVisible = false;
    bool m_shownSinceRefresh = false;
    // The layout restored the panel as shown at start, and its first
    // session's lists are still to load: that load is silent.
    bool m_restoredLoadPending = false;

    QList<WorkspaceFileEntry> m_workspaceEntries;
    QString m_workspacePath;
    bool m_workspaceLoading = false;
    bool m_workspaceListingRunning = false;
    QString m_workspaceError;
    QList<PushMessage> m_sessionFiles;
    QString m_sessionFilesError;
    QString m_savedTo;
    QSet<QString> m_fileCatalogLoads;
    std::optional<QString> m_activeDownloadKey;
    QHash<QString, FilePanelDownloadState> m_downloads;
    QHash<QString, double> m_downloadProgress;
    std::optional<std::chrono::microseconds> m_lastDownloadProgressAt;
    bool m_uploading = false;
    bool m_creating = false;
};
