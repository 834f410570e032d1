/*
 * Carries out guarded changes on a shared folder: recycling or deleting a file, pruning emptied
 * folders, clearing old recycle folders, salvaging leftover landing files and moving local changes
 * aside. `recycle_if` and `delete_if` both start from `look`, which opens the parent folder,
 * hashes the file and hands back the open folder, so the later rename or unlink acts in the folder
 * that was examined. The landing functions and `owner_wins` skip an entry they cannot handle and
 * go on, whereas the guarded removals return their errors.
 */
#include "sync/folder/land.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <unordered_set>

#include "base/file.h"

namespace kestrin_sync::folder {

namespace base = kestrin::base;
namespace fs = std::filesystem;
using base::UniqueFd;

namespace {

constexpr std::size_t kCopyBuffer = std::size_t{1} << 20;

// The state of the file at `rel`: where it stands (its folder, opened
// without following a link, and its name) and what it holds.
struct Found {
  // Kept open so that callers act relative to this folder instead of walking the path again. Unset
  // when the path to the folder could not be opened.
  UniqueFd dir;
  std::string leaf;
  // Starts as Gone, so an early return on ENOENT needs no assignment.
  enum { Gone, NotFile, File } what = Gone;
  // Filled only for File; callers must check `what` before comparing it.
  std::string hash;
};

// Sorts failures into answers and errors: a missing file or parent is Gone, a link or a
// non-regular file is NotFile, and anything else, such as a refused permission, is returned as an
// error so that it is never mistaken for a file already removed.
Result<Found> look(const fs::path& root, std::string_view rel) {
  Found f;
  auto parent = open_parent(root, rel, false);
  if (!parent) {
    const int code = parent.error().os_code;
    if (code == ENOENT) return f;
    // A link or a file standing where a folder of the path should be: the
    // path is not followed.
    if (code == ELOOP || code == ENOTDIR) {
      f.what = Found::NotFile;
      return f;
    }
    return std::unexpected(parent.error());
  }
  f.dir = std::move(parent->first);
  f.leaf = std::move(parent->second);
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the fstat below then
  // turns it away. With O_NOFOLLOW, a link as the last component fails with ELOOP.
  UniqueFd fd(
      ::openat(f.dir.get(), f.leaf.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return f;
    if (errno == ELOOP) {
      f.what = Found::NotFile;
      return f;
    }
    return std::unexpected(IoError::last());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last());
  if (!S_ISREG(st.st_mode)) {
    f.what = Found::NotFile;
    return f;
  }
  auto d = base::hash_fd(fd.get());
  if (!d) return std::unexpected(d.error());
  f.what = Found::File;
  f.hash = d->hash.hex();
  return f;
}

// On failure a partial `to` may be left behind; the caller unlinks it.
Result<void> copy_into(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  UniqueFd in(::openat(from_dir, from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return std::unexpected(IoError::last());
  UniqueFd out(
      ::openat(to_dir, to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!out) return std::unexpected(IoError::last());
  base::Bytes buf(kCopyBuffer);
  while (true) {
    auto n = base::read_full(in.get(), buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (auto w = base::write_all(out.get(), base::ByteView(buf.data(), *n)); !w) {
      return std::unexpected(w.error());
    }
    // A short read is taken as the end of the file. A file of 2.5 MiB takes reads of 1, 1 and 0.5
    // MiB and stops here; one of exactly 1 MiB fills the buffer and ends on the empty read above.
    if (*n < buf.size()) break;
  }
  // Synced before returning, because the caller goes on to remove the original.
  if (auto s = base::sync_fd(out.get()); !s) return std::unexpected(s.error());
  return {};
}

// Gives no reason for a failure: a missing and an unreadable file both yield nullopt.
std::optional<std::string> hash_at(int dir, const std::string& name) {
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  auto d = base::hash_fd(fd.get());
  if (!d) return std::nullopt;
  return d->hash.hex();
}

// Unsigned decimal with an optional leading '+', within 64 bits.
std::optional<std::uint64_t> parse_secs(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `v` cannot wrap. With v = 1844674407370955161, a digit 5 gives
    // exactly UINT64_MAX and passes; for a digit 6 the limit drops to 1844674407370955160 and the
    // text is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

Result<bool> recycle_if(const fs::path& root, std::string_view rel, std::string_view expected,
                        const fs::path& state, std::uint64_t now_secs) {
  auto found = look(root, rel);
  if (!found) return std::unexpected(found.error());
  if (found->what == Found::Gone) return true;
  if (found->what == Found::NotFile || found->hash != expected) return false;

  // The folder's name is the time itself, which `empty_recycle` parses back to get its age. `rel`
  // keeps its subfolders below it.
  const fs::path bin = state / "recycle" / std::to_string(now_secs);
  if (auto made = base::make_private_dirs(bin); !made) return std::unexpected(made.error());
  auto dest = open_parent(bin, rel, true);
  if (!dest) return std::unexpected(dest.error());
  const int from = found->dir.get();
  const int to = dest->first.get();
  if (::renameat(from, found->leaf.c_str(), to, dest->second.c_str()) == 0) return true;
  if (errno != EXDEV) return std::unexpected(IoError::last());
  // Another volume: copy, check both sides, then remove the original.
  if (auto c = copy_into(from, found->leaf, to, dest->second); !c) {
    ::unlinkat(to, dest->second.c_str(), 0);
    return std::unexpected(c.error());
  }
  const auto copied = hash_at(to, dest->second);
  // The original is hashed again after the copy, so a write made while copying shows up as a
  // mismatch and the original stays.
  const auto again = hash_at(from, found->leaf);
  if (!copied || !again) {
    ::unlinkat(to, dest->second.c_str(), 0);
    return std::unexpected(IoError::custom(IoKind::Other, "the recycled file cannot be read"));
  }
  if (*copied != *again) {
    ::unlinkat(to, dest->second.c_str(), 0);
    return std::unexpected(
        IoError::custom(IoKind::Other, "the copy in the recycle folder does not match"));
  }
  if (::unlinkat(from, found->leaf.c_str(), 0) != 0) return std::unexpected(IoError::last());
  return true;
}

Result<bool> delete_if(const fs::path& root, std::string_view rel, std::string_view expected) {
  auto found = look(root, rel);
  if (!found) return std::unexpected(found.error());
  if (found->what == Found::Gone) return true;
  if (found->what == Found::NotFile || found->hash != expected) return false;
  // Removes the name through the folder `look` opened, so a parent renamed meanwhile does not
  // redirect the deletion.
  if (::unlinkat(found->dir.get(), found->leaf.c_str(), 0) != 0) {
    return std::unexpected(IoError::last());
  }
  return true;
}

void remove_empty_folders(const fs::path& root, std::string_view rel) {
  if (!safe_rel(rel)) return;
  // Each folder on the way, opened from the one above it.
  std::vector<UniqueFd> dirs;
  // `names[i]` is the folder inside `dirs[i]` that was opened as `dirs[i + 1]`. For "a/b/c.txt",
  // `dirs` holds root, a, b and `names` holds a, b; the last component is never opened.
  std::vector<std::string> names;
  dirs.emplace_back(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (std::size_t start = 0;;) {
    const std::size_t end = rel.find('/', start);
    // Also ends the walk when the root itself could not be opened.
    if (end == std::string_view::npos || !dirs.back()) break;
    std::string name(rel.substr(start, end - start));
    UniqueFd next(
        ::openat(dirs.back().get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!next) break;
    dirs.push_back(std::move(next));
    names.push_back(std::move(name));
    start = end + 1;
  }
  // For "a/b/c.txt" this removes b from a, then a from root. AT_REMOVEDIR fails on a folder that
  // is not empty, and the folders above then cannot be empty either, so the first failure ends the
  // loop.
  for (std::size_t i = names.size(); i > 0; --i) {
    if (::unlinkat(dirs[i - 1].get(), names[i - 1].c_str(), AT_REMOVEDIR) != 0) return;
  }
}

bool remove_cloud(const fs::path&, std::string_view) { return false; }

std::uint64_t empty_recycle(const fs::path& state, std::uint64_t now_secs) {
  const fs::path bin = state / "recycle";
  std::error_code ec;
  fs::directory_iterator it(bin, ec);
  if (ec) return 0;
  std::uint64_t removed = 0;
  // Collected first, so that nothing is removed from the folder while it is being iterated.
  std::vector<fs::path> old;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto secs = parse_secs(it->path().filename().string());
    // A name that is not a plain number is not a time folder and stays.
    if (!secs) continue;
    // A folder dated after `now_secs` counts as age 0; the unsigned subtraction would otherwise
    // wrap to a huge age and remove it.
    const std::uint64_t age = now_secs > *secs ? now_secs - *secs : 0;
    if (age > kRecycleKeepSecs) old.push_back(it->path());
  }
  for (const auto& p : old) {
    // A separate error code for each folder, so one that cannot be removed does not stop the
    // others; it is just not counted.
    std::error_code rm;
    fs::remove_all(p, rm);
    if (!rm) ++removed;
  }
  return removed;
}

TakenUp take_up_landing_files(const fs::path& root, const std::vector<std::string>& rels,
                              const blocks::BlockCache& partial) {
  TakenUp out;
  // Loaded once, at the first file big enough to cut, and extended as blocks are stored, so a
  // block shared by several leftovers is stored and counted once.
  std::optional<std::unordered_set<std::string>> held;
  for (const std::string& rel : rels) {
    const std::size_t slash = rel.rfind('/');
    const std::string_view leaf =
        std::string_view(rel).substr(slash == std::string::npos ? 0 : slash + 1);
    if (!transfer::is_landing_name(leaf)) continue;
    auto parent = open_parent(root, rel, false);
    if (!parent) continue;
    const int dir = parent->first.get();
    const std::string& name = parent->second;
    if (transfer::is_claimed(dir, name)) continue;
    UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) continue;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_size >= static_cast<off_t>(blocks::kMaxBlock)) {
      // The file holds the start of what it was becoming, written block by
      // block: its blocks are that file's, all but the one it ends in.
      if (auto m = blocks::of_fd(fd.get())) {
        if (!held) held = partial.held();
        for (const auto& b : m->b) {
          if (held->contains(b.h)) continue;
          auto bytes = blocks::read_block(fd.get(), b);
          // A store that fails (a full disk) leaves the rest to be fetched.
          if (!bytes || !partial.put(b.h, *bytes)) break;
          held->insert(b.h);
          ++out.blocks;
        }
      }
    }
    // Reached whether or not every block was stored. The device and inode are those of the
    // descriptor that was read, not of a fresh lookup by name.
    if (transfer::remove_unclaimed(dir, name, static_cast<std::uint64_t>(st.st_dev),
                                   static_cast<std::uint64_t>(st.st_ino))) {
      ++out.files;
    }
  }
  return out;
}

std::vector<std::string> find_landing_files(const fs::path& root) {
  std::vector<std::string> out;
  // The empty prefix stands for the root. An explicit stack replaces recursion, so nesting depth
  // does not use up the call stack.
  std::vector<std::string> stack{std::string()};
  while (!stack.empty()) {
    const std::string prefix = std::move(stack.back());
    stack.pop_back();
    auto dir = open_folder(root, prefix, false);
    if (!dir) continue;
    auto names = list_names(dir->get());
    if (!names) continue;
    for (const std::string& name : *names) {
      struct stat st {};
      // Links are not followed, so a link is neither a folder nor a regular file below and is
      // passed over.
      if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const std::string rel = prefix.empty() ? name : prefix + "/" + name;
      if (S_ISDIR(st.st_mode)) {
        if (!is_junk(name, true) && safe_rel(rel)) stack.push_back(rel);
      } else if (S_ISREG(st.st_mode) && transfer::is_landing_name(name)) {
        out.push_back(rel);
      }
    }
  }
  return out;
}

// Compares three hashes per path: the owner's, the one here and the last agreed one. Only a path
// that differs here from both others is acted on: with agreed A, owner B and local C, the file is
// renamed aside, its index entry dropped and its agreed hash emptied. Here `base` is the map, not
// the namespace alias.
std::uint64_t owner_wins(const fs::path& root, LocalIndex& index, BaseMap& base,
                         const std::vector<Entry>& owner_files, std::string_view device,
                         std::int64_t now_secs) {
  std::uint64_t moved = 0;
  const std::string label = "read-only " + std::string(device);
  for (const Entry& e : owner_files) {
    if (e.h.empty() || !safe_rel(e.p)) continue;
    const auto li = index.files.find(e.p);
    const std::string local = li == index.files.end() ? std::string() : li->second.h;
    const auto bi = base.find(e.p);
    const std::string was = bi == base.end() ? std::string() : bi->second;
    if (local == e.h || local == was) continue;
    if (li == index.files.end()) {
      // No index entry at all, though a hash was agreed: emptying the agreed hash makes both sides
      // read as empty, with no file to move.
      base[e.p] = std::string();
      continue;
    }
    if (local.empty()) continue;  // deleted here: the plan decides
    const std::string aside = conflict_name(e.p, label, now_secs);
    auto from = open_parent(root, e.p, false);
    if (!from) continue;
    const std::string to_leaf =
        aside.substr(aside.rfind('/') == aside.npos ? 0 : aside.rfind('/') + 1);
    // Both names are in one folder, so one descriptor serves for both. RENAME_NOREPLACE makes the
    // call fail if the conflict name is taken; the file, index and base then stay as they were.
    if (::renameat2(from->first.get(), from->second.c_str(), from->first.get(), to_leaf.c_str(),
                    RENAME_NOREPLACE) != 0) {
      continue;
    }
    ++moved;
    // Done only after the rename has succeeded. `li` is invalid from here on, and the renamed copy
    // is not entered in the index here.
    index.files.erase(li);
    base[e.p] = std::string();
  }
  return moved;
}

}  // namespace kestrin_sync::folder
