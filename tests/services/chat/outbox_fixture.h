#pragma once

#include "core/memory_credential_store.h"
#include "core/virtual_clock.h"
#include "services/chat/reliable_outbox_store.h"
#include "services/desktop/local_cache_cipher.h"

#include "support/temp_dir.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <memory>
#include <optional>

// The reliable outbox's file under a temporary application-support folder,
// sealed by a cipher over in-memory credentials, on a virtual clock.
class OutboxFixture {
public:
    static constexpr const char *kAccount = "Person@Example.com";
    static constexpr const char *kServer = "https://cloud.example/";

    OutboxFixture();
    virtual ~OutboxFixture();

    QString databasePath() const { return ReliableOutboxStore::defaultDatabasePath(dir.path()); }
    static ReliableOutboxStore::Cipher cipherOf(LocalCacheCipher &cipher);
    // A store on the fixture's file, sealing with the given cipher (the
    // fixture's own when none).
    std::unique_ptr<ReliableOutboxStore> makeStore(LocalCacheCipher *sealWith = nullptr);

    // One row as it is in the file, read over a connection of the test's own.
    struct Row {
        QString eventId;
        QString ownerHash;
        QString serverUrl;
        QString kind;
        QString sessionId;
        QString payload;
        QString payloadHash;
        QString stagedPath;
        QString fileName;
        qint64 byteSize = 0;
        QString fileSha256;
        QString state;
        qint64 attemptCount = 0;
        qint64 nextAttemptAt = 0;
        qint64 createdAt = 0;
        qint64 updatedAt = 0;
        QString lastError;

        friend bool operator==(const Row &, const Row &) = default;
    };
    QList<Row> rows() const;
    std::optional<Row> row(const QString &eventId) const;
    qint64 nowMs() const { return clock.now().millisecondsSinceEpoch(); }

    TempDir dir;
    VirtualClock clock;
    MemoryCredentialStore credentials;
    LocalCacheCipher cipher{credentials};
};
