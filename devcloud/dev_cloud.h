#pragma once

#include "devcloud/fake_cloud.h"

#include <QtCore/QString>

#include <chrono>
#include <memory>
#include <optional>

class FakeModelServer;

// What the development cloud is started with (tovira-devcloud's options).
struct DevCloudOptions {
    // The plain HTTP port on 127.0.0.1; 0 picks a free one.
    quint16 port = 0;
    // An HTTPS server on this port as well (0: a free one), with a
    // certificate made at start; none: no HTTPS server.
    std::optional<quint16> httpsPort;
    // The SQLite file that keeps the state across restarts; empty: memory.
    QString dataFile;
    // The development account, made at the first start when missing.
    QString accountEmail = QStringLiteral("dev@tovira.local");
    // Its password; empty: a random one, made once and kept with the state.
    QString accountPassword;
    // The invite code that registration accepts; empty: a random one, kept
    // with the state.
    QString inviteCode;
    // The secret of the /devcloud/ admin routes; empty: a random one.
    QString adminToken;
    // Where the HTTPS server's authority certificate is written (PEM), for
    // clients told to trust it; empty: not written.
    QString tlsAuthorityFile;
    std::chrono::seconds accessTokenLifetime{3600};
    // A dispatched command that its worker has not acknowledged by then is
    // dispatched again with a new lease.
    std::chrono::seconds leaseTimeout{30};
    // A reply that no worker of the account could take for this long fails
    // and says why, instead of waiting unseen.
    std::chrono::seconds workerWaitLimit{30};
    // How long a pull with nothing new is held open at most.
    std::chrono::seconds longPollLimit{25};
};

// A stateful stand-in for the cloud account service on 127.0.0.1, for
// scripts/run-app and for end-to-end tests: accounts and tokens, devices,
// sessions and messages with account sync, the session and worker links,
// the turn path through the account's desktop worker, fixed answers for the
// other route families, the model gateway, and fault switches that make any
// route misbehave. Every route and frame is listed in devcloud/README.md.
class DevCloud {
public:
    explicit DevCloud(DevCloudOptions options);
    ~DevCloud();
    DevCloud(const DevCloud &) = delete;
    DevCloud &operator=(const DevCloud &) = delete;

    // Opens the state, makes the development account and starts listening.
    // False with the reason when anything of it fails.
    bool start(QString *error);

    // "http://127.0.0.1:<port>".
    QString url() const;
    // "https://127.0.0.1:<port>", or empty without an HTTPS server.
    QString httpsUrl() const;
    QString accountEmail() const;
    QString accountPassword() const;
    QString inviteCode() const;
    QString adminToken() const;

    // A fault on every server (both HTTP and HTTPS).
    void addFault(const QByteArray &method, const QString &pattern, const FakeFault &fault);
    void clearFaults();
    // The model gateway's replies (the fake model server's script).
    FakeModelServer &models();

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

// Reads a fault switch of the form "METHOD PATH=KIND[:ARGUMENT][@TIMES]",
// such as "GET /api/v1/sync=fail:503@2" or "WS /ws/worker=duplicate". The
// argument is the status of "fail", the milliseconds of "delay" and the
// bytes of "oversized". None, with the reason, for text of another form.
struct DevCloudFaultSwitch {
    QByteArray method;
    QString pattern;
    FakeFault fault;

    static std::optional<DevCloudFaultSwitch> parse(const QString &text, QString *error);
};
