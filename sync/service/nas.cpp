/*
 * Lists the folders directly under the NAS root, shares one of them in place, and ends such a
 * share while leaving its files. One scan works out from the disk and the share store whether each
 * folder is shared, refused or free; both listing and adding go through it, so adding judges a
 * folder as the list shows it. Adding then stores the share under mu_, starts the listener, and
 * leaves the first index to a thread that works under that share's folder lock. Paths are compared
 * in canonical form wherever they can be resolved.
 */
#include "sync/service/nas.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/blake3.h"
#include "base/utf8.h"
#include "sync/folder/folder.h"
#include "sync/service/helpers.h"
#include "sync/service/service.h"

namespace kestrin_sync::service {

namespace base = kestrin::base;
namespace fs = std::filesystem;

namespace nas {

// An unset share or refusal is written as null, so the object has the same four keys for every
// folder.
json::Value NasFolder::to_json() const {
  return json::Object{{"id", id},
                      {"name", name},
                      {"share", share ? json::Value(*share) : json::Value(nullptr)},
                      {"refused", refused ? json::Value(*refused) : json::Value(nullptr)}};
}

std::string plain(const fs::path& path) { return base::lossy_utf8(path.native()); }

// Hashes the native bytes of the path, not its text from plain(), so two names that read the same
// once invalid UTF-8 is replaced still get different ids. Eight bytes give the 16 hex digits
// nas_add asks for. The id follows from the path alone: it is the same in every scan and changes
// when the folder is renamed.
std::string nas_id(const fs::path& path) {
  const auto h = base::blake3(std::string_view(path.native()));
  return hex(base::ByteView(h.bytes.data(), 8));
}

// Holds in both directions and for equal paths. Components are compared whole: "/nas/a" and
// "/nas/a/b" are nested, while "/nas/a" and "/nas/ab" are not, though one text begins with the
// other. Nothing is looked up on disk, so links must be resolved beforehand.
bool nested(const fs::path& a, const fs::path& b) {
  auto starts = [](const fs::path& x, const fs::path& prefix) {
    auto xi = x.begin();
    for (auto pi = prefix.begin(); pi != prefix.end(); ++pi, ++xi) {
      if (pi->empty()) continue;  // a trailing separator
      if (xi == x.end() || *xi != *pi) return false;
    }
    return true;
  };
  return starts(a, b) || starts(b, a);
}

// Tries a real create and remove, because permission bits alone would not show a read-only mount.
// The random name with O_EXCL means a file already there is neither opened nor unlinked. Failing
// to get random bytes or to remove the probe also counts as not writable.
bool writable(const fs::path& folder) {
  auto rnd = random(6);
  if (!rnd) return false;
  const fs::path probe = folder / (".kssync-write-check-" + hex(*rnd));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ::close(fd);
  return ::unlink(probe.c_str()) == 0;
}

// Since links are resolved first, a link under the root that points elsewhere fails the parent
// test: with root "/nas", "/nas/x" leading to "/data/x" has the parent "/data" and gives nothing.
// `root` must be canonical already, as it is compared as it stands.
std::optional<fs::path> nas_child(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  const fs::path canon = fs::canonical(path, ec);
  if (ec || !fs::is_directory(canon, ec) || !canon.has_parent_path()) return std::nullopt;
  if (canon.parent_path() != root) return std::nullopt;
  return canon;
}

}  // namespace nas

namespace {

IoError nas_error(base::IoKind kind, const char* text) { return IoError::custom(kind, text); }

// The full Unicode lower case of a name, as no particular language has it.
std::string lower_unicode(const std::string& name) {
  std::string out;
  icu::UnicodeString::fromUTF8(
      icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// A path that cannot be resolved, such as a share whose folder is gone, is returned as given, so
// it still takes part in the comparisons.
fs::path canonical_or(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

}  // namespace

// Returns each folder with the path to use for it, sorted by name. The shares are copied under mu_
// and the directory is walked without it, so the result may be out of date by the time a caller
// acts on it.
std::expected<std::vector<std::pair<nas::NasFolder, fs::path>>, IoError> SyncService::nas_scan() {
  if (!nas_root_)
    return std::unexpected(nas_error(base::IoKind::NotFound, "no NAS folders are mounted"));
  std::error_code ec;
  const fs::path root = fs::canonical(*nas_root_, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()).context(*nas_root_));
  std::vector<fs::path> data{canonical_or(data_dir_)};
  if (folders_root_) {
    // The parent of the folders root is protected, not just the root itself: with
    // "/srv/ks/folders", all of "/srv/ks" counts as data.
    const fs::path f = canonical_or(*folders_root_);
    data.push_back(f.has_parent_path() ? f.parent_path() : f);
  }
  std::vector<std::pair<std::string, fs::path>> shares;
  {
    std::lock_guard lock(mu_);
    for (const auto& s : store_.shares) shares.emplace_back(s.id, canonical_or(s.folder));
  }
  fs::directory_iterator it(root, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()).context(root.string()));
  std::vector<std::pair<nas::NasFolder, fs::path>> out;
  std::vector<fs::path> listed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = nas::plain(it->path().filename());
    // These entries are left out altogether rather than listed as refused, so nas_add cannot find
    // them either.
    if (name.empty() || name[0] == '#' || name[0] == '.' || name[0] == '@') continue;
    // Has its own error code, so an entry that cannot be examined is skipped without disturbing
    // the `ec` that steers the walk.
    std::error_code st;
    if (!fs::is_directory(it->path(), st) || st) continue;
    nas::NasFolder f;
    f.name = name;
    fs::path where;
    if (auto canon = nas::nas_child(root, it->path())) {
      // A link and its target can both stand under the root and resolve to one folder, which would
      // appear twice with the same id; the first one met is kept.
      if (std::find(listed.begin(), listed.end(), *canon) != listed.end()) continue;
      listed.push_back(*canon);
      for (const auto& [id, folder] : shares) {
        if (folder == *canon) {
          f.share = id;
          break;
        }
      }
      // As nested() works both ways, a folder that contains the data is refused as well as one
      // lying inside it. A folder already shared can be marked here too.
      for (const auto& d : data) {
        if (nas::nested(*canon, d)) f.refused = "inside_data";
      }
      // A shared folder is nested with itself, so without the test of `share` it would be refused
      // for overlapping its own share.
      if (!f.refused && !f.share) {
        for (const auto& [id, folder] : shares) {
          if (nas::nested(*canon, folder)) f.refused = "overlaps";
        }
      }
      f.id = nas::nas_id(*canon);
      where = *canon;
    } else {
      // With no canonical path under the root to hash, the id comes from the entry's own path.
      // nas_add turns such a folder away before using its path.
      f.id = nas::nas_id(it->path());
      f.refused = "outside";
      where = it->path();
    }
    out.emplace_back(std::move(f), std::move(where));
  }
  // Names are UTF-8 (made so when listed); their lower case is compared
  // byte by byte, and equal ones keep the order of the listing.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Each lower-case name is made once and carries its index: "beta", "Alpha" become ("beta", 0),
    // ("alpha", 1), which sort to the indexes 1, 0. Each index occurs once, so each folder is
    // moved once.
    keys.emplace_back(lower_unicode(out[i].first.name), i);
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<nas::NasFolder, fs::path>> sorted;
  sorted.reserve(out.size());
  for (const auto& k : keys) sorted.push_back(std::move(out[k.second]));
  return sorted;
}

std::expected<std::vector<nas::NasFolder>, IoError> SyncService::nas_folders() {
  auto scan = nas_scan();
  if (!scan) return std::unexpected(scan.error());
  std::vector<nas::NasFolder> out;
  for (auto& [f, p] : *scan) out.push_back(std::move(f));
  return out;
}

// Takes an id and gets the path from a fresh scan, so only a folder that stands under the root now
// can be shared. Returns the new share's id and its folder as text.
std::expected<std::pair<std::string, std::string>, IoError> SyncService::nas_add(
    const std::string& id) {
  if (!folders_root_)
    return std::unexpected(nas_error(base::IoKind::Unsupported, "not a Kestrin Server"));
  const bool well_formed = id.size() == 16 && std::all_of(id.begin(), id.end(), [](char c) {
                             return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                           });
  if (!well_formed) return std::unexpected(nas_error(base::IoKind::NotFound, "no such NAS folder"));
  auto scan = nas_scan();
  if (!scan) return std::unexpected(scan.error());
  auto found =
      std::find_if(scan->begin(), scan->end(), [&](const auto& f) { return f.first.id == id; });
  if (found == scan->end())
    return std::unexpected(nas_error(base::IoKind::NotFound, "no such NAS folder"));
  const auto& [folder, path] = *found;
  // Tested before `refused`, since a folder can carry both and is then reported as shared already.
  if (folder.share) {
    return std::unexpected(nas_error(base::IoKind::AlreadyExists, "this folder is shared already"));
  }
  if (folder.refused)
    return std::unexpected(IoError::custom(base::IoKind::InvalidInput, *folder.refused));
  if (!nas::writable(path)) {
    return std::unexpected(
        nas_error(base::IoKind::PermissionDenied, "the server cannot write to this folder"));
  }
  const std::string text = nas::plain(path);
  auto rnd = random(8);
  if (!rnd) return std::unexpected(rnd.error());
  const std::string share_id = hex(*rnd);
  {
    std::lock_guard lock(mu_);
    // Checked again because mu_ was free since the scan: another call may have added this folder,
    // or one overlapping it, in the meantime.
    for (const auto& s : store_.shares) {
      if (nas::nested(canonical_or(s.folder), path)) {
        return std::unexpected(
            nas_error(base::IoKind::AlreadyExists, "this folder is shared already"));
      }
    }
    Share s;
    s.id = share_id;
    s.name = folder.name;
    s.folder = text;
    s.owner = true;
    s.offer = true;
    s.nas = true;
    store_.shares.push_back(std::move(s));
    if (auto r = save_locked(); !r) return std::unexpected(r.error());
  }
  ensure_listener();
  // The call returns without waiting for the folder to be indexed. The id is captured by value
  // because the thread can outlive this frame.
  if (auto started = spawn_detached([this, share_id] { nas_first_scan(share_id); }); !started) {
    return std::unexpected(started.error());
  }
  return std::pair{share_id, text};
}

// Reports nothing to anyone: each failed step just ends it, and the index is saved only after a
// scan that succeeded.
void SyncService::nas_first_scan(const std::string& share_id) {
  auto lock_of = folder_lock(share_id);
  std::lock_guard lock(*lock_of);
  // Looked up holding the share: a share removed before its first scan
  // leaves no state folder behind.
  auto share = share_by_id(share_id);
  if (!share) return;
  auto state = share_state(share_id);
  if (!state) return;
  folder::LocalIndex index = folder::load_index(*state);
  if (!folder::check_root(share->folder, *state)) return;
  if (index.scan(share->folder)) (void)folder::save_index(*state, index);
}

std::vector<std::string> SyncService::nas_shares() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& s : store_.shares) {
    if (s.nas) out.push_back(s.id);
  }
  return out;
}

// Works on a copy of the share, so mu_ is free during the deletion and the folder's path is still
// at hand after it. A share owned by another device counts as not found.
std::expected<fs::path, IoError> SyncService::nas_remove(const std::string& share_id) {
  std::optional<Share> share;
  {
    std::lock_guard lock(mu_);
    for (const auto& s : store_.shares) {
      if (s.id == share_id && s.owner) share = s;
    }
  }
  if (!share) return std::unexpected(nas_error(base::IoKind::NotFound, "no such folder"));
  if (!share->nas) {
    return std::unexpected(nas_error(base::IoKind::InvalidInput, "not a NAS folder"));
  }
  // The share ends as any folder shared from here does: its members are
  // told it stopped and its invitations go. The folder and its files stay
  // on the NAS.
  if (auto r = delete_share(share_id, false, false); !r) return std::unexpected(r.error());
  // Reached only once the share is deleted; if that fails, its state stays for the share that
  // remains.
  drop_share_state(share_id);
  return fs::path(share->folder);
}

}  // namespace kestrin_sync::service
