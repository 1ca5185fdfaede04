/*
 * Checks how RemoteKernelCatalog::fromJson turns a JSON answer into a sign-in state and a list of
 * model options. Each test parses literals with jsonFixture and inspects only the resulting object
 * or the exception, so the cases share no state. Stray entries inside the list are skipped one by
 * one, while a list of the wrong type makes the whole read throw FormatError.
 */
#include "models/remote_kernel_catalog.h"

#include "core/errors.h"

#include "support/json_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

QStringList ids(const RemoteKernelCatalog &catalog)
{
    QStringList list;
    for (const KernelModelOption &option : catalog.catalog)
        list.push_back(option.id);
    return list;
}

} // namespace

TEST(RemoteKernelCatalogTest, SignedInOnlyForTheExactState)
{
    // The state is trimmed but not case-folded before it is compared, so " logged_in " counts and
    // "LOGGED_IN" does not.
    const std::pair<const char *, bool> cases[] = {
        {R"({})", false},
        {R"({"auth_state": null})", false},
        {R"({"auth_state": " logged_in "})", true},
        {R"({"auth_state": "LOGGED_IN"})", false},
        {R"({"auth_state": "logged_out"})", false},
    };
    for (const auto &[text, signedIn] : cases)
        EXPECT_EQ(RemoteKernelCatalog::fromJson(jsonFixture(text)).isSignedIn(), signedIn) << text;

    // A missing key becomes "logged_out", but an empty string that is present stays empty.
    EXPECT_EQ(RemoteKernelCatalog::fromJson(jsonFixture(R"({})")).authState, QStringLiteral("logged_out"));
    EXPECT_EQ(RemoteKernelCatalog::fromJson(jsonFixture(R"({"auth_state": ""})")).authState, QString());
}

TEST(RemoteKernelCatalogTest, KeepsOnlyVisibleOptionsWithAnIdInOrder)
{
    // Three of the ten entries survive. "a-model" has no "id" and takes it from "model"; "shown"
    // stays because the string "true" does not hide an entry, only the boolean does.
    const RemoteKernelCatalog catalog = RemoteKernelCatalog::fromJson(jsonFixture(R"({"auth_state": "logged_in", "catalog": [
        {"id": "b-model", "display_name": " B ", "supported_reasoning_efforts": ["low", " ", "high"]},
        {"id": ""},
        {"id": "   "},
        {"id": "hidden-model", "hidden": true},
        "text-model",
        7,
        null,
        ["nested"],
        {"model": "a-model", "isDefault": true},
        {"id": "shown", "hidden": "true"}
    ]})"));

    EXPECT_EQ(ids(catalog), (QStringList{"b-model", "a-model", "shown"}));
    // The assertion ends the test on a wrong size, since the indexing below would otherwise run
    // past the list.
    ASSERT_EQ(catalog.catalog.size(), 3);
    EXPECT_EQ(catalog.catalog[0].displayName, QStringLiteral("B"));
    EXPECT_EQ(catalog.catalog[0].supportedReasoningEfforts, (QStringList{"low", "high"}));
    EXPECT_TRUE(catalog.catalog[1].isDefault);
}

TEST(RemoteKernelCatalogTest, AMalformedListFailsTheRead)
{
    EXPECT_TRUE(RemoteKernelCatalog::fromJson(jsonFixture(R"({"catalog": null})")).catalog.isEmpty());
    // A wrongly typed field inside a single entry is enough to reject the whole list.
    for (const char *text : {R"({"catalog": {}})", R"({"catalog": "a,b"})",
                             R"({"catalog": [{"id": "m", "input_modalities": "text"}]})"}) {
        EXPECT_THROW(RemoteKernelCatalog::fromJson(jsonFixture(text)), FormatError) << text;
    }
}
