#include "platform/parent_console.h"

#include <windows.h>

#include <io.h>

#include <cstdio>
#include <iostream>

namespace {

// Points a standard stream at the console device; a stream that cannot be
// reopened shares standard output's descriptor.
void reopenOnConsole(FILE *stream)
{
    FILE *reopened = nullptr;
    if (freopen_s(&reopened, "CONOUT$", "w", stream) != 0)
        _dup2(_fileno(stdout), _fileno(stream));
}

} // namespace

void attachParentConsole()
{
    if (AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    if (!IsDebuggerPresent() || !AllocConsole())
        return;
    reopenOnConsole(stdout);
    reopenOnConsole(stderr);
    std::ios::sync_with_stdio();
}
