/*
 * Keeps outgoing commands and files in an SQLite table so that they outlive the process. enqueue
 * inserts a row as pending, dueJobs reads the due ones, markSending claims one, and the attempt
 * ends in removeCommitted, scheduleRetry or markPermanentFailure. Operations reach the file
 * through open() or database(), so the first one after construction or close() also puts rows left
 * in sending back to pending. Payloads are encrypted before the write transaction and decrypted
 * after the select has ended, so that no statement or lock is held across a wait.
 */
#include "services/chat/reliable_outbox_store.h"

#include "core/clock.h"
#include "core/errors.h"
#include "core/folders.h"
#include "core/json.h"
#include "core/sha256.h"
#include "core/sqlite_database.h"
#include "core/text.h"
#include "services/desktop/runtime_paths.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>

#include <nlohmann/json.hpp>

#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr qsizetype kMaxOutboxErrorLength = 1000;
constexpr qsizetype kMaxStagedExtension = 16;
// A batch may hold more jobs than the sender has slots for; those it does not start keep their
// pending state and come back in a later batch.
constexpr int kDueBatch = 20;
constexpr std::chrono::milliseconds kOutboxBusyTimeout = 5s;

const QString kOutboxCannotDecrypt = QStringLiteral("local outbox payload cannot be decrypted");

// The kind and state names in the CHECK clauses must stay equal to reliableOutboxKindName and to
// the literals in the statements below, or SQLite refuses the write. The index begins with the
// three columns dueJobs compares for equality, followed by next_attempt_at for its range, so that
// a lookup need not scan the jobs of other accounts.
void createOutboxTables(SqliteDatabase &db)
{
    db.exec("CREATE TABLE reliable_outbox ("
            " event_id TEXT PRIMARY KEY,"
            " owner_hash TEXT NOT NULL,"
            " server_url TEXT NOT NULL,"
            " kind TEXT NOT NULL CHECK (kind IN ('command', 'file')),"
            " session_id TEXT NOT NULL,"
            " payload TEXT NOT NULL,"
            " payload_hash TEXT NOT NULL,"
            " staged_path TEXT NOT NULL DEFAULT '',"
            " file_name TEXT NOT NULL DEFAULT '',"
            " byte_size INTEGER NOT NULL DEFAULT 0 CHECK (byte_size >= 0),"
            " file_sha256 TEXT NOT NULL DEFAULT '',"
            " sender TEXT NOT NULL DEFAULT 'mobile',"
            " caption TEXT NOT NULL DEFAULT '',"
            " has_image INTEGER NOT NULL DEFAULT 0 CHECK (has_image IN (0, 1)),"
            " state TEXT NOT NULL DEFAULT 'pending'"
            "  CHECK (state IN ('pending', 'sending', 'permanent_failure')),"
            " attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (attempt_count >= 0),"
            " next_attempt_at INTEGER NOT NULL DEFAULT 0,"
            " created_at INTEGER NOT NULL,"
            " updated_at INTEGER NOT NULL,"
            " last_error TEXT NOT NULL DEFAULT '');"
            "CREATE INDEX reliable_outbox_due"
            " ON reliable_outbox (owner_hash, server_url, state, next_attempt_at, created_at);"
            // Kept in the file's schema for the message sync of the cloud
            // client; nothing here reads or writes it.
            "CREATE TABLE message_sync_cursors ("
            " owner_hash TEXT NOT NULL,"
            " server_url TEXT NOT NULL,"
            " session_id TEXT NOT NULL,"
            " received_through INTEGER NOT NULL DEFAULT 0 CHECK (received_through >= 0),"
            " updated_at INTEGER NOT NULL,"
            " PRIMARY KEY (owner_hash, server_url, session_id))");
}

StateError outboxStoreGone()
{
    return StateError(QStringLiteral("The reliable outbox store was destroyed"));
}

bool isAsciiAlphanumeric(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9');
}

} // namespace

// What enqueue needs besides the account, payload and identity. Both callers fill it by position,
// and the last three fields are all strings, so a changed field order would compile and store
// values in the wrong columns.
struct ReliableOutboxStore::Row {
    QString eventId;
    ReliableOutboxKind kind = ReliableOutboxKind::command;
    QString serverUrl;
    QString sessionId;
    qint64 byteSize = 0;
    QString fileName;
    QString fileSha256;
    QString stagedPath;
};

QString reliableOutboxKindName(ReliableOutboxKind kind)
{
    return kind == ReliableOutboxKind::file ? QStringLiteral("file") : QStringLiteral("command");
}

ReliableOutboxStore::ReliableOutboxStore(QString databasePath, Cipher cipher, Clock &clock)
    : m_databasePath(QDir::cleanPath(QFileInfo(databasePath).absoluteFilePath()))
    , m_cipher(std::move(cipher))
    , m_clock(clock)
{
}

