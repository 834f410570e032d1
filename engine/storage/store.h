#pragma once
// Content-addressed objects and commit markers over the vault's key space.
// An object is named by the BLAKE3 of its stored bytes; a commit marker is a
// small self-checking file saying that one object became one revision
// (node, sequence number, stored size) in one generation. Every read is
// verified; nothing is ever repaired in place.

#include <algorithm>
#include <array>
#include <compare>
#include <concepts>
#include <cstdint>
#include <map>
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
#include "engine/storage/fsbackend.h"

namespace kestrin::crypto {
class ContentCipher;
}

namespace kestrin::store {

// What the store and its users need of a storage backend. FsBackend is the
// one implementation; users are written against this shape.
template <class B>
concept Backend = requires(const B& b, std::string_view key, base::ByteView bytes,
                           std::uint64_t n) {
  { b.read(key) } -> std::same_as<error::Result<std::optional<base::Bytes>>>;
  { b.read_range(key, n, n) } -> std::same_as<error::Result<std::optional<base::Bytes>>>;
  { b.write_new(key, bytes) } -> std::same_as<error::Result<bool>>;
  { b.remove(key) } -> std::same_as<error::Result<void>>;
  { b.list(key) } -> std::same_as<error::Result<std::vector<std::string>>>;
};
static_assert(Backend<fsbackend::FsBackend>);

// The BLAKE3 of an object's bytes exactly as stored. Ids order by their
// bytes, first byte most significant.
struct ObjectId {
  std::array<std::uint8_t, 32> bytes{};

  static ObjectId of(base::ByteView data) { return from_hash(base::blake3(data)); }
  static ObjectId from_hash(const base::Hash32& h) { return ObjectId{h.bytes}; }
  // The id held in a byte column; none unless it is exactly 32 bytes.
  static std::optional<ObjectId> from_bytes(base::ByteView bytes) {
    if (bytes.size() != 32) return std::nullopt;
    ObjectId id;
    std::copy(bytes.begin(), bytes.end(), id.bytes.begin());
    return id;
  }
  // 64 lower-case hex digits.
  std::string to_hex() const { return base::to_hex(bytes); }
  // Exactly 64 characters of 0-9 and a-f; anything else is Damaged.
  static error::Result<ObjectId> from_hex(std::string_view text);

  auto operator<=>(const ObjectId&) const = default;
};

// A generation as it stands in keys: exactly 20 decimal digits.
std::string generation_text(std::uint64_t generation);
// The value of exactly 20 ASCII digits that fits in 64 bits, else none.
std::optional<std::uint64_t> parse_generation(std::string_view text);

// Reads a key of the form folder + 20-digit generation + "/" + 64 lower-case
// hex digits + suffix (markers, small-object packs and block packs are named
// so): the generation and the 32 bytes, or none for any other text.
std::optional<std::pair<std::uint64_t, ObjectId>> parse_generation_key(std::string_view key,
                                                                       std::string_view folder,
                                                                       std::string_view suffix);

// "objects/" + first 2 hex digits + "/" + the other 62.
std::string object_key(const ObjectId& id);
// "commits/" + 20-digit generation + "/" + 64 hex digits + ".c".
std::string marker_key(std::uint64_t generation, const ObjectId& id);

struct CommitMarker {
  static constexpr std::size_t kSize = 93;

  ObjectId object_id;
  std::uint64_t stored_size = 0;
  std::int64_t node_id = 0;
  std::int64_t seq = 0;

  // "KSCM", version 1, the fields little-endian, then the BLAKE3 of all that.
  base::Bytes encode() const;
  // Checks length, magic, version and checksum, in that order.
  static error::Result<CommitMarker> decode(base::ByteView bytes);

  bool operator==(const CommitMarker&) const = default;
};

// The administrative reconciliation of markers and loose objects.
struct Listing {
  // Markers that passed every check, by generation and then object id.
  std::vector<std::pair<std::uint64_t, CommitMarker>> markers;
  // Loose objects that no well-named marker key mentions, ascending.
  std::vector<ObjectId> unmarked_objects;
  // Keys under "commits/" that are malformed or whose marker failed a check.
  std::vector<std::string> bad_markers;
  // Keys under "objects/" that are not the key of any id.
  std::vector<std::string> bad_objects;
};

// A commit marker's key and the object it names.
struct MarkerKey {
  std::string key;
  ObjectId object_id;
};
// Node id and sequence number: the revision a marker names.
using MarkerRevision = std::pair<std::int64_t, std::int64_t>;
using MarkersByRevision = std::map<MarkerRevision, std::vector<MarkerKey>>;

class ObjectStore {
 public:
  explicit ObjectStore(fsbackend::FsBackend backend);

