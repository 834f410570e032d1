#pragma once
// What an open vault holds: the vault module's source files share it, code
// that only uses a `Vault` never needs it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "engine/blocks/block_cap.h"
#include "engine/capture/schedule.h"
#include "engine/core/manifest.h"
#include "engine/crypto/names.h"
#include "engine/index/index.h"
#include "engine/index/sqlite.h"
#include "engine/storage/store.h"
#include "engine/upkeep/pack_shapes.h"
#include "engine/vault/vault.h"

namespace kestrin::capture {
class HeldFolder;
}

namespace kestrin::vault {

struct Vault::State {
  State(fs::path dir, manifest::Manifest manifest, index::Index index, store::ObjectStore store,
        names::NameCipher names, base::UniqueFd lock)
      : lock_(std::move(lock)),
        dir_(std::move(dir)),
        manifest_(std::move(manifest)),
        index_(std::move(index)),
        store_(std::move(store)),
        names_(std::move(names)),
        scheduler_(schedule::Config::defaults()) {}

  // Declared first so that it is released last, after the index is closed.
  base::UniqueFd lock_;
  fs::path dir_;
  // The key backup folder the vault was opened with: like the vault itself,
  // it is never captured, whatever protected folder holds it.
  std::optional<fs::path> key_backup_;
  manifest::Manifest manifest_;
  index::Index index_;
  store::ObjectStore store_;
  names::NameCipher names_;
  std::vector<Root> roots_;

  // Capture state: lives only in memory and starts empty at every open.
  schedule::Scheduler scheduler_;
  std::map<std::string, Queued> queue_;
  std::map<std::string, fs::path> groups_;
  std::map<std::int64_t, std::uint64_t> dataless_;
  std::map<std::string, std::uint64_t> failures_;
  // Files found too deep for a sealed record since the last tick.
  std::uint64_t skipped_deep_ = 0;
  // Empty files a walk left out, and files below the folders it does not
  // go into, since the last tick.
  std::uint64_t skipped_empty_ = 0;
  std::uint64_t skipped_too_deep_ = 0;
  std::vector<std::pair<fs::path, std::string_view>> skipped_paths_;  // of the three counts
  std::vector<FailedPath> failed_paths_;  // the paths of `failures_`, in order met
  // Files whose capture failed because the disk was full: queued again when
  // a tick finds enough free space.
  std::map<std::string, Queued> no_space_;
  std::set<std::int64_t> unreachable_;

  std::uint64_t generation_ = 0;
  // What compaction learnt of the packs it read, kept while the vault is open.
  compact::PackShapes pack_shapes_;
  std::uint64_t disk_total_ = UINT64_MAX;
  std::uint64_t disk_reserve_ = 0;
  unsigned wave_threads_ = 1;
  std::size_t wave_items_ = 256;
  std::uint64_t wave_bytes_ = 64ull << 20;
  std::int64_t tick_budget_ns_ = 5'000'000'000;
  std::uint64_t block_cap_ = blocks::kBlockCap;
  bool frozen_ = false;
  Vault::UpkeepHold upkeep_hold_;
  ManifestWriter manifest_writer_;
  WalkHook walk_hook_;
  // The protected folders held open for the current pass, by path, and how
  // many passes are open (a capture step may walk a folder).
  mutable std::map<fs::path, std::shared_ptr<const capture::HeldFolder>> held_;
  unsigned passes_ = 0;

  // The protected folder `root` held open for the current pass; none
  // outside a pass or when it cannot be opened (its files are then reached
  // the long way, which reports why).
  std::shared_ptr<const capture::HeldFolder> held_root(const fs::path& root) const;
};

class Vault::Pass {
 public:
  explicit Pass(Vault& v) : s_(*v.s_) { ++s_.passes_; }
  ~Pass() {
    if (--s_.passes_ == 0) s_.held_.clear();
  }
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;

 private:
  State& s_;
};

}  // namespace kestrin::vault
