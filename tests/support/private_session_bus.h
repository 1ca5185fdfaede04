#pragma once

#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

class QDBusConnection;

// A D-Bus session bus of the test's own. Its configuration is written by the
// test rather than taken from the machine's session.conf, so no installed
// service (a notification daemon, a keyring) can be started on it: only those
// whose activation files the test writes into serviceFolder().
class PrivateSessionBus {
public:
    PrivateSessionBus();
    ~PrivateSessionBus();

    PrivateSessionBus(const PrivateSessionBus &) = delete;
    PrivateSessionBus &operator=(const PrivateSessionBus &) = delete;

    // Read by the bus when it starts.
    QString serviceFolder() const;
    // Where the bus puts its socket: a short path below /tmp (a unix socket
    // path must stay below 108 bytes, whatever TMPDIR is), private to the
    // user, so services started on the bus can use it as XDG_RUNTIME_DIR.
    QString runtimeFolder() const;

    // Starts dbus-daemon, which passes the environment on to the services it
    // starts. Gives why it failed, or nothing once the bus listens.
    QString start(const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());
    const QString &address() const { return m_address; }

    // A connection of its own name, closed with the bus.
    QDBusConnection connect(const QString &name);

private:
    QTemporaryDir m_folder;
    QProcess m_daemon;
    QString m_address;
    QStringList m_connections;
};
