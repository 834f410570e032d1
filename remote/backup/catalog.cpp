/*
 * Writes, reads back and checks the catalog of a backup generation, a JSON list of its files that
 * carries its own MAC. body_json gives the one text form that is hashed: catalog_bytes hashes it,
 * adds the MAC and encodes the result under the catalog's name, and check_catalog decodes, parses,
 * writes the text again and compares before it looks at the contents. catalog_listing_of picks the
 * catalogs out of a list of names, and check_room works out from upper bounds whether the next
 * catalog and state would still fit their limits.
 */
#include "remote/backup/catalog.h"

#include <algorithm>
#include <cstdio>

#include "base/json.h"
#include "base/json_record.h"
#include "base/secret.h"
#include "remote/backup/envelope.h"
#include "remote/backup/options.h"
#include "remote/backup/state.h"

namespace kestrin_remote::backup {

namespace base = kestrin::base;
namespace json = kestrin::json;

static_assert(kMaxScanFiles + 1 <= kMaxCatalogEntries,
              "a scan that passes leaves room in its catalog for the index snapshot");
static_assert(kMaxFileSize <= std::uint64_t{kMaxParts} * kPartSize,
              "the largest file a scan takes fits the parts a catalog entry may have");

namespace {

constexpr std::size_t kDepth = 6;
constexpr std::string_view kCatalogFolder = "/catalog/";
// The largest 64-bit number has 20 digits, so any generation fits and padded names sort in the
// order of their generations.
constexpr std::size_t kDigits = 20;

// The defaults must agree with what write_entry leaves out. The MAC is checked on text written
// again from these values, so another default would make a catalog without the field fail.
struct EntryFile {
  std::string key;
  std::uint64_t size = 0;
  std::string keyed_hash;
  std::uint8_t flags = 0;
  std::uint32_t parts = 1;
  std::vector<std::string> part_hashes;

  static constexpr std::string_view json_name = "struct Entry";
  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    using json::field;
    return json::Fields{
        field("key", &EntryFile::key),
        field("size", &EntryFile::size),
        field("keyed_hash", &EntryFile::keyed_hash),
        field("flags", &EntryFile::flags),
        field("parts", &EntryFile::parts).defaulted(std::uint32_t{1}),
        field("part_hashes", &EntryFile::part_hashes).defaulted(),
    };
  }
};

struct CatalogFile {
  std::uint32_t version = 0;
  std::string vault_id;
  std::uint64_t generation = 0;
  std::uint64_t created_unix = 0;
  std::optional<std::string> prev;
  std::vector<EntryFile> entries;
  std::string mac;

  static constexpr std::string_view json_name = "struct Catalog";
  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    using json::field;
    return json::Fields{
        field("version", &CatalogFile::version),
        field("vault_id", &CatalogFile::vault_id),
        field("generation", &CatalogFile::generation),
        field("created_unix", &CatalogFile::created_unix),
        field("prev", &CatalogFile::prev).optional(),
        field("entries", &CatalogFile::entries),
        field("mac", &CatalogFile::mac),
    };
  }
};

