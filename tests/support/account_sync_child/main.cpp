// Sends new turns through an AccountSyncCoordinator to a cloud, one after
// another, and prints the client turn id of every enqueue that returned; then
// it runs until it is killed, or, with "wait", until the outbox is empty, when
// it prints "drained" and ends. Crash
// tests kill it with SIGKILL at random moments and start it again on the same
// database.
//
//     account_sync_child <application support folder> <cloud URL> <prefix> <turns> [wait]

#include "core/clock.h"
#include "core/sqlite_connection_pool.h"
#include "services/account_sync/account_sync_coordinator.h"
#include "services/cloud/api_service.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include <QtCore/QCoreApplication>

#include <qcoro/qcorotask.h>

#include <cstdio>
#include <exception>

namespace {

QCoro::Task<int> run(AccountSyncCoordinator &coordinator, QString prefix, int turns, bool wait)
{
    for (int i = 0; i < turns; ++i) {
        AccountTurnRequest request;
        request.clientTurnId = prefix + QLatin1Char('-') + QString::number(i);
        request.sessionId = QStringLiteral("session-1");
        request.text = QStringLiteral("turn ") + request.clientTurnId;
        request.clientCreatedAt = Clock::system().nowUtc();
        co_await coordinator.enqueueTurn(request);
        std::printf("%s\n", request.clientTurnId.toUtf8().constData());
        std::fflush(stdout);
    }
    if (!wait) {
        // Delivers and pulls until the test kills it.
        const Completer<void> never;
        co_await never;
    }
    AccountLocalDatabase *database = co_await coordinator.database();
    // Every delivered row ends with a notice; the listener is in place
    // before the outbox is looked at, so that none is missed.
    for (;;) {
        const Completer<void> changed;
        const BroadcastSubscription listening =
            coordinator.notices().listen([changed](const AccountSyncNotice &) { changed.complete(); });
        const std::optional<qint64> next = co_await database->nextOutboxAttemptMonotonicMillis();
        if (!next)
            break;
        co_await changed;
    }
    co_await coordinator.dispose();
    std::printf("drained\n");
    std::fflush(stdout);
    co_return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: account_sync_child <support folder> <cloud URL> <prefix> <turns> [wait]\n");
        return 2;
    }
    const QString root = QString::fromLocal8Bit(argv[1]);
    const QString url = QString::fromLocal8Bit(argv[2]);
    const QString prefix = QString::fromLocal8Bit(argv[3]);
    const int turns = QString::fromLocal8Bit(argv[4]).toInt();
    const bool wait = argc == 6;

    ApiServiceOptions options;
    options.userTokenProvider = [] { return std::optional<QString>(QStringLiteral("token-1")); };
    options.accountIdProvider = [] { return std::optional<QString>(QStringLiteral("user@example.com")); };
    ApiService api(url, QString(), options);
    SqliteConnectionPool connections;
    AgentDiagnosticLogService log(Clock::system(), EnvironmentMap{}, root + QStringLiteral("/logs"));
    AccountSyncCoordinatorContext context;
    context.connections = &connections;
    // The payloads stay readable across runs without a key store.
    context.protectText = AccountLocalDatabase::identityProtectText;
    context.revealText = AccountLocalDatabase::identityRevealText;
    context.deviceId = [] { return QStringLiteral("device-crash"); };
    context.diagnostics = &log;
    context.applicationSupportRoot = root;
    AccountSyncCoordinator coordinator(api, context);

    int status = 1;
    try {
        status = QCoro::waitFor(run(coordinator, prefix, turns, wait));
    } catch (const std::exception &error) {
        std::fprintf(stderr, "account sync child failed: %s\n", error.what());
    }
    return status;
}
