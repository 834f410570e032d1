/*
 * Turns manifest text into a checked Manifest and back, and replaces the file on disk. `read`
 * filters keys while it parses, then checks the tree, the schema, the field types and last the
 * values, so the earliest failing stage decides the error. `write` builds a JSON tree from the
 * model and prints it without checking it; `write_atomic` passes that text through `read` before
 * it creates a temporary, so the reader's rules also bind what is stored. Index paths are built
 * only after the vault id has passed its shape check.
 */
#include "engine/core/manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <unordered_set>

#include "base/bytes.h"
#include "base/utf8.h"
#include "engine/core/manifest_fields.h"

namespace kestrin::manifest {

// Each attempt at a name takes a new number, so threads of one process do not try the same name;
// the process id in the name keeps processes apart.
std::atomic<std::uint64_t> TEMPORARY_SEQUENCE{0};

namespace {

using error::Error;

// ---- Reading ------------------------------------------------------------------------

// Stops the scan at the first secret-looking key and remembers its path.
class SecretKeyFilter : public json::KeyFilter {
 public:
  // The pointer already ends in the key, escaped as a JSON Pointer: "a/b~token" under "x" is
  // recorded as /x/a~1b~0token.
  bool accept(std::string_view pointer, std::string_view key) override {
    if (!prohibited_key(key)) return true;
    refused = std::string(pointer);
    return false;
  }
  // Empty while no key has been refused. `read` tests it before the parse result, so a refusal
  // wins over broken text further on.
  std::optional<std::string> refused;
};

// True when some object, at any depth, holds the same key twice.
bool has_repeated_key(const json::Value& v) {
  // An array has no keys of its own but may hold objects that do. `read` passes only trees parsed
  // under MAX_DEPTH, which bounds this recursion.
  if (const auto* a = v.as_array()) {
    for (const auto& e : *a) {
      if (has_repeated_key(e)) return true;
    }
    return false;
  }
  const auto* o = v.as_object();
  if (o == nullptr) return false;
  // Up to 16 members are compared pairwise, at most 120 comparisons, without building a set.
  // Larger objects use a hash set, so thousands of keys in one object do not cost quadratic time.
  if (o->size() <= 16) {
    for (std::size_t i = 0; i < o->size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if ((*o)[i].key == (*o)[j].key) return true;
      }
    }
  } else {
    // The views point into the object's own keys, which stay unchanged while the set lives.
    std::unordered_set<std::string_view> keys;
    for (const auto& m : *o) {
      if (!keys.insert(m.key).second) return true;
    }
  }
  for (const auto& m : *o) {
    if (has_repeated_key(m.value)) return true;
  }
  return false;
}

// Pure ASCII keys are folded by hand; a single byte above 0x7F sends the whole key through ICU.
std::string lower_case(std::string_view key) {
  bool ascii = true;
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass as
  // ASCII.
  for (char c : key) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out;
  if (ascii) {
    out.reserve(key.size());
    for (char c : key) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return out;
  }
  // Full Unicode lower-casing: the Kelvin sign becomes "k", U+0130 "i̇", ...
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(key.data(), static_cast<std::int32_t>(key.size())));
  // The root locale keeps the result the same for every user. Turkish rules would turn the "I" of
  // "é_API_KEY" into a dotless i, and the key would no longer end in "api_key".
  s.toLower(icu::Locale::getRoot());
  s.toUTF8String(out);
  return out;
}

// ---- Writing ------------------------------------------------------------------------

// One section: its fixed members in order, then its extras (a fixed key
// wins over an extra of the same name).
json::Value section(json::Object fixed, const Extra& extra,
                    std::initializer_list<std::string_view> more_fixed = {}) {
  // The count is taken before extras are added, so an extra is compared with the fixed members
  // only. Two extras with the same key are both written, and `write_atomic` then refuses the text
  // as a duplicate.
  json::Object out = std::move(fixed);
  const std::size_t fixed_count = out.size();
  for (const auto& m : extra) {
    bool taken = false;
    for (std::size_t i = 0; i < fixed_count && !taken; ++i) taken = out[i].key == m.key;
    // These are fixed keys the caller adds itself later. They are reserved even when the caller
    // ends up adding nothing: an index extra named "folder" is dropped although the manifest has
    // no index folder.
    for (auto k : more_fixed) taken = taken || k == m.key;
    if (!taken) out.push_back(m);
  }
  return json::Value(std::move(out));
}

