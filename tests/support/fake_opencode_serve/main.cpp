// A stand-in for `opencode serve` that tests start as the server program.
// It writes what it was started with (arguments, working folder, the whole
// environment in order of the names) to "fake-opencode-start.json" in its
// working folder, then answers GET /global/health with 200 on the port of
// its "--port=" argument when the Basic password is the one of
// OPENCODE_SERVER_PASSWORD. A file "fake-opencode-unhealthy" in the working
// folder makes it answer 503 instead. "--version" prints a version and
// counts its runs in "fake-opencode-version-runs" beside the program.
// With a file "fake-opencode-hold-turns" in the working folder it also keeps
// sessions the way a program test needs: a session is made, its event stream opens with one event and
// stays open, a prompt is accepted and its turn never ends by itself, and an
// abort is accepted; the turn ends only when the client ends it.
// It prints "opencode server listening on http://127.0.0.1:<port>" once it
// answers. With a file "fake-opencode-slow-start" it starts as the real
// server does on a slow machine: it takes connections at once but answers
// none of those that came before it prints that line, 300 ms later.
// Every request it answers is appended to "fake-opencode-requests.txt" in
// its working folder as one line: the method, the path with its query, and
// the x-opencode-directory header.

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <cstdio>
#include <memory>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    if (arguments == QStringList{QStringLiteral("--version")}) {
        QFile runs(QCoreApplication::applicationDirPath() + QStringLiteral("/fake-opencode-version-runs"));
        if (runs.open(QIODevice::Append))
            runs.write("run\n");
        std::fputs("1.19.5-fake\n", stdout);
        return 0;
    }
    int port = 0;
    for (const QString &argument : arguments) {
        if (argument.startsWith(QLatin1String("--port=")))
            port = argument.mid(7).toInt();
    }
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QJsonObject variables;
    for (const QString &name : environment.keys())
        variables.insert(name, environment.value(name));
    QJsonObject start{{QStringLiteral("arguments"), QJsonArray::fromStringList(arguments)},
                      {QStringLiteral("cwd"), QDir::currentPath()},
                      {QStringLiteral("pid"), QCoreApplication::applicationPid()},
                      {QStringLiteral("environment"), variables}};
    QFile record(QStringLiteral("fake-opencode-start.json"));
    if (!record.open(QIODevice::WriteOnly) || record.write(QJsonDocument(start).toJson()) < 0)
        return 3;
    record.close();

    const QByteArray expected =
        "Basic " + (QStringLiteral("opencode:") + environment.value(QStringLiteral("OPENCODE_SERVER_PASSWORD")))
                       .toUtf8()
                       .toBase64();
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, quint16(port)))
        return 4;
    const bool holdTurns = QFile::exists(QStringLiteral("fake-opencode-hold-turns"));
    auto sessions = std::make_shared<int>(0);
    auto listening = std::make_shared<bool>(false);
    const auto sayListening = [listening, port] {
        *listening = true;
        std::printf("opencode server listening on http://127.0.0.1:%d\n", port);
        std::fflush(stdout);
    };
    if (QFile::exists(QStringLiteral("fake-opencode-slow-start")))
        QTimer::singleShot(300, &app, sayListening);
    else
        sayListening();
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&server, expected, holdTurns, sessions, listening] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            // Taken before the server was ready: never answered.
            if (!*listening)
                continue;
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            auto buffer = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, buffer, expected, holdTurns, sessions] {
                *buffer += socket->readAll();
                for (;;) {
                    const qsizetype end = buffer->indexOf("\r\n\r\n");
                    if (end < 0)
                        return;
                    const QByteArray head = buffer->left(end);
                    bool authorized = false;
                    qsizetype bodyLength = 0;
                    QByteArray directory;
                    for (const QByteArray &line : head.split('\n')) {
                        const QByteArray trimmed = line.trimmed();
                        if (trimmed.toLower().startsWith("x-opencode-directory:"))
                            directory = trimmed.mid(21).trimmed();
                        if (trimmed.toLower().startsWith("authorization:"))
                            authorized = trimmed.mid(14).trimmed() == expected;
                        if (trimmed.toLower().startsWith("content-length:"))
                            bodyLength = trimmed.mid(15).trimmed().toLongLong();
                    }
                    if (buffer->size() < end + 4 + bodyLength)
                        return;
                    buffer->remove(0, end + 4 + bodyLength);
                    const QByteArray requestLine = head.left(head.indexOf("\r\n"));
                    const QList<QByteArray> parts = requestLine.split(' ');
                    const QByteArray method = parts.value(0);
                    const QByteArray path = parts.value(1).split('?').value(0);
                    QFile requests(QStringLiteral("fake-opencode-requests.txt"));
                    if (requests.open(QIODevice::Append))
                        requests.write(method + ' ' + parts.value(1) + ' ' + directory + '\n');
                    int status = 404;
                    QByteArray body = "{}";
                    if (method == "GET" && path == "/global/health") {
                        status = !authorized ? 401 : QFile::exists(QStringLiteral("fake-opencode-unhealthy")) ? 503 : 200;
                        if (status == 200)
                            body = R"({"healthy":true})";
                    } else if (holdTurns && !authorized) {
                        status = 401;
                    } else if (holdTurns && method == "GET" && path == "/event") {
                        // Open for good: the body ends with the connection.
                        socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n\r\n"
                                      "data: {\"type\":\"server.connected\",\"properties\":{}}\n\n");
                        return;
                    } else if (holdTurns && method == "POST" && path == "/session") {
                        status = 200;
                        body = "{\"id\":\"ses_fake_" + QByteArray::number(++*sessions) + "\"}";
                    } else if (holdTurns && method == "PATCH" && path.startsWith("/session/")) {
                        status = 200;
                    } else if (holdTurns && method == "POST" && path.startsWith("/session/") && path.endsWith("/prompt_async")) {
                        status = 200;
                    } else if (holdTurns && method == "POST" && path.startsWith("/session/") && path.endsWith("/abort")) {
                        status = 200;
                        body = "true";
                    }
                    socket->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: application/json\r\n"
                                  "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
                }
            });
        }
    });
    return app.exec();
}
