/*
 * Walks a shared folder, turns what is on disk into an index of content hashes, and keeps that
 * index and the per-device bases as JSON in the state folder. check_root belongs before a scan: an
 * unmounted disk looks like an empty folder, which the scan would record as deletions. The order
 * is then load_index, scan, save_index, since the loaded entries let the scan skip reading files
 * whose size and time still match. as_scanned later checks a single path against the index by
 * metadata alone.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>

#include "base/file.h"
#include "base/utf8.h"
#include "sync/folder/folder.h"
#include "sync/transfer/incoming.h"

namespace kestrin_sync::folder {

namespace base = kestrin::base;
namespace json = kestrin::json;
namespace fs = std::filesystem;
using base::UniqueFd;

namespace {

constexpr std::int64_t kRecentNs = 2'000'000'000;
constexpr std::size_t kMaxDepth = 128;
// 512 shifted left by 20 is 536,870,912 bytes, the limit read_state hands to read_file.
constexpr std::uint64_t kMaxStateFile = std::uint64_t{512} << 20;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the first argument is folded, so the second must already be lower case, as the tables below
// are. Bytes outside A to Z have to match exactly.
bool equals_nocase(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != lower[i]) return false;
  }
  return true;
}
bool starts_nocase(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && equals_nocase(s.substr(0, p.size()), p);
}
// For "Report.TMP" and ".tmp" the last 4 of 10 characters, ".TMP", are folded and match. The size
// test comes first because the subtraction would wrap for a name shorter than the suffix.
bool ends_nocase(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && equals_nocase(s.substr(s.size() - p.size()), p);
}

// Entries here and in the next three tables must be lower case, or equals_nocase cannot match
// them. The array sizes must equal the number of entries: a larger one pads with empty strings,
// and an empty prefix or suffix would make nearly every file junk.
constexpr std::array<std::string_view, 11> kJunkFolders{".hg",
                                                        ".git",
                                                        ".svn",
                                                        "@eadir",
                                                        ".trash",
                                                        "#recycle",
                                                        ".trashes",
                                                        "#snapshot",
                                                        "$recycle.bin",
                                                        "node_modules",
                                                        "system volume information"};
constexpr std::array<std::string_view, 3> kJunkFilePrefixes{".kssync-", "~$", ".~lock"};
constexpr std::array<std::string_view, 3> kJunkFileSuffixes{".tmp", ".part", ".crdownload"};
constexpr std::array<std::string_view, 3> kJunkFiles{"desktop.ini", "thumbs.db", ".ds_store"};

// The hash of the regular file `name` in `dir`, opened without following a
// link; none when it is not one or cannot be read.
std::optional<std::string> hash_at(int dir, const std::string& name) {
  // The name may have become something else since the caller looked at it. O_NOFOLLOW refuses a
  // link, and O_NONBLOCK keeps the open from waiting for a writer if a pipe now stands there; the
  // fstat below then rejects what is not a regular file.
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto d = base::hash_fd(fd.get());
  if (!d) return std::nullopt;
  return d->hash.hex();
}

// Wall-clock time, because the scan subtracts file modification times from it; a monotonic clock
// has another origin.
std::int64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

template <class T>
T read_state(const fs::path& path) {
  // The caller cannot tell a failed read from an empty state. For the index this costs time: with
  // no entries to match, the next scan hashes the files again.
  auto bytes = base::read_file(path, kMaxStateFile);
  if (!bytes) return T{};
  auto v = json::read<T>(base::as_text(*bytes), kMaxDepth);
  return v ? std::move(*v) : T{};
}

template <class T>
Result<void> write_state(const fs::path& path, const T& value) {
  // The state of a shared folder names its files: the user's alone.
  (void)base::make_private_dirs(path.parent_path());
  // write_pretty takes a parsed tree, not a value, hence the detour through compact JSON.
  const std::string compact = json::to_json(value);
  auto tree = json::parse(compact, kMaxDepth);
  std::string text;
  if (tree) json::write_pretty(text, *tree);
  base::WriteOptions o;
  o.mode = 0600;
  o.sync_folder = false;
  auto r = base::replace_file(path, base::as_bytes(text), o);
  if (!r) return std::unexpected(r.error().context(path.string()));
  return {};
}

// What check_root remembers of the shared folder: its device number and whether it was a mount
// point then. False is the strict value for the latter, as a changed device is then refused.
struct RootRecord {
  std::uint64_t dev = 0;
  bool mount = false;
  static constexpr std::string_view json_name = "struct RootRecord";
  static constexpr auto json_fields() {
    using kestrin::json::field;
    return kestrin::json::Fields{field("dev", &RootRecord::dev),
                                 field("mount", &RootRecord::mount).defaulted()};
  }
};

}  // namespace

// Folders match by whole name only, files by prefix, suffix or whole name. So a regular file
// called ".git" is synced, and so is a folder called "old.tmp".
bool is_junk(std::string_view name, bool is_folder) {
  if (name.empty()) return false;
  if (is_folder) {
    for (auto n : kJunkFolders) {
      if (equals_nocase(name, n)) return true;
    }
    return false;
  }
  // The shortest pattern for files has two characters, so a single one cannot match.
  if (name.size() == 1) return false;
  for (auto p : kJunkFilePrefixes) {
    if (starts_nocase(name, p)) return true;
  }
  for (auto s : kJunkFileSuffixes) {
    if (ends_nocase(name, s)) return true;
  }
  for (auto n : kJunkFiles) {
    if (equals_nocase(name, n)) return true;
  }
  return false;
}

// Scan and as_scanned both compare times made here, so clamped values still compare equal.
std::int64_t mtime_ns(const struct stat& st) {
  const std::int64_t s = st.st_mtim.tv_sec;
  const std::int64_t ns = st.st_mtim.tv_nsec;
  if (s < 0) return 0;
  // Tests for overflow before multiplying. With 9223372036 s and 0 ns the quotient is 9223372036
  // and the product fits; with 900000000 ns it drops to 9223372035, and the result is clamped.
  if (s > (INT64_MAX - ns) / 1000000000) return INT64_MAX;
  return s * 1000000000 + ns;
}

Result<std::string> hash_file(const fs::path& path) {
  auto d = base::hash_file(path);
  if (!d) return std::unexpected(d.error());
  return d->hash.hex();
}

std::string ScanGaps::text() const {
  if (empty()) return {};
  std::string out = "could not read ";
  const auto& first = folders.empty() ? files.front() : folders.front();
  out += '"' + first + '"';
  // The one named above is taken off: two folders and three files give the first folder "and 4
  // more".
  const std::size_t more = folders.size() + files.size() - 1;
  if (more > 0) out += " and " + std::to_string(more) + " more";
  return out;
}

std::string LocalIndex::hash_of(const std::string& path) const {
  auto it = files.find(path);
  return it == files.end() ? std::string() : it->second.h;
}

bool LocalIndex::as_scanned(const fs::path& root, const std::string& path) const {
  const bool none = hash_of(path).empty();
  auto parent = open_parent(root, path, false);
  // A missing parent folder means the path is missing too, which agrees with no entry or a deleted
  // one. Any other error leaves the state unknown and counts as a mismatch.
  if (!parent) return none && parent.error().os_code == ENOENT;
  struct stat st {};
  if (::fstatat(parent->first.get(), parent->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return none && errno == ENOENT;
  }
  if (none || !S_ISREG(st.st_mode)) return false;
  // Cannot throw: a hash that is not empty was found above, so the entry exists.
  const Entry& e = files.at(path);
  return static_cast<std::uint64_t>(st.st_size) == e.s && mtime_ns(st) == e.m;
}

Result<ScanGaps> LocalIndex::scan(const fs::path& root, std::optional<std::int64_t> start_ns,
                                  std::vector<std::string>* landing) {
  const std::int64_t start = start_ns ? *start_ns : now_ns();
  // The root is this device's own choice and may be reached through a link.
  UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return std::unexpected(IoError::last().context(root.string()));
  // The root is listed before the index is touched, so a failure here leaves every entry as it
  // was.
  auto root_names = list_names(root_fd.get());
  if (!root_names) return std::unexpected(root_names.error().context(root.string()));

  ScanGaps gaps;
  // A live entry that is neither in this map nor below a kept folder is marked deleted at the end.
  // Each path that skips a file must therefore decide whether to put it here.
  std::map<std::string, bool> seen;     // paths seen this scan
  std::vector<std::string> kept_under;  // folders whose entries all stay
  std::vector<std::string> stack{std::string()};
  bool first = true;
  while (!stack.empty()) {
    const std::string prefix = std::move(stack.back());
    stack.pop_back();
    UniqueFd dir;
    std::vector<std::string> names;
    if (first) {
      dir = std::move(root_fd);
      names = std::move(*root_names);
      first = false;
    }
    if (!dir) {
      // Reopened from the root each time: no handle is kept per pending
      // folder, however wide the tree.
      auto d = open_folder(root, prefix, false);
      std::optional<IoError> failed;
      if (d) {
        auto n = list_names(d->get());
        if (n) {
          dir = std::move(*d);
          names = std::move(*n);
        } else {
          failed = n.error();
        }
      } else {
        failed = d.error();
      }
      if (failed) {
        // A folder that vanished since it was listed is simply gone; one
        // that cannot be read keeps everything the index holds below it.
        if (failed->os_code != ENOENT) {
          gaps.folders.push_back(prefix);
          // The slash limits the match to the folder itself: "docs/" keeps "docs/a" and "docs/x/b"
          // but not "docs2/a".
          kept_under.push_back(prefix + "/");
        }
        continue;
      }
    }
    for (const std::string& name : names) {
      if (!base::is_valid_utf8(name)) continue;
      struct stat st {};
      const std::string rel = prefix.empty() ? name : prefix + "/" + name;
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Vanished since the listing: skipped, so a file it was becomes a
        // deleted entry like any other missing file.
        if (errno == ENOENT) continue;
        // The file is there but its metadata cannot be read, so it is marked as seen to keep its
        // entry from turning into a deletion.
        if (safe_rel(rel)) {
          gaps.files.push_back(rel);
          seen[rel] = true;
        }
        continue;
      }
      // Not marked as seen, so a file replaced by a link becomes a deleted entry.
      if (S_ISLNK(st.st_mode)) continue;
      const bool is_dir = S_ISDIR(st.st_mode);
      // Landing files are looked for only among junk names, so a landing name must also match the
      // junk tables to be reported.
      if (is_junk(name, is_dir)) {
        if (landing != nullptr && S_ISREG(st.st_mode) && transfer::is_landing_name(name)) {
          landing->push_back(rel);
        }
        continue;
      }
      if (!safe_rel(rel)) continue;
      if (is_dir) {
        stack.push_back(rel);
        continue;
      }
      // Pipes, sockets and devices are no files to sync: reading a pipe
      // could wait for ever.
      if (!S_ISREG(st.st_mode)) continue;
      const auto size = static_cast<std::uint64_t>(st.st_size);
      const std::int64_t m = mtime_ns(st);
      // With a start at 10 s, a time of 8.5 s gives an age of 1.5 s and waits, while 8 s gives
      // exactly 2 s and is hashed. A time in the future gives a negative age and is hashed too, or
      // it would wait until the clock caught up.
      const std::int64_t age = start - m;
      const bool recent = age >= 0 && age < kRecentNs;
      auto it = files.find(rel);
      const bool live = it != files.end() && !it->second.h.empty();
      // Tested before the age, so a fresh file that already matches its entry needs no second
      // look.
      if (live && it->second.s == size && it->second.m == m) {
        seen[rel] = true;
        continue;
      }
      if (recent) {
        // The old hash stays until a later scan. A new file gets no entry yet, and a deleted entry
        // stays deleted.
        if (live) seen[rel] = true;
        continue;
      }
      auto h = hash_at(dir.get(), name);
      if (h) {
        // Size and time were taken before the content was read. A write during the hashing that
        // changes either leaves the entry out of step with the disk, and the next scan hashes the
        // file again.
        files[rel] = Entry{rel, std::move(*h), size, m};
        seen[rel] = true;
      } else if (it != files.end()) {
        // Present but unreadable: the old entry stays rather than becoming a deletion.
        seen[rel] = true;
      }
    }
  }
  // Deleted entries are kept in the map, not erased, so the index still lists the path with an
  // empty hash.
  for (auto& [path, e] : files) {
    if (e.h.empty() || seen.count(path) != 0) continue;
    bool kept = false;
    for (const auto& k : kept_under) {
      if (path.compare(0, k.size(), k) == 0) kept = true;
    }
    if (!kept) e = deleted_entry(path);
  }
  return gaps;
}

FileCount count_files(const fs::path& folder) {
  FileCount out;
  std::vector<fs::path> stack{folder};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code st_ec;
      // Looks at the link itself, so a link is neither of the two types handled below and is
      // passed over.
      const auto st = it->symlink_status(st_ec);
      if (st_ec) continue;
      const std::string name = it->path().filename().string();
      if (st.type() == fs::file_type::directory) {
        if (!is_junk(name, true)) stack.push_back(it->path());
      } else if (st.type() == fs::file_type::regular) {
        if (is_junk(name, false)) continue;
        ++out.files;
        std::error_code size_ec;
        const auto size = it->file_size(size_ec);
        // A file whose size cannot be read still counts as a file, adding no bytes.
        if (!size_ec) out.bytes += size;
        // A count equal to the limit means that many or more, and the bytes cover only the files
        // counted so far.
        if (out.files >= kCountLimit) return out;
      }
    }
  }
  return out;
}

LocalIndex load_index(const fs::path& state) {
  LocalIndex index = read_state<LocalIndex>(state / "local.json");
  // The key names the entry; an entry the scan could not have made is
  // dropped.
  for (auto it = index.files.begin(); it != index.files.end();) {
    if (!safe_rel(it->first)) {
      it = index.files.erase(it);
      continue;
    }
    it->second.p = it->first;
    ++it;
  }
  return index;
}

Result<void> save_index(const fs::path& state, const LocalIndex& index) {
  return write_state(state / "local.json", index);
}

BaseMap load_base(const fs::path& state, std::string_view device) {
  return read_state<BaseMap>(state / ("base-" + std::string(device) + ".json"));
}

Result<void> save_base(const fs::path& state, std::string_view device, const BaseMap& base) {
  return write_state(state / ("base-" + std::string(device) + ".json"), base);
}

Result<void> check_root(const fs::path& root, const fs::path& state) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(IoError::custom(
        IoKind::NotFound, "the shared folder is missing (is its disk mounted?): " + root.string()));
  }
  struct stat up {};
  // Going through ".." lets the system resolve a root that is itself a link, giving the parent of
  // its target. For "/" the parent is the root itself, so it does not count as a mount point.
  const fs::path parent = root.has_relative_path() ? (root / "..") : root;
  const bool mount = ::stat(parent.c_str(), &up) == 0 && up.st_dev != st.st_dev;
  const fs::path record_path = state / "root.json";
  auto bytes = base::read_file(record_path, 4096);
  std::optional<RootRecord> record;
  if (bytes) {
    if (auto r = json::read<RootRecord>(base::as_text(*bytes), 4)) record = *r;
  }
  const RootRecord now{static_cast<std::uint64_t>(st.st_dev), mount};
  if (record && record->dev != now.dev) {
    // A disk mounted again may get another device number, say 2065 after 2049, and passes if both
    // were mount points. With the disk absent, the bare folder has its parent's device, so mount
    // is false and the call fails.
    if (!(record->mount && mount)) {
      return std::unexpected(IoError::custom(
          IoKind::Other,
          "the shared folder is no longer on the disk it was shared from (is the disk "
          "mounted?): " +
              root.string()));
    }
  }
  // Also refreshes a record whose mount flag alone changed. A refused call returned above without
  // writing, so the old device stays on record and later calls keep failing until the disk is
  // back.
  if (!record || record->dev != now.dev || record->mount != now.mount) {
    return write_state(record_path, now);
  }
  return {};
}

}  // namespace kestrin_sync::folder
