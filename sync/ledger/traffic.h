#pragma once
// The traffic ledger of a shared folder: "traffic.json" in its share state
// folder, the counters of each other device in hour buckets for seven days
// and in day buckets for 180 days, with the last name of each device.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs_fwd.h"
#include "base/io_error.h"
#include "base/json.h"

namespace kestrin_sync::traffic {

namespace fs = std::filesystem;
namespace json = kestrin::json;

struct Counts {
  std::uint64_t rounds = 0;
  std::uint64_t failed = 0;
  std::uint64_t ms = 0;
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  std::uint64_t zin = 0;
  std::uint64_t zout = 0;
  std::uint64_t cin = 0;
  std::uint64_t cout = 0;
  std::uint64_t fin = 0;
  std::uint64_t fout = 0;
  std::uint64_t whole = 0;
  std::uint64_t by_blocks = 0;
  std::uint64_t reused = 0;
  std::uint64_t blocks = 0;
  std::uint64_t lists = 0;
  std::uint64_t od_in = 0;
  std::uint64_t od_out = 0;
  std::uint64_t ms_in = 0;
  std::uint64_t ms_out = 0;

  // The counters with their keys, in the order of the file.
  struct Key {
    std::string_view name;
    std::uint64_t Counts::*member;
  };
  static const std::array<Key, 20> kKeys;

  bool is_empty() const;
  // Adds field by field, saturating.
  Counts& operator+=(const Counts& o);
  // The twenty counters as keys of an enclosing view object.
  void write_flat(json::Object& view) const;
  bool operator==(const Counts&) const = default;
};

struct Bucket {
  std::uint64_t t = 0;
  std::string d;
  Counts c;
  bool operator==(const Bucket&) const = default;
};

inline constexpr std::uint64_t kHour = 3600;
inline constexpr std::uint64_t kDay = 86400;
inline constexpr std::uint64_t kHourKeep = 604800;   // seven days
inline constexpr std::uint64_t kDayKeep = 15552000;  // 180 days
inline constexpr std::size_t kHourSearch = 64;

struct Ledger {
  std::map<std::string, std::string> names;
  std::vector<Bucket> hours;
  std::vector<Bucket> days;

  void add(std::uint64_t now, std::string_view device, std::string_view name, const Counts& counts);
  void compact(std::uint64_t now);

  // Never fails: a missing or damaged file gives an empty ledger.
  static Ledger load(const fs::path& folder);
  std::expected<void, kestrin::base::IoError> save(const fs::path& folder) const;

  // The file's text, and its reading (false when it does not read).
  std::string to_text() const;
  static bool from_text(std::string_view text, Ledger& out);
  bool operator==(const Ledger&) const = default;
};

}  // namespace kestrin_sync::traffic
