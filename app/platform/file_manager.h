#pragma once

#include "platform/program_invocation.h"

#include <optional>
#include <string>

// Whether opening the file with the system's default handler would run it
// as a program on this system (see platform/executable_file_rules.h).
bool opensAsProgram(const std::string &path);

// The program that shows a file selected in the system's file manager,
// ending with code 0 when it did: explorer.exe with "/select,<path>" on
// Windows. None where the desktop's file-manager interface on the session
// bus serves instead.
std::optional<ProgramInvocation> fileRevealProgram(const std::string &path);

// The program that opens a folder in the system's file manager: explorer.exe
// with the folder as its one argument on Windows, the desktop's opener
// (xdg-open, which hands it to the desktop's file manager) elsewhere.
ProgramInvocation folderOpenProgram(const std::string &folder);
