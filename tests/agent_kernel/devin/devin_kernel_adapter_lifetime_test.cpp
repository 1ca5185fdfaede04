// The adapter is destroyed while its work waits for the agent, the clock or
// a child; the work then resumes. Under the asan preset this shows that
// nothing of the destroyed adapter is touched.

#include "agent_kernel/devin/devin_kernel_adapter.h"

#include "devin_kernel_adapter_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

QCoro::Task<QString> modelListOutcome(QCoro::Task<QList<KernelModelOption>> listing)
{
    const QList<KernelModelOption> models = co_await listing;
    co_return QString::number(models.size()) + QStringLiteral(" models");
}

QCoro::Task<QString> doneOutcome(QCoro::Task<void> work)
{
    std::exception_ptr failure;
    try {
        co_await work;
    } catch (...) {
        failure = std::current_exception();
    }
    co_return failure ? errorMessage(failure) : QStringLiteral("done");
}

QCoro::Task<QString> loginOutcome(QCoro::Task<KernelLoginChallenge> login)
{
    co_await login;
    co_return QStringLiteral("signing in");
}

// A handshake answered with nothing: no sign-in methods, no capabilities.
const QString kBareDevinHandshake = QStringLiteral(R"({"expect":"initialize"}
{"reply":{"result":{}}}
)");

// The agent reads the request, waits at the gate "answer", then answers.
QString gatedDevinAnswer(const char *method, const char *result)
{
    return QStringLiteral(R"({"expect":"%1"}
{"waitFor":"answer"}
{"reply":{"result":%2}}
)")
        .arg(QString::fromUtf8(method), QString::fromUtf8(result));
}

// When the work is known to wait.
enum class Suspended {
    // The agent has read the line the work waits on.
    atAgent,
    // The CLI the work runs has started.
    atCli,
    // The work's own task has ended; what it left running waits.
    inBackground,
};

struct DevinSuspendedWork {
    const char *name;
    // The agent waits at the gate "answer" where the work is suspended; the
    // gate is released once the adapter is gone.
    QString scenario;
    bool storedBinding;
    Suspended suspended;
    // The last line the agent reads before the work is suspended.
    const char *suspendedAt;
    // The adapter is used only here, before the first wait.
    std::function<QCoro::Task<QString>(DevinKernelAdapter &, KernelTurnRequest)> start;
    // Virtual time the resumed work waits for, moved on after the adapter
    // is gone.
    std::chrono::microseconds wait;
    const char *outcome;
};

class DevinKernelAdapterLifetime : public DevinKernelAdapterTest, public ::testing::WithParamInterface<DevinSuspendedWork> {};

QCoro::Task<QString> suspendedDevinTurnStart(DevinKernelAdapter &adapter, KernelTurnRequest request)
{
    return turnStartOutcome(adapter.startTurn(std::move(request)));
}

} // namespace

TEST_P(DevinKernelAdapterLifetime, WorkResumedAfterTheAdapterIsDestroyedLeavesItAlone)
{
    const DevinSuspendedWork &work = GetParam();
    if (work.storedBinding)
        storeBinding(QStringLiteral("acp-old"));
    create(work.scenario, false);
    agent->setCliScenario({QStringLiteral("auth"), QStringLiteral("login")},
                          QStringLiteral(R"([{"waitFor":"answer"},{"exit":0}])"));
    agent->setCliScenario({QStringLiteral("auth"), QStringLiteral("logout")},
                          QStringLiteral(R"([{"waitFor":"answer"},{"exit":0}])"));
    auto outcome = startTask(work.start(*adapter, request()));
    ASSERT_TRUE(waitUntil([&] {
        switch (work.suspended) {
        case Suspended::atAgent:
            return !agent->received().isEmpty()
                   && agent->received().constLast().contains(QString::fromUtf8(work.suspendedAt));
        case Suspended::atCli:
            return agent->launches().size() == 2;
        case Suspended::inBackground:
            return outcome->done;
        }
        return false;
    }));

    subscriptions.clear();
    adapter.reset();
    agent->release(QStringLiteral("answer"));
    clock.advance(work.wait);
    drainEvents();

    ASSERT_TRUE(waitUntil([&] { return outcome->done; }));
    ASSERT_FALSE(outcome->error);
    EXPECT_EQ(*outcome->value, QString::fromUtf8(work.outcome));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DevinKernelAdapterLifetime,
    ::testing::Values(
        DevinSuspendedWork{"Initialize", gatedDevinAnswer("initialize", "{}"), false, Suspended::atAgent, "initialize",
                           suspendedDevinTurnStart, 0s, "Devin kernel has been disposed"},
        DevinSuspendedWork{"SessionLoad", kBareDevinHandshake + gatedDevinAnswer("session/load", "{}"), true,
                           Suspended::atAgent, "session/load", suspendedDevinTurnStart, 0s,
                           "Devin kernel has been disposed"},
        DevinSuspendedWork{"SessionNew",
                           kBareDevinHandshake + gatedDevinAnswer("session/new", R"({"sessionId":"acp-1"})"), false,
                           Suspended::atAgent, "session/new", suspendedDevinTurnStart, 0s,
                           "Devin kernel has been disposed"},
        DevinSuspendedWork{"WorkMode",
                           kBareDevinHandshake + QStringLiteral(R"({"expect":"session/new"}
{"reply":{"result":{"sessionId":"acp-1","modes":{"availableModes":[{"id":"bypass"}]}}}}
)") + gatedDevinAnswer("session/set_mode", "{}"),
                           false, Suspended::atAgent, "session/set_mode", suspendedDevinTurnStart, 0s,
                           "Devin kernel has been disposed"},
        DevinSuspendedWork{"RunningPrompt",
                           kBareDevinHandshake + kDevinNewSession
                               + gatedDevinAnswer("session/prompt", R"({"stopReason":"end_turn"})"),
                           false, Suspended::atAgent, "session/prompt", suspendedDevinTurnStart, 0s, "started cmd-1"},
        DevinSuspendedWork{"ModelListWaitingForTheSession",
                           kBareDevinHandshake + kDevinNewSession + QStringLiteral(R"({"expect":"session/prompt"}
{"waitFor":"answer"}
)"),
                           false, Suspended::atAgent, "session/prompt",
                           [](DevinKernelAdapter &adapter, KernelTurnRequest request) -> QCoro::Task<QString> {
                               co_await adapter.startTurn(std::move(request));
                               co_return co_await modelListOutcome(adapter.listModels());
                           },
                           3s, "6 models"},
        DevinSuspendedWork{"CliSignIn", kBareDevinHandshake, false, Suspended::inBackground, "",
                           [](DevinKernelAdapter &adapter, KernelTurnRequest) { return loginOutcome(adapter.startLogin()); },
                           500ms, "signing in"},
        DevinSuspendedWork{"CliSignOut", kBareDevinHandshake, false, Suspended::atCli, "",
                           [](DevinKernelAdapter &adapter, KernelTurnRequest) -> QCoro::Task<QString> {
                               co_await adapter.start();
                               co_return co_await doneOutcome(adapter.logout());
                           },
                           0s, "done"}),
    [](const ::testing::TestParamInfo<DevinSuspendedWork> &info) { return std::string(info.param.name); });
