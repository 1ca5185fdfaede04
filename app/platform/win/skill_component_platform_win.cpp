/*
 * Names the platform for skill components and builds the PowerShell call that runs their bootstrap
 * script.
 */
#include "platform/skill_component_platform.h"

const char *skillComponentPlatformName()
{
    return "windows-x64";
}

ProgramInvocation skillComponentBootstrapInvocation(const std::string &bootstrapFile,
                                                    const std::string &componentRoot)
{
    // PowerShell passes everything after the -File path to the script, so its own options must
    // come before it.
    return ProgramInvocation{"powershell.exe",
                             {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", bootstrapFile,
                              "-ComponentRoot", componentRoot}};
}
