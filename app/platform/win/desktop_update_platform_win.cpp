#include "platform/desktop_update_platform.h"

#include <QtCore/QFileInfo>


DesktopUpdateProfile desktopUpdateProfile()
{
    return DesktopUpdateProfile::windows();
}

QString desktopUpdateInterpreter()
{
    const QString systemRoot = qEnvironmentVariable("SystemRoot").trimmed();
    if (!systemRoot.isEmpty()) {
        const QString path = systemRoot + QStringLiteral("\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
        if (QFileInfo(path).isFile())
            return path;
    }
    return QStringLiteral("powershell.exe");
}
