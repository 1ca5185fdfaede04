// A stand-in for the Codex app server in tests: a child process that speaks
// line-delimited JSON over its standard streams by following a scenario.
//
// Started like the real program (it accepts and ignores "app-server",
// "--stdio", "--enable", "deferred_executor"). The scenario is a file of JSON
// lines, one step each, named by "--scenario PATH" or by the environment
// variable TOVIRA_FAKE_CODEX_SCENARIO. Steps:
//
//   {"expect": "method"}              read the next line; it must be a message
//   {"expect": "method", "params": {...}}   with that method (and exactly those
//                                     params, keys in order); remembers its id
//   {"read": true}                    read the next line, whatever it holds
//   {"reply": {"result": ...}}        answer the last expected request:
//   {"reply": {"error": {...}}}       {"id": <its id>, ...the members given}
//   {"send": <JSON>}                  write the value as one line
//   {"write": "text"}                 write the text as it stands (no line end)
//   {"writeHex": "c3a9"}              write raw bytes
//   {"stderr": "text"}                write the text and a line feed to stderr
//   {"sleepMs": 50}                   pause
//   {"waitFor": "name"}               wait until the test releases the gate
//                                     (FakeCodexAppServer::release): the file
//                                     of that name appears in the folder named
//                                     by TOVIRA_FAKE_CODEX_GATES
//   {"exit": 3}                       exit with the code
//   {"hang": true}                    stop reading and wait to be killed
//
// After the last step it reads until standard input closes, then exits with
// 0, as the real server does. A line that does not match an "expect" step, or
// the end of input while a step waits for a line, is reported on stderr and
// ends the program with code 97.
//
// TOVIRA_FAKE_CODEX_LAUNCH_COUNTER names a file that counts the starts: start
// n (counted from 0) with n > 0 follows the scenario at "<scenario>.<n>" when
// that file exists, so that a test can script each app server it restarts.
//
// Every line read is appended to the file named by TOVIRA_FAKE_CODEX_RECEIVED,
// when set. TOVIRA_FAKE_CODEX_LAUNCH_RECORD names a file that receives, at
// start, {"arguments": [...], "workingDirectory": "...", "environment": {...}}.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#define TOVIRA_ENVIRON _environ
#else
extern char **environ;
#define TOVIRA_ENVIRON environ
#endif

