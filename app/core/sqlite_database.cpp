/*
 * Wraps the SQLite C interface so that handles free themselves and errors surface as exceptions
 * with the extended code, SQLite's text and the action under way. A connection is opened and
 * probed first, then hands out statements, either owned by the caller or lent from a cache keyed
 * by SQL text. A transaction rolls back unless it was committed; it keeps only the raw handle, so
 * the connection must outlive it. Migrations build on all of this: a step and its version number
 * commit together.
 */
#include "core/sqlite_database.h"

#include "core/folders.h"

#include <QtCore/QFileInfo>

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <system_error>

namespace {

// Enough of the SQL to recognise the statement in a log line.
QString describeSql(const char *sql)
{
    constexpr qsizetype limit = 160;
    // simplified() folds line breaks and runs of spaces, so a statement written over several lines
    // fits one log line.
    QString text = QString::fromUtf8(sql ? sql : "").simplified();
    if (text.size() > limit)
        text = text.left(limit) + QStringLiteral("...");
    return text;
}

// What the operating system said about a failed file operation: SQLite's
// own text for an I/O error does not tell a full disk from a broken one.
QString systemReason(sqlite3 *db, int code)
{
    // The low byte of an extended code is its primary code: SQLITE_IOERR_SHORT_READ is 522, and
    // 522 & 0xff is 10, SQLITE_IOERR.
    const int primary = code & 0xff;
    if (primary != SQLITE_IOERR && primary != SQLITE_CANTOPEN)
        return {};
    const int error = sqlite3_system_errno(db);
    if (error == 0)
        return {};
    return QStringLiteral(" (") + QString::fromStdString(std::generic_category().message(error))
        + QStringLiteral(")");
}

// The connection's own record of the failure: with extended result codes on
// it carries the finer code even where a call returned only the primary one.
[[noreturn]] void raise(sqlite3 *db, int result, const QString &context)
{
    int code = result;
    QString message;
    if (db) {
        const int recorded = sqlite3_extended_errcode(db);
        // The recorded code counts only when it is of the same class as the result. With result 5,
        // a recorded 517 is taken as the finer code, while a recorded 1 belongs to something else
        // and 5 stays.
        if ((recorded & 0xff) == (result & 0xff))
            code = recorded;
        message = QString::fromUtf8(sqlite3_errmsg(db)) + systemReason(db, code);
    }
    throw SqliteError(code, message, context);
}

// Runs a script statement by statement: each prepare compiles the first one and leaves tail at the
// text behind it, where the next round begins. Rows are stepped over and dropped. The first
// failure throws, and statements before it keep their effect unless a surrounding transaction is
// rolled back.
void execOn(sqlite3 *db, const char *sql)
{
    const char *rest = sql;
    while (rest && *rest) {
        sqlite3_stmt *raw = nullptr;
        const char *tail = nullptr;
        const int result = sqlite3_prepare_v2(db, rest, -1, &raw, &tail);
        if (result != SQLITE_OK)
            raise(db, result, QStringLiteral("preparing ") + describeSql(rest));
        // Owned before it is stepped, so that a throw from step() still finalises it.
        SqliteStatement statement(raw);
        rest = tail;
        // Whitespace and comments between statements prepare to nothing.
        while (statement.isValid() && statement.step()) {
        }
    }
}

bool isBusyCode(int result)
{
    // Masking lets the finer codes count too: SQLITE_BUSY_SNAPSHOT, 517, has the low byte 5,
    // SQLITE_BUSY.
    return (result & 0xff) == SQLITE_BUSY || (result & 0xff) == SQLITE_LOCKED;
}

// A handle with extended result codes, or SqliteError with the reason the
// file did not open.
sqlite3 *openConnection(const QString &path, int flags)
{
    sqlite3 *db = nullptr;
    const int opened = sqlite3_open_v2(path.toUtf8().constData(), &db, flags, nullptr);
    if (opened != SQLITE_OK) {
        // SQLite mostly hands out a handle even when opening fails, and the details are on it. It
        // is null only when there was no memory for one.
        const int code = db ? sqlite3_extended_errcode(db) : opened;
        const QString message = db ? QString::fromUtf8(sqlite3_errmsg(db)) + systemReason(db, code) : QString();
        // The message must be read before this, and the handle needs closing although the open
        // failed. Closing null does nothing.
        sqlite3_close_v2(db);
        throw SqliteError(code, message, QStringLiteral("opening ") + path);
    }
    sqlite3_extended_result_codes(db, 1);
    return db;
}

StateError notOpen()
{
    return StateError(QStringLiteral("The database is not open"));
}

} // namespace

