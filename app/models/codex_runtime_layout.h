#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

// The file names of one platform's Codex runtime. Windows runtimes hold
// "bin/codex.exe" and its companions; the Linux build holds the same programs
// without ".exe" and, in place of the Windows sandbox helpers, its bubblewrap.
// Everything that names a runtime file goes through this table.
struct CodexRuntimeLayout {
    // The manifest's platform and the shipped runtime's folder name.
    QString platform;
    // The executable's file name: a manifest's executable is the first file
    // that is this name or ends with "/" and this name (compared in lower case).
    QString executableName;
    // The executable's relative path in a valid runtime.
    QString executablePath;
    // The files that every runtime must hold, relative, "/" as separator,
    // "codex-package.json" first.
    QStringList requiredFiles;
    // The official npm package's build for this platform: the suffix of its
    // version ("0.47.0-win32-x64") and the folder below "package/vendor/"
    // that holds the runtime, which "codex-package.json" names as its target.
    QString npmPlatform;
    QString vendorTarget;

    static const CodexRuntimeLayout &windowsX64();
    static const CodexRuntimeLayout &linuxX64();
    // The layout of the system this program runs on.
    static const CodexRuntimeLayout &host();

    // Where the runtime shipped with the application lies, relative to the
    // application folder: "runtime/codex/<platform>".
    QString shippedRuntimeFolder() const;
    // Whether a relative runtime path names the executable.
    bool isExecutablePath(const QString &path) const;

    friend bool operator==(const CodexRuntimeLayout &, const CodexRuntimeLayout &) = default;
};
