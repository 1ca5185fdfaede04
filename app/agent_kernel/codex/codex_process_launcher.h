#pragma once

#include "core/environment.h"
#include "core/path_style.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class ProcessCodexRpcTransport;

// Finds the Codex executable, keeps the Codex home that the application
// manages for the agent, stops app servers left behind by earlier runs and
// starts "codex app-server" in a job. A plain value: every call reads the
// environment and the disk afresh.
struct CodexProcessLauncher {
    // Consulted before the process environment; a name present here hides
    // the process's own value even when it is blank.
    EnvironmentMap environment;
    // Used unchanged when it names an existing file.
    std::optional<QString> executable;
    // Also looks for installations outside the application.
    bool allowExternalCodex = false;

    // Raises StateError (or the runtime store's error) when nothing fits.
    QCoro::Task<QString> resolveExecutable() const;
    // A started app server attached to its transport. Raises the error of the
    // step that failed; nothing is started when the home cannot be prepared.
    QCoro::Task<std::shared_ptr<ProcessCodexRpcTransport>> launch() const;

    QString managedCodexHomePath() const;
    // Empty when no home folder is known.
    QString legacyCodexHomePath() const;
    // Empty when the per-user data folder is not known.
    QString managedVersionsPath() const;

    // Creates the managed home (private to the user) and brings the user's
    // sign-in and settings over from the legacy home. Raises FileSystemError.
    QCoro::Task<void> prepareManagedCodexHome() const;
    // Stops app servers of the managed runtimes whose parent application is
    // gone; gives how many. Never fails.
    QCoro::Task<int> cleanupStaleManagedAppServers(std::optional<QString> executable = std::nullopt) const;
    // The complete environment of the child.
    EnvironmentMap childEnvironmentForExecutable(const QString &executable) const;
    // Copies the thread's transcripts from the legacy home; true when the
    // managed home holds one afterwards. Raises FileSystemError.
    QCoro::Task<bool> importLegacyThread(QString threadId) const;

    // The child's environment as a function of the parent's (overrides
    // already applied): NO_COLOR, the Codex homes and, when the runtime ships
    // a "codex-path" folder, that folder first on the search path.
    static EnvironmentMap childEnvironmentFor(EnvironmentMap environment, const QString &managedHome,
                                              const std::optional<QString> &codexPathFolder, PathStyle style);

private:
    EnvironmentMap mergedEnvironment() const;
    std::optional<QString> lookup(const QString &name) const;
};
