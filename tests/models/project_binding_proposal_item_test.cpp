/*
 * Checks that a proposal is pending only when its status reads pending after trimming and
 * lower-casing, and that its ids, project name and path are trimmed as well.
 */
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
    // A null status and a missing one are read without failing and simply do not count as pending.
    for (const auto &[text, pending] : cases)
        EXPECT_EQ(ProjectBindingProposalItem::fromJson(jsonFixture(text)).isPending(), pending) << text;

    const ProjectBindingProposalItem item =
        ProjectBindingProposalItem::fromJson(jsonFixture(R"({"id": " p1 ", "session_id": " s1 ", "status": " Pending "})"));
    // The two empty initialisers stand for members whose keys the input lacks.
    EXPECT_EQ(item, (ProjectBindingProposalItem{"p1", "s1", "pending", {}, {}}));
    // The folder it names, as the user is asked about it.
    const ProjectBindingProposalItem named = ProjectBindingProposalItem::fromJson(
        jsonFixture(R"({"id": "p2", "project_name": " Molvek ", "project_path": " /home/u/molvek "})"));
    EXPECT_EQ(named.projectName, QStringLiteral("Molvek"));
    EXPECT_EQ(named.projectPath, QStringLiteral("/home/u/molvek"));
}
