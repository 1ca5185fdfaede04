/*
 * Passes a made-up parent environment through the filter for child processes and checks that the
 * application's own secret-bearing variables are dropped while the rest stay.
 */
#include "agent_kernel/agent_child_environment.h"

#include <gtest/gtest.h>

// The name decides, not the value. The lower-case tovira_signing_key goes too, so case does not
// matter, while GITHUB_TOKEN stays because it lacks the application's prefix.
TEST(AgentChildEnvironmentTest, DropsTheApplicationsSecretBearingVariablesOnly)
{
    const EnvironmentMap parent{
        {QStringLiteral("KELVRA_EXECUTION_WORKER_TOKEN"), QStringLiteral("w")},
        {QStringLiteral("KELVRA_HEADLESS_AUTH_TOKEN"), QStringLiteral("h")},
        {QStringLiteral("tovira_signing_key"), QStringLiteral("k")},
        {QStringLiteral("TOVIRA_CLOUD_SECRET_FILE"), QStringLiteral("s")},
        {QStringLiteral("KELVRA_PROXY_PASSWORD"), QStringLiteral("p")},
        {QStringLiteral("KELVRA_WS_TICKET"), QStringLiteral("t")},
        {QStringLiteral("TOVIRA_SESSION_COOKIE"), QStringLiteral("c")},
        {QStringLiteral("KELVRA_COMMAND_LEASE"), QStringLiteral("l")},
        // Kept: the application's other variables, and other programs' own.
        {QStringLiteral("TOVIRA_SESSION_ID"), QStringLiteral("session")},
        {QStringLiteral("KELVRA_DEVIN_PATH"), QStringLiteral("/bin/devin")},
        {QStringLiteral("ANTHROPIC_API_KEY"), QStringLiteral("own")},
        {QStringLiteral("GITHUB_TOKEN"), QStringLiteral("own")},
        {QStringLiteral("PATH"), QStringLiteral("/usr/bin")},
    };
    const EnvironmentMap child = withoutSecretVariables(parent);
    // Comparing the full list of keys catches a variable dropped by mistake as well as one wrongly
    // kept.
    EXPECT_EQ(child.keys(), QStringList({QStringLiteral("ANTHROPIC_API_KEY"), QStringLiteral("GITHUB_TOKEN"),
                                         QStringLiteral("KELVRA_DEVIN_PATH"), QStringLiteral("PATH"),
                                         QStringLiteral("TOVIRA_SESSION_ID")}));
    EXPECT_EQ(child.value(QStringLiteral("TOVIRA_SESSION_ID")), "session");
}
