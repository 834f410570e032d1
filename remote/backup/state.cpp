/*
 * Reads and writes the local JSON files of a backup target: the state, the resume file of an
 * unfinished run and the list of damaged objects. Reading goes through private record types that
 * mirror the files and are then moved into the public types; writing is done by hand, so a change
 * of format has to be made on both sides. The state is strict, and a broken one is an error,
 * whereas an unusable resume or damage file loads as empty. `atomic_write` replaces a file only
 * after its new content was synced and read back.
 */
#include "remote/backup/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/blake3.h"
#include "base/file.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/random.h"
#include "remote/backup/envelope.h"
#include "remote/backup/options.h"

namespace kestrin_remote::backup {

namespace base = kestrin::base;
namespace json = kestrin::json;
namespace fs = std::filesystem;

namespace {

// Given to every `json::read` here. The deepest format is the resume file with five levels: the
// file, its records, one record's array, the uploaded object and its part hashes.
constexpr std::size_t kDepth = 8;

// File form of `Uploaded`, used by both the state and the resume file.
struct UploadedFile {
  std::uint64_t size = 0;
  std::string keyed_hash;
  std::uint8_t flags = 0;
  std::uint32_t parts = 1;
  std::vector<std::string> part_hashes;
  std::optional<std::int64_t> mtime_ns;

  static constexpr std::string_view json_name = "struct Uploaded";
  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    using json::field;
    // The last three fields may be missing because `write_uploaded` leaves them out at their
    // default values. The default of 1 for parts must stay equal to the value omitted there.
    return json::Fields{
        field("size", &UploadedFile::size),
        field("keyed_hash", &UploadedFile::keyed_hash),
        field("flags", &UploadedFile::flags),
        field("parts", &UploadedFile::parts).defaulted(std::uint32_t{1}),
        field("part_hashes", &UploadedFile::part_hashes).defaulted(),
        field("mtime_ns", &UploadedFile::mtime_ns).optional(),
    };
  }
  // Moves the strings out, so the record is spent afterwards. The values are passed by position
  // and must follow the member order of `Uploaded`.
  Uploaded take() && {
    return Uploaded{size, std::move(keyed_hash), flags, parts, std::move(part_hashes), mtime_ns};
  }
};

// All three fields are required in an entry, though the state may lack the whole map.
struct SeenFile {
  std::uint64_t last = 0;
  std::uint32_t parts = 0;
  std::uint64_t size = 0;

  static constexpr std::string_view json_name = "struct Seen";
  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    using json::field;
    return json::Fields{
        field("last", &SeenFile::last),
        field("parts", &SeenFile::parts),
        field("size", &SeenFile::size),
    };
  }
};

// JSON object keys are strings, so the generations are read under text keys here and turned into
// numbers by `State::parse`.
struct StateFile {
  std::string target_id;
  std::map<std::string, UploadedFile> uploaded;
  std::uint64_t last_generation = 0;
  std::optional<std::string> last_catalog_hash;
  std::map<std::string, SeenFile> seen;
  std::map<std::string, std::uint64_t> generations;

  static constexpr std::string_view json_name = "struct State";
  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    using json::field;
    // The last two maps are left out by the writer when empty, so their absence has to be
    // accepted.
    return json::Fields{
        field("target_id", &StateFile::target_id),
        field("uploaded", &StateFile::uploaded),
        field("last_generation", &StateFile::last_generation),
        field("last_catalog_hash", &StateFile::last_catalog_hash).optional(),
        field("seen", &StateFile::seen).defaulted(),
        field("generations", &StateFile::generations).defaulted(),
    };
  }
};

// The objects are read as a plain list; `Damaged::parse` puts them into a set, where duplicates
// collapse.
struct DamagedFile {
  std::string target_id;
  std::vector<std::string> objects;

  static constexpr std::string_view json_name = "struct Damaged";
  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    using json::field;
    return json::Fields{
        field("target_id", &DamagedFile::target_id),
        field("objects", &DamagedFile::objects),
    };
  }
};

struct WrittenFile {
  std::uint8_t flags = 0;
  std::vector<std::string> part_hashes;

  static constexpr std::string_view json_name = "struct Written";
  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    using json::field;
    return json::Fields{
        field("flags", &WrittenFile::flags),
        field("part_hashes", &WrittenFile::part_hashes),
    };
  }
};

