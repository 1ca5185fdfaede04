#pragma once

#include "agent_kernel/codex/codex_process_launcher.h"

#include "support/temp_dir.h"

// A launcher over folders of the test only, whatever the machine's own
// environment holds.
inline CodexProcessLauncher isolatedLauncher(const TempDir &folder)
{
    CodexProcessLauncher launcher;
    launcher.environment = {
        {QStringLiteral("KELVRA_CODEX_HOME"), folder.filePath(QStringLiteral("managed"))},
        {QStringLiteral("KELVRA_CODEX_LEGACY_HOME"), folder.filePath(QStringLiteral("legacy"))},
        {QStringLiteral("CODEX_HOME"), QString()},
        {QStringLiteral("XDG_DATA_HOME"), folder.filePath(QStringLiteral("data"))},
        {QStringLiteral("LOCALAPPDATA"), folder.filePath(QStringLiteral("data"))},
    };
    return launcher;
}
