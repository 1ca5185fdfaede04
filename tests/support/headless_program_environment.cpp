/*
 * Builds a child program's environment from this process's own, moving its folders into a test's
 * folder and then taking the machine's session out.
 */
#include "support/headless_program_environment.h"

#include "support/temp_dir.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

QProcessEnvironment headlessProgramEnvironment(const TempDir &folder)
{
    // Starting from the inherited variables keeps PATH and the like, so whatever must not reach
    // the child has to be removed by name.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name :
         {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "TMPDIR"}) {
        // The folders are siblings: HOME becomes "home" and XDG_DATA_HOME "xdg_data_home", not a
        // folder below home.
        const QString path = folder.filePath(QString::fromLatin1(name).toLower());
        QDir().mkpath(path);
        // Qt refuses a runtime folder others can read, and says so.
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        environment.insert(QString::fromLatin1(name), path);
    }
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    removeMachineSession(environment);
    return environment;
}

// Switches a test wants itself must be inserted after this call.
void removeMachineSession(QProcessEnvironment &environment)
{
    for (const char *name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "KELVRA_HEADLESS_AUTH_TOKEN",
                             "KELVRA_HEADLESS_SMOKE_TEST", "KELVRA_DESKTOP_STREAM_SMOKE_TEST",
                             "KELVRA_HEADLESS_RESULT_PATH", "KELVRA_DESKTOP_STREAM_SMOKE_RESULT_PATH"})
        environment.remove(QString::fromLatin1(name));
}

