/*
 * Keeps the start-up entry through commands given to an injected runner. An exit code of 0 from
 * the query of either value name means enabled.
 */
#include "platform/registry_run_launch_at_startup.h"

#include <utility>

RegistryRunLaunchAtStartup::RegistryRunLaunchAtStartup(std::string executablePath, Runner runner)
    : m_executablePath(std::move(executablePath))
    , m_runner(std::move(runner))
{
}

int RegistryRunLaunchAtStartup::run(const std::vector<std::string> &arguments) const
{
    return m_runner(kProgram, arguments);
}

bool RegistryRunLaunchAtStartup::isEnabled()
{
    return run({"QUERY", kRunKey, "/v", kValueName}) == 0 || run({"QUERY", kRunKey, "/v", kLegacyValueName}) == 0;
}

void RegistryRunLaunchAtStartup::setEnabled(bool enabled)
{
    if (enabled) {
        // The quotes keep a path with spaces in one piece when the entry is started.
        const std::string data = "\"" + m_executablePath + "\" --minimized";
        run({"ADD", kRunKey, "/v", kValueName, "/t", "REG_SZ", "/d", data, "/f"});
    } else {
        run({"DELETE", kRunKey, "/v", kValueName, "/f"});
    }
    // Needed after both branches: a leftover old entry would keep isEnabled true after switching
    // off.
    run({"DELETE", kRunKey, "/v", kLegacyValueName, "/f"});
}
