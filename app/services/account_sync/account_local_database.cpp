#include "services/account_sync/account_local_database.h"

#include "core/clock.h"
#include "core/errors.h"
#include "core/folders.h"
#include "core/sha256.h"
#include "core/sqlite_connection_pool.h"
#include "core/sqlite_database.h"
#include "core/sqlite_row.h"
#include "services/account_sync/account_database_recovery.h"
#include "services/account_sync/account_local_database_errors.h"
#include "services/desktop/runtime_paths.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>

#include <nlohmann/json.hpp>

using namespace account_database_recovery;

namespace {

ArgumentError namedArgumentError(const QString &name, const char *message)
{
    return ArgumentError(name + QStringLiteral(": ") + QString::fromLatin1(message));
}

// What the open of one file needs, by value: the open may still run in the
// file's queue after the instance that asked for it is gone.
struct FileOpen {
    QString path;
    QString accountId;
    bool singleInstance = true;
    SqliteConnectionPool *connections = nullptr;
    Clock *clock = nullptr;
};

void writeOpenRows(SqliteDatabase &db, const QString &accountId, qint64 now)
{
    SqliteTransaction transaction(db, SqliteTransaction::Mode::immediate);
    db.prepare("INSERT OR REPLACE INTO local_meta (key, value, schema_version, migration_state, encryption_key_id, "
               "updated_at) VALUES ('account', '', ?, 'ready', '', ?)")
        .bind(1, AccountLocalDatabase::kSchemaVersion)
        .bind(2, now)
        .step();
    db.prepare("INSERT OR IGNORE INTO sync_state (account_id, opaque_token, last_applied_seq, snapshot_id, "
               "snapshot_state, protocol_version, schema_version, updated_at) VALUES (?, '', 0, '', 'none', 1, 1, ?)")
        .bind(1, accountId)
        .bind(2, now)
        .step();
    transaction.commit();
}

void restoreAndRequireSnapshot(SqliteDatabase &db, const AccountDatabaseSalvage &salvage, const QString &accountId,
                               qint64 now)
{
    SqliteTransaction transaction(db, SqliteTransaction::Mode::immediate);
    restoreSalvagedLocalState(db, salvage, now);
    // Everything but the salvaged local state comes again from the cloud.
    db.prepare("UPDATE sync_state SET opaque_token = '', last_applied_seq = 0, snapshot_id = '', "
               "snapshot_state = 'required', updated_at = ? WHERE account_id = ?")
        .bind(1, now)
        .bind(2, accountId)
        .step();
    transaction.commit();
}

// Brings a file of an older version (or a new one) to the current schema in
// one exclusive transaction.
void bringSchemaUpToDate(SqliteDatabase &db)
{
    if (db.userVersion() == AccountLocalDatabase::kSchemaVersion)
        return;
    SqliteTransaction transaction(db, SqliteTransaction::Mode::exclusive);
    // Read again under the lock: another connection may have upgraded the
    // file meanwhile.
    const int version = db.userVersion();
    if (version > AccountLocalDatabase::kSchemaVersion)
        throw AccountLocalDatabaseDowngradeException(version, AccountLocalDatabase::kSchemaVersion);
    if (version != AccountLocalDatabase::kSchemaVersion) {
        AccountLocalDatabase::upgradeSchema(db, version);
        db.setUserVersion(AccountLocalDatabase::kSchemaVersion);
    }
    transaction.commit();
}

// The fresh file that takes the place of a damaged one, finished before the
// damaged file goes: the schema, the rows of every open and the salvage. It
// stays in rollback-journal mode, so that all of it is in the one file that
// is moved into place; the open that follows switches it to WAL.
void writeReplacement(const FileOpen &request, const QString &path, const AccountDatabaseSalvage &salvage,
                      qint64 now)
{
    const std::shared_ptr<SqliteDatabase> connection = request.connections->openOwn(path);
    SqliteDatabase &db = *connection;
    db.enableForeignKeys();
    db.setSynchronousFull();
    bringSchemaUpToDate(db);
    writeOpenRows(db, request.accountId, now);
    restoreAndRequireSnapshot(db, salvage, request.accountId, now);
}

QCoro::Task<std::shared_ptr<SqliteDatabase>> openAccountFile(FileOpen request)
{
    // What a process that died half-way through an earlier open left: a
    // finished replacement of a damaged file is moved into place, one that
    // was still being built is thrown away, and a journal of an interrupted
    // commit is played back, each before anything else reads the file.
    finishInterruptedRecovery(request.path);
    removeDatabaseFiles(replacementPath(request.path));
    if (QFileInfo::exists(request.path)) {
        rollBackLeftoverJournal(*request.connections, request.path);
        // The inspection's verdict is taken out of the catch first: a
        // coroutine cannot await inside a handler.
        std::optional<AccountDatabaseCorruption> corruption;
        int foundVersion = 0;
        try {
            foundVersion = inspectExistingDatabase(*request.connections, request.path,
                                                   AccountLocalDatabase::kSchemaVersion,
                                                   AccountLocalDatabase::schemaProblem)
                               .userVersion;
        } catch (const AccountDatabaseCorruption &found) {
            corruption = found;
        }
        if (corruption) {
            // The salvage goes into its new file before the damaged one is
            // given up, so that an open that fails or a process that dies
            // half-way leaves the damaged file for the next open to recover,
            // never a fresh file without the user's unsent messages.
            const QString replacement = replacementPath(request.path);
            const QString reason = corruption->reason();
            const AccountDatabaseSalvage salvage = corruption->salvage();
            writeReplacement(request, replacement, salvage, request.clock->now().millisecondsSinceEpoch());
            co_await quarantineCorruptDatabase(request.path, reason, salvage, replacement, *request.clock);
        } else if (foundVersion >= 1 && foundVersion < AccountLocalDatabase::kSchemaVersion) {
            Json extra = Json::object();
            extra["from_schema"] = foundVersion;
            extra["to_schema"] = AccountLocalDatabase::kSchemaVersion;
            const QString category = QString::fromLatin1(kMigrationCategory);
            co_await copyDatabaseBundle(request.path, category, std::move(extra), *request.clock);
        }
    }

    std::shared_ptr<SqliteDatabase> connection = request.singleInstance
        ? request.connections->openShared(request.path)
        : request.connections->openOwn(request.path);
    SqliteDatabase &db = *connection;
    db.enableForeignKeys();
    db.setJournalModeWal();
    db.setSynchronousFull();
    bringSchemaUpToDate(db);
    writeOpenRows(db, request.accountId, request.clock->now().millisecondsSinceEpoch());
    co_return connection;
}

} // namespace

