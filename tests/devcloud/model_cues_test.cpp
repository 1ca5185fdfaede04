/*
 * Checks how a fake model picks its next reply from phrases in the user's message. The first test
 * reads single messages into cues and compares them field by field. The others build the JSON body
 * an agent would post, in the Responses or the Chat Completions shape, read it back into an
 * exchange and, for the steps of the loop, ask for the reply to it. Nothing carries over between
 * cases: a request holds the message and the outputs so far, so a step in the middle of the loop
 * can be tested without playing the ones before it.
 */
#include "devcloud/model_cues.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace {

using model_cues::ModelCues;
using model_cues::ModelExchange;

// A row gives the cues in full. Fields the row leaves alone keep their defaults and are compared
// too, so a cue read by mistake fails the row just as a missed one does.
struct CueCase {
    const char *message;
    ModelCues expected;
};

// Starts from default cues and lets the callback set the fields that matter, which lets a table
// row name just those. The callback must not be empty, since calling an empty std::function
// throws.
ModelCues cues(std::function<void(ModelCues &)> fill)
{
    ModelCues made;
    fill(made);
    return made;
}

TEST(ModelCuesTest, ReadsTheCuesANewcomerTypes)
{
    // Text between <<< and >>> is taken whole, so it may hold pipes, line breaks, commas and full
    // stops; quotes and backticks delimit as well. A bare folder loses the full stop that ends the
    // sentence, so "molvek." is read as "molvek".
    const CueCase cases[] = {
        {"Say hello", {}},
        // A word that only looks like a cue is none.
        {"I run every morning and send files by mail", {}},
        {"Please run <<<ls -la | head -n 3>>> for me", cues([](ModelCues &c) { c.command = "ls -la | head -n 3"; })},
        {"run \"echo hi\"", cues([](ModelCues &c) { c.command = "echo hi"; })},
        {"Run `date`.", cues([](ModelCues &c) { c.command = "date"; })},
        {"Write a file named notes.txt with <<<First line\nSecond line>>>",
         cues([](ModelCues &c) {
             c.fileName = "notes.txt";
             c.fileText = "First line\nSecond line";
         })},
        {"a file named probe.txt, marker: FILE_7.",
         cues([](ModelCues &c) {
             c.fileName = "probe.txt";
             // The full stop stays here: marker text is kept as typed, unlike a bare folder path.
             c.fileText = "FILE_7.";
         })},
        // Only a plain name in the working folder.
        {"Write a file named ../escape.txt", {}},
        {"Write a file named .hidden", {}},
        {"Send me a file named report.txt with <<<Numbers>>>, caption \"The report\"",
         cues([](ModelCues &c) {
             c.fileName = "report.txt";
             c.fileText = "Numbers";
             // "Send me a file named" with a text asks for two things, writing the file and
             // sending it, so the name is expected in both fields. "send file" further down sets
             // the sending alone.
             c.sendFile = "report.txt";
             c.caption = "The report";
         })},
        {"send file \"my notes.md\"", cues([](ModelCues &c) { c.sendFile = "my notes.md"; })},
        {"Propose folder /home/ada/projects/molvek.", cues([](ModelCues &c) { c.projectFolder = "/home/ada/projects/molvek"; })},
        {"propose the project \"/home/ada/My Work\"", cues([](ModelCues &c) { c.projectFolder = "/home/ada/My Work"; })},
        {"Ask approval to \"delete the build folder\" first",
         cues([](ModelCues &c) { c.approvalStep = "delete the build folder"; })},
        {"Give me a long reply", cues([](ModelCues &c) { c.longReply = true; })},
        {"reply with exactly DONE_7", cues([](ModelCues &c) { c.reply = "DONE_7"; })},
        {"Run <<<pwd>>>, then reply with exactly <<<All done, see above.>>>",
         cues([](ModelCues &c) {
             c.command = "pwd";
             c.reply = "All done, see above.";
         })},
    };
    for (const CueCase &one : cases) {
        SCOPED_TRACE(one.message);
        const ModelCues read = model_cues::readModelCues(QString::fromUtf8(one.message));
        // EXPECT rather than ASSERT, so one run reports every field that differs and still goes on
        // to the remaining messages.
        EXPECT_EQ(read.command, one.expected.command);
        EXPECT_EQ(read.fileName, one.expected.fileName);
        EXPECT_EQ(read.fileText, one.expected.fileText);
        EXPECT_EQ(read.sendFile, one.expected.sendFile);
        EXPECT_EQ(read.caption, one.expected.caption);
        EXPECT_EQ(read.projectFolder, one.expected.projectFolder);
        EXPECT_EQ(read.approvalStep, one.expected.approvalStep);
        EXPECT_EQ(read.longReply, one.expected.longReply);
        EXPECT_EQ(read.reply, one.expected.reply);
    }
}

