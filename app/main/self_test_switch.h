#pragma once

#include "core/environment.h"

#include <QtCore/QString>

// The windowless self-tests a process can be started as, chosen by the
// environment before anything else runs.
enum class SelfTestSwitch {
    none,
    desktopKernelFixes,
    desktopStream,
    desktopCodex,
    desktopVoice,
    cloudDevelopment,
};

// The switches in their fixed order: "KELVRA_HEADLESS_SMOKE_TEST" equal to
// "desktop_kernel_fixes" exactly; "KELVRA_DESKTOP_STREAM_SMOKE_TEST" equal
// to "desktop_to_backend"; "KELVRA_HEADLESS_SMOKE_TEST" equal to
// "desktop_codex", "desktop_voice" or "cloud_development". All but the
// first are read trimmed and lower-cased.
SelfTestSwitch selectedSelfTest(const EnvironmentMap &environment);

// The entry point's name, for its console lines.
QString selfTestEntryName(SelfTestSwitch test);

struct DesktopCloudSmokeSetup;

// The cloud development self-test as the program runs it: the built-in cloud
// address, the system clock and the stored sign-in of this user.
DesktopCloudSmokeSetup desktopCloudSmokeSetup(const EnvironmentMap &environment);

// Runs the selected self-test and gives the process's exit code. A test
// whose runner this build does not have yet says so and fails.
int runSelfTest(SelfTestSwitch test);

// Whether the main window stays hidden for the whole run: a cloud machine
// ("KELVRA_EXECUTION_HOST_KIND" "cloud_vm" or "cloud") or a windowless
// self-test ("KELVRA_HEADLESS_SMOKE_TEST" "cloud_development",
// "desktop_stream", "desktop_codex" or "desktop_voice"). Values are read as
// the dispatch reads them (trimmed, lower-cased); a value of 32 characters
// or more matches nothing.
bool isHeadlessRun(const EnvironmentMap &environment);