// An empty list gives [], not a missing member; the reader requires both lists of a folder.
json::Value strings(const std::vector<std::string>& list) {
  json::Array out;
  out.reserve(list.size());
  for (const auto& s : list) out.emplace_back(s);
  return json::Value(std::move(out));
}

// The order of the members here is the order in the file. Keys are spelled out by hand, so a new
// field needs a line here as well as one in the tables of manifest_fields.h, or it is read but not
// written.
json::Value manifest_value(const Manifest& m) {
  // Stays null without a crypto header, so the key is still written, and the reader takes null as
  // none.
  json::Value crypto;
  if (m.crypto) {
    const CryptoHeader& c = *m.crypto;
    crypto = json::Value(json::Object{
        {"kdf", c.kdf},
        {"params", json::Value(c.params)},
        {"salt", c.salt},
        {"cipher", c.cipher},
        {"wrapped_dek", c.wrapped_dek},
        {"key_id", c.key_id},
        {"device_wrap", c.device_wrap},
    });
  }
  json::Array folders;
  for (const auto& f : m.folders) {
    folders.push_back(section({{"root_os", f.root_os},
                               {"platform", f.platform},
                               {"include", strings(f.include)},
                               {"exclude", strings(f.exclude)}},
                              f.extra));
  }
  // The location's number indexes the name list, so enumerators and names must keep the same
  // order: Central is 1 and gives "central".
  json::Value index = section(
      {{"generation", m.index.generation},
       {"format", m.index.format},
       {"location",
        json::Value(json_enum(IndexLocation{}).names[static_cast<std::size_t>(m.index.location)])}},
      m.index.extra, {"folder"});
  // Added after the extras so that it comes last, and left out altogether when unset.
  if (m.index.folder) index.as_object()->push_back({"folder", base::lossy_utf8(*m.index.folder)});

  return section({{"schema", m.schema},
                  {"vault_id", m.vault_id},
                  {"name", m.name},
                  {"created", m.created},
                  {"backend", section({{"kind", m.backend.kind}, {"profile", m.backend.profile}},
                                      m.backend.extra)},
                  {"codec", section({{"default", m.codec.default_codec},
                                     {"level", m.codec.level},
                                     {"media", m.codec.media}},
                                    m.codec.extra)},
                  {"crypto", std::move(crypto)},
                  {"retention", section({{"max_revisions", m.retention.max_revisions},
                                         {"max_age_days", m.retention.max_age_days},
                                         {"cap_percent", m.retention.cap_percent},
                                         {"freeze_on_alarm", m.retention.freeze_on_alarm}},
                                        m.retention.extra)},
                  {"folders", json::Value(std::move(folders))},
                  {"index", std::move(index)}},
                 m.extra);
}

Error io_failure(base::IoError e) { return Error::io(std::move(e)); }

}  // namespace

// The exceptions match in exact case only. "wrapped_dek" would otherwise be caught by the ending
// "dek", and "WRAPPED_DEK" still is.
bool prohibited_key(std::string_view key) {
  if (key == "key_id" || key == "wrapped_dek") return false;
  // These are endings, not whole keys: "access_token" matches, "tokens" does not. They must be
  // lower case, as the key is folded first. The array size must equal the number of entries, since
  // a spare empty entry would match every key.
  static constexpr std::array<std::string_view, 11> kEndings = {
      "password", "passphrase", "passwd",  "secret", "private_key", "unwrapped_key",
      "dek",      "kek",        "api_key", "token",  "credential"};
  const std::string lower = lower_case(key);
  for (auto ending : kEndings) {
    if (lower.ends_with(ending)) return true;
  }
  return false;
}