ReliableOutboxStore::~ReliableOutboxStore() = default;

QString ReliableOutboxStore::defaultDatabasePath(const QString &applicationSupportRoot)
{
    return QDir(RuntimePaths::dataDirIn(applicationSupportRoot))
        .absoluteFilePath(QStringLiteral("reliable_delivery/outbox.db"));
}

QString ReliableOutboxStore::ownerHash(const QString &accountId)
{
    // " ABC " and "abc" give the same hash, so a differently typed id still finds its jobs. A
    // blank id gives no hash, which enqueue turns into an error.
    const QString normalized = accountId.trimmed().toLower();
    return normalized.isEmpty() ? QString() : sha256Hex(normalized.toUtf8());
}

QString ReliableOutboxStore::normalizedServerUrl(const QString &serverUrl)
{
    QString url = serverUrl.trimmed();
    // Both enqueue and dueJobs pass through here; without it a trailing slash would make the query
    // miss the jobs stored under the same server.
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    return url;
}

QString ReliableOutboxStore::boundedError(const QString &error)
{
    return boundedText(error, kMaxOutboxErrorLength);
}

qint64 ReliableOutboxStore::nowMs() const
{
    return m_clock.now().millisecondsSinceEpoch();
}

void ReliableOutboxStore::open()
{
    if (m_database)
        return;
    // A failed open keeps nothing, so the next operation tries again.
    std::unique_ptr<SqliteDatabase> database =
        SqliteDatabase::openDurable(m_databasePath, kOutboxBusyTimeout, {{1, createOutboxTables}});
    // Whatever was being delivered when the process ended goes out again at
    // once, under the same id, so that the cloud can tell the repetition.
    database->prepare("UPDATE reliable_outbox SET state = 'pending', next_attempt_at = 0, updated_at = ?"
                      " WHERE state = 'sending'")
        .bind(1, nowMs())
        .step();
    // Kept once the reset above has succeeded, and before the sweep, which reads m_database
    // directly.
    m_database = std::move(database);
    if (!m_stagedFilesSwept) {
        m_stagedFilesSwept = true;
        removeStagedFilesNoRowOwns();
    }
}

QString ReliableOutboxStore::stagedFilesFolder() const
{
    return QFileInfo(m_databasePath).absolutePath() + QStringLiteral("/files");
}

void ReliableOutboxStore::removeStagedFilesNoRowOwns()
{
    const QDir folder(stagedFilesFolder());
    if (!folder.exists())
        return;
    // By name: a row whose path names another folder (the data folder was
    // moved) keeps a file of its name rather than losing one it may need.
    QSet<QString> owned;
    SqliteStatement select = m_database->prepare("SELECT staged_path FROM reliable_outbox WHERE staged_path != ''");
    while (select.step())
        owned.insert(QFileInfo(select.columnText(0)).fileName());
    // Hidden and system files are listed too, as QDir leaves them out unless asked. Unfinished
    // copies have no row naming them and are deleted with the rest; subfolders stay.
    const QFileInfoList entries = folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo &entry : entries) {
        // One that cannot be deleted now is tried again at the next start.
        if (!owned.contains(entry.fileName()))
            QFile::remove(entry.absoluteFilePath());
    }
}

void ReliableOutboxStore::close()
{
    // The next open() returns sending rows to pending, so closing during a delivery would let the
    // same job go out a second time.
    m_database.reset();
}

SqliteDatabase &ReliableOutboxStore::database()
{
    open();
    return *m_database;
}

QCoro::Task<void> ReliableOutboxStore::enqueueCommand(QString accountId, QString commandName, QString eventId,
                                                      QString paramsText, QString serverUrl, QString sessionId)
{
    Json payload = Json::object();
    payload["command"] = json::fromString(commandName);
    payload["params"] = json::fromString(paramsText);
    // The same text serves as payload and as identity, so a repeated id must carry the same
    // command and parameters; the session is compared separately in enqueue.
    const QString text = json::dumpText(payload);
    Row row{eventId, ReliableOutboxKind::command, serverUrl, sessionId, 0, {}, {}, {}};
    co_await enqueue(std::move(row), std::move(accountId), text, text);
}

QCoro::Task<void> ReliableOutboxStore::enqueueFile(QString accountId, qint64 byteSize, QString eventId,
                                                   QString fileName, QString fileSha256, QString serverUrl,
                                                   QString sessionId, QString stagedPath)
{
    // The identity of a file covers its content digest and length but not the staged path. The
    // last three members repeat the fixed sender, caption and has_image values of the insert in
    // enqueue.
    Json identity = Json::object();
    identity["session_id"] = json::fromString(sessionId);
    identity["file_name"] = json::fromString(fileName);
    identity["byte_size"] = byteSize;
    identity["sha256"] = json::fromString(fileSha256);
    identity["caption"] = "";
    identity["sender"] = "mobile";
    identity["has_image"] = false;
    Row row{eventId, ReliableOutboxKind::file, serverUrl, sessionId, byteSize, fileName, fileSha256, stagedPath};
    co_await enqueue(std::move(row), std::move(accountId), QStringLiteral("{}"), json::dumpText(identity));
}

