#pragma once

#include "core/errors.h"
#include "core/json.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <vector>

class Clock;
class DateTime;
class SqliteConnectionPool;
class SqliteDatabase;

// What happens to an account database file before it is opened for writing:
// inspection, backup bundles, quarantine of a damaged file, salvage of what
// only this device holds and its restore into a fresh file.
namespace account_database_recovery {

// A healthy existing file.
struct AccountDatabaseInspection {
    int userVersion = 0;
};

// The rows copied out of a damaged file, each an object from column name to
// value as read.
struct AccountDatabaseSalvage {
    std::vector<Json> sessions;
    std::vector<Json> messages;
    std::vector<Json> attachments;
    std::vector<Json> drafts;
    // Rows of reliable_outbox.
    std::vector<Json> outbox;
};

// A damaged file; never leaves the open sequence.
class AccountDatabaseCorruption : public AppError {
public:
    AccountDatabaseCorruption(const QString &reason, AccountDatabaseSalvage salvage);

    const QString &reason() const noexcept { return m_reason; }
    const AccountDatabaseSalvage &salvage() const noexcept { return m_salvage; }

private:
    QString m_reason;
    AccountDatabaseSalvage m_salvage;
};

inline constexpr const char *kMigrationCategory = "migration";
inline constexpr const char *kCorruptCategory = "corrupt";

// What is wrong with the schema of a file of the supported version, or the
// empty text when it has everything that version holds.
using SchemaProblem = std::function<QString(SqliteDatabase &db)>;

// Opens the file read-only on a connection of its own and checks it: a
// version above supportedVersion raises AccountLocalDatabaseDowngradeException
// (without a check of the contents); a quick_check that is not exactly "ok",
// a file of the supported version whose schema has a problem, or a failure
// that looksLikeSQLiteCorruption, raises AccountDatabaseCorruption with what
// could be salvaged. The connection is closed before this returns.
AccountDatabaseInspection inspectExistingDatabase(SqliteConnectionPool &connections, const QString &path,
                                                  int supportedVersion, const SchemaProblem &schemaProblem = {});

// A rollback journal left beside the file by a process that died while it
// committed is played back by a connection that may write: a read-only
// inspection cannot, and would fail on it at every open. A file that turns
// out damaged is left to the inspection to report.
void rollBackLeftoverJournal(SqliteConnectionPool &connections, const QString &path);

// SQLite's corruption codes, or a text that names corruption.
bool looksLikeSQLiteCorruption(const std::exception &error);

// Copies the file and its "-wal" and "-shm" companions into
// "<folder>/recovery/<category>-<stamp>/" (a folder open to the user only),
// verifies every copy by length and SHA-256, and writes manifest.json with
// the extra members after the fixed ones. Gives the folder. Raises
// AccountLocalDatabaseRecoveryException when a copy differs or the file
// itself was missing. The clock must outlive the task.
QCoro::Task<QString> copyDatabaseBundle(QString path, QString category, Json extra, Clock &clock);

// The copying step of a bundle, run on a worker thread: copies the file and
// its companions that exist into the folder, syncs each copy to disk, reads
// it back and compares length and SHA-256 with the bytes read from the
// source. afterEachCopy (for tests) runs between writing and reading back.
// The names copied, database first.
QStringList copyBundleFiles(const QString &path, const QString &folder, const QString &name,
                            const std::function<void(const QString &)> &afterEachCopy = {});

// A "corrupt" bundle with the reason and the salvage counts, then the
// damaged file gives way to its replacement, a finished database file at
// replacementPath() that holds the restored salvage. The switch is made
// restartable by one rename: the finished replacement becomes
// recoveredPath(), and from then on it, not the damaged file, is the account's
// data; finishInterruptedRecovery() completes the switch. Until that rename
// the damaged file and its log stay untouched, so that a failure or a crash
// before it leaves them for the next open to recover again; at no moment is
// the salvage only in the bundle.
QCoro::Task<QString> quarantineCorruptDatabase(QString path, QString reason, AccountDatabaseSalvage salvage,
                                               QString replacement, Clock &clock);

// Where the replacement of a damaged file is built, beside it. What lies
// there belongs to an attempt that did not finish and is worth nothing.
QString replacementPath(const QString &path);
// Where the finished replacement waits for the damaged file to give way.
QString recoveredPath(const QString &path);
// Completes a switch to a finished replacement that a crash interrupted:
// the companions of the damaged file are deleted, then the replacement is
// renamed over it. True when there was one.
bool finishInterruptedRecovery(const QString &path);
// Deletes the file and its "-wal", "-shm" and "-journal" companions;
// FileSystemError when one of them stays.
void removeDatabaseFiles(const QString &path);

// Every row of the five tables that can be read; never raises.
AccountDatabaseSalvage readSalvage(SqliteDatabase &db);

// Puts the salvaged rows into the fresh file inside the caller's
// transaction: only the columns the tables have now, outbox rows made
// deliverable again, rows that do not fit skipped.
void restoreSalvagedLocalState(SqliteDatabase &db, const AccountDatabaseSalvage &salvage, qint64 nowMillis);

// The UTC time in ISO-8601 form with every character but the digits removed.
QString bundleStamp(const DateTime &time);

} // namespace account_database_recovery
