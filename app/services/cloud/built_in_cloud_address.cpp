// Alone in a library of its own: the build passes the address to this file
// only, so changing it rebuilds one small file, and a second build of the
// program for another address (the tests' loopback program) links its own
// copy of this file in place of the library's.
#include "services/cloud/built_in_cloud_address.h"

QString builtInCloudAddress()
{
    return QStringLiteral(TOVIRA_CLOUD_BASE_URL);
}
