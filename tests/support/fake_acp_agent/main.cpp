// A stand-in for an ACP agent (Devin, Claude Code, Antigravity) in tests: a
// child process that speaks JSON-RPC 2.0, one object a line, over its
// standard streams by following a scenario, and the same program as the
// agent's command-line tool for sign-in and status commands.
//
// Environment:
//   TOVIRA_FAKE_ACP_SCENARIO   the agent's scenario: a file of JSON lines, one
//                              step each; start n (counted from 0 among the
//                              agent starts) follows "<scenario>.<n>" when
//                              that file exists
//   TOVIRA_FAKE_ACP_CLI        the command-line scenarios: a JSON object whose
//                              members are named by arguments joined with
//                              single spaces ("auth login") and hold a list
//                              of steps; a start with such arguments plays
//                              them (then exits with 0) instead of the agent
//   TOVIRA_FAKE_ACP_RECEIVED   file that every line read is appended to
//   TOVIRA_FAKE_ACP_LAUNCHES   file that every start appends one line to:
//                              {"mode": "agent" | "cli", "arguments": [...],
//                              "workingDirectory": "...", "environment": {...}}
//   TOVIRA_FAKE_ACP_GATES      the folder of the gates of "waitFor" steps
//
// Besides the steps every fake agent knows (fake_agent_steps.h):
//
//   {"expect": "method"}              read the next line; it must be a JSON
//   {"expect": "method", "params": {...}}   object with "jsonrpc" "2.0" and
//                                     that method (and exactly those params,
//                                     keys in order); remembers its id
//   {"expectLine": "text"}            read the next line; it must be exactly
//                                     the text, byte for byte
//   {"reply": {"result": ...}}        answer the last expected request:
//   {"reply": {"error": {...}}}       {"jsonrpc": "2.0", "id": <its id>, ...}
//   {"replyRaw": "text"}              answer it with the text as it stands,
//                                     "@ID@" replaced by its id, and a line
//                                     feed; each character up to U+00FF is
//                                     one byte, so "\u00ff" writes the byte
//                                     0xFF that no JSON text may hold
//   {"closeOutput": true}             close standard output and go on
//   {"notify": {"method": ..., "params": ...}}   write {"jsonrpc": "2.0", ...}
//   {"request": {"id": ..., "method": ..., "params": ...}}   the same, a
//                                     request to the client; remembers its id
//   {"expectAnswer": {"result": ...}} read the next line; it must be exactly
//   {"expectAnswer": {"error": ...}}  {"jsonrpc": "2.0", "id": <the id of the
//                                     last request>, ...the members given},
//                                     keys in order
//   {"spawnSleeper": true}            start a grandchild (this program, which
//                                     sleeps until it is killed) and write
//                                     "sleeper <pid>" to stderr
//   {"streamForever": "text"}         write the text again and again, without
//                                     a line end, until killed
//   {"ignoreEndOfInput": true}        from now on the end of input does not
//                                     end the program: once the steps are
//                                     done it waits to be killed
//   {"print": "text"}                 write the text and a line feed (for the
//                                     command-line scenarios)
//
// After the last step the agent reads until standard input closes, then
// exits with 0.

#include "fake_agent_steps/fake_agent_steps.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QProcess>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

using fake_agent::Json;

const char kSleeperArgument[] = "--fake-acp-sleeper";

void closeStandardOutput()
{
#ifdef _WIN32
    _close(1);
#else
    ::close(1);
#endif
}

class Agent {
public:
    Agent(fake_agent::StepPlayer &player, std::string program)
        : m_player(player)
        , m_program(std::move(program))
    {
    }

    bool ignoresEndOfInput() const { return m_ignoreEndOfInput; }

