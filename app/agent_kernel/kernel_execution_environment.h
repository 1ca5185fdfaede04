#pragma once

#include "core/json.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

// The remote execution environment of a Codex turn. The execution host makes
// it only from complete metadata, so environmentId, execServerUrl and cwd are
// never empty.
struct KernelExecutionEnvironment {
    QString environmentId{};
    QString execServerUrl{};
    // The working folder on the remote side.
    QString cwd{};
    QStringList runtimeWorkspaceRoots{};

    // {"environmentId", "cwd", "runtimeWorkspaceRoots"}; the exec-server URL
    // is not part of it.
    Json toRpcJson() const;

    friend bool operator==(const KernelExecutionEnvironment &, const KernelExecutionEnvironment &) = default;
};
