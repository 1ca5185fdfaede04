#pragma once

#include "core/completer.h"
#include "providers/file_panel/file_panel_services.h"

#include <QtCore/QHash>
#include <QtCore/QStringList>

#include <deque>
#include <functional>
#include <optional>

// The file panel's outside world in memory: workspace commands answered by
// a script, the cloud's files as bytes written to the target path in steps
// (with progress), the account's cached lists in a map, and the desktop's
// dialogs answered from fields. Every call is recorded in `calls`.
class FakeFilePanelServices final : public FilePanelServices {
public:
    QString accountKey() const override { return account; }
    QString deviceId() override { return QStringLiteral("device-here"); }

    QCoro::Task<Json> executeWorkspaceCommand(QString command, Json params, QString sessionId,
                                              std::chrono::milliseconds timeout) override;
    QCoro::Task<QList<PushMessage>> getAllSessionFiles(QString sessionId) override;
    QCoro::Task<std::optional<QList<PushMessage>>> loadCachedSessionFiles(QString account,
                                                                          QString sessionId) override;
    QCoro::Task<void> saveCachedSessionFiles(QString account, QString sessionId, QList<PushMessage> files) override;
    QCoro::Task<qint64> downloadFile(QString fileId, QString sessionId, QString targetPath,
                                     std::function<void(qint64, qint64)> onProgress) override;
    QCoro::Task<Json> uploadFilePath(QString sessionId, QString filePath, QString fileName, QString sender) override;
    std::optional<QString> automaticDownloadTarget(const QString &fileName) override;
    QCoro::Task<std::optional<QString>> askSaveTarget(QString title, QString proposedName) override;
    QCoro::Task<QList<FilePanelPickedFile>> pickFiles() override;
    QCoro::Task<std::optional<QString>> askEntryName(bool folder) override;
    QCoro::Task<bool> openLocalFile(QString path) override;

    QString account = QStringLiteral("user@example.com");
    // Answers by command name; a command without one fails with
    // StateError "no worker".
    QHash<QString, std::function<Json(const Json &params)>> commands;
    // Commands wait for this gate while it is set.
    std::optional<Completer<void>> commandGate;
    QList<std::pair<QString, Json>> commandsSent;

    QHash<QString, QList<PushMessage>> cloudFiles;
    bool cloudFilesFail = false;
    QHash<QString, QList<PushMessage>> cached;
    // File id -> content; a missing id fails with HTTP 404.
    QHash<QString, QByteArray> fileBodies;
    // The download announces no length.
    bool unknownLength = false;
    // Downloads fail after writing this many bytes.
    std::optional<qint64> failDownloadAfter;
    QList<std::pair<qint64, qint64>> progressSeen;

    // Upload answers by picked name; absent: a file id "up-<name>".
    QHash<QString, Json> uploadAnswers;

    std::optional<QString> downloadFolder;
    std::optional<QString> saveTarget;
    QList<FilePanelPickedFile> picked;
    std::optional<QString> entryName;
    bool openSucceeds = true;
    QStringList opened;

    QStringList calls;
};
