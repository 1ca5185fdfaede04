#pragma once

#include "core/serial_chain.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <optional>

// Removes the per-account session cache files that older versions kept in
// "<application support>/Kelvra/session_cache/<sha256 of account>.json" (and
// the ".tmp" file of an interrupted write). Nothing writes them any more.
class SessionCacheService {
public:
    // The folder "Kelvra" below the given application-support root.
    explicit SessionCacheService(const QString &applicationSupportRoot);

    // The parent of RuntimePaths' data folder.
    static QString defaultApplicationSupportRoot();

    const QString &directory() const { return m_directory; }
    // None for an account that is blank after trimming.
    std::optional<QString> legacyCacheFile(const QString &account) const;

    // Queued behind the service's earlier file operations: deletes the
    // account's legacy file and its ".tmp" file, each when it exists. A
    // deletion that fails raises FileSystemError to this caller only; the
    // queue goes on.
    QCoro::Task<void> clearAccount(QString account);

private:
    QString m_directory;
    SerialChain m_fileOperations;
};
