/*
 * Supplies the Windows values for the cloud runtime: its root folder, the staging script's name
 * and the PowerShell command that runs such a script.
 */
#include "platform/cloud_runtime_platform.h"

std::string cloudRuntimeRoot()
{
    return "C:\\ProgramData\\KelvraCloudRuntime";
}

std::string cloudUpdateStagingScriptName()
{
    return "stage_cloud_vm_native_update.ps1";
}

ProgramInvocation cloudUpdateStagingInvocation(const std::string &scriptFile, const std::string &installerFile,
                                               const std::string &installerSha256, const std::string &runtimeRoot)
{
    // PowerShell hands what follows -File's script path to the script, so its own options have to
    // come before.
    return ProgramInvocation{"powershell.exe",
                             {"-NoProfile", "-WindowStyle", "Hidden", "-ExecutionPolicy", "Bypass", "-File",
                              scriptFile, "-InstallerPath", installerFile, "-ExpectedInstallerHash", installerSha256,
                              "-RuntimeRoot", runtimeRoot}};
}
