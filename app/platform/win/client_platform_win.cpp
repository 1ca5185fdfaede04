/*
 * Reports the fixed lower-case platform name of a Windows build.
 */
#include "platform/client_platform.h"

const char *clientPlatformName()
{
    return "windows";
}
