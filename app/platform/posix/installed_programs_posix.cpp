#include "platform/installed_programs.h"

namespace installed_programs {

std::string executableFileName(const std::string &name)
{
    return name;
}

std::vector<std::string> commandFileNames(const std::string &name)
{
    return {name};
}

std::string commandLookupProgram()
{
    return {};
}

// Programs here are found on the search path; there are no install records.
std::vector<std::string> uninstallInstallLocations()
{
    return {};
}

std::vector<std::string> programRootVariables()
{
    return {};
}

} // namespace installed_programs