QCoro::Task<void> ReliableOutboxStore::enqueue(Row row, QString accountId, QString payload, QString identity)
{
    open();
    const QString owner = ownerHash(accountId);
    if (owner.isEmpty())
        throw StateError(QStringLiteral("authenticated account is required"));
    const QString serverUrl = normalizedServerUrl(row.serverUrl);
    // Hashed from the plain text, so that a repeat can be recognised without decrypting the stored
    // payload.
    const QString identityHash = sha256Hex(identity.toUtf8());
    const LifetimeToken alive = m_lifetime.token();
    // A local copy of the function, as the store and its member may be destroyed while the
    // encryption is awaited; the token then tells that no member may be touched.
    const auto encrypt = m_cipher.encrypt;
    const QString sealed = co_await encrypt(payload);
    if (!alive)
        throw outboxStoreGone();

    SqliteDatabase &db = database();
    const qint64 now = nowMs();
    // Immediate mode takes the write lock before the select, so no other connection can insert the
    // same id between the check and the write. No wait happens until the commit.
    SqliteTransaction transaction(db, SqliteTransaction::Mode::immediate);
    std::optional<std::tuple<QString, QString, QString>> stored;
    {
        SqliteStatement select =
            db.prepare("SELECT payload_hash, kind, session_id FROM reliable_outbox WHERE event_id = ?");
        select.bind(1, row.eventId);
        if (select.step())
            stored.emplace(select.columnText(0), select.columnText(1), select.columnText(2));
    }
    if (!stored) {
        // next_attempt_at 0 is earlier than the present, so the job is due at once. The thirteen
        // bound values skip the columns filled by literals, hence created_at and updated_at are 12
        // and 13.
        db.prepare("INSERT INTO reliable_outbox (event_id, owner_hash, server_url, kind, session_id, payload,"
                   " payload_hash, staged_path, file_name, byte_size, file_sha256, sender, caption, has_image,"
                   " state, attempt_count, next_attempt_at, created_at, updated_at, last_error)"
                   " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'mobile', '', 0, 'pending', 0, 0, ?, ?, '')")
            .bind(1, row.eventId)
            .bind(2, owner)
            .bind(3, serverUrl)
            .bind(4, reliableOutboxKindName(row.kind))
            .bind(5, row.sessionId)
            .bind(6, sealed)
            .bind(7, identityHash)
            .bind(8, row.stagedPath)
            .bind(9, row.fileName)
            .bind(10, row.byteSize)
            .bind(11, row.fileSha256)
            .bind(12, now)
            .bind(13, now)
            .step();
    } else if (std::get<0>(*stored) == identityHash && std::get<1>(*stored) == reliableOutboxKindName(row.kind)
               && std::get<2>(*stored) == row.sessionId) {
        // created_at is left alone, so the job keeps its place among the others of its kind.
        db.prepare("UPDATE reliable_outbox SET state = 'pending', next_attempt_at = 0, updated_at = ?,"
                   " last_error = '' WHERE event_id = ?")
            .bind(1, now)
            .bind(2, row.eventId)
            .step();
    } else {
        throw StateError(QStringLiteral("event_id was reused with different payload"));
    }
    transaction.commit();
}

QString ReliableOutboxStore::stagedExtension(const QString &fileName)
{
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return {};
    QString kept;
    // Characters outside the set are skipped and do not end the extension: "a.tar gz" gives
    // ".targz", "report.final.pdf" gives ".pdf" and "name." gives nothing.
    for (const QChar c : QStringView(fileName).mid(dot + 1)) {
        if (isAsciiAlphanumeric(c) && kept.size() < kMaxStagedExtension)
            kept.append(c);
    }
    return kept.isEmpty() ? QString() : QLatin1Char('.') + kept;
}

QString ReliableOutboxStore::createStagedFilePath(const QString &uploadId, const QString &fileName)
{
    // Not needed for the path itself, but the first open sweeps the staged folder. Done here, the
    // sweep is over before the caller writes a copy that no row names yet.
    open();
    if (uploadId.isEmpty())
        throw ArgumentError(QStringLiteral("uploadId is required"));
    QString cleaned = uploadId;
    // "ab/12" with "photo.JPG" becomes "ab_12.JPG": no separator or dot of the id remains, so the
    // result names a file directly in the folder.
    for (QChar &c : cleaned) {
        if (!isAsciiAlphanumeric(c) && c != QLatin1Char('_') && c != QLatin1Char('-'))
            c = QLatin1Char('_');
    }
    const QString folder = stagedFilesFolder();
    makeFolder(folder);
    return folder + QLatin1Char('/') + cleaned + stagedExtension(fileName);
}