// --- SqliteError ---

SqliteError::SqliteError(int extendedCode, const QString &sqliteMessage, const QString &context)
    : AppError([&] {
        const int primary = extendedCode & 0xff;
        const QString reason = QString::fromUtf8(sqlite3_errstr(extendedCode));
        QString text = QStringLiteral("SQLite error %1 (%2)").arg(primary).arg(reason);
        if (extendedCode != primary)
            text += QStringLiteral(", extended code %1").arg(extendedCode);
        // The connection's message is often just the general text for the code, which would then
        // appear twice.
        if (!sqliteMessage.isEmpty() && sqliteMessage != reason)
            text += QStringLiteral(": ") + sqliteMessage;
        if (!context.isEmpty())
            text += QStringLiteral("; while ") + context;
        return text;
    }())
    , m_extendedCode(extendedCode)
    , m_sqliteMessage(sqliteMessage)
{
}

bool SqliteError::isBusy() const noexcept
{
    return isBusyCode(m_extendedCode);
}

bool SqliteError::isCorrupt() const noexcept
{
    // Covers a damaged database as well as a file that is no SQLite database at all.
    return code() == SQLITE_CORRUPT || code() == SQLITE_NOTADB;
}

bool SqliteError::isConstraint() const noexcept
{
    return code() == SQLITE_CONSTRAINT;
}

// --- SqliteStatement ---

SqliteStatement::~SqliteStatement()
{
    // Finalising null does nothing, so a moved-from statement can be destroyed like any other.
    sqlite3_finalize(m_statement);
}

SqliteStatement::SqliteStatement(SqliteStatement &&other) noexcept
    : m_statement(std::exchange(other.m_statement, nullptr))
{
}

SqliteStatement &SqliteStatement::operator=(SqliteStatement &&other) noexcept
{
    if (this != &other) {
        // The statement held so far would leak if its pointer were merely overwritten.
        sqlite3_finalize(m_statement);
        m_statement = std::exchange(other.m_statement, nullptr);
    }
    return *this;
}

void SqliteStatement::check(int result, const char *action) const
{
    if (result == SQLITE_OK)
        return;
    // A statement knows its connection and its SQL, so the error can name both without the caller
    // passing them in.
    raise(sqlite3_db_handle(m_statement), result,
          QString::fromLatin1(action) + QStringLiteral(" ") + describeSql(sqlite3_sql(m_statement)));
}

// Parameters are numbered from 1; an index outside the statement's range raises through check().
// SQLite also refuses to bind while a statement has been stepped and not reset, so reset() comes
// before new values.
SqliteStatement &SqliteStatement::bind(int index, std::nullptr_t)
{
    check(sqlite3_bind_null(m_statement, index), "binding a parameter of");
    return *this;
}

SqliteStatement &SqliteStatement::bindInt64(int index, qint64 value)
{
    check(sqlite3_bind_int64(m_statement, index, value), "binding a parameter of");
    return *this;
}

SqliteStatement &SqliteStatement::bind(int index, double value)
{
    check(sqlite3_bind_double(m_statement, index, value), "binding a parameter of");
    return *this;
}

SqliteStatement &SqliteStatement::bind(int index, const QString &value)
{
    const QByteArray utf8 = value.toUtf8();
    // A null data pointer would bind NULL instead of empty text.
    const char *data = utf8.isEmpty() ? "" : utf8.constData();
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, since utf8 is gone when this
    // method returns. The size counts bytes, not characters: "é" is 2.
    check(sqlite3_bind_text64(m_statement, index, data, sqlite3_uint64(utf8.size()), SQLITE_TRANSIENT, SQLITE_UTF8),
          "binding a parameter of");
    return *this;
}

SqliteStatement &SqliteStatement::bind(int index, const char *value)
{
    // A null pointer stands for NULL, while "" is bound as empty text.
    if (!value)
        return bind(index, nullptr);
    check(sqlite3_bind_text(m_statement, index, value, -1, SQLITE_TRANSIENT), "binding a parameter of");
    return *this;
}

SqliteStatement &SqliteStatement::bind(int index, const QByteArray &value)
{
    // An empty or null array becomes a blob of zero bytes; passing a null pointer would store
    // NULL.
    const char *data = value.isEmpty() ? "" : value.constData();
    check(sqlite3_bind_blob64(m_statement, index, data, sqlite3_uint64(value.size()), SQLITE_TRANSIENT),
          "binding a parameter of");
    return *this;
}

