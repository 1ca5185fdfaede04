#pragma once

#include "core/errors.h"
#include "services/execution_host/replies/context_recovery_record.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

// A turn whose agent ran out of context is run once more in a fresh native
// session, with the cloud's snapshot of the conversation in its prompt. The
// coordinator is generic over the attempt's result and does everything
// through its callbacks, so that one command's recovery reads as the fixed
// sequence below: first attempt, checks, snapshot, reset and restart of the
// native session, recovery attempt, each move of the cloud's record in step.
template<typename R>
struct ContextRecoveryCallbacks {
    // Runs one attempt of the turn under the attempt id.
    std::function<QCoro::Task<R>(QString prompt, QString attemptId)> runAttempt;
    // The command was cancelled or the host is gone.
    std::function<bool()> shouldStop;
    std::function<R()> stoppedResult;
    std::function<R(QString reason)> failureResult;
    std::function<bool(const R &)> isContextOverflow;
    std::function<bool(const R &)> isCompleted;
    std::function<bool(const R &)> isInterrupted;
    // Nothing of the attempt was shown and it had no side effect.
    std::function<bool(QString attemptId)> canRecover;
    // Shows the attempt's held output, or drops it when discarding.
    std::function<QCoro::Task<void>(QString attemptId, bool discard)> finishAttempt;
    // Asks the cloud for the snapshot.
    std::function<QCoro::Task<ContextRecoveryRecord>()> beginRecovery;
    std::function<QCoro::Task<void>(QString fromState, QString toState)> advanceRecovery;
    // Closes the agent's native session.
    std::function<QCoro::Task<void>()> resetRuntime;
    // Starts a fresh native session.
    std::function<QCoro::Task<void>()> startRuntime;
    // A clean-up step that failed after the outcome was already decided; its
    // failure does not change the outcome. Optional.
    std::function<void(QString step, std::exception_ptr failure)> noteIgnoredFailure{};
};

namespace context_recovery {
inline const QString kActionStateUncertain = QStringLiteral("context_recovery_action_state_uncertain");
inline const QString kAlreadyAttempted = QStringLiteral("context_recovery_already_attempted");
inline const QString kExhausted = QStringLiteral("context_recovery_exhausted");
inline const QString kFailed = QStringLiteral("context_recovery_failed");

// Raised at a check point of the recovery once the command should stop.
class RecoveryCancelled : public AppError {
public:
    RecoveryCancelled()
        : AppError(QStringLiteral("context recovery cancelled"))
    {
    }
};
} // namespace context_recovery

template<typename R>
class ContextRecoveryCoordinator {
public:
    explicit ContextRecoveryCoordinator(ContextRecoveryCallbacks<R> callbacks)
        : m_callbacks(std::make_shared<const ContextRecoveryCallbacks<R>>(std::move(callbacks)))
    {
    }

    // The result of the first attempt when it needs no recovery; otherwise
    // the recovery attempt's result, the stopped result or the failure
    // result with its reason. Only a failure of the first attempt itself is
    // raised. The coordinator may go before the task ends.
    QCoro::Task<R> run(QString commandId, QString prompt) const { return runWith(m_callbacks, commandId, prompt); }

private:
    using Callbacks = ContextRecoveryCallbacks<R>;

    static QCoro::Task<R> runWith(std::shared_ptr<const Callbacks> callbacks, QString commandId, QString prompt);
    // Moves the cloud's record on from the current state; the state changes
    // only once the cloud took the move. Both references belong to the
    // awaiting frame.
    static QCoro::Task<void> advance(const Callbacks &callbacks, std::optional<QString> &state, QString next)
    {
        const QString from = *state;
        QCoro::Task<void> moving = callbacks.advanceRecovery(from, next);
        co_await std::move(moving);
        state = next;
    }
    static bool isCancellation(const std::exception_ptr &failure)
    {
        try {
            std::rethrow_exception(failure);
        } catch (const context_recovery::RecoveryCancelled &) {
            return true;
        } catch (...) {
            return false;
        }
    }

    std::shared_ptr<const Callbacks> m_callbacks;
};

