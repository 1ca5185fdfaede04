/*
 * Checks the request that closes a turn, from the outcome it starts from to the hash that seals
 * it. An outcome is built by a small helper and turned into JSON by finalizationRequest, and the
 * result is compared either as whole text or by hashing it again with v1FinalizePayloadSha256. The
 * remaining tests cover the pieces that feed the request: the usage id, the byte limit on error
 * details, and the mapping from a kernel's terminal status to an outcome. The tests share no
 * state, so they can run in any order.
 */
#include "services/execution_host/agent_events/turn_finalization_protocol.h"

#include "core/errors.h"
#include "core/sha256.h"
#include "services/execution_host/execution_host_command_outcome.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// The failure kind is fixed to none because the requests and hashes tested here are built without
// varying it; tests that need another kind write the outcome out in full.
ExecutionHostCommandOutcome outcomeOf(ExecutionHostCommandState state, const QString &finalText,
                                      const QString &error = {})
{
    return {state, finalText, error, KernelFailureKind::none};
}

} // namespace

// The hashes were computed apart from this code, over the canonical text the
// cloud's encoder writes (keys sorted, &, <, >, U+2028 and U+2029 escaped).
TEST(TurnFinalizationProtocolTest, FinalizeRequestsMatchTheGoldenPayloadsAndHashes)
{
    // The text mixes one- to four-byte UTF-8 characters, a newline, and the characters the hashed
    // form escapes, so a slip in encoding or escaping changes the hash.
    const QString finalText = QString::fromUtf8("héllo &<> \u2028 世界 😀\n");
    const Json completed = outcomeOf(ExecutionHostCommandState::completed, finalText)
                               .finalizationRequest(7, QString::fromUtf8("cmd-ü1"), QStringLiteral("lease-1"),
                                                    QStringLiteral("kelvra"));
    // Comparing the whole dump also pins the member order and shows which optional members appear:
    // a completed turn has a usage_id and no error_detail. The dump keeps & < > and U+2028 as they
    // are, although the hashed text escapes them, so the hash can't be had by hashing this dump.
    // Inside the raw string, \n is the two-character JSON escape.
    EXPECT_EQ(json::dumpText(completed),
              QString::fromUtf8(R"({"finalization_id":"finalize_cmd-ü1","lease_token":"lease-1",)"
                                R"("assignment_generation":7,"state":"completed","final_text":"héllo &<> )")
                  + QChar(0x2028)
                  + QString::fromUtf8(R"( 世界 😀\n","attachment_ids":[],)"
                                      R"("usage_id":"usage_92d35167131477b1c679a27fe436a39564d9387b",)"
                                      R"("payload_sha256":"ef603d62fbefb9d4b8895bfe245d3df879c6f556b9a45367c804f694c869158f"})"));

    const Json failed = outcomeOf(ExecutionHostCommandState::failed, QString(),
                                  QStringLiteral("FormatException: <bad> & ") + QChar(0x2029))
                            .finalizationRequest(1, QStringLiteral("c2"), QStringLiteral("lease-9"),
                                                 QStringLiteral("kelvra"));
    // The failed request is the mirror case: error_detail is present and usage_id is absent, while
    // the empty final_text and attachment_ids are still written.
    EXPECT_EQ(json::dumpText(failed),
              QStringLiteral(R"({"finalization_id":"finalize_c2","lease_token":"lease-9","assignment_generation":1,)"
                             R"("state":"failed","final_text":"","attachment_ids":[],"error_detail":"FormatException: <bad> & )")
                  + QChar(0x2029)
                  + QStringLiteral(
                      R"(","payload_sha256":"22ddc154bda828144c363fd7e92683ccd361000592f78b820abe3fde7fb7b8ad"})"));

    // Exactly ten members count: text forms trimmed where the cloud trims
    // them, attachment ids cleaned and sorted by code units, a generation
    // truncated, and whatever else the request carries (an empty session id,
    // the lease, the hash itself) left out.
    const Json loose = *json::parse(QString::fromUtf8(
        R"({"finalization_id":" finalize_c3 ","assignment_generation":2.9,"state":" interrupted",)"
        R"("final_text":" x ","body_id":" b1 ","attachment_ids":[" é ","a","","B"],"error_detail":"stopped",)"
        R"("session_id":"","lease_token":"lease-1","payload_sha256":"stale"})"));
    // The command id is padded too, and the stale payload_sha256 in the request must not matter.
    // The attachment ids " é ", "a", "", "B" become "B", "a", "é", since their code units are
    // 0x42, 0x61 and 0xE9 and the blank one is dropped; the generation 2.9 counts as 2.
    EXPECT_EQ(v1FinalizePayloadSha256(QStringLiteral(" c3 "), loose),
              QStringLiteral("e35cc0e014f5208643742ce65597a98336382f302383e42358fa3d62dafe0313"));
}

