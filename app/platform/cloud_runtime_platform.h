#pragma once

#include "platform/program_invocation.h"

#include <string>

// The runtime folder of a cloud machine's image: the update-staging script
// lives there and installers are downloaded below it.
// "C:\ProgramData\KelvraCloudRuntime" on Windows.
std::string cloudRuntimeRoot();

// The file name of the image's update-staging script in the runtime folder.
std::string cloudUpdateStagingScriptName();

// The program and arguments that run the staging script: Windows PowerShell
// hidden, without profile and with a bypassed execution policy on Windows,
// the POSIX shell elsewhere. The installer, its hash and the runtime folder
// go as named arguments, never spliced into a command text.
ProgramInvocation cloudUpdateStagingInvocation(const std::string &scriptFile, const std::string &installerFile,
                                               const std::string &installerSha256, const std::string &runtimeRoot);
