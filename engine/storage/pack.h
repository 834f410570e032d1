#pragma once
// Small-object packs: many small stored objects, each still named by its own
// id, gathered into one immutable file under "packs/" named by the BLAKE3 of
// the whole file.
//
// Layout, integers little-endian, no padding:
//   "KSPK", version 1 (1 byte), entry count (u32), then every entry:
//   object id (32), node id (i64), seq (i64), length (u64), the bytes.
// The first entry starts at offset 9; an entry's offset is where its id
// starts, and is what the index records for a packed revision.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/blake3.h"
#include "base/bytes.h"
#include "engine/core/error.h"
#include "engine/storage/store.h"

namespace kestrin::pack {

inline constexpr std::size_t kHeaderSize = 9;
inline constexpr std::size_t kEntryHeaderSize = 56;

// One object to be written into a pack.
struct PackEntry {
  base::ByteView bytes;  // borrowed from the caller
  store::ObjectId object_id;
  std::int64_t node_id = 0;
  std::int64_t seq = 0;
};

// One entry as read back; its bytes start at offset + 56.
struct Entry {
  store::ObjectId object_id;
  std::uint64_t offset = 0;
  std::int64_t node_id = 0;
  std::int64_t seq = 0;
  std::uint64_t len = 0;

  bool operator==(const Entry&) const = default;
};

struct Encoded {
  base::Bytes bytes;
  std::vector<std::uint64_t> offsets;  // of every entry, in input order
};

struct Written {
  std::string key;
  // Every entry of the file as it was read back verified, in input order.
  std::vector<Entry> layout;
};

struct PackList {
  // Every pack key with its generation, by generation and then key text.
  std::vector<std::pair<std::uint64_t, std::string>> packs;
  // Every other name under "packs/", sorted as text.
  std::vector<std::string> others;
};

// "packs/" + 20-digit generation + "/" + 64 hex digits + ".p".
std::string pack_key_from(std::uint64_t generation, const base::Hash32& hash);
// The generation and hash of a canonical pack key, else none.
std::optional<std::pair<std::uint64_t, base::Hash32>> parse_key(std::string_view key);

error::Result<Encoded> encode(std::span<const PackEntry> entries);
// Checks every entry against its id, writes the pack create-only under its
// key and reads it back verified; the store remembers the file as verified
// (`ObjectStore::verified_lately`) until it is replaced or written.
error::Result<Written> write(const store::ObjectStore& store, std::uint64_t generation,
                             std::span<const PackEntry> entries);
// `write` in two halves, so that the pack is written while something else
// goes on: `stage` checks the entries, encodes them and writes the pack
// synced under a temporary name beside its key; `publish` puts it under its
// key and reads it back verified, as `write` does. A staged pack dropped
// unpublished is removed.
struct Staged {
  std::string key;
  std::vector<Entry> layout;  // every entry as encoded, in input order
  fsbackend::FsBackend::Unpublished file;
};
error::Result<Staged> stage(const store::ObjectStore& store, std::uint64_t generation,
                            std::span<const PackEntry> entries);
error::Result<Written> publish(const store::ObjectStore& store, Staged staged);
// The whole pack, checked against the hash in its key.
error::Result<base::Bytes> read(const store::ObjectStore& store, std::string_view key);
// Parses a pack and checks every entry's bytes against its id.
error::Result<std::vector<Entry>> entries(base::ByteView pack);
// Which revision an entry must belong to: its node and sequence number.
struct Owner {
  std::int64_t node_id = 0;
  std::int64_t seq = 0;
};
// The bytes of the entry at `offset`, which must be the expected object (and,
// when an owner is given, that revision's entry). The whole pack is verified
// when it is read; while a ReadCache is open on this thread, a pack read and
// verified before is served from it as long as its file is still there.
error::Result<base::Bytes> read_entry(const store::ObjectStore& store, std::string_view key,
                                      std::uint64_t offset, const store::ObjectId& expected,
                                      std::optional<Owner> owner = std::nullopt);
// Packs already read and verified against the hash in their key, kept for
// one stretch of work on one thread (a capture pass) so that many entries of
// the same pack cost one read and one check. Packs are written create-only
// and never change under their key; a pack whose file has gone is dropped on
// the next lookup and never served. Bounded by bytes, least recently used
// first out. While one is alive, `read_entry` on this thread uses it; caches
// nest, the innermost one serving.
class ReadCache {
 public:
  static constexpr std::size_t kDefaultBytes = 64u << 20;

  explicit ReadCache(std::size_t max_bytes = kDefaultBytes);
  ~ReadCache();
  ReadCache(const ReadCache&) = delete;
  ReadCache& operator=(const ReadCache&) = delete;

  // Forgets every pack, e.g. before packs may be removed.
  void clear();
  std::size_t bytes() const { return bytes_; }
  std::size_t size() const { return packs_.size(); }

  struct Pack;

 private:
  friend error::Result<base::Bytes> read_entry(const store::ObjectStore&, std::string_view,
                                               std::uint64_t, const store::ObjectId&,
                                               std::optional<Owner>);

  std::vector<std::pair<std::string, std::shared_ptr<const Pack>>> packs_;  // most recent last
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  ReadCache* outer_;
};

error::Result<PackList> list(const store::ObjectStore& store);

}  // namespace kestrin::pack
