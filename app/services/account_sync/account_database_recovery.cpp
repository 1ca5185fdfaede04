#include "services/account_sync/account_database_recovery.h"

#include "core/atomic_file.h"
#include "core/clock.h"
#include "core/date_time.h"
#include "core/sha256.h"
#include "core/sqlite_connection_pool.h"
#include "core/sqlite_database.h"
#include "core/sqlite_row.h"
#include "core/worker_thread.h"
#include "core/write_fully.h"
#include "platform/user_only_folder.h"
#include "services/account_sync/account_local_database_errors.h"
#include "services/account_sync/sync_payload_readers.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSaveFile>
#include <QtCore/QSet>

#include <nlohmann/json.hpp>

#include <array>
#include <functional>

namespace account_database_recovery {
namespace {

// The tables whose rows only this device may hold, in salvage order.
constexpr std::array<const char *, 5> kSalvagedTables{"sessions", "messages", "attachments", "drafts",
                                                      "reliable_outbox"};

// SQLite's companions of a database file, in the order they are copied.
const std::array<QString, 3> kBundledSuffixes{QString(), QStringLiteral("-wal"), QStringLiteral("-shm")};
// Everything SQLite may keep beside a database file.
const std::array<QString, 3> kCompanionSuffixes{QStringLiteral("-wal"), QStringLiteral("-shm"),
                                                QStringLiteral("-journal")};

struct FileDigest {
    qint64 size = 0;
    QByteArray sha256;
    friend bool operator==(const FileDigest &, const FileDigest &) = default;
};

constexpr qint64 kCopyChunk = 1 << 20;

[[noreturn]] void verificationFailed()
{
    throw AccountLocalDatabaseRecoveryException(QStringLiteral("database backup verification failed"));
}

// Copies the bytes and syncs the copy to disk before it takes its name; the
// digest is of the bytes as read from the source.
FileDigest copyDurably(const QString &source, const QString &target)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        throw FileSystemError(QStringLiteral("Cannot read ") + source + QStringLiteral(": ") + in.errorString(), source);
    QSaveFile out(target);
    // Unbuffered, as atomic_file::write opens it: a failed flush of a
    // buffered save file does not stop its commit.
    if (!out.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        throw FileSystemError(QStringLiteral("Cannot write ") + target + QStringLiteral(": ") + out.errorString(), target);
    Sha256 hash;
    FileDigest digest;
    while (true) {
        const QByteArray chunk = in.read(kCopyChunk);
        if (chunk.isEmpty()) {
            if (in.error() != QFileDevice::NoError)
                throw FileSystemError(QStringLiteral("Cannot read ") + source + QStringLiteral(": ") + in.errorString(),
                                      source);
            break;
        }
        hash.addData(chunk);
        digest.size += chunk.size();
        if (!writeFully(out, chunk)) {
            const QString reason = out.errorString();
            out.cancelWriting();
            throw FileSystemError(QStringLiteral("Cannot write ") + target + QStringLiteral(": ") + reason, target);
        }
    }
    if (!out.commit())
        throw FileSystemError(QStringLiteral("Cannot write ") + target + QStringLiteral(": ") + out.errorString(), target);
    digest.sha256 = hash.result();
    return digest;
}

FileDigest digestOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        verificationFailed();
    Sha256 hash;
    if (!hash.addData(file))
        verificationFailed();
    return FileDigest{file.size(), hash.result()};
}

// A folder name that no earlier bundle uses: two bundles made within the same
// microsecond must not share (and overwrite) one folder.
QString freshBundleFolder(const QString &recovery, const QString &name)
{
    QString folder = QDir(recovery).filePath(name);
    for (int suffix = 2; QFileInfo::exists(folder); ++suffix)
        folder = QDir(recovery).filePath(name + QLatin1Char('-') + QString::number(suffix));
    return folder;
}

std::filesystem::path nativePath(const QString &path)
{
    const QByteArray utf8 = QDir::toNativeSeparators(path).toUtf8();
    return std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t *>(utf8.constData()), std::size_t(utf8.size())));
}

// A file that is missing already counts as deleted.
void removeFile(const QString &file)
{
    if (!QFile::remove(file) && QFileInfo::exists(file))
        throw FileSystemError(QStringLiteral("Cannot delete ") + QDir::toNativeSeparators(file), file);
}

