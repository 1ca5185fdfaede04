// A stand-in for the Codex exec server: "--version" prints a version, and
// "exec-server --listen ws://HOST:PORT" accepts WebSocket connections there
// until it is ended. FAKE_EXEC_SERVER_IGNORE_TERM=1 makes it ignore the
// termination signal; FAKE_EXEC_SERVER_DEAF=1 makes it run without ever
// listening and, where signals exist, note "terminated" in the log when the
// termination signal ends it; FAKE_EXEC_SERVER_LOG names a file that gets one
// line with the arguments of every run.

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>
#include <QtWebSockets/QWebSocket>
#include <QtWebSockets/QWebSocketServer>

#include <csignal>
#include <cstdio>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

namespace {
int g_logDescriptor = -1;
}

// Only async-signal-safe calls: a line to the log, then the end.
extern "C" void noteTermination(int)
{
    static const char line[] = "terminated\n";
    if (g_logDescriptor >= 0 && ::write(g_logDescriptor, line, sizeof line - 1) < 0)
        _exit(1);
    _exit(0);
}
#endif

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    if (const QByteArray log = qgetenv("FAKE_EXEC_SERVER_LOG"); !log.isEmpty()) {
        QFile file(QString::fromLocal8Bit(log));
        if (file.open(QIODevice::Append))
            file.write(arguments.join(QLatin1Char(' ')).toUtf8() + '\n');
    }
    if (arguments == QStringList{QStringLiteral("--version")}) {
        std::puts("codex-cli 0.0.1-fake");
        return 0;
    }
    if (arguments.size() != 3 || arguments[0] != QLatin1String("exec-server") || arguments[1] != QLatin1String("--listen"))
        return 2;
    const QUrl address(arguments[2]);
    if (qgetenv("FAKE_EXEC_SERVER_IGNORE_TERM") == "1")
        std::signal(SIGTERM, SIG_IGN);

    if (qgetenv("FAKE_EXEC_SERVER_DEAF") == "1") {
#ifndef _WIN32
        if (const QByteArray log = qgetenv("FAKE_EXEC_SERVER_LOG"); !log.isEmpty())
            g_logDescriptor = ::open(log.constData(), O_WRONLY | O_APPEND);
        std::signal(SIGTERM, noteTermination);
#endif
        return app.exec();
    }

    QWebSocketServer server(QStringLiteral("fake exec server"), QWebSocketServer::NonSecureMode);
    if (!server.listen(QHostAddress(address.host()), quint16(address.port())))
        return 3;
    QObject::connect(&server, &QWebSocketServer::newConnection, &server, [&server] {
        while (QWebSocket *socket = server.nextPendingConnection())
            QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    });
    return app.exec();
}
