/*
 * Walks the vault folder, gives each carried file a logical key and computes the keyed hashes that
 * identify its content. `scan` works through a stack of waiting paths and hands those that are no
 * folders to `add_source`, which turns a path into a key and refuses names that `safe_path`
 * rejects. `fingerprint` later reads one such file and answers none when it changed meanwhile, so
 * a caller has to handle success, none and error apart. The other functions are small rules on
 * keys, ids, times and space figures. Nothing here keeps state between calls.
 */
#include "remote/backup/scan.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <limits>

#include "base/bytes.h"
#include "base/file.h"
#include "base/utf8.h"
#include "remote/backup/keys.h"
#include "remote/backup/options.h"
#include "remote/backup/state.h"
#include "remote/store/profile.h"

namespace kestrin_remote::backup {

namespace base = kestrin::base;
namespace fs = std::filesystem;
using namespace std::string_view_literals;

namespace {

// The same four names stand as prefixes in `write_once`. A folder added only here would be
// scanned, but `allowed` would refuse its keys.
constexpr std::array<std::string_view, 4> kCarriedFolders{"objects", "packs", "bpacks", "commits"};
constexpr std::uint64_t kPiece = 8'388'608;
// 128 chunks fill one 8 MiB piece exactly, so full chunks do not straddle a piece boundary.
constexpr std::size_t kChunk = 65'536;

// Tests a single name at any depth below the carried folders. A folder with such a name is skipped
// with everything in it.
bool skipped_name(std::string_view name) {
  if (name == "vault.lock" || name == "spool" || name == "index" || name == "backup") return true;
  if (name.size() >= 4 && name.ends_with(".tmp"sv)) return true;
  if (name.size() >= 5 && name.ends_with(".part"sv)) return true;
  return false;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Device names that Windows reserves, whatever their case or extension. Only the text before the
// first dot counts: "COM1.tar.gz" gives "com1" and is refused, while "com0" and "com10" pass.
bool reserved_stem(std::string_view component) {
  const std::string_view stem = component.substr(0, component.find('.'));
  std::string s;
  for (char c : stem) s.push_back(lower(c));
  if (s == "con" || s == "prn" || s == "aux" || s == "nul") return true;
  if (s.size() == 4 && (s.starts_with("com"sv) || s.starts_with("lpt"sv)) && s[3] >= '1' &&
      s[3] <= '9') {
    return true;
  }
  return false;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The comparison subtracts instead of adding, so the test itself cannot wrap around.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

std::optional<FileTime> file_time(const struct stat& st) {
  return FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                  static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

}  // namespace

bool write_once(std::string_view key) {
  return key.starts_with("objects/"sv) || key.starts_with("packs/"sv) ||
         key.starts_with("bpacks/"sv) || key.starts_with("commits/"sv);
}

// Accepts a relative path with "/" between its parts that can be a file name on other systems too.
// The UTF-8 check comes first because the byte tests below rely on well-formed sequences.
bool safe_path(std::string_view text) {
  if (text.empty() || text.size() > kMaxKeyLength) return false;
  if (!base::is_valid_utf8(text)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0 || c == ':' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  std::size_t from = 0;
  while (true) {
    const std::size_t slash = text.find('/', from);
    const std::string_view part =
        text.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
    // An empty part stands for a leading, trailing or doubled slash, so "/a", "a/" and "a//b" are
    // all refused here.
    if (part.empty() || part == "." || part == "..") return false;
    // Windows drops trailing spaces and dots, which would make two different keys name the same
    // file there.
    if (part.back() == ' ' || part.back() == '.') return false;
    if (reserved_stem(part)) return false;
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return true;
}

std::string_view logical_path(std::string_view name) {
  const std::size_t at = name.rfind(kVersionMarker);
  if (at == std::string_view::npos) return name;
  const std::string_view suffix = name.substr(at + kVersionMarker.size());
  // Without exactly 64 hex digits after the last marker the name is not a versioned one and comes
  // back whole.
  if (suffix.size() != 64 || !std::all_of(suffix.begin(), suffix.end(), is_hex)) return name;
  return name.substr(0, at);
}

// Judges the key without its version suffix, so a versioned copy is allowed wherever its plain
// name is. Index snapshots must lie directly in "index/": "index/a.sqlite" passes,
// "index/x/a.sqlite" has two slashes and does not.
bool allowed(std::string_view key) {
  const std::string_view k = logical_path(key);
  if (k == "kestrin.json" || write_once(k)) return true;
  return k.starts_with("index/"sv) && k.ends_with(".sqlite"sv) &&
         std::count(k.begin(), k.end(), '/') == 1;
}

// Nanoseconds since the epoch, or none for times before it and for times that do not fit 63 bits.
// The product is built in 128 bits because seconds above 9,223,372,036 would overflow a signed
// 64-bit value.
std::optional<std::int64_t> mtime_ns(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  const __int128 ns = static_cast<__int128>(st.st_mtim.tv_sec) * 1'000'000'000 +
                      static_cast<__int128>(st.st_mtim.tv_nsec);
  if (ns >= (static_cast<__int128>(1) << 63)) return std::nullopt;
  return static_cast<std::int64_t>(ns);
}

Result<void> add_source(const fs::path& vault, const fs::path& path, std::vector<ScanEntry>& list) {
  struct stat st {};
  // The link itself is looked at, not its target, so a symbolic link fails the next test. On every
  // failure the list stays as it was.
  if (::lstat(path.c_str(), &st) != 0) return fail(err::local_io());
  if (!S_ISREG(st.st_mode)) return fail(err::config_invalid());
  // The key is the path below the vault folder. A "\" stays what it is on
  // this system, part of a name, and such a name is refused below.
  const std::string& full = path.native();
  const std::string& prefix = vault.native();
  // The separator is checked as well as the prefix: with the vault "/v", "/vx/a" starts with the
  // prefix but is not below it, and "/v/objects/a" gives "objects/a".
  if (full.size() <= prefix.size() + 1 || full.compare(0, prefix.size(), prefix) != 0 ||
      full[prefix.size()] != '/') {
    return fail(err::config_invalid());
  }
  std::string key = full.substr(prefix.size() + 1);
  // A local name must not contain the version marker, or `logical_path` could cut it and mistake
  // it for a versioned copy of another key.
  if (!safe_path(key) || key.find(kVersionMarker) != std::string::npos ||
      key.find("~p") != std::string::npos) {
    return fail(err::config_invalid());
  }
  list.push_back(ScanEntry{std::move(key), path, static_cast<std::uint64_t>(st.st_size)});
  return {};
}

Result<std::vector<ScanEntry>> scan(const fs::path& vault) { return scan(vault, kMaxScanFiles); }

Result<std::vector<ScanEntry>> scan(const fs::path& vault_in, std::uint64_t max_files) {
  // Without a trailing separator, so that keys are cut off cleanly.
  const fs::path vault = vault_in.native().size() > 1 && vault_in.native().ends_with('/')
                             ? fs::path(vault_in.native().substr(0, vault_in.native().size() - 1))
                             : vault_in;
  std::vector<ScanEntry> list;
  // The manifest is required. Whatever `add_source` found wrong with it, the scan reports a local
  // read error.
  if (auto r = add_source(vault, vault / "kestrin.json", list); !r) {
    return fail(err::local_io());
  }
  std::vector<fs::path> stack;
  for (auto folder : kCarriedFolders) stack.push_back(vault / folder);
  while (!stack.empty()) {
    const fs::path path = std::move(stack.back());
    stack.pop_back();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      // A carried folder that does not exist, or a path that vanished since its folder was listed,
      // is passed over. Other errors end the scan, so that an unreadable file is not silently left
      // out.
      if (errno != ENOENT) return fail(err::local_io());
    } else if (S_ISLNK(st.st_mode)) {
      return fail(err::config_invalid());
    } else if (S_ISDIR(st.st_mode)) {
      std::error_code ec;
      fs::directory_iterator it(path, ec);
      if (ec) return fail(err::local_io());
      // On an error the iterator becomes the end iterator, so the loop just stops. The check of
      // `ec` after it tells a failure from a complete listing.
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().native();
        // Comes before the skip test, so even a name that would be skipped fails the scan when it
        // is not UTF-8.
        if (!base::is_valid_utf8(name)) return fail(err::config_invalid());
        if (skipped_name(name)) continue;
        stack.push_back(it->path());
      }
      if (ec) return fail(err::local_io());
    } else if (auto r = add_source(vault, path, list); !r) {
      return fail(r.error());
    }
    // Waiting paths count too, folders included, which bounds memory during the walk. With a bound
    // of 3 even an empty vault fails: after the first folder the manifest and three waiting
    // folders make 4.
    if (list.size() + stack.size() > max_files) return fail(err::too_large());
  }
  // Folder listings come in no fixed order. Strings compare as unsigned bytes, so the result does
  // not depend on the locale.
  std::stable_sort(list.begin(), list.end(),
                   [](const ScanEntry& a, const ScanEntry& b) { return a.key < b.key; });
  return list;
}

// Looks at the file three times: by path before reading, through the open descriptor after
// reading, and by path again. Only when all three agree with the bytes read are the hashes
// returned.
Result<std::optional<Fingerprint>> fingerprint(const fs::path& path, const BackupKeys& keys) {
  using Answer = std::optional<Fingerprint>;
  struct stat first {};
  if (::lstat(path.c_str(), &first) != 0) {
    if (errno == ENOENT) return Answer{};
    return fail(err::local_io());
  }
  if (!S_ISREG(first.st_mode)) return fail(err::config_invalid());
  if (static_cast<std::uint64_t>(first.st_size) > kMaxFileSize) {
    return fail(err::too_large());
  }
  // A link put in its place after the look above is not followed.
  auto fd = base::open_fd(path, O_RDONLY | O_NOFOLLOW);
  if (!fd) {
    // ELOOP is the answer of O_NOFOLLOW to a link. It counts as a change during the read, while a
    // link already seen by the first look is an error.
    if (fd.error().os_code == ENOENT || fd.error().os_code == ELOOP) return Answer{};
    return fail(err::local_io());
  }

  base::Blake3 whole = keys.hasher();
  base::Blake3 piece = keys.hasher();
  std::uint64_t in_piece = 0;
  std::uint64_t total = 0;
  Fingerprint fp;
  std::vector<std::uint8_t> buf(kChunk);
  while (true) {
    auto n = base::read_full(fd->get(), buf);
    if (!n) return fail(err::local_io());
    if (*n == 0) break;
    // The size was within the limit at the first look, so the file has grown since and counts as
    // changed, not as too large.
    if (total + *n > kMaxFileSize) return Answer{};
    total += *n;
    base::ByteView chunk(buf.data(), *n);
    whole.update(chunk);
    // Cuts the chunk at piece boundaries. A file of 20 MiB yields three hashes, for 8, 8 and 4
    // MiB.
    while (!chunk.empty()) {
      const std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), kPiece - in_piece));
      piece.update(chunk.first(take));
      in_piece += take;
      chunk = chunk.subspan(take);
      if (in_piece == kPiece) {
        fp.part_hashes.push_back(piece.finalize().hex());
        piece = keys.hasher();
        in_piece = 0;
      }
    }
    if (*n < buf.size()) break;
  }
  // Closes a last short piece. An empty file gets the hash of no bytes, so there is at least one
  // entry; a file of exactly 16 MiB has two already and gets no third.
  if (in_piece > 0 || fp.part_hashes.empty()) fp.part_hashes.push_back(piece.finalize().hex());