// File form of `Partial`. The first three fields say which run the records belong to, and
// `load_partial` compares them before it uses anything else.
struct PartialFile {
  std::string target_id;
  std::uint64_t base_generation = 0;
  bool encrypt = false;
  // Each record is stored as an array of two: a string, then the uploaded object.
  std::map<std::string, std::pair<std::string, UploadedFile>> records;
  std::map<std::string, WrittenFile> written;

  static constexpr std::string_view json_name = "struct Partial";
  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    using json::field;
    return json::Fields{
        field("target_id", &PartialFile::target_id),
        field("base_generation", &PartialFile::base_generation),
        field("encrypt", &PartialFile::encrypt),
        field("records", &PartialFile::records),
        field("written", &PartialFile::written).defaulted(),
    };
  }
};

// A generation key: decimal digits only, fitting 64 bits.
std::optional<std::uint64_t> generation_key(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Catches digits that do not fit: 18446744073709551615 is the largest key accepted, and one more
  // is out of range.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Shared by the state and the resume file, so a change here alters both formats. A file of one
// part without part hashes and time takes only size, keyed hash and flags.
void write_uploaded(std::string& out, const Uploaded& u) {
  out.append("{\"size\":");
  json::write_u64(out, u.size);
  out.append(",\"keyed_hash\":");
  json::write_string(out, u.keyed_hash);
  out.append(",\"flags\":");
  json::write_u64(out, u.flags);
  if (u.parts != 1) {
    out.append(",\"parts\":");
    json::write_u64(out, u.parts);
  }
  if (!u.part_hashes.empty()) {
    out.append(",\"part_hashes\":[");
    for (std::size_t i = 0; i < u.part_hashes.size(); ++i) {
      if (i) out.push_back(',');
      json::write_string(out, u.part_hashes[i]);
    }
    out.push_back(']');
  }
  if (u.mtime_ns) {
    out.append(",\"mtime_ns\":");
    json::write_i64(out, *u.mtime_ns);
  }
  out.push_back('}');
}

// A fresh name for a temporary file: ".ksb-", 16 hex digits, ".tmp".
std::string temp_leaf() {
  // Eight random bytes give the 16 digits. The ending is one that `scan` skips.
  std::uint8_t id[8];
  base::random_bytes(id);
  return ".ksb-" + base::to_hex(id) + ".tmp";
}

}  // namespace

// Creates missing folders from the top down, open to the owner only. Folders that exist already
// keep their mode.
bool make_private_folders(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  const fs::path parent = dir.parent_path();
  // The recursion ends at an existing folder, at an empty parent for a relative path, or at the
  // root, which is its own parent.
  if (!parent.empty() && parent != dir && !make_private_folders(parent)) return false;
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  // Another process may have created the folder since the look above. That is fine as long as it
  // is a folder and not a file of that name.
  return errno == EEXIST && fs::is_directory(dir, ec);
}

// Turns the text into a state or fails as a whole; a partly read state is not returned.
Result<State> State::parse(std::string_view text) {
  auto file = json::read<StateFile>(text, kDepth);
  if (!file) return fail(err::config_invalid());
  State s;
  s.target_id = std::move(file->target_id);
  for (auto& [name, u] : file->uploaded) s.uploaded.emplace(name, std::move(u).take());
  s.last_generation = file->last_generation;
  s.last_catalog_hash = std::move(file->last_catalog_hash);
  for (const auto& [name, seen] : file->seen) {
    s.seen.emplace(name, Seen{seen.last, seen.parts, seen.size});
  }
  for (const auto& [key, created] : file->generations) {
    auto g = generation_key(key);
    // Different texts can mean the same number: "7" and "07" both give 7. The second one is
    // refused, because otherwise one creation time would silently win.
    if (!g || !s.generations.emplace(*g, created).second) {
      return fail(err::config_invalid());
    }
  }
  return s;
}

// A missing file is a normal answer, none. Every other failure is an error, so that a damaged
// state is not taken for a first run.
Result<std::optional<State>> State::load(const fs::path& path) {
  auto fd = base::open_fd(path, O_RDONLY);
  if (!fd) {
    if (fd.error().kind == base::IoKind::NotFound) return std::optional<State>{};
    return fail(err::local_io());
  }
  auto bytes = read_bounded(std::move(*fd), kMaxStateFile);
  if (!bytes) return fail(bytes.error());
  auto state = parse(base::as_text(*bytes));
  if (!state) return fail(state.error());
  return std::optional<State>(std::move(*state));
}

