// Protected folders: protect, unprotect, the lists, labels and path lookups.

#include <dirent.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <utility>

#include "base/utf8.h"
#include "engine/capture/schedule.h"
#include "engine/vault/vault.h"
#include "engine/vault/vault_detail.h"
#include "engine/vault/vault_state.h"

namespace kestrin::vault {

namespace {

// Keeps three records of the protected folders in step: the rows in the index, the entries and
// extra keys of the manifest, and the roots_ list in memory. protect and unprotect store the
// change first and alter roots_ only once that has succeeded, so a failure leaves the memory as it
// was. Unprotecting removes no row or history; it adds the folder's id to the retired list, and
// protecting the same path again takes it off. The lookups read roots_ and the manifest extras.
constexpr std::string_view kRetiredRoots = "retired_roots";
constexpr std::string_view kBaselines = "folder_baselines";
constexpr std::string_view kLabels = "folder_labels";
constexpr std::string_view kExcludeExtra = "exclude_extra";

// Linux file systems tell names apart by their exact bytes, so a folder is
// recorded case- and normalisation-sensitive: two files whose names differ
// only in case must never share one history.
constexpr bool kCaseInsensitive = false;
// Both flags go into the index row and into the Root in memory, and the two must agree.
constexpr bool kNormInsensitive = false;

// Folder names never walked or queued.
const std::vector<std::string>& skipped_folder_names() {
  static const std::vector<std::string> names = {
      "$recycle.bin", "#recycle",     "#snapshot", "@eadir", "system volume information",
      ".trash*",      ".trashes",     "temp",      "tmp",    ".cache",
      "__pycache__",  "node_modules", ".git",      ".svn",   ".hg",
  };
  // Built once and handed out by reference; entries may hold a wildcard, as ".trash*" does.
  return names;
}

json::Member* find_extra(manifest::Extra& extra, std::string_view key) {
  auto it =
      std::find_if(extra.begin(), extra.end(), [&](const json::Member& m) { return m.key == key; });
  return it == extra.end() ? nullptr : &*it;
}

// Gives the value, where the overload for a mutable list gives the whole member so that put_extra
// can replace it. Both answer null for an absent key.
const json::Value* find_extra(const manifest::Extra& extra, std::string_view key) {
  auto it =
      std::find_if(extra.begin(), extra.end(), [&](const json::Member& m) { return m.key == key; });
  return it == extra.end() ? nullptr : &it->value;
}

// Sets an extra key: replaced where it stands, or appended.
void put_extra(manifest::Extra& extra, std::string_view key, json::Value value) {
  if (json::Member* m = find_extra(extra, key)) {
    m->value = std::move(value);
  } else {
    extra.push_back({std::string(key), std::move(value)});
  }
}

bool has_dot_component(const fs::path& p) {
  // Refuses such paths because folders are compared by their spelling: "/a/../b" and "/b" would
  // otherwise be recorded as two folders.
  return std::any_of(p.begin(), p.end(), [](const fs::path& c) { return c == "." || c == ".."; });
}

using detail::DirCloser;
using detail::io_at;

// What a path to protect is: a folder, or one of the refusals.
Result<void> check_folder(const fs::path& folder) {
  struct stat st {};
  // lstat does not follow a final link, so a link to a folder is reported as a link and refused.
  if (::lstat(folder.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      return std::unexpected(
          Error(Error::InvalidPath)
              .with_detail(folder.string() + " is a symbolic link, not a folder"));
    }
    if (!S_ISDIR(st.st_mode)) {
      return std::unexpected(
          Error(Error::InvalidPath).with_detail(folder.string() + " is a file, not a folder"));
    }
    return {};
  }
  // Only a missing path goes on to the parent's listing; any other error, such as a denied
  // permission, is returned as it is.
  if (errno != ENOENT) return std::unexpected(io_at("stat", folder, errno));
  // Not found: absent, unless its folder still lists it (it is going or coming).
  const fs::path parent = folder.parent_path();
  std::unique_ptr<DIR, DirCloser> dir(::opendir(parent.c_str()));
  if (!dir) return std::unexpected(io_at("list", parent, errno));
  const std::string name = folder.filename().native();
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it
  // must be zero before the loop.
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    // The name is listed although lstat did not find it, so the folder is changing right now. This
    // gets its own error, apart from a path that does not exist.
    if (name == entry->d_name) return std::unexpected(Error(Error::SourceChanged));
  }
  if (errno != 0) return std::unexpected(io_at("list", parent, errno));
  return std::unexpected(
      Error(Error::InvalidPath).with_detail(folder.string() + " does not exist"));
}

// True when `folder` is the vault folder or lies inside it, however either
// path is spelled (links, relative vault paths).
bool inside_vault(const fs::path& folder, const fs::path& vault_dir) {
  std::error_code ec;
  const fs::path vault_abs = fs::absolute(vault_dir, ec).lexically_normal();
  // The cheap test on spelling comes first; the one below compares identities on disk and also
  // catches a path that reaches the vault folder through a link.
  if (!ec && base::within(folder, vault_abs)) return true;
  struct stat vault {};
  if (::stat(vault_dir.c_str(), &vault) != 0) return false;
  for (fs::path p = folder;; p = p.parent_path()) {
    struct stat st {};
    // An inode number is unique only within its device, so both must match. An ancestor that
    // cannot be queried is passed over.
    if (::stat(p.c_str(), &st) == 0 && st.st_dev == vault.st_dev && st.st_ino == vault.st_ino) {
      return true;
    }
    // The root is its own parent, which ends the climb.
    if (p == p.parent_path()) return false;
  }
}

// The given path without a trailing separator.
fs::path without_trailing_separator(const fs::path& p) {
  // "/a/b/" becomes "/a/b", while "/" has no relative part and is kept. With the separator left
  // on, lstat would follow a final link and check_folder would take it for a folder.
  if (p.has_relative_path() && !p.has_filename()) return p.parent_path();
  return p;
}

}  // namespace

