/*
 * Drives a SessionScopedKernel, which gives each session its own kernel and merges their events
 * and approvals into one stream, against fake kernels made by the fixture. Starts, turns and
 * restarts of one session run one after another in a chain, while sessions do not wait for each
 * other. Each runtime gets a growing generation number, which appears in the approval keys as
 * "scoped-1-x" and keeps answers for an old runtime from reaching a new one. The fakes and the
 * fixture's callbacks record each call and then wait on gates, so a test can stop an operation
 * halfway, act, and complete the gate to let it finish. Failures are injected as stored
 * exceptions, nearly all of them used up by the first call that meets them.
 */
#include "agent_kernel/session_scoped_kernel.h"

#include "core/clock.h"
#include "core/errors.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include "support/event_loop.h"
#include "support/json_fixture.h"
#include "support/recorded_failures.h"
#include "support/temp_dir.h"

#include <QtCore/QList>
#include <QtCore/QPair>

#include <memory>
#include <optional>
#include <nlohmann/json.hpp>

namespace {

// A gate that is already complete, so awaiting it goes straight on. It is the default wherever a
// test does not want to hold something back.
Completer<void> opened()
{
    Completer<void> gate;
    gate.complete();
    return gate;
}

// A task started now whose outcome the test looks at later, while it may
// still be waiting.
template<typename T>
class Pending {
public:
    // The task writes its result into an outcome that this object shares, so it can be looked at
    // without waiting and without running the event loop.
    explicit Pending(QCoro::Task<T> task)
        : m_outcome(std::make_shared<detail::TaskOutcome<T>>())
    {
        detail::runInto(std::move(task), m_outcome);
    }
    bool done() const { return m_outcome->done; }
    // Gives nullopt for a task that succeeded and also for one that is still waiting, so check
    // done() as well where the difference matters.
    std::optional<QString> error() const
    {
        if (!m_outcome->error)
            return std::nullopt;
        return errorMessage(m_outcome->error);
    }
    // Call this only once done() is true, because the stored value is dereferenced without a
    // check. A void task has no value, hence the constraint.
    T value() const
        requires(!std::is_void_v<T>)
    {
        if (m_outcome->error)
            std::rethrow_exception(m_outcome->error);
        return *m_outcome->value;
    }

private:
    std::shared_ptr<detail::TaskOutcome<T>> m_outcome;
};

// Each operation records its call and then waits on a gate the test holds
// open or closed.
class FakeKernel final : public SessionKernel {
public:
    explicit FakeKernel(QString name)
        : name(std::move(name))
    {
    }
    // Like the real adapters: turns still pending when the kernel goes end
    // as cancelled.
    ~FakeKernel() override
    {
        // Without this, code awaiting one of these completions would never resume. For turns that
        // have already ended the call changes nothing, as the first outcome stands.
        for (const KernelTurnHandle &handle : std::as_const(turns))
            handle.completion.complete(KernelTurnResult{.status = QStringLiteral("cancelled")});
    }

    QString name;
    // The gates are open unless a test replaces one with a fresh Completer, which holds the
    // operation until that Completer is completed.
    Completer<void> startGate = opened();
    // Stays set, so each start of this fake fails, whereas answerFailure below is used up by one
    // answer.
    std::exception_ptr startFailure;
    Completer<void> turnGate = opened();
    // The same for all fakes, so the first turns of two sessions both carry "thread" and "turn-1".
    // The interrupt test relies on that clash.
    QString threadId = QStringLiteral("thread");
    std::exception_ptr answerFailure;

    int starts = 0;
    QList<KernelTurnRequest> turnRequests;
    QList<KernelTurnHandle> turns;
    QList<QPair<QString, QString>> interrupts;
    QList<QPair<QString, Json>> answers;

    QCoro::Task<void> start() override
    {
        ++starts;
        // The copy shares the completion of the gate set at the time of the call, so putting
        // another gate in the member does not disturb a call that is already waiting. The other
        // gated operations do the same.
        const Completer<void> gate = startGate;
        co_await gate;
        if (startFailure)
            std::rethrow_exception(startFailure);
    }

    QCoro::Task<KernelTurnHandle> startTurn(KernelTurnRequest request) override
    {
        // Recorded before the gate, so a test can tell a request that reached the kernel from one
        // still queued in front of it.
        turnRequests.append(request);
        const Completer<void> gate = turnGate;
        co_await gate;
        // The number counts the requests this fake has received, so a turn refused before it gets
        // here uses up none.
        const KernelTurnHandle handle{.threadId = threadId,
                                      .turnId = QStringLiteral("turn-") + QString::number(turnRequests.size())};
        turns.append(handle);
        co_return handle;
    }

    QCoro::Task<void> interruptTurn(QString threadId, QString turnId) override
    {
        interrupts.append({threadId, turnId});
        co_return;
    }

    QCoro::Task<void> respondToApproval(QString engineRequestKey, JsonObject response) override
    {
        // The exchange clears the failure, so one answer fails and the next goes through. The
        // failed one is not recorded in answers.
        if (const std::exception_ptr failure = std::exchange(answerFailure, nullptr))
            std::rethrow_exception(failure);
        answers.append({engineRequestKey, response.json()});
        co_return;
    }

    // The owner's callbacks stand for these in the tests.
    QCoro::Task<void> dispose() override { co_return; }
    QCoro::Task<void> forgetSession(QString) override { co_return; }

