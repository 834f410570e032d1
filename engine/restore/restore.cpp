// Restore of a revision: resolving its delta chain, rebuilding it stage by
// stage in staging files, and publishing the result.

#include "engine/restore/restore.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/blake3.h"
#include "base/json.h"
#include "base/pool.h"
#include "base/time.h"
#include "codec/codec.h"
#include "engine/blocks/blocks.h"
#include "engine/crypto/crypto.h"
#include "engine/restore/read_back.h"
#include "engine/storage/pack.h"

namespace kestrin::restore {

using error::io_at;

std::atomic<std::uint64_t> SPOOL_COUNTER{0};

Error from_codec(const kestrin_codec::CodecError& e) {
  using kestrin_codec::CodecError;
  switch (e.kind()) {
    case CodecError::Io:
      return Error::io(e.io_error() ? *e.io_error()
                                    : base::IoError::custom(base::IoKind::Other, e.message()));
    case CodecError::Corrupt:
      return Error::damaged("codec container corrupt");
    case CodecError::Limit:
      return Error::damaged("codec container exceeds the indexed size");
    case CodecError::Invalid:
    case CodecError::Unsupported:
      break;
  }
  return Error::damaged("codec container invalid");
}

kestrin_codec::Limits decode_limits(std::uint64_t raw_size) {
  return kestrin_codec::Limits{.expected_raw_size = raw_size,
                               .max_raw_size = 1'073'741'824,
                               .max_base_size = 68'719'476'736,
                               .frame_limit = 67'108'864,
                               .window_log = 30};
}

namespace {

constexpr int kStagingTries = 16;
// How often a packed revision is looked up while its pack keeps moving.
constexpr int kPackLookups = 4;
// Bytes read and hashed per step: small enough to be hashed while still in
// the cache, large enough that few reads are needed.
constexpr std::size_t kHashPiece = 4u << 20;
constexpr std::size_t kCopyPiece = 1u << 20;

Error refused(const char* reason) { return Error::not_restorable(reason); }

bool matches(const index::Revision& rev, std::int64_t size, const base::Hash32& hash) {
  return size >= 0 && size == rev.size && rev.blake3.size() == 32 &&
         std::equal(rev.blake3.begin(), rev.blake3.end(), hash.bytes.begin());
}

// An integer of a sealed record; none for anything else.
std::optional<std::int64_t> record_int(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (const std::int64_t* i = v->as_i64()) return *i;
  if (const std::uint64_t* u = v->as_u64(); u != nullptr && *u <= INT64_MAX) {
    return static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}

// A byte string of a sealed record (an array of numbers 0 to 255).
std::optional<base::Bytes> record_bytes(const json::Value* v) {
  const json::Array* a = v == nullptr ? nullptr : v->as_array();
  if (a == nullptr) return std::nullopt;
  base::Bytes out;
  out.reserve(a->size());
  for (const json::Value& e : *a) {
    const std::uint64_t* b = e.as_u64();
    if (b == nullptr || *b > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(*b));
  }
  return out;
}

Result<void> sync_data(int fd, const fs::path& path) {
  if (::fdatasync(fd) != 0) return std::unexpected(io_at("sync", path, base::IoError::last()));
  return {};
}

// Hashes the file at `path` and compares it with the revision.
Result<base::Hash32> check_file(const fs::path& path, const index::Revision& rev,
                                const char* differs) {
  auto fd = base::open_fd(path, O_RDONLY);
  if (!fd) return std::unexpected(io_at("read", path, fd.error()));
  auto h = hash_whole(fd->get());
  if (!h) return std::unexpected(h.error());
  if (!matches(rev, h->first, h->second)) return std::unexpected(Error::damaged(differs));
  return h->second;
}

// As check_file, over an open file from its start.
Result<base::Hash32> check_fd(int fd, const index::Revision& rev, const char* differs) {
  auto h = hash_whole(fd);
  if (!h) return std::unexpected(h.error());
  if (!matches(rev, h->first, h->second)) return std::unexpected(Error::damaged(differs));
  return h->second;
}

// The mode an ordinary new file gets: 0666 less the file-creation mask. The
// mask is read from the process status, since umask(2) cannot be read
// without being set, which would race with other threads.
mode_t new_file_mode() {
  mode_t mask = 022;
  if (auto status = base::read_file("/proc/self/status", 1 << 20)) {
    const std::string_view text = base::as_text(*status);
    const std::size_t at = text.find("\nUmask:");
    if (at != std::string_view::npos) {
      std::size_t i = at + 7;
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
      mode_t m = 0;
      bool any = false;
      for (; i < text.size() && text[i] >= '0' && text[i] <= '7'; ++i) {
        m = static_cast<mode_t>(m * 8 + static_cast<mode_t>(text[i] - '0'));
        any = true;
      }
      if (any) mask = m & 0777;
    }
  }
  return 0666 & ~mask;
}

// What kind of thing stands at a path, for a person.
const char* kind_of(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISCHR(st.st_mode)) return "a character device";
  if (S_ISBLK(st.st_mode)) return "a block device";
  if (S_ISFIFO(st.st_mode)) return "a named pipe";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "neither a file nor a symbolic link";
}

// Replacing renames over the target's name, which would put a file where a
// device, a pipe or a socket was. Only a file or a symbolic link itself
// (never what it points to) is replaced.
Result<void> replaceable(const fs::path& target, const struct stat& st) {
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(
        Error(Error::InvalidPath)
            .with_detail(target.string() + " is a folder; restore writes a file"));
  }
  return std::unexpected(Error(Error::TargetExists)
                             .with_detail(target.string() + " is " + kind_of(st) +
                                          "; only a file or a symbolic link is replaced"));
}

// Publishes and says whether the staged name is gone (moved) or still there
// (linked).
Result<bool> put_in_place(const fs::path& staged, const fs::path& target, bool replace,
                          const fsbackend::PublishCalls& calls) {
  if (replace) {
    if (calls.rename(staged.c_str(), target.c_str()) != 0)
      return std::unexpected(blocked(base::IoError::last()));
    return true;
  }
  if (calls.link(staged.c_str(), target.c_str()) == 0) return false;
  const int err = errno;
  // File systems without hard links (Linux's FAT and exFAT drivers answer
  // EPERM) still offer a rename that refuses an existing target. A folder
  // that refuses the link for its own reasons refuses that rename as well.
  if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS) {
    return std::unexpected(blocked(base::IoError::from_errno(err)));
  }
  if (calls.rename_noreplace(staged.c_str(), target.c_str()) == 0) return true;
  return std::unexpected(blocked(base::IoError::last()));
}