AccountLocalDatabase::AccountLocalDatabase(const QString &accountId, SqliteConnectionPool &connections, Clock &clock,
                                           Options options)
    : m_accountId(accountId.trimmed().toLower())
    , m_connections(connections)
    , m_clock(clock)
    , m_protectText(options.protectText ? std::move(options.protectText) : ProtectText(identityProtectText))
    , m_revealText(options.revealText ? std::move(options.revealText) : RevealText(identityRevealText))
    , m_singleInstance(options.singleInstance)
    , m_applicationSupportRoot(std::move(options.applicationSupportRoot))
{
    if (m_accountId.isEmpty())
        throw namedArgumentError(QStringLiteral("accountId"), "must not be empty");
}

AccountLocalDatabase::~AccountLocalDatabase() = default;

QCoro::Task<QString> AccountLocalDatabase::identityProtectText(QString text)
{
    co_return text;
}

QCoro::Task<std::optional<QString>> AccountLocalDatabase::identityRevealText(QString text)
{
    co_return text;
}

// --- location ---

QString AccountLocalDatabase::accountHash(const QString &accountId)
{
    const QString normalized = accountId.trimmed().toLower();
    if (normalized.isEmpty())
        return {};
    return sha256Hex(normalized.toUtf8());
}

QString AccountLocalDatabase::databaseFileName(const QString &accountId)
{
    const QString hash = accountHash(accountId);
    if (hash.isEmpty())
        throw namedArgumentError(QStringLiteral("accountId"), "must not be empty");
    return QStringLiteral("tovira_local_v2_") + hash + QStringLiteral(".db");
}

QString AccountLocalDatabase::databasePathIn(const QString &applicationSupportRoot, const QString &accountId)
{
    return QDir::cleanPath(QDir(applicationSupportRoot).filePath(QStringLiteral("Tovira/accounts/")
                                                                   + databaseFileName(accountId)));
}

QString AccountLocalDatabase::defaultDatabasePath(const QString &accountId)
{
    return databasePathIn(RuntimePaths::applicationSupportDir(), accountId);
}

