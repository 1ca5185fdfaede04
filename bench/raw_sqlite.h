#pragma once

#include "core/clock.h"
#include "core/sqlite_connection_pool.h"
#include "services/account_sync/account_local_database.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <vector>

// The bare SQLite C API on a connection of its own, opened with the account
// database's pragmas: the baseline that the account database's benchmarks
// measure themselves against. Statements are prepared once and finalized
// with the connection; an error ends the program.
class RawSqlite {
public:
    explicit RawSqlite(const QString &path)
    {
        check(sqlite3_open_v2(path.toUtf8().constData(), &m_db, SQLITE_OPEN_READWRITE, nullptr), "open");
        exec("PRAGMA foreign_keys = ON");
        exec("PRAGMA journal_mode = WAL");
        exec("PRAGMA synchronous = FULL");
    }

    ~RawSqlite()
    {
        for (sqlite3_stmt *statement : m_statements)
            sqlite3_finalize(statement);
        sqlite3_close_v2(m_db);
    }

    RawSqlite(const RawSqlite &) = delete;
    RawSqlite &operator=(const RawSqlite &) = delete;

    void check(int result, const char *what) const
    {
        if (result != SQLITE_OK && result != SQLITE_ROW && result != SQLITE_DONE)
            throw std::runtime_error(std::string(what) + ": " + (m_db ? sqlite3_errmsg(m_db) : "no connection"));
    }

    void exec(const char *sql) { check(sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr), sql); }

    sqlite3_stmt *prepare(const char *sql)
    {
        sqlite3_stmt *statement = nullptr;
        check(sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr), sql);
        m_statements.push_back(statement);
        return statement;
    }

    static void bindText(sqlite3_stmt *statement, int index, const std::string &text)
    {
        sqlite3_bind_text(statement, index, text.data(), int(text.size()), SQLITE_TRANSIENT);
    }

    static void bindText(sqlite3_stmt *statement, int index, const QString &text)
    {
        bindText(statement, index, text.toStdString());
    }

    // Runs a statement that gives no rows, and resets it.
    void stepDone(sqlite3_stmt *statement)
    {
        const int result = sqlite3_step(statement);
        sqlite3_reset(statement);
        if (result != SQLITE_DONE)
            check(result == SQLITE_ROW ? SQLITE_MISUSE : result, sqlite3_sql(statement));
    }

    int changes() const { return sqlite3_changes(m_db); }

private:
    sqlite3 *m_db = nullptr;
    std::vector<sqlite3_stmt *> m_statements;
};

// The baseline's file: made by the class for an account of its own, so that
// both sides start from the same schema, then used only through the C API.
inline QString baselineAccountFile(SqliteConnectionPool &connections, const AccountLocalDatabase::Options &options)
{
    const QString account = QStringLiteral("baseline@example.com");
    AccountLocalDatabase maker(account, connections, Clock::system(), options);
    QCoro::waitFor(maker.open());
    QCoro::waitFor(maker.close());
    return AccountLocalDatabase::databasePathIn(options.applicationSupportRoot, account);
}