TEST(TurnFinalizationProtocolTest, TheHashCoversTheReceiptButNotItsLease)
{
    const Json request = outcomeOf(ExecutionHostCommandState::completed, QStringLiteral("answer"))
                             .finalizationRequest(3, QStringLiteral("c1"), QStringLiteral("lease-1"),
                                                  QStringLiteral("kelvra"));
    const QString hash = v1FinalizePayloadSha256(QStringLiteral("c1"), request);
    EXPECT_EQ(json::text(request, "payload_sha256"), hash);

    // A redispatched turn gets a new lease, so a stored request can be rebound by replacing this
    // one member without computing the hash again.
    Json releasing = request;
    releasing["lease_token"] = "lease-2";
    EXPECT_EQ(v1FinalizePayloadSha256(QStringLiteral("c1"), releasing), hash);
    // An empty body_id hashes like an absent one.
    Json withBody = request;
    withBody["body_id"] = "";
    EXPECT_EQ(v1FinalizePayloadSha256(QStringLiteral("c1"), withBody), hash);

    // One trailing space is enough to change the hash: the final text is hashed as written, not
    // trimmed like the ids.
    Json blank = request;
    blank["final_text"] = "answer ";
    EXPECT_NE(v1FinalizePayloadSha256(QStringLiteral("c1"), blank), hash);
    Json generation = request;
    generation["assignment_generation"] = 4;
    EXPECT_NE(v1FinalizePayloadSha256(QStringLiteral("c1"), generation), hash);
}

// The reason a failure carries for the user's screens travels beside the
// error detail and outside the hash: a cloud that does not know it checks
// the same payload.
TEST(TurnFinalizationProtocolTest, AFailuresReasonTravelsBesideItsDetailOutsideTheHash)
{
    const ExecutionHostCommandOutcome plain = outcomeOf(ExecutionHostCommandState::failed, {}, QStringLiteral("gone"));
    // The copy differs from the plain outcome only in the reason and its parameters, so the equal
    // hashes at the end can only mean that those two members are not hashed.
    ExecutionHostCommandOutcome explained = plain;
    explained.errorCode = QStringLiteral("project_folder_unavailable");
    explained.errorParameters = JsonObject(Json{{"path", "/home/u/p"}});
    const Json request = explained.finalizationRequest(2, QStringLiteral("c1"), QStringLiteral("l"), QString());

    EXPECT_EQ(json::text(request, "error_code"), QStringLiteral("project_folder_unavailable"));
    EXPECT_EQ(json::dumpText(request.at("error_params")), QStringLiteral(R"({"path":"/home/u/p"})"));
    EXPECT_EQ(json::text(request, "error_detail"), QStringLiteral("gone"));
    // With no reason set, both members are left out rather than written empty.
    const Json without = plain.finalizationRequest(2, QStringLiteral("c1"), QStringLiteral("l"), QString());
    EXPECT_FALSE(json::member(without, "error_code"));
    EXPECT_FALSE(json::member(without, "error_params"));
    EXPECT_EQ(json::text(request, "payload_sha256"), json::text(without, "payload_sha256"));
}

TEST(TurnFinalizationProtocolTest, UsageIdOnlyForCompletedTurnsOnTheAccountsOwnModels)
{
    // The command id is passed with blanks around it while the expected usage id is computed from
    // "c1", so these cases also show that the id is trimmed before it is hashed.
    const auto request = [](ExecutionHostCommandState state, const char *source) {
        const QString error = state == ExecutionHostCommandState::failed ? QStringLiteral("boom") : QString();
        return outcomeOf(state, QStringLiteral("x"), error)
            .finalizationRequest(1, QStringLiteral(" c1 "), QStringLiteral("l"), QString::fromUtf8(source));
    };
    const QString usage = billingUsageIdForCommand(QStringLiteral("c1"));
    // The id is a prefix of 6 characters plus the first 40 hex digits of the command id's SHA-256,
    // hence 46. It depends on the command id alone, so the same command yields the same usage id
    // each time.
    EXPECT_EQ(usage, QStringLiteral("usage_") + sha256Hex("c1").left(40));
    EXPECT_EQ(usage.size(), 46);
    EXPECT_EQ(json::text(request(ExecutionHostCommandState::completed, "kelvra"), "usage_id"), usage);
    EXPECT_FALSE(json::member(request(ExecutionHostCommandState::completed, "user_api"), "usage_id"));
    const Json failed = request(ExecutionHostCommandState::failed, "kelvra");
    EXPECT_FALSE(json::member(failed, "usage_id"));
    EXPECT_EQ(json::text(failed, "error_detail"), QStringLiteral("boom"));
    EXPECT_EQ(json::text(failed, "state"), QStringLiteral("failed"));

    // Generation 0 stands for a missing one and must raise instead of producing a request. The try
    // block, rather than EXPECT_THROW, lets the message be checked as well.
    try {
        outcomeOf(ExecutionHostCommandState::completed, {}).finalizationRequest(0, QStringLiteral("c1"),
                                                                               QStringLiteral("l"), {});
        ADD_FAILURE() << "a finalization without a generation was built";
    } catch (const FormatError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("worker turn finalization is missing assignment generation"));
    }
}

