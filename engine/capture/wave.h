#pragma once
// A capture wave: files whose preparation needs no index, prepared together
// on scoped threads. Items are handed out one at a time through one atomic
// counter, so a slow file never holds back the items behind it; each result
// lands in the item's own slot, and the results come back in item order.
// The threads touch neither the index nor the store, and none outlives the
// call.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/io_error.h"
#include "engine/capture/capture.h"
#include "engine/core/error.h"

namespace kestrin::vault {

// Opens protected files in place of opening them by path.
class FileAccess {
 public:
  virtual ~FileAccess() = default;
  virtual std::expected<base::UniqueFd, base::IoError> open(
      const std::filesystem::path& folder, const std::filesystem::path& file) const = 0;
};

// One file of a wave.
struct WaveItem {
  std::string key;  // its queue key
  std::filesystem::path path;
  std::int64_t node_id = 0;
  capture::CaptureSettings settings;
  std::filesystem::path folder;  // the protected folder that holds it
  capture::DetachedPlan plan;
  std::uint64_t size = 0;                    // when it was last looked at
  std::uint64_t generation = 0;              // for its commit marker
  std::shared_ptr<const FileAccess> access;  // none: opened by path
};

// Prepares every item on up to `threads` threads (on the calling thread
// when fewer than two would run) and answers one result per item, in item
// order. One item's failure never stops the others.
std::vector<error::Result<capture::Prep>> prepare_wave(const std::vector<WaveItem>& items,
                                                       unsigned threads, std::int64_t now);

}  // namespace kestrin::vault
