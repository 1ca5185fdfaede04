// A worker that a crash test kills at random moments. It starts the receipt
// queues of two workers on one store file and enqueues turn finalizations
// "<worker>-<n>" for both in turn, printing "enqueued <worker> <n>" as soon as
// an enqueue has returned; the queues meanwhile post them to the cloud.
//
// Arguments: <store file> <cloud URL> <cipher key, base64url> <mode> and, in
// "enqueue" mode, the first number of each worker and how many to enqueue
// each. In "drain" mode it enqueues nothing, prints "idle" once both queues
// have delivered everything, and exits.

#include "core/clock.h"
#include "core/memory_credential_store.h"
#include "services/cloud/api_service.h"
#include "services/desktop/local_cache_cipher.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/execution_host/agent_events/durable_agent_event_store.h"
#include "services/execution_host/execution_host_command_outcome.h"
#include "services/execution_host/agent_events/turn_finalization_protocol.h"
#include "services/execution_host/agent_events/worker_receipt_service.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFileInfo>
#include <QtCore/QTimer>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

const QString kAccount = QStringLiteral("crash@example.com");
const QStringList kWorkers{QStringLiteral("w1"), QStringLiteral("w2")};

void say(const QString &line)
{
    const QByteArray bytes = (line + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

struct Child {
    QString storePath;
    Clock &clock = Clock::system();
    MemoryCredentialStore credentials;
    std::unique_ptr<LocalCacheCipher> cipher;
    std::unique_ptr<AgentDiagnosticLogService> log;
    std::unique_ptr<ApiService> api;
    std::vector<std::unique_ptr<WorkerReceiptService>> receipts;

    std::unique_ptr<WorkerReceiptService> receiptsFor()
    {
        WorkerReceiptServiceOptions options;
        options.createStore = [this] {
            return std::make_unique<DurableAgentEventStore>(
                storePath, DurableAgentEventStore::Cipher{cipher->encryptor(), cipher->decryptor()}, clock, *log);
        };
        options.pollInterval = std::chrono::milliseconds(20);
        return std::make_unique<WorkerReceiptService>(*api, clock, *log, std::move(options));
    }
};

QCoro::Task<void> run(Child *child, QString mode, QList<qint64> firsts, qint64 count)
{
    for (const QString &worker : kWorkers) {
        child->receipts.push_back(child->receiptsFor());
        co_await child->receipts.back()->start(worker);
    }
    say(QStringLiteral("ready"));
    if (mode == QStringLiteral("drain")) {
        for (const auto &receipts : child->receipts) {
            while (!co_await receipts->receiptQueue()->waitUntilIdle()) {
            }
        }
        say(QStringLiteral("idle"));
        QCoreApplication::exit(0);
        co_return;
    }
    const ExecutionHostCommandOutcome outcome{ExecutionHostCommandState::completed, QStringLiteral("answer"), {},
                                              KernelFailureKind::none};
    for (qint64 i = 0; i < count; ++i) {
        for (qsizetype w = 0; w < kWorkers.size(); ++w) {
            const QString worker = kWorkers[w];
            const qint64 n = firsts[w] + i;
            const QString commandId = worker + QLatin1Char('-') + QString::number(n);
            const Json request =
                outcome.finalizationRequest(1, commandId, QStringLiteral("lease"), QStringLiteral("kelvra"));
            const Json payload = turn_finalization::turnFinalizationPayload(worker, commandId, request, kAccount);
            co_await child->receipts[size_t(w)]->receiptQueue()->enqueue(
                turn_finalization::finalizationEventId(commandId), payload, QStringLiteral("session"));
            say(QStringLiteral("enqueued ") + worker + QLatin1Char(' ') + QString::number(n));
        }
    }
}

QCoro::Task<void> guarded(Child *child, QString mode, QList<qint64> firsts, qint64 count)
{
    try {
        co_await run(child, std::move(mode), std::move(firsts), count);
    } catch (const std::exception &error) {
        say(QStringLiteral("error ") + QString::fromUtf8(error.what()));
        QCoreApplication::exit(2);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 5) {
        std::fprintf(stderr, "usage: %s <store> <cloud> <key> drain|enqueue [first1 first2 count]\n", argv[0]);
        return 64;
    }
    Child child;
    child.storePath = args[1];
    child.credentials.setValues({{QString::fromLatin1(LocalCacheCipher::kKeyName), args[3]}});
    child.cipher = std::make_unique<LocalCacheCipher>(child.credentials);
    child.log = std::make_unique<AgentDiagnosticLogService>(
        child.clock, EnvironmentMap{}, QFileInfo(child.storePath).absolutePath() + QStringLiteral("/logs"));
    ApiServiceOptions options;
    options.userTokenProvider = [] { return std::optional<QString>(QStringLiteral("crash-token")); };
    options.accountIdProvider = [] { return std::optional<QString>(kAccount); };
    child.api = std::make_unique<ApiService>(args[2], QString(), options);

    QList<qint64> firsts{0, 0};
    qint64 count = 0;
    if (args[4] == QStringLiteral("enqueue") && args.size() >= 8) {
        firsts = {args[5].toLongLong(), args[6].toLongLong()};
        count = args[7].toLongLong();
    }
    // Started from the event loop, so that an early exit() is not lost.
    QTimer::singleShot(0, &app, [&] { guarded(&child, args[4], firsts, count); });
    return app.exec();
}
