#pragma once

#include <QtCore/QString>

// The verifying key of runtime releases (Base64 of a 32-byte Ed25519 public
// key) as the build configured it; "" when it configured none.
QString builtInCodexRuntimeReleaseKey();