int SqliteStatement::parameterIndex(const char *name) const
{
    if (!m_statement)
        throw StateError(QStringLiteral("The statement is not prepared"));
    const int index = sqlite3_bind_parameter_index(m_statement, name);
    // Indexes start at 1, so SQLite answers 0 for an unknown name. The name includes its prefix,
    // as in ":id".
    if (index == 0)
        throw SqliteError(SQLITE_RANGE, QStringLiteral("no parameter named ") + QString::fromUtf8(name),
                          QStringLiteral("binding ") + describeSql(sqlite3_sql(m_statement)));
    return index;
}

// True means a row is ready for the column methods, false that the statement has run to its end.
// Stepping again after false starts it over with the same bindings.
bool SqliteStatement::step()
{
    if (!m_statement)
        throw StateError(QStringLiteral("The statement is not prepared"));
    const int result = sqlite3_step(m_statement);
    if (result == SQLITE_ROW)
        return true;
    if (result == SQLITE_DONE)
        return false;
    try {
        // Raised inside the try so that the connection's error is read before the handler's reset
        // can touch it.
        raise(sqlite3_db_handle(m_statement), result, QStringLiteral("running ") + describeSql(sqlite3_sql(m_statement)));
    } catch (...) {
        // A failed statement keeps its read or write lock until reset; the
        // caller's next step() starts it over.
        sqlite3_reset(m_statement);
        throw;
    }
}

void SqliteStatement::reset()
{
    // The result repeats the last step's failure, which step() has raised.
    sqlite3_reset(m_statement);
}

void SqliteStatement::clearBindings()
{
    // A reset alone keeps the bound values; this sets them back to NULL.
    sqlite3_clear_bindings(m_statement);
}

int SqliteStatement::columnCount() const
{
    return sqlite3_column_count(m_statement);
}

QString SqliteStatement::columnName(int column) const
{
    return QString::fromUtf8(sqlite3_column_name(m_statement, column));
}

// The numeric getters turn NULL into 0, so this is what tells a stored 0 from a missing value. Ask
// before fetching the value, because SQLite leaves the type undefined after a conversion.
bool SqliteStatement::columnIsNull(int column) const
{
    return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

qint64 SqliteStatement::columnInt64(int column) const
{
    return sqlite3_column_int64(m_statement, column);
}

int SqliteStatement::columnInt(int column) const
{
    // Only the low 32 bits of a larger integer survive: 4294967297 reads as 1. columnInt64() keeps
    // the whole value.
    return sqlite3_column_int(m_statement, column);
}

double SqliteStatement::columnDouble(int column) const
{
    return sqlite3_column_double(m_statement, column);
}

QString SqliteStatement::columnText(int column) const
{
    // The pointer must be fetched before the size: fetching converts.
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(m_statement, column));
    if (!text)
        return {};
    return QString::fromUtf8(text, sqlite3_column_bytes(m_statement, column));
}

QByteArray SqliteStatement::columnBlob(int column) const
{
    const auto *data = static_cast<const char *>(sqlite3_column_blob(m_statement, column));
    // SQLite gives a null pointer for a blob of zero bytes as well as for NULL; columnIsNull()
    // tells them apart.
    if (!data)
        return {};
    return QByteArray(data, sqlite3_column_bytes(m_statement, column));
}

// --- SqliteCachedStatement ---

SqliteCachedStatement::SqliteCachedStatement(SqliteStatement *statement, bool *inUse) noexcept
    : m_statement(statement)
    , m_inUse(inUse)
{
}

SqliteCachedStatement::SqliteCachedStatement(SqliteStatement own)
    : m_own(std::make_unique<SqliteStatement>(std::move(own)))
{
    // The statement lives on the heap, so this pointer stays right when the object is moved.
    m_statement = m_own.get();
}

// The source loses its pointers, so its destructor does not end a loan that has passed to this
// object.
SqliteCachedStatement::SqliteCachedStatement(SqliteCachedStatement &&other) noexcept
    : m_statement(std::exchange(other.m_statement, nullptr))
    , m_inUse(std::exchange(other.m_inUse, nullptr))
    , m_own(std::move(other.m_own))
{
}

