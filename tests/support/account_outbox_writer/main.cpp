// Enqueues new turns into an account database, one after another, and
// prints the client id of every enqueue that returned, until it is killed.
// Crash tests start it, kill it with SIGKILL at some point and check that
// every printed id is still in the file.
//
//     account_outbox_writer <application support folder> <account> <prefix>

#include "core/clock.h"
#include "core/sha256.h"
#include "core/sqlite_connection_pool.h"
#include "services/account_sync/account_local_database.h"

#include <QtCore/QCoreApplication>

#include <qcoro/qcorotask.h>

#include <cstdio>
#include <exception>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: account_outbox_writer <application support folder> <account> <prefix>\n");
        return 2;
    }
    const QString root = QString::fromLocal8Bit(argv[1]);
    const QString account = QString::fromLocal8Bit(argv[2]);
    const QString prefix = QString::fromLocal8Bit(argv[3]);

    SqliteConnectionPool connections;
    AccountLocalDatabase::Options options;
    options.applicationSupportRoot = root;
    AccountLocalDatabase database(account, connections, Clock::system(), options);
    try {
        // Bounded, so that a writer whose test died does not run on.
        for (int i = 0; i < 100'000; ++i) {
            const QString id = prefix + QLatin1Char('-') + QString::number(i);
            const QString body = QStringLiteral("sealed body ") + id;
            const UserMessageEnqueue request{
                .sessionId = QStringLiteral("session-%1").arg(i % 3),
                .messageId = QStringLiteral("local_") + id,
                .clientMessageId = id,
                .clientTurnId = id,
                .bodyCipher = body,
                .bodySha256 = sha256Hex(body.toUtf8()),
                .createdAt = Clock::system().now().millisecondsSinceEpoch(),
                .createTurnPayloadCipher = QStringLiteral("sealed payload ") + id,
                .createTurnPayloadSha256 = sha256Hex(id.toUtf8()),
            };
            QCoro::waitFor(database.enqueueUserMessage(request));
            std::printf("%s\n", id.toUtf8().constData());
            std::fflush(stdout);
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "enqueue failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
