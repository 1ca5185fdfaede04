#pragma once

#include "core/clock.h"
#include "core/completer.h"
#include "core/json.h"
#include "core/lifetime.h"
#include "services/chat/reliable_outbox_store.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>

class AgentDiagnosticLogService;
class ApiService;

// What the send coordinator uses of the cloud client; the application's is
// ApiService (forApi), tests script their own.
class ReliableSendApi {
public:
    virtual ~ReliableSendApi() = default;

    // The client over its routes. The client must outlive the result.
    static std::unique_ptr<ReliableSendApi> forApi(ApiService &api);

    virtual QString accountCacheId() const = 0;
    // The user token, else the fallback token; blank when signed out.
    virtual QString authToken() const = 0;
    virtual QString baseUrl() const = 0;
    // POST /api/commands; the answer object.
    virtual QCoro::Task<Json> sendCommand(QString sessionId, QString command, QString paramsJson,
                                          QString clientMessageId, qint64 attempt) = 0;
    // The resumable upload of a local file; the last answer object.
    virtual QCoro::Task<Json> uploadFilePath(QString sessionId, QString path, QString fileName, QString sender,
                                             QString caption, QString clientUploadId, QStringList skillIds) = 0;
};

// A command for a session. Exactly one of the callbacks is called, and only
// while this process runs: once the cloud has committed the command (its
// command id, empty when the answer had none, and whether the cloud knew it
// already), or when it fails for good.
struct SendTask {
    // The job's event id, also sent as the command's client message id.
    QString clientMessageId;
    QString sessionId;
    QString commandName;
    QString paramsJson;
    std::function<void(QString commandId, bool deduplicated)> onCommitted = {};
    std::function<void(std::exception_ptr error)> onFailed = {};
};

// A file for a session; the callbacks as for SendTask, success with the
// cloud's answer object. The caption, sender, image flag and skill ids do not
// reach the outbox: a staged file goes out as the sender "mobile".
struct FileSendTask {
    // The job's event id, also sent as the file's client upload id.
    QString uploadId;
    QString sessionId;
    QString fileName;
    QString sourcePath;
    QString caption = {};
    QString sender = {};
    bool isImage = false;
    QStringList skillIds = {};
    std::function<void(Json response)> onSuccess = {};
    std::function<void(std::exception_ptr error)> onFailed = {};
};

// The process-wide parts a client's coordinator is made with; the
// composition roots hold them.
struct ReliableSendServices {
    Clock &clock;
    AgentDiagnosticLogService &diagnostics;
    ReliableOutboxStore::Cipher cipher;
    // ReliableOutboxStore::defaultDatabasePath in the application.
    QString databasePath;
};

struct ReliableSendCoordinatorOptions {
    std::chrono::milliseconds wakeInterval{5000};
    // The next double in [0, 1); the operating system's secure random source
    // when none is given.
    std::function<double()> random = {};
};

// Delivers the reliable outbox's jobs of the signed-in account and the
// client's server: at most three at a time, at most one of them a file,
// each until the cloud commits it or its failure is permanent, retrying the
// rest after a jittered back-off without a limit on attempts. Jobs outlive
// the process; their callbacks do not.
class ReliableSendCoordinator {
public:
    static constexpr int kMaxInFlight = 3;
    static constexpr int kMaxFilesInFlight = 1;

    // The clock gives "now", the wake timer and the retry times; it and the
    // log must outlive the coordinator. Failures nobody awaits (a pass, a
    // delivery's bookkeeping) are recorded in the log.
    ReliableSendCoordinator(std::unique_ptr<ReliableSendApi> api, std::unique_ptr<ReliableOutboxStore> store,
                            Clock &clock, AgentDiagnosticLogService &diagnostics,
                            ReliableSendCoordinatorOptions options = {});
    ~ReliableSendCoordinator();
    ReliableSendCoordinator(const ReliableSendCoordinator &) = delete;
    ReliableSendCoordinator &operator=(const ReliableSendCoordinator &) = delete;

    // The application's coordinator: the client's routes and the outbox at
    // the given path. The client must outlive it.
    static std::unique_ptr<ReliableSendCoordinator> forApi(ApiService &api, const ReliableSendServices &services);

    ReliableOutboxStore &store() { return *m_store; }
    int inFlightCount() const { return int(m_inFlight.size()); }
    int filesInFlight() const { return m_filesInFlight; }

    // Opens the store, arms the wake timer once and wakes. Nothing after
    // dispose() or while another start runs; a later start wakes again. An
    // error opening the store reaches the caller.
    QCoro::Task<void> start();
    // Begins a delivery pass when an account is signed in with a token;
    // returns at once. A wake during a pass runs one more pass after it.
    void wake();
    // Stores the command and wakes; returns once it is stored. Every error
    // reaches the task's failure callback instead of the caller.
    QCoro::Task<void> send(SendTask task);
    // Stages a copy of the file beside the outbox, stores the job and wakes;
    // the same upload id again reuses its staged copy. Errors as for send:
    // "source file does not exist", "file is empty", the store's refusals.
    QCoro::Task<void> sendFile(FileSendTask task);
    // Stops the wake timer, waits for the pass and the deliveries under way
    // and closes the store. Jobs still pending stay for the next process.
    QCoro::Task<void> dispose();

    // Whether a failed delivery ends the job for good: a refusal the same
    // request would meet again (any HTTP status but 401 that is not
    // retryable), a bad argument, a bad payload or answer, a file-system
    // failure. Anything else (time-outs, lost connections) is retried.
    static bool isPermanent(const std::exception_ptr &error);
    // The wait after `attemptCount` failures: 1 s doubling to 16 s, then 30 s,
    // 60 s, 120 s and 300 s from the eighth on, each within ±20 % and never
    // under 250 ms.
    std::chrono::milliseconds retryDelay(qint64 attemptCount) const;

private:
    struct Callbacks {
        std::function<void(const Json &response)> success;
        std::function<void(std::exception_ptr error)> failure;
    };

    QCoro::Task<void> fillAvailableSlots();
    QCoro::Task<void> process(ReliableOutboxJob job);
    QCoro::Task<Json> commandStep(ReliableOutboxJob job);
    QCoro::Task<Json> fileStep(ReliableOutboxJob job);
    bool hasSignedInAccount() const;
    qint64 nowMs() const;
    void notifyIdle();
    void runDetached(QString event, QCoro::Task<void> task);

    std::unique_ptr<ReliableSendApi> m_api;
    std::unique_ptr<ReliableOutboxStore> m_store;
    Clock &m_clock;
    AgentDiagnosticLogService &m_diagnostics;
    ReliableSendCoordinatorOptions m_options;
    QHash<QString, Callbacks> m_callbacks;
    QSet<QString> m_inFlight;
    int m_filesInFlight = 0;
    ClockTimer m_wakeTimer;
    bool m_hasWakeTimer = false;
    bool m_starting = false;
    bool m_filling = false;
    bool m_wakeAgain = false;
    bool m_disposed = false;
    QList<Completer<void>> m_idleWaiters;
    Lifetime m_lifetime;
};
