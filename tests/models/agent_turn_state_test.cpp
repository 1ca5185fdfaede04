/*
 * Checks how an agent's turn state is read from loosely typed JSON and written back. A table of
 * small JSON objects covers the reading rules for the turn id, state, sequence number and working
 * flag, one rule at a time. A second test writes a full and a default state and compares the exact
 * text, so key order counts too.
 */
#include "models/agent_turn_state.h"

#include "support/json_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

struct TurnCase {
    const char *json;
    const char *turnId;
    const char *state;
    qint64 stateSeq;
    bool working;
};

// GoogleTest finds this overload by the argument's type and prints a case as its JSON, not as raw
// bytes.
void PrintTo(const TurnCase &c, std::ostream *out)
{
    *out << c.json;
}

class AgentTurnStateReader : public ::testing::TestWithParam<TurnCase> {};

TEST_P(AgentTurnStateReader, NormalizesTheStateAndDerivesWorking)
{
    const TurnCase &c = GetParam();
    const AgentTurnState turn = AgentTurnState::fromJson(jsonFixture(c.json));
    // turn_id wins over id, and id is used only when turn_id is absent or null. An empty turn_id
    // is kept as it is.
    EXPECT_EQ(turn.turnId, QString::fromUtf8(c.turnId));
    // An absent or null state reads as idle, but an empty text stays empty.
    EXPECT_EQ(turn.state, QString::fromUtf8(c.state));
    // A whole number counts, also as text, so "12" gives 12; 2.5 and "x" give 0.
    EXPECT_EQ(turn.stateSeq, c.stateSeq);
    // Derived from the state unless the JSON holds a boolean: true makes even an idle turn
    // working, while the text "true" is ignored.
    EXPECT_EQ(turn.working, c.working);
}

INSTANTIATE_TEST_SUITE_P(Cases, AgentTurnStateReader, ::testing::Values(
    TurnCase{R"({"state": "  RUNNING "})", "", "running", 0, true},
    TurnCase{R"({})", "", "idle", 0, false},
    TurnCase{R"({"state": null})", "", "idle", 0, false},
    TurnCase{R"({"state": ""})", "", "", 0, false},
    TurnCase{R"({"state": "queued"})", "", "queued", 0, true},
    TurnCase{R"({"state": "dispatched"})", "", "dispatched", 0, true},
    TurnCase{R"({"state": "Waiting_User"})", "", "waiting_user", 0, true},
    TurnCase{R"({"state": "finalizing"})", "", "finalizing", 0, true},
    TurnCase{R"({"state": "completed"})", "", "completed", 0, false},
    TurnCase{R"({"state": "idle", "working": true})", "", "idle", 0, true},
    TurnCase{R"({"state": "failed", "working": "true"})", "", "failed", 0, false},
    TurnCase{R"({"state": 3})", "", "3", 0, false},
    TurnCase{R"({"id": " t1 "})", "t1", "idle", 0, false},
    TurnCase{R"({"turn_id": null, "id": "t2"})", "t2", "idle", 0, false},
    TurnCase{R"({"turn_id": "t3", "id": "t4"})", "t3", "idle", 0, false},
    TurnCase{R"({"turn_id": "", "id": "t4"})", "", "idle", 0, false},
    TurnCase{R"({"turn_id": 17})", "17", "idle", 0, false},
    TurnCase{R"({"state_seq": "12"})", "", "idle", 12, false},
    TurnCase{R"({"state_seq": 7})", "", "idle", 7, false},
    TurnCase{R"({"state_seq": 2.5})", "", "idle", 0, false},
    TurnCase{R"({"state_seq": "x"})", "", "idle", 0, false}));

TEST(AgentTurnStateTest, WritesAllTwelveKeysInOrder)
{
    // The input order differs from the output order on purpose, and final_message_id and working
    // are left out. The first is written as empty text, the second follows from the running state.
    // error_detail alone keeps its outer spaces.
    const AgentTurnState turn = AgentTurnState::fromJson(jsonFixture(R"({
        "updated_at": " 2024-05-06T07:08:09Z ", "error_detail": " boom ", "state": "Running", "state_seq": "4",
        "kernel_type": " codex ", "session_id": " s1 ", "turn_id": " t1 ", "executor_id": "e1", "extra": true,
        "error_params": {"path": "/p"}, "error_code": " project_folder_unavailable "})"));

    EXPECT_EQ(json::dumpText(turn.toJson()),
              QStringLiteral(R"({"session_id":"s1","turn_id":"t1","state":"running","state_seq":4,"working":true,)"
                             R"("kernel_type":"codex","executor_id":"e1","final_message_id":"","error_detail":" boom ",)"
                             R"("updated_at":"2024-05-06T07:08:09Z","error_code":"project_folder_unavailable",)"
                             R"("error_params":{"path":"/p"}})"));
    // The written form reads back to the same state.
    EXPECT_EQ(AgentTurnState::fromJson(turn.toJson()), turn);
    EXPECT_EQ(json::dumpText(AgentTurnState().toJson()),
              QStringLiteral(R"({"session_id":"","turn_id":"","state":"idle","state_seq":0,"working":false,)"
                             R"("kernel_type":"","executor_id":"","final_message_id":"","error_detail":"","updated_at":"",)"
                             R"("error_code":"","error_params":{}})"));
}
