#include "platform/open_file_limit.h"

long long raiseOpenFileLimit()
{
    // Sockets and file handles are kernel handles without a per-process
    // soft limit here.
    return 0;
}
