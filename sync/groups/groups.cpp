/*
 * Turns sync groups into JSON and back, checks their definitions, and holds the shared helpers for
 * ids, paths and file hashes. The field tables of Member and Group drive reading and writing
 * alike, so the list form and the single-group form agree. Writing first refuses member paths that
 * are not UTF-8, then serialises the records and parses that text back into a tree. Validation
 * compares members by their norm() text, which ends in lower(). Apart from the Meter handed to
 * hash_counted, no state is shared between calls.
 */
#include "sync/groups/groups.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <filesystem>

#include <set>
#include <vector>

#include "base/blake3.h"
#include "base/file.h"
#include "base/json_record.h"
#include "base/utf8.h"
#include "sync/groups/exclude.h"
#include "sync/groups/paths.h"

namespace kestrin_sync::groups {

namespace json = kestrin::json;
namespace base = kestrin::base;

// The return type is deduced, so this definition has to stand ahead of the code below that reads
// or writes records. defaulted() covers a key missing from the input: a member stored without
// keep_deleted_days gets 90.
constexpr auto Member::json_fields() {
  using json::field;
  return json::Fields{
      field("id", &Member::id),
      field("label", &Member::label).defaulted(),
      field("path", &Member::path),
      field("role", &Member::role),
      field("rank", &Member::rank),
      field("excludes", &Member::excludes).defaulted(),
      field("keep_deleted_days", &Member::keep_deleted_days)
          .defaulted(std::optional<std::uint32_t>(90)),
      field("enabled", &Member::enabled).defaulted(true),
  };
}

constexpr auto Group::json_fields() {
  using json::field;
  return json::Fields{
      field("id", &Group::id),
      field("name", &Group::name),
      field("members", &Group::members),
      field("excludes", &Group::excludes).defaulted(),
      field("never_download_online_only", &Group::never_download_online_only).defaulted(),
      field("every_minutes", &Group::every_minutes).defaulted(),
  };
}

Error other(std::string text) { return Error::custom(base::IoKind::Other, std::move(text)); }

// The role's number is the index into the names, so both lists must keep one order: SendOnly is 1
// and gives "send_only".
std::string_view role_name(Role r) { return json_enum(Role{}).names[static_cast<std::size_t>(r)]; }

namespace {

// A group list nests five levels at its deepest: list, group, members, member, excludes.
constexpr std::size_t kMaxDepth = 16;

bool paths_are_text(const Group& g) {
  for (const auto& m : g.members) {
    if (!base::is_valid_utf8(m.path)) return false;
  }
  return true;
}

Error bad_path_text() { return other("path contains invalid UTF-8 characters"); }

}  // namespace

std::optional<std::string> Group::validate() const {
  if (members.size() < 2) return "a group needs at least two members";
  std::set<std::string_view> ids;
  bool empty = false;
  for (const auto& m : members) {
    ids.insert(m.id);
    empty = empty || m.id.empty();
  }
  // A repeated id leaves the set smaller than the list: members a, b, a give two ids for three
  // members.
  if (ids.size() < members.size() || empty) return "member ids must be unique and not empty";
  std::vector<std::string> normed;
  normed.reserve(members.size());
  for (const auto& m : members) normed.push_back(norm(m.path));
  // The "/" after the shared start matters: "/a/b/c" is inside "/a/b", but "/a/bc" is not. The
  // root "/" has an empty norm, so a path starting with "/" counts as inside it.
  const auto inside = [](const std::string& a, const std::string& b) {
    return a.size() > b.size() && a.compare(0, b.size(), b) == 0 && a[b.size()] == '/';
  };
  for (std::size_t i = 0; i < members.size(); ++i) {
    for (std::size_t j = i + 1; j < members.size(); ++j) {
      const auto& a = normed[i];
      const auto& b = normed[j];
      if (a == b || inside(a, b) || inside(b, a)) {
        return members[i].id + " and " + members[j].id +
               " are the same folder or inside each other";
      }
    }
  }
  for (const auto& m : members) {
    // The rules are built only to learn whether the group's and the member's patterns are accepted
    // together, then dropped.
    auto rules = exclude::Excludes::make(excludes, m.excludes);
    if (!rules) return m.id + ": " + rules.error();
  }
  return std::nullopt;
}

Result<json::Value> Group::to_json_value() const {
  if (!paths_are_text(*this)) return std::unexpected(bad_path_text());
  auto tree = json::parse(json::to_json(*this), kMaxDepth);
  if (!tree) return std::unexpected(other(tree.error().message()));
  return std::move(*tree);
}

std::expected<Group, std::string> Group::from_json_value(const json::Value& v) {
  Group g;
  if (auto r = json::read_value(v, g); !r) return std::unexpected(r.error().message());
  return g;
}

Result<std::string> groups_to_file_text(const std::vector<Group>& groups) {
  for (const auto& g : groups) {
    if (!paths_are_text(g)) return std::unexpected(bad_path_text());
  }
  auto tree = json::parse(json::to_json(groups), kMaxDepth);
  if (!tree) return std::unexpected(other(tree.error().message()));
  std::string out;
  json::write_pretty(out, *tree);
  return out;
}

std::expected<std::vector<Group>, std::string> groups_from_file_text(std::string_view text) {
  auto list = json::read<std::vector<Group>>(text, kMaxDepth);
  if (!list) return std::unexpected(list.error().message());
  return std::move(*list);
}

bool valid_group_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string lower(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out;
  if (ascii) {
    out.reserve(text.size());
    for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return out;
  }
  const std::string valid = base::lossy_utf8(text);
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(valid.data(), static_cast<std::int32_t>(valid.size())));
  // The root locale keeps the result the same whatever the computer's language; Turkish rules
  // would lower "I" to a dotless letter.
  s.toLower(icu::Locale::getRoot());
  s.toUTF8String(out);
  return out;
}

std::string norm(std::string_view path) {
  std::string s = base::lossy_utf8(path);
  // Separators are unified first so that a trailing "\" is stripped too: "C:\Data\" becomes
  // "c:/data".
  for (auto& c : s) {
    if (c == '\\') c = '/';
  }
  while (!s.empty() && s.back() == '/') s.pop_back();
  return lower(s);
}

Result<std::string> hash_counted(const std::string& root, std::string_view rel, Meter& meter,
                                 bool online) {
  auto at = paths::open_parent(root, rel, false);
  if (!at) return std::unexpected(at.error());
  auto fd = paths::open_regular_at(at->first.get(), at->second);
  if (!fd) return std::unexpected(fd.error());
  constexpr std::size_t kBuffer = std::size_t{4} << 20;
  constexpr std::size_t kChunk = std::size_t{64} << 10;
  std::vector<std::uint8_t> buf(kBuffer);
  base::Blake3 hasher;
  for (;;) {
    // A 5 MiB file takes two reads: 4 MiB hashed in 64 pieces, then 1 MiB in 16, and the short
    // read ends the loop. A file of exactly 4 MiB ends on a second read of 0 bytes.
    auto n = base::read_full(fd->get(), buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    meter.read_bytes.fetch_add(*n, std::memory_order_relaxed);
    if (online) meter.online_bytes.fetch_add(*n, std::memory_order_relaxed);
    for (std::size_t at = 0; at < *n; at += kChunk) {
      hasher.update(base::ByteView(buf.data() + at, std::min(kChunk, *n - at)));
    }
    if (*n < buf.size()) break;
  }
  return hasher.finalize().hex();
}

}  // namespace kestrin_sync::groups
