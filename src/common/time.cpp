/*
 * Reads the real-time clock and writes times as RFC 3339 text in UTC.
 */
#include "common/time.hpp"

#include <ctime>
#include <cstdio>

namespace tvl {

PreciseTime precise_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Match the Windows precise clock, which counts in 100 ns steps.
  return PreciseTime{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec / 100 * 100)};
}

std::string format_rfc3339(PreciseTime t) {
  std::time_t secs = static_cast<std::time_t>(t.seconds);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  if (t.nanos != 0) {
    // The fraction gets the fewest digits that hold it exactly: 250'000'000 ns gives .250, 2'000
    // ns gives .000002, 1'500 ns gives .000001500.
    if (t.nanos % 1'000'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03u", t.nanos / 1'000'000);
    } else if (t.nanos % 1'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06u", t.nanos / 1'000);
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09u", t.nanos);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() { return format_rfc3339(precise_now()); }

std::uint64_t unix_millis_now() {
  PreciseTime t = precise_now();
  // Whole milliseconds, the rest cut off: 5 s and 999'999'900 ns give 5999.
  return static_cast<std::uint64_t>(t.seconds) * 1000u + t.nanos / 1'000'000u;
}

}  // namespace tvl
