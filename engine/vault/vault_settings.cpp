// The adjustable settings of a vault and the labels of its folders, both kept
// in the manifest.

#include <algorithm>

#include "base/utf8.h"
#include "engine/vault/vault.h"
#include "engine/vault/vault_detail.h"
#include "engine/vault/vault_state.h"

namespace kestrin::vault {

namespace {

constexpr std::string_view kExcludeExtra = "exclude_extra";
constexpr std::string_view kMethodExtra = "capture_method";
constexpr std::string_view kLabels = "folder_labels";
constexpr std::string_view kDefaultMethod = "smart";
// A label longer than this is refused.
constexpr std::size_t kMaxLabel = 256;
// More exclusions than this, or a longer one, are refused.
constexpr std::size_t kMaxExclusions = 1024;
constexpr std::size_t kMaxExclusion = 1024;

// The pointer leads into `extra` itself, so it holds only until that list is next changed; null
// means the key is absent.
const json::Value* extra_value(const manifest::Extra& extra, std::string_view key) {
  auto it =
      std::find_if(extra.begin(), extra.end(), [&](const json::Member& m) { return m.key == key; });
  return it == extra.end() ? nullptr : &it->value;
}

// An existing member is overwritten where it stands, so the order of the others is kept; a new one
// goes to the end.
void put_extra(manifest::Extra& extra, std::string_view key, json::Value value) {
  auto it =
      std::find_if(extra.begin(), extra.end(), [&](const json::Member& m) { return m.key == key; });
  if (it != extra.end()) {
    it->value = std::move(value);
  } else {
    extra.push_back({std::string(key), std::move(value)});
  }
}

void drop_extra(manifest::Extra& extra, std::string_view key) {
  std::erase_if(extra, [&](const json::Member& m) { return m.key == key; });
}

// The limit counts bytes, not characters: 129 two-byte characters make 258 bytes and fail a limit
// of 256. NUL needs its own test because it is valid UTF-8.
bool usable_text(const std::string& s, std::size_t limit) {
  return !s.empty() && s.size() <= limit && base::is_valid_utf8(s) &&
         s.find('\0') == std::string::npos;
}

}  // namespace

// Reads leniently: an extra of the wrong JSON type, or a list entry that is no string, is passed
// over instead of failing the call. An absent or empty method leaves the initial value of
// `VaultSettings`.
VaultSettings Vault::settings() const {
  VaultSettings s;
  s.max_revisions = s_->manifest_.retention.max_revisions;
  s.max_age_days = s_->manifest_.retention.max_age_days;
  s.cap_percent = s_->manifest_.retention.cap_percent;
  s.level = static_cast<std::uint8_t>(s_->manifest_.codec.level);
  if (const json::Value* v = extra_value(s_->manifest_.extra, kExcludeExtra)) {
    if (const json::Array* list = v->as_array()) {
      for (const json::Value& e : *list) {
        if (const std::string* text = e.as_string()) s.exclusions.push_back(*text);
      }
    }
  }
  if (const json::Value* v = extra_value(s_->manifest_.extra, kMethodExtra)) {
    if (const std::string* text = v->as_string(); text && !text->empty()) s.method = *text;
  }
  return s;
}

Result<void> Vault::set_settings(const VaultSettings& s) {
  if (auto r = require_writable(); !r) return std::unexpected(r.error());
  // Everything is checked before anything is built, so one bad exclusion refuses the whole call
  // and the manifest stays as it was.
  if (s.max_revisions == 0 || s.max_age_days == 0 || s.cap_percent < 1 || s.cap_percent > 50 ||
      s.level < 1 || s.level > 22 || !usable_text(s.method, 64) ||
      s.exclusions.size() > kMaxExclusions ||
      !std::all_of(s.exclusions.begin(), s.exclusions.end(),
                   [](const std::string& e) { return usable_text(e, kMaxExclusion); })) {
    return std::unexpected(Error(Error::InvalidSettings));
  }
  // The edits go to a copy, which carries over extras not handled here, such as the folder labels,
  // and lets the result be compared with the current manifest below.
  manifest::Manifest next = s_->manifest_;
  next.retention.max_revisions = s.max_revisions;
  next.retention.max_age_days = s.max_age_days;
  next.retention.cap_percent = s.cap_percent;
  next.codec.level = s.level;
  // No exclusions is stored as no member at all; `settings()` then returns an empty list.
  if (s.exclusions.empty()) {
    drop_extra(next.extra, kExcludeExtra);
  } else {
    json::Array list;
    for (const std::string& e : s.exclusions) list.emplace_back(e);
    put_extra(next.extra, kExcludeExtra, std::move(list));
  }
  if (s.method == kDefaultMethod) {
    drop_extra(next.extra, kMethodExtra);
  } else {
    put_extra(next.extra, kMethodExtra, json::Value(s.method));
  }
  if (next == s_->manifest_) return {};
  return replace_manifest(std::move(next));
}

// Sets the label of a folder that is already one of the vault's roots, or removes it when `label`
// is none; any other folder is an invalid path.
Result<void> Vault::set_label(const fs::path& folder, std::optional<std::string> label) {
  if (auto r = require_writable(); !r) return std::unexpected(r.error());
  auto root = std::find_if(s_->roots_.begin(), s_->roots_.end(),
                           [&](const Root& r) { return detail::same_path(r.path, folder); });
  if (root == s_->roots_.end()) return std::unexpected(Error(Error::InvalidPath));
  if (label && !usable_text(*label, kMaxLabel))
    return std::unexpected(Error(Error::InvalidSettings));

  json::Object labels;
  if (const json::Value* old = extra_value(s_->manifest_.extra, kLabels); old && old->as_object()) {
    labels = *old->as_object();
  }
  // Labels are keyed by the root's id in decimal, not by its path. The old entry goes first in
  // both cases, so a folder never ends up with two.
  const std::string id_text = std::to_string(root->id);
  std::erase_if(labels, [&](const json::Member& m) { return m.key == id_text; });
  if (label) {
    // The id enters the associated data as eight little-endian bytes (258 becomes 02 01 and six
    // zeros), beside the vault id. This ties a sealed label to its vault and folder, so whatever
    // opens it must build the same bytes.
    std::uint8_t id[8];
    base::store_le64(id, static_cast<std::uint64_t>(root->id));
    auto sealed = s_->names_.seal(names::NameCipher::aad(s_->names_.vault_id(), "label", id),
                                  base::as_bytes(*label));
    if (!sealed) return std::unexpected(sealed.error());
    // Sealed bytes need not be valid UTF-8, so they are kept as hex text in the JSON.
    labels.push_back({id_text, json::Value(base::to_hex(*sealed))});
  }

  manifest::Manifest next = s_->manifest_;
  // Removing the last label removes the whole member, so no empty object stays behind.
  if (labels.empty()) {
    drop_extra(next.extra, kLabels);
  } else {
    put_extra(next.extra, kLabels, std::move(labels));
  }
  if (next == s_->manifest_) return {};
  return replace_manifest(std::move(next));
}

}  // namespace kestrin::vault
