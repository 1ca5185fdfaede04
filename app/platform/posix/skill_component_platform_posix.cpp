#include "platform/skill_component_platform.h"

const char *skillComponentPlatformName()
{
#if defined(__aarch64__)
    return "linux-arm64";
#else
    return "linux-x64";
#endif
}

// The script gets the same parameter name as on Windows, so one script text
// can read its folder the same way on both.
ProgramInvocation skillComponentBootstrapInvocation(const std::string &bootstrapFile,
                                                    const std::string &componentRoot)
{
    return ProgramInvocation{"/bin/sh", {bootstrapFile, "-ComponentRoot", componentRoot}};
}
