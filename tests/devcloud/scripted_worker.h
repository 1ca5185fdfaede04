#pragma once

#include "core/json.h"

#include "support/dev_cloud_process.h"
#include "support/event_loop.h"

#include <QtCore/QPointer>
#include <QtCore/QUrlQuery>
#include <QtNetwork/QNetworkRequest>
#include <QtWebSockets/QWebSocket>

#include <nlohmann/json.hpp>

#include <memory>

// A worker of the account played by the test over a real WebSocket: it
// registers, opens the worker link with the account's token and records
// every frame the cloud sends; the test decides what it answers.
class ScriptedWorker {
public:
    ScriptedWorker(DevCloudProcess &cloud, QString token, QString workerId)
        : m_cloud(cloud)
        , m_token(std::move(token))
        , m_workerId(std::move(workerId))
    {
    }

    ~ScriptedWorker() { close(); }

    const QString &id() const { return m_workerId; }

    bool registerWorker()
    {
        const Json body = {{"worker_id", m_workerId.toStdString()}, {"kind", "local_desktop"}, {"device_id", "device-test"},
                           {"display_name", "Test worker"}, {"max_concurrent_turns", 10}};
        return m_cloud.sendAs(m_token, "POST", QStringLiteral("/api/workers/register"), body).status == 200;
    }

    // Opens the link and says it is ready, holding these commands (each
    // {command_id, lease_token, session_id}), and waits until the cloud has
    // taken that in.
    // Frames of earlier connections are forgotten.
    bool connect(const Json &activeCommands = Json::array())
    {
        close();
        frames.clear();
        raw.clear();
        m_socket = std::make_unique<QWebSocket>();
        auto ended = std::make_shared<bool>(false);
        QObject::connect(m_socket.get(), &QWebSocket::disconnected, m_socket.get(), [ended] { *ended = true; });
        QObject::connect(m_socket.get(), qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), m_socket.get(),
                         [ended](QAbstractSocket::SocketError) { *ended = true; });
        QObject::connect(m_socket.get(), &QWebSocket::textMessageReceived, m_socket.get(), [this](const QString &text) {
            frames.push_back(json::parse(text.toUtf8()).value_or(Json()));
            raw.push_back(text.toUtf8());
        });
        QUrl url(m_cloud.url());
        url.setScheme(QStringLiteral("ws"));
        url.setPath(QStringLiteral("/ws/worker"));
        url.setQuery(QStringLiteral("worker_id=") + m_workerId);
        QNetworkRequest request(url);
        request.setRawHeader("Authorization", "Bearer " + m_token.toUtf8());
        request.setRawHeader("X-Kelvra-Worker-ID", m_workerId.toUtf8());
        m_socket->open(request);
        // A refused handshake ends the socket before it ever connects.
        if (!waitUntil([&] { return m_socket->state() == QAbstractSocket::ConnectedState || *ended; })
            || m_socket->state() != QAbstractSocket::ConnectedState)
            return false;
        send({{"type", "worker_ready"}, {"data", {{"state_complete", true}, {"active_commands", activeCommands}}}});
        // The cloud reconciles the ready frame before it acknowledges it;
        // a command posted before then would also go out again through the
        // reconciliation.
        return waitFor("worker_heartbeat_ack");
    }

    void close()
    {
        if (!m_socket)
            return;
        m_socket->close();
        waitUntil([&] { return m_socket->state() == QAbstractSocket::UnconnectedState; });
        m_socket.reset();
    }

    void send(const Json &frame) { m_socket->sendTextMessage(json::dumpText(frame)); }

    QList<Json> ofType(const char *type) const
    {
        QList<Json> found;
        for (const Json &frame : frames) {
            if (frame.is_object() && frame.value("type", "") == type)
                found.push_back(frame);
        }
        return found;
    }

    bool waitFor(const char *type, int count = 1)
    {
        return waitUntil([&] { return ofType(type).size() >= count; });
    }

    // The data of the last frame of the type.
    Json last(const char *type) const
    {
        const QList<Json> found = ofType(type);
        return found.isEmpty() ? Json::object() : found.constLast()["data"];
    }

    void ack(const Json &command)
    {
        send({{"type", "worker_command_ack"},
              {"data", {{"command_id", command["id"]}, {"lease_token", command["lease_token"]}}}});
    }

    QList<Json> frames;
    QList<QByteArray> raw;

private:
    DevCloudProcess &m_cloud;
    QString m_token;
    QString m_workerId;
    std::unique_ptr<QWebSocket> m_socket;
};