QString AccountLocalDatabase::databasePath() const
{
    return m_applicationSupportRoot.isEmpty() ? defaultDatabasePath(m_accountId)
                                              : databasePathIn(m_applicationSupportRoot, m_accountId);
}

QString AccountLocalDatabase::dataFolder() const
{
    return m_applicationSupportRoot.isEmpty() ? RuntimePaths::dataDir()
                                              : RuntimePaths::dataDirIn(m_applicationSupportRoot);
}

// --- opening ---

QCoro::Task<void> AccountLocalDatabase::open()
{
    if (m_connection)
        co_return;
    const LifetimeToken token = m_lifetime.token();
    auto start = [this] { return openDatabase(); };
    co_await m_openFlight.run(start);
    ensureAlive(token);
}

QCoro::Task<void> AccountLocalDatabase::openDatabase()
{
    const LifetimeToken token = m_lifetime.token();
    const FileOpen request{databasePath(), m_accountId, m_singleInstance, &m_connections, &m_clock};
    makeFolder(QFileInfo(request.path).absolutePath());
    // One open, inspection or bundle of a file at a time in this process.
    auto inTurn = [request] { return openAccountFile(request); };
    std::shared_ptr<SqliteDatabase> connection = co_await m_connections.serialized(request.path, inTurn);
    ensureAlive(token);
    m_connection = std::move(connection);
}

QCoro::Task<void> AccountLocalDatabase::close()
{
    if (m_openFlight.isRunning()) {
        const LifetimeToken token = m_lifetime.token();
        co_await open();
        ensureAlive(token);
    }
    m_connection.reset();
}

QCoro::Task<std::shared_ptr<SqliteDatabase>> AccountLocalDatabase::db()
{
    const LifetimeToken token = m_lifetime.token();
    // A close between the open and this resumption would leave no
    // connection; the next round opens again.
    while (!m_connection) {
        co_await open();
        ensureAlive(token);
    }
    // A copy: QCoro's promise moves from any non-const lvalue handed to
    // co_return, which would take the member's connection away.
    std::shared_ptr<SqliteDatabase> connection = m_connection;
    co_return connection;
}

void AccountLocalDatabase::ensureAlive(const LifetimeToken &token)
{
    if (!token)
        throw StateError(QStringLiteral("The account database was disposed"));
}

qint64 AccountLocalDatabase::nowMillis() const
{
    return m_clock.now().millisecondsSinceEpoch();
}

// --- the sync cursor ---

Json AccountLocalDatabase::readSyncState(SqliteDatabase &db, const QString &accountId)
{
    SqliteStatement select = db.prepare("SELECT * FROM sync_state WHERE account_id = ? LIMIT 1");
    select.bind(1, accountId);
    if (select.step())
        return sqlite_row::read(select);
    Json defaults = Json::object();
    defaults["account_id"] = json::fromString(accountId);
    defaults["opaque_token"] = "";
    defaults["last_applied_seq"] = 0;
    defaults["target_account_seq"] = 0;
    defaults["background_state"] = "idle";
    defaults["background_error_code"] = "";
    defaults["background_updated_at"] = 0;
    defaults["snapshot_id"] = "";
    defaults["snapshot_state"] = "none";
    defaults["protocol_version"] = 1;
    defaults["schema_version"] = 1;
    defaults["updated_at"] = 0;
    return defaults;
}

QCoro::Task<Json> AccountLocalDatabase::syncState()
{
    const LifetimeToken token = m_lifetime.token();
    const std::shared_ptr<SqliteDatabase> connection = co_await db();
    ensureAlive(token);
    co_return readSyncState(*connection, m_accountId);
}

// --- shared rules ---

QString AccountLocalDatabase::required(const QString &value, const QString &name)
{
    const QString trimmed = value.trimmed();
    if (trimmed.isEmpty())
        throw namedArgumentError(name, "must not be empty");
    return trimmed;
}

QString AccountLocalDatabase::requiredSha256(const QString &value, const QString &name)
{
    static const QRegularExpression lowercaseSha256(QStringLiteral("^[0-9a-f]{64}$"));
    const QString trimmed = value.trimmed();
    if (!lowercaseSha256.match(trimmed).hasMatch())
        throw namedArgumentError(name, "must be a lowercase SHA-256");
    return trimmed;
}