SqliteCachedStatement::~SqliteCachedStatement()
{
    // A moved-from object has nothing to give back, and a statement of its own is finalised by
    // m_own. A borrowed one is reset, which releases the lock of a half-read query, and unbound
    // before its flag is cleared for the next borrower.
    if (!m_statement || m_own)
        return;
    m_statement->reset();
    m_statement->clearBindings();
    *m_inUse = false;
}

// --- SqliteDatabase ---

SqliteDatabase::SqliteDatabase(const QString &path, OpenMode mode)
    : m_path(path)
{
    // One thread uses a connection, so SQLite's own mutexes are waste.
    int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    switch (mode) {
    case OpenMode::readOnly:
        flags |= SQLITE_OPEN_READONLY;
        break;
    case OpenMode::readWrite:
        // A missing file is an error in this mode. SQLite falls back to reading only when the file
        // is write-protected.
        flags |= SQLITE_OPEN_READWRITE;
        break;
    case OpenMode::readWriteCreate:
        flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
        break;
    }
    sqlite3 *db = openConnection(path, flags);

    // SQLite reads nothing on open, so a file that is not a database would
    // only fail at some later statement. Loading the schema now makes open
    // the one place where callers meet it.
    sqlite3_stmt *probe = nullptr;
    const int loaded = sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master", -1, &probe, nullptr);
    sqlite3_finalize(probe);
    // Another connection's lock says nothing about the file's content, and no time-out is set yet
    // to wait it out. The open therefore succeeds, and the schema is loaded by a later statement.
    if (loaded != SQLITE_OK && !isBusyCode(loaded)) {
        const int code = sqlite3_extended_errcode(db);
        const QString message = QString::fromUtf8(sqlite3_errmsg(db)) + systemReason(db, code);
        // m_db is not set yet, so nothing else would close the handle when this constructor
        // throws.
        sqlite3_close_v2(db);
        throw SqliteError((code & 0xff) == (loaded & 0xff) ? code : loaded, message, QStringLiteral("opening ") + path);
    }
    m_db = db;
}

// Adopts an open handle without probing the schema, which a damaged file might not pass.
SqliteDatabase::SqliteDatabase(sqlite3 *db, QString path)
    : m_db(db)
    , m_path(std::move(path))
{
}

std::unique_ptr<SqliteDatabase> SqliteDatabase::openDurable(const QString &path, std::chrono::milliseconds busyTimeout,
                                                             const std::vector<SqliteMigration> &migrations)
{
    // The order matters. SQLite creates a missing file but not its folder; the time-out comes
    // before the first statement that may meet a lock; and foreign keys and WAL must be set
    // outside a transaction, so before the migrations open theirs.
    makeFolder(QFileInfo(path).absolutePath());
    auto database = std::make_unique<SqliteDatabase>(path);
    database->busyTimeout(busyTimeout);
    database->enableForeignKeys();
    database->setJournalModeWal();
    database->setSynchronousFull();
    database->migrate(migrations);
    return database;
}

SqliteDatabase SqliteDatabase::openDamaged(const QString &path)
{
    SqliteDatabase database(openConnection(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE),
                            path);
    // With this on, SQLite treats the schema as loaded despite errors in it, so tables that are
    // still readable stay within reach.
    database.exec("PRAGMA writable_schema = ON");
    return database;
}

SqliteDatabase::~SqliteDatabase()
{
    close();
}

SqliteDatabase::SqliteDatabase(SqliteDatabase &&other) noexcept
    : m_db(std::exchange(other.m_db, nullptr))
    , m_path(std::move(other.m_path))
    , m_cache(std::move(other.m_cache))
{
}

SqliteDatabase &SqliteDatabase::operator=(SqliteDatabase &&other) noexcept
{
    if (this != &other) {
        close();
        m_db = std::exchange(other.m_db, nullptr);
        m_path = std::move(other.m_path);
        // Entries sit behind pointers, so moving the map does not move them and statements on loan
        // stay valid.
        m_cache = std::move(other.m_cache);
    }
    return *this;
}

void SqliteDatabase::close() noexcept
{
    // Cached statements are finalised while the handle is still open. The handle then becomes
    // null, so closing twice does nothing and later calls raise the "not open" error.
    m_cache.clear();
    // close_v2 defers the real close until the last statement is finalized,
    // so the order in which owners are destroyed does not matter.
    sqlite3_close_v2(std::exchange(m_db, nullptr));
}

void SqliteDatabase::exec(const QString &sql)
{
    exec(sql.toUtf8().constData());
}

