#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

// Where a run of the crash point child (support/crash_point_child) stops or
// finds the disk full.
struct CrashPointLimits {
    // Killed with SIGKILL just before its n-th file operation (1 is the
    // first one).
    std::optional<qint64> crashAtOperation = std::nullopt;
    // Writes fail with ENOSPC once this many bytes went to files.
    std::optional<qint64> diskFullAfterBytes = std::nullopt;
};

// What one run of the child did.
struct CrashPointRun {
    // What it printed, in order, without its closing summary.
    QStringList lines;
    // File operations and bytes written; none when it was killed.
    std::optional<qint64> operations;
    std::optional<qint64> bytesWritten;
    bool killed = false;

    bool printed(const QString &line) const { return lines.contains(line); }
    // The message of its "failed: " line.
    std::optional<QString> failure() const;
    // Everything it printed, for a failing expectation.
    std::string transcript() const;
};

// Runs the child with the arguments to its end or its kill.
CrashPointRun runCrashPointChild(const QStringList &arguments, const CrashPointLimits &limits = {});
