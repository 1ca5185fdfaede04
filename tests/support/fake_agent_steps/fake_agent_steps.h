#pragma once

// What the fake agent programs share: reading their scenario, recording the
// lines they read, the steps every one of them knows, and their failure
// exit. Standard library and the JSON library only, since the fake Codex app
// server is built without Qt.
//
// Steps every fake agent knows (one JSON object a scenario line):
//
//   {"read": true}                    read the next line, whatever it holds
//   {"send": <JSON>}                  write the value as one line
//   {"write": "text"}                 write the text as it stands (no line end)
//   {"writeHex": "c3a9"}              write raw bytes
//   {"stderr": "text"}                write the text and a line feed to stderr
//   {"stderrHex": "c3"}               write raw bytes to stderr
//   {"sleepMs": 50}                   pause
//   {"waitFor": "name"}               wait until the test releases the gate:
//                                     the file of that name appears in the
//                                     gates folder
//   {"exit": 3}                       exit with the code
//   {"hang": true}                    stop reading and wait to be killed
//
// A line that does not match an expectation, or the end of input while a
// step waits for a line, is reported on stderr and ends the program with
// code 97.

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
#define TOVIRA_FAKE_AGENT_ENVIRON _environ
#else
extern char **environ;
#define TOVIRA_FAKE_AGENT_ENVIRON environ
#endif

namespace fake_agent {

using Json = nlohmann::ordered_json;

inline constexpr int kScenarioFailed = 97;
// A gate the test never releases, or a program left waiting, ends well after
// every test's watchdog, so that a broken test leaves no child behind for
// long.
inline constexpr std::chrono::seconds kWaitLimit{120};

// The name failures are reported under.
inline std::string programName = "fake_agent";

inline std::string environmentValue(const char *name)
{
    const char *value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

[[noreturn]] inline void fail(const std::string &text)
{
    std::fprintf(stderr, "%s: %s\n", programName.c_str(), text.c_str());
    std::fflush(stderr);
    std::fflush(stdout);
    std::_Exit(kScenarioFailed);
}

inline void writeTo(std::FILE *stream, const std::string &bytes)
{
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
}

inline void writeOut(const std::string &bytes)
{
    writeTo(stdout, bytes);
}

inline std::string fromHex(const std::string &hex)
{
    if (hex.size() % 2 != 0)
        fail("odd number of hex digits: " + hex);
    std::string bytes;
    for (std::size_t at = 0; at < hex.size(); at += 2)
        bytes.push_back(char(std::stoi(hex.substr(at, 2), nullptr, 16)));
    return bytes;
}

// Line ends pass through untranslated on every system.
inline void useBinaryStdio()
{
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
}

// {"arguments": [...], "workingDirectory": "...", "environment": {...}}
inline Json launchRecord(int argc, char **argv)
{
    Json record = Json::object();
    record["arguments"] = Json::array();
    for (int at = 1; at < argc; ++at)
        record["arguments"].push_back(argv[at]);
    record["workingDirectory"] = std::filesystem::current_path().string();
    record["environment"] = Json::object();
    for (char **entry = TOVIRA_FAKE_AGENT_ENVIRON; entry && *entry; ++entry) {
        const std::string text = *entry;
        const std::size_t equals = text.find('=', 1);
        if (equals != std::string::npos)
            record["environment"][text.substr(0, equals)] = text.substr(equals + 1);
    }
    return record;
}

inline std::string dumpRecord(const Json &record)
{
    return record.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The scenario of start `launch` (counted from 0): "<scenario>.<launch>"
// when that file exists, else the scenario itself.
inline std::string scenarioOfLaunch(const std::string &scenarioPath, int launch)
{
    const std::string numbered = scenarioPath + "." + std::to_string(launch);
    if (std::filesystem::exists(numbered))
        return numbered;
    return scenarioPath;
}

// The steps of a scenario file: one JSON object a non-blank line.
inline std::vector<Json> readSteps(const std::string &path)
{
    std::vector<Json> steps;
    if (path.empty())
        return steps;
    std::ifstream scenario(path, std::ios::binary);
    if (!scenario)
        fail("cannot read the scenario " + path);
    std::string line;
    while (std::getline(scenario, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        Json step = Json::parse(line, nullptr, false);
        if (!step.is_object())
            fail("scenario line is not a JSON object: " + line);
        steps.push_back(std::move(step));
    }
    return steps;
}

// Plays the steps every fake agent knows and reads its input.
class StepPlayer {
public:
    // Every line read is appended to the file at receivedPath when it is
    // set; gates are files in the folder at gatesPath.
    StepPlayer(std::string receivedPath, std::string gatesPath)
        : m_receivedPath(std::move(receivedPath))
        , m_gatesPath(std::move(gatesPath))
    {
    }

    // The next line of input without its line end, recorded; none at the end
    // of input.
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

    // The next line as a JSON object.
    Json requireMessage(const std::string &waitingFor)
    {
        const std::string line = requireLine(waitingFor);
        Json message = Json::parse(line, nullptr, false);
        if (!message.is_object())
            fail("expected " + waitingFor + ", got " + line);
        return message;
    }

    // Runs a step every fake agent knows; false for any other step.
    bool runCommon(const Json &step)
    {
        if (step.contains("read")) {
            requireLine("any line");
        } else if (step.contains("send")) {
            writeOut(step["send"].dump() + "\n");
        } else if (step.contains("write")) {
            writeOut(step["write"].get<std::string>());
        } else if (step.contains("writeHex")) {
            writeOut(fromHex(step["writeHex"].get<std::string>()));
        } else if (step.contains("stderr")) {
            writeTo(stderr, step["stderr"].get<std::string>() + "\n");
        } else if (step.contains("stderrHex")) {
            writeTo(stderr, fromHex(step["stderrHex"].get<std::string>()));
        } else if (step.contains("sleepMs")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(step["sleepMs"].get<int>()));
        } else if (step.contains("waitFor")) {
            waitForGate(step["waitFor"].get<std::string>());
        } else if (step.contains("exit")) {
            std::fflush(stdout);
            std::fflush(stderr);
            std::_Exit(step["exit"].get<int>());
        } else if (step.contains("hang")) {
            waitToBeKilled();
        } else {
            return false;
        }
        return true;
    }

    void drainInput()
    {
        while (readLine()) {
        }
    }

    // Waits for a kill, bounded by kWaitLimit.
    [[noreturn]] static void waitToBeKilled()
    {
        std::this_thread::sleep_for(kWaitLimit);
        fail("nobody ended the program");
    }

private:
    // The test process writes the gate's file; polling is the one way to see
    // it that works the same on every system.
    void waitForGate(const std::string &name)
    {
        if (m_gatesPath.empty())
            fail("gate " + name + " without a gates folder");
        const std::filesystem::path gate = std::filesystem::path(m_gatesPath) / name;
        const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
        std::error_code error;
        while (!std::filesystem::exists(gate, error)) {
            if (std::chrono::steady_clock::now() > deadline)
                fail("gate " + name + " was never released");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    std::string m_receivedPath;
    std::string m_gatesPath;
};

} // namespace fake_agent
