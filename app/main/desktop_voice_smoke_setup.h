#pragma once

#include "core/environment.h"

struct DesktopVoiceSmokeSetup;

// The voice self-test as the program runs it, without a window: the built-in
// cloud address, the system clock, the stored sign-in of this user, voice
// channels of its own with the voice audio engine attached, and calls made
// by the voice call service over them.
DesktopVoiceSmokeSetup desktopVoiceSmokeSetup(const EnvironmentMap &environment);