template<typename R>
QCoro::Task<R> ContextRecoveryCoordinator<R>::runWith(std::shared_ptr<const Callbacks> callbacks, QString commandId,
                                                       QString prompt)
{
    using context_recovery::RecoveryCancelled;
    const Callbacks &c = *callbacks;
    if (c.shouldStop())
        co_return c.stoppedResult();

    // Where a failure came from decides what it becomes.
    bool firstAttemptStage = true;
    QString currentAttempt = commandId;
    // Set once the record is being moved.
    std::optional<QString> state;
    std::optional<R> outcome;
    std::exception_ptr failure;
    const auto check = [&c] {
        if (c.shouldStop())
            throw RecoveryCancelled();
    };
    try {
        QCoro::Task<R> first = c.runAttempt(prompt, commandId);
        const R result = co_await std::move(first);
        if (c.shouldStop() || c.isInterrupted(result)) {
            QCoro::Task<void> discarding = c.finishAttempt(commandId, true);
            co_await std::move(discarding);
            co_return c.stoppedResult();
        }
        if (!c.isContextOverflow(result)) {
            QCoro::Task<void> committing = c.finishAttempt(commandId, false);
            co_await std::move(committing);
            co_return result;
        }
        firstAttemptStage = false;
        if (!c.canRecover(commandId)) {
            QCoro::Task<void> committing = c.finishAttempt(commandId, false);
            co_await std::move(committing);
            co_return c.failureResult(context_recovery::kActionStateUncertain);
        }
        QCoro::Task<ContextRecoveryRecord> beginning = c.beginRecovery();
        const ContextRecoveryRecord record = co_await std::move(beginning);
        if (!record.created || record.state != u"snapshot_created") {
            QCoro::Task<void> committing = c.finishAttempt(commandId, false);
            co_await std::move(committing);
            co_return c.failureResult(context_recovery::kAlreadyAttempted);
        }

        state = QStringLiteral("snapshot_created");
        check();
        QCoro::Task<void> discarding = c.finishAttempt(commandId, true);
        co_await std::move(discarding);
        check();
        QCoro::Task<void> resetting = c.resetRuntime();
        co_await std::move(resetting);
        co_await advance(c, state, QStringLiteral("runtime_killed"));
        check();
        QCoro::Task<void> starting = c.startRuntime();
        co_await std::move(starting);
        co_await advance(c, state, QStringLiteral("runtime_started"));
        check();
        co_await advance(c, state, QStringLiteral("replaying"));
        check();

        currentAttempt = commandId + QStringLiteral("-recovery-") + record.recoveryId;
        QCoro::Task<R> again = c.runAttempt(record.prompt(prompt), currentAttempt);
        const R recovered = co_await std::move(again);
        const bool stopped = c.shouldStop() || c.isInterrupted(recovered);
        const bool overflowAgain = c.isContextOverflow(recovered);
        const QString last = stopped                    ? QStringLiteral("cancelled")
                             : c.isCompleted(recovered) ? QStringLiteral("completed")
                                                        : QStringLiteral("failed");
        co_await advance(c, state, last);
        QCoro::Task<void> finishing = c.finishAttempt(currentAttempt, stopped || overflowAgain);
        co_await std::move(finishing);
        if (stopped)
            co_return c.stoppedResult();
        if (overflowAgain)
            co_return c.failureResult(context_recovery::kExhausted);
        outcome = recovered;
    } catch (...) {
        failure = std::current_exception();
    }
    if (outcome)
        co_return *outcome;

    const bool stop = isCancellation(failure) || c.shouldStop();
    const auto ignoring = [&c](const QString &step, const std::exception_ptr &ignored) {
        if (c.noteIgnoredFailure)
            c.noteIgnoredFailure(step, ignored);
    };
    try {
        QCoro::Task<void> discarding = c.finishAttempt(currentAttempt, true);
        co_await std::move(discarding);
    } catch (...) {
        ignoring(QStringLiteral("context_recovery_discard_failed"), std::current_exception());
    }
    if (firstAttemptStage) {
        if (stop)
            co_return c.stoppedResult();
        std::rethrow_exception(failure);
    }
    if (state && *state != u"completed" && *state != u"failed" && *state != u"cancelled") {
        try {
            const QString last = stop ? QStringLiteral("cancelled") : QStringLiteral("failed");
            co_await advance(c, state, last);
        } catch (...) {
            ignoring(QStringLiteral("context_recovery_state_failed"), std::current_exception());
        }
    }
    co_return stop ? c.stoppedResult() : c.failureResult(context_recovery::kFailed);
}
