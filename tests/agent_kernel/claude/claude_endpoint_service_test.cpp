/*
 * Checks how a typed Claude base URL is cleaned up, stored, removed or refused. Each row gets its
 * own preference store, already holding an address, saves the given text through the service and
 * reads the result back the same way. A refusal must return the error text and leave the earlier
 * address alone.
 */
#include "agent_kernel/claude/claude_endpoint_service.h"

#include "core/json.h"

#include "support/event_loop.h"
#include "core/preference_store.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

struct ClaudeBaseUrlCase {
    const char *given;
    // Null: refused, and the stored value stays.
    const char *stored;
};

} // namespace

TEST(ClaudeEndpointServiceTest, SaveBaseUrlNormalisesStoresRemovesOrRefuses)
{
    const ClaudeBaseUrlCase cases[] = {
        {" https://gw.example/v1/ ", "https://gw.example"},
        {"https://gw.example/api//", "https://gw.example/api"},
        // Only one "/v1" goes.
        {"https://gw.example/v1/v1", "https://gw.example/v1"},
        {"HTTPS://Gw.Example", "HTTPS://Gw.Example"},
        // Plain http only to this machine: the key must not travel in the clear.
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
        {"http://localhost:3000", "http://localhost:3000"},
        {"http://[::1]:3000", "http://[::1]:3000"},
        {"http://gw.example", nullptr},
        {"gw.example/v1", nullptr},
        {"ftp://gw.example", nullptr},
        {"https://", nullptr},
        {"   ", ""},
    };
    for (const ClaudeBaseUrlCase &row : cases) {
        MemoryPreferenceStore preferences;
        // Seeding an address makes both outcomes visible: a refused row must still read it, and
        // the blank row must have removed it.
        ASSERT_TRUE(preferences.setString(QStringLiteral("claude.base_url"), QStringLiteral("https://before.example")));
        ClaudeEndpointService endpoint(preferences);
        const std::optional<QString> failure = waitForError(endpoint.saveBaseUrl(QString::fromUtf8(row.given)));
        const QString current = json::textForm(waitForTask(endpoint.readCurrent()).json(), "baseUrl");
        if (!row.stored) {
            EXPECT_EQ(failure, QStringLiteral("请输入有效的 Claude API 地址")) << row.given;
            EXPECT_EQ(current, QStringLiteral("https://before.example")) << row.given;
            continue;
        }
        EXPECT_EQ(failure, std::nullopt) << row.given;
        EXPECT_EQ(current, QString::fromUtf8(row.stored)) << row.given;
        // Reading back "" cannot tell a removed key from one stored empty, so the blank row also
        // requires the key to be gone.
        EXPECT_EQ(preferences.contains(QStringLiteral("claude.base_url")), *row.stored != '\0') << row.given;
    }
}
