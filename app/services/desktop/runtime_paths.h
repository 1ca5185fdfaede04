#pragma once

#include "core/environment.h"
#include "core/path_style.h"

#include <QtCore/QString>

// The folders that the runtime parts of the application share. Nothing is
// cached: every value is computed from the environment and the running
// program when asked for.
class RuntimePaths {
public:
    // The per-user data folder: "%LOCALAPPDATA%\Kelvra" on Windows,
    // "$XDG_DATA_HOME/Kelvra" elsewhere.
    static QString dataDir();
    // The platform's per-user application-support folder, the parent of
    // dataDir: "%LOCALAPPDATA%" on Windows, "$XDG_DATA_HOME" elsewhere.
    static QString applicationSupportDir();
    // The data folder inside a given application-support folder.
    static QString dataDirIn(const QString &applicationSupportDir);
    // The root of the installed Codex runtimes: dataDir/Runtime/Codex.
    static QString codexRuntimeRoot();
    // The folder that holds the running program.
    static QString appDir();
    // Creates dataDir when needed, ignoring failures (the first write into
    // it reports them), and returns it.
    static QString ensureDataDir();

    // The same values as pure functions of an environment and a path style.
    static QString dataDirFor(const EnvironmentMap &environment, PathStyle style);
    static QString codexRuntimeRootFor(const EnvironmentMap &environment, PathStyle style);
    static QString appDirFor(const QString &programPath, PathStyle style);
};
