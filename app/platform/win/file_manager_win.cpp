/*
 * Decides by PATHEXT whether a path counts as a program, and builds the Explorer commands that
 * reveal a file or open a folder.
 */
#include "platform/file_manager.h"

#include "platform/executable_file_rules.h"

#include <cstdlib>

bool opensAsProgram(const std::string &path)
{
    const char *pathExt = std::getenv("PATHEXT");
    return isWindowsExecutableName(path, pathExt ? pathExt : "");
}

std::optional<ProgramInvocation> fileRevealProgram(const std::string &path)
{
    // The switch and the path form one argument.
    return ProgramInvocation{"explorer.exe", {"/select," + path}};
}

ProgramInvocation folderOpenProgram(const std::string &folder)
{
    return ProgramInvocation{"explorer.exe", {folder}};
}