error::Result<Manifest> read(std::string_view text) {
  // Exactly MAX_SIZE bytes still pass. The check comes before any parsing, which bounds the work
  // done on large input.
  if (text.size() > MAX_SIZE) return std::unexpected(Error(Error::TooLarge));

  SecretKeyFilter filter;
  json::ParseOptions options;
  options.max_depth = MAX_DEPTH;
  options.key_filter = &filter;
  std::size_t end = 0;
  // Parses one value and reports where it ended; what follows is judged separately below, after
  // the secret check.
  auto tree = json::parse_prefix(text, options, end);
  if (filter.refused) return std::unexpected(Error::secret_field(*filter.refused));
  if (!tree) return std::unexpected(Error::manifest_json(tree.error().message()));
  if (auto r = json::check_end(text, end); !r) {
    return std::unexpected(Error::manifest_json(r.error().message()));
  }
  // The parser lets repeated keys through, so they are looked for in the finished tree.
  if (has_repeated_key(*tree)) {
    return std::unexpected(Error::manifest_json("duplicate manifest object key"));
  }

  const json::Value* schema = tree->find("schema");
  // A missing schema, one that is not a string and a top value that is not an object all end as a
  // schema error with empty text. Looking at the tree before decoding lets another schema be named
  // as the cause even when its fields have other types.
  const std::string* schema_text = schema != nullptr ? schema->as_string() : nullptr;
  if (schema_text == nullptr || *schema_text != SCHEMA) {
    return std::unexpected(Error::manifest_schema(schema_text != nullptr ? *schema_text : ""));
  }

  Manifest m;
  // Types and widths fail here, value ranges later: a codec level of 256 does not fit its 8-bit
  // field, while 23 fits and is left to `validate`.
  if (auto r = json::read_value(*tree, m); !r) {
    return std::unexpected(Error::manifest_json(r.error().message()));
  }
  if (auto r = validate(m); !r) return std::unexpected(std::move(r.error()));
  return m;
}

error::Result<Manifest> read(base::ByteView bytes) { return read(base::as_text(bytes)); }

// Hyphens stand at 8, 13, 18 and 23, giving groups of 8-4-4-4-12; version digits are not looked
// at. The id becomes a folder name in index paths, and this alphabet leaves no room for a
// separator or a dot.
bool is_vault_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// Stops at the first bad field. The schema is tested again because a Manifest can also be built by
// hand. A default one fails, with its codec level and cap_percent both at 0.
error::Result<void> validate(const Manifest& m) {
  if (m.schema != SCHEMA) return std::unexpected(Error::manifest_schema(m.schema));
  if (!is_vault_id(m.vault_id)) return std::unexpected(Error::manifest_field("vault_id"));
  if (m.codec.level < 1 || m.codec.level > 22) {
    return std::unexpected(Error::manifest_field("codec.level"));
  }
  if (m.retention.cap_percent < 1 || m.retention.cap_percent > 50) {
    return std::unexpected(Error::manifest_field("retention.cap_percent"));
  }
  for (const auto& f : m.folders) {
    if (f.platform != "macos" && f.platform != "linux" && f.platform != "windows" &&
        f.platform != "android") {
      return std::unexpected(Error::manifest_field("folders.platform"));
    }
  }
  return {};
}

std::string write(const Manifest& manifest) {
  std::string out;
  json::write_pretty(out, manifest_value(manifest));
  out.push_back('\n');
  return out;
}

// Only takes charge of a path. `create_temporary` builds it after the open succeeded, so a file
// found under a tried name is not removed.
TemporaryFile::TemporaryFile(const fs::path& path) : path_(path.native()) {}

fs::path TemporaryFile::path() const { return path_; }

// A moved-from guard has an empty path, so only the last holder removes the file.
TemporaryFile::~TemporaryFile() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove(path_, ignored);
}