    void emitEvent(const QString &sessionId, const QString &text)
    {
        // Any session id may be given, even that of another session, which is how the tests check
        // that foreign events are filtered out.
        events().publish(KernelEvent(AiKernel::devin, KernelEventKind::agentDelta, sessionId, QStringLiteral("turn"),
                                     {.text = text}));
    }

    void emitApproval(const QString &sessionId, const QString &key)
    {
        approvalRequests().publish(KernelApprovalRequest{.engineRequestKey = key,
                                                         .kernel = AiKernel::devin,
                                                         .kind = KernelApprovalKind::commandExecution,
                                                         .sessionId = sessionId,
                                                         .threadId = threadId,
                                                         .turnId = QStringLiteral("turn-1"),
                                                         .itemId = QStringLiteral("item"),
                                                         .title = QStringLiteral("Run"),
                                                         .detail = QStringLiteral("ls"),
                                                         .payload = JsonObject(jsonFixture(R"({"command": "ls"})"))});
    }
};

using FakePointer = std::shared_ptr<FakeKernel>;

class SessionScopedKernelTest : public ::testing::Test {
protected:
    // The body runs after all members have their initial values, so the callbacks can already use
    // the gates, the lists and the log.
    SessionScopedKernelTest() { remake(); }

    // Replaces the kernel under test in the middle of a test. Generations begin at 1 again, but
    // the recording lists are kept, so a test that compares them whole has to clear them itself.
    void remake()
    {
        kernel = std::make_unique<SessionScopedKernel>(
            base,
            [this](QString sessionId) -> SessionScopedKernel::KernelPointer { return create(sessionId); },
            [this](SessionScopedKernel::KernelPointer kernel) { return dispose(kernel); },
            [this](SessionScopedKernel::KernelPointer kernel, QString sessionId) { return forget(kernel, sessionId); },
            [this](QString sessionId) { return removeBinding(sessionId); }, log);
        // The subscriptions belong to the streams of the kernel just made, so they have to be
        // renewed together with it.
        eventSubscription = kernel->events().listen([this](const KernelEvent &event) { events.append(event); });
        approvalSubscription = kernel->approvalRequests().listen(
            [this](const KernelApprovalRequest &request) { approvals.append(request); });
    }

    SessionScopedKernel::KernelPointer create(const QString &sessionId)
    {
        // Recorded before the factory runs, so an attempt that is refused or fails to start is
        // listed too.
        createdFor.append(sessionId);
        // Kernels from a test's own factory are not added to kernels, and the gate and failure for
        // the next start do not apply to them.
        if (factory)
            return factory(sessionId);
        // Named by position: the first is k1, and numbering begins again when a test clears the
        // list.
        auto made = std::make_shared<FakeKernel>(QStringLiteral("k") + QString::number(kernels.size() + 1));
        // The exchange puts an open gate back, so a held start affects this one kernel and no
        // later one. The failure below works the same way.
        made->startGate = std::exchange(nextStartGate, opened());
        made->startFailure = std::exchange(nextStartFailure, nullptr);
        kernels.append(made);
        return made;
    }

    static QString nameOf(const SessionScopedKernel::KernelPointer &kernel)
    {
        // The cast holds because all kernels in these tests are FakeKernels. The pointer must not
        // be null.
        return static_cast<FakeKernel &>(*kernel).name;
    }

    QCoro::Task<void> dispose(SessionScopedKernel::KernelPointer kernel)
    {
        // Recorded on entry, so the name shows up even while the disposal is held at the gate or
        // when it fails afterwards.
        disposed.append(nameOf(kernel));
        const Completer<void> gate = disposeGate;
        co_await gate;
        if (const std::exception_ptr failure = std::exchange(disposeFailure, nullptr))
            std::rethrow_exception(failure);
    }

    QCoro::Task<void> forget(SessionScopedKernel::KernelPointer kernel, QString sessionId)
    {
        // Written as "k1:a", which ties the kernel that was asked to the session it should forget.
        forgotten.append(nameOf(kernel) + QLatin1Char(':') + sessionId);
        const Completer<void> gate = forgetGate;
        co_await gate;
        if (const std::exception_ptr failure = std::exchange(forgetFailure, nullptr))
            std::rethrow_exception(failure);
    }

    QCoro::Task<void> removeBinding(QString sessionId)
    {
        // Recorded before a possible failure, so the list counts attempts and not successes.
        removedBindings.append(sessionId);
        if (const std::exception_ptr failure = std::exchange(removeFailure, nullptr))
            std::rethrow_exception(failure);
        co_return;
    }

    // Waits for the turn to start, not to end. The session keeps an active turn until the test
    // completes the returned handle, so a second call for the same session is refused before that.
    KernelTurnHandle turn(const QString &sessionId)
    {
        return waitForTask(kernel->startTurn(KernelTurnRequest{.sessionId = sessionId, .text = QStringLiteral("hi")}));
    }

    // The scoped key under which the merged stream shows an approval that the
    // kernel raises for its session.
    QString scopedKeyFrom(FakeKernel &source, const QString &sessionId, const QString &key = QStringLiteral("x"))
    {
        // Publishing reaches the listener before emitApproval returns, so an unchanged count means
        // that the approval was filtered out. The result is then an empty string.
        const qsizetype before = approvals.size();
        source.emitApproval(sessionId, key);
        return approvals.size() == before ? QString() : approvals.last().engineRequestKey;
    }

