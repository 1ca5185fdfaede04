#include "platform/desktop_update_platform.h"

DesktopUpdateProfile desktopUpdateProfile()
{
    // Linux packages come through the distribution's channels; the cloud's
    // installer is a Windows program.
    return DesktopUpdateProfile::none();
}

std::string desktopUpdateInterpreter()
{
    return {};
}
