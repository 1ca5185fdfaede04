#pragma once

#include "core/broadcast.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/json_object.h"
#include "core/serial_chain.h"
#include "services/cloud/client_package_metadata.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class AgentDiagnosticLogService;
class ApiService;
class PreferenceStore;

struct ClientDiagnosticUploadOptions {
    // ClientPackageMetadata::current() when none is given; asked for every
    // report.
    std::function<ClientPackageMetadata()> packageMetadata = {};
    // This system's name when empty.
    QString platformName = {};
};

// Turns every error record of the diagnostic log into a report, keeps the
// reports in a per-account outbox in the preference store and uploads them
// in small batches. Recording and uploading run one after the other on one
// serial chain; every failure is swallowed, so the uploader never shows
// anything and never writes to the log itself.
class ClientDiagnosticUploadService {
public:
    static constexpr int kMaxOutboxReports = 64;
    static constexpr int kBatchSize = 10;
    static constexpr std::chrono::seconds kFlushInterval{30};
    static constexpr int kLifecycleContextSize = 12;
    static constexpr const char *kOutboxKeyPrefix = "tovira.client_diagnostics.outbox.v1.";

    // Gives the device id for an upload; may raise.
    using DeviceIdProvider = std::function<QCoro::Task<QString>()>;

    // Starts nothing. The timer runs on the API client's clock; the error
    // records come from the log.
    ClientDiagnosticUploadService(ApiService &api, PreferenceStore &preferences, AgentDiagnosticLogService &log,
                                  DeviceIdProvider deviceId, ClientDiagnosticUploadOptions options = {});
    ~ClientDiagnosticUploadService();
    ClientDiagnosticUploadService(const ClientDiagnosticUploadService &) = delete;
    ClientDiagnosticUploadService &operator=(const ClientDiagnosticUploadService &) = delete;

    // The first call listens to the log, starts the 30 s timer and runs one
    // pass; later calls do nothing.
    QCoro::Task<void> start();
    // One pass when started; nothing otherwise.
    void wake();
    // Queues one upload pass and completes when it has run.
    QCoro::Task<void> flush();
    // Stops listening and the timer, then waits for the queued steps.
    QCoro::Task<void> dispose();

    bool isStarted() const { return m_started; }

    // The outbox key of an account scope; none for an empty scope.
    static std::optional<QString> outboxKeyFor(const QString &accountCacheId);
    // The value's text, trimmed; the fallback (not bounded) when that is
    // empty; else its first `limit` UTF-16 code units.
    static QString bounded(const Json *value, int limit, const QString &fallback = {});
    static QString bounded(const QString &value, int limit, const QString &fallback = {});
    // The stored reports, leniently: objects with a report id, at most 64.
    static QList<JsonObject> readOutbox(const PreferenceStore &preferences, const QString &key);

    struct Core;

private:
    void schedule(std::function<QCoro::Task<void>()> step);

    std::shared_ptr<Core> m_core;
    SerialChain m_chain;
    bool m_started = false;
    BroadcastSubscription m_subscription;
    ClockTimer m_timer;
};