// Memory for a stored container that is read over at once: not zero-filled
// first, and asking for huge pages, so that a large object costs few page
// faults.
class StoredBuffer {
 public:
  StoredBuffer() = default;
  StoredBuffer(const StoredBuffer&) = delete;
  StoredBuffer& operator=(const StoredBuffer&) = delete;
  StoredBuffer(StoredBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        secret_(other.secret_),
        secret_head_(std::exchange(other.secret_head_, 0)) {}
  // A buffer for decrypted content is wiped when released.
  explicit StoredBuffer(bool secret) : secret_(secret) {}
  ~StoredBuffer() { release(); }

  void release() {
    if (data_) base::wipe(data_, secret_ ? size_ : secret_head_);
    std::free(std::exchange(data_, nullptr));
    size_ = 0;
    secret_head_ = 0;
  }

  // The first `n` bytes hold a decrypted container lent this buffer as
  // room: they are wiped when released unless overwritten first.
  void hold_secret(std::size_t n) { secret_head_ = std::max(secret_head_, std::min(n, size_)); }
  // The first `n` bytes now hold other content: what is left of a lent
  // container beyond them is wiped at once.
  void overwritten(std::size_t n) {
    if (secret_head_ > n) base::wipe(data_ + n, secret_head_ - n);
    secret_head_ = 0;
  }

  bool allocate(std::size_t n) {
    constexpr std::size_t huge = 2u << 20;
    if (n < huge) {
      // A small version (a delta base of a small file) is not worth a
      // huge page, which would be cleared whole on its first touch.
      data_ = static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(n, 1)));
      if (!data_) return false;
      size_ = n;
      return true;
    }
    if (n > SIZE_MAX - huge) return false;
    const std::size_t rounded = std::max(huge, (n + huge - 1) / huge * huge);
    data_ = static_cast<std::uint8_t*>(std::aligned_alloc(huge, rounded));
    if (!data_) return false;
    ::madvise(data_, rounded, MADV_HUGEPAGE);  // a hint only
    size_ = n;
    return true;
  }
  std::uint8_t* data() { return data_; }
  base::ByteView view() const { return {data_, size_}; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool secret_ = false;
  std::size_t secret_head_ = 0;
};

