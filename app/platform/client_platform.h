#pragma once

// The name of this system as the cloud knows clients: "windows" or "linux".
const char *clientPlatformName();
