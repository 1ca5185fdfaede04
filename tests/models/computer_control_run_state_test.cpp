/*
 * Checks how a run record is read from JSON and which statuses count as active. Texts lose their
 * surrounding blanks, the status is lower-cased as well, and the sequence number may come as a
 * number or as numeric text.
 */
#include "models/computer_control_run_state.h"

#include "support/json_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

TEST(ComputerControlRunStateTest, ReadsTheRunAndKnowsTheActiveStatuses)
{
    const ComputerControlRunState run = ComputerControlRunState::fromJson(jsonFixture(R"({
        "id": " r1 ", "session_id": " s1 ", "command_id": " c1 ", "worker_id": " w1 ",
        "status": " Controlling ", "detail": " moving ", "state_seq": 3.7})"));
    EXPECT_EQ(run, (ComputerControlRunState{"r1", "s1", "c1", "w1", "controlling", "moving", 3}));
    EXPECT_TRUE(run.active());

    const std::pair<const char *, bool> statuses[] = {
        {"starting", true}, {"controlling", true}, {"awaiting_confirmation", true}, {"user_takeover", true},
        {"stopping", true}, {"stopped", false}, {"completed", false}, {"", false},
    };
    for (const auto &[status, active] : statuses) {
        ComputerControlRunState state;
        state.status = QString::fromUtf8(status);
        EXPECT_EQ(state.active(), active) << status;
    }

    // A real loses its fraction towards zero, so -2.5 gives -2, as 3.7 gave 3 above; text that is
    // no number and an array both give 0.
    const std::pair<const char *, qint64> sequences[] = {
        {R"({"state_seq": 9})", 9}, {R"({"state_seq": "11"})", 11}, {R"({"state_seq": -2.5})", -2},
        {R"({"state_seq": "x"})", 0}, {R"({"state_seq": [1]})", 0},
    };
    for (const auto &[text, seq] : sequences)
        EXPECT_EQ(ComputerControlRunState::fromJson(jsonFixture(text)).stateSeq, seq) << text;
}
