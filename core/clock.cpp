/*
 * Formats a time point as RFC 3339 in the local zone, with the fraction trimmed and the zone
 * written as Z or a signed offset.
 */
#include "core/clock.h"

#include <cstdio>
#include <ctime>

#include "platform/platform.h"

namespace kes {

std::string rfc3339(TimePoint t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = Clock::to_time_t(secs);
  std::tm tm = platform::localTime(tt);
  long off = platform::utcOffsetSeconds(tt);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  // Nine digits are written and then trailing zeros dropped, so 500000000 ns gives ".5", and a
  // whole second adds no fraction at all.
  if (nanos > 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (off == 0) {
    out += 'Z';
  } else {
    char z[32];
    // Hours and minutes come from the offset's magnitude, with the sign written separately: -19800
    // s gives "-05:30".
    long a = off < 0 ? -off : off;
    std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    out += z;
  }
  return out;
}

}  // namespace kes
