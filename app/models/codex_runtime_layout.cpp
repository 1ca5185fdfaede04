/*
 * Holds the fixed file tables of the two supported Codex runtimes and picks the one for the
 * running system. Each table is built on the first call and shared by reference from then on, so
 * callers neither own nor copy it. The path helpers work on whichever table they are called on,
 * not on the host's.
 */
#include "models/codex_runtime_layout.h"

#include "core/path_style.h"

const CodexRuntimeLayout &CodexRuntimeLayout::windowsX64()
{
    static const CodexRuntimeLayout layout{
        QStringLiteral("windows-x64"),
        QStringLiteral("codex.exe"),
        QStringLiteral("bin/codex.exe"),
        {QStringLiteral("codex-package.json"), QStringLiteral("bin/codex.exe"),
         QStringLiteral("bin/codex-code-mode-host.exe"), QStringLiteral("codex-path/rg.exe"),
         QStringLiteral("codex-resources/codex-command-runner.exe"),
         QStringLiteral("codex-resources/codex-windows-sandbox-setup.exe")},
        QStringLiteral("win32-x64"),
        QStringLiteral("x86_64-pc-windows-msvc"),
    };
    return layout;
}

const CodexRuntimeLayout &CodexRuntimeLayout::linuxX64()
{
    static const CodexRuntimeLayout layout{
        QStringLiteral("linux-x64"),
        QStringLiteral("codex"),
        QStringLiteral("bin/codex"),
        // The Windows build's command runner and sandbox setup have no Linux
        // build; the Linux package sandboxes its commands with the bubblewrap
        // it carries instead.
        {QStringLiteral("codex-package.json"), QStringLiteral("bin/codex"), QStringLiteral("bin/codex-code-mode-host"),
         QStringLiteral("codex-path/rg"), QStringLiteral("codex-resources/bwrap")},
        QStringLiteral("linux-x64"),
        QStringLiteral("x86_64-unknown-linux-musl"),
    };
    return layout;
}

const CodexRuntimeLayout &CodexRuntimeLayout::host()
{
    // Every path style other than Windows gets the Linux table.
    return hostPathStyle() == PathStyle::windows ? windowsX64() : linuxX64();
}

QString CodexRuntimeLayout::shippedRuntimeFolder() const
{
    return QStringLiteral("runtime/codex/") + platform;
}

bool CodexRuntimeLayout::isExecutablePath(const QString &path) const
{
    // Only the path is lower-cased, so executableName itself must be lower case in each table. The
    // added "/" demands a whole file name: "Bin/Codex.EXE" matches "codex.exe", but
    // "bin/mycodex.exe" does not.
    const QString lower = path.toLower();
    return lower == executableName || lower.endsWith(QLatin1Char('/') + executableName);
}
