// A stand-in for the Codex app server in tests: a child process that speaks
// line-delimited JSON over its standard streams by following a scenario.
//
// Started like the real program (it accepts and ignores "app-server",
// "--stdio", "--enable", "deferred_executor"). The scenario is a file of JSON
// lines, one step each, named by "--scenario PATH" or by the environment
// variable TOVIRA_FAKE_CODEX_SCENARIO. Besides the steps every fake agent
// knows (fake_agent_steps.h; the gates are files in the folder named by
// TOVIRA_FAKE_CODEX_GATES, released by FakeCodexAppServer::release):
//
//   {"expect": "method"}              read the next line; it must be a message
//   {"expect": "method", "params": {...}}   with that method (and exactly those
//                                     params, keys in order); remembers its id
//   {"reply": {"result": ...}}        answer the last expected request:
//   {"reply": {"error": {...}}}       {"id": <its id>, ...the members given}
//   {"writeFile": {"name": "n", "text": "t"}}  write the text to the file n in
//                                     the folder named by the last expected
//                                     request's "cwd", as a command would
//
// After the last step it reads until standard input closes, then exits with
// 0, as the real server does.
//
// TOVIRA_FAKE_CODEX_LAUNCH_COUNTER names a file that counts the starts: start
// n (counted from 0) with n > 0 follows the scenario at "<scenario>.<n>" when
// that file exists, so that a test can script each app server it restarts.
//
// Every line read is appended to the file named by TOVIRA_FAKE_CODEX_RECEIVED,
// when set. TOVIRA_FAKE_CODEX_LAUNCH_RECORD names a file that receives, at
// start, {"arguments": [...], "workingDirectory": "...", "environment": {...}}.

#include "fake_agent_steps/fake_agent_steps.h"

namespace {

using fake_agent::Json;

class Server {
public:
    explicit Server(fake_agent::StepPlayer &player)
        : m_player(player)
    {
    }

    void run(const Json &step)
    {
        if (step.contains("expect")) {
            const std::string method = step["expect"].get<std::string>();
            const Json message = m_player.requireMessage(method);
            if (message.value("method", Json()) != Json(method))
                fake_agent::fail("expected " + method + ", got " + message.dump());
            if (step.contains("params") && message.value("params", Json()) != step["params"])
                fake_agent::fail("expected params " + step["params"].dump() + ", got " + message.dump());
            m_lastId = message.value("id", Json());
            m_lastParams = message.value("params", Json::object());
        } else if (step.contains("reply")) {
            Json reply = Json::object();
            reply["id"] = m_lastId;
            for (const auto &[key, value] : step["reply"].items())
                reply[key] = value;
            fake_agent::writeOut(reply.dump() + "\n");
        } else if (step.contains("writeFile")) {
            const Json &file = step["writeFile"];
            const std::string folder = m_lastParams.value("cwd", std::string());
            std::ofstream(folder + "/" + file["name"].get<std::string>(), std::ios::binary)
                << file["text"].get<std::string>();
        } else if (!m_player.runCommon(step)) {
            fake_agent::fail("unknown step " + step.dump());
        }
    }

private:
    fake_agent::StepPlayer &m_player;
    Json m_lastId;
    Json m_lastParams;
};

void recordLaunch(int argc, char **argv)
{
    const std::string path = fake_agent::environmentValue("TOVIRA_FAKE_CODEX_LAUNCH_RECORD");
    if (path.empty())
        return;
    std::ofstream(path, std::ios::binary) << fake_agent::dumpRecord(fake_agent::launchRecord(argc, argv)) << '\n';
}

} // namespace

int main(int argc, char **argv)
{
    fake_agent::programName = "fake_codex_app_server";
    fake_agent::useBinaryStdio();
    recordLaunch(argc, argv);

    std::string scenarioPath = fake_agent::environmentValue("TOVIRA_FAKE_CODEX_SCENARIO");
    for (int at = 1; at + 1 < argc; ++at) {
        if (std::string(argv[at]) == "--scenario")
            scenarioPath = argv[at + 1];
    }
    const std::string counterPath = fake_agent::environmentValue("TOVIRA_FAKE_CODEX_LAUNCH_COUNTER");
    if (!counterPath.empty()) {
        int launches = 0;
        std::ifstream(counterPath) >> launches;
        std::ofstream(counterPath, std::ios::trunc) << launches + 1;
        scenarioPath = fake_agent::scenarioOfLaunch(scenarioPath, launches);
    }
    const std::vector<Json> steps = fake_agent::readSteps(scenarioPath);

    fake_agent::StepPlayer player(fake_agent::environmentValue("TOVIRA_FAKE_CODEX_RECEIVED"),
                                  fake_agent::environmentValue("TOVIRA_FAKE_CODEX_GATES"));
    Server server(player);
    for (const Json &step : steps)
        server.run(step);
    player.drainInput();
    std::fflush(stdout);
    return 0;
}
