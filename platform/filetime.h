// The age of a file version by the system's clock. Kept apart from
// platform.h for the verdict cache, its one caller.
#pragma once

#include <chrono>

#include "platform/platform.h"

namespace kes::platform {

// How long ago, by the system's clock, the file was last written when its
// identity was taken (negative for a time ahead of the clock).
std::chrono::nanoseconds sinceWritten(const FileIdentity& id);

}  // namespace kes::platform
