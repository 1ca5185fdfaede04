/*
 * Checks how KernelModelOption reads stored JSON and writes it back. Reading accepts snake_case
 * and camelCase keys and repairs loose values, while writing gives one fixed form with all eight
 * keys in a set order. Each table row is read, written and read again, so the written form must
 * also be stable. A list key that holds something other than a list is the one kind of input here
 * that makes the read throw.
 */
#include "agent_kernel/kernel_model_option.h"

#include "core/errors.h"

#include "support/json_fixture.h"
#include "support/text_fixture.h"

#include <gtest/gtest.h>

TEST(KernelModelOptionTest, ReadsAliasesAndWritesTheEightKeysInOrder)
{
    // Each case: the stored object and its written form after a read.
    const Json cases = jsonFixture(R"([
        {"in": {"hidden": false, "isDefault": true, "inputModalities": ["text", " image "], "supportedReasoningEfforts": ["low", "high"],
                "defaultReasoningEffort": " medium ", "description": " Fast model ", "displayName": "GPT 5", "model": " gpt-5 "},
         "out": {"id": "gpt-5", "display_name": "GPT 5", "description": "Fast model", "default_reasoning_effort": "medium",
                 "supported_reasoning_efforts": ["low", "high"], "input_modalities": ["text", "image"], "is_default": true, "hidden": false}},

        {"in": {"id": "a", "model": "b", "display_name": "Snake", "displayName": "Camel", "is_default": "true", "hidden": "true"},
         "out": {"id": "a", "display_name": "Snake", "description": "", "default_reasoning_effort": "",
                 "supported_reasoning_efforts": [], "input_modalities": [], "is_default": false, "hidden": false}},

        {"in": {"id": null, "model": "from-model", "display_name": null, "displayName": "Camel",
                "supported_reasoning_efforts": null, "supportedReasoningEfforts": ["x"]},
         "out": {"id": "from-model", "display_name": "Camel", "description": "", "default_reasoning_effort": "",
                 "supported_reasoning_efforts": ["x"], "input_modalities": [], "is_default": false, "hidden": false}},

        {"in": {"id": 7, "description": 1.5, "is_default": false, "isDefault": true, "hidden": 1,
                "supported_reasoning_efforts": [" ", "", "high", 3, null], "input_modalities": []},
         "out": {"id": "7", "display_name": "", "description": "1.5", "default_reasoning_effort": "",
                 "supported_reasoning_efforts": ["high", "3"], "input_modalities": [], "is_default": true, "hidden": false}},

        {"in": {"id": "", "is_default": 1, "isDefault": "yes", "hidden": true, "supported_reasoning_efforts": [],
                "supportedReasoningEfforts": ["ignored"]},
         "out": {"id": "", "display_name": "", "description": "", "default_reasoning_effort": "",
                 "supported_reasoning_efforts": [], "input_modalities": [], "is_default": false, "hidden": true}},

        {"in": [],
         "out": {"id": "", "display_name": "", "description": "", "default_reasoning_effort": "",
                 "supported_reasoning_efforts": [], "input_modalities": [], "is_default": false, "hidden": false}}
    ])");
    // The rows pin the order of fallbacks. A null snake_case key gives way to its camelCase alias,
    // but an empty list there is a value and wins, so "ignored" is dropped. An id that is null or
    // absent is taken from "model". Flags count only as a real true: "true", "yes" and 1 all read
    // as false, yet is_default false with isDefault true gives true. List entries are trimmed,
    // blanks and nulls go, and 3 becomes "3".
    for (const Json &row : cases) {
        SCOPED_TRACE(row["in"].dump());
        const KernelModelOption option = KernelModelOption::fromJson(row["in"]);
        // Compared as text, so the key order counts too.
        EXPECT_EQ(json::dump(option.toJson()).toStdString(), row["out"].dump());
        // The written form reads back to the same option.
        EXPECT_EQ(KernelModelOption::fromJson(option.toJson()), option);
    }
}

TEST(KernelModelOptionTest, AListKeyHoldingSomethingElseFailsTheRead)
{
    const Json cases = jsonFixture(R"([
        {"id": "m", "supported_reasoning_efforts": "high"},
        {"id": "m", "supportedReasoningEfforts": {"high": true}},
        {"id": "m", "input_modalities": "text"},
        {"id": "m", "inputModalities": 1}
    ])");
    for (const Json &row : cases) {
        SCOPED_TRACE(row.dump());
        // Unlike a bad flag or a numeric id, a wrong list type is not repaired, whichever spelling
        // the key has.
        EXPECT_THROW(KernelModelOption::fromJson(row), FormatError);
    }
}
