// POSIX local time.
#include "platform/platform.h"

#include <time.h>

namespace kes::platform {
namespace fs = std::filesystem;

// Seconds east of UTC at t, taken from the tm_gmtoff field localtime_r fills with the zone rules
// then in force.
long utcOffsetSeconds(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm.tm_gmtoff;
}

std::tm localTime(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}


}  // namespace kes::platform
