#pragma once

#include "agent_kernel/kernel_account.h"
#include "core/json.h"

#include "support/json_fixture.h"

#include <QtCore/QString>

#include <nlohmann/json.hpp>

#include <initializer_list>

// Scenario lines for the fake Codex app server, written as readable JSON,
// and the values the Codex tests share.
namespace codex_scenario {

// One scenario line from a readable, possibly multi-line JSON literal.
inline QString step(const char *text)
{
    return json::dumpText(jsonFixture(text)) + QLatin1Char('\n');
}

inline QString steps(std::initializer_list<const char *> texts)
{
    QString scenario;
    for (const char *text : texts)
        scenario += step(text);
    return scenario;
}

// A line that makes the app server write the message.
inline QString send(const char *message)
{
    return json::dumpText(Json{{"send", jsonFixture(message)}}) + QLatin1Char('\n');
}

// The thread "thread-1" and its first physical turn "turn-1".
inline QString firstTurn()
{
    return steps({R"({"expect": "thread/start"})", R"({"reply": {"result": {"thread": {"id": "thread-1"}}}})",
                  R"({"expect": "turn/start"})", R"({"reply": {"result": {"turn": {"id": "turn-1"}}}})"});
}

// A model/list the app server answers at once, for a test to settle on
// (CodexKernelAdapterTest::settle).
inline QString roundTrip()
{
    return steps({R"({"expect": "model/list"})", R"({"reply": {"result": {"data": []}}})"});
}

// The account the app server reports as signed in.
inline const KernelAccountStatus kSignedIn{.state = KernelAccountState::signedIn,
                                           .authType = QStringLiteral("chatgpt"),
                                           .email = QStringLiteral("ann@example.com"),
                                           .planType = QStringLiteral("plus")};
inline const KernelAccountStatus kSignedOut{.state = KernelAccountState::signedOut};

} // namespace codex_scenario
