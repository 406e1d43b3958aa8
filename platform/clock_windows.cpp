// Windows local time with the zone rules in force at each moment.
#include "platform/common_windows.h"
#include "platform/platform.h"

namespace kes::platform {
namespace fs = std::filesystem;
using namespace std::chrono;
using namespace win;

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Broken-down time of `secs` seconds since 1970-01-01 read as a wall clock.
std::tm civilTime(long long secs) {
  long long days = secs / 86400;
  long long rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const long long z = days + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const long long y = static_cast<long long>(yoe) + era * 400 + (m <= 2 ? 1 : 0);

  std::tm tm{};
  tm.tm_year = static_cast<int>(y - 1900);
  tm.tm_mon = static_cast<int>(m - 1);
  tm.tm_mday = static_cast<int>(d);
  tm.tm_hour = static_cast<int>(rem / 3600);
  tm.tm_min = static_cast<int>(rem / 60 % 60);
  tm.tm_sec = static_cast<int>(rem % 60);
  tm.tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  tm.tm_yday = static_cast<int>(days - daysFromCivil(y, 1, 1));
  return tm;
}

struct LocalClock {
  std::tm tm{};
  long offset = 0;
};

// Local wall-clock time of `t` with the zone rules in force at `t`. The C
// run time's localtime applies this year's daylight-saving rules to every
// year; here the zone's rules for the year in question are fetched and
// applied. (The same as SystemTimeToTzSpecificLocalTimeEx, which Wine only
// exports as a stub that ends the process.)
LocalClock toLocal(std::time_t t) {
  constexpr long long kUnixFrom1601 = 11644473600LL;  // seconds from 1601-01-01 to 1970-01-01
  constexpr long long kLastConvertible = 900000000000LL;  // well inside SYSTEMTIME's year 30827
  const auto secs = static_cast<long long>(t);
  LocalClock out;
  bool known = false;
  int isdst = 0;
  if (secs >= -kUnixFrom1601 && secs < kLastConvertible) {
    const auto ticks = static_cast<ULONGLONG>(secs + kUnixFrom1601) * 10000000ULL;
    FILETIME ft{static_cast<DWORD>(ticks & 0xffffffffULL), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME utc{}, local{};
    DYNAMIC_TIME_ZONE_INFORMATION zone{};
    TIME_ZONE_INFORMATION year{};
    // The rules of the UTC year first; when the local date falls into the
    // next or the previous year, that year's rules decide.
    auto convert = [&](WORD y) {
      return GetTimeZoneInformationForYear(y, &zone, &year) &&
             SystemTimeToTzSpecificLocalTime(&year, &utc, &local);
    };
    if (FileTimeToSystemTime(&ft, &utc) &&
        GetDynamicTimeZoneInformation(&zone) != TIME_ZONE_ID_INVALID && convert(utc.wYear) &&
        (local.wYear == utc.wYear || convert(local.wYear))) {
      const long long localSecs = daysFromCivil(local.wYear, local.wMonth, local.wDay) * 86400 +
                                  local.wHour * 3600LL + local.wMinute * 60LL + local.wSecond;
      out.offset = static_cast<long>(localSecs - secs);
      // Bias is minutes west of UTC; standard time adds StandardBias.
      const long standard = -60L * (year.Bias + year.StandardBias);
      isdst = (year.DaylightDate.wMonth != 0 && out.offset != standard) ? 1 : 0;
      known = true;
    }
  }
  if (!known) {
    // Outside what Windows converts: the zone's standard offset of today.
    TIME_ZONE_INFORMATION now{};
    if (GetTimeZoneInformation(&now) != TIME_ZONE_ID_INVALID)
      out.offset = -60L * (now.Bias + now.StandardBias);
  }
  out.tm = civilTime(secs + out.offset);
  out.tm.tm_isdst = isdst;
  return out;
}

// A shell folder by its known-folder id; empty when the shell has none.

}  // namespace

long utcOffsetSeconds(std::time_t t) { return toLocal(t).offset; }

std::tm localTime(std::time_t t) { return toLocal(t).tm; }


}  // namespace kes::platform