// A large loose object read and checked against its id as
// ObjectStore::get_object does, hashing each piece while it is still in the
// cache: into `room` when it fits there, else into `buffer`. None for a
// small object, or when the file grew while it was read: the caller then
// reads it the ordinary way.
Result<std::optional<base::ByteView>> read_loose(const store::ObjectStore& store,
                                                 const store::ObjectId& id, StoredBuffer& buffer,
                                                 std::span<std::uint8_t> room) {
  constexpr std::uint64_t kLarge = 4u << 20;
  auto path = store.backend().path_of(store::object_key(id));
  if (!path) return std::unexpected(path.error());
  auto read_error = [&](const base::IoError& e) {
    return Error::io(e.context("read " + path->string()));
  };
  auto fd = base::open_fd(*path, O_RDONLY);
  if (!fd) {
    if (fd.error().os_code == ENOENT) return std::unexpected(Error::object_missing(id.to_hex()));
    return std::unexpected(read_error(fd.error()));
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(read_error(base::IoError::last()));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < kLarge || size > SIZE_MAX / 2) return std::optional<base::ByteView>();
  std::uint8_t* into = room.data();
  if (size > room.size()) {
    if (!buffer.allocate(static_cast<std::size_t>(size))) return std::optional<base::ByteView>();
    into = buffer.data();
  }
  // Whole pieces are read and hashed side by side; the rest in order.
  base::Blake3 hasher;
  const std::size_t whole = size == 0 ? 0 : static_cast<std::size_t>((size - 1) / kHashPiece);
  std::vector<base::Blake3Piece> pieces(whole);
  std::vector<std::optional<base::IoError>> failed(whole);
  base::WorkPool& pool = base::WorkPool::shared();
  pool.run(whole, pool.workers() + 1, [&](std::size_t i) {
    const std::size_t at = i * kHashPiece;
    const std::span<std::uint8_t> piece(into + at, kHashPiece);
    if (auto r = base::pread_exact(fd->get(), piece, at); !r) {
      failed[i] = r.error();
      return;
    }
    pieces[i] = hasher.piece(piece, at);
  });
  for (std::size_t i = 0; i < whole; ++i) {
    if (!failed[i]) continue;
    // A file that shrank while it was read goes the ordinary way.
    if (failed[i]->kind == base::IoKind::UnexpectedEof) return std::optional<base::ByteView>();
    return std::unexpected(read_error(*failed[i]));
  }
  for (const base::Blake3Piece& p : pieces) hasher.join(p);
  std::size_t got = whole * kHashPiece;
  while (got < size) {
    const std::size_t piece =
        std::min<std::size_t>(kHashPiece, static_cast<std::size_t>(size) - got);
    const ssize_t n = ::pread(fd->get(), into + got, piece, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(read_error(base::IoError::last()));
    if (n == 0) break;
    hasher.update(base::ByteView(into + got, static_cast<std::size_t>(n)));
    got += static_cast<std::size_t>(n);
  }
  std::uint8_t extra = 0;
  ssize_t more = 0;
  do {
    more = ::pread(fd->get(), &extra, 1, static_cast<off_t>(got));
  } while (more < 0 && errno == EINTR);
  if (more < 0) return std::unexpected(read_error(base::IoError::last()));
  if (more != 0) return std::optional<base::ByteView>();
  if (!std::equal(id.bytes.begin(), id.bytes.end(), hasher.finalize().bytes.begin())) {
    return std::unexpected(Error::damaged("stored object bytes do not match their id"));
  }
  return std::optional<base::ByteView>(base::ByteView(into, got));
}

}  // namespace

// ---- staging -----------------------------------------------------------------

Spool::Spool(Spool&& other) noexcept
    : folder_(std::move(other.folder_)), files_(std::move(other.files_)), scratch_(other.scratch_) {
  other.files_.clear();
}

Spool::~Spool() {
  for (const fs::path& p : files_) ::unlink(p.c_str());
}

Result<std::pair<fs::path, base::UniqueFd>> Spool::create() {
  const std::int64_t now = std::max<std::int64_t>(base::now_ns(), 0);
  const std::string stem =
      std::string(kStagingPrefix) + std::to_string(::getpid()) + "-" + std::to_string(now) + "-";
  for (int attempt = 0; attempt < kStagingTries; ++attempt) {
    const std::uint64_t n = SPOOL_COUNTER.fetch_add(1);
    fs::path path = folder_ / (stem + std::to_string(n) + std::string(kStagingSuffix));
    // Private while it is written; a restore gives the published file the
    // ordinary mode of a new file.
    auto fd = base::open_fd(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd) {
      files_.push_back(path);
      return std::pair{std::move(path), std::move(*fd)};
    }
    const int err = fd.error().os_code;
    if (err == EEXIST) continue;
    if (err == EACCES || err == EPERM) return std::unexpected(Error::PublishRefused);
    // The staging file is ours, not the user's: the folder is what to name.
    return std::unexpected(Error::io(fd.error().context("write into " + folder_.string())));
  }
  return std::unexpected(
      Error::io(base::IoError{base::IoKind::AlreadyExists, EEXIST, "no free staging name"}));
}

void Spool::remove(const fs::path& path) {
  std::erase_if(files_, [&](const fs::path& p) { return p == path; });
}

// ---- the chain ---------------------------------------------------------------

