#pragma once

#include "platform/launch_at_startup.h"

// Launch at start-up as the string value "Tovira" under the current user's
// Run key, read and changed through reg.exe: its data is the program's path
// in double quotes followed by " --minimized". A value "Kelvra" under the
// same key, left by an older version, counts as enabled too and is deleted by
// every change. The exit codes of changes are not examined; only the state
// read back tells whether the system took one.
//
// Plain standard C++, so that the command sequence is tested on every system
// with a recording runner; Windows alone uses it.
class RegistryRunLaunchAtStartup final : public LaunchAtStartup {
public:
    static constexpr char kProgram[] = "reg.exe";
    static constexpr char kRunKey[] = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    static constexpr char kValueName[] = "Tovira";
    static constexpr char kLegacyValueName[] = "Kelvra";

    RegistryRunLaunchAtStartup(std::string executablePath, Runner runner);

    bool isEnabled() override;
    void setEnabled(bool enabled) override;

private:
    int run(const std::vector<std::string> &arguments) const;

    std::string m_executablePath;
    Runner m_runner;
};
