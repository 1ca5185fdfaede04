#pragma once

#include "core/json.h"
#include "models/push_message.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

// One file the user picked: the name the picker gave and its local path
// (empty when the picker gave none).
struct FilePanelPickedFile {
    QString name;
    QString path;
};

// What the file panel reaches besides the main screen's state: the cloud's
// workspace commands and files, the cached file lists of the account, the
// automatic download folder, and the desktop's pickers, name dialog and URL
// launcher. Built by the composition root over the account context; faked
// in tests.
class FilePanelServices {
public:
    virtual ~FilePanelServices() = default;

    // The signed-in e-mail, trimmed and lower-cased; "" when signed out.
    virtual QString accountKey() const = 0;
    virtual QString deviceId() = 0;

    // A "workspace_" command run by the worker that holds the session's
    // workspace; its result object.
    virtual QCoro::Task<Json> executeWorkspaceCommand(QString command, Json params, QString sessionId,
                                                      std::chrono::milliseconds timeout) = 0;
    virtual QCoro::Task<QList<PushMessage>> getAllSessionFiles(QString sessionId) = 0;
    virtual QCoro::Task<std::optional<QList<PushMessage>>> loadCachedSessionFiles(QString account,
                                                                                  QString sessionId) = 0;
    virtual QCoro::Task<void> saveCachedSessionFiles(QString account, QString sessionId,
                                                     QList<PushMessage> files) = 0;
    // Streams the chat file into the path (replaced only once complete);
    // progress as (received, total), total 0 when unknown.
    virtual QCoro::Task<qint64> downloadFile(QString fileId, QString sessionId, QString targetPath,
                                             std::function<void(qint64 received, qint64 total)> onProgress) = 0;
    // The resumable upload of a local file as a file of the session.
    virtual QCoro::Task<Json> uploadFilePath(QString sessionId, QString filePath, QString fileName,
                                             QString sender) = 0;
    // A free path in the automatic download folder; none without one.
    virtual std::optional<QString> automaticDownloadTarget(const QString &fileName) = 0;

    // --- the desktop ---
    // The save-file dialog; none when cancelled.
    virtual QCoro::Task<std::optional<QString>> askSaveTarget(QString title, QString proposedName) = 0;
    // The multi-file picker, contents not read; empty when cancelled.
    virtual QCoro::Task<QList<FilePanelPickedFile>> pickFiles() = 0;
    // The new entry's trimmed, valid name; none when cancelled.
    virtual QCoro::Task<std::optional<QString>> askEntryName(bool folder) = 0;
    // Opens a local file with the system's default application, a file
    // that would run as a program only after the user confirmed it; false
    // when the system could not open it.
    virtual QCoro::Task<bool> openLocalFile(QString path) = 0;
};
