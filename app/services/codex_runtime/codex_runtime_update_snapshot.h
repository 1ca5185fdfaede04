#pragma once

#include "core/date_time.h"

#include <QtCore/QString>

#include <optional>

// What the runtime updater is doing, in this order; the state file stores
// the names.
enum class CodexRuntimeUpdatePhase {
    idle,
    checking,
    downloading,
    preparing,
    waitingForIdle,
    activating,
    retryWait,
};

QString codexRuntimeUpdatePhaseName(CodexRuntimeUpdatePhase phase);
// None for a text that names no phase.
std::optional<CodexRuntimeUpdatePhase> codexRuntimeUpdatePhaseNamed(const QString &name);

// The runtime updater's progress as the settings page shows it.
struct CodexRuntimeUpdateSnapshot {
    CodexRuntimeUpdatePhase phase = CodexRuntimeUpdatePhase::idle;
    // "" when no runtime resolves.
    QString currentVersion{};
    // The version being installed or waited for; "" when none.
    QString targetVersion{};
    qint64 receivedBytes = 0;
    qint64 totalBytes = 0;
    // Local time.
    std::optional<DateTime> nextRetryAt{};
    // The code of the last failure; "" when none.
    QString errorCode{};

    // received ÷ total within 0…1; none while total is below 1.
    std::optional<double> progress() const;

    friend bool operator==(const CodexRuntimeUpdateSnapshot &, const CodexRuntimeUpdateSnapshot &) = default;
};
