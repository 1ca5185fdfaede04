/*
 * Checks the values that pass between a kernel and the code that runs a turn. A KernelTurnRequest
 * goes in, carrying an optional cancellation test and an optional builder that adds context to the
 * prompt. A KernelTurnHandle comes back, whose completion later yields one KernelTurnResult or an
 * error. Copies of a handle share that completion, so whoever ends the turn first settles it for
 * all waiters. The tests steer the coroutines with Completers, which hold a task at a chosen point
 * until the test lets it go on.
 */
#include "agent_kernel/kernel_turn.h"

#include "core/errors.h"

#include "support/event_loop.h"
#include "support/json_fixture.h"
#include "support/text_fixture.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// Takes the handle by value, so the coroutine frame keeps its own copy alive while it waits. The
// task runs at once up to the co_await, which makes the caller a waiter from then on.
QCoro::Task<KernelTurnResult> awaitCompletion(KernelTurnHandle handle)
{
    co_return co_await handle.completion;
}

} // namespace

TEST(KernelTurnTest, SucceededOnlyForTheExactWordCompleted)
{
    // The match is exact: another letter case or a leading space already counts as not succeeded.
    const Json cases = jsonFixture(R"([
        ["completed", true], ["failed", false], ["interrupted", false], ["cancelled", false],
        ["Completed", false], [" completed", false], ["", false]
    ])");
    for (const Json &row : cases) {
        SCOPED_TRACE(row.dump());
        EXPECT_EQ(KernelTurnResult{.status = qs(row[0])}.succeeded(), row[1].get<bool>());
    }
}

TEST(KernelTurnTest, HandleCompletesExactlyOnceForEveryWaiter)
{
    const KernelTurnHandle handle{.threadId = QStringLiteral("th"), .turnId = QStringLiteral("tu")};
    // Copies of the handle share the completion, as the kernel and its users hold it.
    const KernelTurnHandle copy = handle;
    // Waits before the result exists; the last check waits after it, and both must see the same
    // one.
    auto early = awaitCompletion(copy);

    const KernelTurnResult first{.status = QStringLiteral("failed"),
                                 .error = QStringLiteral("boom"),
                                 .failureKind = KernelFailureKind::other};
    EXPECT_TRUE(handle.completion.complete(first));
    // The first outcome stands. Later attempts, by result or by error and through either copy,
    // return false and change nothing.
    EXPECT_FALSE(handle.completion.complete(KernelTurnResult{.status = QStringLiteral("completed")}));
    EXPECT_FALSE(copy.completion.completeError(std::runtime_error("kernel stopped")));
    EXPECT_TRUE(copy.completion.isCompleted());

    EXPECT_EQ(waitForTask(std::move(early)), first);
    EXPECT_EQ(waitForTask(awaitCompletion(handle)), first);
}

TEST(KernelTurnTest, HandleCompletedWithAnErrorRethrowsItToEveryWaiter)
{
    const KernelTurnHandle handle{.threadId = QStringLiteral("th"), .turnId = QStringLiteral("tu")};
    auto early = awaitCompletion(handle);
    // An error settles the completion just as a result does, so the result offered next is
    // refused.
    EXPECT_TRUE(handle.completion.completeError(StateError(QStringLiteral("kernel stopped"))));
    EXPECT_FALSE(handle.completion.complete(KernelTurnResult{.status = QStringLiteral("completed")}));

    EXPECT_EQ(waitForError(std::move(early)), QStringLiteral("kernel stopped"));
    EXPECT_EQ(waitForError(awaitCompletion(handle)), QStringLiteral("kernel stopped"));
}

TEST(KernelTurnTest, HandleEqualsOnlyItsCopies)
{
    const KernelTurnHandle handle{.threadId = QStringLiteral("th"), .turnId = QStringLiteral("tu")};
    const KernelTurnHandle copy = handle;
    EXPECT_EQ(copy, handle);
    // The same ids with another completion are another turn.
    EXPECT_NE((KernelTurnHandle{.threadId = QStringLiteral("th"), .turnId = QStringLiteral("tu")}), handle);
    // Shares the completion but has another turn id, so equality needs both the ids and the
    // completion to match.
    KernelTurnHandle renamed = handle;
    renamed.turnId = QStringLiteral("other");
    EXPECT_NE(renamed, handle);
}

