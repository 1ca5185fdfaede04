#pragma once

#include "core/errors.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <chrono>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// A failure reported by SQLite. The message names the codes, SQLite's own
// text and what was being done (the SQL with its placeholders, never the
// values bound to them).
class SqliteError : public AppError {
public:
    SqliteError(int extendedCode, const QString &sqliteMessage, const QString &context);

    // SQLITE_BUSY, SQLITE_CONSTRAINT, ...
    int code() const noexcept { return m_extendedCode & 0xff; }
    // SQLITE_BUSY_SNAPSHOT, SQLITE_CONSTRAINT_UNIQUE, ...; equals code() where
    // SQLite has nothing finer to say.
    int extendedCode() const noexcept { return m_extendedCode; }
    const QString &sqliteMessage() const noexcept { return m_sqliteMessage; }

    // Another connection holds the lock; the same work may succeed later.
    bool isBusy() const noexcept;
    // The file is damaged or is not a database at all.
    bool isCorrupt() const noexcept;
    bool isConstraint() const noexcept;

private:
    int m_extendedCode;
    QString m_sqliteMessage;
};

// One prepared statement, finalized on destruction. Binding methods return
// the statement so that a call can read
//     db.prepare("INSERT INTO t(a, b) VALUES (?, ?)").bind(1, a).bind(2, b).step();
// Parameter indexes start at 1; names include their prefix (":name").
class SqliteStatement {
public:
    SqliteStatement() = default;
    explicit SqliteStatement(sqlite3_stmt *statement) noexcept : m_statement(statement) {}
    ~SqliteStatement();

    SqliteStatement(SqliteStatement &&other) noexcept;
    SqliteStatement &operator=(SqliteStatement &&other) noexcept;
    SqliteStatement(const SqliteStatement &) = delete;
    SqliteStatement &operator=(const SqliteStatement &) = delete;

    bool isValid() const noexcept { return m_statement != nullptr; }
    sqlite3_stmt *handle() const noexcept { return m_statement; }

    SqliteStatement &bind(int index, std::nullptr_t);
    SqliteStatement &bind(int index, std::nullopt_t) { return bind(index, nullptr); }
    SqliteStatement &bind(int index, bool value) { return bindInt64(index, value ? 1 : 0); }
    SqliteStatement &bind(int index, double value);
    // Text columns are NOT NULL in our schemas, so a null QString binds as
    // empty text and a null QByteArray as an empty blob; bind nullptr or an
    // empty optional for SQL NULL.
    SqliteStatement &bind(int index, const QString &value);
    SqliteStatement &bind(int index, const QByteArray &value);
    // UTF-8 text; without this overload a literal would bind as bool.
    SqliteStatement &bind(int index, const char *value);

    // Every integer type binds as a 64-bit integer. An unsigned 64-bit value
    // does not fit, so it must be converted where it is known to be small.
    template <std::integral T>
        requires(!std::same_as<T, bool> && (std::is_signed_v<T> || sizeof(T) < 8))
    SqliteStatement &bind(int index, T value)
    {
        return bindInt64(index, static_cast<qint64>(value));
    }

    template <std::floating_point T>
        requires(!std::same_as<T, double>)
    SqliteStatement &bind(int index, T value)
    {
        return bind(index, static_cast<double>(value));
    }

    template <typename T>
    SqliteStatement &bind(int index, const std::optional<T> &value)
    {
        return value ? bind(index, *value) : bind(index, nullptr);
    }

    template <typename T>
    SqliteStatement &bind(const char *name, T &&value)
    {
        return bind(parameterIndex(name), std::forward<T>(value));
    }

    // The index of a named parameter; raises when the statement has none by
    // that name, so that a typo does not silently leave a parameter NULL.
    int parameterIndex(const char *name) const;

    // True while there is a row to read, false when the statement is done.
    // On error the statement is reset (bindings stay) and SqliteError raised.
    bool step();
    // Makes the statement run again from the start; bindings stay.
    void reset();
    void clearBindings();

    int columnCount() const;
    QString columnName(int column) const;
    bool columnIsNull(int column) const;
    qint64 columnInt64(int column) const;
    int columnInt(int column) const;
    double columnDouble(int column) const;
    // NULL reads as empty text or blob, 0 or 0.0: ask columnIsNull() to tell.
    QString columnText(int column) const;
    QByteArray columnBlob(int column) const;

private:
    SqliteStatement &bindInt64(int index, qint64 value);
    void check(int result, const char *action) const;

    sqlite3_stmt *m_statement = nullptr;
};

class SqliteDatabase;

// A statement lent out by its connection's cache (SqliteDatabase::cached).
// When the handle goes, the statement is reset and its bindings cleared, so
// that one read only in part keeps no read transaction open. The handle must
// not outlive the connection.
class SqliteCachedStatement {
public:
    SqliteCachedStatement(SqliteCachedStatement &&other) noexcept;
    SqliteCachedStatement &operator=(SqliteCachedStatement &&) = delete;
    SqliteCachedStatement(const SqliteCachedStatement &) = delete;
    SqliteCachedStatement &operator=(const SqliteCachedStatement &) = delete;
    ~SqliteCachedStatement();

