/*
 * Opens SQLite connections with the busy time-out set and lets holders of the same file share one.
 * The map keeps weak references under the normalised path, so the holders alone decide how long a
 * shared connection lives; own and damaged connections bypass it.
 */
#include "core/sqlite_connection_pool.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

SqliteConnectionPool::SqliteConnectionPool(std::chrono::milliseconds busyTimeout)
    : m_busyTimeout(busyTimeout)
{
}

QString SqliteConnectionPool::fileKey(const QString &path)
{
    // "data/../a.db" and "a.db" give one key. Links are not resolved, so a link and its target
    // count as two files.
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

std::shared_ptr<SqliteDatabase> SqliteConnectionPool::configure(SqliteDatabase database) const
{
    database.busyTimeout(m_busyTimeout);
    return std::make_shared<SqliteDatabase>(std::move(database));
}

std::shared_ptr<SqliteDatabase> SqliteConnectionPool::openShared(const QString &path)
{
    const QString key = fileKey(path);
    // Nothing removes an entry when its last holder lets go, so dead ones are swept out here.
    for (auto it = m_shared.begin(); it != m_shared.end();) {
        if (it.value().expired())
            it = m_shared.erase(it);
        else
            ++it;
    }
    if (const auto found = m_shared.constFind(key); found != m_shared.cend()) {
        if (std::shared_ptr<SqliteDatabase> connection = found.value().lock())
            return connection;
    }
    std::shared_ptr<SqliteDatabase> connection =
        configure(SqliteDatabase(path, SqliteDatabase::OpenMode::readWriteCreate));
    // Reached only when opening and configuring succeeded, so a throw leaves no entry behind.
    m_shared.insert(key, connection);
    return connection;
}

std::shared_ptr<SqliteDatabase> SqliteConnectionPool::openOwn(const QString &path, SqliteDatabase::OpenMode mode)
{
    return configure(SqliteDatabase(path, mode));
}

std::shared_ptr<SqliteDatabase> SqliteConnectionPool::openDamaged(const QString &path)
{
    return configure(SqliteDatabase::openDamaged(path));
}

int SqliteConnectionPool::sharedConnectionCount() const
{
    int count = 0;
    for (const std::weak_ptr<SqliteDatabase> &connection : m_shared) {
        if (!connection.expired())
            ++count;
    }
    return count;
}
