#pragma once

#include "codex_kernel_adapter_fixture.h"

// The adapter fixture with the account events collected and the answers the
// app server read to its own requests.
class CodexAdapterServerTest : public CodexKernelAdapterTest {
protected:
    // Starts thread "th-1" and turn "tu-1" for session "session-1".
    static inline const QString kTurnStarted = QStringLiteral(
        R"({"expect":"thread/start"}
{"reply":{"result":{"thread":{"id":"th-1"}}}}
{"expect":"turn/start"}
{"reply":{"result":{"turn":{"id":"tu-1","status":"inProgress"}}}}
)");

    void create(const QString &scenario)
    {
        CodexKernelAdapterTest::create(scenario);
        subscriptions.push_back(
            adapter->accountEvents().listen([this](const CodexAccountEvent &event) { accountEvents.push_back(event); }));
    }

    KernelTurnHandle startTurn() { return waitForTask(adapter->startTurn(request())); }

    // Every line the app servers read, parsed.
    std::vector<Json> receivedLines() const
    {
        std::vector<Json> lines;
        for (const QString &line : server->received())
            lines.push_back(Json::parse(line.toStdString(), nullptr, false));
        return lines;
    }

    // The "result" of the answer to the server request `id`; null when none.
    Json answerTo(const Json &id) const
    {
        for (const Json &line : receivedLines()) {
            if (line.is_object() && !line.contains("method") && line.value("id", Json()) == id)
                return line.value("result", Json());
        }
        return Json();
    }

    bool waitForAnswer(const Json &id) const
    {
        return waitUntil([&] { return !answerTo(id).is_null(); });
    }

    std::vector<CodexAccountEvent> accountEvents;
};
