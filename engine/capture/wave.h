#pragma once
// A capture wave: files whose preparation needs no index, prepared together
// on the process's work pool. Items are handed out one at a time, so a slow
// file never holds back the items behind it; each result lands in the
// item's own slot, and the results come back in item order. The workers
// touch neither the index nor the store. A wave may be started and finished
// later, so that the vault's thread commits the previous wave meanwhile.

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
  // That folder held open for the capture step (none: opened by its path).
  std::shared_ptr<const capture::HeldFolder> held;
  capture::DetachedPlan plan;
  std::uint64_t size = 0;                    // when it was last looked at
  std::uint64_t generation = 0;              // for its commit marker
  std::shared_ptr<const FileAccess> access;  // none: opened by path
  // Compressed only when a sample of the file shrinks (found on the worker);
  // otherwise as `settings` says.
  bool sample_compress = false;
};

// A wave being prepared. Finishing it (or dropping it) waits for every
// item.
class WaveRun {
 public:
  // Starts preparing the items on up to `threads` of the pool's workers;
  // the caller's thread only waits for them.
  static WaveRun start(std::vector<WaveItem> items, unsigned threads, std::int64_t now);
  WaveRun(WaveRun&&) noexcept;
  WaveRun& operator=(WaveRun&&) noexcept;
  ~WaveRun();

  // Waits for the wave and answers one result per item, in item order.
  std::vector<error::Result<capture::Prep>> finish();
  // The items, as started.
  std::vector<WaveItem>& items();
  // From the start to the end of the last item's preparation; known once
  // finished.
  std::int64_t elapsed_ns() const;

  struct State;

 private:
  explicit WaveRun(std::unique_ptr<State> state);
  void settle();
  std::unique_ptr<State> state_;
};

// Prepares every item on up to `threads` threads (on the calling thread
// when fewer than two would run) and answers one result per item, in item
// order. One item's failure never stops the others.
std::vector<error::Result<capture::Prep>> prepare_wave(const std::vector<WaveItem>& items,
                                                       unsigned threads, std::int64_t now);

}  // namespace kestrin::vault
