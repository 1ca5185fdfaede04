/*
 * Judges from execute bits and path whether a file opens as a program, offers no reveal program,
 * and opens folders through xdg-open.
 */
#include "platform/file_manager.h"

#include "platform/executable_file_rules.h"

#include <sys/stat.h>

bool opensAsProgram(const std::string &path)
{
    struct stat status {};
    // stat follows symbolic links, so the target's bits count; a failed stat means no execute bit.
    const bool executeBit =
        ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)
        && (status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    return isPosixExecutable(path, executeBit);
}

std::optional<ProgramInvocation> fileRevealProgram(const std::string &)
{
    return std::nullopt;
}

ProgramInvocation folderOpenProgram(const std::string &folder)
{
    return ProgramInvocation{"xdg-open", {folder}};
}
