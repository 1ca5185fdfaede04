/*
 * Runs gnome-keyring for tests as a service that a private D-Bus daemon starts on demand. start()
 * writes the activation file and fills the environment before it launches the bus, because the
 * keyring inherits its environment from the bus. The activated shell leaves its pid in a file, and
 * stop() finds the process through that file alone, since the keyring is a child of the bus and
 * not of the test.
 */
#include "support/private_keyring.h"

#include "support/event_loop.h"

#include <QtCore/QFile>
#include <QtCore/QStandardPaths>

#include <csignal>

namespace {

constexpr const char *kKeyringDesktopVariables[] = {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_SESSION_VERSION",
                                                    "KDE_FULL_SESSION"};

} // namespace

PrivateKeyring::PrivateKeyring() = default;

PrivateKeyring::~PrivateKeyring()
{
    stop();
}

void PrivateKeyring::prepare(QProcessEnvironment &environment) const
{
    // The keyring's sockets go there: the bus's short folder keeps their
    // paths within the limit of a unix socket address.
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_bus.runtimeFolder());
    // Empty until the bus has started, so the first of start()'s two calls leaves this variable as
    // it was.
    if (!m_bus.address().isEmpty())
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_bus.address());
    for (const char *variable : kKeyringDesktopVariables) // no KWallet detour on a KDE desktop
        environment.remove(QString::fromLatin1(variable));
    environment.remove(QStringLiteral("QT_NO_GLIB"));
}

QString PrivateKeyring::start(QProcessEnvironment &environment)
{
    const QString keyring = QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
    if (keyring.isEmpty())
        return QStringLiteral("gnome-keyring-daemon is missing (scripts/install-deps installs it)");
    const QString passwordFile = m_dir.write(QStringLiteral("password"), "test-password");
    // The paths reach the shell through the environment, never as command text.
    const QByteArray activation =
        "[D-BUS Service]\nName=org.freedesktop.secrets\n"
        "Exec=/bin/sh -c 'echo $$ > \"$TOVIRA_KEYRING_PID_FILE\"; exec \"$TOVIRA_KEYRING\" --unlock "
        "--components=secrets --foreground < \"$TOVIRA_KEYRING_PASSWORD_FILE\"'\n";
    // The shell records its own pid and then execs the keyring, which keeps that pid, so the file
    // names the daemon itself.
    QFile service(m_bus.serviceFolder() + QStringLiteral("/org.freedesktop.secrets.service"));
    if (!service.open(QIODevice::WriteOnly) || service.write(activation) != activation.size())
        return QStringLiteral("cannot write the keyring's activation file");
    service.close();

    environment.insert(QStringLiteral("TOVIRA_KEYRING"), keyring);
    environment.insert(QStringLiteral("TOVIRA_KEYRING_PID_FILE"), m_dir.filePath(QStringLiteral("keyring.pid")));
    environment.insert(QStringLiteral("TOVIRA_KEYRING_PASSWORD_FILE"), passwordFile);
    prepare(environment);
    // The address exists only after this call, hence the second prepare() for the caller's
    // clients.
    const QString failure = m_bus.start(environment);
    if (failure.isEmpty())
        prepare(environment);
    return failure;
}

bool PrivateKeyring::stop()
{
    if (!m_dir.exists(QStringLiteral("keyring.pid")))
        return true;
    // Text that is no number parses as 0, and kill() with 0 or a negative pid would signal whole
    // groups of processes.
    const pid_t pid = pid_t(m_dir.read(QStringLiteral("keyring.pid")).trimmed().toLongLong());
    if (pid <= 0)
        return true;
    ::kill(pid, SIGTERM);
    // Signal 0 delivers nothing; it only tests whether the pid still exists.
    if (!waitUntil([&] { return ::kill(pid, 0) != 0; }))
        return false;
    // Without this, a later call, such as the destructor's, would signal a pid that may by then
    // belong to another process.
    QFile::remove(m_dir.filePath(QStringLiteral("keyring.pid")));
    return true;
}
