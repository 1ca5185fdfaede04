/*
 * Finds and deletes an account's old session cache files. clearAccount works out the path from the
 * normalized account and hands the deletion to the serial chain, where deleteLegacyFiles removes
 * the file and its ".tmp" companion.
 */
#include "services/account_sync/session_cache_service.h"

#include "core/errors.h"
#include "core/sha256.h"
#include "services/desktop/runtime_paths.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStringList>

namespace {

// Both files are tried even when the first cannot be deleted; the first
// failure is reported.
QCoro::Task<void> deleteLegacyFiles(std::optional<QString> file)
{
    if (!file)
        co_return;
    std::optional<FileSystemError> failure;
    const QStringList paths{*file, *file + QStringLiteral(".tmp")};
    for (const QString &path : paths) {
        QFile target(path);
        // exists() follows links and is false for a link whose target is gone; the second test
        // still finds such a link, so it is deleted too.
        if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
            continue;
        // remove() stands first in the condition, so it runs even when a failure is already held.
        if (!target.remove() && !failure) {
            failure.emplace(QStringLiteral("Cannot delete ") + path + QStringLiteral(": ") + target.errorString(),
                            path);
        }
    }
    if (failure)
        throw *failure;
}

} // namespace

SessionCacheService::SessionCacheService(const QString &applicationSupportRoot)
    : m_directory(QDir::cleanPath(QDir(applicationSupportRoot).absoluteFilePath(QStringLiteral("Kelvra"))))
{
}

QString SessionCacheService::defaultApplicationSupportRoot()
{
    return RuntimePaths::applicationSupportDir();
}

std::optional<QString> SessionCacheService::legacyCacheFile(const QString &account) const
{
    const QString normalized = account.trimmed().toLower();
    if (normalized.isEmpty())
        return std::nullopt;
    return m_directory + QStringLiteral("/session_cache/") + sha256Hex(normalized.toUtf8()) + QStringLiteral(".json");
}

QCoro::Task<void> SessionCacheService::clearAccount(QString account)
{
    // The path is fixed at the call and captured by value, so the queued work needs nothing of the
    // caller's. For a blank account the operation still takes its turn but deletes nothing.
    auto operation = [file = legacyCacheFile(account)] { return deleteLegacyFiles(file); };
    return m_fileOperations.run(std::move(operation));
}