// Replaces whatever lies at `to`, in one step.
void moveFile(const QString &from, const QString &to)
{
    std::error_code error;
    std::filesystem::rename(nativePath(from), nativePath(to), error);
    if (error)
        throw FileSystemError(QStringLiteral("Cannot move ") + QDir::toNativeSeparators(from) + QStringLiteral(" to ")
                                  + QDir::toNativeSeparators(to) + QStringLiteral(": ")
                                  + QString::fromStdString(error.message()),
                              to);
}

void removeCompanions(const QString &path)
{
    for (const QString &suffix : kCompanionSuffixes)
        removeFile(path + suffix);
}

void makeBundleFolder(const QString &folder)
{
    if (const std::error_code error = makeUserOnlyFolder(nativePath(folder)))
        throw FileSystemError(QStringLiteral("Cannot create folder ") + QDir::toNativeSeparators(folder)
                                  + QStringLiteral(": ") + QString::fromStdString(error.message()),
                              folder);
}

std::vector<Json> salvageTable(SqliteDatabase &db, const char *table)
{
    std::vector<Json> rows;
    try {
        SqliteStatement select = db.prepare(QStringLiteral("SELECT * FROM ") + QString::fromLatin1(table));
        while (select.step())
            rows.push_back(sqlite_row::read(select));
    } catch (const SqliteError &) {
        // Damage ends the table's salvage; the rows read before it are kept,
        // since they may be the user's only copy.
    }
    return rows;
}

// The salvage of a file that does not open normally, read as far as SQLite
// gets; none when nothing of it can be read.
AccountDatabaseSalvage salvageDamagedFile(SqliteConnectionPool &connections, const QString &path)
{
    std::shared_ptr<SqliteDatabase> damaged;
    try {
        damaged = connections.openDamaged(path);
    } catch (const SqliteError &) {
        // Not a database at all: there is nothing to copy out.
        return {};
    }
    return readSalvage(*damaged);
}

void restoreTable(SqliteDatabase &db, const QString &table, const std::vector<Json> &rows,
                  const std::function<void(Json &)> &prepare)
{
    const QStringList columnList = sqlite_row::tableColumns(db, table);
    const QSet<QString> columns(columnList.cbegin(), columnList.cend());
    for (Json row : rows) {
        if (!row.is_object())
            continue;
        if (prepare)
            prepare(row);
        QStringList names;
        std::vector<const Json *> values;
        for (auto it = row.begin(); it != row.end(); ++it) {
            const QString name = QString::fromStdString(it.key());
            if (!columns.contains(name))
                continue;
            names.append(sqlite_row::quoteIdentifier(name));
            values.push_back(&it.value());
        }
        if (names.isEmpty())
            continue;
        QStringList placeholders;
        for (qsizetype i = 0; i < names.size(); ++i)
            placeholders.append(QStringLiteral("?"));
        const QString sql = QStringLiteral("INSERT OR REPLACE INTO ") + sqlite_row::quoteIdentifier(table)
            + QStringLiteral(" (") + names.join(QStringLiteral(", ")) + QStringLiteral(") VALUES (")
            + placeholders.join(QStringLiteral(", ")) + QStringLiteral(")");
        SqliteStatement insert = db.prepare(sql);
        for (std::size_t i = 0; i < values.size(); ++i)
            sqlite_row::bind(insert, int(i) + 1, *values[i]);
        try {
            insert.step();
        } catch (const SqliteError &error) {
            // A row that no longer fits (its session was lost, a check
            // fails) is left out; anything else ends the restore.
            if (!error.isConstraint())
                throw;
        }
    }
}

void rearmOutboxRow(Json &row)
{
    row["state"] = "pending";
    row["next_retry_monotonic_ms"] = 0;
    row["lease_owner"] = "";
    row["lease_boot_id"] = "";
    row["lease_deadline_monotonic_ms"] = 0;
    row["last_error"] = "";
}

} // namespace

AccountDatabaseCorruption::AccountDatabaseCorruption(const QString &reason, AccountDatabaseSalvage salvage)
    : AppError(QStringLiteral("Local database is corrupt: ") + reason)
    , m_reason(reason)
    , m_salvage(std::move(salvage))
{
}