TEST(TurnFinalizationProtocolTest, ErrorDetailIsBoundedWithoutSplittingACharacter)
{
    const QString emoji = QString::fromUtf8("😀"); // four bytes in UTF-8
    // The limit is 65,536 bytes of UTF-8, not characters: 65,532 + 4 lands exactly on it, and the
    // text comes back unchanged.
    const QString fits = QString(65532, QLatin1Char('a')) + emoji;
    ASSERT_EQ(fits.toUtf8().size(), 65536);
    EXPECT_EQ(boundedV1ErrorDetail(fits), fits);

    // 65,537 bytes with the emoji across byte 65,511, where the cut falls.
    const QString over = QString(65509, QLatin1Char('a')) + emoji + QString(24, QLatin1Char('b'));
    ASSERT_EQ(over.toUtf8().size(), 65537);
    const QString bounded = boundedV1ErrorDetail(over);
    EXPECT_EQ(bounded, QString(65509, QLatin1Char('a')) + QStringLiteral("\n[error detail truncated]"));
    EXPECT_LE(bounded.toUtf8().size(), 65536);

    // Cut right after the emoji: it stays whole.
    const QString after = QString(65507, QLatin1Char('a')) + emoji + QString(26, QLatin1Char('b'));
    ASSERT_EQ(after.toUtf8().size(), 65537);
    EXPECT_EQ(boundedV1ErrorDetail(after), QString(65507, QLatin1Char('a')) + emoji
                                               + QStringLiteral("\n[error detail truncated]"));
}

TEST(TurnFinalizationProtocolTest, OutcomesNameTheirStatusAndResult)
{
    struct Case {
        ExecutionHostCommandOutcome outcome;
        const char *status;
        const char *result;
    };
    // A completed turn reports its text even when that is empty, and ignores an error. Other
    // outcomes report the error and, without one, fall back to the status word: the text "partial"
    // is not used as the result of a failed turn.
    const Case cases[] = {
        {outcomeOf(ExecutionHostCommandState::completed, QStringLiteral("ok")), "executed", "ok"},
        {outcomeOf(ExecutionHostCommandState::completed, QString(), QStringLiteral("ignored")), "executed", ""},
        {outcomeOf(ExecutionHostCommandState::failed, QString(), QStringLiteral("Bad state: x")), "failed",
         "Bad state: x"},
        {outcomeOf(ExecutionHostCommandState::failed, QStringLiteral("partial")), "failed", "failed"},
        {outcomeOf(ExecutionHostCommandState::interrupted, QString()), "interrupted", "interrupted"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.outcome.commandStatus(), QString::fromUtf8(c.status));
        EXPECT_EQ(c.outcome.result(), QString::fromUtf8(c.result));
    }

    const KernelTurnResult cancelled{QStringLiteral("cancelled"), QStringLiteral("stopped"),
                                     KernelFailureKind::cancelled};
    // A cancelled kernel turn becomes an interrupted one but keeps its error text and failure
    // kind. The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(ExecutionHostCommandOutcome::fromKernelResult(cancelled, QStringLiteral("t")),
              (ExecutionHostCommandOutcome{ExecutionHostCommandState::interrupted, QStringLiteral("t"),
                                           QStringLiteral("stopped"), KernelFailureKind::cancelled}));
    EXPECT_EQ(ExecutionHostCommandOutcome::fromKernelResult({QStringLiteral("completed"), {}, {}}, {}).state,
              ExecutionHostCommandState::completed);
    EXPECT_EQ(ExecutionHostCommandOutcome::fromKernelResult({QStringLiteral("failed"), {}, {}}, {}).state,
              ExecutionHostCommandState::failed);
    EXPECT_EQ(ExecutionHostCommandOutcome::fromKernelResult({QStringLiteral("interrupted"), {}, {}}, {}).state,
              ExecutionHostCommandState::interrupted);
    // A status outside the known set raises instead of being taken for a failure.
    try {
        ExecutionHostCommandOutcome::fromKernelResult({QStringLiteral("paused"), {}, {}}, {});
        ADD_FAILURE() << "an unknown status was mapped";
    } catch (const StateError &error) {
        EXPECT_EQ(errorTextForm(error), QStringLiteral("Bad state: Unknown kernel terminal status: paused"));
    }
}
