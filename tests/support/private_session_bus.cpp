/*
 * Runs a private dbus-daemon from a configuration written into a temporary folder. The constructor
 * makes the service and runtime folders, so activation files can be put in place before start()
 * launches the daemon. start() then waits for the daemon to print its address, which connect()
 * uses for its named connections. The destructor closes those connections before it ends the
 * daemon, and the temporary folder, the first member declared, goes last.
 */
#include "support/private_session_bus.h"

#include "support/event_loop.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QStandardPaths>
#include <QtDBus/QDBusConnection>

PrivateSessionBus::PrivateSessionBus()
    : m_folder(QStringLiteral("/tmp/tovira-bus-XXXXXX"))
{
    if (m_folder.isValid()) {
        QDir().mkpath(serviceFolder());
        QDir().mkpath(runtimeFolder());
        // mkpath() leaves the mode to the umask, while a runtime folder has to be closed to other
        // users.
        QFile::setPermissions(runtimeFolder(),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
}

PrivateSessionBus::~PrivateSessionBus()
{
    for (const QString &name : std::as_const(m_connections))
        QDBusConnection::disconnectFromBus(name);
    if (m_daemon.state() != QProcess::NotRunning) {
        m_daemon.terminate();
        // The daemon is asked to end first and killed only if it outlasts the wait.
        if (!waitUntil([&] { return m_daemon.state() == QProcess::NotRunning; })) {
            m_daemon.kill();
            m_daemon.waitForFinished(5000);
        }
    }
}

QString PrivateSessionBus::serviceFolder() const
{
    return m_folder.filePath(QStringLiteral("services"));
}

QString PrivateSessionBus::runtimeFolder() const
{
    return m_folder.filePath(QStringLiteral("run"));
}

QString PrivateSessionBus::start(const QProcessEnvironment &environment)
{
    if (!m_folder.isValid())
        return QStringLiteral("cannot create a folder below /tmp for the bus: ") + m_folder.errorString();
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty())
        return QStringLiteral("dbus-daemon is missing (scripts/install-deps installs it)");

    // With unix:dir= the daemon picks the socket's name itself, which is why the address has to be
    // read back. The folder paths are escaped because they stand in XML text.
    const QByteArray config =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
        "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><listen>unix:dir="
        + runtimeFolder().toHtmlEscaped().toUtf8() + "</listen><auth>EXTERNAL</auth><servicedir>"
        + serviceFolder().toHtmlEscaped().toUtf8()
        + "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
          "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    const QString configPath = m_folder.filePath(QStringLiteral("bus.conf"));
    QFile file(configPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(config) != config.size())
        return QStringLiteral("cannot write ") + configPath;
    file.close();

    m_daemon.setProcessEnvironment(environment);
    m_daemon.setReadChannel(QProcess::StandardOutput);
    // With --nofork the daemon stays the process that m_daemon tracks, so its state and
    // terminate() apply to it. The address goes to descriptor 1, the channel read below.
    m_daemon.start(daemon, {QStringLiteral("--config-file=") + configPath, QStringLiteral("--nofork"),
                            QStringLiteral("--print-address=1")});
    // An exit ends the wait too, so a daemon that rejects its configuration is reported without
    // waiting out the full time.
    const bool answered =
        waitUntil([&] { return m_daemon.canReadLine() || m_daemon.state() == QProcess::NotRunning; });
    m_address = answered ? QString::fromUtf8(m_daemon.readLine()).trimmed() : QString();
    if (m_address.isEmpty()) {
        return QStringLiteral("dbus-daemon printed no address: ") + m_daemon.errorString() + QLatin1Char(' ')
            + QString::fromUtf8(m_daemon.readAllStandardError());
    }
    return {};
}

QDBusConnection PrivateSessionBus::connect(const QString &name)
{
    m_connections.append(name);
    return QDBusConnection::connectToBus(m_address, name);
}
