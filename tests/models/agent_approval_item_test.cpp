/*
 * Checks that an approval item read from JSON has its texts trimmed, takes a numeric session id as
 * text and ignores an unknown member.
 */
#include "models/agent_approval_item.h"

#include "support/json_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

TEST(AgentApprovalItemTest, TrimsEveryMemberAndKeepsTheStatusCase)
{
    const AgentApprovalItem item = AgentApprovalItem::fromJson(jsonFixture(
        R"({"id": " a1 ", "session_id": 12, "title": " Run tests ", "detail": " npm test ", "status": " Pending ", "x": 1})"));
    EXPECT_EQ(item, (AgentApprovalItem{"a1", "12", "Run tests", "npm test", "Pending"}));
}
