#pragma once

// Only the standard library here: the Windows implementation is compiled by
// the cross compiler without Qt. Texts are UTF-8.
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Whether this program starts, minimised to the tray, when the user signs in
// to the system. The operations block until the system has answered: call
// them off the event loop.
class LaunchAtStartup {
public:
    // Runs a helper program to its end and gives its exit code; raises when
    // the program cannot be started.
    using Runner = std::function<int(const std::string &program, const std::vector<std::string> &arguments)>;

    virtual ~LaunchAtStartup() = default;

    // Raises what the runner or the file system raises.
    virtual bool isEnabled() = 0;
    // The state is not checked here: read it back to learn whether the
    // system took the change.
    virtual void setEnabled(bool enabled) = 0;
};

// This system's entry for the program at `executablePath`: the "Tovira" value
// of the current user's Run key, written through reg.exe with the runner, on
// Windows; the XDG autostart entry "tovira.desktop" elsewhere, where the
// runner is not used.
std::unique_ptr<LaunchAtStartup> createLaunchAtStartup(const std::string &executablePath,
                                                       LaunchAtStartup::Runner runner);