namespace {

using Json = nlohmann::ordered_json;

constexpr int kScenarioFailed = 97;
// A gate the test never releases ends the program well after every test's
// watchdog, so that a broken test leaves no child behind for long.
constexpr std::chrono::seconds kGateLimit{120};

std::string environmentValue(const char *name)
{
    const char *value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

[[noreturn]] void fail(const std::string &text)
{
    std::fprintf(stderr, "fake_codex_app_server: %s\n", text.c_str());
    std::fflush(stderr);
    std::fflush(stdout);
    std::_Exit(kScenarioFailed);
}

void writeOut(const std::string &bytes)
{
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

std::string fromHex(const std::string &hex)
{
    if (hex.size() % 2 != 0)
        fail("odd number of hex digits: " + hex);
    std::string bytes;
    for (std::size_t at = 0; at < hex.size(); at += 2)
        bytes.push_back(char(std::stoi(hex.substr(at, 2), nullptr, 16)));
    return bytes;
}

class Server {
public:
    Server(std::string receivedPath, std::string gatesPath)
        : m_receivedPath(std::move(receivedPath))
        , m_gatesPath(std::move(gatesPath))
    {
    }

    // The next line of input, recorded; none at the end of input.
    std::optional<std::string> readLine()
    {
        std::string line;
        if (!std::getline(std::cin, line))
            return std::nullopt;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!m_receivedPath.empty()) {
            std::ofstream received(m_receivedPath, std::ios::app | std::ios::binary);
            received << line << '\n';
        }
        return line;
    }

    std::string requireLine(const std::string &waitingFor)
    {
        auto line = readLine();
        if (!line)
            fail("input ended while waiting for " + waitingFor);
        return *line;
    }

    void run(const Json &step)
    {
        if (step.contains("expect")) {
            const std::string method = step["expect"].get<std::string>();
            const std::string line = requireLine(method);
            const Json message = Json::parse(line, nullptr, false);
            if (!message.is_object() || message.value("method", Json()) != Json(method))
                fail("expected " + method + ", got " + line);
            if (step.contains("params") && message.value("params", Json()) != step["params"])
                fail("expected params " + step["params"].dump() + ", got " + line);
            m_lastId = message.value("id", Json());
        } else if (step.contains("read")) {
            requireLine("any line");
        } else if (step.contains("reply")) {
            Json reply = Json::object();
            reply["id"] = m_lastId;
            for (const auto &[key, value] : step["reply"].items())
                reply[key] = value;
            writeOut(reply.dump() + "\n");
        } else if (step.contains("send")) {
            writeOut(step["send"].dump() + "\n");
        } else if (step.contains("write")) {
            writeOut(step["write"].get<std::string>());
        } else if (step.contains("writeHex")) {
            writeOut(fromHex(step["writeHex"].get<std::string>()));
        } else if (step.contains("stderr")) {
            const std::string text = step["stderr"].get<std::string>() + "\n";
            std::fwrite(text.data(), 1, text.size(), stderr);
            std::fflush(stderr);
        } else if (step.contains("sleepMs")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(step["sleepMs"].get<int>()));
        } else if (step.contains("waitFor")) {
            waitForGate(step["waitFor"].get<std::string>());
        } else if (step.contains("exit")) {
            std::fflush(stdout);
            std::fflush(stderr);
            std::_Exit(step["exit"].get<int>());
        } else if (step.contains("hang")) {
            for (;;)
                std::this_thread::sleep_for(std::chrono::hours(1));
        } else {
            fail("unknown step " + step.dump());
        }
    }

    void drainInput()
    {
        while (readLine()) {
        }
    }

private:
    // The test process writes the gate's file; polling is the one way to see
    // it that works the same on every system.
    void waitForGate(const std::string &name)
    {
        if (m_gatesPath.empty())
            fail("gate " + name + " without TOVIRA_FAKE_CODEX_GATES");
        const std::filesystem::path gate = std::filesystem::path(m_gatesPath) / name;
        const auto deadline = std::chrono::steady_clock::now() + kGateLimit;
        std::error_code error;
        while (!std::filesystem::exists(gate, error)) {
            if (std::chrono::steady_clock::now() > deadline)
                fail("gate " + name + " was never released");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    std::string m_receivedPath;
    std::string m_gatesPath;
    Json m_lastId;
};

void recordLaunch(int argc, char **argv)
{
    const std::string path = environmentValue("TOVIRA_FAKE_CODEX_LAUNCH_RECORD");
    if (path.empty())
        return;
    Json record = Json::object();
    record["arguments"] = Json::array();
    for (int at = 1; at < argc; ++at)
        record["arguments"].push_back(argv[at]);
    record["workingDirectory"] = std::filesystem::current_path().string();
    record["environment"] = Json::object();
    for (char **entry = TOVIRA_ENVIRON; entry && *entry; ++entry) {
        const std::string text = *entry;
        const std::size_t equals = text.find('=', 1);
        if (equals != std::string::npos)
            record["environment"][text.substr(0, equals)] = text.substr(equals + 1);
    }
    std::ofstream(path, std::ios::binary) << record.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
}

} // namespace

int main(int argc, char **argv)
{
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    recordLaunch(argc, argv);

    std::string scenarioPath = environmentValue("TOVIRA_FAKE_CODEX_SCENARIO");
    for (int at = 1; at + 1 < argc; ++at) {
        if (std::string(argv[at]) == "--scenario")
            scenarioPath = argv[at + 1];
    }
    const std::string counterPath = environmentValue("TOVIRA_FAKE_CODEX_LAUNCH_COUNTER");
    if (!counterPath.empty()) {
        int launches = 0;
        std::ifstream(counterPath) >> launches;
        std::ofstream(counterPath, std::ios::trunc) << launches + 1;
        const std::string numbered = scenarioPath + "." + std::to_string(launches);
        if (launches > 0 && std::filesystem::exists(numbered))
            scenarioPath = numbered;
    }
    std::vector<Json> steps;
    if (!scenarioPath.empty()) {
        std::ifstream scenario(scenarioPath, std::ios::binary);
        if (!scenario)
            fail("cannot read the scenario " + scenarioPath);
        std::string line;
        while (std::getline(scenario, line)) {
            if (line.find_first_not_of(" \t\r") == std::string::npos)
                continue;
            Json step = Json::parse(line, nullptr, false);
            if (!step.is_object())
                fail("scenario line is not a JSON object: " + line);
            steps.push_back(std::move(step));
        }
    }

    Server server(environmentValue("TOVIRA_FAKE_CODEX_RECEIVED"), environmentValue("TOVIRA_FAKE_CODEX_GATES"));
    for (const Json &step : steps)
        server.run(step);
    server.drainInput();
    std::fflush(stdout);
    return 0;
}
