#pragma once

#include "core/lifetime.h"
#include "services/desktop/local_cache_cipher.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <memory>

class Clock;
class SqliteDatabase;

enum class ReliableOutboxKind { command, file };

// "command" or "file", as stored.
QString reliableOutboxKindName(ReliableOutboxKind kind);

// A due job as delivery needs it, its payload opened.
struct ReliableOutboxJob {
    QString eventId;
    ReliableOutboxKind kind = ReliableOutboxKind::command;
    QString sessionId;
    QString payload;
    QString stagedPath;
    QString fileName;
    qint64 byteSize = 0;
    QString fileSha256;
    QString sender;
    QString caption;
    // Failed attempts so far.
    qint64 attemptCount = 0;
};

// The reliable outbox's file, outbox.db: every command and file a session
// sends, stored before it is delivered and kept until the cloud has committed
// it or its failure is permanent. Jobs belong to an account (the owner hash)
// and a server; payloads are stored sealed by the local cache cipher, and
// staged copies of files wait in the "files" folder beside the database.
//
// The file opens on the first operation and stays open until close(); any
// operation after close() opens it again. SQLite and file errors reach the
// caller unchanged.
class ReliableOutboxStore {
public:
    struct Cipher {
        LocalCacheCipher::Encryptor encrypt;
        LocalCacheCipher::Decryptor decrypt;
    };

    // The clock gives "now" (epoch milliseconds of its wall time) and must
    // outlive the store.
    ReliableOutboxStore(QString databasePath, Cipher cipher, Clock &clock);
    ~ReliableOutboxStore();
    ReliableOutboxStore(const ReliableOutboxStore &) = delete;
    ReliableOutboxStore &operator=(const ReliableOutboxStore &) = delete;

    // "<root>/Kelvra/reliable_delivery/outbox.db".
    static QString defaultDatabasePath(const QString &applicationSupportRoot);
    // Lower-case hex SHA-256 of the account id trimmed and lower-cased; ""
    // for a blank id.
    static QString ownerHash(const QString &accountId);
    // Trimmed, without trailing "/".
    static QString normalizedServerUrl(const QString &serverUrl);

    const QString &databasePath() const { return m_databasePath; }
    bool isOpen() const { return m_database != nullptr; }

    // Opens the file when it is not open: creates its folder, sets the
    // pragmas, creates the tables of a new file, and returns every job left
    // "sending" by an ended process to pending, due at once. The first open
    // of the store also deletes the staged files that no row owns, which a
    // process that ended while it staged, queued or finished a file left
    // behind; a file that a row names is never touched.
    void open();
    // Closes the file; the next operation opens it again.
    void close();

    // Store a job, or make the same job (same identity, kind and session)
    // pending and due at once again, also after a permanent failure.
    // StateError "authenticated account is required" for a blank account,
    // "event_id was reused with different payload" for the id of another
    // job; nothing is written then.
    QCoro::Task<void> enqueueCommand(QString accountId, QString commandName, QString eventId, QString paramsText,
                                     QString serverUrl, QString sessionId);
    QCoro::Task<void> enqueueFile(QString accountId, qint64 byteSize, QString eventId, QString fileName,
                                  QString fileSha256, QString serverUrl, QString sessionId, QString stagedPath);

    // Where the file of an upload is staged: the "files" folder beside the
    // database (created here) and the upload id, every character outside
    // A–Z, a–z, 0–9, "_" and "-" replaced by "_", with the name's extension.
    // ArgumentError "uploadId is required" for an empty id.
    QString createStagedFilePath(const QString &uploadId, const QString &fileName);
    // The extension a staged copy keeps of a file name: "." and the ASCII
    // letters and digits after the name's last ".", at most 16 of them; ""
    // when none remain. Nothing else of an outside name reaches the path.
    static QString stagedExtension(const QString &fileName);

    // Up to 20 pending jobs of the account and server due at `nowMs`,
    // commands first, then oldest first. A job whose payload cannot be
    // opened becomes a permanent failure and is left out.
    QCoro::Task<QList<ReliableOutboxJob>> dueJobs(QString accountId, qint64 nowMs, QString serverUrl);

    // pending → sending; any other state is left alone.
    void markSending(const QString &eventId);
    void removeCommitted(const QString &eventId);
    // Back to pending, one more attempt counted, due at the given time.
    void scheduleRetry(const QString &eventId, const QString &error, qint64 nextAttemptAtMs);
    void markPermanentFailure(const QString &eventId, const QString &error);

    // Trimmed and cut to 1,000 UTF-16 code units on a code-point boundary.
    static QString boundedError(const QString &error);

private:
    struct Row;
    QCoro::Task<void> enqueue(Row row, QString accountId, QString payload, QString identity);
    SqliteDatabase &database();
    qint64 nowMs() const;
    QString stagedFilesFolder() const;
    // Only at the store's first open: later, a send of this process may be
    // staging a copy whose row is not written yet.
    void removeStagedFilesNoRowOwns();

    QString m_databasePath;
    Cipher m_cipher;
    Clock &m_clock;
    std::unique_ptr<SqliteDatabase> m_database;
    bool m_stagedFilesSwept = false;
    Lifetime m_lifetime;
};
