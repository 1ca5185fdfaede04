/*
 * Runs the development cloud as a child process, learns its address and credentials from the JSON
 * on its first output line, and sends it HTTP requests. start() has to succeed first, since url(),
 * the account and the admin token are read from that line. signIn(), sendAs() and admin() go
 * through send(), and addFault() and state() through admin(), while sendRaw() writes to a socket
 * of its own. The waits run the event loop, so other work of the test goes on meanwhile.
 */
#include "support/dev_cloud_process.h"

#include "support/event_loop.h"

#include "core/child_process_start.h"

#include <QtCore/QProcess>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpSocket>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

#include <nlohmann/json.hpp>

Json DevCloudAnswer::json() const
{
    return json::parse(body).value_or(Json());
}

DevCloudProcess::DevCloudProcess(QStringList arguments)
    : m_arguments(std::move(arguments))
{
}

DevCloudProcess::~DevCloudProcess()
{
    // A process still running is killed here, not asked to end as in stop(), and waited for so
    // that it is reaped before its QProcess goes away.
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(10000);
    }
}

bool DevCloudProcess::start()
{
    m_process = std::make_unique<QProcess>();
    m_process->setProgram(QStringLiteral(TOVIRA_DEVCLOUD_PROGRAM));
    QStringList arguments = m_arguments;
    // Port 0 lets the system choose a free port, which the ready line then reports. A test that
    // needs a fixed one passes --port itself.
    if (!arguments.contains(QStringLiteral("--port")))
        arguments << QStringLiteral("--port") << QStringLiteral("0");
    m_process->setArguments(arguments);
    // Its log goes where the test's goes, so that a failing test shows it
    // and a chatty server never fills a pipe nobody reads.
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A test that crashes takes its cloud with it: an orphan would hold the
    // test's output open, and its runner would wait for it.
    startAsGroupEndingWithApplication(*m_process);
    m_process->start();
    if (!m_process->waitForStarted(10000)) {
        m_error = QStringLiteral("tovira-devcloud did not start: ") + m_process->errorString();
        return false;
    }
    // Output may come in pieces, so it is gathered until a newline completes the first line. An
    // early exit ends the wait too, and the check below then turns it down if no ready line came.
    const bool ready = waitUntil(
        [&] {
            m_stdout += m_process->readAllStandardOutput();
            return m_stdout.contains('\n') || m_process->state() == QProcess::NotRunning;
        },
        std::chrono::seconds(30));
    const QByteArray line = m_stdout.left(m_stdout.indexOf('\n'));
    m_ready = json::parse(line).value_or(Json::object());
    if (!ready || json::text(m_ready, "devcloud") != QLatin1String("ready")) {
        m_error = QStringLiteral("tovira-devcloud was not ready: ") + QString::fromUtf8(m_stdout);
        return false;
    }
    return true;
}

bool DevCloudProcess::stop()
{
    if (!m_process || m_process->state() == QProcess::NotRunning)
        return true;
    // If the process outlasts the 10 seconds it is left running, and the destructor kills it.
    m_process->terminate();
    return waitUntil([&] { return m_process->state() == QProcess::NotRunning; }, std::chrono::seconds(10));
}

bool DevCloudProcess::isRunning() const
{
    return m_process && m_process->state() != QProcess::NotRunning;
}

DevCloudAnswer DevCloudProcess::send(const QByteArray &method, const QString &path, const Json &body,
                                     const QList<std::pair<QByteArray, QByteArray>> &headers,
                                     std::chrono::milliseconds watchdog)
{
    QNetworkRequest request(QUrl(url() + path));
    // A redirect is given back as the answer itself, so a test sees its status and Location
    // header.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    const QByteArray payload = body.is_null() ? QByteArray() : json::dump(body);
    if (!body.is_null())
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    for (const auto &[name, value] : headers)
        request.setRawHeader(name, value);
    QNetworkReply *reply = m_network.sendCustomRequest(request, method, payload);
    DevCloudAnswer answer;
    if (!waitUntil([&] { return reply->isFinished(); }, watchdog)) {
        // The answer keeps status 0. The reply belongs to the caller of sendCustomRequest(), so
        // both ways out have to release it.
        reply->abort();
        reply->deleteLater();
        return answer;
    }
    // Without an HTTP response the attribute is missing and toInt() gives 0, while an error such
    // as 404 keeps its status and body.
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.body = reply->readAll();
    for (const QByteArray &name : reply->rawHeaderList())
        answer.headers.push_back({name, reply->rawHeader(name)});
    reply->deleteLater();
    return answer;
}

DevCloudAnswer DevCloudProcess::sendRaw(const QByteArray &method, const QString &path, const Json &body,
                                        const QList<std::pair<QByteArray, QByteArray>> &headers)
{
    const QByteArray payload = body.is_null() ? QByteArray() : json::dump(body);
    QByteArray request = method + ' ' + path.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto &[name, value] : headers)
        request += name + ": " + value + "\r\n";
    if (!body.is_null())
        request += "Content-Type: application/json\r\n";
    // The length counts the bytes of the payload and is 0 without a body.
    request += "Content-Length: " + QByteArray::number(payload.size()) + "\r\n\r\n" + payload;

    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(QUrl(url()).port()));
    DevCloudAnswer answer;
    if (!waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }))
        return answer;
    socket.write(request);
    QByteArray received;
    // The close by the server marks the end of the answer. If the wait runs out first, whatever
    // has arrived is parsed.
    waitUntil([&] {
        received += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    });
    // Picks up bytes that came in between the last read and the close.
    received += socket.readAll();
    const qsizetype headEnd = received.indexOf("\r\n\r\n");
    if (!received.startsWith("HTTP/1.1 ") || headEnd < 0)
        return answer;
    // In "HTTP/1.1 503 Service Unavailable" the code starts at index 9, after "HTTP/1.1 ", which
    // gives 503.
    answer.status = received.mid(9, 3).toInt();
    const QList<QByteArray> lines = received.left(headEnd).split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            answer.headers.push_back({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
    }
    answer.body = received.mid(headEnd + 4);
    return answer;
}

DevCloudAnswer DevCloudProcess::sendAs(const QString &token, const QByteArray &method, const QString &path, const Json &body)
{
    return send(method, path, body, {{"Authorization", "Bearer " + token.toUtf8()}});
}

Json DevCloudProcess::signIn(const QString &deviceId)
{
    // The status is dropped, so a refused sign-in gives back the body of the refusal.
    const Json body = {{"username", account().toStdString()},
                       {"password", password().toStdString()},
                       {"device_id", deviceId.toStdString()},
                       {"device_name", "Test"},
                       {"platform", "linux"},
                       {"device_kind", "desktop"}};
    return send("POST", QStringLiteral("/api/auth/login"), body).json();
}

DevCloudAnswer DevCloudProcess::admin(const QByteArray &method, const QString &path, const Json &body)
{
    return send(method, path, body, {{"X-Devcloud-Admin", adminToken().toUtf8()}});
}

void DevCloudProcess::addFault(const QString &fault)
{
    const DevCloudAnswer answer = admin("POST", QStringLiteral("/devcloud/faults"), Json{{"fault", fault.toStdString()}});
    // The failure is recorded but does not stop the test, which goes on without the fault.
    if (answer.status != 200)
        ADD_FAILURE() << "the fault was refused: " << answer.body.toStdString();
}

Json DevCloudProcess::state()
{
    return admin("GET", QStringLiteral("/devcloud/state")).json();
}
