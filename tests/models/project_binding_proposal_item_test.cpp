#include "models/project_binding_proposal_item.h"

#include "support/json_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

TEST(ProjectBindingProposalItemTest, PendingInAnyCase)
{
    const std::pair<const char *, bool> cases[] = {
        {R"({"status": " PENDING "})", true},
        {R"({"status": "pending"})", true},
        {R"({"status": "accepted"})", false},
        {R"({"status": null})", false},
        {R"({})", false},
    };
    for (const auto &[text, pending] : cases)
        EXPECT_EQ(ProjectBindingProposalItem::fromJson(jsonFixture(text)).isPending(), pending) << text;

    const ProjectBindingProposalItem item =
        ProjectBindingProposalItem::fromJson(jsonFixture(R"({"id": " p1 ", "session_id": " s1 ", "status": " Pending "})"));
    EXPECT_EQ(item, (ProjectBindingProposalItem{"p1", "s1", "pending"}));
}