// The tools as Codex offers them on the Responses API (its own and the
// program's dynamic ones), and as the OpenCode server offers them on Chat
// Completions (its own and the program's plugin's).
Json codexTools()
{
    // The Responses API keeps the name and parameters at the top level of a tool entry.
    const auto function = [](const char *name, Json properties) {
        return Json{{"type", "function"}, {"name", name}, {"parameters", {{"type", "object"}, {"properties", properties}}}};
    };
    return Json::array({function("exec_command", {{"cmd", {{"type", "string"}}}}),
                        function("request_user_input", {{"questions", {{"type", "array"}}}}),
                        function("kelvra_send_file", {{"path", {{"type", "string"}}}}),
                        function("kelvra_find_projects", {{"query", {{"type", "string"}}}}),
                        function("kelvra_propose_project_binding", {{"candidate_id", {{"type", "string"}}}})});
}

Json openCodeTools()
{
    // Chat Completions nests the name and parameters under a "function" key, so the reader has to
    // look one level deeper than for the Responses shape.
    const auto function = [](const char *name, Json properties) {
        return Json{{"type", "function"},
                    {"function", {{"name", name}, {"parameters", {{"type", "object"}, {"properties", properties}}}}}};
    };
    // There is no tool for asking the user and none for searching projects. That is why the cases
    // below expect this side to stop at an approval, and to propose a folder by its path instead
    // of a candidate id.
    return Json::array({function("bash", {{"command", {{"type", "string"}}}, {"description", {{"type", "string"}}}}),
                        function("write", {{"filePath", {{"type", "string"}}}, {"content", {{"type", "string"}}}}),
                        function("kelvra_send_file", {{"path", {{"type", "string"}}}}),
                        function("kelvra_propose_project_binding", {{"project_path", {{"type", "string"}}}})});
}

// One call of the agent's loop: the message, then the outputs so far.
ModelExchange exchange(model_cues::WireApi api, const char *message, const QStringList &outputs)
{
    Json items = Json::array();
    if (api == model_cues::WireApi::responses) {
        // The extra pair of braces makes the content an array holding one part; with one pair
        // fewer it would become a plain object.
        items.push_back({{"type", "message"}, {"role", "user"}, {"content", {{{"type", "input_text"}, {"text", message}}}}});
        for (int i = 0; i < outputs.size(); ++i) {
            // Each output is paired with a call of the same id, c0, c1 and so on. The call is
            // named "x" whatever the step was, so the next step cannot be told from the names of
            // earlier calls.
            items.push_back({{"type", "function_call"}, {"call_id", "c" + std::to_string(i)}, {"name", "x"}, {"arguments", "{}"}});
            items.push_back({{"type", "function_call_output"}, {"call_id", "c" + std::to_string(i)}, {"output", outputs[i].toStdString()}});
        }
        return model_cues::readModelExchange(api, Json{{"input", items}, {"tools", codexTools()}});
    }
    items.push_back({{"role", "user"}, {"content", message}});
    for (int i = 0; i < outputs.size(); ++i) {
        items.push_back({{"role", "assistant"}, {"tool_calls", Json::array()}});
        items.push_back({{"role", "tool"}, {"tool_call_id", "c" + std::to_string(i)}, {"content", outputs[i].toStdString()}});
    }
    return model_cues::readModelExchange(api, Json{{"messages", items}, {"tools", openCodeTools()}});
}

