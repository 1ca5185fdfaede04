/*
 * Gives the file panel its cloud, cache, settings and desktop operations by forwarding to services
 * that live elsewhere. Cloud calls, settings and the device come from the process-wide context,
 * cached file lists from one account's context, and questions and file opening from two helpers
 * owned here. Where a helper is missing, the operation answers with an empty result instead of
 * failing. Both contexts are held by reference and have to outlive this object.
 */
#include "main/app_context_file_panel_services.h"

#include "core/errors.h"
#include "main/account_context.h"
#include "main/app_context.h"
#include "screens/file_panel/file_panel_dialogs.h"
#include "services/account_sync/session_file_catalog_cache.h"
#include "services/cloud/api_service.h"
#include "services/cloud/auth_service.h"
#include "services/cloud/device_registry_service.h"
#include "services/cloud/routes/api_command_routes.h"
#include "services/cloud/routes/api_session_routes.h"
#include "services/desktop/file_action_service.h"
#include "services/settings/general_settings_service.h"
#include <nlohmann/json.hpp>

// Takes ownership of the dialogs and the file actions; either may be null, and the methods that
// need them check for that.
AppContextFilePanelServices::AppContextFilePanelServices(AppContext &context, AccountContext &account,
                                                         std::unique_ptr<FilePanelDialogs> dialogs,
                                                         std::unique_ptr<FileActionService> fileActions)
    : m_context(context)
    , m_account(account)
    , m_dialogs(std::move(dialogs))
    , m_fileActions(std::move(fileActions))
{
}

AppContextFilePanelServices::~AppContextFilePanelServices() = default;

QString AppContextFilePanelServices::accountKey() const
{
    return m_context.auth().email().trimmed().toLower();
}

QString AppContextFilePanelServices::deviceId()
{
    return m_context.devices().deviceId();
}

QCoro::Task<Json> AppContextFilePanelServices::executeWorkspaceCommand(QString command, Json params,
                                                                       QString sessionId,
                                                                       std::chrono::milliseconds timeout)
{
    // Returns the route's own task without awaiting it, so its result or exception reaches the
    // caller unchanged. The arguments are taken by value and moved on, leaving no reference to the
    // caller's strings.
    return api_routes::executeWorkspaceCommand(m_context.api(), std::move(command), std::move(params),
                                               std::move(sessionId), timeout);
}

QCoro::Task<QList<PushMessage>> AppContextFilePanelServices::getAllSessionFiles(QString sessionId)
{
    return api_routes::getAllSessionFiles(m_context.api(), std::move(sessionId));
}

QCoro::Task<std::optional<QList<PushMessage>>> AppContextFilePanelServices::loadCachedSessionFiles(QString account,
                                                                                                   QString sessionId)
{
    // The key is the caller's, not worked out here, so loading and saving have to be given the
    // same one to meet on the same entry. The cache itself belongs to the account context given at
    // construction.
    return m_account.fileCatalog().load(std::move(account), std::move(sessionId));
}

QCoro::Task<void> AppContextFilePanelServices::saveCachedSessionFiles(QString account, QString sessionId,
                                                                      QList<PushMessage> files)
{
    return m_account.fileCatalog().save(std::move(account), std::move(sessionId), std::move(files));
}

QCoro::Task<qint64> AppContextFilePanelServices::downloadFile(QString fileId, QString sessionId, QString targetPath,
                                                              std::function<void(qint64, qint64)> onProgress)
{
    return m_context.api().downloadFile(std::move(fileId), std::move(sessionId), std::move(targetPath),
                                        std::move(onProgress));
}

QCoro::Task<Json> AppContextFilePanelServices::uploadFilePath(QString sessionId, QString filePath, QString fileName,
                                                              QString sender)
{
    return m_context.api().uploadFilePath(std::move(sessionId), std::move(filePath), std::move(fileName),
                                          std::move(sender));
}

std::optional<QString> AppContextFilePanelServices::automaticDownloadTarget(const QString &fileName)
{
    return m_context.generalSettings().automaticDownloadTarget(fileName);
}

QCoro::Task<std::optional<QString>> AppContextFilePanelServices::askSaveTarget(QString title, QString proposedName)
{
    // Without dialogs nobody can be asked, so the answer is no target, and the caller has to
    // handle nullopt anyway.
    if (!m_dialogs)
        co_return std::nullopt;
    co_return co_await m_dialogs->askSaveTarget(std::move(title), std::move(proposedName));
}

QCoro::Task<QList<FilePanelPickedFile>> AppContextFilePanelServices::pickFiles()
{
    // Here the missing answer is an empty list, since the return type has no separate value for
    // it.
    if (!m_dialogs)
        co_return QList<FilePanelPickedFile>();
    co_return co_await m_dialogs->pickFiles();
}

QCoro::Task<std::optional<QString>> AppContextFilePanelServices::askEntryName(bool folder)
{
    if (!m_dialogs)
        co_return std::nullopt;
    co_return co_await m_dialogs->askEntryName(folder);
}

QCoro::Task<bool> AppContextFilePanelServices::openLocalFile(QString path)
{
    // False means the file could not be opened, which includes having no file actions at all.
    if (!m_fileActions)
        co_return false;
    try {
        // A refused question about a file that would run is no failure. The
        // file is a named local: g++ 12 destroys a temporary inside the
        // awaited expression twice.
        const ResolvedLocalFile file{path};
        QCoro::Task<bool> opening = m_fileActions->openFile(file);
        // The awaited bool is dropped on purpose: a user who declines the question yields false
        // there, yet this method still returns true.
        co_await std::move(opening);
        co_return true;
    } catch (const FileSystemError &) {
        // Only file system errors become false; an exception of another type leaves through the
        // task to whoever awaits it.
        co_return false;
    }
}