// Checks the form only. Whether the content fits the current run is decided in `load_partial`.
Result<Partial> Partial::parse(std::string_view text) {
  auto file = json::read<PartialFile>(text, kDepth);
  if (!file) return fail(err::config_invalid());
  Partial p;
  p.target_id = std::move(file->target_id);
  p.base_generation = file->base_generation;
  p.encrypt = file->encrypt;
  for (auto& [key, record] : file->records) {
    p.records.emplace(key, std::pair{std::move(record.first), std::move(record.second).take()});
  }
  for (auto& [name, w] : file->written) {
    p.written.emplace(name, Written{w.flags, std::move(w.part_hashes)});
  }
  return p;
}

namespace {
// Builds the text in a fixed field order from sorted maps, so equal states give equal bytes. The
// uploaded map is written even when empty and a missing catalog hash as null, whereas empty seen
// and generations maps are left out.
std::string write_state(const State& s) {
  std::string out;
  out.append("{\"target_id\":");
  json::write_string(out, s.target_id);
  out.append(",\"uploaded\":{");
  bool first = true;
  for (const auto& [name, u] : s.uploaded) {
    if (!first) out.push_back(',');
    first = false;
    json::write_string(out, name);
    out.push_back(':');
    write_uploaded(out, u);
  }
  out.append("},\"last_generation\":");
  json::write_u64(out, s.last_generation);
  out.append(",\"last_catalog_hash\":");
  if (s.last_catalog_hash) {
    json::write_string(out, *s.last_catalog_hash);
  } else {
    out.append("null");
  }
  if (!s.seen.empty()) {
    out.append(",\"seen\":{");
    first = true;
    for (const auto& [name, seen] : s.seen) {
      if (!first) out.push_back(',');
      first = false;
      json::write_string(out, name);
      out.append(":{\"last\":");
      json::write_u64(out, seen.last);
      out.append(",\"parts\":");
      json::write_u64(out, seen.parts);
      out.append(",\"size\":");
      json::write_u64(out, seen.size);
      out.push_back('}');
    }
    out.push_back('}');
  }
  if (!s.generations.empty()) {
    out.append(",\"generations\":{");
    first = true;
    for (const auto& [g, created] : s.generations) {
      if (!first) out.push_back(',');
      first = false;
      // The quotes are added by hand because the number is an object key here, and JSON allows
      // only strings there.
      out.push_back('"');
      json::write_u64(out, g);
      out.append("\":");
      json::write_u64(out, created);
    }
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}
}  // namespace

// Builds the whole text just to measure it, so it costs as much as writing the state. Unlike
// `serialize` it does not fail above `kMaxStateFile`, so the result can be larger than the limit.
std::uint64_t serialized_length(const State& s) { return write_state(s).size(); }

Result<std::string> serialize(const State& s) {
  std::string out = write_state(s);
  // The loader's bound holds for the writer too: a state it would refuse is
  // never written.
  if (out.size() > kMaxStateFile) return fail(err::other("state_too_large"));
  return out;
}

Result<std::string> serialize(const Partial& p) {
  std::string out;
  out.append("{\"target_id\":");
  json::write_string(out, p.target_id);
  out.append(",\"base_generation\":");
  json::write_u64(out, p.base_generation);
  out.append(p.encrypt ? ",\"encrypt\":true" : ",\"encrypt\":false");
  // The records are required by the reader and are therefore written even when empty; the written
  // map below may be missing.
  out.append(",\"records\":{");
  bool first = true;
  for (const auto& [key, record] : p.records) {
    if (!first) out.push_back(',');
    first = false;
    json::write_string(out, key);
    out.append(":[");
    json::write_string(out, record.first);
    out.push_back(',');
    write_uploaded(out, record.second);
    out.push_back(']');
  }
  out.push_back('}');
  if (!p.written.empty()) {
    out.append(",\"written\":{");
    first = true;
    for (const auto& [name, w] : p.written) {
      if (!first) out.push_back(',');
      first = false;
      json::write_string(out, name);
      out.append(":{\"flags\":");
      json::write_u64(out, w.flags);
      out.append(",\"part_hashes\":[");
      for (std::size_t i = 0; i < w.part_hashes.size(); ++i) {
        if (i) out.push_back(',');
        json::write_string(out, w.part_hashes[i]);
      }
      out.append("]}");
    }
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

// Writes a temporary file beside the target, syncs it, reads it back and only then renames it over
// the target. On any failure before the rename an existing file keeps its old content.
Result<void> atomic_write(const fs::path& path, base::ByteView bytes) {
  const fs::path dir = path.parent_path();
  // A bare file name such as "state.json" has no parent path and is refused, as is a path that
  // ends in a slash.
  if (dir.empty() || !path.has_filename()) return fail(err::config_invalid());
  if (!make_private_folders(dir)) return fail(err::local_io());

  // The temporary must be in the target's own folder, since a rename cannot replace a file across
  // file systems.
  const fs::path temp = dir / temp_leaf();
  // O_EXCL makes the call fail when the name exists, so no existing file or link is ever written
  // through.
  auto fd = base::open_fd(temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return fail(err::local_io());
  // Removes the temporary on every way out but the rename.
  struct Remove {
    const fs::path* p;
    ~Remove() {
      if (p) ::unlink(p->c_str());
    }
  } remove{&temp};

  // The data must reach the disk before the rename. Otherwise a crash could leave the final name
  // on an incomplete file.
  if (!base::write_all(fd->get(), bytes) || !base::sync_fd(fd->get())) {
    return fail(err::local_io());
  }
  // Closes the writing descriptor; the check then opens the file again by its name.
  fd->reset();
  auto again = base::open_fd(temp, O_RDONLY);
  if (!again) return fail(err::local_io());
  auto back = read_bounded(std::move(*again), kMaxWriteBack);
  if (!back) return fail(back.error());
  // Compares what the file now holds with what was meant to be written. A mismatch ends here, and
  // the old file stays in place.
  if (base::blake3(*back) != base::blake3(bytes)) return fail(err::tampered());
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(err::local_io());
  // The temporary name no longer exists after the rename, so the guard has nothing left to remove.
  remove.p = nullptr;
  return {};
}

// Lies beside the state file, with only the last extension replaced: "t1.json" becomes
// "t1.partial.json".
fs::path partial_path(const BackupOptions& options) {
  fs::path p = options.state_file;
  p.replace_extension("partial.json");
  return p;
}

// The resume data is optional, so a missing, unreadable or malformed file gives an empty result,
// not an error. Records also count only for the same target, the same base generation and the same
// encryption setting.
Partial load_partial(const BackupOptions& options, std::uint64_t base_generation) {
  auto bytes = base::read_file(partial_path(options));
  if (!bytes) return Partial{};
  auto p = Partial::parse(base::as_text(*bytes));
  if (!p || p->target_id != options.target_id || p->base_generation != base_generation ||
      p->encrypt != options.encrypt) {
    return Partial{};
  }
  return std::move(*p);
}

Result<Damaged> Damaged::parse(std::string_view text) {
  auto file = json::read<DamagedFile>(text, kDepth);
  if (!file) return fail(err::config_invalid());
  Damaged d;
  d.target_id = std::move(file->target_id);
  d.objects.insert(std::make_move_iterator(file->objects.begin()),
                   std::make_move_iterator(file->objects.end()));
  return d;
}

Result<std::string> serialize(const Damaged& d) {
  std::string out;
  out.append("{\"target_id\":");
  json::write_string(out, d.target_id);
  out.append(",\"objects\":[");
  bool first = true;
  for (const auto& name : d.objects) {
    if (!first) out.push_back(',');
    first = false;
    json::write_string(out, name);
  }
  out.append("]}");
  // The same limit that `load_damaged` reads with, so a list it could not load again is not
  // written.
  if (out.size() > kMaxStateFile) return fail(err::other("state_too_large"));
  return out;
}

fs::path damaged_path(const BackupOptions& options) {
  fs::path p = options.state_file;
  p.replace_extension("damaged.json");
  return p;
}

// Returns an empty set without a state file, on any read or parse failure, and for a list that
// belongs to another target. The caller cannot tell these cases from having no damaged objects.
std::set<std::string> load_damaged(const BackupOptions& options) {
  if (options.state_file.empty()) return {};
  auto bytes = base::read_file(damaged_path(options), kMaxStateFile);
  if (!bytes) return {};
  auto d = Damaged::parse(base::as_text(*bytes));
  if (!d || d->target_id != options.target_id) return {};
  return std::move(d->objects);
}

// Replaces the stored list with the given set; nothing is merged with earlier entries. Without a
// state file it does nothing and succeeds.
Result<void> save_damaged(const BackupOptions& options, const std::set<std::string>& objects) {
  if (options.state_file.empty()) return {};
  const fs::path path = damaged_path(options);
  if (objects.empty()) {
    // An empty set is stored as no file at all. A file that is already gone is therefore a
    // success.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(err::local_io());
    return {};
  }
  auto text = serialize(Damaged{options.target_id, objects});
  if (!text) return fail(text.error());
  return atomic_write(path, base::as_bytes(*text));
}

}  // namespace kestrin_remote::backup