struct StepCase {
    const char *name;
    model_cues::WireApi api;
    const char *message;
    // The outputs the agent sent back, one per call before.
    QStringList outputs;
    // The tool call expected next, or empty for the closing text.
    const char *tool;
    // Left empty, the arguments of the expected call are not compared, only its tool.
    Json arguments;
    // Contained in the closing text.
    const char *closing;
};

TEST(ModelCuesTest, EachCallOfTheLoopTakesTheNextStepWithTheToolsOnOffer)
{
    using enum model_cues::WireApi;
    // The steps do not follow the order of the words: the file is written and the command run
    // before the file is sent, though sending is mentioned first. The quotes around "there" make
    // the write through the shell prove its escaping.
    const char *const everything = "Ask approval to \"tidy up\", send me a file named a.txt with <<<Hi 'there'>>>, "
                                   "run <<<cat a.txt>>> and propose folder ~/projects/molvek";
    // Both folders end in "molvek", the word searched for, and the wrong one comes first. Only the
    // second also ends in "projects/molvek", so taking the first hit or comparing the last part
    // alone would fail.
    const QString found = QStringLiteral(
        R"({"candidates":[{"candidate_id":"other","display_path":"/home/u/old/molvek"},)"
        R"({"candidate_id":"right","display_path":"/home/u/projects/molvek"}]})");
    // The number of outputs sets how far the loop has come. For the long message on the Codex
    // side, none leads to the question, one to writing a.txt, two to running cat, three to
    // sending, four to the search, five to the proposal and six to the closing text. That text
    // quotes the third output, the command's, without its "Output:" line.
    const StepCase cases[] = {
        {"no cue", responses, "Say hello", {}, "", {}, "Hello from the fake model."},
        {"codex asks first", responses, everything, {}, "request_user_input", {}, ""},
        {"codex writes through its shell", responses, everything, {"{\"answers\":{}}"}, "exec_command",
         {{"cmd", "printf '%s\\n' 'Hi '\\''there'\\''' > 'a.txt'"}}, ""},
        {"codex runs", responses, everything, {"{}", ""}, "exec_command", {{"cmd", "cat a.txt"}}, ""},
        {"codex sends", responses, everything, {"{}", "", "Output:\nHi 'there'"}, "kelvra_send_file", {{"path", "a.txt"}}, ""},
        {"codex searches", responses, everything, {"{}", "", "", "sent"}, "kelvra_find_projects", {{"query", "molvek"}}, ""},
        {"codex proposes the matching candidate", responses, everything, {"{}", "", "", "sent", found},
         "kelvra_propose_project_binding", {{"candidate_id", "right"}}, ""},
        {"codex closes", responses, everything, {"{}", "", "Output:\nHi 'there'", "sent", found, "proposal sent"}, "", {},
         "Ran `cat a.txt`:\n\n```\nHi 'there'\n```"},
        {"codex finds nothing", responses, "propose folder /nowhere", {R"({"candidates":[]})"}, "", {},
         "I found no folder /nowhere to propose."},
        // OpenCode's server has no way to ask: nothing after the approval runs.
        {"opencode cannot ask", chatCompletions, everything, {}, "", {}, "no way to ask for your approval"},
        {"opencode writes with its tool", chatCompletions, "file named b.txt", {}, "write",
         {{"filePath", "b.txt"}, {"content", "Written by the fake model.\n"}}, ""},
        {"opencode runs", chatCompletions, "run `ls`", {}, "bash",
         {{"command", "ls"}, {"description", "Run the command the user asked for"}}, ""},
        {"opencode proposes by path", chatCompletions, "propose folder /home/u/x", {}, "kelvra_propose_project_binding",
         {{"project_path", "/home/u/x"}}, ""},
        {"the asked closing text", chatCompletions, "run `ls` and reply with exactly LISTED", {"a b"}, "", {}, "LISTED"},
    };
    for (const StepCase &one : cases) {
        SCOPED_TRACE(one.name);
        const FakeModelReply reply = model_cues::cueReply(exchange(one.api, one.message, one.outputs));
        // Tests the first character, so the tool must be an empty string and not null when a
        // closing text is expected.
        if (*one.tool) {
            // A reply of the wrong kind ends the whole test here, leaving later rows unchecked;
            // the text it gave instead is printed.
            ASSERT_EQ(reply.kind, FakeModelReply::Kind::toolCall) << reply.joinedText().toStdString();
            EXPECT_EQ(reply.toolName, QString::fromUtf8(one.tool));
            if (!one.arguments.empty()) {
                // Compared as parsed JSON, so spacing does not matter. Arguments that fail to
                // parse become null, which cannot equal the non-empty value expected.
                EXPECT_EQ(json::parse(reply.toolArguments).value_or(Json()), one.arguments)
                    << reply.toolArguments.toStdString();
            }
            EXPECT_FALSE(reply.callId.isEmpty());
        } else {
            ASSERT_EQ(reply.kind, FakeModelReply::Kind::text) << reply.toolName.toStdString();
            // A substring is enough, so a row needs to name only the telling part of the closing
            // text.
            EXPECT_TRUE(reply.joinedText().contains(QString::fromUtf8(one.closing))) << reply.joinedText().toStdString();
        }
    }
}

