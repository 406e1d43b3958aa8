// The wall clock every record is stamped with, and its text form.
#pragma once

#include <chrono>
#include <string>

namespace kes {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// RFC 3339 with the local zone offset and up to nine fractional digits,
// trailing zeros dropped ("2026-12-15T08:41:20.5+02:00").
std::string rfc3339(TimePoint t);

}  // namespace kes
