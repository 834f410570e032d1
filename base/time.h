#pragma once
// Wall-clock time as the system stores it: signed 64-bit nanoseconds or whole
// seconds since the Unix epoch.

#include <cstdint>

namespace kestrin::base {

// Nanoseconds since the epoch, saturating at the ends of the 64-bit range.
std::int64_t now_ns();
// Whole seconds since the epoch.
std::int64_t now_secs();
// Nanoseconds since an arbitrary fixed point, never going backwards.
std::int64_t monotonic_ns();

// Saturating arithmetic for sizes and times that come from outside.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);
std::int64_t saturating_mul(std::int64_t a, std::int64_t b);
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);

// The number of hardware threads available to the process (at least 1).
unsigned hardware_threads();

}  // namespace kestrin::base
