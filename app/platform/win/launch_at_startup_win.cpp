/*
 * Supplies the Windows implementation of LaunchAtStartup, a RegistryRunLaunchAtStartup built from
 * the executable path and the moved-in runner.
 */
#include "platform/launch_at_startup.h"

#include "platform/registry_run_launch_at_startup.h"

std::unique_ptr<LaunchAtStartup> createLaunchAtStartup(const std::string &executablePath,
                                                       LaunchAtStartup::Runner runner)
{
    return std::make_unique<RegistryRunLaunchAtStartup>(executablePath, std::move(runner));
}
