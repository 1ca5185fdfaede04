/*
 * Checks how a JSON frame becomes a WorkerCommand, without running anything. One table reads the
 * params, the kernel and the assignment generation, a second decides from the identifiers whether
 * a frame is read or rejected, and a third reads the targets a reply replaces. Two single tests
 * cover the identifiers of a steer and the typed fields taken from the params. Bad values are
 * mostly absorbed into defaults; unusable identifiers reject the frame, and a bad replacement
 * entry is kept as a failure text on a command that is still read.
 */
#include "services/execution_host/worker/worker_command.h"

#include "support/worker_command_frames.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

struct ReadingCase {
    const char *name;
    const char *data;
    // The params as the command carries them.
    const char *params;
    // The text as sent, while kernel is what it resolves to: " Claude_Code " keeps its blanks and
    // capitals here but selects claudeCode, and "other" stays as text while the kernel falls back
    // to kelvra.
    const char *kernelType;
    AiKernel kernel;
    // 0 stands for no usable generation, whether the key was missing, zero or unreadable.
    qint64 generation;
};

class Reading : public ::testing::TestWithParam<ReadingCase> {};

// The identifiers are written after parsing, so extra cannot replace them and each case gets past
// the identifier checks. extra has to be a JSON object.
Json base(const char *extra)
{
    Json data = Json::parse(extra);
    data["id"] = "c1";
    data["session_id"] = "s1";
    data["command"] = "reply";
    data["lease_token"] = "l1";
    return data;
}

} // namespace

TEST_P(Reading, ParamsKernelAndAssignmentGeneration)
{
    const ReadingCase &c = GetParam();
    const WorkerCommand command = readFrame(base(c.data));
    // The frame's kernel type, model and effort are written over the same keys in params: params
    // that ask for codex come back with kelvra when the frame names no kernel. Other keys stay as
    // sent, so a generation of 2.9 remains 2.9 here although the command reads it as 2.
    EXPECT_EQ(command.params.json(), Json::parse(c.params));
    EXPECT_EQ(command.kernelType, QString::fromUtf8(c.kernelType));
    EXPECT_EQ(command.kernel, c.kernel);
    EXPECT_EQ(command.assignmentGeneration, c.generation);
}

// A generation that reads as 0 gives way to the next source: "0" for the execution key lets the
// assignment key's 3 through, whereas 5 beside 3 stays 5. A 4 on the frame beats a 9 in the
// params. Numbers may come as text, fractions are cut off and 1e308 reads as 0. A negative value
// is kept, so "-4" gives -4, and refusing it is left to whoever runs the command.
INSTANTIATE_TEST_SUITE_P(
    Cases, Reading,
    ::testing::Values(
        ReadingCase{"object_and_the_three_written_keys", R"({"params":{"text":"hi","kernel_type":"codex"}})",
                    R"({"text":"hi","kernel_type":"kelvra","model_id":"","reasoning_effort":""})", "kelvra",
                    AiKernel::kelvra, 0},
        ReadingCase{"json_text", R"({"params":"{\"text\":\"hi\"}","model_id":"m1","reasoning_effort":"high"})",
                    R"({"text":"hi","kernel_type":"kelvra","model_id":"m1","reasoning_effort":"high"})", "kelvra",
                    AiKernel::kelvra, 0},
        ReadingCase{"text_not_json", R"({"params":"hello"})",
                    R"({"raw":"hello","kernel_type":"kelvra","model_id":"","reasoning_effort":""})", "kelvra",
                    AiKernel::kelvra, 0},
        ReadingCase{"text_of_a_list", R"({"params":"[1]"})",
                    R"({"raw":"[1]","kernel_type":"kelvra","model_id":"","reasoning_effort":""})", "kelvra",
                    AiKernel::kelvra, 0},
        ReadingCase{"blank_text", R"({"params":"  "})", R"({"kernel_type":"kelvra","model_id":"","reasoning_effort":""})",
                    "kelvra", AiKernel::kelvra, 0},
        ReadingCase{"list", R"({"params":[1]})", R"({"kernel_type":"kelvra","model_id":"","reasoning_effort":""})",
                    "kelvra", AiKernel::kelvra, 0},
        // The kernel type stays as sent for the interrupt's comparison.
        ReadingCase{"kernel_as_sent", R"({"kernel_type":" Claude_Code "})",
                    R"({"kernel_type":" Claude_Code ","model_id":"","reasoning_effort":""})", " Claude_Code ",
                    AiKernel::claudeCode, 0},
        ReadingCase{"null_kernel", R"({"kernel_type":null})",
                    R"({"kernel_type":"kelvra","model_id":"","reasoning_effort":""})", "kelvra", AiKernel::kelvra, 0},
        ReadingCase{"unknown_kernel", R"({"kernel_type":"other"})",
                    R"({"kernel_type":"other","model_id":"","reasoning_effort":""})", "other", AiKernel::kelvra, 0},
        ReadingCase{"execution_text_zero_falls_back",
                    R"({"execution_assignment_generation":"0","assignment_generation":3})",
                    R"({"kernel_type":"kelvra","model_id":"","reasoning_effort":""})", "kelvra", AiKernel::kelvra, 3},
        ReadingCase{"execution_wins", R"({"execution_assignment_generation":5,"assignment_generation":3})",
                    R"({"kernel_type":"kelvra","model_id":"","reasoning_effort":""})", "kelvra", AiKernel::kelvra, 5},
        ReadingCase{"frame_over_params",
                    R"({"assignment_generation":4,"params":{"execution_assignment_generation":0,"assignment_generation":9}})",
                    R"({"execution_assignment_generation":0,"assignment_generation":9,"kernel_type":"kelvra","model_id":"","reasoning_effort":""})",
                    "kelvra", AiKernel::kelvra, 4},
        ReadingCase{"real_truncated_from_params", R"({"params":{"execution_assignment_generation":2.9}})",
                    R"({"execution_assignment_generation":2.9,"kernel_type":"kelvra","model_id":"","reasoning_effort":""})",
                    "kelvra", AiKernel::kelvra, 2},
        ReadingCase{"negative_kept", R"({"assignment_generation":"-4"})",
                    R"({"kernel_type":"kelvra","model_id":"","reasoning_effort":""})", "kelvra", AiKernel::kelvra, -4},
        ReadingCase{"beyond_an_integer", R"({"execution_assignment_generation":1e308})",
                    R"({"kernel_type":"kelvra","model_id":"","reasoning_effort":""})", "kelvra", AiKernel::kelvra, 0},
        ReadingCase{"not_a_number", R"({"execution_assignment_generation":"abc","assignment_generation":[2]})",
                    R"({"kernel_type":"kelvra","model_id":"","reasoning_effort":""})", "kelvra", AiKernel::kelvra, 0}),
    [](const auto &info) { return std::string(info.param.name); });

