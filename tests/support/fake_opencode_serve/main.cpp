// A stand-in for `opencode serve` that tests start as the server program.
// It writes what it was started with (arguments, working folder, the whole
// environment in order of the names) to "fake-opencode-start.json" in its
// working folder, then answers GET /global/health with 200 on the port of
// its "--port=" argument when the Basic password is the one of
// OPENCODE_SERVER_PASSWORD. A file "fake-opencode-unhealthy" in the working
// folder makes it answer 503 instead. "--version" prints a version and
// counts its runs in "fake-opencode-version-runs" beside the program.

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcessEnvironment>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <cstdio>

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
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&server, expected] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            auto buffer = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, buffer, expected] {
                *buffer += socket->readAll();
                const qsizetype end = buffer->indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                const QByteArray head = buffer->left(end);
                buffer->remove(0, end + 4);
                bool authorized = false;
                for (const QByteArray &line : head.split('\n')) {
                    const QByteArray trimmed = line.trimmed();
                    if (trimmed.toLower().startsWith("authorization:"))
                        authorized = trimmed.mid(14).trimmed() == expected;
                }
                int status = 404;
                if (head.startsWith("GET /global/health "))
                    status = !authorized ? 401 : QFile::exists(QStringLiteral("fake-opencode-unhealthy")) ? 503 : 200;
                const QByteArray body = status == 200 ? QByteArray(R"({"healthy":true})") : QByteArray("{}");
                socket->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
            });
        }
    });
    return app.exec();
}