  struct stat open_st {};
  if (::fstat(fd->get(), &open_st) != 0) return fail(err::local_io());
  struct stat again {};
  if (::lstat(path.c_str(), &again) != 0) {
    if (errno == ENOENT) return Answer{};
    return fail(err::local_io());
  }
  const auto same_time = [](const struct stat& a, const struct stat& b) {
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
  };
  // A changed length shows in the sizes, a rewrite of the same length in the modification time.
  const bool stable = !S_ISLNK(again.st_mode) &&
                      static_cast<std::uint64_t>(first.st_size) == total &&
                      static_cast<std::uint64_t>(open_st.st_size) == total &&
                      static_cast<std::uint64_t>(again.st_size) == total &&
                      same_time(first, open_st) && same_time(again, open_st);
  if (!stable) return Answer{};
  fp.keyed_hash = whole.finalize().hex();
  fp.modified = file_time(open_st);
  fp.size = total;
  return Answer(std::move(fp));
}

// The vault id must be a single path part, while the folder may have several: folder "a/b" and id
// "v" give "a/b/v". The target id is checked too, although it is not part of the result.
Result<std::string> root(const BackupOptions& options) {
  if (!safe_path(options.vault_id) || options.vault_id.find('/') != std::string::npos) {
    return fail(err::config_invalid());
  }
  if (!profile::valid_id(options.target_id)) return fail(err::config_invalid());
  if (options.folder.empty()) return options.vault_id;
  if (!safe_path(options.folder)) return fail(err::config_invalid());
  return options.folder + "/" + options.vault_id;
}

void space(const State& state, SpaceReport& report) {
  const auto& gens = state.generations;
  const std::uint64_t oldest = gens.empty() ? 0 : gens.begin()->first;
  const std::uint64_t newest = gens.empty() ? 0 : gens.rbegin()->first;
  std::uint64_t stored = 0;
  std::uint64_t full = 0;
  for (const auto& [name, seen] : state.seen) {
    // Objects last seen in the oldest kept generation or later count as stored, those seen in the
    // newest as full. Without any generations all seen objects count as stored and full stays 0.
    if (gens.empty() || seen.last >= oldest) stored = saturating_add(stored, seen.size);
    if (!gens.empty() && seen.last >= newest) full = saturating_add(full, seen.size);
  }
  report.stored_bytes = stored;
  report.full_bytes = full;
  report.kept = gens.size();
  report.growth_per_day = 0;
  if (!gens.empty()) {
    const std::uint64_t first_created = gens.begin()->second;
    const std::uint64_t last_created = gens.rbegin()->second;
    // Less than a day between the generations, or a clock that went back, leaves the growth at 0
    // and keeps the division below from dividing by zero. With 100 bytes stored, 40 full and three
    // and a half days, days is 3 and the growth is 20.
    if (last_created >= first_created && last_created - first_created >= 86'400) {
      const std::uint64_t days = (last_created - first_created) / 86'400;
      report.growth_per_day = (stored > full ? stored - full : 0) / days;
    }
  }
}

std::uint64_t now() {
  const auto t = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

Result<void> cancelled(const BackupOptions& options) {
  // Relaxed order is enough because only the flag's own value matters. Without a flag this always
  // succeeds.
  if (options.cancel && options.cancel->load(std::memory_order_relaxed)) {
    return fail(err::cancelled());
  }
  return {};
}

BackupError local() { return err::local_io(); }

Result<fs::path> state_file_path(const fs::path& state_dir, std::string_view target_id) {
  // The id becomes a file name, so it is checked before it is joined to the folder.
  if (!profile::valid_id(target_id)) return fail(err::config_invalid());
  return state_dir / (std::string(target_id) + ".json");
}

}  // namespace kestrin_remote::backup