// ---- manifest extras -------------------------------------------------------------

std::vector<std::int64_t> retired_roots(const manifest::Manifest& m) {
  std::vector<std::int64_t> ids;
  const json::Value* v = find_extra(m.extra, kRetiredRoots);
  const json::Array* list = v ? v->as_array() : nullptr;
  // A missing key, or a value that is not an array, reads as no retired folders.
  if (!list) return ids;
  for (const json::Value& e : *list) {
    // The bound keeps the cast from turning a huge number negative. Entries that are not integers
    // are passed over.
    if (const auto* u = e.as_u64(); u && *u <= static_cast<std::uint64_t>(INT64_MAX)) {
      ids.push_back(static_cast<std::int64_t>(*u));
    } else if (const auto* i = e.as_i64()) {
      ids.push_back(*i);
    }
  }
  return ids;
}

void set_retired_roots(manifest::Manifest& m, const std::vector<std::int64_t>& ids) {
  // An empty list is not stored; the key is removed instead, so a manifest without retired folders
  // carries none.
  if (!ids.empty()) {
    json::Array list(ids.begin(), ids.end());
    put_extra(m.extra, kRetiredRoots, std::move(list));
    return;
  }
  auto it = std::find_if(m.extra.begin(), m.extra.end(),
                         [](const json::Member& e) { return e.key == kRetiredRoots; });
  if (it == m.extra.end()) return;
  // The last key takes the removed key's place.
  if (&*it != &m.extra.back()) *it = std::move(m.extra.back());
  // Runs after the move above, so what is dropped is either the key itself or the emptied last
  // slot. The order of the other extras may change.
  m.extra.pop_back();
}

