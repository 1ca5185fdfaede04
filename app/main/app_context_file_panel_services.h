#pragma once

#include "providers/file_panel/file_panel_services.h"

#include <memory>

class AccountContext;
class AppContext;
class FileActionService;
class FilePanelDialogs;

// The file panel's services over the process's and the account's context:
// the API client's workspace commands and files, the account's cached file
// lists, the automatic download folder, the desktop's dialogs and the file
// actions that open a file (asking first for one that would run).
class AppContextFilePanelServices final : public FilePanelServices {
public:
    AppContextFilePanelServices(AppContext &context, AccountContext &account, std::unique_ptr<FilePanelDialogs> dialogs,
                                std::unique_ptr<FileActionService> fileActions);
    ~AppContextFilePanelServices() override;

    QString accountKey() const override;
    QString deviceId() override;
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

private:
    AppContext &m_context;
    AccountContext &m_account;
    std::unique_ptr<FilePanelDialogs> m_dialogs;
    std::unique_ptr<FileActionService> m_fileActions;
};
