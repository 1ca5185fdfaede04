/*
 * Holds the update profiles as plain data; the values fill the struct by position, so they must
 * follow its field order.
 */
#include "platform/desktop_update_platform.h"

DesktopUpdateProfile DesktopUpdateProfile::windows()
{
    return {{"windows", "desktop", "win", "win32", "win64"},
            "tovira-windows-latest-setup.exe",
            "-setup.exe",
            "^(?:tovira|kelvra)-windows-(?:latest|[0-9]+\\.[0-9]+\\.[0-9]+)-setup\\.exe$"};
}

DesktopUpdateProfile DesktopUpdateProfile::none()
{
    return {};
}
