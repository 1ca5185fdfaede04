#pragma once

#include "models/turn_failure_reason.h"

#include "support/event_loop.h"

#include <nlohmann/json.hpp>

#include <QtCore/QString>

// The reason a task's failure carries for the user's screens, as
// "<code> <parameters as JSON>"; "" when it failed without one, "succeeded"
// when it did not fail.
template<typename T>
QString waitForFailureReason(QCoro::Task<T> task, std::chrono::milliseconds watchdog = kTestWatchdog)
{
    try {
        waitForTask(std::move(task), watchdog);
    } catch (const WatchdogExpired &) {
        throw;
    } catch (const std::exception &failure) {
        const TurnFailureReason *reason = TurnFailureReason::of(failure);
        return reason ? reason->reasonCode() + QLatin1Char(' ') + QString::fromStdString(reason->reasonParameters().json().dump())
                      : QString();
    }
    return QStringLiteral("succeeded");
}
