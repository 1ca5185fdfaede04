#include "platform/desktop_update_platform.h"

DesktopUpdateProfile DesktopUpdateProfile::windows()
{
    return {{QStringLiteral("windows"), QStringLiteral("desktop"), QStringLiteral("win"), QStringLiteral("win32"),
             QStringLiteral("win64")},
            QStringLiteral("tovira-windows-latest-setup.exe"),
            QStringLiteral("-setup.exe"),
            QStringLiteral("^(?:tovira|kelvra)-windows-(?:latest|[0-9]+\\.[0-9]+\\.[0-9]+)-setup\\.exe$")};
}

DesktopUpdateProfile DesktopUpdateProfile::none()
{
    return {};
}
