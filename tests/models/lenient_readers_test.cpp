/*
 * Feeds the model readers JSON of the wrong type and requires that none of them throws. Each
 * sample value is passed as the whole input, then under every listed key at once, then once more
 * one level down, so the type checks are met at each depth. A second test looks at the results and
 * shows what the session reader makes of mistyped texts and counters.
 */
#include "models/agent_approval_item.h"
#include "models/agent_turn_state.h"
#include "models/computer_control_run_state.h"
#include "models/project_binding_proposal_item.h"
#include "models/push_session.h"
#include "models/remote_kernel_catalog.h"
#include "models/session_agent_profile_state.h"
#include "models/session_read_state.h"

#include "support/json_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// Every key that any of these readers looks at.
const char *const kKeys[] = {
    "id", "name", "machine_name", "project_name", "project_id", "project_path", "ide_type", "display_name",
    "description", "conversation_project_id", "conversation_project_name", "archived_at", "binding_type",
    "binding_device_id", "binding_device_name", "binding_project_id", "binding_project_name", "binding_project_path",
    "binding_updated_at", "unread_count", "read_through_seq", "latest_incoming_seq", "typing_state", "agent_turn",
    "last_message", "last_msg_time", "created_at", "last_active", "session_id", "turn_id", "state", "state_seq",
    "working", "kernel_type", "executor_id", "final_message_id", "error_detail", "updated_at", "model_source",
    "model_id", "reasoning_effort", "revision", "profile", "catalogs", "auth_state", "title", "detail", "status",
    "command_id", "worker_id",
};

// Giving each key the same value makes an input that is an object, so the readers get past the
// outer type check and meet the mistyped members.
Json everyKeyHolding(const Json &value)
{
    Json object = Json::object();
    for (const char *key : kKeys)
        object[key] = value;
    return object;
}

// The results are dropped because the test only asks whether a call throws; a reader missing from
// this list is not covered.
void readWithEveryReader(const Json &input)
{
    PushSession::fromJson(input);
    AgentTurnState::fromJson(input);
    SessionReadState::fromJson(input);
    SessionAgentProfileState::fromResponse(input);
    SessionAgentProfileState::fromProfileJson(input);
    AccountAgentDefaultState::fromResponse(input);
    AgentApprovalItem::fromJson(input);
    ProjectBindingProposalItem::fromJson(input);
    ComputerControlRunState::fromJson(input);
    // Lenient except for a catalogue list of the wrong shape, which these
    // inputs never hold under "catalog".
    RemoteKernelCatalog::fromJson(input);
}

} // namespace

TEST(LenientReadersTest, MistypedMembersNeverThrow)
{
    // 1e300 and 18446744073709551615, which is 2^64 - 1, lie outside the signed 64-bit range, so
    // integer members have to cope with numbers they cannot hold.
    const char *values[] = {
        "null", "true", "false", "0", "-1", "1.5", "1e300", "18446744073709551615", "\"\"", "\" \"", "\"text\"",
        "[]", "[1, \"a\", null]", "{}", "{\"state\": [], \"profile\": 3}",
    };
    for (const char *text : values) {
        const Json value = jsonFixture(text);
        EXPECT_NO_THROW(readWithEveryReader(value)) << "input " << text;
        const Json object = everyKeyHolding(value);
        EXPECT_NO_THROW(readWithEveryReader(object)) << "every member " << text;
        // Nested maps with mistyped members: the session's turn and the profile.
        Json nested = object;
        // Both members take the unnested map, not the growing one, so the nesting stays one level
        // deep.
        nested["agent_turn"] = object;
        nested["profile"] = object;
        EXPECT_NO_THROW(readWithEveryReader(nested)) << "nested members " << text;
    }
}

TEST(LenientReadersTest, MistypedTextsTakeTheirTextForm)
{
    const Json input = jsonFixture(
        R"({"id": 1.5, "name": true, "machine_name": [1, "a"], "project_name": {"k": null}, "project_id": -7,
            "display_name": null, "unread_count": true, "read_through_seq": [], "latest_incoming_seq": {}})");
    const PushSession s = PushSession::fromJson(input);
    EXPECT_EQ(s.id, QStringLiteral("1.5"));
    EXPECT_EQ(s.name, QStringLiteral("true"));
    EXPECT_EQ(s.machineName, QStringLiteral(R"([1,"a"])"));
    EXPECT_EQ(s.projectName, QStringLiteral(R"({"k":null})"));
    EXPECT_EQ(s.projectId, QStringLiteral("-7"));
    EXPECT_EQ(s.displayName, QString());
    // Counters do not take a converted value: true does not become 1, and an empty array or map
    // also gives 0.
    EXPECT_EQ(s.unreadCount, 0);
    EXPECT_EQ(s.readThroughSeq, 0);
    EXPECT_EQ(s.latestIncomingSeq, 0);
}
