#pragma once

#include "core/json.h"
#include "core/memory_credential_store.h"
#include "core/virtual_clock.h"
#include "services/cloud/api_service.h"
#include "services/desktop/local_cache_cipher.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/execution_host/agent_events/durable_agent_event_store.h"
#include "services/execution_host/agent_events/worker_receipt_service.h"

#include "devcloud/fake_cloud.h"
#include "support/temp_dir.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>

// What the durable agent-event queue is built with in tests: a store file in
// a temporary folder, a cipher over in-memory credentials, a diagnostic log
// of its own, all on a virtual clock.
class AgentEventFixture {
public:
    AgentEventFixture();
    virtual ~AgentEventFixture();

    QString databasePath() const { return dir.filePath(QStringLiteral("agent_events.db")); }
    static DurableAgentEventStore::Cipher cipherOf(LocalCacheCipher &cipher);
    // A store on the fixture's file, sealing with the given cipher (the
    // fixture's own when none).
    std::unique_ptr<DurableAgentEventStore> makeStore(LocalCacheCipher *sealWith = nullptr);

    // One row as it is in the file, read over a connection of the test's own.
    struct Row {
        qint64 queueSeq = 0;
        QString scopeHash;
        QString eventId;
        QString sessionId;
        QString payload;
        QString payloadHash;
        QString state;
        qint64 attemptCount = 0;
        qint64 nextAttemptAt = 0;
        qint64 createdAt = 0;
        qint64 updatedAt = 0;
        QString lastError;
    };
    QList<Row> rows() const;
    std::optional<Row> row(const QString &eventId) const;
    // Runs SQL on the file over the test's own connection.
    void execute(const QString &sql) const;
    // Moves the virtual clock by `step` at a time, running the event loop in
    // between, until the condition holds or `limit` of virtual time passed.
    bool advanceUntil(const std::function<bool()> &condition,
                      std::chrono::milliseconds step = std::chrono::milliseconds(100),
                      std::chrono::milliseconds limit = std::chrono::minutes(1));
    // The diagnostic records with this event name, oldest first.
    QList<Json> diagnostics(const QString &event) const;

    // A small payload {"n": n, "text": "event"}.
    static Json sampleEvent(int n);
    // A finalization as the host stores it for worker "w1" and account "a",
    // with a valid payload hash: completed with "done", or failed with the
    // error detail when one is given.
    static Json storedFinalization(const QString &commandId, qint64 generation, const QString &errorDetail = {},
                                   const QString &leaseToken = QStringLiteral("lease-1"));

    TempDir dir;
    VirtualClock clock;
    MemoryCredentialStore credentials;
    LocalCacheCipher cipher{credentials};
    AgentDiagnosticLogService log;
};

// The fake cloud and an API client on it whose account and token the test
// switches, on the fixture's virtual clock.
class AgentEventCloudFixture : public AgentEventFixture {
public:
    AgentEventCloudFixture();
    ~AgentEventCloudFixture() override;

    // Signs an account in (lower-case id) with its token; "" signs out.
    void signIn(const QString &account, const QString &token);

    FakeCloud cloud;
    QString account = QStringLiteral("a@example.com");
    QString token = QStringLiteral("token-a");
    std::unique_ptr<ApiService> api;
};

// A receipt the fake cloud received on a finalize or result route.
struct PostedReceipt {
    // "finalize" or "result".
    QString kind;
    // The path segment as sent, percent-decoded.
    QString commandId;
    // The path as sent, still percent-encoded.
    QByteArray path;
    QByteArray authorization;
    // X-Kelvra-Worker-ID for a finalization; the worker_id query for a result.
    QString workerId;
    Json body;
    // Everything else about it.
    FakeRequest request;
};

// The worker-receipt side of the fake cloud and of the host: the finalize
// and result routes of both worker kinds, answering each call with the next
// scripted answer (200 {"ok":true} once the script is used up).
class WorkerReceiptFixture : public AgentEventCloudFixture {
public:
    WorkerReceiptFixture();
    ~WorkerReceiptFixture() override;

    // The answers of the next calls of each route, in order.
    void scriptFinalize(QList<FakeResponse> answers);
    void scriptResult(QList<FakeResponse> answers);
    QList<PostedReceipt> posted() const;
    QList<PostedReceipt> posted(const QString &kind) const;
    // Runs the event loop until `count` receipts have arrived in all.
    bool waitForPosted(int count);
    // Runs the event loop until the service holds no receipt still waiting
    // for the cloud's answer: a test that ends once the cloud has a receipt
    // lets its answer commit before the service goes, so that no delivery is
    // left waiting on a client that is gone.
    static bool waitForReceiptsSettled(const WorkerReceiptService &receipts);

    // A receipt service over the fixture's client and store file; its posts
    // carry the client's token.
    std::unique_ptr<WorkerReceiptService> makeReceipts(bool cloudMachine = false);

private:
    struct Script;
    std::shared_ptr<Script> m_script;
};