TEST(KernelTurnTest, ThrowIfCancelledFollowsTheCancellationTest)
{
    KernelTurnRequest request{.sessionId = QStringLiteral("s"), .text = QStringLiteral("hi")};
    // Without a cancellation test the request counts as not cancelled.
    EXPECT_NO_THROW(request.throwIfCancelled());

    bool cancelled = false;
    // The test is asked again on each call, so a flag that changes later is noticed.
    request.isCancelled = [&] { return cancelled; };
    EXPECT_NO_THROW(request.throwIfCancelled());
    cancelled = true;
    try {
        request.throwIfCancelled();
        ADD_FAILURE() << "expected a cancellation";
    } catch (const KernelTurnCancelledException &error) {
        EXPECT_STREQ(error.what(), "Agent task cancelled before model execution");
        EXPECT_EQ(errorMessage(error), QStringLiteral("Agent task cancelled before model execution"));
    }
}

TEST(KernelTurnTest, TextForNativeSessionUsesTheBuilderWhenThereIsOne)
{
    KernelTurnRequest request{.sessionId = QStringLiteral("s"), .text = QStringLiteral("prompt")};
    // With no builder the prompt comes back unchanged and the native session id is not used.
    EXPECT_EQ(waitForTask(request.textForNativeSession(QStringLiteral("native-1"))), QStringLiteral("prompt"));

    request.contextTextBuilder = [](QString nativeSessionId, QString text) -> QCoro::Task<QString> {
        co_return QStringLiteral("[context for ") + nativeSessionId + QStringLiteral("]\n") + text;
    };
    EXPECT_EQ(waitForTask(request.textForNativeSession(QStringLiteral("native-1"))),
              QStringLiteral("[context for native-1]\nprompt"));
}

TEST(KernelTurnTest, TextForNativeSessionChecksCancellationBeforeAndAfterTheBuilder)
{
    bool cancelled = false;
    int builds = 0;
    // Lets the test hold the builder's text back and cancel in between.
    Completer<QString> built;
    KernelTurnRequest request{.sessionId = QStringLiteral("s"), .text = QStringLiteral("prompt")};
    request.isCancelled = [&] { return cancelled; };
    request.contextTextBuilder = [&](QString, QString) -> QCoro::Task<QString> {
        ++builds;
        return built.task();
    };

    // Cancelled before: the builder never runs.
    cancelled = true;
    EXPECT_EQ(waitForError(request.textForNativeSession(QStringLiteral("n"))),
              QStringLiteral("Agent task cancelled before model execution"));
    EXPECT_EQ(builds, 0);

    // Cancelled while the builder ran: its text is dropped.
    cancelled = false;
    // The task has already run into the builder when this returns, which is why builds is 1 before
    // anything is awaited.
    auto pending = request.textForNativeSession(QStringLiteral("n"));
    EXPECT_EQ(builds, 1);
    cancelled = true;
    built.complete(QStringLiteral("with context"));
    // The text did arrive, but the second check comes after it and throws instead of handing it
    // on.
    EXPECT_THROW(waitForTask(std::move(pending)), KernelTurnCancelledException);
}

TEST(KernelTurnTest, TextForNativeSessionOutlivesTheRequest)
{
    Completer<QString> gate;
    // The lambda returns the task while it still waits on the gate, and the request, with the
    // builder stored in it, is destroyed on that return. The task therefore has to keep its own
    // copies of the prompt and the builder.
    QCoro::Task<QString> pending = [&] {
        KernelTurnRequest request{.sessionId = QStringLiteral("s"), .text = QStringLiteral("prompt")};
        const QString suffix = QStringLiteral(" + context");
        request.contextTextBuilder = [suffix, gate](QString, QString text) -> QCoro::Task<QString> {
            // Captures are read after the suspension, when the request is gone.
            const QString ready = co_await gate;
            co_return text + ready + suffix;
        };
        return request.textForNativeSession(QStringLiteral("n"));
    }();
    gate.complete(QStringLiteral(" |"));
    EXPECT_EQ(waitForTask(std::move(pending)), QStringLiteral("prompt | + context"));
}
