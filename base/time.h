#pragma once
// Wall-clock time as the system stores it: signed 64-bit nanoseconds or whole
// seconds since the Unix epoch.

#include <cstdint>
#include <string>

namespace kestrin::base {

// Nanoseconds since the epoch, saturating at the ends of the 64-bit range.
std::int64_t now_ns();
// Whole seconds since the epoch.
std::int64_t now_secs();
// Nanoseconds since an arbitrary fixed point, never going backwards.
std::int64_t monotonic_ns();

// The proleptic Gregorian date of a day counted from 1970-01-01 (negative
// before it).
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day);

// "YYYY-MM-DD hhmmss" in UTC for whole seconds since the epoch (negative
// before it), the stamp saved versions and removed files carry in their
// names.
std::string stamp_text(std::int64_t unix_secs);

// Saturating arithmetic for sizes and times that come from outside.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);
std::int64_t saturating_mul(std::int64_t a, std::int64_t b);
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);

// The number of hardware threads available to the process (at least 1).
unsigned hardware_threads();

}  // namespace kestrin::base
