/*
 * Gives outbox tests stores on a temporary database and an independent view of what those stores
 * wrote. Each store is built from the fixture's path, clock and a cipher, while rows are read back
 * over a separate SQLite connection, so assertions see the file itself and payloads come back
 * still sealed.
 */
#include "outbox_fixture.h"

#include "core/sqlite_database.h"

OutboxFixture::OutboxFixture() = default;
OutboxFixture::~OutboxFixture() = default;

ReliableOutboxStore::Cipher OutboxFixture::cipherOf(LocalCacheCipher &cipher)
{
    return {cipher.encryptor(), cipher.decryptor()};
}

std::unique_ptr<ReliableOutboxStore> OutboxFixture::makeStore(LocalCacheCipher *sealWith)
{
    return std::make_unique<ReliableOutboxStore>(databasePath(), cipherOf(sealWith ? *sealWith : cipher), clock);
}

QList<OutboxFixture::Row> OutboxFixture::rows() const
{
    SqliteDatabase db(databasePath());
    // A store may have the same file open, so a read that meets a lock waits up to five seconds
    // before giving up.
    db.busyTimeout(std::chrono::seconds(5));
    SqliteStatement select = db.prepare(
        "SELECT event_id, owner_hash, server_url, kind, session_id, payload, payload_hash, staged_path, file_name,"
        " byte_size, file_sha256, state, attempt_count, next_attempt_at, created_at, updated_at, last_error"
        " FROM reliable_outbox ORDER BY created_at, event_id");
    QList<Row> rows;
    while (select.step()) {
        // Row is filled by position, so the SELECT's column order must match the field order in
        // the header.
        rows.append({select.columnText(0), select.columnText(1), select.columnText(2), select.columnText(3),
                     select.columnText(4), select.columnText(5), select.columnText(6), select.columnText(7),
                     select.columnText(8), select.columnInt64(9), select.columnText(10), select.columnText(11),
                     select.columnInt64(12), select.columnInt64(13), select.columnInt64(14), select.columnInt64(15),
                     select.columnText(16)});
    }
    return rows;
}

std::optional<OutboxFixture::Row> OutboxFixture::row(const QString &eventId) const
{
    for (const Row &row : rows()) {
        if (row.eventId == eventId)
            return row;
    }
    return std::nullopt;
}
