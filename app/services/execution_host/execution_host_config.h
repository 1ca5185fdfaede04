#pragma once

#include "core/environment.h"
#include "core/path_style.h"

#include <QtCore/QString>

// The execution host's settings, read once from the process environment.
// Worker id, token and data root matter only on a cloud machine.
struct ExecutionHostConfig {
    static constexpr const char *kLocalDesktop = "local_desktop";
    static constexpr const char *kCloudVm = "cloud_vm";
    static constexpr qint64 kDefaultCloudStorageQuotaBytes = qint64(5) * 1024 * 1024 * 1024;

    QString workerId{};
    QString workerToken{};
    QString kind = QString::fromLatin1(kLocalDesktop);
    QString dataRoot{};
    qint64 cloudStorageQuotaBytes = kDefaultCloudStorageQuotaBytes;

    // Every variable trimmed, a missing one read as empty; never fails. A
    // quota that is missing, not a decimal integer or below 1 gives 5 GiB.
    static ExecutionHostConfig fromEnvironment();
    static ExecutionHostConfig fromEnvironment(const EnvironmentMap &environment, PathStyle style);
    // "cloud_vm" for "cloud" and "cloud_vm" (trimmed, any case); anything
    // else is "local_desktop".
    static QString normalizeKind(const QString &text);

    bool isCloudMachine() const { return kind == QLatin1String(kCloudVm); }
    // Checks a cloud machine's configuration only: StateError naming the
    // first missing variable (worker id, then token, then data root).
    void validate() const;

    friend bool operator==(const ExecutionHostConfig &, const ExecutionHostConfig &) = default;
};