QStringList copyBundleFiles(const QString &path, const QString &folder, const QString &name,
                            const std::function<void(const QString &)> &afterEachCopy)
{
    QStringList copied;
    for (const QString &suffix : kBundledSuffixes) {
        const QString source = path + suffix;
        if (!QFileInfo::exists(source))
            continue;
        const QString target = QDir(folder).filePath(name + suffix);
        const FileDigest read = copyDurably(source, target);
        if (afterEachCopy)
            afterEachCopy(target);
        // The copy is read back from disk: a copy that differs in a single
        // byte is no backup, whatever its length.
        if (digestOf(target) != read || QFileInfo(source).size() != read.size)
            verificationFailed();
        copied.append(name + suffix);
    }
    if (copied.isEmpty() || copied.first() != name)
        throw AccountLocalDatabaseRecoveryException(QStringLiteral("database file could not be preserved"));
    return copied;
}

AccountDatabaseInspection inspectExistingDatabase(SqliteConnectionPool &connections, const QString &path,
                                                  int supportedVersion, const SchemaProblem &schemaProblem)
{
    std::shared_ptr<SqliteDatabase> connection;
    try {
        connection = connections.openOwn(path, SqliteDatabase::OpenMode::readOnly);
        int version = 0;
        {
            SqliteStatement pragma = connection->prepare("PRAGMA user_version");
            if (pragma.step())
                version = int(sync_payload::asInt(sqlite_row::columnValue(pragma, 0)));
        }
        if (version > supportedVersion)
            throw AccountLocalDatabaseDowngradeException(version, supportedVersion);

        QStringList results;
        {
            SqliteStatement check = connection->prepare("PRAGMA quick_check");
            while (check.step()) {
                for (int column = 0; column < check.columnCount(); ++column)
                    results.append(check.columnText(column).trimmed().toLower());
            }
        }
        if (results.size() == 1 && results.first() == QStringLiteral("ok")) {
            // A file that claims the current version but lacks part of its
            // schema would open and then fail every query that needs it.
            if (version == supportedVersion && schemaProblem) {
                const QString problem = schemaProblem(*connection);
                if (!problem.isEmpty())
                    throw AccountDatabaseCorruption(problem, readSalvage(*connection));
            }
            return AccountDatabaseInspection{version};
        }
        const QString reason =
            results.isEmpty() ? QStringLiteral("quick_check returned no result") : results.join(QStringLiteral("; "));
        throw AccountDatabaseCorruption(reason, readSalvage(*connection));
    } catch (const AccountLocalDatabaseDowngradeException &) {
        throw;
    } catch (const AccountDatabaseCorruption &) {
        throw;
    } catch (const std::exception &error) {
        if (!looksLikeSQLiteCorruption(error))
            throw;
        AccountDatabaseSalvage salvage =
            connection ? readSalvage(*connection) : salvageDamagedFile(connections, path);
        throw AccountDatabaseCorruption(errorMessage(error), std::move(salvage));
    }
}

bool looksLikeSQLiteCorruption(const std::exception &error)
{
    if (const auto *sqlite = dynamic_cast<const SqliteError *>(&error); sqlite && sqlite->isCorrupt())
        return true;
    const QString text = errorMessage(error).toLower();
    for (const char *marker : {"database disk image is malformed", "file is not a database", "sqlite_corrupt",
                               "sqlite_notadb", "database corruption", "database malformed"}) {
        if (text.contains(QLatin1String(marker)))
            return true;
    }
    return false;
}

QCoro::Task<QString> copyDatabaseBundle(QString path, QString category, Json extra, Clock &clock)
{
    const QFileInfo database(path);
    const QString name = database.fileName();
    const QString recovery = QDir(database.absolutePath()).filePath(QStringLiteral("recovery"));
    const QString folder = freshBundleFolder(recovery, category + QLatin1Char('-') + bundleStamp(clock.nowUtc()));
    makeBundleFolder(folder);

    std::function<QStringList()> copy = [path, folder, name] { return copyBundleFiles(path, folder, name); };
    const QStringList copied = co_await runOnWorkerThread<QStringList>(std::move(copy));

    Json manifest = Json::object();
    manifest["format"] = 1;
    manifest["category"] = json::fromString(category);
    manifest["created_at"] = json::fromString(clock.nowUtc().toIso8601());
    manifest["database_file"] = json::fromString(name);
    manifest["copied_files"] = json::fromStringList(copied);
    if (extra.is_object()) {
        for (auto it = extra.begin(); it != extra.end(); ++it)
            manifest[it.key()] = it.value();
    }
    const std::string text = manifest.dump(2, ' ', false, Json::error_handler_t::replace);
    atomic_file::write(QDir(folder).filePath(QStringLiteral("manifest.json")), QByteArray::fromStdString(text));
    co_return folder;
}

