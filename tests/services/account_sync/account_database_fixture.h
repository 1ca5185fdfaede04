#pragma once

#include "core/json.h"
#include "core/sqlite_connection_pool.h"
#include "core/sqlite_database.h"
#include "core/virtual_clock.h"
#include "services/account_sync/account_local_database.h"
#include "support/temp_dir.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>
#include <set>
#include <vector>

// An account database under a temporary application-support folder, on a
// virtual clock, with the identity text hooks unless a test gives others.
class AccountDatabaseFixture {
public:
    static constexpr const char *kAccount = "Person@Example.com";

    explicit AccountDatabaseFixture(AccountLocalDatabase::Options options = {});

    AccountLocalDatabase &database() { return *m_database; }
    // Another instance of the same account's file.
    std::unique_ptr<AccountLocalDatabase> another(AccountLocalDatabase::Options options = {});
    // The instance goes away (closing its connection) and a new one takes
    // its place, as after a restart of the application.
    void reopenInstance(AccountLocalDatabase::Options options = {});

    QString path() const;
    QString accountsFolder() const;
    QString recoveryFolder() const;
    // The bundle folders made so far, oldest name first.
    QStringList bundleFolders() const;

    TempDir dir;
    VirtualClock clock;
    SqliteConnectionPool connections;

private:
    AccountLocalDatabase::Options withRoot(AccountLocalDatabase::Options options) const;

    std::unique_ptr<AccountLocalDatabase> m_database;
};

// Direct reads of a file, beside the code under test.
SqliteDatabase openRawDatabase(const QString &path);
std::vector<Json> queryRows(SqliteDatabase &db, const QString &sql);
Json queryRow(SqliteDatabase &db, const QString &sql);
qint64 queryInteger(SqliteDatabase &db, const QString &sql);
QString queryText(SqliteDatabase &db, const QString &sql);
// The named objects of the file: "table:name", "index:name", "trigger:name",
// without SQLite's own.
QStringList schemaObjects(SqliteDatabase &db);

// A comparable description of everything in the file: each table's columns
// (as a set, since upgrades append columns), foreign keys, and the indexes
// and triggers with their definitions.
std::set<QString> schemaShape(SqliteDatabase &db);
// The shape of a new file, made by the code under test.
std::set<QString> freshSchemaShape();
// The shape of a file as a release of that version left it.
std::set<QString> schemaShapeOfVersion(int version);

// Every row of every table, by table name, without the time of the last open
// (local_meta.updated_at), read through a connection of its own.
Json databaseContents(const QString &path);

// A JSON file's value; null when it is missing or not JSON.
Json readJsonFile(const QString &path);

// Writes a file as a release of that version (1 to 8) left it, with the
// session "s1", its message "m1" and the outbox row "e1" in it.
void writeDatabaseOfVersion(const QString &path, int version);

// Writes, through the fixture's database, a file holding three unsent turns
// ("sent" waiting for a retry, "failed" given up on, "leased" claimed) and a
// large table filled last, then cuts the file in half.
void writeTruncatedDatabase(AccountDatabaseFixture &fixture);
// Writes the same three unsent turns into a healthy file of the current
// version, and then drops its table "drafts".
void writeDatabaseMissingATable(AccountDatabaseFixture &fixture);
// The three unsent turns of that file are back, each ready for delivery
// again with its attempt count, and so are their messages and sessions.
void expectTheUnsentTurnsOfTheTruncatedFileRestored(SqliteDatabase &db);

// The bytes of a database file and of its write-ahead log.
struct DatabaseFiles {
    QByteArray database;
    QByteArray wal;
};
// The files that a process left which died while its file was damaged: the
// file cut in half, and beside it the log, which alone holds the three
// unsent turns of writeTruncatedDatabase. Made once per test process.
const DatabaseFiles &damagedDatabaseWithTurnsInItsLog();
// Writes them at the path and the path's "-wal".
void writeDatabaseFiles(const QString &path, const DatabaseFiles &files);

// A lowercase SHA-256 made from a seed, for hash arguments.
QString fakeSha256(const QString &seed);

// A new turn whose ids derive from the client id, in the shape the
// coordinator gives them.
UserMessageEnqueue userMessage(const QString &sessionId, const QString &clientId, qint64 createdAt,
                               const QString &body = QStringLiteral("sealed body"));
TurnInputEnqueue turnInput(const QString &sessionId, const QString &clientInputId, const QString &turnId,
                           qint64 createdAt);