Result<std::vector<index::Revision>> resolve_chain(const index::Index& index,
                                                   std::int64_t revision_id) {
  std::vector<index::Revision> chain;
  std::int64_t next = revision_id;
  for (;;) {
    if (chain.size() == kMaxChain)
      return std::unexpected(refused("delta chain is longer than allowed"));
    auto row = index.revision(next);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(refused("revision is not in the index"));
    const index::Revision& rev = **row;
    switch (rev.state) {
      case index::kStateCommitted:
        break;
      case index::kStateDamaged:
        return std::unexpected(refused("revision is damaged"));
      case index::kStateEvicting:
        return std::unexpected(refused("revision is being evicted"));
      default:
        return std::unexpected(refused("revision is not committed"));
    }
    if (rev.crypto != index::kCryptoPlain && rev.crypto != index::kCryptoSealed) {
      return std::unexpected(refused("unsupported revision encryption"));
    }
    if (!chain.empty() && rev.node_id != chain.front().node_id) {
      return std::unexpected(refused("delta base belongs to another file"));
    }
    const bool whole = rev.codec == index::kCodecFull || rev.codec == index::kCodecBlocks;
    const bool delta = rev.codec == index::kCodecDelta;
    if (!(whole && !rev.base_rev) && !(delta && rev.base_rev)) {
      return std::unexpected(refused("codec and delta base disagree"));
    }
    chain.push_back(std::move(**row));
    if (!delta) break;
    next = *chain.back().base_rev;
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

Result<std::optional<store::ObjectId>> loose_object(const index::Index& index,
                                                    const index::Revision& revision) {
  const auto id = store::ObjectId::from_bytes(revision.object_id);
  if (!id) return std::optional<store::ObjectId>();
  auto packed = index.packed(revision.id);
  if (!packed) return std::unexpected(packed.error());
  if (*packed) return std::optional<store::ObjectId>();
  return id;
}

Result<void> check_sealed_record(base::ByteView record, const index::Revision& revision) {
  // The record holds one object of flat fields and a list of flat objects.
  constexpr std::size_t kRecordDepth = 4;
  auto parsed = json::parse(base::as_text(record), kRecordDepth);
  if (!parsed || parsed->as_object() == nullptr) {
    return std::unexpected(Error::damaged("sealed record is unreadable"));
  }
  const json::Array* components =
      parsed->find("components") ? parsed->find("components")->as_array() : nullptr;
  std::optional<std::int64_t> node;
  if (components != nullptr && !components->empty())
    node = record_int(components->back().find("id"));
  const auto seq = record_int(parsed->find("seq"));
  const auto size = record_int(parsed->find("size"));
  const auto codec = record_int(parsed->find("codec"));
  const auto blake3 = record_bytes(parsed->find("blake3"));
  if (!node || !seq || !size || !codec || !blake3) {
    return std::unexpected(Error::damaged("sealed record is unreadable"));
  }
  if (*node != revision.node_id || *seq != revision.seq || *size != revision.size ||
      *codec != revision.codec || *blake3 != revision.blake3) {
    return std::unexpected(Error::damaged("sealed record names another revision"));
  }
  return {};
}

Result<base::Bytes> fetch(const index::Index& index, const store::ObjectStore& store,
                          const index::Revision& revision) {
  const auto parsed = store::ObjectId::from_bytes(revision.object_id);
  if (!parsed) return std::unexpected(refused("object id is malformed"));
  const store::ObjectId& id = *parsed;
  auto packed = index.packed(revision.id);
  if (!packed) return std::unexpected(packed.error());
  // A pack entry names the revision it was written for.
  for (int looked = 1; *packed; ++looked) {
    auto entry = pack::read_entry(store, (*packed)->pack, (*packed)->offset, id,
                                  pack::Owner{revision.node_id, revision.seq});
    if (entry || !entry.error().is(Error::ObjectMissing) || looked >= kPackLookups) return entry;
    // A writer compacting packs moves the entry to a new pack and removes
    // the old one; a reader that found the old place looks it up again.
    auto again = index.packed(revision.id);
    if (!again) return std::unexpected(again.error());
    if (!*again || **again == **packed) return entry;
    packed = std::move(again);
  }
  return store.get_object(id);
}

namespace {

// A block revision written whole into a new staging file.
Result<fs::path> stage_blocks(const index::Index& index, const store::ObjectStore& store,
                              const index::Revision& rev, Spool& spool) {
  auto staged = spool.create();
  if (!staged) return std::unexpected(staged.error());
  auto [path, fd] = std::move(*staged);
  if (auto w = blocks::write_to(index.connection(), store, rev, fd.get()); !w) {
    return std::unexpected(w.error());
  }
  if (!spool.scratch()) {
    if (auto s = sync_data(fd.get(), path); !s) return std::unexpected(s.error());
  }
  return std::move(path);
}

// The stored container of one revision, held in whichever buffer it was read
// into, opened when the vault is encrypted. `view` is the codec container.
struct Container {
  base::Bytes fetched;
  std::optional<StoredBuffer> buffer;
  std::optional<StoredBuffer> opened;  // wiped when dropped
  base::ByteView view;
  // Decrypted bytes left in the caller's room, which the caller wipes.
  std::size_t opened_in_room = 0;
};

// Memory a caller lends for reading a container: its stored bytes go to
// `stored` and the decrypted container to `opened` where they fit. The two
// must not overlap.
struct Rooms {
  std::span<std::uint8_t> stored;
  std::span<std::uint8_t> opened;
};

// Reads a revision's container: a loose object into memory that is not
// zero-filled first; an entry of a small-object pack, or an object that grows
// while it is read, the ordinary way. Checks its stored size and opens it.
Result<void> load_container(const index::Index& index, const store::ObjectStore& store,
                            const index::Revision& rev, const crypto::ContentCipher* cipher,
                            Container& c, Rooms rooms = {}) {
  auto id = loose_object(index, rev);
  if (!id) return std::unexpected(id.error());
  std::optional<base::ByteView> loose;
  if (*id) {
    c.buffer.emplace();
    auto read = read_loose(store, **id, *c.buffer, rooms.stored);
    if (!read) return std::unexpected(read.error());
    loose = *read;
  }
  if (loose) {
    c.view = *loose;
  } else {
    c.buffer.reset();
    auto stored = fetch(index, store, rev);
    if (!stored) return std::unexpected(stored.error());
    c.fetched = std::move(*stored);
    c.view = c.fetched;
  }
  if (rev.stored_size < 0 || c.view.size() != static_cast<std::uint64_t>(rev.stored_size)) {
    return std::unexpected(Error::damaged("stored size differs from the index"));
  }
  if (cipher) {
    std::uint8_t* into = nullptr;
    std::size_t length = 0;
    auto metadata = cipher->open_into(c.view, [&](std::uint64_t n) -> std::uint8_t* {
      if (n > SIZE_MAX / 2) return nullptr;
      length = static_cast<std::size_t>(n);
      if (length <= rooms.opened.size()) {
        c.opened_in_room = length;
        into = rooms.opened.data();
      } else {
        c.opened.emplace(true);
        if (!c.opened->allocate(length)) return nullptr;
        into = c.opened->data();
      }
      return into;
    });
    if (!metadata) return std::unexpected(metadata.error());
    // The row is only an index: the record sealed with the content says
    // which file and revision these bytes are.
    if (auto named = check_sealed_record(*metadata, rev); !named) {
      return std::unexpected(named.error());
    }
    base::Bytes().swap(c.fetched);
    c.buffer.reset();
    c.view = base::ByteView(into, length);
  }
  return {};
}

// Decodes the container into a new staging file, as a delta against
// `previous` when there is one, and checks the result against the index.
// The staging file is the decoder's own staging area: it is private to this
// restore and removed with the Spool unless every check passes.
// A link of a chain is sealed as the vault is, and a block revision only
// starts a chain.
Result<void> check_link(const index::Revision& rev, const crypto::ContentCipher* cipher,
                        bool has_base) {
  if ((rev.crypto == index::kCryptoSealed) != (cipher != nullptr)) {
    return std::unexpected(refused("revision encryption differs from the vault"));
  }
  if (has_base && rev.codec == index::kCodecBlocks) {
    return std::unexpected(refused("a block revision cannot be a delta"));
  }
  return {};
}

// The decoded bytes are the revision the index describes.
Result<void> check_decoded(const index::Revision& rev, const kestrin_codec::CodecSummary& decoded) {
  if (decoded.raw_size > static_cast<std::uint64_t>(INT64_MAX) ||
      !matches(rev, static_cast<std::int64_t>(decoded.raw_size), decoded.content_hash)) {
    return std::unexpected(Error::damaged("decoded revision differs from the index"));
  }
  return {};
}

// Bytes written per call when a version leaves memory for its staging
// file: as many as are read back at once.
constexpr std::size_t kWritePiece = ReadBack::kPiece;

// A read-back of the staging file at `path`; none when the memory for it
// cannot be had.
Result<std::unique_ptr<ReadBack>> read_back_of(const fs::path& path) {
  auto in = base::open_fd(path, O_RDONLY);
  if (!in) return std::unexpected(io_at("read", path, in.error()));
  return ReadBack::open(std::move(*in), path);
}

// The staging file matches the revision, from what was read back.
Result<void> check_read_back(ReadBack& back, const index::Revision& rev) {
  auto digest = back.finish();
  if (!digest) return std::unexpected(digest.error());
  if (!matches(rev, digest->first, digest->second)) {
    return std::unexpected(Error::damaged("staged file differs from the index"));
  }
  return {};
}

// Decodes a revision into a new staging file. The last of a chain is
// checked against the index: read back as it is written, or hashed whole
// once complete when the memory for that cannot be had. The others are
// checked as they serve as bases.
Result<fs::path> stage_decoded(const index::Revision& rev, Container& container,
                               const std::optional<fs::path>& previous, Spool& spool,
                               kestrin_codec::BaseMemory& base_memory, bool last) {
  auto staged = spool.create();
  if (!staged) return std::unexpected(staged.error());
  auto [path, fd] = std::move(*staged);
  std::unique_ptr<ReadBack> back;
  if (last) {
    auto opened = read_back_of(path);
    if (!opened) return std::unexpected(opened.error());
    back = std::move(*opened);
  }
  const kestrin_codec::Limits limits = decode_limits(static_cast<std::uint64_t>(rev.size));
  kestrin_codec::Result<kestrin_codec::CodecSummary> decoded =
      std::unexpected(kestrin_codec::CodecError::invalid("no container"));
  if (previous) {
    auto base = base::open_fd(*previous, O_RDONLY);
    if (!base) return std::unexpected(io_at("read", *previous, base.error()));
    decoded = kestrin_codec::decode_delta_to_file_with_limits(
        std::move(*base), container.view, fd.get(), limits, &base_memory, back.get());
  } else {
    decoded =
        kestrin_codec::decode_to_file_with_limits(container.view, fd.get(), limits, back.get());
  }
  container.opened.reset();  // the decrypted container is wiped here
  if (!decoded) return std::unexpected(from_codec(decoded.error()));
  if (auto c = check_decoded(rev, *decoded); !c) return std::unexpected(c.error());
  if (!spool.scratch()) {
    if (auto s = sync_data(fd.get(), path); !s) return std::unexpected(s.error());
  }
  if (back) {
    if (auto c = check_read_back(*back, rev); !c) return std::unexpected(c.error());
  } else if (last) {
    if (auto h = check_file(path, rev, "staged file differs from the index"); !h)
      return std::unexpected(h.error());
  }
  return std::move(path);
}

// Versions of a delta chain at most this large are rebuilt in memory: two
// of them are held at once, the base and the version decoded from it.
constexpr std::int64_t kChainInMemory = std::int64_t{1} << 30;

bool in_memory(std::span<const index::Revision> chain) {
  if (chain.size() < 2 || chain.front().codec == index::kCodecBlocks) return false;
  return std::ranges::all_of(chain, [](const index::Revision& rev) {
    return rev.size >= 0 && rev.size <= kChainInMemory;
  });
}

// Rebuilds a chain of a full revision and its deltas version by version in
// memory, each version's frames decoded side by side against the one before
// it. Each version is checked against the index as it is made, so the next
// one takes it as its base without hashing it again. Answers the chain's
// last version, decoded in one of `versions` (the one at the index
// answered), with its checked hash; none when the memory cannot be had (the
// caller then goes through staging files). A chain of one allocates one
// version only.
Result<std::optional<std::pair<std::size_t, base::Hash32>>> decode_chain(
    const index::Index& index, const store::ObjectStore& store,
    std::span<const index::Revision> chain, StoredBuffer (&versions)[2]) {
  using Made = std::optional<std::pair<std::size_t, base::Hash32>>;
  const crypto::ContentCipher* cipher = store.content();
  std::int64_t largest = 1;
  for (const index::Revision& rev : chain) largest = std::max(largest, rev.size);
  // The full revision's container is read and opened in the versions' own
  // memory, so a chain needs no more than its two versions: a stored
  // container a little larger than its content (one that does not
  // compress) still fits; a larger one is read into memory of its own.
  std::int64_t room = largest;
  if (const std::int64_t stored = chain.front().stored_size;
      chain.size() > 1 && stored > largest && stored - largest <= largest / 8 + (1 << 20)) {
    room = stored;
  }
  for (std::size_t k = 0; k < std::min<std::size_t>(2, chain.size()); ++k) {
    if (!versions[k].allocate(static_cast<std::size_t>(room))) return Made();
  }
  std::optional<kestrin_codec::MemoryBase> base;
  std::span<std::uint8_t> made;
  for (std::size_t k = 0; k < chain.size(); ++k) {
    const index::Revision& rev = chain[k];
    if (auto c = check_link(rev, cipher, k > 0); !c) return std::unexpected(c.error());
    // The full revision decodes into the first version. Its stored bytes
    // wait in the second, or, when they are to be opened, in the first
    // while the second takes what opens; either is free until the first
    // delta decodes into it.
    Rooms rooms;
    if (k == 0 && chain.size() > 1) {
      const auto whole = [](StoredBuffer& b) { return std::span(b.data(), b.view().size()); };
      rooms =
          cipher ? Rooms{whole(versions[0]), whole(versions[1])} : Rooms{whole(versions[1]), {}};
    }
    Container container;
    auto loaded = load_container(index, store, rev, cipher, container, rooms);
    versions[1].hold_secret(container.opened_in_room);
    if (!loaded) return std::unexpected(loaded.error());
    made = std::span(versions[k % 2].data(), static_cast<std::size_t>(rev.size));
    auto decoded = kestrin_codec::decode_in_memory(container.view, made, decode_limits(made.size()),
                                                   base ? &*base : nullptr);
    container.opened.reset();  // the decrypted container is wiped here
    if (!decoded) return std::unexpected(from_codec(decoded.error()));
    if (k % 2 == 1) versions[1].overwritten(made.size());
    if (auto c = check_decoded(rev, *decoded); !c) return std::unexpected(c.error());
    base = kestrin_codec::MemoryBase{made, decoded->content_hash};
  }
  return Made(std::pair{(chain.size() - 1) % 2, base->hash});
}

// Writes a version held in memory into its new staging file and checks the
// file against the index as it is written.
Result<void> write_checked(int out, const fs::path& path, base::ByteView made,
                           const index::Revision& rev, bool sync) {
  auto opened = read_back_of(path);
  if (!opened) return std::unexpected(opened.error());
  const std::unique_ptr<ReadBack>& back = *opened;
  if (!back) {
    return std::unexpected(Error::io(
        base::IoError::custom(base::IoKind::Other, "no memory to read back " + path.string())));
  }
  const std::size_t count = (made.size() + kWritePiece - 1) / kWritePiece;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t at = std::uint64_t{i} * kWritePiece;
    const auto piece =
        made.subspan(static_cast<std::size_t>(at), std::min(kWritePiece, made.size() - at));
    if (auto w = base::pwrite_all(out, piece, at); !w) {
      return std::unexpected(io_at("write", path, w.error()));
    }
    // Started now, the writeback runs while later pieces are written.
    if (sync) {
      (void)::sync_file_range(out, static_cast<off_t>(at), static_cast<off_t>(piece.size()),
                              SYNC_FILE_RANGE_WRITE);
    }
    back->written(at, piece.size());
  }
  if (sync) {
    if (auto s = sync_data(out, path); !s) return std::unexpected(s.error());
  }
  return check_read_back(*back, rev);
}

Result<std::optional<fs::path>> materialize_in_memory(const index::Index& index,
                                                      const store::ObjectStore& store,
                                                      std::span<const index::Revision> chain,
                                                      Spool& spool) {
  StoredBuffer versions[2];
  auto decoded = decode_chain(index, store, chain, versions);
  if (!decoded) return std::unexpected(decoded.error());
  if (!*decoded) return std::optional<fs::path>();
  const base::ByteView made =
      versions[(*decoded)->first].view().first(static_cast<std::size_t>(chain.back().size));
  versions[1 - (*decoded)->first].release();  // the base of the last version

  auto staged = spool.create();
  if (!staged) return std::unexpected(staged.error());
  auto [path, fd] = std::move(*staged);
  auto written = write_checked(fd.get(), path, made, chain.back(), !spool.scratch());
  if (!written) return std::unexpected(written.error());
  return std::optional<fs::path>(std::move(path));
}

}  // namespace

Result<fs::path> materialize(const index::Index& index, const store::ObjectStore& store,
                             std::span<const index::Revision> chain, Spool& spool) {
  if (chain.empty()) return std::unexpected(refused("empty chain"));
  const crypto::ContentCipher* cipher = store.content();
  if (in_memory(chain)) {
    auto made = materialize_in_memory(index, store, chain, spool);
    if (!made) return std::unexpected(made.error());
    // Checked against the index as it was written.
    if (*made) return std::move(**made);
  }
  std::optional<fs::path> previous;
  // Each base of the chain is read into the memory the one before it used.
  kestrin_codec::BaseMemory base_memory;

  for (const index::Revision& rev : chain) {
    if (auto c = check_link(rev, cipher, previous.has_value()); !c) {
      return std::unexpected(c.error());
    }
    if (rev.size < 0) return std::unexpected(refused("indexed size is negative"));

    if (rev.codec == index::kCodecBlocks) {
      auto staged = stage_blocks(index, store, rev, spool);
      if (!staged) return std::unexpected(staged.error());
      previous = std::move(*staged);
      continue;
    }

    Container container;
    if (auto c = load_container(index, store, rev, cipher, container); !c) {
      return std::unexpected(c.error());
    }
    auto staged =
        stage_decoded(rev, container, previous, spool, base_memory, &rev == &chain.back());
    if (!staged) return std::unexpected(staged.error());
    if (previous) {
      ::unlink(previous->c_str());
      spool.remove(*previous);
    }
    previous = std::move(*staged);
  }

  // A decoded revision was checked as it was staged; a block revision is
  // checked here.
  if (chain.back().codec == index::kCodecBlocks) {
    if (auto h = check_file(*previous, chain.back(), "staged file differs from the index"); !h) {
      return std::unexpected(h.error());
    }
  }
  return *previous;
}

struct Rebuilt::Held {
  StoredBuffer buffer;
  std::size_t size = 0;
  base::Hash32 hash;
};

Rebuilt::Rebuilt(std::unique_ptr<Held> held) : held_(std::move(held)) {}
Rebuilt::Rebuilt(Rebuilt&&) noexcept = default;
Rebuilt& Rebuilt::operator=(Rebuilt&&) noexcept = default;
Rebuilt::~Rebuilt() = default;

base::ByteView Rebuilt::content() const { return held_->buffer.view().first(held_->size); }
const base::Hash32& Rebuilt::hash() const { return held_->hash; }

Result<std::optional<Rebuilt>> rebuild_in_memory(const index::Index& index,
                                                 const store::ObjectStore& store,
                                                 std::int64_t revision_id) {
  auto chain = resolve_chain(index, revision_id);
  if (!chain) return std::unexpected(chain.error());
  if (chain->empty()) return std::unexpected(refused("empty chain"));
  const bool fits = std::ranges::all_of(*chain, [](const index::Revision& rev) {
    return rev.size >= 0 && rev.size <= kChainInMemory;
  });
  if (!fits || chain->front().codec == index::kCodecBlocks) return std::optional<Rebuilt>();
  StoredBuffer versions[2];
  auto decoded = decode_chain(index, store, *chain, versions);
  if (!decoded) return std::unexpected(decoded.error());
  if (!*decoded) return std::optional<Rebuilt>();
  auto held = std::make_unique<Rebuilt::Held>(std::move(versions[(*decoded)->first]),
                                              static_cast<std::size_t>(chain->back().size),
                                              (*decoded)->second);
  return std::optional<Rebuilt>(Rebuilt(std::move(held)));
}

Result<std::pair<fs::path, index::Revision>> materialize_revision(const index::Index& index,
                                                                  const store::ObjectStore& store,
                                                                  std::int64_t revision_id,
                                                                  Spool& spool) {
  auto chain = resolve_chain(index, revision_id);
  if (!chain) return std::unexpected(chain.error());
  if (chain->empty()) return std::unexpected(refused("empty chain"));
  auto path = materialize(index, store, *chain, spool);
  if (!path) return std::unexpected(path.error());
  return std::pair{std::move(*path), std::move(chain->back())};
}

// ---- publishing --------------------------------------------------------------

Error blocked(base::IoError e) {
  if (e.os_code == EACCES || e.os_code == EPERM) return Error::PublishRefused;
  if (e.os_code == EEXIST) return Error::TargetExists;
  return Error::io(std::move(e));
}

Result<void> publish(const fs::path& staged, const fs::path& target, bool replace,
                     const fsbackend::PublishCalls& calls) {
  auto put = put_in_place(staged, target, replace, calls);
  if (!put) return std::unexpected(put.error());
  return {};
}

void sync_dir(const fs::path& folder) { (void)base::sync_dir(folder); }

Result<std::pair<std::int64_t, base::Hash32>> hash_reader(int fd) {
  auto digest = base::hash_fd(fd, kHashPiece);
  if (!digest) return std::unexpected(Error::io(digest.error()));
  if (digest->size > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(Error::TooLarge);
  return std::pair{static_cast<std::int64_t>(digest->size), digest->hash};
}

// ---- restoring ---------------------------------------------------------------

Result<RestoreReport> restore(const index::Index& index, const store::ObjectStore& store,
                              std::int64_t revision_id, const fs::path& target, bool replace,
                              const fsbackend::PublishCalls& calls) {
  auto chain = resolve_chain(index, revision_id);
  if (!chain) return std::unexpected(chain.error());

  const fs::path name = target.filename();
  if (target.empty() || name.empty() || name == "." || name == "..") {
    return std::unexpected(
        Error(Error::InvalidPath).with_detail("\"" + target.string() + "\" names no file"));
  }
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();

  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return std::unexpected(
          Error(Error::InvalidPath)
              .with_detail(target.string() + " is a folder; restore writes a file"));
    }
    if (!replace) return std::unexpected(Error::TargetExists);
    if (auto r = replaceable(target, st); !r) return std::unexpected(r.error());
  }

  base::UniqueFd published_fd;
  {
    Spool spool(folder);
    auto staged = materialize(index, store, *chain, spool);
    if (!staged) return std::unexpected(staged.error());
    if (::chmod(staged->c_str(), new_file_mode()) != 0) {
      return std::unexpected(io_at("set the mode of", *staged, base::IoError::last()));
    }
    // Looked at again: the target may have changed while the revision was built.
    if (replace && ::lstat(target.c_str(), &st) == 0) {
      if (auto r = replaceable(target, st); !r) return std::unexpected(r.error());
    }
    // The file this restore publishes, held open: the check below reads it,
    // whatever another writer puts under the target's name meanwhile.
    auto own = base::open_fd(*staged, O_RDONLY);
    if (!own) return std::unexpected(io_at("read", *staged, own.error()));
    auto moved = put_in_place(*staged, target, replace, calls);
    if (!moved) return std::unexpected(moved.error());
    if (*moved) spool.remove(*staged);
    sync_dir(folder);
    published_fd = std::move(*own);
  }  // the staging name goes; after a link the target keeps the content

  auto published =
      check_fd(published_fd.get(), chain->back(), "published file differs from the index");
  if (!published) return std::unexpected(published.error());
  return RestoreReport{*published, revision_id, chain->back().size, chain->size() - 1};
}