    void run(const Json &step)
    {
        if (step.contains("expect")) {
            const std::string method = step["expect"].get<std::string>();
            const Json message = m_player.requireMessage(method);
            if (message.value("jsonrpc", Json()) != Json("2.0") || message.value("method", Json()) != Json(method))
                fake_agent::fail("expected " + method + ", got " + message.dump());
            if (step.contains("params") && message.value("params", Json()) != step["params"])
                fake_agent::fail("expected params " + step["params"].dump() + ", got " + message.dump());
            m_lastId = message.value("id", Json());
        } else if (step.contains("expectLine")) {
            const std::string expected = step["expectLine"].get<std::string>();
            const std::string line = m_player.requireLine(expected);
            if (line != expected)
                fake_agent::fail("expected the line " + expected + ", got " + line);
        } else if (step.contains("reply")) {
            writeMessage(m_lastId, step["reply"]);
        } else if (step.contains("replyRaw")) {
            std::string text = latin1Bytes(step["replyRaw"].get<std::string>());
            const std::size_t at = text.find("@ID@");
            if (at != std::string::npos)
                text.replace(at, 4, m_lastId.dump());
            fake_agent::writeOut(text + "\n");
        } else if (step.contains("closeOutput")) {
            // The descriptor alone: the stream object stays valid for the
            // flushes at the end, which then write nowhere.
            std::fflush(stdout);
            closeStandardOutput();
        } else if (step.contains("notify")) {
            writeMessage(std::nullopt, step["notify"]);
        } else if (step.contains("request")) {
            m_lastRequestId = step["request"].value("id", Json());
            writeMessage(std::nullopt, step["request"]);
        } else if (step.contains("expectAnswer")) {
            Json expected = envelope(m_lastRequestId);
            for (const auto &[key, value] : step["expectAnswer"].items())
                expected[key] = value;
            const Json answer = m_player.requireMessage(expected.dump());
            // Ordered objects compare members in order.
            if (answer != expected)
                fake_agent::fail("expected the answer " + expected.dump() + ", got " + answer.dump());
        } else if (step.contains("spawnSleeper")) {
            spawnSleeper();
        } else if (step.contains("streamForever")) {
            streamForever(step["streamForever"].get<std::string>());
        } else if (step.contains("ignoreEndOfInput")) {
            m_ignoreEndOfInput = true;
        } else if (step.contains("print")) {
            fake_agent::writeOut(step["print"].get<std::string>() + "\n");
        } else if (!m_player.runCommon(step)) {
            fake_agent::fail("unknown step " + step.dump());
        }
    }

private:
    // UTF-8 text whose characters are all below U+0100, one byte each.
    static std::string latin1Bytes(const std::string &utf8)
    {
        std::string bytes;
        for (std::size_t at = 0; at < utf8.size(); ++at) {
            const auto lead = static_cast<unsigned char>(utf8[at]);
            if (lead < 0x80) {
                bytes.push_back(char(lead));
            } else if ((lead == 0xC2 || lead == 0xC3) && at + 1 < utf8.size()) {
                bytes.push_back(char(((lead & 0x03) << 6) | (static_cast<unsigned char>(utf8[++at]) & 0x3F)));
            } else {
                fake_agent::fail("replyRaw holds a character above U+00FF");
            }
        }
        return bytes;
    }

    static Json envelope(const std::optional<Json> &id)
    {
        Json message = Json::object();
        message["jsonrpc"] = "2.0";
        if (id)
            message["id"] = *id;
        return message;
    }

    static void writeMessage(const std::optional<Json> &id, const Json &members)
    {
        Json message = envelope(id);
        for (const auto &[key, value] : members.items())
            message[key] = value;
        fake_agent::writeOut(message.dump() + "\n");
    }

    // A child of this program that outlives nothing on its own: only the
    // test's job or tree kill ends it before its time limit.
    void spawnSleeper()
    {
        // Never waited for or destroyed: the grandchild must stay running
        // while this program goes on and after it ends.
        auto *sleeper = new QProcess();
        sleeper->setProgram(QString::fromStdString(m_program));
        sleeper->setArguments({QString::fromLatin1(kSleeperArgument)});
        sleeper->setStandardInputFile(QProcess::nullDevice());
        sleeper->setStandardOutputFile(QProcess::nullDevice());
        sleeper->setStandardErrorFile(QProcess::nullDevice());
        sleeper->start();
        if (!sleeper->waitForStarted(5000))
            fake_agent::fail("the sleeper did not start: " + sleeper->errorString().toStdString());
        fake_agent::writeTo(stderr, "sleeper " + std::to_string(sleeper->processId()) + "\n");
    }