error::Result<std::pair<TemporaryFile, base::UniqueFd>> create_temporary(
    const fs::path& folder, std::string_view file_name) {
  constexpr int kAttempts = 128;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::uint64_t n = TEMPORARY_SEQUENCE.fetch_add(1);
    const std::string name = std::string(file_name) + "." + std::to_string(::getpid()) + "." +
                             std::to_string(n) + ".tmp";
    fs::path path = folder / name;
    // Private like the vault's other state files (0600 whatever the umask,
    // which can only have narrowed it).
    auto fd = base::open_fd(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd) return std::pair{TemporaryFile(std::move(path)), std::move(*fd)};
    // Only a taken name is worth another try; a failure such as a missing folder ends the loop at
    // once.
    if (fd.error().kind != base::IoKind::AlreadyExists) {
      return std::unexpected(io_failure(std::move(fd.error())));
    }
  }
  return std::unexpected(io_failure(
      base::IoError::custom(base::IoKind::AlreadyExists, "no unused manifest temporary name")));
}

error::Result<void> write_atomic(const fs::path& path, const Manifest& manifest) {
  const fs::path file_name = path.filename();
  // A path such as "/" or one ending in a slash has an empty file name, so there is nothing to
  // rename onto.
  if (file_name.empty() || file_name == "." || file_name == "..") {
    return std::unexpected(Error(Error::InvalidPath));
  }
  fs::path folder = path.parent_path();
  // A bare "kestrin.json" has no parent part, and an empty path could not be opened for the folder
  // sync at the end.
  if (folder.empty()) folder = ".";

  const std::string text = write(manifest);
  // Never store a text that the reader would refuse.
  if (auto r = read(text); !r) return std::unexpected(std::move(r.error()));

  // The temporary sits beside its target because a rename cannot cross file systems.
  auto created = create_temporary(folder, file_name.native());
  if (!created) {
    const base::IoError* io = created.error().io_error();
    if (io == nullptr) return std::unexpected(std::move(created.error()));
    return std::unexpected(io_failure(io->context("write " + path.string())));
  }
  // These names refer into `created`, so the guard lives until the function returns and removes
  // the temporary on each failure before `release`.
  auto& [temp, fd] = *created;
  if (auto r = base::write_all(fd.get(), base::as_bytes(text)); !r) {
    return std::unexpected(io_failure(r.error().context("write " + path.string())));
  }
  // The contents must reach the disk before the rename, or a crash could leave the final name on
  // an incomplete file.
  if (auto r = base::sync_fd(fd.get()); !r)
    return std::unexpected(io_failure(r.error().context("write " + path.string())));
  fd.reset();
  if (::rename(temp.path().c_str(), path.c_str()) != 0) {
    return std::unexpected(io_failure(base::IoError::last().context("write " + path.string())));
  }
  temp.release();
  // Without this the rename itself may be lost in a crash while the index
  // has already moved on to the new manifest.
  if (auto r = base::sync_dir(folder); !r)
    return std::unexpected(io_failure(r.error().context("write " + path.string())));
  return {};
}

error::Result<fs::path> index_path(IndexLocation location, const fs::path& vault_folder,
                                   const fs::path& central_root, std::string_view vault_id) {
  // Checked before the location, so a bad id is reported even where "folder" would fail too.
  if (!is_vault_id(vault_id)) return std::unexpected(Error::manifest_field("vault_id"));
  switch (location) {
    case IndexLocation::Beside:
      return vault_folder / "index" / "live.sqlite";
    case IndexLocation::Central:
      return central_root / ".kestrin" / "indexes" / fs::path(vault_id) / "index.sqlite";
    case IndexLocation::Folder:
      break;
  }
  return std::unexpected(Error::manifest_field("index.folder"));
}

error::Result<fs::path> IndexHeader::path(const fs::path& vault_folder,
                                          const fs::path& central_root,
                                          std::string_view vault_id) const {
  if (location != IndexLocation::Folder)
    return index_path(location, vault_folder, central_root, vault_id);
  if (!is_vault_id(vault_id)) return std::unexpected(Error::manifest_field("vault_id"));
  // A relative folder is refused because its meaning would change with the working directory.
  if (!folder || !fs::path(*folder).is_absolute())
    return std::unexpected(Error::manifest_field("index.folder"));
  return fs::path(*folder) / fs::path(vault_id) / "index.sqlite";
}

}  // namespace kestrin::manifest
