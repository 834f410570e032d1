/*
 * Turns Unix seconds into UTC dates and stamps, reads the clocks, does clamped arithmetic and
 * counts usable processors. For a stamp, the seconds are split by floored division into a day and
 * a second of that day, and the day then becomes a date. No state is kept between calls.
 */
#include "base/time.h"

#include <sched.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <thread>

namespace kestrin::base {

namespace {

// C++ division truncates toward zero: -1 / 86400 gives 0 with remainder -1, which is lowered to -1
// here. `b` must not be 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01, so a leap day comes last in its year. Day 0 gives era 4, doe
  // 135080, yoe 369, doy 306, mp 10: 1970-01-01.
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // The last term keeps the final day of an era, doe 146096, in year 399 rather than 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February end a year counted from March.
  if (m <= 2) y += 1;
}

std::string stamp_text(std::int64_t unix_secs) {
  const std::int64_t days = floor_div(unix_secs, 86400);
  // Lies in 0 to 86399 even before 1970: -1 gives day -1 and 86399, hence 1969-12-31 235959.
  const std::int64_t in_day = unix_secs - days * 86400;
  std::int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  civil_from_days(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld%02lld%02lld", static_cast<long long>(y),
                m, d, static_cast<long long>(in_day / 3600),
                static_cast<long long>(in_day / 60 % 60), static_cast<long long>(in_day % 60));
  return buf;
}

std::int64_t now_ns() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

std::int64_t now_secs() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

std::int64_t monotonic_ns() {
  auto d = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    // A sum overflows only when both signs agree, so `b` alone tells the side.
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return r;
}

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min()
                              : std::numeric_limits<std::int64_t>::max();
  }
  return r;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

unsigned hardware_threads() {
  cpu_set_t set;
  // Honours the CPU affinity mask, which may hold fewer processors than the machine.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace kestrin::base