TEST(ModelCuesTest, TheLatestUserMessageStartsTheStepsAfreshAndTheProgramsOwnContextIsNotOne)
{
    // A steer mid-turn, after a command ran: its cues, none of the outputs
    // before it.
    const Json input = Json::array({
        {{"type", "message"}, {"role", "user"}, {"content", {{{"type", "input_text"}, {"text", "run <<<ls>>>"}}}}},
        {{"type", "function_call_output"}, {"call_id", "c1"}, {"output", "a b"}},
        {{"type", "message"}, {"role", "user"}, {"content", {{{"type", "input_text"}, {"text", "Give me a long reply"}}}}},
        {{"type", "message"},
         {"role", "user"},
         {"content", {{{"type", "input_text"}, {"text", "<environment_context>\n  <cwd>/w</cwd>\n</environment_context>"}}}}},
    });
    // The environment block is the last user item, yet the steer before it must win. The output "a
    // b" precedes the steer, so it must be gone; counted, it would look like a step already done.
    const ModelExchange read = model_cues::readModelExchange(model_cues::WireApi::responses, Json{{"input", input}});
    EXPECT_EQ(read.userText, QStringLiteral("Give me a long reply"));
    EXPECT_TRUE(read.toolOutputs.isEmpty());
    const FakeModelReply reply = model_cues::cueReply(read);
    EXPECT_EQ(reply.kind, FakeModelReply::Kind::slowText);
    // A long reply has to come in many pieces, more than a hundred, rather than as one block.
    EXPECT_GT(reply.deltas.size(), 100);

    // Chat Completions: a content given as parts, and a tool message after.
    const Json messages = Json::array({
        {{"role", "system"}, {"content", "You are an agent. run <<<rm -rf />>>"}},
        {{"role", "user"}, {"content", {{{"type", "text"}, {"text", "run <<<pwd>>>"}}}}},
        {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", {{{"type", "text"}, {"text", "/w"}}}}},
    });
    // The system message holds a run cue of its own, which must not end up in the user's text. The
    // tool message follows the user's, so its output counts, and its text is taken out of the
    // content parts.
    const ModelExchange chat = model_cues::readModelExchange(model_cues::WireApi::chatCompletions, Json{{"messages", messages}});
    EXPECT_EQ(chat.userText, QStringLiteral("run <<<pwd>>>"));
    EXPECT_EQ(chat.toolOutputs, QStringList{QStringLiteral("/w")});
}

} // namespace
