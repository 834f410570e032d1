#pragma once
// Swarm fetch: the blocks of one file of a shared folder, fetched from every
// device that holds it at once into the share's block cache, then put
// together and landed. Each device serves batches of 8 blocks taken from a
// shared queue, so faster devices take more of them; a device that fails
// drops out and its unfinished batch goes back to the queue for the others.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "sync/blocks/cache.h"
#include "sync/blocks/manifest.h"
#include "sync/msg/records.h"
#include "sync/net/net.h"
#include "sync/transfer/frames.h"
#include "sync/transfer/incoming.h"

namespace kestrin_sync::ondemand {

using transfer::Result;

// Blocks asked of one device per request.
inline constexpr std::size_t kSwarmBatch = 8;
// Bytes of blocks that came before their turn and wait in memory for it
// while a whole file is fetched; later ones wait in the block cache.
inline constexpr std::uint64_t kSwarmAhead = std::uint64_t{32} << 20;

inline constexpr std::string_view kNoHolder = "no device that has this file is reachable";
inline constexpr std::string_view kStoppedAnswering =
    "the devices that have this file stopped answering";
inline constexpr std::string_view kBlockMissing = "a block is missing";

// The live counters of one fetch, read by status views while it runs.
struct Progress {
  std::atomic<std::uint64_t> total{0};    // blocks of the file
  std::atomic<std::uint64_t> done{0};     // blocks available so far
  std::atomic<std::uint64_t> bytes{0};    // bytes received so far
  std::atomic<std::uint64_t> sources{0};  // devices currently serving
};

// One device that holds the file, over an open fetch session.
struct Source {
  std::string id;
  net::Channel channel;
};

// Records bytes received from a device.
using OnTraffic = std::function<void(const std::string& device, std::uint64_t bytes)>;

class Swarm {
 public:
  // Keeps the sources whose manifest passes the checks against `h` and `s`
  // and equals the first one that did; the others are closed. "no device
  // that has this file is reachable" when none is left.
  static Result<Swarm> create(std::vector<std::pair<Source, blocks::Manifest>> sources,
                              std::string_view h, std::uint64_t s, std::filesystem::path cache,
                              std::shared_ptr<Progress> progress, OnTraffic on_traffic);

  Swarm(Swarm&&) noexcept;
  Swarm& operator=(Swarm&&) noexcept;
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;
  ~Swarm();

  const blocks::Manifest& manifest() const { return manifest_; }
  const blocks::BlockCache& cache() const { return cache_; }
  const std::shared_ptr<Progress>& progress() const { return progress_; }

  // Fetches the listed blocks that the cache lacks; afterwards every one of
  // them is in the cache. A device that fails leaves the swarm for good.
  Result<void> fetch(const std::vector<std::uint32_t>& indices);

  // Fetches the whole file and writes it, in order and while it comes in,
  // into a landing file for entry.p under `root`, which the caller
  // finishes. Blocks the cache holds are taken from it (one that no longer
  // reads back is asked for again); blocks that come before their turn wait
  // in memory up to `ahead` bytes, later ones in the cache. When the fetch
  // fails, every block that came is left in the cache, as `fetch` does.
  Result<transfer::Incoming> fetch_file(const std::filesystem::path& root,
                                        const folder::Entry& entry,
                                        std::uint64_t ahead = kSwarmAhead);

  // One request of a batch to one device: the indices not received (none
  // when every block came and was stored).
  std::vector<std::uint32_t> fetch_batch(Source& source, const std::vector<std::uint32_t>& batch);

  // Says goodbye to every remaining device and closes its session.
  void close();

  // Keeps `lease` (what the swarm's blocks and file are held by) until the
  // swarm is dropped.
  void keep(std::shared_ptr<void> lease) { lease_ = std::move(lease); }

  // Writes the file from the cache into a landing file and lands it at
  // entry.p under `root` (or at a conflict-copy name when the file there no
  // longer has `local_hash`); the landed relative path.
  Result<std::string> assemble(const std::filesystem::path& root, const folder::Entry& entry,
                               std::string_view local_hash, std::string_view conflict_label);

 private:
  struct Slot {
    std::mutex mu;
    std::optional<Source> source;
  };

  // The shared state of one fetch, and where each block of a whole-file
  // fetch is.
  struct Run;
  enum class Have : std::uint8_t;

  Swarm() = default;
  // Starts one thread per device that serves `run`'s queue; none started
  // leaves the queue to whoever called.
  std::vector<std::thread> start(Run& run);
  // What one device's thread does until the queue is done or it fails.
  void serve(Slot& slot, Run& run);
  // The answers to a request already sent: the indices not received.
  std::vector<std::uint32_t> receive_batch(Source& source, const std::vector<std::uint32_t>& batch);
  // Keeps a block received: for the writer of a whole-file fetch while
  // there is room, else in the cache.
  bool keep_block(std::uint32_t index, blocks::Bytes bytes);

  blocks::Manifest manifest_;
  blocks::BlockCache cache_{{}};
  std::vector<std::unique_ptr<Slot>> slots_;
  std::shared_ptr<Progress> progress_;
  OnTraffic on_traffic_;
  std::shared_ptr<void> lease_;
  Run* run_ = nullptr;  // the whole-file fetch running, if any
};

}  // namespace kestrin_sync::ondemand
