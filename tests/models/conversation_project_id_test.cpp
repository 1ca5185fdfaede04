/*
 * Checks the project id formed from a name: "project_" and eight hex digits that stay the same
 * across letter case and outer white space, while an empty or blank name gives an empty id.
 */
#include "models/conversation_project_id.h"

#include <gtest/gtest.h>

TEST(ConversationProjectIdTest, HashesTheTrimmedLowerCasedName)
{
    const std::pair<const char *, const char *> cases[] = {
        {"abc", "project_1a47e90b"},
        {"ABC", "project_1a47e90b"},
        {" \taBc  ", "project_1a47e90b"},
        // Zero-padded to eight digits.
        {"akd", "project_0d368b73"},
        // Whole UTF-16 code units, not UTF-8 bytes.
        {"项目", "project_695778ee"},
        {"Éclair", "project_442d1ac5"},
        {"", ""},
        {" \n ", ""},
    };
    for (const auto &[name, id] : cases)
        EXPECT_EQ(conversationProjectIdForName(QString::fromUtf8(name)), QString::fromUtf8(id)) << name;
}
