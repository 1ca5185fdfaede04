#pragma once

#include "core/json.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtNetwork/QNetworkAccessManager>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

class QProcess;

// One answer of the development cloud, read whole.
struct DevCloudAnswer {
    // 0 when no answer came (the connection closed, the watchdog ran out).
    int status = 0;
    QByteArray body;
    QList<std::pair<QByteArray, QByteArray>> headers;

    // The body as JSON; null when it is not JSON.
    Json json() const;
};

// The real tovira-devcloud program, started for a test on a free port and
// ended with it. The process prints its address, the development account
// and the admin token on its first line; this reads them.
class DevCloudProcess {
public:
    explicit DevCloudProcess(QStringList arguments = {});
    ~DevCloudProcess();
    DevCloudProcess(const DevCloudProcess &) = delete;
    DevCloudProcess &operator=(const DevCloudProcess &) = delete;

    // Starts it and waits for its ready line; false (with the reason in
    // error()) when it exits or prints nothing useful.
    bool start();
    // Ends it with SIGTERM and waits; true when it ended.
    bool stop();
    bool isRunning() const;
    QString error() const { return m_error; }

    QString url() const { return json::text(m_ready, "url"); }
    QString httpsUrl() const { return json::text(m_ready, "https_url"); }
    QString account() const { return json::text(m_ready, "account"); }
    QString password() const { return json::text(m_ready, "password"); }
    QString inviteCode() const { return json::text(m_ready, "invite_code"); }
    QString adminToken() const { return json::text(m_ready, "admin_token"); }

    // A request to the cloud, with these headers and body, answered within
    // the watchdog.
    DevCloudAnswer send(const QByteArray &method, const QString &path, const Json &body = Json(),
                        const QList<std::pair<QByteArray, QByteArray>> &headers = {},
                        std::chrono::milliseconds watchdog = std::chrono::seconds(10));
    // One request on a connection of its own, written and read by hand
    // (no client library that would repeat it when the connection closes);
    // "Connection: close" is sent, so the answer ends with the connection.
    DevCloudAnswer sendRaw(const QByteArray &method, const QString &path, const Json &body,
                           const QList<std::pair<QByteArray, QByteArray>> &headers);
    // The same with "Authorization: Bearer <token>".
    DevCloudAnswer sendAs(const QString &token, const QByteArray &method, const QString &path, const Json &body = Json());
    // Signs the development account in with a device id; gives the answer's
    // body (token, refresh_token, device_id, ...).
    Json signIn(const QString &deviceId = QStringLiteral("device-test"));
    // The admin routes.
    DevCloudAnswer admin(const QByteArray &method, const QString &path, const Json &body = Json());
    // A fault switch in the form of tovira-devcloud's --fault.
    void addFault(const QString &fault);
    // GET /devcloud/state of the development account.
    Json state();

private:
    QStringList m_arguments;
    std::unique_ptr<QProcess> m_process;
    QNetworkAccessManager m_network;
    Json m_ready;
    QByteArray m_stdout;
    QString m_error;
};