    SqliteStatement &operator*() const noexcept { return *m_statement; }
    SqliteStatement *operator->() const noexcept { return m_statement; }

private:
    friend class SqliteDatabase;
    SqliteCachedStatement(SqliteStatement *statement, bool *inUse) noexcept;
    explicit SqliteCachedStatement(SqliteStatement own);

    SqliteStatement *m_statement = nullptr;
    bool *m_inUse = nullptr;
    std::unique_ptr<SqliteStatement> m_own;
};

// One schema step: brings a database at version - 1 to version.
struct SqliteMigration {
    int version = 0;
    std::function<void(SqliteDatabase &)> apply;
};

// A connection to one database file. Connections are used on one thread
// only; statements and transactions are RAII objects of their own.
class SqliteDatabase {
public:
    enum class OpenMode { readOnly, readWrite, readWriteCreate };

    SqliteDatabase() = default;
    // Raises SqliteError when the file cannot be opened or is not a database
    // (isCorrupt()). A file locked by another connection still opens: the lock
    // is met again by the first statement, after busyTimeout() is set.
    explicit SqliteDatabase(const QString &path, OpenMode mode = OpenMode::readWriteCreate);
    ~SqliteDatabase();

    // Opens a damaged file read-only as far as SQLite can read it: the schema
    // is not loaded up front, and writable_schema is on, which lets a file
    // open whose header counts more pages than it holds (a truncated file).
    // For copying out what is left; raises SqliteError when not even that
    // works (a file that is not a database).
    static SqliteDatabase openDamaged(const QString &path);

    // A file of records that must outlive a crash of the process: its folder
    // made, a busy time-out set, foreign keys on, WAL with full sync, the
    // schema brought to its newest version. A failed open leaves no
    // connection behind.
    static std::unique_ptr<SqliteDatabase> openDurable(const QString &path, std::chrono::milliseconds busyTimeout,
                                                       const std::vector<SqliteMigration> &migrations);

    SqliteDatabase(SqliteDatabase &&other) noexcept;
    SqliteDatabase &operator=(SqliteDatabase &&other) noexcept;
    SqliteDatabase(const SqliteDatabase &) = delete;
    SqliteDatabase &operator=(const SqliteDatabase &) = delete;

    // Statements still alive keep the file open until they are destroyed;
    // an open transaction is rolled back. Safe to call twice.
    void close() noexcept;
    bool isOpen() const noexcept { return m_db != nullptr; }
    const QString &path() const noexcept { return m_path; }
    sqlite3 *handle() const noexcept { return m_db; }

    // Runs every statement of the text in order; statements before a failing
    // one stay applied unless the caller holds a transaction.
    void exec(const QString &sql);
    void exec(const char *sql);
    // Exactly one statement: trailing SQL raises rather than being ignored.
    SqliteStatement prepare(const QString &sql);
    SqliteStatement prepare(const char *sql);
    // The same, prepared once per connection and kept for the next call with
    // the same text, for statements that run often. A statement whose cached
    // copy is lent out already is prepared anew for this call.
    SqliteCachedStatement cached(const QString &sql);
    SqliteCachedStatement cached(const char *sql);

    // How long a statement waits for another connection's lock before it
    // raises a busy SqliteError. Zero fails at once.
    void busyTimeout(std::chrono::milliseconds timeout);

    int userVersion();
    void setUserVersion(int version);

    // Brings PRAGMA user_version up to the last migration. The migrations
    // must be numbered 1, 2, 3, ... in order. Each pending one runs in its own
    // IMMEDIATE transaction together with its version bump, so a failure
    // rolls that step back and raises with the version at the last finished
    // step; a step another connection finished meanwhile is skipped. A step
    // therefore cannot change what SQLite ignores inside a transaction
    // (journal mode, foreign_keys). Raises StateError for a database newer
    // than the last migration. Returns the version found before migrating.
    int migrate(const std::vector<SqliteMigration> &migrations);

    qint64 lastInsertRowId() const;
    // Rows changed by the last INSERT, UPDATE or DELETE.
    int changes() const;

    // Raises StateError inside a transaction, where SQLite ignores the switch.
    void enableForeignKeys();
    // False where the file cannot use WAL (an in-memory database); a busy
    // SqliteError while another connection uses the file.
    bool setJournalModeWal();
    void setSynchronousFull();

private:
    SqliteDatabase(sqlite3 *db, QString path);

    struct CachedEntry {
        SqliteStatement statement;
        bool inUse = false;
    };

    sqlite3 *m_db = nullptr;
    QString m_path;
    // Finalized before the connection closes.
    std::unordered_map<std::string, std::unique_ptr<CachedEntry>> m_cache;
};

// Begins a transaction on construction and rolls it back on destruction
// unless commit() ran. A failed commit leaves it open for the rollback.
class SqliteTransaction {
public:
    // exclusive also keeps readers of other connections out (outside WAL
    // mode) for work that must not be seen half done, such as a schema change.
    enum class Mode { deferred, immediate, exclusive };

    explicit SqliteTransaction(SqliteDatabase &db, Mode mode = Mode::deferred);
    ~SqliteTransaction();

    SqliteTransaction(const SqliteTransaction &) = delete;
    SqliteTransaction &operator=(const SqliteTransaction &) = delete;

    void commit();
    void rollback();

private:
    // The raw handle, so that moving the SqliteDatabase object does not
    // strand the transaction.
    sqlite3 *m_db;
    bool m_finished = false;
};
