/*
 * Reads the keep list that sits beside a snapshot and answers, key by key, whether that list
 * retains a remote key. load finds the file through path_for and hands its text to parse, which
 * copies the JSON arrays into the sets that keeps searches.
 */
#include "remote/backup/keep_list.h"

#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/json_record.h"

namespace kestrin_remote::backup {

namespace base = kestrin::base;
namespace json = kestrin::json;

namespace {

// The file's form; unlisted keys are skipped, a listed key twice refused.
struct KeepFile {
  std::vector<std::string> objects;
  std::vector<std::string> packs;
  std::vector<std::string> bpacks;
  std::uint64_t left_out = 0;

  static constexpr std::string_view json_name = "struct KeepList";
  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    using json::field;
    return json::Fields{
        field("objects", &KeepFile::objects).defaulted(),
        field("packs", &KeepFile::packs).defaulted(),
        field("bpacks", &KeepFile::bpacks).defaulted(),
        field("left_out", &KeepFile::left_out).defaulted(),
    };
  }
};

constexpr std::size_t kDepth = 4;

}  // namespace

std::filesystem::path KeepList::path_for(const std::filesystem::path& snapshot) {
  // The last extension is replaced, so "a/snap.db" leads to "a/snap.keep.json".
  std::filesystem::path p = snapshot;
  p.replace_extension("keep.json");
  return p;
}

Result<KeepList> KeepList::parse(std::string_view text) {
  auto file = json::read<KeepFile>(text, kDepth);
  if (!file) return fail(err::config_invalid());
  KeepList list;
  list.objects.insert(file->objects.begin(), file->objects.end());
  list.packs.insert(file->packs.begin(), file->packs.end());
  list.bpacks.insert(file->bpacks.begin(), file->bpacks.end());
  list.left_out = file->left_out;
  return list;
}

Result<std::optional<KeepList>> KeepList::load(const std::filesystem::path& snapshot) {
  auto bytes = base::read_file(path_for(snapshot));
  if (!bytes) {
    // A missing file is a success without a list, which callers must tell apart from a list with
    // empty sets: the latter keeps no key under "objects/", "commits/", "packs/" or "bpacks/".
    if (bytes.error().kind == base::IoKind::NotFound) return std::optional<KeepList>{};
    return fail(err::local_io());
  }
  auto list = parse(base::as_text(*bytes));
  if (!list) return fail(list.error());
  return std::optional<KeepList>(std::move(*list));
}

bool KeepList::keeps(std::string_view key) const {
  using namespace std::string_view_literals;
  if (key.size() < 6) return true;
  if (key.size() >= 8 && key.starts_with("objects/"sv)) {
    const std::string_view rest = key.substr(8);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    // Rejoins the id that the key splits at its first slash: "objects/ab/cdef" is looked up as
    // "abcdef". A key without that slash is not kept.
    std::string id(rest.substr(0, slash));
    id.append(rest.substr(slash + 1));
    return objects.contains(id);
  }
  if (key.size() >= 8 && key.starts_with("commits/"sv)) {
    const std::string_view rest = key.substr(8);
    const std::size_t slash = rest.rfind('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view name = rest.substr(slash + 1);
    if (name.size() < 2 || !key.ends_with(".c"sv)) return false;
    // Commits are looked up in the objects set by their last path segment without ".c", so
    // "commits/x/cd12.c" needs "cd12" there.
    return objects.contains(std::string(name.substr(0, name.size() - 2)));
  }
  // Packs, unlike objects, are listed under their full key, prefix included.
  if (key.starts_with("packs/"sv)) return packs.contains(std::string(key));
  if (key.size() < 7) return true;
  if (key.starts_with("bpacks/"sv)) return bpacks.contains(std::string(key));
  // Keys outside the four prefixes, such as "kestrin.json", are not governed by the list and are
  // kept.
  return true;
}

}  // namespace kestrin_remote::backup
