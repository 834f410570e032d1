/*
 * Stores objects under the hash of their bytes, records commits as small checksummed marker files,
 * and checks both when reading them back. Objects are staged under temporary names, then published
 * under their keys and read back; a marker is written only after the object it names has been
 * verified. These steps share a short memory of files recently found intact, so an unchanged file
 * is not hashed again moments later. The listing methods work the other way, from key names back
 * to generations, ids and markers. Errors travel as Result values, while an absent file is an
 * empty optional that each caller judges for itself.
 */
#include "engine/storage/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "base/pool.h"

namespace kestrin::store {

namespace {

using error::Error;
using error::Result;

constexpr std::string_view kMarkerMagic = "KSCM";
constexpr std::uint8_t kMarkerVersion = 1;
// 4 magic + 1 version + 32 id + three 8-byte integers = 61; the 32-byte checksum after it brings
// the marker to kSize, 93.
constexpr std::size_t kMarkerBody = 61;  // bytes covered by the checksum
constexpr std::string_view kObjects = "objects/";
constexpr std::string_view kCommits = "commits/";

// "objects/<2 hex>/<62 hex>", and nothing else.
std::optional<ObjectId> parse_object_key(std::string_view key) {
  if (!key.starts_with(kObjects)) return std::nullopt;
  std::string hex;
  for (char c : key.substr(kObjects.size())) {
    // Slashes are dropped wherever they stand, so "objects/abc/..." can yield the same 64 digits
    // as the proper "objects/ab/c...".
    if (c != '/') hex.push_back(c);
  }
  auto id = ObjectId::from_hex(hex);
  // Building the key again and comparing it whole is what rejects misplaced or extra slashes, so
  // one id has exactly one accepted key.
  if (!id || object_key(*id) != key) return std::nullopt;
  return *id;
}

// What tells one file from another and a file from itself after a write:
// its identity, length and times. Any write or replacement changes one.
struct FileMark {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  static std::optional<FileMark> of(const std::filesystem::path& path) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link counts as no regular file and gets no mark.
    // Without a mark a file is never remembered as verified.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileMark{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  bool operator==(const FileMark& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// Objects read back lately: enough for the few checks of one commit.
constexpr std::size_t kVerifiedKept = 32;

}  // namespace

// Files read whole and found intact lately (objects, and packs named by
// their hash), newest last. A commit checks what it wrote several times
// within moments (after writing it, before its marker, after indexing it);
// a file that is still the same file, unwritten since, is not read again for
// each of them.
struct ObjectStore::Verified {
  struct Entry {
    std::string key;
    FileMark mark;
    std::uint64_t size = 0;
  };
  // Guards recent, which const methods change through the shared pointer and which copies of a
  // store have in common.
  std::mutex lock;
  std::deque<Entry> recent;
};

ObjectStore::ObjectStore(fsbackend::FsBackend backend)
    : backend_(std::move(backend)), verified_(std::make_shared<Verified>()) {}

// Looks in memory first, so a key that was never verified costs no file system call. The lock is
// released while the file is examined, and the list is searched again afterwards because another
// thread may have changed it in between.
std::optional<std::uint64_t> ObjectStore::verified_lately(const std::string& key) const {
  {
    std::lock_guard<std::mutex> held(verified_->lock);
    if (std::none_of(verified_->recent.begin(), verified_->recent.end(),
                     [&](const Verified::Entry& e) { return e.key == key; }))
      return std::nullopt;
  }
  auto path = backend_.path_of(key);
  if (!path) return std::nullopt;
  const std::optional<FileMark> now = FileMark::of(*path);
  if (!now) return std::nullopt;
  std::lock_guard<std::mutex> held(verified_->lock);
  for (const Verified::Entry& e : verified_->recent) {
    // A replaced or rewritten file has a different mark and so fails here; the caller then has to
    // read the file in full.
    if (e.key == key && e.mark == *now) return e.size;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> ObjectStore::verified_lately(const ObjectId& id) const {
  return verified_lately(object_key(id));
}

Result<std::optional<base::FileDigest>> ObjectStore::read_back_key(
    const std::string& key, const base::Hash32& expected) const {
  auto path = backend_.path_of(key);
  if (!path) return std::unexpected(path.error());
  // The mark must be taken before the read: taken only afterwards, it could describe a file that
  // was changed while it was being hashed.
  const std::optional<FileMark> before = FileMark::of(*path);
  auto digest = backend_.digest(key);
  // A digest that differs from the expected hash is returned as an ordinary result, not as an
  // error. Callers must compare the hash themselves; here a mismatch only means the file is not
  // remembered.
  if (!digest || !*digest || (**digest).hash != expected || !before) return digest;
  // Remembered only when the file read is the one looked at before and after.
  if (FileMark::of(*path) == before) {
    std::lock_guard<std::mutex> held(verified_->lock);
    // Dropping the older entry first keeps at most one per key, and the new one goes to the back
    // as the newest. The 33rd distinct key pushes out the one at the front.
    std::erase_if(verified_->recent, [&](const Verified::Entry& e) { return e.key == key; });
    verified_->recent.push_back({key, *before, (**digest).size});
    if (verified_->recent.size() > kVerifiedKept) verified_->recent.pop_front();
  }
  return digest;
}

Result<std::optional<base::FileDigest>> ObjectStore::read_back(const ObjectId& id,
                                                               const std::string& key) const {
  return read_back_key(key, base::Hash32{id.bytes});
}

Result<ObjectId> ObjectId::from_hex(std::string_view text) {
  if (text.size() != 64 || !base::is_lower_hex(text)) {
    return std::unexpected(Error::damaged("object id is not exactly 64 lower-case hex characters"));
  }
  auto bytes = base::from_hex_array<32>(text);
  return ObjectId{*bytes};
}

std::string generation_text(std::uint64_t generation) {
  std::string digits = std::to_string(generation);
  // The largest 64-bit value has 20 digits, so the subtraction cannot go below zero. 42 becomes 18
  // zeros followed by "42", and the fixed width makes text order equal numeric order.
  return std::string(20 - digits.size(), '0') + digits;
}

std::optional<std::uint64_t> parse_generation(std::string_view text) {
  if (text.size() != 20) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Twenty digits can exceed 64 bits: 18446744073709551615 is accepted, while 18446744073709551616
  // makes from_chars report out of range and gives none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::pair<std::uint64_t, ObjectId>> parse_generation_key(std::string_view key,
                                                                       std::string_view folder,
                                                                       std::string_view suffix) {
  if (!key.starts_with(folder)) return std::nullopt;
  std::string_view rest = key.substr(folder.size());
  // The length is tested first, so that index 20 and the fixed slices below are in range. With the
  // suffix ".c" the rest must be 20 + 1 + 64 + 2 = 87 characters.
  if (rest.size() != 20 + 1 + 64 + suffix.size() || rest[20] != '/' || !rest.ends_with(suffix)) {
    return std::nullopt;
  }
  auto generation = parse_generation(rest.substr(0, 20));
  auto id = ObjectId::from_hex(rest.substr(21, 64));
  if (!generation || !id) return std::nullopt;
  return std::pair{*generation, *id};
}

std::string object_key(const ObjectId& id) {
  std::string hex = id.to_hex();
  return std::string(kObjects) + hex.substr(0, 2) + "/" + hex.substr(2);
}

std::string marker_key(std::uint64_t generation, const ObjectId& id) {
  return std::string(kCommits) + generation_text(generation) + "/" + id.to_hex() + ".c";
}

base::Bytes CommitMarker::encode() const {
  base::Bytes out;
  out.reserve(kSize);
  base::append(out, kMarkerMagic);
  out.push_back(kMarkerVersion);
  base::append(out, object_id.bytes);
  base::append_le64(out, stored_size);
  base::append_le64(out, static_cast<std::uint64_t>(node_id));
  base::append_le64(out, static_cast<std::uint64_t>(seq));
  // The hash is computed before anything is appended, so it covers exactly the 61 bytes written so
  // far. The order of the appends above is the file format, and decode reads the fields at
  // matching fixed offsets.
  base::append(out, base::blake3(base::ByteView(out)).bytes);
  return out;
}

Result<CommitMarker> CommitMarker::decode(base::ByteView bytes) {
  // The exact length comes first because every later step reads at fixed offsets without checking
  // bounds.
  if (bytes.size() != kSize) return std::unexpected(Error::damaged("marker length is wrong"));
  if (base::as_text(bytes.first(4)) != kMarkerMagic) {
    return std::unexpected(Error::damaged("marker magic is wrong"));
  }
  if (bytes[4] != kMarkerVersion)
    return std::unexpected(Error::damaged("marker version is unsupported"));
  const base::Hash32 sum = base::blake3(bytes.first(kMarkerBody));
  if (!std::equal(sum.bytes.begin(), sum.bytes.end(), bytes.begin() + kMarkerBody)) {
    return std::unexpected(Error::damaged("marker checksum mismatch"));
  }
  CommitMarker m;
  // Offsets follow from the field sizes: the id starts at 4 + 1 = 5, the stored size at 5 + 32 =
  // 37, the node id at 45 and the sequence number at 53, ending at 61 where the checksum begins.
  std::memcpy(m.object_id.bytes.data(), bytes.data() + 5, 32);
  m.stored_size = base::load_le64(bytes.data() + 37);
  m.node_id = static_cast<std::int64_t>(base::load_le64(bytes.data() + 45));
  m.seq = static_cast<std::int64_t>(base::load_le64(bytes.data() + 53));
  return m;
}

Result<ObjectId> ObjectStore::put_object(base::ByteView bytes) const {
  // Hashed once here with the shared worker pool; handing the id on keeps stage_objects from
  // hashing the same bytes again.
  const ObjectId id = ObjectId::from_hash(base::blake3_wide(bytes, base::WorkPool::shared()));
  auto stored = put_objects(std::span(&bytes, 1), std::span(&id, 1));
  if (!stored) return std::unexpected(stored.error());
  return id;
}

Result<std::vector<ObjectId>> ObjectStore::put_objects(std::span<const base::ByteView> objects,
                                                       std::span<const ObjectId> hashed) const {
  auto staged = stage_objects(objects, hashed);
  if (!staged) return std::unexpected(staged.error());
  return publish_objects(std::move(*staged));
}

Result<ObjectStore::StagedObjects> ObjectStore::stage_objects(
    std::span<const base::ByteView> objects, std::span<const ObjectId> hashed) const {
  StagedObjects out;
  std::vector<std::string> keys;
  out.ids.reserve(objects.size());
  keys.reserve(objects.size());
  std::vector<fsbackend::FsBackend::NewFile> fresh;
  out.present.assign(objects.size(), false);
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Given ids are used only when there is one per object. With any other count, including the
    // empty default, all ids are computed from the bytes.
    out.ids.push_back(hashed.size() == objects.size() ? hashed[i] : ObjectId::of(objects[i]));
    keys.push_back(object_key(out.ids.back()));
  }
  // The keys are complete before this loop starts, so the vector does not grow while entries of
  // fresh are being made from it.
  for (std::size_t i = 0; i < objects.size(); ++i) {
    auto there = read_back(out.ids[i], keys[i]);
    if (!there) return std::unexpected(there.error());
    if (*there) {
      // An object already stored with the wrong bytes stops the whole call before anything is
      // written; it is neither overwritten nor counted as present.
      if (ObjectId::from_hash((*there)->hash) != out.ids[i]) {
        return std::unexpected(Error::damaged("existing object bytes do not match their key"));
      }
      out.present[i] = true;
      continue;
    }
    fresh.push_back({keys[i], objects[i]});
  }
  auto written = backend_.write_unpublished(fresh);
  if (!written) return std::unexpected(written.error());
  out.files = std::move(*written);
  return out;
}

Result<std::vector<ObjectId>> ObjectStore::publish_objects(StagedObjects staged) const {
  auto created = backend_.publish_all(staged.files);
  if (!created) return std::unexpected(created.error());

  std::size_t k = 0;
  for (std::size_t i = 0; i < staged.ids.size(); ++i) {
    // The created flags cover only the newly written files, so k advances only for objects that
    // were not present. With present = {false, true, false}, object 0 takes flag 0 and object 2
    // takes flag 1.
    if (staged.present[i]) continue;
    const bool made = (*created)[k++];
    const ObjectId& id = staged.ids[i];
    // Besides checking the bytes under the final key, this remembers the file, so that a commit
    // soon after can verify the object without reading it again.
    auto back = read_back(id, object_key(id));
    if (!back) return std::unexpected(back.error());
    if (!*back) return std::unexpected(Error::damaged("object disappeared before verification"));
    if (ObjectId::from_hash((*back)->hash) != id) {
      // Whether this call made the file or found one already there changes only the wording; wrong
      // bytes are an error either way.
      return std::unexpected(Error::damaged(made ? "read-back object bytes do not match their key"
                                                 : "existing object bytes do not match their key"));
    }
  }
  // The explicit move is needed because a member of a parameter is not moved implicitly on return.
  return std::move(staged.ids);
}

Result<base::Bytes> ObjectStore::get_object(const ObjectId& id) const {
  auto bytes = backend_.read(object_key(id));
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::unexpected(Error::object_missing(id.to_hex()));
  if (ObjectId::of(**bytes) != id) {
    return std::unexpected(Error::damaged("stored object bytes do not match their id"));
  }
  return std::move(**bytes);
}

Result<std::uint64_t> ObjectStore::verify_object(const ObjectId& id) const {
  // A remembered file that is unchanged answers with its length alone; otherwise the object is
  // hashed in full, which also renews the memory if it is intact.
  if (auto size = verified_lately(id)) return *size;
  auto digest = read_back(id, object_key(id));
  if (!digest) return std::unexpected(digest.error());
  if (!*digest) return std::unexpected(Error::object_missing(id.to_hex()));
  if (ObjectId::from_hash((*digest)->hash) != id) {
    return std::unexpected(Error::damaged("stored object bytes do not match their id"));
  }
  return (*digest)->size;
}

Result<void> ObjectStore::commit(std::uint64_t generation, const CommitMarker& marker) const {
  const Commit one{generation, marker};
  return commit_all(std::span(&one, 1));
}

Result<void> ObjectStore::commit_all(std::span<const Commit> commits) const {
  // All objects are verified before the first marker is written, so a missing or damaged object
  // anywhere in the batch leaves no marker from this call.
  for (const Commit& c : commits) {
    if (auto object = verify_object(c.marker.object_id); !object)
      return std::unexpected(object.error());
  }
  std::vector<std::string> keys;
  std::vector<base::Bytes> bytes;
  keys.reserve(commits.size());
  bytes.reserve(commits.size());
  std::vector<fsbackend::FsBackend::NewFile> files;
  files.reserve(commits.size());
  for (const Commit& c : commits) {
    keys.push_back(marker_key(c.generation, c.marker.object_id));
    bytes.push_back(c.marker.encode());
  }
  for (std::size_t i = 0; i < commits.size(); ++i) files.push_back({keys[i], bytes[i]});
  auto created = backend_.write_new_all(files);
  if (!created) return std::unexpected(created.error());
  for (std::size_t i = 0; i < commits.size(); ++i) {
    // A marker that was not created already existed. It is accepted only if its bytes are
    // identical, which makes repeating a commit harmless. The key holds just generation and object
    // id, so the same object committed in one generation for another node or sequence number fails
    // here.
    if ((*created)[i]) continue;
    auto present = backend_.read(keys[i]);
    if (!present) return std::unexpected(present.error());
    if (!*present) return std::unexpected(Error::damaged("marker disappeared before verification"));
    if (**present != bytes[i])
      return std::unexpected(Error::damaged("existing marker differs for the same key"));
  }
  return {};
}

Result<MarkersByRevision> ObjectStore::markers_by_revision() const {
  auto keys = backend_.list(kCommits);
  if (!keys) return std::unexpected(keys.error());
  MarkersByRevision out;
  for (std::string& key : *keys) {
    auto named = parse_generation_key(key, kCommits, ".c");
    // Malformed names, files gone since the listing and markers that fail to decode or name
    // another object are skipped without a report; only a failed read or listing ends the call.
    // Use list to learn which keys are bad.
    if (!named) continue;
    auto bytes = backend_.read(key);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) continue;
    auto marker = CommitMarker::decode(**bytes);
    if (!marker || marker->object_id != named->second) continue;
    // One revision can have several markers, since keys differ by generation or object, hence a
    // vector for each. The key is moved only now, after its last use.
    out[{marker->node_id, marker->seq}].push_back(MarkerKey{std::move(key), marker->object_id});
  }
  return out;
}

Result<Listing> ObjectStore::list() const {
  Listing out;
  std::vector<ObjectId> marked;

  auto marker_keys = backend_.list(kCommits);
  if (!marker_keys) return std::unexpected(marker_keys.error());
  for (std::string& key : *marker_keys) {
    auto parsed = parse_generation_key(key, kCommits, ".c");
    if (!parsed) {
      out.bad_markers.push_back(std::move(key));
      continue;
    }
    const auto& [generation, id] = *parsed;
    // A well-named marker counts its object as marked even when the marker
    // itself turns out damaged: the object is not an orphan to be swept.
    marked.push_back(id);
    auto bytes = backend_.read(key);
    // Unlike in markers_by_revision, a failed read does not end the listing: the key is reported
    // as bad and the loop goes on.
    if (!bytes || !*bytes) {
      out.bad_markers.push_back(std::move(key));
      continue;
    }
    auto marker = CommitMarker::decode(**bytes);
    // This also checks the object itself, so a sound marker whose object is missing or damaged
    // lands among the bad ones.
    if (!marker || marker->object_id != id || !verify_object(marker->object_id)) {
      out.bad_markers.push_back(std::move(key));
      continue;
    }
    out.markers.emplace_back(generation, *marker);
  }

  auto object_keys = backend_.list(kObjects);
  if (!object_keys) return std::unexpected(object_keys.error());
  std::vector<ObjectId> loose;
  for (std::string& key : *object_keys) {
    if (auto id = parse_object_key(key)) {
      loose.push_back(*id);
    } else {
      out.bad_objects.push_back(std::move(key));
    }
  }

  std::sort(loose.begin(), loose.end());
  loose.erase(std::unique(loose.begin(), loose.end()), loose.end());
  std::sort(marked.begin(), marked.end());
  // The same object may be marked in several generations. Both lists use the order of ObjectId,
  // which the binary search below relies on.
  marked.erase(std::unique(marked.begin(), marked.end()), marked.end());
  for (const ObjectId& id : loose) {
    if (!std::binary_search(marked.begin(), marked.end(), id)) out.unmarked_objects.push_back(id);
  }

  std::stable_sort(out.markers.begin(), out.markers.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.object_id < b.second.object_id;
  });
  std::sort(out.bad_markers.begin(), out.bad_markers.end());
  std::sort(out.bad_objects.begin(), out.bad_objects.end());
  return out;
}

Result<std::uint64_t> ObjectStore::max_marker_generation() const {
  // The generation folders are told by their names alone; from the highest
  // down, only until one holds a key are they listed, so the cost does not
  // grow with the number of commits. Same answer as listing every marker.
  const std::filesystem::path dir = backend_.root() / kCommits.substr(0, kCommits.size() - 1);
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, Closer> d(::opendir(dir.c_str()));
  if (!d) {
    // A store without a commits folder has no markers yet, so this is generation 0 and not an
    // error.
    if (errno == ENOENT) return 0;
    return std::unexpected(error::io_at("list", dir, errno));
  }
  std::vector<std::pair<std::uint64_t, bool>> found;  // generation, a file of that name
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end;
    // clearing it before each call is what tells the two apart.
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return std::unexpected(error::io_at("list", dir, errno));
      break;
    }
    const auto g = parse_generation(e->d_name);
    if (!g) continue;
    unsigned char type = e->d_type;
    // Some file systems do not report the type in the directory entry, so it is looked up without
    // following links. Anything but a regular file or a folder is then left out.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
    }
    if (type == DT_REG || type == DT_DIR) found.emplace_back(*g, type == DT_REG);
  }
  d.reset();
  // Pairs compare by generation first, so the highest comes first and the loop below can stop at
  // its first hit.
  std::ranges::sort(found, std::ranges::greater{});
  for (const auto& [generation, file] : found) {
    if (file) return generation;
    auto keys = backend_.list(std::string(kCommits) + generation_text(generation) + "/");
    if (!keys) return std::unexpected(keys.error());
    // A folder without keys does not count: if 12 is empty and 9 holds a key, the answer is 9.
    if (!keys->empty()) return generation;
  }
  return 0;
}

}  // namespace kestrin::store