void SqliteDatabase::exec(const char *sql)
{
    if (!m_db)
        throw notOpen();
    execOn(m_db, sql);
}

SqliteStatement SqliteDatabase::prepare(const QString &sql)
{
    return prepare(sql.toUtf8().constData());
}

SqliteStatement SqliteDatabase::prepare(const char *sql)
{
    if (!m_db)
        throw notOpen();
    sqlite3_stmt *raw = nullptr;
    const char *tail = nullptr;
    const int result = sqlite3_prepare_v2(m_db, sql, -1, &raw, &tail);
    if (result != SQLITE_OK)
        raise(m_db, result, QStringLiteral("preparing ") + describeSql(sql));
    SqliteStatement statement(raw);
    // Empty text or a lone comment compiles without an error, but to no statement.
    if (!statement.isValid())
        throw ArgumentError(QStringLiteral("No SQL statement to prepare in \"") + describeSql(sql) + QStringLiteral("\""));

    // The rest may hold only separators and comments; a second statement
    // would otherwise be dropped without a word.
    if (tail && *tail) {
        sqlite3_stmt *extra = nullptr;
        // Compiling the tail shows what it holds: "SELECT 1; -- x" passes, while "SELECT 1; SELECT
        // 2" yields a second statement and raises. A tail that does not compile raises too.
        const int rest = sqlite3_prepare_v2(m_db, tail, -1, &extra, nullptr);
        sqlite3_finalize(extra);
        if (rest != SQLITE_OK || extra)
            throw ArgumentError(QStringLiteral("More than one SQL statement to prepare in \"") + describeSql(sql)
                                + QStringLiteral("\""));
    }
    return statement;
}

SqliteCachedStatement SqliteDatabase::cached(const QString &sql)
{
    return cached(sql.toUtf8().constData());
}

SqliteCachedStatement SqliteDatabase::cached(const char *sql)
{
    if (!m_db)
        throw notOpen();
    // A bound on what one connection keeps; statements built from varying
    // text would otherwise pile up.
    constexpr std::size_t limit = 64;
    // The exact text is the key, so SQL that differs only in spacing takes two entries.
    const std::string key(sql);
    auto found = m_cache.find(key);
    if (found == m_cache.end()) {
        // Prepared before the sweep, so SQL that does not compile throws with the cache untouched.
        SqliteStatement statement = prepare(sql);
        if (m_cache.size() >= limit) {
            // Everything not on loan goes at once; lent entries stay because their borrowers point
            // into them. With 64 entries and 2 on loan, 2 remain and the new one makes 3. The
            // limit can be passed when all are on loan.
            for (auto it = m_cache.begin(); it != m_cache.end();)
                it = it->second->inUse ? std::next(it) : m_cache.erase(it);
        }
        found = m_cache.emplace(key, std::make_unique<CachedEntry>(CachedEntry{std::move(statement), false})).first;
    }
    CachedEntry &entry = *found->second;
    // The same SQL is already in use, perhaps by an outer loop, and sharing its statement would
    // disturb that query. This caller gets one of its own, outside the cache.
    if (entry.inUse)
        return SqliteCachedStatement(prepare(sql));
    entry.inUse = true;
    // The loan points into the cache, so it must end before the connection is closed.
    return SqliteCachedStatement(&entry.statement, &entry.inUse);
}

void SqliteDatabase::busyTimeout(std::chrono::milliseconds timeout)
{
    if (!m_db)
        throw notOpen();
    // SQLite takes an int: longer times are cut to INT_MAX, and negative ones become 0, which
    // means no waiting.
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX);
    sqlite3_busy_timeout(m_db, int(ms));
}

int SqliteDatabase::userVersion()
{
    SqliteStatement statement = prepare("PRAGMA user_version");
    return statement.step() ? statement.columnInt(0) : 0;
}

void SqliteDatabase::setUserVersion(int version)
{
    exec(QStringLiteral("PRAGMA user_version = %1").arg(version));
}

