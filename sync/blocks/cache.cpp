#include "sync/blocks/cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <system_error>
#include <unordered_set>

#include "base/blake3.h"
#include "base/file.h"
#include "engine/blocks/blocks.h"
#include "sync/blocks/paths.h"

namespace kestrin_sync::blocks {

namespace fs = std::filesystem;
using kestrin::base::IoKind;

namespace {

// Written under a staging name of its own beside `path`, then renamed over
// it. Cache files are rebuilt from elsewhere when lost and every read checks
// the hash, so nothing is flushed to the device: a block fetch writes
// hundreds of them per file.
Result<void> write_whole(const fs::path& path, ByteView bytes) {
  const fs::path temp = path.parent_path() / kestrin::base::temp_name(kStagingPrefix);
  auto fd = kestrin::base::open_fd(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return std::unexpected(fd.error());
  auto fail = [&](IoError e) -> Result<void> {
    std::error_code ec;
    fs::remove(temp, ec);
    return std::unexpected(std::move(e));
  };
  if (auto r = kestrin::base::write_all(fd->get(), bytes); !r) return fail(r.error());
  fd->reset();
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(IoError::last());
  return {};
}

// A hold on a block cache's lock, an advisory lock on its root folder (made
// first when `make` is set and it is missing). Every store holds it shared
// from before it looks at the block's folder until its block is in place;
// a clean-up holds it alone. So a clean-up never removes a folder that a
// store has made or found and is about to write into, nor a staging file
// that a store has still to rename, in this process or another one. Each
// hold opens the folder anew: locks of this kind belong to the open file,
// so two threads must not share one.
Result<kestrin::base::UniqueFd> hold(const fs::path& root, int how, bool make) {
  auto fd = kestrin::base::open_fd(root, O_RDONLY | O_DIRECTORY);
  if (!fd && make && fd.error().kind == IoKind::NotFound) {
    if (auto d = kestrin::base::make_private_dirs(root); !d) return std::unexpected(d.error());
    fd = kestrin::base::open_fd(root, O_RDONLY | O_DIRECTORY);
  }
  if (!fd) return fd;
  if (auto locked = kestrin::base::lock_fd(fd->get(), how); !locked) {
    return std::unexpected(locked.error());
  }
  return fd;
}

}  // namespace

std::optional<fs::path> BlockCache::path(std::string_view hash) const {
  if (!is_hex64(hash)) return std::nullopt;
  return root_ / std::string(hash.substr(0, 2)) / std::string(hash);
}

std::optional<Bytes> BlockCache::get(std::string_view hash) const {
  auto p = path(hash);
  if (!p) return std::nullopt;
  auto bytes = kestrin::base::read_file(*p, kMaxBlock);
  if (!bytes) return std::nullopt;
  if (kestrin::base::blake3(*bytes).hex() == hash) return std::move(*bytes);
  std::error_code ec;
  fs::remove(*p, ec);
  return std::nullopt;
}

Result<void> BlockCache::put(std::string_view hash, ByteView bytes) const {
  auto p = path(hash);
  if (!p) return std::unexpected(IoError::custom(IoKind::InvalidData, "bad hash"));
  struct stat st {};
  if (::stat(p->c_str(), &st) == 0) return {};
  auto held = hold(root_, LOCK_SH, true);
  if (!held) return std::unexpected(held.error());
  // The folder is made only when the staging file cannot be created for
  // its lack: a fetch puts thousands of blocks into a few hundred folders.
  auto r = write_whole(*p, bytes);
  if (r || r.error().kind != IoKind::NotFound) return r;
  if (auto d = kestrin::base::make_private_dirs(p->parent_path()); !d) return d;
  return write_whole(*p, bytes);
}

void BlockCache::each_file(
    const std::function<void(const fs::path& folder, const fs::path& file)>& fn,
    const std::function<void(const fs::path& folder)>& after_folder) const {
  std::error_code ec;
  for (auto sub = fs::directory_iterator(root_, ec); !ec && sub != fs::directory_iterator();
       sub.increment(ec)) {
    std::error_code e2;
    if (!sub->is_directory(e2) || sub->is_symlink(e2)) continue;
    for (auto f = fs::directory_iterator(sub->path(), e2); !e2 && f != fs::directory_iterator();
         f.increment(e2)) {
      fn(sub->path(), f->path());
    }
    if (after_folder) after_folder(sub->path());
  }
}

std::uint64_t BlockCache::clear(const std::function<bool(std::string_view hash)>& keep) const {
  auto held = hold(root_, LOCK_EX, false);
  if (!held) return 0;
  std::uint64_t removed = 0;
  each_file(
      [&](const fs::path&, const fs::path& file) {
        const std::string name = file.filename().string();
        // No store is under way while the lock is held alone: a staging file
        // is what a store that failed or was killed left behind.
        if (!name.starts_with(kStagingPrefix) && keep(name)) return;
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        if (::unlink(file.c_str()) == 0) removed += static_cast<std::uint64_t>(st.st_size);
      },
      // Only when it is empty now.
      [](const fs::path& folder) { ::rmdir(folder.c_str()); });
  return removed;
}

std::unordered_set<std::string> BlockCache::held() const {
  std::unordered_set<std::string> out;
  each_file([&](const fs::path& folder, const fs::path& file) {
    const std::string prefix = folder.filename().string();
    std::string name = file.filename().string();
    if (prefix.size() == 2 && is_hex64(name) && name.starts_with(prefix)) {
      out.insert(std::move(name));
    }
  });
  return out;
}

void BlockCache::remove(std::string_view hash) const {
  if (auto p = path(hash)) {
    std::error_code ec;
    fs::remove(*p, ec);
  }
}

std::uint64_t BlockCache::size() const {
  std::uint64_t total = 0;
  each_file([&](const fs::path&, const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
  });
  return total;
}

Result<Manifest> manifest_cached_fd(const fs::path& folder, int fd, std::string_view h) {
  if (!is_hex64(h)) return std::unexpected(IoError::custom(IoKind::InvalidData, "bad hash"));
  const fs::path file = folder / (std::string(h) + ".json");
  // A manifest file is at most some 80 bytes a block of the largest file
  // the size field can name; anything far larger is not one of ours.
  if (auto text = kestrin::base::read_file(file, std::uint64_t{1} << 30)) {
    const std::string_view sv(reinterpret_cast<const char*>(text->data()), text->size());
    if (auto m = manifest_from_json(sv); m && m->h == h) return std::move(*m);
  }
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(IoError::last());
  auto m = of_fd(fd);
  if (!m) return m;
  if (m->h != h) return std::unexpected(IoError::custom(IoKind::NotFound, "the file changed"));
  if (auto r = kestrin::base::make_private_dirs(folder); !r) return std::unexpected(r.error());
  if (auto r = write_whole(file, kestrin::base::as_bytes(to_json(*m))); !r) {
    return std::unexpected(r.error());
  }
  return m;
}

Result<Manifest> manifest_cached(const fs::path& folder, const fs::path& file, std::string_view h) {
  if (!is_hex64(h)) return std::unexpected(IoError::custom(IoKind::InvalidData, "bad hash"));
  auto fd = kestrin::base::open_fd(file, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return manifest_cached_fd(folder, fd->get(), h);
}

std::size_t reuse_from(const fs::path& file, const Manifest& wanted, const BlockCache& cache) {
  std::unordered_set<std::string> want;
  for (const auto& b : wanted.b) {
    auto p = cache.path(b.h);
    struct stat st {};
    if (!p || ::stat(p->c_str(), &st) != 0) want.insert(b.h);
  }
  if (want.empty()) return 0;
  auto fd = kestrin::base::open_fd(file, O_RDONLY);
  if (!fd) return 0;
  auto cutter = kestrin::blocks::Cutter::create(kMinBlock, kAvgBlock, kMaxBlock);
  if (!cutter) return 0;
  kestrin::blocks::FileCutter cut(fd->get(), *cutter);
  std::size_t count = 0;
  while (true) {
    auto next = cut.next();
    if (!next || !*next) break;
    const std::string h = kestrin::base::blake3(**next).hex();
    if (want.contains(h) && cache.put(h, **next)) ++count;
  }
  return count;
}

}  // namespace kestrin_sync::blocks