namespace {

struct RejectionCase {
    const char *name;
    // Commands and steers follow different identifier rules, so a value such as the number 7 is
    // rejected in one and read in the other.
    WorkerCommandFrame frame;
    const char *data;
    // Empty when the frame is read.
    const char *reason;
};

class Rejections : public ::testing::TestWithParam<RejectionCase> {};

} // namespace

TEST_P(Rejections, IdentifiersDecideWhetherAFrameRuns)
{
    const std::variant<WorkerCommand, WorkerCommand::Rejection> read =
        WorkerCommand::fromFrame(Json::parse(GetParam().data), GetParam().frame);
    // get_if yields null when the frame was read. The null QString used then compares equal to the
    // empty expected reason.
    const auto *rejected = std::get_if<WorkerCommand::Rejection>(&read);
    EXPECT_EQ(rejected ? rejected->reason : QString(), QString::fromUtf8(GetParam().reason));
}

// For a command the kind is checked before presence: an object as session_id together with a
// missing lease is reported as not a text, not as missing. A null command name counts as missing.
// The blank id " " passes because commands are not trimmed, while a steer's lease of two blanks is
// trimmed to nothing and rejected.
INSTANTIATE_TEST_SUITE_P(
    Cases, Rejections,
    ::testing::Values(
        RejectionCase{"complete", WorkerCommandFrame::command,
                      R"({"id":"c1","session_id":"s1","command":"reply","lease_token":"l1"})", ""},
        RejectionCase{"empty_lease", WorkerCommandFrame::command,
                      R"({"id":"c1","session_id":"s1","command":"reply","lease_token":""})",
                      "worker command rejected because required identifiers are missing"},
        RejectionCase{"null_command", WorkerCommandFrame::command,
                      R"({"id":"c1","session_id":"s1","command":null,"lease_token":"l1"})",
                      "worker command rejected because required identifiers are missing"},
        // A blank text is not trimmed away.
        RejectionCase{"blank_id", WorkerCommandFrame::command,
                      R"({"id":" ","session_id":"s1","command":"reply","lease_token":"l1"})", ""},
        RejectionCase{"number_id", WorkerCommandFrame::command,
                      R"({"id":7,"session_id":"s1","command":"reply","lease_token":"l1"})",
                      "worker command rejected because an identifier is not a text"},
        RejectionCase{"object_session_and_empty_lease", WorkerCommandFrame::command,
                      R"({"id":"c1","session_id":{},"command":"reply"})",
                      "worker command rejected because an identifier is not a text"},
        RejectionCase{"steer_of_numbers", WorkerCommandFrame::steer,
                      R"({"id":7,"session_id":8,"lease_token":9})", ""},
        RejectionCase{"steer_blank_lease", WorkerCommandFrame::steer,
                      R"({"id":"st1","session_id":"s1","lease_token":"  "})",
                      "worker steer rejected because required identifiers are missing"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(WorkerCommandTest, ASteersIdentifiersAreItsTextFormsTrimmed)
{
    // The number 7 and the padded " s1 " would not survive as they are in a command frame: the
    // first would be rejected, the second would keep its blanks.
    const WorkerCommand steer =
        readFrame(Json{{"id", 7}, {"session_id", " s1 "}, {"lease_token", "l1"}, {"command", "reply"}},
                  WorkerCommandFrame::steer);
    EXPECT_EQ(steer.commandId, QStringLiteral("7"));
    EXPECT_EQ(steer.sessionId, QStringLiteral("s1"));
    // A steer has no command name, whatever the frame carries.
    EXPECT_TRUE(steer.command.isEmpty());
}

TEST(WorkerCommandTest, ReadsTheParamsOfRepliesSteersAndFileCommands)
{
    const WorkerCommand command = readFrame(Json::parse(R"({
        "id": "c1", "session_id": "s1", "command": "reply", "lease_token": "l1",
        "kernel_type": "codex", "model_id": " gpt ", "reasoning_effort": " high ",
        "params": {
            "turn_id": " t1 ", "text": "  hello  ", "model": "ignored", "model_source": " User_API ",
            "attachment_ids": [" a1 ", "a2", "a1", "", 7],
            "edited_from_message_id": " m9 ", "edited_context": [], "voice_mode": true,
            "input_message_seq": "4", "kernel_branch_seq": 2.7, "cloud_storage_quota_bytes": " 1024 ",
            "action": "restart",
            "path": "docs", "name": "a.txt", "file_path": "docs/a.txt", "file_id": "f1", "file_name": "a.txt",
            "file_size": "12", "sha256": "ABC", "paths": ["x", 5, null], "reason": "cleanup", "recursive": "true"
        }})"));
    EXPECT_EQ(command.turnId, QStringLiteral("t1"));
    EXPECT_TRUE(command.isTurnReply());
    EXPECT_EQ(command.kernel, AiKernel::codex);
    // The model comes from the frame, trimmed; the "model" key inside the params has no say.
    EXPECT_EQ(command.modelId, QStringLiteral("gpt"));
    EXPECT_EQ(command.reasoningEffort, QStringLiteral("high"));
    // Trimmed and lowercased, unlike the kernel type, which stays as sent.
    EXPECT_EQ(command.modelSource, QStringLiteral("user_api"));
    EXPECT_EQ(command.text, QStringLiteral("hello"));
    EXPECT_FALSE(command.textIsNotAString);
    // Entries are trimmed before duplicates are dropped, so " a1 " and "a1" count as one. The
    // empty text and the number 7 are left out, and the order of first appearance is kept.
    EXPECT_EQ(command.attachmentIds, (QStringList{QStringLiteral("a1"), QStringLiteral("a2")}));
    EXPECT_EQ(command.editedFromMessageId, QStringLiteral("m9"));
    // The list in the frame is empty, so the key being there is enough. The bare command below has
    // no such key and reads false.
    EXPECT_TRUE(command.hasEditedContext);
    EXPECT_TRUE(command.voiceMode);
    // Whole numbers may arrive as text or as a fraction: "4" gives 4, 2.7 is cut to 2, and " 1024
    // " is read despite its blanks.
    EXPECT_EQ(command.inputMessageSeq, 4);
    EXPECT_EQ(command.kernelBranchSeq, 2);
    EXPECT_EQ(command.cloudStorageQuotaBytes, std::optional<qint64>(1024));
    EXPECT_EQ(command.action, QStringLiteral("restart"));
    WorkerFileParams files;
    files.path = QStringLiteral("docs");
    files.name = QStringLiteral("a.txt");
    files.filePath = QStringLiteral("docs/a.txt");
    files.fileId = QStringLiteral("f1");
    files.fileName = QStringLiteral("a.txt");
    files.fileSize = 12;
    files.sha256 = QStringLiteral("ABC");
    // Unlike the attachment ids, paths keep an entry for each element: 5 becomes "5" and null
    // becomes an empty text, so positions do not shift.
    files.paths = QStringList{QStringLiteral("x"), QStringLiteral("5"), QString()};
    files.reason = QStringLiteral("cleanup");
    // The frame carries the text "true", not the JSON boolean, and that does not switch recursion
    // on.
    files.recursive = false;
    EXPECT_EQ(command.files, files);

    // What the params leave out reads as nothing, and the source as the
    // account's own models.
    const WorkerCommand bare = workerCommand(Json{{"text", 5}, {"cloud_storage_quota_bytes", 0}});
    EXPECT_EQ(bare.modelSource, QStringLiteral("kelvra"));
    // The number is still turned into the text "5"; the flag is what tells a caller that no string
    // was sent.
    EXPECT_TRUE(bare.textIsNotAString);
    EXPECT_EQ(bare.text, QStringLiteral("5"));
    EXPECT_FALSE(bare.hasEditedContext);
    // A quota of 0 reads as no quota at all, not as a limit of zero bytes.
    EXPECT_FALSE(bare.cloudStorageQuotaBytes);
    EXPECT_FALSE(bare.files.paths);
    EXPECT_FALSE(bare.files.fileSize);
    // There is no turn_id in these params, and without one a reply does not count as a turn reply.
    EXPECT_FALSE(bare.isTurnReply());
}

namespace {

struct ReplacementCase {
    const char *name;
    const char *params;
    // Empty when the list was read, or when there was nothing to read.
    const char *failure;
    // "<command id>@<worker id>" of each target, in order.
    QStringList targets;
};

class Replacements : public ::testing::TestWithParam<ReplacementCase> {};

} // namespace

TEST_P(Replacements, ReadEveryEntryOrTheFirstReasonToRefuse)
{
    const WorkerCommand command = workerCommand(Json::parse(GetParam().params));
    EXPECT_EQ(command.replacementFailure, QString::fromUtf8(GetParam().failure));
    QStringList targets;
    for (const WorkerReplacementTarget &target : command.replacedCommands) {
        targets.append(target.commandId + u'@' + target.workerId);
        // The request id is built from the command that replaces, c1, so each target of one
        // command carries the same id.
        EXPECT_EQ(target.interrupt.requestId, QStringLiteral("replace_c1"));
        // Has to stop the test when the target is absent, because the next line dereferences it.
        ASSERT_TRUE(target.interrupt.target);
        EXPECT_EQ(json::text(target.interrupt.target->json(), "session_id"), QStringLiteral("s1"));
    }
    // A refusal leaves no targets behind: in the case with sessions s1 and s2 the first entry is
    // valid, yet the list has to be empty.
    EXPECT_EQ(targets, GetParam().targets);
}

// Targets are neither merged nor filtered by worker: c0 on w2 and c0 on w1 both stay, in the order
// sent, and " c0 " is trimmed. A value that is not a list counts as no replacement, but an entry
// that is not an object is a failure. An identity mismatch covers a missing replaced turn, another
// session and a command that names itself, here c1.
INSTANTIATE_TEST_SUITE_P(
    Cases, Replacements,
    ::testing::Values(
        ReplacementCase{"none", R"({"replaced_commands":[]})", "", {}},
        ReplacementCase{"not_a_list", R"({"replaced_commands":"c0"})", "", {}},
        ReplacementCase{"every_worker_in_order",
                        R"({"replaces_turn_id":"t0","replaced_commands":[
                            {"command_id":" c0 ","session_id":"s1","turn_id":"t0","worker_id":"w2"},
                            {"command_id":"c0","session_id":"s1","turn_id":"t0","worker_id":"w1"}]})",
                        "",
                        {QStringLiteral("c0@w2"), QStringLiteral("c0@w1")}},
        ReplacementCase{"entry_not_an_object", R"({"replaces_turn_id":"t0","replaced_commands":["c0"]})",
                        "invalid replacement target", {}},
        ReplacementCase{"without_replaced_turn",
                        R"({"replaced_commands":[{"command_id":"c0","session_id":"s1","turn_id":"t0"}]})",
                        "replacement target identity mismatch", {}},
        ReplacementCase{"itself",
                        R"({"replaces_turn_id":"t0","replaced_commands":[{"command_id":"c1","session_id":"s1","turn_id":"t0"}]})",
                        "replacement target identity mismatch", {}},
        ReplacementCase{"other_session_after_a_valid_one",
                        R"({"replaces_turn_id":"t0","replaced_commands":[
                            {"command_id":"c0","session_id":"s1","turn_id":"t0"},
                            {"command_id":"c2","session_id":"s2","turn_id":"t0"}]})",
                        "replacement target identity mismatch", {}}),
    [](const auto &info) { return std::string(info.param.name); });