// Takes both letter cases; 64 digits stand for 32 bytes.
bool hex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// This text goes into the MAC. A change to the field order, or to when a field is left out, makes
// catalogs already stored fail their check.
void write_entry(std::string& out, const Entry& e) {
  out.append("{\"key\":");
  json::write_string(out, e.key);
  out.append(",\"size\":");
  json::write_u64(out, e.size);
  out.append(",\"keyed_hash\":");
  json::write_string(out, e.keyed_hash);
  out.append(",\"flags\":");
  json::write_u64(out, e.flags);
  if (e.parts != 1) {
    out.append(",\"parts\":");
    json::write_u64(out, e.parts);
  }
  if (!e.part_hashes.empty()) {
    out.append(",\"part_hashes\":[");
    for (std::size_t i = 0; i < e.part_hashes.size(); ++i) {
      if (i) out.push_back(',');
      json::write_string(out, e.part_hashes[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

// Checks one entry against the root prefix; `logical` collects the logical
// paths seen so far, `indexes` counts index snapshots.
bool entry_ok(const Entry& e, std::string_view prefix, std::vector<std::string_view>& logical,
              std::size_t& indexes) {
  if (!std::string_view(e.key).starts_with(prefix)) return false;
  const std::string_view r = std::string_view(e.key).substr(prefix.size());
  const std::string_view l = logical_path(r);
  if (!safe_path(r) || !safe_path(l) || !allowed(r)) return false;
  // Flags may use the two lowest bits only.
  if (e.flags > 3 || e.size > kMaxFileSize) return false;
  if (e.parts < 1 || e.parts > kMaxParts) return false;
  if (e.parts == 1) {
    if (e.size > kMaxPlain || !e.part_hashes.empty()) return false;
  } else {
    if (e.part_hashes.size() != e.parts) return false;
    if (!std::all_of(e.part_hashes.begin(), e.part_hashes.end(),
                     [](const std::string& h) { return hex64(h); })) {
      return false;
    }
    const std::uint64_t n = e.parts;
    // The part count must be the smallest that holds the size: with 3 parts the size is above 2 *
    // kPartSize and at most 3 * kPartSize.
    if (!((n - 1) * kPartSize < e.size && e.size <= n * kPartSize)) return false;
  }
  if (r.find("~p") != std::string_view::npos) return false;
  if (!hex64(e.keyed_hash)) return false;
  // The view points into the entry's key, so the entries must not move or change while the list is
  // in use.
  logical.push_back(l);
  if (r.starts_with("index/")) ++indexes;
  return true;
}

// Decimal digits of v.
std::uint64_t digits(std::uint64_t v) {
  std::uint64_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// Measures by writing, so the quotes and any escapes are counted.
std::uint64_t escaped_length(std::string_view text) {
  std::string out;
  json::write_string(out, text);
  return out.size();
}

}  // namespace

// Generation 7 under the root "r" gives "r/catalog/00000000000000000007.json". catalog_listing_of
// takes apart the same form, so the two must change together.
std::string catalog_name(std::string_view root, std::uint64_t generation) {
  char digits_text[kDigits + 1];
  std::snprintf(digits_text, sizeof digits_text, "%020llu",
                static_cast<unsigned long long>(generation));
  std::string out(root);
  out.append(kCatalogFolder);
  out.append(digits_text, kDigits);
  out.append(".json");
  return out;
}

std::string body_json(const Body& b) {
  std::string out;
  out.append("{\"version\":");
  json::write_u64(out, b.version);
  out.append(",\"vault_id\":");
  json::write_string(out, b.vault_id);
  out.append(",\"generation\":");
  json::write_u64(out, b.generation);
  out.append(",\"created_unix\":");
  json::write_u64(out, b.created_unix);
  out.append(",\"prev\":");
  if (b.prev) {
    json::write_string(out, *b.prev);
  } else {
    out.append("null");
  }
  out.append(",\"entries\":[");
  for (std::size_t i = 0; i < b.entries.size(); ++i) {
    if (i) out.push_back(',');
    write_entry(out, b.entries[i]);
  }
  out.append("]}");
  return out;
}

Result<base::Bytes> catalog_bytes(Body body, std::string_view name, const BackupOptions& options) {
  std::string text = body_json(body);
  const std::string mac = options.keys.hash(text);
  // The MAC covers the body with its closing brace. The brace is then taken off so that the MAC
  // can follow as the last field, which relies on body_json ending in "}".
  text.pop_back();
  text.append(",\"mac\":");
  json::write_string(text, mac);
  text.push_back('}');
  // The name goes into the encoding, and check_catalog must be given the same name to decode.
  return encode_buffer(base::to_bytes(text), base::as_bytes(name), options, "catalog");
}

Result<CheckedCatalog> check_catalog(base::ByteView bytes, std::string_view name,
                                     std::uint64_t expected_generation,
                                     const BackupOptions& options) {
  auto decoded = decode(bytes, base::as_bytes(name), options);
  if (!decoded) return fail(decoded.error());
  auto file = json::read<CatalogFile>(base::as_text(decoded->plain), kDepth);
  if (!file) return fail(err::tampered());

  CheckedCatalog out;
  Body& b = out.body;
  b.version = file->version;
  b.vault_id = std::move(file->vault_id);
  b.generation = file->generation;
  b.created_unix = file->created_unix;
  b.prev = std::move(file->prev);
  b.entries.reserve(file->entries.size());
  for (auto& e : file->entries) {
    b.entries.push_back(Entry{std::move(e.key), e.size, std::move(e.keyed_hash), e.flags, e.parts,
                              std::move(e.part_hashes)});
  }

  // Hashes the body as written again, not the text received, so the result must equal what
  // options.keys.hash gave in catalog_bytes.
  const auto computed = base::blake3_keyed(options.keys.auth_key.array(), base::as_bytes(body_json(b)));
  const auto stored = base::Hash32::from_hex(file->mac);
  // Compares bytes, so the letter case of the stored MAC does not matter, and takes the same time
  // wherever the two differ.
  if (!hex64(file->mac) || !stored || !base::constant_time_equal(stored->bytes, computed.bytes)) {
    return fail(err::tampered());
  }
  // A matching MAC does not show that this is the catalog asked for: one from another vault or
  // another generation is turned down here.
  if (b.version != 1 || b.vault_id != options.vault_id || b.generation != expected_generation ||
      b.entries.size() > kMaxCatalogEntries) {
    return fail(err::tampered());
  }
  auto r = root(options);
  if (!r) return fail(r.error());
  // The slash keeps a root "a" from matching keys below "ab".
  const std::string prefix = *r + "/";
  std::vector<std::string_view> logical;
  logical.reserve(b.entries.size());
  std::size_t indexes = 0;
  for (const Entry& e : b.entries) {
    if (!entry_ok(e, prefix, logical, indexes)) return fail(err::tampered());
  }
  // One version of each file per generation.
  std::vector<std::string_view> sorted = logical;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    return fail(err::tampered());
  }
  // Each generation carries exactly one index snapshot; none is as wrong as two.
  if (indexes != 1) return fail(err::tampered());
  out.mac = computed.hex();
  return out;
}

Result<CatalogListing> catalog_listing_of(std::vector<std::string> names, std::string_view root,
                                          std::uint64_t* foreign) {
  if (names.size() > kMaxCatalogNames) return fail(err::too_large());
  const std::string prefix = std::string(root) + std::string(kCatalogFolder);
  CatalogListing out;
  out.reserve(names.size());
  std::uint64_t skipped = 0;
  for (auto& name : names) {
    const std::string_view n(name);
    // A name of another form (a file a share's host left there, such as
    // ".DS_Store") is no catalog: it is skipped and counted, never read.
    bool catalog = n.starts_with(prefix) && n.size() == prefix.size() + kDigits + 5 &&
                   n.ends_with(".json");
    std::uint64_t g = 0;
    if (catalog) {
      for (char c : n.substr(prefix.size(), kDigits)) {
        if (c < '0' || c > '9') {
          catalog = false;
          break;
        }
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so g cannot wrap. With g at 1844674407370955161 a last digit 5
        // gives the largest 64-bit number and passes, while 6 is refused and the name counts as
        // foreign.
        if (g > (UINT64_MAX - digit) / 10) {
          catalog = false;
          break;
        }
        g = g * 10 + digit;
      }
    }
    if (!catalog) {
      ++skipped;
      continue;
    }
    out.emplace_back(g, std::move(name));
  }
  // Sorts by generation first, which also brings repeated names together for unique to drop.
  // Dropped repeats are not counted as foreign.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (foreign) *foreign = skipped;
  return out;
}

Result<void> check_room(const State& previous, std::span<const ScanEntry> work,
                        const BackupOptions& options) {
  if (work.size() > kMaxCatalogEntries) return fail(err::other("catalog_too_large"));
  auto r = root(options);
  if (!r) return fail(r.error());

  // The longest text each object can take, whatever the upload finds: a
  // versioned name, the most parts its size allows, every optional field.
  constexpr std::uint64_t kVersioned = kVersionMarker.size() + 64;
  constexpr std::uint64_t kHash = 66;  // a quoted hash
  // The largest numbers and a full previous hash make the fixed part as long as it can get.
  std::uint64_t catalog = body_json(Body{1, options.vault_id, UINT64_MAX, UINT64_MAX,
                                         std::string(64, '0'), {}})
                              .size() +
                          std::string_view(",\"mac\":").size() + kHash;
  State next;
  next.target_id = previous.target_id.empty() ? options.target_id : previous.target_id;
  next.last_generation = UINT64_MAX;
  next.last_catalog_hash = std::string(64, '0');
  // What is already recorded stays in full, and each work item is added on top even if it is
  // recorded already, so the estimate errs on the high side.
  next.seen = previous.seen;
  next.generations = previous.generations;
  next.generations.emplace(UINT64_MAX, UINT64_MAX);
  std::uint64_t state = serialized_length(next);

  for (const ScanEntry& item : work) {
    // Rounds up: a size of kPartSize gives 1 part, one byte more gives 2, and an empty file still
    // counts as 1.
    const std::uint64_t parts =
        std::max<std::uint64_t>(1, (item.size + kPartSize - 1) / kPartSize);
    const std::uint64_t name = escaped_length(*r + "/" + item.key) + kVersioned;
    // Each hash counts with one comma, which is one comma too many; 16 rather than 17 for the
    // field name and brackets makes up for it. Three parts take 3 * 67 + 16 = 217 bytes.
    const std::uint64_t hashes = parts > 1 ? parts * (kHash + 1) + 16 : 0;
    // The 1 is the comma between entries, and the 3 is room for any flags byte.
    catalog += name + 1 +
               std::string_view("{\"key\":,\"size\":,\"keyed_hash\":,\"flags\":,\"parts\":}").size() +
               digits(kMaxFileSize) + kHash + 3 + digits(kMaxParts) + hashes;
    // The name is counted twice, once for each of the two records measured here. 20 characters
    // hold any 64-bit number and 10 any unsigned 32-bit one.
    state += 2 * (name + 2) +
             std::string_view("{\"size\":,\"keyed_hash\":,\"flags\":,\"parts\":,\"mtime_ns\":}").size() +
             20 + kHash + 3 + 10 + hashes + 20 +
             std::string_view("{\"last\":,\"parts\":,\"size\":}").size() + 20 + 10 + 20;
  }
  if (catalog > kMaxPlain) return fail(err::other("catalog_too_large"));
  if (state > kMaxStateFile) return fail(err::other("state_too_large"));
  return {};
}

}  // namespace kestrin_remote::backup
