/*
 * Checks how a model reference is read, written and compared. The source and the model id form the
 * identity, with the endpoint id between them for a user_api reference, and equality and hashing
 * are expected to follow that identity. A source that is not recognised is read as kelvra.
 */
#include "models/model_ref.h"

#include "support/json_fixture.h"
#include "support/text_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

struct RefCase {
    const char *json;
    ModelSource source;
    const char *identity;
};

// GoogleTest finds this by the argument's type and shows the JSON of a failing case instead of raw
// bytes.
void PrintTo(const RefCase &c, std::ostream *out)
{
    *out << c.json;
}

class ModelRefReader : public ::testing::TestWithParam<RefCase> {};

TEST_P(ModelRefReader, ReadsTheSourceExactlyAndFormsTheIdentity)
{
    const ModelRef ref = ModelRef::fromJson(jsonFixture(GetParam().json));
    EXPECT_EQ(ref.source, GetParam().source);
    EXPECT_EQ(ref.identity(), q(GetParam().identity));
}

// Reading trims the model and endpoint ids and turns a number into text, so model_id 7 ends up as
// kelvra:7.
INSTANTIATE_TEST_SUITE_P(Cases, ModelRefReader, ::testing::Values(
    RefCase{R"({"source": "codex", "model_id": " gpt-5 "})", ModelSource::codex, "codex:gpt-5"},
    RefCase{R"({"source": "claude", "model_id": "opus"})", ModelSource::claude, "claude_code:opus"},
    RefCase{R"({"source": "claude_code", "model_id": "opus"})", ModelSource::claude, "claude_code:opus"},
    RefCase{R"({"source": "user_api", "model_id": "m1", "endpoint_id": " e1 "})", ModelSource::userApi,
            "user_api:e1:m1"},
    // The source is compared exactly: no trimming, no case folding.
    RefCase{R"({"source": "Codex", "model_id": "m"})", ModelSource::kelvra, "kelvra:m"},
    RefCase{R"({"source": " devin", "model_id": "m"})", ModelSource::kelvra, "kelvra:m"},
    RefCase{R"({"source": 3, "model_id": 7})", ModelSource::kelvra, "kelvra:7"},
    RefCase{R"({})", ModelSource::kelvra, "kelvra:"}));

TEST(ModelRefTest, WritesTheWireNameOfAnOldSourceSpellingAndComparesByIdentity)
{
    const ModelRef read = ModelRef::fromJson(
        jsonFixture(R"({"source": "claude", "model_id": "opus", "endpoint_id": "x", "endpoint_name": "n"})"));
    // The endpoint is still written although it plays no part in this identity.
    EXPECT_EQ(json::dump(read.toJson()),
              QByteArray(R"({"source":"claude_code","model_id":"opus","endpoint_id":"x","endpoint_name":"n"})"));

    // Equal by identity: the endpoint only counts for the user's endpoint.
    EXPECT_EQ(read, (ModelRef{ModelSource::claude, q("opus")}));
    // Equal references must hash alike, or a QHash lookup would miss an entry stored with another
    // endpoint.
    EXPECT_EQ(qHash(read), qHash(ModelRef{ModelSource::claude, q("opus")}));
    EXPECT_NE((ModelRef{ModelSource::userApi, q("m"), q("e1")}), (ModelRef{ModelSource::userApi, q("m"), q("e2")}));
    // The model id is not trimmed for the identity.
    EXPECT_NE((ModelRef{ModelSource::codex, q(" m")}), (ModelRef{ModelSource::codex, q("m")}));
}

} // namespace
