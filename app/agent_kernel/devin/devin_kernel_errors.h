#pragma once

#include "core/errors.h"

// The failures the Devin kernel and its parts share, calling none of them.
namespace devin_kernel {

// "Devin kernel has been disposed": what work resumed after the kernel was
// disposed, or destroyed, raises.
StateError disposedError();

} // namespace devin_kernel