QCoro::Task<QList<ReliableOutboxJob>> ReliableOutboxStore::dueJobs(QString accountId, qint64 nowMs, QString serverUrl)
{
    SqliteDatabase &db = database();
    const QString owner = ownerHash(accountId);
    const QString server = normalizedServerUrl(serverUrl);
    // Read with their payloads still sealed.
    QList<ReliableOutboxJob> sealedJobs;
    {
        // The block gives the statement back before the first decrypt is awaited. The CASE gives
        // commands 0 and files 1, so a command queued later still goes ahead of an older file.
        SqliteCachedStatement select = db.cached(
            "SELECT event_id, kind, session_id, payload, staged_path, file_name, byte_size, file_sha256, sender,"
            " caption, attempt_count FROM reliable_outbox"
            " WHERE owner_hash = ? AND server_url = ? AND state = 'pending' AND next_attempt_at <= ?"
            " ORDER BY CASE kind WHEN 'command' THEN 0 ELSE 1 END, created_at ASC LIMIT ?");
        select->bind(1, owner).bind(2, server).bind(3, nowMs).bind(4, kDueBatch);
        while (select->step()) {
            const ReliableOutboxKind kind = select->columnText(1) == QStringLiteral("file")
                ? ReliableOutboxKind::file
                : ReliableOutboxKind::command;
            // Filled by position: the columns must follow the field order of ReliableOutboxJob,
            // where neighbouring strings would swap without a compile error.
            sealedJobs.append({select->columnText(0), kind, select->columnText(2), select->columnText(3),
                               select->columnText(4), select->columnText(5), select->columnInt64(6),
                               select->columnText(7), select->columnText(8), select->columnText(9),
                               select->columnInt64(10)});
        }
    }

    const LifetimeToken alive = m_lifetime.token();
    const auto decrypt = m_cipher.decrypt;
    QList<ReliableOutboxJob> jobs;
    for (ReliableOutboxJob &job : sealedJobs) {
        const QString sealed = job.payload;
        // Decrypted one at a time, so the store may be closed or destroyed between two jobs; the
        // loop therefore works on local copies and checks the token after each wait.
        const std::optional<QString> payload = co_await decrypt(sealed);
        if (!alive)
            throw outboxStoreGone();
        if (!payload) {
            // Only the row as it was read: an enqueue meanwhile may have
            // sealed a fresh payload under the same id.
            database()
                .prepare("UPDATE reliable_outbox SET state = 'permanent_failure', attempt_count = attempt_count + 1,"
                         " updated_at = ?, last_error = ? WHERE event_id = ? AND payload = ?")
                .bind(1, this->nowMs())
                .bind(2, kOutboxCannotDecrypt)
                .bind(3, job.eventId)
                .bind(4, sealed)
                .step();
            continue;
        }
        job.payload = *payload;
        jobs.append(std::move(job));
    }
    co_return jobs;
}

void ReliableOutboxStore::markSending(const QString &eventId)
{
    // The attempt is not counted here but when it fails, so one cut short by the end of the
    // process goes out again under the same number.
    database()
        .cached("UPDATE reliable_outbox SET state = 'sending', updated_at = ? WHERE event_id = ? AND state = 'pending'")
        ->bind(1, nowMs())
        .bind(2, eventId)
        .step();
}

void ReliableOutboxStore::removeCommitted(const QString &eventId)
{
    database().cached("DELETE FROM reliable_outbox WHERE event_id = ?")->bind(1, eventId).step();
}

void ReliableOutboxStore::scheduleRetry(const QString &eventId, const QString &error, qint64 nextAttemptAtMs)
{
    database()
        .cached("UPDATE reliable_outbox SET state = 'pending', attempt_count = attempt_count + 1,"
                " next_attempt_at = ?, updated_at = ?, last_error = ? WHERE event_id = ?")
        ->bind(1, nextAttemptAtMs)
        .bind(2, nowMs())
        .bind(3, boundedError(error))
        .bind(4, eventId)
        .step();
}

void ReliableOutboxStore::markPermanentFailure(const QString &eventId, const QString &error)
{
    // The row stays with its payload and staged path; dueJobs passes over it until enqueue makes
    // the same job pending again.
    database()
        .cached("UPDATE reliable_outbox SET state = 'permanent_failure', attempt_count = attempt_count + 1,"
                " updated_at = ?, last_error = ? WHERE event_id = ?")
        ->bind(1, nowMs())
        .bind(2, boundedError(error))
        .bind(3, eventId)
        .step();
}
