/*
 * Checks the JSON that a KernelExecutionEnvironment sends over RPC: ids and paths are trimmed,
 * blank roots are dropped, and the cwd stands in for the roots when none were given.
 */
#include "agent_kernel/kernel_execution_environment.h"

#include "support/json_fixture.h"
#include "support/text_fixture.h"

#include <gtest/gtest.h>

TEST(KernelExecutionEnvironmentTest, RpcFormTrimsAndFallsBackToTheCwdOnlyWithoutRoots)
{
    // Each case: the record's fields and the exact RPC text.
    const Json cases = jsonFixture(R"([
        {"id": " env-1 ", "url": "https://exec.example/rpc", "cwd": " /home/dev/app ", "roots": ["/home/dev/app", " /home/dev/lib ", "", "  "],
         "rpc": {"environmentId": "env-1", "cwd": "/home/dev/app", "runtimeWorkspaceRoots": ["/home/dev/app", "/home/dev/lib"]}},
        {"id": "env-2", "url": "https://exec.example/rpc", "cwd": " /srv/x ", "roots": [],
         "rpc": {"environmentId": "env-2", "cwd": "/srv/x", "runtimeWorkspaceRoots": ["/srv/x"]}},
        {"id": "env-3", "url": "https://exec.example/rpc", "cwd": "/srv/y", "roots": ["", "   "],
         "rpc": {"environmentId": "env-3", "cwd": "/srv/y", "runtimeWorkspaceRoots": []}}
    ])");
    // The last two rows differ in what counts as "without roots". An empty list falls back to the
    // cwd, so [] becomes ["/srv/x"], while a list of blanks, ["", "   "], was given and ends up as
    // [] with no fallback.
    for (const Json &row : cases) {
        SCOPED_TRACE(row["rpc"].dump());
        const KernelExecutionEnvironment environment{
            .environmentId = qs(row["id"]),
            .execServerUrl = qs(row["url"]),
            .cwd = qs(row["cwd"]),
            .runtimeWorkspaceRoots = json::asStringList(row["roots"]),
        };
        // Compared as text, so the key order counts and the URL must be absent.
        EXPECT_EQ(json::dump(environment.toRpcJson()).toStdString(), row["rpc"].dump());
    }
}
