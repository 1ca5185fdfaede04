#pragma once

#include "agent_kernel/codex/codex_scenario.h"

#include <QtCore/QString>

// Scenario lines for the fake Codex app server that the Codex self-test's
// tests share: in process and as the built program.
namespace codex_smoke_scenario {

inline const QString kHandshake = QStringLiteral(
    R"({"expect":"initialize"}
{"reply":{"result":{"userAgent":"fake"}}}
{"expect":"initialized"}
)");

// The adapter reads the account when it starts and the test once more.
inline const QString kSignedInTwice = QStringLiteral(
    R"({"expect":"account/read"}
{"reply":{"result":{"account":{"type":"chatgpt","email":"ann@example.com","planType":"plus"}}}}
{"expect":"account/read"}
{"reply":{"result":{"account":{"type":"chatgpt","email":"ann@example.com","planType":"plus"}}}}
)");

inline const QString kSignedOutTwice = QStringLiteral(
    R"({"expect":"account/read"}
{"reply":{"result":{"account":null}}}
{"expect":"account/read"}
{"reply":{"result":{"account":null}}}
)");

// A hidden default, then "gpt-x" (efforts "High" and "minimal") and "gpt-y".
inline const QString kModels = QStringLiteral(
    R"({"expect":"model/list"}
{"reply":{"result":{"data":[{"id":"hidden","hidden":true,"isDefault":true},{"id":"gpt-x","supportedReasoningEfforts":[{"reasoningEffort":"High"},{"reasoningEffort":"minimal"}]},{"id":"gpt-y","supportedReasoningEfforts":[{"reasoningEffort":"xhigh"},{"reasoningEffort":" high "}]}],"nextCursor":null}}}
)");

struct TurnShape {
    // Whether the command leaves its file behind.
    bool writeArtifact = true;
    bool askApproval = false;
    // The turn ends "failed" with this error message instead of completing.
    const char *failure = nullptr;
};

// A turn that runs a command, streams the two paragraphs and ends.
inline QString turn(TurnShape shape = {})
{
    using codex_scenario::send;
    using codex_scenario::step;
    QString scenario = codex_scenario::firstTurn();
    scenario += send(R"({"method":"item/started","params":{"threadId":"thread-1","turnId":"turn-1","item":{"type":"commandExecution","id":"c1","command":"echo","status":"inProgress"}}})");
    if (shape.writeArtifact)
        scenario += step(R"({"writeFile":{"name":"kelvra-codex-command-smoke.txt","text":"KELVRA_CODEX_COMMAND_OK\n"}})");
    scenario += send(R"({"method":"item/completed","params":{"threadId":"thread-1","turnId":"turn-1","item":{"type":"commandExecution","id":"c1","command":"echo","aggregatedOutput":"","status":"completed"}}})");
    if (shape.askApproval) {
        scenario += send(R"({"id":11,"method":"item/tool/requestUserInput","params":{"threadId":"thread-1","turnId":"turn-1","callId":"call-1","questions":[{"question":"Proceed?"}]}})");
    }
    scenario += send(R"({"method":"item/agentMessage/delta","params":{"threadId":"thread-1","turnId":"turn-1","itemId":"m1","delta":"KELVRA_CODEX_DESKTOP_OK_FIRST\n\n"}})");
    scenario += send(R"({"method":"item/agentMessage/delta","params":{"threadId":"thread-1","turnId":"turn-1","itemId":"m1","delta":"KELVRA_CODEX_DESKTOP_OK_SECOND"}})");
    scenario += send(R"({"method":"item/completed","params":{"threadId":"thread-1","turnId":"turn-1","item":{"type":"agentMessage","id":"m1","text":"KELVRA_CODEX_DESKTOP_OK_FIRST\n\nKELVRA_CODEX_DESKTOP_OK_SECOND"}}})");
    if (shape.failure) {
        const Json failed{{"method", "turn/completed"},
                          {"params",
                           {{"threadId", "thread-1"},
                            {"turn", {{"id", "turn-1"}, {"status", "failed"}, {"error", {{"message", shape.failure}}}}}}}};
        scenario += json::dumpText(Json{{"send", failed}}) + QLatin1Char('\n');
    } else {
        scenario += send(R"({"method":"turn/completed","params":{"threadId":"thread-1","turn":{"id":"turn-1","status":"completed"}}})");
    }
    return scenario;
}

// Signed in, the models listed, then the turn.
inline QString signedInTurn(TurnShape shape = {})
{
    return kSignedInTwice + kModels + turn(shape);
}

} // namespace codex_smoke_scenario