QString replacementPath(const QString &path)
{
    return path + QStringLiteral("-recovering");
}

void removeDatabaseFiles(const QString &path)
{
    removeCompanions(path);
    removeFile(path);
}

QCoro::Task<QString> quarantineCorruptDatabase(QString path, QString reason, AccountDatabaseSalvage salvage,
                                               QString replacement, Clock &clock)
{
    Json extra = Json::object();
    extra["reason"] = json::fromString(reason);
    extra["salvaged_sessions"] = salvage.sessions.size();
    extra["salvaged_messages"] = salvage.messages.size();
    extra["salvaged_attachments"] = salvage.attachments.size();
    extra["salvaged_drafts"] = salvage.drafts.size();
    extra["salvaged_outbox"] = salvage.outbox.size();
    const QString category = QString::fromLatin1(kCorruptCategory);
    const QString folder = co_await copyDatabaseBundle(path, category, std::move(extra), clock);
    // Only now that the copy is verified may the file go. A journal beside
    // the replacement would mean that its last write never finished.
    if (QFileInfo::exists(replacement + QStringLiteral("-journal")))
        throw AccountLocalDatabaseRecoveryException(QStringLiteral("the replacement database is incomplete"));
    // From this rename on the replacement holds the account's data: an open
    // that finds it finishes the switch instead of salvaging the damaged
    // file again, which without its log would have lost what the log held.
    moveFile(replacement, recoveredPath(path));
    finishInterruptedRecovery(path);
    co_return folder;
}

QString recoveredPath(const QString &path)
{
    return path + QStringLiteral("-recovered");
}

bool finishInterruptedRecovery(const QString &path)
{
    const QString recovered = recoveredPath(path);
    if (!QFileInfo::exists(recovered))
        return false;
    // The damaged file's log and journal go first: left beside the
    // replacement, SQLite would play them into it.
    removeCompanions(path);
    moveFile(recovered, path);
    return true;
}

void rollBackLeftoverJournal(SqliteConnectionPool &connections, const QString &path)
{
    if (!QFileInfo::exists(path + QStringLiteral("-journal")))
        return;
    try {
        // The open reads the schema, and SQLite plays a hot journal back
        // before the first read of a connection that may write.
        connections.openOwn(path, SqliteDatabase::OpenMode::readWrite);
    } catch (const SqliteError &error) {
        if (!error.isCorrupt())
            throw;
    }
}

AccountDatabaseSalvage readSalvage(SqliteDatabase &db)
{
    AccountDatabaseSalvage salvage;
    std::vector<Json> *targets[] = {&salvage.sessions, &salvage.messages, &salvage.attachments, &salvage.drafts,
                                    &salvage.outbox};
    for (std::size_t i = 0; i < kSalvagedTables.size(); ++i)
        *targets[i] = salvageTable(db, kSalvagedTables[i]);
    return salvage;
}

void restoreSalvagedLocalState(SqliteDatabase &db, const AccountDatabaseSalvage &salvage, qint64 nowMillis)
{
    // Bare session rows first, so that salvaged messages and outbox rows
    // find the session their foreign keys name.
    QStringList sessionIds;
    for (const std::vector<Json> *rows : {&salvage.sessions, &salvage.outbox}) {
        for (const Json &row : *rows) {
            const QString id = json::textForm(row, "session_id");
            if (!id.isEmpty() && !sessionIds.contains(id))
                sessionIds.append(id);
        }
    }
    SqliteStatement bare =
        db.prepare("INSERT OR IGNORE INTO sessions (session_id, revision, deleted, updated_at) VALUES (?, 0, 0, ?)");
    for (const QString &id : sessionIds) {
        bare.reset();
        bare.bind(1, id).bind(2, nowMillis).step();
    }

    restoreTable(db, QStringLiteral("sessions"), salvage.sessions, {});
    restoreTable(db, QStringLiteral("messages"), salvage.messages, {});
    restoreTable(db, QStringLiteral("attachments"), salvage.attachments, {});
    restoreTable(db, QStringLiteral("drafts"), salvage.drafts, {});
    restoreTable(db, QStringLiteral("reliable_outbox"), salvage.outbox, rearmOutboxRow);
}

QString bundleStamp(const DateTime &time)
{
    const QString iso = time.toUtc().toIso8601();
    QString digits;
    for (const QChar c : iso) {
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            digits.append(c);
    }
    return digits;
}

} // namespace account_database_recovery
