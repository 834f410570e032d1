#pragma once
// Speed-test results of one shared folder: the record of one test, the
// history kept in "bench.json" in the share state folder, and the speeds
// seen in real traffic with a device.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "base/json.h"

namespace kestrin_sync::bench {

enum class Kind : std::uint8_t { Network = 0, Disk = 1 };

// "network", "disk".
std::string_view kind_word(Kind kind);
std::optional<Kind> kind_from_word(std::string_view word);

struct Record {
  Kind kind = Kind::Network;
  // Network: the other device's id; disk: this device's own id.
  std::string device;
  std::uint64_t up = 0;    // bytes per second sent, or written
  std::uint64_t down = 0;  // bytes per second received, or read back
  std::uint64_t bytes = 0;
  std::uint64_t up_ms = 0;
  std::uint64_t down_ms = 0;
  std::uint64_t at = 0;  // Unix seconds
  std::string app;
  // Disk test only: the read-back went through the memory cache.
  bool cached = false;
  bool operator==(const Record&) const = default;
};

// The results kept of any one pair of kind and device.
inline constexpr std::size_t kKeptPerDevice = 10;
inline constexpr std::string_view kHistoryFile = "bench.json";

class History {
 public:
  // Reads "bench.json" in `state_dir`. A missing or unreadable file, or one
  // that is not a whole valid history, gives an empty one.
  static History load(const std::filesystem::path& state_dir);
  // Appends the record, then drops the oldest records of its kind and device
  // beyond the newest ten. Other records are never touched.
  void add(Record record);
  // Writes "bench.json" in `state_dir` whole, making the folder when missing.
  // The earlier file stays until the new one is complete.
  std::expected<void, kestrin::base::IoError> save(const std::filesystem::path& state_dir) const;
  // The records of one kind, newest first.
  std::vector<Record> of(Kind kind) const;

  // Oldest first.
  const std::vector<Record>& records() const { return records_; }

  // The file's text, and reading it back; none for a text that is not a
  // valid history.
  std::string to_text() const;
  static std::optional<History> from_text(std::string_view text);

 private:
  std::vector<Record> records_;
};

// Speeds seen in real traffic with one device.
struct Observed {
  std::string device;
  std::string name;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::optional<std::uint64_t> down;  // bytes per second received
  std::optional<std::uint64_t> up;    // bytes per second sent
  std::uint64_t rounds = 0;
  bool operator==(const Observed&) const = default;
};

// Below this many bytes a direction's speed is not worth showing.
inline constexpr std::uint64_t kObservedMinBytes = std::uint64_t{1} << 20;

// bytes × 1000 / ms (the product saturating), or none when there were fewer
// than 1 MiB or no time.
std::optional<std::uint64_t> observed_rate(std::uint64_t bytes, std::uint64_t ms);

// From a device's traffic counters (`zin`, `zout`, `ms_in`, `ms_out`,
// `rounds`).
template <class Counts>
Observed observed(std::string device, std::string name, const Counts& counts) {
  return Observed{std::move(device),
                  std::move(name),
                  counts.zin,
                  counts.zout,
                  observed_rate(counts.zin, counts.ms_in),
                  observed_rate(counts.zout, counts.ms_out),
                  counts.rounds};
}

// JSON forms for views: a kind as its word; an optional kind as its word or
// null; records with the keys of "bench.json" ("cached" only when true);
// observed speeds with "down" and "up" null when absent.
kestrin::json::Value to_json(Kind kind);
kestrin::json::Value to_json(std::optional<Kind> kind);
kestrin::json::Value to_json(const Record& record);
kestrin::json::Value to_json(std::span<const Record> records);
kestrin::json::Value to_json(std::span<const Observed> observed);

}  // namespace kestrin_sync::bench
