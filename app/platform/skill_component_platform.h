#pragma once

#include "platform/program_invocation.h"

#include <string>

// The "platform" value of the skill component manifests this system runs:
// "windows-x64" on Windows, "linux-x64" (or "linux-arm64") elsewhere.
const char *skillComponentPlatformName();

// The program and arguments that run a component's bootstrap script with
// the component's version folder: Windows PowerShell with a bypassed
// execution policy and no profile on Windows, the POSIX shell elsewhere; the
// script and the folder go as arguments, never spliced into a command text.
ProgramInvocation skillComponentBootstrapInvocation(const std::string &bootstrapFile,
                                                    const std::string &componentRoot);