    // Declared before the log, which writes into this folder, so the folder is removed after the
    // log is gone.
    TempDir logFolder;
    AgentDiagnosticLogService log{Clock::system(), EnvironmentMap{}, logFolder.path()};
    FakePointer base = std::make_shared<FakeKernel>(QStringLiteral("base"));
    // When set, it is used instead of the built-in creation of fakes. It is read on each creation.
    std::function<SessionScopedKernel::KernelPointer(const QString &)> factory;
    Completer<void> nextStartGate = opened();
    std::exception_ptr nextStartFailure;
    Completer<void> disposeGate = opened();
    Completer<void> forgetGate = opened();
    std::exception_ptr disposeFailure;
    std::exception_ptr forgetFailure;
    std::exception_ptr removeFailure;

    // Keeps each fake alive after its runtime has ended, so a test can still make an old kernel
    // emit and check that nothing gets through.
    QList<FakePointer> kernels;
    QStringList createdFor;
    QStringList disposed;
    QStringList forgotten;
    QStringList removedBindings;
    QList<KernelEvent> events;
    QList<KernelApprovalRequest> approvals;

    // Declared after all that its callbacks use. Members are destroyed in reverse order, so the
    // subscriptions go first, then the kernel, and only then the lists, gates and log.
    std::unique_ptr<SessionScopedKernel> kernel;
    BroadcastSubscription eventSubscription;
    BroadcastSubscription approvalSubscription;
};

// A StateError, so that waitForError gives back just the text passed here.
std::exception_ptr failure(const char *text)
{
    return std::make_exception_ptr(StateError(QString::fromUtf8(text)));
}

TEST_F(SessionScopedKernelTest, EverySessionGetsItsOwnKernelAndTheRequestReachesItUnchanged)
{
    waitForTask(kernel->start());
    EXPECT_EQ(base->starts, 1);

    // The spaces matter: the session is looked up as "a", while the kernel must receive the id as
    // it was written.
    KernelTurnRequest request{.sessionId = QStringLiteral(" a "),
                              .commandId = QStringLiteral("cmd"),
                              .text = QStringLiteral("hello")};
    const KernelTurnHandle handle = waitForTask(kernel->startTurn(request));
    EXPECT_EQ(handle.threadId, QStringLiteral("thread"));
    EXPECT_EQ(handle.turnId, QStringLiteral("turn-1"));
    ASSERT_EQ(kernels.size(), 1);
    EXPECT_EQ(kernels[0]->starts, 1);
    ASSERT_EQ(kernels[0]->turnRequests.size(), 1);
    EXPECT_EQ(kernels[0]->turnRequests[0].sessionId, QStringLiteral(" a "));
    EXPECT_EQ(kernels[0]->turnRequests[0].commandId, QStringLiteral("cmd"));

    // Finds the runtime that " a " created, so the factory is not asked again and the kernel is
    // not started twice.
    waitForTask(kernel->startSession(QStringLiteral("a")));
    waitForTask(kernel->startSession(QStringLiteral("b")));
    EXPECT_EQ(createdFor, QStringList({QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_EQ(kernels[0]->starts, 1);
    // The base kernel only starts; it serves no session.
    EXPECT_TRUE(base->turnRequests.isEmpty());
    EXPECT_TRUE(disposed.isEmpty());
}

TEST_F(SessionScopedKernelTest, SecondTurnOnOneSessionWaitsForTheFirstAndIsRefusedWhileItRuns)
{
    waitForTask(kernel->startSession(QStringLiteral("a")));
    FakeKernel &a = *kernels[0];
    // Closed after the session has started, so only the turn is held. Both turns below have run as
    // far as they can when their Pending is built.
    a.turnGate = Completer<void>();

    Pending first(kernel->startTurn(KernelTurnRequest{.sessionId = QStringLiteral("a")}));
    Pending second(kernel->startTurn(KernelTurnRequest{.sessionId = QStringLiteral("a")}));
    EXPECT_FALSE(first.done());
    EXPECT_FALSE(second.done());
    // The second waits in the session's chain, not at the kernel.
    EXPECT_EQ(a.turnRequests.size(), 1);
    // Another session runs side by side.
    turn(QStringLiteral("b"));

    // Completing the gate carries the first turn to its end and then lets the second run, all
    // within this call, so both are done without the event loop.
    a.turnGate.complete();
    ASSERT_TRUE(first.done());
    ASSERT_TRUE(second.done());
    const KernelTurnHandle running = first.value();
    // The refusal comes when the second turn's place in the chain is reached, since by then the
    // first turn is active. The fake never sees the request.
    EXPECT_EQ(second.error(), QStringLiteral("Session already has an active turn: a"));
    EXPECT_EQ(a.turnRequests.size(), 1);
    EXPECT_EQ(waitForError(kernel->startTurn(KernelTurnRequest{.sessionId = QStringLiteral(" a")})),
              QStringLiteral("Session already has an active turn: a"));

    running.completion.complete(KernelTurnResult{.status = QStringLiteral("completed")});
    // The refused turns never reached the fake, so this is its second request and gives "turn-2".
    const KernelTurnHandle next = turn(QStringLiteral("a"));
    EXPECT_EQ(next.turnId, QStringLiteral("turn-2"));

    // A completion with an error ends the turn as well.
    next.completion.completeError(StateError(QStringLiteral("agent crashed")));
    EXPECT_EQ(turn(QStringLiteral("a")).turnId, QStringLiteral("turn-3"));
}

TEST_F(SessionScopedKernelTest, FactoryThatSharesAKernelIsRefused)
{
    struct Case {
        const char *name;
        // Sessions started before the one that must be refused.
        int sessionsBefore;
        std::function<SessionScopedKernel::KernelPointer(const QString &)> factory;
    };
    // Handed out for two sessions in the second case: s0 gets it properly, and the session after
    // it must not.
    const FakePointer shared = std::make_shared<FakeKernel>(QStringLiteral("shared"));
    const Case cases[] = {
        {"the base kernel", 0, [this](const QString &) { return base; }},
        {"the kernel of another session", 1, [shared](const QString &) { return shared; }},
        {"no kernel", 0, [](const QString &) { return SessionScopedKernel::KernelPointer(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new kernel under test, so sessions of the case before cannot influence
        // this one.
        factory = c.factory;
        remake();
        disposed.clear();
        for (int i = 0; i < c.sessionsBefore; ++i)
            waitForTask(kernel->startSession(QStringLiteral("s") + QString::number(i)));
        // Read after s0 has started, so in the second case it is 1 and must stay 1.
        const int sharedStarts = shared->starts;
        EXPECT_EQ(waitForError(kernel->startSession(QStringLiteral("refused"))),
                  QStringLiteral("SessionKernelFactory must create an isolated kernel"));
        // The kernel belongs to someone else: it is neither started again nor disposed.
        EXPECT_TRUE(disposed.isEmpty());
        EXPECT_EQ(shared->starts, sharedStarts);
        // This test never starts the kernel under test, so any start of the base would come from
        // treating it as a session's kernel.
        EXPECT_EQ(base->starts, 0);
        // The session that holds the shared kernel keeps it.
        if (c.sessionsBefore > 0) {
            turn(QStringLiteral("s0"));
            EXPECT_EQ(shared->turnRequests.size(), 1);
        }
    }
}

TEST_F(SessionScopedKernelTest, EventsPassOnlyFromTheCurrentRuntimeOfTheirOwnSession)
{
    waitForTask(kernel->startSession(QStringLiteral("a")));
    waitForTask(kernel->startSession(QStringLiteral("b")));
    FakeKernel &a = *kernels[0];
    FakeKernel &b = *kernels[1];

    a.emitEvent(QStringLiteral("a"), QStringLiteral("a1"));
    // Sent by a live kernel, but for a session that it does not serve.
    a.emitEvent(QStringLiteral("b"), QStringLiteral("dropped: b from a's kernel"));
    b.emitEvent(QStringLiteral("b"), QStringLiteral("b1"));
    base->emitEvent(QStringLiteral("a"), QStringLiteral("dropped: base kernel"));
    EXPECT_TRUE(scopedKeyFrom(a, QStringLiteral("b")).isEmpty());

    // A restart stops the old runtime's events at once, before its turn in
    // the chain has ended.
    disposeGate = Completer<void>();
    Pending restart(kernel->restartSession(QStringLiteral("a")));
    a.emitEvent(QStringLiteral("a"), QStringLiteral("dropped: restarting"));
    EXPECT_TRUE(scopedKeyFrom(a, QStringLiteral("a")).isEmpty());
    disposeGate.complete();
    ASSERT_TRUE(restart.done());
    EXPECT_EQ(restart.error(), std::nullopt);
    a.emitEvent(QStringLiteral("a"), QStringLiteral("dropped: restarted"));

    // The restart made no new kernel; this turn does, and it becomes the third fake.
    turn(QStringLiteral("a"));
    kernels[2]->emitEvent(QStringLiteral("a"), QStringLiteral("a2"));

    QStringList texts;
    for (const KernelEvent &event : events)
        texts.append(event.text);
    EXPECT_EQ(texts, QStringList({QStringLiteral("a1"), QStringLiteral("b1"), QStringLiteral("a2")}));
}

TEST_F(SessionScopedKernelTest, ApprovalsCarryScopedKeysAndReachTheKernelThatRaisedThem)
{
    waitForTask(kernel->startSession(QStringLiteral("a")));
    waitForTask(kernel->startSession(QStringLiteral("b")));
    FakeKernel &a = *kernels[0];
    FakeKernel &b = *kernels[1];

    // Both kernels use the same key of their own, and the generation in front keeps the two apart:
    // 1 for the runtime of a, 2 for that of b.
    EXPECT_EQ(scopedKeyFrom(a, QStringLiteral("a"), QStringLiteral("req-7")), QStringLiteral("scoped-1-req-7"));
    EXPECT_EQ(scopedKeyFrom(b, QStringLiteral("b"), QStringLiteral("req-7")), QStringLiteral("scoped-2-req-7"));
    ASSERT_EQ(approvals.size(), 2);
    KernelApprovalRequest unscoped = approvals[1];
    unscoped.engineRequestKey = QStringLiteral("req-7");
    EXPECT_EQ(unscoped.sessionId, QStringLiteral("b"));
    EXPECT_EQ(unscoped.payload.json(), jsonFixture(R"({"command": "ls"})"));
    EXPECT_EQ(unscoped.title, QStringLiteral("Run"));

    const JsonObject approved(jsonFixture(R"({"approved": true})"));
    waitForTask(kernel->respondToApproval(QStringLiteral("scoped-2-req-7"), approved));
    ASSERT_EQ(b.answers.size(), 1);
    // The prefix is taken off again, so the kernel gets the key it raised.
    EXPECT_EQ(b.answers[0].first, QStringLiteral("req-7"));
    EXPECT_EQ(b.answers[0].second, approved.json());
    EXPECT_TRUE(a.answers.isEmpty());

    // An answered request is gone; an unknown one never was.
    for (const char *key : {"scoped-2-req-7", "scoped-9-req-7", "req-7"}) {
        EXPECT_EQ(waitForError(kernel->respondToApproval(QString::fromUtf8(key), approved)),
                  QStringLiteral("Unknown or obsolete kernel approval: ") + QString::fromUtf8(key));
    }

    // A failed answer keeps the route, so it can be given again.
    a.answerFailure = failure("agent went away");
    EXPECT_EQ(waitForError(kernel->respondToApproval(QStringLiteral("scoped-1-req-7"), approved)),
              QStringLiteral("agent went away"));
    waitForTask(kernel->respondToApproval(QStringLiteral("scoped-1-req-7"), approved));
    EXPECT_EQ(a.answers.size(), 1);
}

TEST_F(SessionScopedKernelTest, RestartEndsTheRuntimeAndRefusesItsApprovals)
{
    waitForTask(kernel->startSession(QStringLiteral("a")));
    const QString key = scopedKeyFrom(*kernels[0], QStringLiteral("a"));
    EXPECT_EQ(key, QStringLiteral("scoped-1-x"));

    // The id is trimmed here as well, so this ends the runtime of "a".
    waitForTask(kernel->restartSession(QStringLiteral(" a ")));
    EXPECT_EQ(disposed, QStringList{QStringLiteral("k1")});
    EXPECT_EQ(forgotten, QStringList{QStringLiteral("k1:a")});
    // With a runtime present the binding is cleared by the forget callback on its kernel, so the
    // direct removal is not used.
    EXPECT_TRUE(removedBindings.isEmpty());
    // The key belongs to generation 1, which has ended. It must be refused even though the old
    // fake still exists and could take the answer.
    EXPECT_EQ(waitForError(kernel->respondToApproval(key, JsonObject())),
              QStringLiteral("Unknown or obsolete kernel approval: scoped-1-x"));
    EXPECT_TRUE(kernels[0]->answers.isEmpty());

    // The next turn starts a fresh kernel, and the binding is not cleared twice.
    turn(QStringLiteral("a"));
    ASSERT_EQ(kernels.size(), 2);
    EXPECT_EQ(scopedKeyFrom(*kernels[1], QStringLiteral("a")), QStringLiteral("scoped-2-x"));
    EXPECT_EQ(forgotten.size(), 1);
    EXPECT_TRUE(removedBindings.isEmpty());

    // A session without a runtime has its stored binding removed directly.
    waitForTask(kernel->restartSession(QStringLiteral("c")));
    EXPECT_EQ(removedBindings, QStringList{QStringLiteral("c")});
}

TEST_F(SessionScopedKernelTest, FailedBindingClearIsTriedAgainByTheNextLookup)
{
    waitForTask(kernel->startSession(QStringLiteral("a")));
    // Used up by the restart, so the second attempt below succeeds.
    forgetFailure = failure("binding store locked");
    EXPECT_EQ(waitForError(kernel->restartSession(QStringLiteral("a"))), QStringLiteral("binding store locked"));
    // The kernel is closed even though clearing its binding failed, and the retry must not close
    // it a second time.
    EXPECT_EQ(disposed, QStringList{QStringLiteral("k1")});

    // The old kernel is asked again, then the session gets a new one.
    turn(QStringLiteral("a"));
    EXPECT_EQ(forgotten, QStringList({QStringLiteral("k1:a"), QStringLiteral("k1:a")}));
    EXPECT_EQ(kernels.size(), 2);
    EXPECT_EQ(disposed, QStringList{QStringLiteral("k1")});

    // The same for a session that never had a runtime, where the clearing goes through the direct
    // removal.
    removeFailure = failure("disk full");
    EXPECT_EQ(waitForError(kernel->restartSession(QStringLiteral("b"))), QStringLiteral("disk full"));
    waitForTask(kernel->startSession(QStringLiteral("b")));
    EXPECT_EQ(removedBindings, QStringList({QStringLiteral("b"), QStringLiteral("b")}));
    // The retry succeeded, so the removal is no longer owed and the count stays at 2.
    waitForTask(kernel->startSession(QStringLiteral("b")));
    EXPECT_EQ(removedBindings.size(), 2);
}

TEST_F(SessionScopedKernelTest, RestartQueuedBehindATurnStartClearsTheBindingThatTurnMade)
{
    waitForTask(kernel->startSession(QStringLiteral("a")));
    turn(QStringLiteral("a"));
    // Keep the session's chain busy with a steer.
    const Completer<bool> steer;
    Pending busy(kernel->withActiveSessionKernel(QStringLiteral("a"), [steer](SessionScopedKernel::KernelPointer) {
        return steer.task();
    }));
    // The turn started above is still active, so this one would be refused on k1. The restart
    // requested next retires k1 at once, though its own work is queued, and so this turn finds no
    // current runtime and gets k2.
    Pending queuedTurn(kernel->startTurn(KernelTurnRequest{.sessionId = QStringLiteral("a")}));
    Pending restart(kernel->restartSession(QStringLiteral("a")));

    steer.complete(true);
    ASSERT_TRUE(restart.done());
    EXPECT_EQ(busy.value(), true);
    // The turn queued first ran on a fresh kernel; the restart queued after
    // it ends that kernel and its native session too.
    EXPECT_EQ(queuedTurn.error(), std::nullopt);
    EXPECT_EQ(restart.error(), std::nullopt);
    EXPECT_EQ(forgotten, QStringList({QStringLiteral("k1:a"), QStringLiteral("k2:a")}));
    EXPECT_EQ(disposed, QStringList({QStringLiteral("k1"), QStringLiteral("k2")}));
}

TEST_F(SessionScopedKernelTest, FailedStartLeavesNoRuntimeAndDisposesTheKernel)
{
    // Both rounds write to the same log, so the round that expects it to be empty has to come
    // first.
    for (const bool disposeFails : {false, true}) {
        SCOPED_TRACE(disposeFails ? "disposal fails too" : "disposal succeeds");
        remake();
        // Cleared so that the fakes are named from k1 again in the second round.
        kernels.clear();
        disposed.clear();
        nextStartFailure = failure("agent failed to launch");
        if (disposeFails)
            disposeFailure = failure("dispose failed");

        EXPECT_EQ(waitForError(kernel->startTurn(KernelTurnRequest{.sessionId = QStringLiteral("a")})),
                  QStringLiteral("agent failed to launch"));
        EXPECT_EQ(disposed, QStringList{QStringLiteral("k1")});
        EXPECT_TRUE(kernels[0]->turnRequests.isEmpty());
        // The caller sees the start failure; the disposal's is not lost.
        const QStringList expected{QStringLiteral("session_kernel_dispose_failed a: dispose failed")};
        EXPECT_EQ(recordedFailures(log), disposeFails ? expected : QStringList{});

        turn(QStringLiteral("a"));
        EXPECT_EQ(kernels.size(), 2);
        // The failed start used up generation 1, so the working runtime has 2.
        EXPECT_EQ(scopedKeyFrom(*kernels[1], QStringLiteral("a")), QStringLiteral("scoped-2-x"));
    }
}

TEST_F(SessionScopedKernelTest, RestartDuringAStartKeepsTheRuntimeForTheRestartToForget)
{
    nextStartGate = Completer<void>();
    // Creating the kernel swaps nextStartGate for an open one. This copy shares the completion and
    // is the way to release the held start.
    const Completer<void> gate = nextStartGate;
    Pending start(kernel->startSession(QStringLiteral("a")));
    // Queued behind the start, but it marks the runtime as stopped right away.
    Pending restart(kernel->restartSession(QStringLiteral("a")));

    gate.complete();
    // The kernel itself started without a fault, yet the caller must not be told that the session
    // is ready.
    EXPECT_EQ(start.error(), QStringLiteral("Session runtime was stopped while starting"));
    ASSERT_TRUE(restart.done());
    EXPECT_EQ(restart.error(), std::nullopt);
    // Forgotten and closed once: the ended start leaves the runtime in place for the restart, so
    // the native session can be cleared through its kernel and not by the direct removal.
    EXPECT_EQ(forgotten, QStringList{QStringLiteral("k1:a")});
    EXPECT_TRUE(removedBindings.isEmpty());
    EXPECT_EQ(disposed, QStringList{QStringLiteral("k1")});
}

TEST_F(SessionScopedKernelTest, InterruptReachesTheOneCurrentTurnWithThoseIds)
{
    turn(QStringLiteral("a"));
    const KernelTurnHandle b = turn(QStringLiteral("b"));
    // Both sessions have an active turn with the ids "thread" and "turn-1". Nothing tells which is
    // meant, so neither is interrupted.
    EXPECT_EQ(waitForError(kernel->interruptTurn(QStringLiteral("thread"), QStringLiteral("turn-1"))),
              QStringLiteral("Unknown or ambiguous active kernel turn"));

    // With this turn ended, the same ids point to the turn of a alone.
    b.completion.complete(KernelTurnResult{.status = QStringLiteral("completed")});
    // Not serialised: it reaches the turn while the session's chain is busy.
    const Completer<bool> steer;
    Pending busy(kernel->withActiveSessionKernel(QStringLiteral("a"), [steer](SessionScopedKernel::KernelPointer) {
        return steer.task();
    }));
    waitForTask(kernel->interruptTurn(QStringLiteral("thread"), QStringLiteral("turn-1")));
    const QList<QPair<QString, QString>> expected{{QStringLiteral("thread"), QStringLiteral("turn-1")}};
    EXPECT_EQ(kernels[0]->interrupts, expected);
    EXPECT_TRUE(kernels[1]->interrupts.isEmpty());
    // Frees the chain of a. The restart below queues in it and would otherwise wait without end.
    steer.complete(false);

    // One pair has the wrong turn and the other the wrong thread; both ids have to match.
    for (const auto &[thread, turnId] : {std::pair{"thread", "turn-2"}, std::pair{"other", "turn-1"}}) {
        EXPECT_EQ(waitForError(kernel->interruptTurn(QString::fromUtf8(thread), QString::fromUtf8(turnId))),
                  QStringLiteral("Unknown or ambiguous active kernel turn"));
    }
    waitForTask(kernel->restartSession(QStringLiteral("a")));
    EXPECT_EQ(waitForError(kernel->interruptTurn(QStringLiteral("thread"), QStringLiteral("turn-1"))),
              QStringLiteral("Unknown or ambiguous active kernel turn"));
}

TEST_F(SessionScopedKernelTest, WithActiveSessionKernelRunsTheActionOnlyDuringATurn)
{
    QList<QString> ranOn;
    bool answer = true;
    const auto action = [&](SessionScopedKernel::KernelPointer kernel) -> QCoro::Task<bool> {
        ranOn.append(nameOf(kernel));
        co_return answer;
    };

    // False in both calls before the turn, first with no runtime and then with an idle one, and
    // the action is not run in either.
    EXPECT_FALSE(waitForTask(kernel->withActiveSessionKernel(QStringLiteral("a"), action)));
    waitForTask(kernel->startSession(QStringLiteral("a")));
    EXPECT_FALSE(waitForTask(kernel->withActiveSessionKernel(QStringLiteral("a"), action)));
    EXPECT_TRUE(ranOn.isEmpty());

    const KernelTurnHandle running = turn(QStringLiteral("a"));
    EXPECT_TRUE(waitForTask(kernel->withActiveSessionKernel(QStringLiteral(" a "), action)));
    answer = false;
    // False here is the action's own answer: it did run, as the second entry in ranOn shows.
    EXPECT_FALSE(waitForTask(kernel->withActiveSessionKernel(QStringLiteral("a"), action)));
    EXPECT_EQ(ranOn, QStringList({QStringLiteral("k1"), QStringLiteral("k1")}));

    running.completion.complete(KernelTurnResult{.status = QStringLiteral("interrupted")});
    EXPECT_FALSE(waitForTask(kernel->withActiveSessionKernel(QStringLiteral("a"), action)));
    EXPECT_EQ(ranOn.size(), 2);
}

TEST_F(SessionScopedKernelTest, StopDuringAStartRefusesNewWorkAndWaitsForTheStart)
{
    // Leaves b with an active turn, so the stop meets one busy runtime and one that is still
    // starting.
    turn(QStringLiteral("b"));
    FakeKernel &b = *kernels[0];
    nextStartGate = Completer<void>();
    const Completer<void> gate = nextStartGate;
    Pending starting(kernel->startSession(QStringLiteral("a")));

    Pending stop(kernel->stopRuntimes());
    // Joins the stop already under way, so each kernel is disposed once and both callers finish
    // together.
    Pending joined(kernel->stopRuntimes());
    EXPECT_TRUE(kernel->isStopping());
    EXPECT_FALSE(stop.done());
    // The streams close as soon as the stop is requested, although b has not been disposed yet.
    b.emitEvent(QStringLiteral("b"), QStringLiteral("dropped: stopping"));
    EXPECT_TRUE(scopedKeyFrom(b, QStringLiteral("b")).isEmpty());

    const QString stopping = QStringLiteral("SessionScopedKernel is stopping");
    EXPECT_EQ(waitForError(kernel->start()), stopping);
    EXPECT_EQ(waitForError(kernel->startSession(QStringLiteral("c"))), stopping);
    EXPECT_EQ(waitForError(kernel->startTurn(KernelTurnRequest{.sessionId = QStringLiteral("b")})), stopping);
    EXPECT_EQ(waitForError(kernel->restartSession(QStringLiteral("b"))), stopping);
    const auto steer = [](SessionScopedKernel::KernelPointer) -> QCoro::Task<bool> { co_return true; };
    EXPECT_EQ(waitForError(kernel->withActiveSessionKernel(QStringLiteral("b"), steer)), stopping);
    // No turn counts as current during a stop, so an interrupt fails on the lookup and not with
    // the stopping message.
    EXPECT_EQ(waitForError(kernel->interruptTurn(QStringLiteral("thread"), QStringLiteral("turn-1"))),
              QStringLiteral("Unknown or ambiguous active kernel turn"));
    // Nothing is closed before the pending start has ended.
    EXPECT_TRUE(disposed.isEmpty());

    // The start has to end first, and then the waiting stop closes both kernels within this call.
    gate.complete();
    EXPECT_EQ(starting.error(), QStringLiteral("Session runtime was stopped while starting"));
    ASSERT_TRUE(stop.done());
    ASSERT_TRUE(joined.done());
    EXPECT_EQ(stop.error(), std::nullopt);
    EXPECT_EQ(joined.error(), std::nullopt);
    EXPECT_FALSE(kernel->isStopping());
    // Sorted because the test does not fix the order in which the two are closed.
    disposed.sort();
    EXPECT_EQ(disposed, QStringList({QStringLiteral("k1"), QStringLiteral("k2")}));
    EXPECT_TRUE(createdFor.size() == 2 && !createdFor.contains(QStringLiteral("c")));

    // Usable again, with a generation above every earlier one.
    waitForTask(kernel->startSession(QStringLiteral("a")));
    // Generations 1 and 2 went to b and to the interrupted start of a. Going on with 3 keeps keys
    // from before the stop from matching a new runtime.
    EXPECT_EQ(scopedKeyFrom(*kernels[2], QStringLiteral("a")), QStringLiteral("scoped-3-x"));
}

TEST_F(SessionScopedKernelTest, StopEmptiesTheRuntimesEvenWhenADisposalFails)
{
    waitForTask(kernel->startSession(QStringLiteral("a")));
    waitForTask(kernel->startSession(QStringLiteral("b")));
    // Hits the disposal that gets there first; the other one succeeds. Both must still be
    // attempted.
    disposeFailure = failure("dispose failed");
    EXPECT_EQ(waitForError(kernel->stopRuntimes()), QStringLiteral("dispose failed"));
    EXPECT_EQ(disposed.size(), 2);

    // The runtime whose disposal failed is gone as well, so this makes a third kernel and disposes
    // nothing again.
    waitForTask(kernel->startSession(QStringLiteral("a")));
    EXPECT_EQ(kernels.size(), 3);
    EXPECT_EQ(disposed.size(), 2);
    waitForTask(kernel->stopRuntimes());
    EXPECT_EQ(disposed.size(), 3);
}

TEST_F(SessionScopedKernelTest, GenerationsOnlyGrowAcrossRestartsAndStops)
{
    QStringList keys;
    const auto next = [&](const QString &sessionId) {
        waitForTask(kernel->startSession(sessionId));
        // The newest fake belongs to this session, because each call here is made for a session
        // without a runtime.
        keys.append(scopedKeyFrom(*kernels.last(), sessionId));
    };
    next(QStringLiteral("a"));
    waitForTask(kernel->restartSession(QStringLiteral("a")));
    next(QStringLiteral("a"));
    next(QStringLiteral("b"));
    waitForTask(kernel->stopRuntimes());
    next(QStringLiteral("a"));
    // A runtime that failed to start used up its number as well.
    nextStartFailure = failure("no");
    EXPECT_EQ(waitForError(kernel->startSession(QStringLiteral("c"))), QStringLiteral("no"));
    next(QStringLiteral("c"));
    // The numbers run over all sessions: a 1, a after its restart 2, b 3, a after the stop 4. The
    // failed start of c took 5, so its second try gets 6.
    EXPECT_EQ(keys, QStringList({QStringLiteral("scoped-1-x"), QStringLiteral("scoped-2-x"),
                                 QStringLiteral("scoped-3-x"), QStringLiteral("scoped-4-x"),
                                 QStringLiteral("scoped-6-x")}));
}

TEST_F(SessionScopedKernelTest, EmptySessionIdIsRefusedBeforeAnythingRuns)
{
    const auto noAction = [](SessionScopedKernel::KernelPointer) -> QCoro::Task<bool> { co_return true; };
    // Blanks, tabs and line breaks are trimmed away, so all three ids count as empty.
    for (const char *id : {"", "   ", "\t\n"}) {
        SCOPED_TRACE(id);
        const QString sessionId = QString::fromUtf8(id);
        const QString expected = QStringLiteral("sessionId: must not be empty");
        EXPECT_EQ(waitForError(kernel->startSession(sessionId)), expected);
        EXPECT_EQ(waitForError(kernel->startTurn(KernelTurnRequest{.sessionId = sessionId})), expected);
        EXPECT_EQ(waitForError(kernel->restartSession(sessionId)), expected);
        EXPECT_EQ(waitForError(kernel->withActiveSessionKernel(sessionId, noAction)), expected);
        try {
            // waitForError gives only the text, so the exception type is checked in a call of its
            // own.
            waitForTask(kernel->startSession(sessionId));
        } catch (const ArgumentError &) {
        } catch (...) {
            ADD_FAILURE() << "not an argument error";
        }
    }
    // The refusal comes before the factory or the binding store is touched.
    EXPECT_TRUE(createdFor.isEmpty());
    EXPECT_TRUE(removedBindings.isEmpty());
}

TEST_F(SessionScopedKernelTest, OperationsWaitingWhenTheKernelIsDestroyedEndWithoutTouchingIt)
{
    nextStartGate = Completer<void>();
    const Completer<void> gate = nextStartGate;
    Pending starting(kernel->startSession(QStringLiteral("a")));
    // Waits in the chain behind the held start, so one operation is inside the kernel and one is
    // still queued when the owner goes.
    Pending queued(kernel->startTurn(KernelTurnRequest{.sessionId = QStringLiteral("a")}));
    const FakePointer a = kernels[0];

    // Both tasks are suspended at this point. When the gate lets them go on, the object is gone,
    // so they must notice that without reading its members.
    kernel.reset();
    gate.complete();
    EXPECT_EQ(starting.error(), QStringLiteral("SessionScopedKernel is stopping"));
    EXPECT_EQ(queued.error(), QStringLiteral("SessionScopedKernel is stopping"));
    // The fake outlives its owner and can still publish, but nothing may reach the merged streams
    // any more.
    a->emitEvent(QStringLiteral("a"), QStringLiteral("after the end"));
    a->emitApproval(QStringLiteral("a"), QStringLiteral("x"));
    EXPECT_TRUE(events.isEmpty());
    EXPECT_TRUE(approvals.isEmpty());
    // The queued turn ended before it got to the fake.
    EXPECT_TRUE(a->turnRequests.isEmpty());
}

} // namespace