// Brings the schema up to the last version in the list and returns the version found at the start.
// With 1 stored and three migrations, steps 2 and 3 run and the result is 1. A step that throws is
// rolled back while earlier ones stay committed, so the next call resumes there.
int SqliteDatabase::migrate(const std::vector<SqliteMigration> &migrations)
{
    for (std::size_t i = 0; i < migrations.size(); ++i) {
        // Position i must hold version i + 1, which lets the list's size serve as the latest
        // version. The whole list is checked before a step runs.
        if (migrations[i].version != int(i) + 1 || !migrations[i].apply)
            throw ArgumentError(QStringLiteral("Schema migrations must be numbered 1, 2, 3, ... in order"));
    }
    const int found = userVersion();
    const int latest = int(migrations.size());
    if (found > latest)
        throw StateError(QStringLiteral("The database %1 has schema version %2, newer than the %3 this version knows")
                             .arg(m_path)
                             .arg(found)
                             .arg(latest));

    for (const SqliteMigration &migration : migrations) {
        if (migration.version <= found)
            continue;
        // IMMEDIATE takes the write lock before the version is read again,
        // so two connections racing through the steps cannot both apply one.
        SqliteTransaction transaction(*this, SqliteTransaction::Mode::immediate);
        // Another connection applied this step while this one waited for the lock. Leaving the
        // loop body rolls back the transaction, which has changed nothing.
        if (userVersion() >= migration.version)
            continue;
        migration.apply(*this);
        // The version is stored in the file and obeys the transaction, so it cannot advance
        // without the step's changes.
        setUserVersion(migration.version);
        transaction.commit();
    }
    return found;
}

qint64 SqliteDatabase::lastInsertRowId() const
{
    return m_db ? sqlite3_last_insert_rowid(m_db) : 0;
}

int SqliteDatabase::changes() const
{
    return m_db ? sqlite3_changes(m_db) : 0;
}

void SqliteDatabase::enableForeignKeys()
{
    exec("PRAGMA foreign_keys = ON");
    SqliteStatement statement = prepare("PRAGMA foreign_keys");
    if (!statement.step() || statement.columnInt(0) != 1)
        throw StateError(QStringLiteral("Foreign keys cannot be switched on inside a transaction"));
}

// False, without an error, when the database cannot use WAL; one in memory, for example, stays in
// its own mode.
bool SqliteDatabase::setJournalModeWal()
{
    SqliteStatement statement = prepare("PRAGMA journal_mode = WAL");
    // The pragma answers with the mode in force after the attempt, but the
    // switch writes the file header in a transaction that commits only when
    // the statement runs to its end: a failed write there must raise here
    // rather than vanish when the statement is finalized.
    const bool wal =
        statement.step() && statement.columnText(0).compare(QStringLiteral("wal"), Qt::CaseInsensitive) == 0;
    while (statement.step()) {
    }
    return wal;
}

void SqliteDatabase::setSynchronousFull()
{
    // In WAL mode FULL syncs the log after each commit, where NORMAL leaves that to checkpoints
    // and may lose the latest commits in a power cut.
    exec("PRAGMA synchronous = FULL");
}

// --- SqliteTransaction ---

SqliteTransaction::SqliteTransaction(SqliteDatabase &db, Mode mode)
    : m_db(db.handle())
{
    if (!m_db)
        throw notOpen();
    // Plain BEGIN takes no lock until the first read or write. IMMEDIATE takes the write lock at
    // once, and EXCLUSIVE also shuts out readers, except in WAL mode, where the two are the same.
    const char *begin = "BEGIN";
    if (mode == Mode::immediate)
        begin = "BEGIN IMMEDIATE";
    else if (mode == Mode::exclusive)
        begin = "BEGIN EXCLUSIVE";
    execOn(m_db, begin);
}

// Undoes uncommitted work, also while an exception unwinds. The result of ROLLBACK is ignored,
// because a destructor must not throw.
SqliteTransaction::~SqliteTransaction()
{
    if (m_finished)
        return;
    // Some failures (a full disk, an interrupted write) make SQLite roll the
    // transaction back itself; a second ROLLBACK would only fail.
    if (!sqlite3_get_autocommit(m_db))
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

void SqliteTransaction::commit()
{
    if (m_finished)
        throw StateError(QStringLiteral("The transaction has already ended"));
    // A COMMIT that fails, on a busy database for instance, throws before m_finished is set. The
    // caller can then try again or leave the rollback to the destructor.
    execOn(m_db, "COMMIT");
    m_finished = true;
}

void SqliteTransaction::rollback()
{
    if (m_finished)
        return;
    // Autocommit is off only inside a transaction; if it is on, SQLite has already ended this one
    // and nothing is left to undo. Unlike in the destructor, a failing ROLLBACK raises here.
    if (!sqlite3_get_autocommit(m_db))
        execOn(m_db, "ROLLBACK");
    m_finished = true;
}
