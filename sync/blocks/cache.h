#pragma once
// The block caches and the manifest cache of a share's state folder.
//
// A block cache ("cache" or "partial") holds single blocks by their hash:
//   <root>/<first two hex digits>/<64 hex digits>   the block's bytes, raw
// A manifest cache ("manifests") holds the block list of local files by
// content hash:
//   <root>/<64 hex digits>.json                      compact JSON
// Each file is written under a staging name of its own in the same folder
// and renamed into place, so two writers of one block or manifest never see
// each other's half-written bytes and readers only ever see whole files.
// The folder is the whole state. Readers and writers take no lock among
// themselves; a block cache's clean-up shuts out its writers while it runs
// (an advisory lock on the cache's root folder), so that it never pulls a
// block folder or a staging file from under a store.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "sync/blocks/manifest.h"

namespace kestrin_sync::blocks {

// Staging files start with this; the rest of the name is unique per writer.
inline constexpr std::string_view kStagingPrefix = ".tmp-";

class BlockCache {
 public:
  explicit BlockCache(std::filesystem::path root) : root_(std::move(root)) {}
  const std::filesystem::path& root() const { return root_; }

  // The file of a block; none for a hash that is not 64 lower-case hex digits.
  std::optional<std::filesystem::path> path(std::string_view hash) const;
  // The block's bytes when its file exists and still has its hash; a damaged
  // file is deleted.
  std::optional<Bytes> get(std::string_view hash) const;
  // Stores a block whose bytes the caller has checked; an existing file is
  // left as it is. "bad hash" (invalid data) for a malformed hash.
  Result<void> put(std::string_view hash, ByteView bytes) const;
  // Deletes a block file; failures are ignored.
  void remove(std::string_view hash) const;
  // Deletes every block file whose name `keep` does not want, every staging
  // file (no store runs meanwhile, so each is one a failed or killed store
  // left) and every block folder left empty, while no store runs; a store
  // started meanwhile waits for the end. The bytes of the files deleted.
  std::uint64_t clear(const std::function<bool(std::string_view hash)>& keep) const;
  // The hashes of the block files there are, from one walk of the folders
  // (none when the cache was never made): cheaper than asking for each of
  // thousands of blocks by itself.
  std::unordered_set<std::string> held() const;
  // Bytes held in the block folders, staging files included.
  std::uint64_t size() const;

 private:
  // Calls `fn` with each entry of each block folder (real folders only,
  // never one reached through a link), and `after_folder`, when given, with
  // each such folder once its entries are done.
  void each_file(
      const std::function<void(const std::filesystem::path& folder,
                               const std::filesystem::path& file)>& fn,
      const std::function<void(const std::filesystem::path& folder)>& after_folder = {}) const;

  std::filesystem::path root_;
};

// The manifest of a local file whose content hash the caller knows, from
// the cache when it holds one for that hash, else cut and stored. "bad
// hash" for a malformed hash; "the file changed" (not found) when the file
// no longer has that hash.
Result<Manifest> manifest_cached(const std::filesystem::path& folder,
                                 const std::filesystem::path& file, std::string_view h);
// The same for a file already open (read from its start).
Result<Manifest> manifest_cached_fd(const std::filesystem::path& folder, int fd,
                                    std::string_view h);

// Stores in the cache the wanted blocks that the local file holds and the
// cache lacks; the number of blocks stored.
std::size_t reuse_from(const std::filesystem::path& file, const Manifest& wanted,
                       const BlockCache& cache);

}  // namespace kestrin_sync::blocks