Result<RestoreReport> restore_to(const index::Index& index, const store::ObjectStore& store,
                                 std::int64_t revision_id, RestoreTarget& target, bool replace,
                                 const fs::path& spool_folder) {
  auto chain = resolve_chain(index, revision_id);
  if (!chain) return std::unexpected(chain.error());
  Spool spool(spool_folder);
  auto staged = materialize(index, store, *chain, spool);
  if (!staged) return std::unexpected(staged.error());
  const index::Revision& rev = chain->back();

  auto out = target.file();
  if (!out) return std::unexpected(Error::io(out.error()));
  {
    auto in = base::open_fd(*staged, O_RDONLY);
    if (!in) return std::unexpected(Error::io(in.error()));
    base::Bytes buf(kCopyPiece);
    for (;;) {
      auto n = base::read_full(in->get(), buf);
      if (!n) return std::unexpected(Error::io(n.error()));
      if (*n == 0) break;
      if (auto w = base::write_all(*out, base::ByteView(buf.data(), *n)); !w) {
        return std::unexpected(Error::io(w.error()));
      }
    }
  }
  if (auto s = base::sync_fd(*out); !s) return std::unexpected(Error::io(s.error()));
  if (auto h = check_fd(*out, rev, "staged file differs from the index"); !h) {
    return std::unexpected(h.error());
  }
  if (auto c = target.commit(replace); !c) return std::unexpected(blocked(c.error()));
  auto published = check_fd(*out, rev, "published file differs from the index");
  if (!published) return std::unexpected(published.error());
  return RestoreReport{*published, revision_id, rev.size, chain->size() - 1};
}

}  // namespace kestrin::restore
