#pragma once
// Keeping an on-demand folder within its cache cap: held files turned back
// into online-only ones, least recently opened first, and the leases that
// keep blocks and files in use by running fetches and reads out of reach of
// that clean-up.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sync/ondemand/catalog.h"

namespace kestrin_sync::ondemand {

// Whether a file with this path and hash is the version last agreed with
// the owner, so that it can be fetched again.
using InStep = std::function<bool(const std::string& path, const std::string& hash)>;

// Evicts candidates while `used` minus what was freed is above `cap`:
// files with a hash, not online-only, not pinned and in step, never-opened
// first, then by last open (ties in path order). An evicted file's entry
// becomes an online-only record of the catalog. A file whose content
// changed is left alone. The bytes freed.
std::uint64_t evict(const std::filesystem::path& root,
                    const std::map<std::string, Entry>& candidates, Catalog& catalog,
                    std::uint64_t used, std::uint64_t cap, const InStep& in_step);

// What the running fetches and reads of one shared folder use: the blocks
// they need from the block cache and the files they land or hand out.
// Clean-ups of the cache and eviction leave these alone.
class Leases {
 public:
  // Dropping the handle releases the lease; the handle keeps the registry.
  using Handle = std::shared_ptr<void>;
  static Handle hold(const std::shared_ptr<Leases>& leases, std::vector<std::string> blocks,
                     std::vector<std::string> paths);

  bool busy() const;
  bool uses_block(const std::string& hash) const;
  bool uses_path(const std::string& path) const;

 private:
  struct Held {
    std::vector<std::string> blocks;
    std::vector<std::string> paths;
  };
  void release(std::uint64_t id);

  mutable std::mutex mu_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, Held> held_;
};

// Removes the block files of the cache folder `cache` that no lease uses,
// with the staging files that failed or killed stores left there and the
// block folders left empty, without failing a store running beside it;
// the bytes removed.
std::uint64_t clear_unleased(const std::filesystem::path& cache, const Leases& leases);

}  // namespace kestrin_sync::ondemand
