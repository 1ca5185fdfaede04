// One piece of durable work, run in a process of its own so that a crash
// test can kill it before any of its file operations (see
// file_operation_crash_points.cpp) or let the disk fill up under it. It
// prints what it got done, one line each, and last "operations <n>" and
// "written <bytes>", what the whole run did to files; a failure prints
// "failed: <message>" before them and ends with status 1.
//
//     crash_point_child open-account-database <application support folder> <account>
//         Opens the account's database (recovering or upgrading it as the
//         file needs) and closes it again: "opened".
//     crash_point_child send-file <application support folder> <cloud URL> <upload id> <source file>
//         Sends the file through a reliable sender of an account signed in
//         to the cloud: "queued" once the job is stored, "delivered" once
//         the cloud committed it.
//     crash_point_child write-file <path> <bytes>
//         Replaces the file, as files that must survive a crash are
//         replaced, with that many bytes: "replaced".
//     crash_point_child safe-delete <recycle folder> <path>...
//         Moves the paths (folders too) into the recycle area in one
//         operation: "moved <n>" with the count of items moved.

#include "file_operation_crash_points.h"

#include "core/atomic_file.h"
#include "core/clock.h"
#include "core/completer.h"
#include "core/errors.h"
#include "core/sqlite_connection_pool.h"
#include "services/account_sync/account_local_database.h"
#include "services/chat/reliable_send_coordinator.h"
#include "services/cloud/api_service.h"
#include "services/computer_control/computer_control_broker_service.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/workspace/safe_delete_history_service.h"

#include <QtCore/QCoreApplication>

#include <qcoro/qcorotask.h>

#include <cstdio>
#include <exception>
#include <optional>

namespace {

void say(const QString &line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

QCoro::Task<void> openAccountDatabase(QString root, QString account)
{
    SqliteConnectionPool connections;
    AccountLocalDatabase::Options options;
    options.applicationSupportRoot = root;
    AccountLocalDatabase database(account, connections, Clock::system(), options);
    co_await database.open();
    co_await database.close();
    say(QStringLiteral("opened"));
}

QCoro::Task<QString> identityEncrypt(QString text)
{
    co_return text;
}

QCoro::Task<std::optional<QString>> identityDecrypt(QString text)
{
    co_return text;
}

QCoro::Task<void> sendFile(QString root, QString cloudUrl, QString uploadId, QString source)
{
    ApiServiceOptions options;
    options.userTokenProvider = [] { return std::optional<QString>(QStringLiteral("token-1")); };
    options.accountIdProvider = [] { return std::optional<QString>(QStringLiteral("person@example.com")); };
    ApiService api(cloudUrl, QString(), options);
    AgentDiagnosticLogService log(Clock::system(), EnvironmentMap{}, root + QStringLiteral("/logs"));
    // The payloads stay readable across runs without a key store.
    const ReliableOutboxStore::Cipher cipher{identityEncrypt, identityDecrypt};
    const ReliableSendServices services{Clock::system(), log, cipher,
                                        ReliableOutboxStore::defaultDatabasePath(root)};
    const std::unique_ptr<ReliableSendCoordinator> owned = ReliableSendCoordinator::forApi(api, services);
    ReliableSendCoordinator &sender = *owned;

    const Completer<void> ended;
    std::optional<QString> failure;
    FileSendTask task{uploadId, QStringLiteral("s1"), QStringLiteral("notes.txt"), source};
    task.onSuccess = [ended](const Json &) {
        say(QStringLiteral("delivered"));
        ended.complete();
    };
    task.onFailed = [ended, &failure](std::exception_ptr error) {
        failure = errorMessage(error);
        ended.complete();
    };
    co_await sender.sendFile(std::move(task));
    if (!failure)
        say(QStringLiteral("queued"));
    co_await ended;
    co_await sender.dispose();
    if (failure)
        throw StateError(*failure);
}

QCoro::Task<void> safeDelete(QString folder, QStringList paths)
{
    SafeDeleteHistoryOptions options;
    options.folder = folder;
    SafeDeleteHistoryService trash(std::move(options));
    const QString reason = QStringLiteral("crash test");
    QCoro::Task<SafeDeleteMoveResult> moving = trash.moveToTrash(std::move(paths), reason, true);
    const SafeDeleteMoveResult moved = co_await std::move(moving);
    say(QStringLiteral("moved %1").arg(moved.record.targets.size()));
}

QCoro::Task<void> capturingFailure(QCoro::Task<void> work, std::exception_ptr *failure)
{
    try {
        co_await std::move(work);
    } catch (...) {
        *failure = std::current_exception();
    }
}

// QCoro::waitFor neither passes on a failure of the work nor returns after
// one: the failure is caught inside and raised here.
void runToEnd(QCoro::Task<void> work)
{
    std::exception_ptr failure;
    QCoro::waitFor(capturingFailure(std::move(work), &failure));
    if (failure)
        std::rethrow_exception(failure);
}

void summarize()
{
    say(QStringLiteral("operations %1").arg(fileOperationCount()));
    say(QStringLiteral("written %1").arg(fileBytesWritten()));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    const QString command = arguments.value(0);
    try {
        if (command == QLatin1String("open-account-database") && arguments.size() == 3) {
            runToEnd(openAccountDatabase(arguments.at(1), arguments.at(2)));
        } else if (command == QLatin1String("send-file") && arguments.size() == 5) {
            runToEnd(sendFile(arguments.at(1), arguments.at(2), arguments.at(3), arguments.at(4)));
        } else if (command == QLatin1String("write-file") && arguments.size() == 3) {
            atomic_file::write(arguments.at(1), QByteArray(arguments.at(2).toInt(), 'x'));
            say(QStringLiteral("replaced"));
        } else if (command == QLatin1String("write-context-file") && arguments.size() == 3) {
            writeComputerControlContextFile(arguments.at(1), QByteArray(arguments.at(2).toInt(), 'x'));
            say(QStringLiteral("replaced"));
        } else if (command == QLatin1String("safe-delete") && arguments.size() >= 3) {
            runToEnd(safeDelete(arguments.at(1), arguments.mid(2)));
        } else {
            std::fprintf(stderr, "usage: crash_point_child open-account-database <folder> <account>\n"
                                 "       crash_point_child send-file <folder> <cloud URL> <upload id> <source>\n"
                                 "       crash_point_child write-file <path> <bytes>\n"
                                 "       crash_point_child write-context-file <path> <bytes>\n"
                                 "       crash_point_child safe-delete <recycle folder> <path>...\n");
            return 2;
        }
    } catch (const std::exception &error) {
        say(QStringLiteral("failed: ") + errorMessage(error));
        summarize();
        return 1;
    }
    summarize();
    return 0;
}
