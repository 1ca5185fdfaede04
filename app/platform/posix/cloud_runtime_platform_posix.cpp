#include "platform/cloud_runtime_platform.h"

// Cloud machines run Windows; this side exists so that the staging path can
// be driven by a shell script in tests and on development machines.
std::string cloudRuntimeRoot()
{
    return "/var/lib/kelvra-cloud-runtime";
}

std::string cloudUpdateStagingScriptName()
{
    return "stage_cloud_vm_native_update.sh";
}

ProgramInvocation cloudUpdateStagingInvocation(const std::string &scriptFile, const std::string &installerFile,
                                               const std::string &installerSha256, const std::string &runtimeRoot)
{
    return ProgramInvocation{"/bin/sh",
                             {scriptFile, "-InstallerPath", installerFile, "-ExpectedInstallerHash", installerSha256,
                              "-RuntimeRoot", runtimeRoot}};
}
