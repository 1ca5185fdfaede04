/*
 * Checks, row by row, how an offered value is searched for in the JSON shapes it can take.
 */
#include "agent_kernel/devin/devin_work_mode.h"

#include "support/json_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

TEST(DevinWorkModeTest, OfferedValuesAreFoundInListsObjectsAndNestedGroups)
{
    struct Case {
        const char *value;
        bool offered;
    };
    // Case and outer blanks are ignored. An object's "value" outranks its "id", so value "default"
    // with id "bypass" is no match, and "name" is not compared.
    const Case cases[] = {
        {R"(" Bypass ")", true},
        {R"(["default",{"value":"BYPASS"}])", true},
        {R"({"id":"bypass"})", true},
        {R"({"value":"default","id":"bypass"})", false},
        {R"([{"name":"Group","options":[{"value":"plan"},{"options":["bypass"]}]}])", true},
        {R"([{"name":"bypass","value":"ask"}])", false},
        {"null", false},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(configValueContains(jsonFixture(row.value), QStringLiteral("bypass")), row.offered);
    }
}
