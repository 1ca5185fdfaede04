#include "agent_kernel/kernel_execution_environment.h"

#include <nlohmann/json.hpp>

Json KernelExecutionEnvironment::toRpcJson() const
{
    const QString trimmedCwd = cwd.trimmed();
    QStringList roots;
    if (runtimeWorkspaceRoots.isEmpty()) {
        roots.push_back(trimmedCwd);
    } else {
        // Roots that are all blank stay an empty list; only a missing list
        // falls back to the cwd.
        for (const QString &root : runtimeWorkspaceRoots) {
            const QString trimmed = root.trimmed();
            if (!trimmed.isEmpty())
                roots.push_back(trimmed);
        }
    }
    Json object = Json::object();
    object["environmentId"] = json::fromString(environmentId.trimmed());
    object["cwd"] = json::fromString(trimmedCwd);
    object["runtimeWorkspaceRoots"] = json::fromStringList(roots);
    return object;
}
