#pragma once

#include <cstdint>

// Whether the TCP listener on the loopback port belongs to the user running
// this process. A single-instance endpoint of another user on the same
// machine must not keep this user's program from starting. False when no
// listener is found on the port or its owner cannot be told.
bool loopbackListenerOwnedByCurrentUser(std::uint16_t port);