    [[noreturn]] static void streamForever(const std::string &text)
    {
        std::string chunk;
        while (chunk.size() < 64 * 1024)
            chunk += text;
        const auto deadline = std::chrono::steady_clock::now() + fake_agent::kWaitLimit;
        while (std::chrono::steady_clock::now() < deadline)
            fake_agent::writeOut(chunk);
        fake_agent::fail("nobody ended the stream");
    }

    fake_agent::StepPlayer &m_player;
    std::string m_program;
    Json m_lastId;
    Json m_lastRequestId;
    bool m_ignoreEndOfInput = false;
};

std::string joinedArguments(int argc, char **argv)
{
    std::string joined;
    for (int at = 1; at < argc; ++at) {
        if (at > 1)
            joined += ' ';
        joined += argv[at];
    }
    return joined;
}

// The command-line scenario for these arguments; none when the start is the
// agent's.
std::optional<Json> cliSteps(const std::string &arguments)
{
    const std::string path = fake_agent::environmentValue("TOVIRA_FAKE_ACP_CLI");
    if (path.empty())
        return std::nullopt;
    std::ifstream file(path, std::ios::binary);
    const Json scenarios = Json::parse(file, nullptr, false);
    if (!scenarios.is_object())
        fake_agent::fail("the command-line scenarios are not a JSON object: " + path);
    const auto found = scenarios.find(arguments);
    if (found == scenarios.end())
        return std::nullopt;
    if (!found->is_array())
        fake_agent::fail("the command-line scenario of \"" + arguments + "\" is not a list");
    return *found;
}

// Appends this start to the record and gives how many agent starts came
// before it.
int recordLaunch(const char *mode, int argc, char **argv)
{
    const std::string path = fake_agent::environmentValue("TOVIRA_FAKE_ACP_LAUNCHES");
    if (path.empty())
        return 0;
    int agentStarts = 0;
    {
        std::ifstream earlier(path, std::ios::binary);
        std::string line;
        while (std::getline(earlier, line)) {
            const Json record = Json::parse(line, nullptr, false);
            if (record.is_object() && record.value("mode", Json()) == Json("agent"))
                ++agentStarts;
        }
    }
    Json record = Json::object();
    record["mode"] = mode;
    const Json launch = fake_agent::launchRecord(argc, argv);
    for (const auto &[key, value] : launch.items())
        record[key] = value;
    std::ofstream(path, std::ios::app | std::ios::binary) << fake_agent::dumpRecord(record) << '\n';
    return agentStarts;
}

} // namespace

int main(int argc, char **argv)
{
    fake_agent::useBinaryStdio();
    if (argc == 2 && std::string(argv[1]) == kSleeperArgument) {
        fake_agent::programName = "fake_acp_agent sleeper";
        fake_agent::StepPlayer::waitToBeKilled();
    }
    fake_agent::programName = "fake_acp_agent";
    // QProcess needs the application object for the sleeper.
    QCoreApplication application(argc, argv);
    const std::string program = QCoreApplication::applicationFilePath().toStdString();

    fake_agent::StepPlayer player(fake_agent::environmentValue("TOVIRA_FAKE_ACP_RECEIVED"),
                                  fake_agent::environmentValue("TOVIRA_FAKE_ACP_GATES"));
    Agent agent(player, program);
    if (const std::optional<Json> steps = cliSteps(joinedArguments(argc, argv))) {
        recordLaunch("cli", argc, argv);
        for (const Json &step : *steps)
            agent.run(step);
        std::fflush(stdout);
        return 0;
    }

    const int launch = recordLaunch("agent", argc, argv);
    const std::string scenarioPath = fake_agent::environmentValue("TOVIRA_FAKE_ACP_SCENARIO");
    for (const Json &step : fake_agent::readSteps(fake_agent::scenarioOfLaunch(scenarioPath, launch)))
        agent.run(step);
    player.drainInput();
    if (agent.ignoresEndOfInput())
        fake_agent::StepPlayer::waitToBeKilled();
    std::fflush(stdout);
    return 0;
}
