#pragma once

#include <cstdint>
#include <string>

namespace tvl {

// A point in UTC with the precise clock's 100 ns steps.
struct PreciseTime {
  std::int64_t seconds = 0;  // since the Unix epoch
  std::uint32_t nanos = 0;   // 0 .. 999'999'999
};

PreciseTime precise_now();

// 2026-03-01T08:05:09.250+00:00: no fraction when it is zero, else the fewest of 3, 6 or 9
// digits that hold it exactly; the offset is always +00:00.
std::string format_rfc3339(PreciseTime t);
std::string now_rfc3339();

std::uint64_t unix_millis_now();

}  // namespace tvl
