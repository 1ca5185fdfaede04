#pragma once

#include "core/keyed_serial_chain.h"
#include "core/sqlite_database.h"

#include <QtCore/QHash>
#include <QtCore/QString>

#include <chrono>
#include <memory>
#include <utility>

// Where a process's connections to SQLite files come from. Every connection
// it opens waits for another connection's lock instead of failing at once.
// Holders that ask for the shared connection of a file all get the same one;
// it closes when its last holder lets go of it. Work that inspects, copies or
// replaces a file runs one at a time per file through serialized().
class SqliteConnectionPool {
public:
    static constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};

    explicit SqliteConnectionPool(std::chrono::milliseconds busyTimeout = kDefaultBusyTimeout);
    SqliteConnectionPool(const SqliteConnectionPool &) = delete;
    SqliteConnectionPool &operator=(const SqliteConnectionPool &) = delete;

    // The one read-write connection of the file in this process, created
    // with the file when missing. Raises SqliteError as SqliteDatabase does.
    std::shared_ptr<SqliteDatabase> openShared(const QString &path);
    // A connection of the caller's own, shared with nobody.
    std::shared_ptr<SqliteDatabase> openOwn(const QString &path,
                                            SqliteDatabase::OpenMode mode = SqliteDatabase::OpenMode::readWriteCreate);

    // A damaged file opened as SqliteDatabase::openDamaged does.
    std::shared_ptr<SqliteDatabase> openDamaged(const QString &path);

    // Shared connections that some holder still keeps.
    int sharedConnectionCount() const;

    // Runs the operation after every earlier one handed in for the same file.
    template<typename Operation>
    auto serialized(const QString &path, Operation operation) -> decltype(operation())
    {
        return m_fileOperations.run(fileKey(path), std::move(operation));
    }

    // The form under which a path names its file here: absolute and clean.
    static QString fileKey(const QString &path);

private:
    std::shared_ptr<SqliteDatabase> configure(SqliteDatabase database) const;

    std::chrono::milliseconds m_busyTimeout;
    QHash<QString, std::weak_ptr<SqliteDatabase>> m_shared;
    KeyedSerialChain<QString> m_fileOperations;
};