  // The same store with its content cipher replaced (none: no encryption).
  // The store never calls the cipher; it carries it for those who seal and
  // open content.
  ObjectStore with_content(std::shared_ptr<const crypto::ContentCipher> cipher) const {
    ObjectStore s = *this;
    s.content_ = std::move(cipher);
    return s;
  }

  const fsbackend::FsBackend& backend() const { return backend_; }
  const crypto::ContentCipher* content() const { return content_.get(); }

  // Stores bytes under their id, create-only, and verifies what is there.
  error::Result<ObjectId> put_object(base::ByteView bytes) const;
  // Several objects, each stored and verified as by `put_object`, the files
  // synced side by side; ids in the order given, or the first failure. When
  // `hashed` has one id per object, they are the ids the caller has just
  // computed from these bytes: the bytes are not hashed again before they
  // are written, and what is stored is still checked against them.
  error::Result<std::vector<ObjectId>> put_objects(std::span<const base::ByteView> objects,
                                                   std::span<const ObjectId> hashed = {}) const;
  // `put_objects` in two halves, so that the objects are written while
  // something else goes on: `stage_objects` verifies those stored already
  // and writes every other one synced under a temporary name beside its key;
  // `publish_objects` puts them under their keys and reads them back, and
  // answers as `put_objects` does. Objects dropped unpublished are removed.
  struct StagedObjects {
    std::vector<ObjectId> ids;
    std::vector<bool> present;  // stored already, and verified
    fsbackend::FsBackend::Unpublished files;
  };
  error::Result<StagedObjects> stage_objects(std::span<const base::ByteView> objects,
                                             std::span<const ObjectId> hashed = {}) const;
  error::Result<std::vector<ObjectId>> publish_objects(StagedObjects staged) const;
  // The object's bytes, checked against the id.
  error::Result<base::Bytes> get_object(const ObjectId& id) const;
  // The same checks as get_object, hashing the object as it is read instead
  // of holding it; gives its length.
  error::Result<std::uint64_t> verify_object(const ObjectId& id) const;
  // Writes the marker for an object that is present and intact; committing
  // an identical marker again is harmless.
  error::Result<void> commit(std::uint64_t generation, const CommitMarker& marker) const;
  // Several markers under one generation each, as by `commit`, the files
  // synced side by side; the first failure in the order given.
  struct Commit {
    std::uint64_t generation = 0;
    CommitMarker marker;
  };
  error::Result<void> commit_all(std::span<const Commit> commits) const;
  error::Result<Listing> list() const;
  // Every readable marker whose key names its object, by the revision it
  // names. Only the markers are read: whether their objects are still there
  // is not looked at.
  error::Result<MarkersByRevision> markers_by_revision() const;
  // The highest generation among marker keys, 0 when there is none.
  error::Result<std::uint64_t> max_marker_generation() const;

  // Reads the file under `key` back whole and hashes it; remembers it when
  // its hash is `expected` and the file stayed the same file while it was
  // read. None when there is no file.
  error::Result<std::optional<base::FileDigest>> read_back_key(const std::string& key,
                                                               const base::Hash32& expected) const;
  // The length of the file under `key` when it was read back whole and found
  // intact lately and has been neither replaced nor written since; none
  // otherwise.
  std::optional<std::uint64_t> verified_lately(const std::string& key) const;

 private:
  struct Verified;
  // The same for an object under its key.
  std::optional<std::uint64_t> verified_lately(const ObjectId& id) const;
  error::Result<std::optional<base::FileDigest>> read_back(const ObjectId& id,
                                                           const std::string& key) const;

  fsbackend::FsBackend backend_;
  std::shared_ptr<const crypto::ContentCipher> content_;
  std::shared_ptr<Verified> verified_;  // shared by the store's copies
};

}  // namespace kestrin::store
