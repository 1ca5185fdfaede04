#pragma once

// Only the standard library here: the Windows implementation is compiled by
// the cross compiler without Qt. Texts are UTF-8.
#include <string>
#include <vector>

// How this system names and records installed programs, for the launchers
// that look for an agent's command-line tool on the machine.
namespace installed_programs {

// The file name of a program: "<name>.exe" on Windows, the name alone
// elsewhere.
std::string executableFileName(const std::string &name);

// The file names under which the system's command lookup finds a command,
// in the order to try them: "<name>.exe", "<name>.cmd" and "<name>" on
// Windows; the name alone elsewhere.
std::vector<std::string> commandFileNames(const std::string &name);

// The program that prints every file a command resolves to on the search
// path, one a line, when given the command's file name as its one argument:
// where.exe on Windows. Empty elsewhere, where the caller reads the search
// path itself.
std::string commandLookupProgram();

// The install folders that the system's uninstall records name (the
// InstallLocation text value of each record), for the current user's
// records, then the machine's, then the machine's 32-bit ones; untrimmed,
// empty values left out. Empty where the system keeps no such records.
std::vector<std::string> uninstallInstallLocations();

// The environment variables whose folders hold installed programs, in the
// order to search them: LOCALAPPDATA, ProgramFiles(x86) and ProgramFiles on
// Windows; none elsewhere.
std::vector<std::string> programRootVariables();

} // namespace installed_programs