std::string base64(base::ByteView bytes) {
  if (bytes.empty()) return {};
  // The length includes the terminating zero that sodium writes: 3 bytes give 5, and the resize
  // below leaves 4 characters.
  const std::size_t size = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(size, '\0');
  sodium_bin2base64(out.data(), size, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(size - 1);  // the terminating zero
  return out;
}

// ---- protect and unprotect ---------------------------------------------------------

Result<std::int64_t> Vault::protect(const fs::path& given) {
  if (auto r = require_writable(); !r) return std::unexpected(r.error());
  if (given.is_relative() || has_dot_component(given)) {
    return std::unexpected(
        Error(Error::InvalidPath).with_detail(given.string() + " is not an absolute, plain path"));
  }
  // Must come before check_folder and the comparison with known folders, which both rely on the
  // plain spelling.
  const fs::path folder = without_trailing_separator(given);
  if (auto r = check_folder(folder); !r) return std::unexpected(r.error());

  auto known = std::find_if(s_->roots_.begin(), s_->roots_.end(),
                            [&](const Root& r) { return detail::same_path(r.path, folder); });
  if (known != s_->roots_.end()) {
    // Protecting an active folder again changes nothing and returns its id.
    if (known->active) return known->id;
    std::vector<std::int64_t> ids = retired_roots(s_->manifest_);
    // A retired folder gets its old id back, so its history continues under the same row and no
    // second row is made. erase drops every copy of the id.
    std::erase(ids, known->id);
    manifest::Manifest next = s_->manifest_;
    set_retired_roots(next, ids);
    if (auto r = replace_manifest(std::move(next)); !r) return std::unexpected(r.error());
    // Set only after the manifest was replaced, so a failed write leaves the folder retired in
    // memory too.
    known->active = true;
    return known->id;
  }

  if (inside_vault(folder, s_->dir_)) {
    const bool itself = detail::same_path(folder, s_->dir_);
    return std::unexpected(Error(Error::InvalidPath)
                               .with_detail(folder.string() + (itself ? " is the vault itself"
                                                                      : " lies inside the vault")));
  }

  const base::ByteView path_bytes = base::as_bytes(folder.native());
  // One sealed path goes into the index row, and the one sealed next goes into the manifest as
  // base64.
  auto sealed_row = s_->names_.seal_root(path_bytes);
  if (!sealed_row) return std::unexpected(sealed_row.error());
  auto sealed_entry = s_->names_.seal_root(path_bytes);
  if (!sealed_entry) return std::unexpected(sealed_entry.error());

  // The row is committed only once the manifest names the folder, so a
  // failure leaves neither behind and a retry starts afresh.
  sqlite::Connection& conn = s_->index_.connection();
  auto tx = conn.begin(sqlite::TxKind::Immediate);
  if (!tx) return std::unexpected(tx.error());
  auto id =
      s_->index_.add_root(*sealed_row, index::kPlatformBytes, kCaseInsensitive, kNormInsensitive);
  // Returning here drops the transaction without a commit, so no row remains.
  if (!id) return std::unexpected(id.error());

  manifest::Manifest next = s_->manifest_;
  next.folders.push_back(manifest::Folder{
      .root_os = base64(*sealed_entry),
      .platform = std::string(manifest::THIS_PLATFORM),
      .include = {"**"},
      .exclude = schedule::default_ignore(),
      .extra = {},
  });
  json::Object baselines;
  // as_const picks the overload that gives the value. It points into next.extra, so the object is
  // copied before put_extra replaces that value.
  if (const json::Value* old = find_extra(std::as_const(next).extra, kBaselines);
      old && old->as_object()) {
    baselines = *old->as_object();
  }
  const std::string id_text = std::to_string(*id);
  // An entry left under the same id is removed first, so the object holds one baseline for each
  // id.
  std::erase_if(baselines, [&](const json::Member& m) { return m.key == id_text; });
  baselines.push_back({id_text, json::Value(-clock_ns())});
  put_extra(next.extra, kBaselines, std::move(baselines));

  // A refused commit leaves the row out of the index and the old manifest
  // goes back.
  if (auto r = replace_manifest(std::move(next), [&] { return tx->commit(); }); !r)
    return std::unexpected(r.error());
  // Reached only when both the manifest and the row are stored, so roots_ does not list a folder
  // that a reopened vault would lack.
  s_->roots_.push_back(Root{
      .path = folder,
      .id = *id,
      .case_insensitive = kCaseInsensitive,
      .norm_insensitive = kNormInsensitive,
      .platform = platform_kind(index::kPlatformBytes),
      .active = true,
  });
  return *id;
}

Result<bool> Vault::unprotect(const fs::path& folder) {
  if (auto r = require_writable(); !r) return std::unexpected(r.error());
  auto root = std::find_if(s_->roots_.begin(), s_->roots_.end(), [&](const Root& r) {
    return r.active && detail::same_path(r.path, folder);
  });
  // A folder that is unknown or already retired is no error; the answer is false and nothing is
  // written.
  if (root == s_->roots_.end()) return false;

  std::vector<std::int64_t> ids = retired_roots(s_->manifest_);
  ids.push_back(root->id);
  manifest::Manifest next = s_->manifest_;
  set_retired_roots(next, ids);
  if (auto r = replace_manifest(std::move(next)); !r) return std::unexpected(r.error());
  // The entry stays in roots_, so the views can still show the folder's history and protect can
  // find its id.
  root->active = false;

  // Queued files of the folder, and of folders nested in it, are not captured.
  std::erase_if(s_->queue_, [&](const auto& item) {
    const fs::path& p = item.second.path;
    return base::within(p, folder);
  });
  return true;
}

// ---- lists and lookups ---------------------------------------------------------------

std::vector<fs::path> Vault::folders() const {
  std::vector<fs::path> out;
  for (const Root& r : s_->roots_) {
    if (r.active) out.push_back(r.path);
  }
  return out;
}

std::optional<std::string> Vault::label(std::int64_t folder_id) const {
  const json::Value* labels = find_extra(s_->manifest_.extra, kLabels);
  // From here on anything missing or unreadable gives no label: a wrong JSON type, bad hex, a text
  // that does not open for this folder id, or invalid UTF-8.
  if (!labels || !labels->as_object()) return std::nullopt;
  const json::Value* entry = labels->find(std::to_string(folder_id));
  const std::string* hex = entry ? entry->as_string() : nullptr;
  if (!hex) return std::nullopt;
  auto sealed = base::from_hex(*hex);
  if (!sealed) return std::nullopt;
  auto opened = s_->names_.open_label(folder_id, *sealed);
  if (!opened) return std::nullopt;
  std::string text(base::as_text(*opened));
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::vector<std::pair<fs::path, std::string>> Vault::folder_labels() const {
  std::vector<std::pair<fs::path, std::string>> out;
  // Retired folders are included, unlike in folders().
  for (const Root& r : s_->roots_) {
    if (auto text = label(r.id)) out.emplace_back(r.path, std::move(*text));
  }
  return out;
}

std::optional<std::pair<std::size_t, fs::path>> Vault::locate_in(const fs::path& path,
                                                                 bool only_active) const {
  // Answers the index into roots_ and the rest of the path below that folder. With "/home/a" and
  // "/home/a/docs" protected, "/home/a/docs/x.txt" gives the second folder and "x.txt".
  std::optional<std::pair<std::size_t, fs::path>> best;
  std::size_t best_length = 0;
  for (std::size_t i = 0; i < s_->roots_.size(); ++i) {
    const Root& r = s_->roots_[i];
    if (only_active && !r.active) continue;
    auto rest = detail::below(path, r.path);
    if (!rest) continue;
    // Each match is an ancestor of the same path, so the longer spelling in bytes is also the
    // deeper folder.
    const std::size_t length = r.path.native().size();
    // Longest folder path wins; among equals the later one.
    if (!best || length >= best_length) {
      best = std::pair{i, std::move(*rest)};
      best_length = length;
    }
  }
  return best;
}

bool Vault::is_skipped_folder(base::ByteView name) const {
  // Patterns are matched against text, so bytes of the name that are not UTF-8 are replaced first.
  const std::string text = base::lossy_utf8(base::as_text(name));
  if (schedule::is_ignored(text, skipped_folder_names())) return true;
  std::vector<std::string> extra;
  // The vault's own patterns are read from the manifest on each call, so a changed list takes
  // effect at the next one. They add to the built-in names and cannot switch one off.
  if (const json::Value* v = find_extra(s_->manifest_.extra, kExcludeExtra)) {
    if (const json::Array* list = v->as_array()) {
      for (const json::Value& e : *list) {
        if (const std::string* s = e.as_string()) extra.push_back(*s);
      }
    }
  }
  return schedule::is_ignored(text, extra);
}

}  // namespace kestrin::vault
