// The export file writer: entries are added one at a time, file contents are
// packed into data groups that are compressed whole, identical contents are
// stored once, saved versions become zstd deltas where that pays, and
// `finish` writes the index and the trailer.

#include <fcntl.h>
#include <zstd.h>

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/pool.h"
#include "base/random.h"
#include "base/time.h"
#include "pack/detail.h"
#include "pack/pack.h"

namespace kestrin_pack {

using kestrin::base::Blake3;
using kestrin::base::Hash32;
using kestrin::base::IoError;
using kestrin::base::SecretBytes;

namespace {

constexpr std::size_t kReadPiece = std::size_t{1} << 20;
// Groups are compressed over a 64 MiB window: matches reach across every
// file packed into one group. The slow levels add long-distance matching;
// at the fast levels it costs a third more time and finds next to nothing
// that the window does not.
constexpr int kGroupWindowLog = 26;
constexpr int kLongMatchLevel = 10;
constexpr int kQuickLevel = 1;
constexpr int kIndexLevel = 19;
constexpr std::size_t kIndexJobSize = std::size_t{512} << 10;
constexpr int kIndexOverlapLog = 4;
constexpr unsigned kIndexWorkers = 2;
constexpr int kMaxDeltaLevel = 19;
// What reading back the written groups holds in decoded groups: two groups
// of 16 MiB, counted at their raw and stored bytes. It keeps pace with the
// groups' compression, the slow part, with two as with more, and each one
// more held is 32 MiB beside the groups at work.
constexpr std::uint64_t kReadBackBytes = std::uint64_t{64} << 20;
// At the slow levels a group is split into jobs that the library
// compresses side by side, each reloading a stretch of what comes before
// it; two groups are at work at a time and share the cores. Jobs of a
// quarter group that reload a quarter of their reach: shorter jobs, or
// shorter reloads, cost more in size than they save in time.
constexpr std::size_t kSlowJobSize = std::size_t{16} << 20;
constexpr int kSlowOverlapLog = 7;
constexpr std::size_t kSlowRunning = 2;
constexpr std::size_t kQuickJobSize = std::size_t{8} << 20;
constexpr int kQuickOverlapLog = 3;
// At the slow levels the match finder's tables are kept to 2 MiB places
// of chain and 1 MiB of hash (about 10 MiB a context instead of 80): a
// group costs under 1 % more bytes and takes a quarter less time, and the
// contexts of eight groups at work take less memory than one took.
constexpr int kSlowChainLog = 21;
constexpr int kSlowHashLog = 20;
// At the fast levels each group is compressed on one thread, and half the
// cores' worth of groups are at work at a time: splitting a group costs a
// third or more of processor time in copies and reloads, for a few
// kilobytes of a group's size. At the slow levels, groups no larger than
// one job are compressed on one thread each, on three quarters of the
// cores (the rest read the files and read back what is written): no copy
// of the group goes to the library's job buffers, and no job reloads what
// comes before it.
std::size_t groups_at_work(int level, std::uint64_t group_size) {
  const std::size_t cores = std::min(kestrin::base::hardware_threads(), 8u);
  if (level >= kLongMatchLevel) {
    return group_size <= kSlowJobSize ? std::max<std::size_t>(2, cores * 3 / 4) : kSlowRunning;
  }
  return std::max<std::size_t>(2, cores / 2);
}

// Unicode scalar values in valid UTF-8: the bytes that do not continue a
// sequence.
std::size_t count_chars(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count_if(
      text, [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

Error zstd_error(std::size_t code) {
  return Error::io_other(std::string("zstd: ") + ZSTD_getErrorName(code));
}

// Room for a record's stored bytes that takes memory only where they are
// written: anonymous pages, given back once the record is written. A group
// of text compresses to a third or less of the room it needs at most, which
// a buffer cleared in advance would take whole for each group at work.
class PageBuffer {
 public:
  PageBuffer() = default;
  explicit PageBuffer(std::size_t size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
      data_ = static_cast<std::uint8_t*>(p);
      size_ = size;
    }
  }
  PageBuffer(PageBuffer&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  PageBuffer& operator=(PageBuffer&& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    return *this;
  }
  ~PageBuffer() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  std::span<std::uint8_t> span() { return {data_, size_}; }
  bool empty() const { return data_ == nullptr; }
  // The pages written so far go back to the system; the room reads as
  // zeros again.
  void give_back() {
    if (data_ != nullptr) (void)::madvise(data_, size_, MADV_DONTNEED);
  }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// One data group on its way to the file: its raw bytes and, once it is
// compressed and sealed, the record's kind and stored bytes (the first
// `stored_len` bytes of `out`). A group being filled has no compression
// context or output pages yet: those are lent to the groups at work only,
// as they take most of the memory. The raw bytes are wiped when the group
// goes, as far as they were ever written (the rest of a large buffer was
// never touched); the output pages go back to the system unread.
struct GroupJob {
  GroupJob() = default;
  GroupJob(const GroupJob&) = delete;
  GroupJob& operator=(const GroupJob&) = delete;
  ~GroupJob() {
    if (raw) kestrin::base::wipe(raw.get(), written);
  }

  std::unique_ptr<std::uint8_t[]> raw;
  std::size_t written = 0;  // how far into `raw` bytes were ever put
  std::size_t len = 0;
  std::uint64_t offset = 0;  // where its record was written
  std::uint64_t number = 0;
  std::uint8_t kind = kKindStored;
  PageBuffer out;
  std::size_t stored_len = 0;
  detail::CCtxPtr cctx;
  ByteView stored() { return out.span().first(stored_len); }
};

// One zstd frame of `raw` at `level` into `out`; its length. With `split`
// the library compresses it in jobs side by side: of a quarter group at the
// slow levels, and of 8 MiB that reload 1 MiB for the quick pass before
// them.
Result<std::size_t> compress_group(ZSTD_CCtx* c, ByteView raw, int level, bool long_matches,
                                   bool split, std::span<std::uint8_t> out) {
  ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters);
  const bool slow = level >= kLongMatchLevel;
  std::size_t rc = ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
  if (!ZSTD_isError(rc) && long_matches) {
    rc = ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1);
  }
  if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, kGroupWindowLog);
  if (!ZSTD_isError(rc) && slow) rc = ZSTD_CCtx_setParameter(c, ZSTD_c_chainLog, kSlowChainLog);
  if (!ZSTD_isError(rc) && slow) rc = ZSTD_CCtx_setParameter(c, ZSTD_c_hashLog, kSlowHashLog);
  if (ZSTD_isError(rc)) return std::unexpected(zstd_error(rc));
  const std::size_t job_size = slow ? kSlowJobSize : kQuickJobSize;
  if (split && raw.size() > job_size) {
    // Without thread support in the library this fails and the group is
    // compressed on this thread; the frame is the same format either way.
    const auto workers = static_cast<int>(
        std::max<std::size_t>(1, std::min(kestrin::base::hardware_threads(), 8u) / kSlowRunning));
    if (!ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, workers))) {
      (void)ZSTD_CCtx_setParameter(c, ZSTD_c_jobSize, static_cast<int>(job_size));
      (void)ZSTD_CCtx_setParameter(c, ZSTD_c_overlapLog, slow ? kSlowOverlapLog : kQuickOverlapLog);
    }
  }
  const std::size_t n =
      ZSTD_compress2(c, out.data(), ZSTD_compressBound(raw.size()), raw.data(), raw.size());
  if (ZSTD_isError(n)) return std::unexpected(zstd_error(n));
  return n;
}

// Compresses a group whole (stored as it is unless that saves at least
// 3 %) and seals it as record `number`. At the slow levels a quick pass
// comes first: bytes that it cannot shrink by 1 % even with long matches
// (compressed or random data) are stored without the slow pass, which
// spends most of its time on them and would not reach 3 % either.
Result<void> pack_group(GroupJob& job, int level, const Seal& seal) {
  ZSTD_CCtx* c = job.cctx.get();
  if (c == nullptr) return std::unexpected(Error::io_other("zstd: out of memory"));
  if (job.len > UINT32_MAX) return std::unexpected(Error::refused(reason::kGroupTooLarge));
  // Room for the most a frame of the group may take, or the group as it
  // is, and the tag.
  const std::span<std::uint8_t> room = job.out.span();
  if (job.out.empty() || room.size() < ZSTD_compressBound(job.len) + kTagSize) {
    return std::unexpected(Error::io_other("out of memory"));
  }
  const ByteView raw(job.raw.get(), job.len);
  const std::uint64_t raw_len = raw.size();
  bool pays = true;
  std::size_t n = 0;
  if (level >= kLongMatchLevel) {
    // A group the slow pass compresses on one thread is not split for the
    // quick pass either: the library's jobs would each hold a context and
    // a copy of their part of the group.
    const bool split = raw.size() > kSlowJobSize;
    auto quick = compress_group(c, raw, kQuickLevel, true, split, room);
    if (!quick) return std::unexpected(quick.error());
    pays = static_cast<std::uint64_t>(*quick) * 100 < raw_len * 99;
  }
  if (pays) {
    const bool slow = level >= kLongMatchLevel;
    auto full = compress_group(c, raw, level, slow, slow, room);
    if (!full) return std::unexpected(full.error());
    n = *full;
    pays = static_cast<std::uint64_t>(n) * 100 < raw_len * 97;
  }
  if (!pays) {
    std::memcpy(room.data(), raw.data(), raw.size());
    n = raw.size();
  }
  job.kind = pays ? kKindCompressed : kKindStored;
  job.stored_len = n + kTagSize;
  return seal.seal_into(job.number, job.kind, static_cast<std::uint32_t>(job.len), room, n);
}

// Writes one record: its head, then its stored bytes.
Result<void> write_out(Sink& out, std::uint8_t kind, std::uint32_t raw_length, ByteView stored) {
  if (stored.size() > UINT32_MAX) return std::unexpected(Error::refused(reason::kGroupTooLarge));
  std::array<std::uint8_t, kRecordHeadSize> head{};
  head[0] = kind;
  kestrin::base::store_le32(head.data() + 1, raw_length);
  kestrin::base::store_le32(head.data() + 5, static_cast<std::uint32_t>(stored.size()));
  if (auto w = out.write(head); !w) return std::unexpected(Error::io(std::move(w.error())));
  if (auto w = out.write(stored); !w) return std::unexpected(Error::io(std::move(w.error())));
  return {};
}

// Hashes a large file as its bytes are read, each whole MiB of it (a whole
// subtree of BLAKE3's tree) on the work pool while the next ones are read.
// The pieces are joined in order; the last MiB or less goes through the
// hasher itself, as the end of the input finalizes the root. Bytes handed
// over must stay in place until `settle` or `finish`; a piece cut by the
// end of a group is copied whole first.
class PieceHasher {
 public:
  static constexpr std::uint64_t kPiece = kReadPiece;
  // Files from this size on are worth it.
  static constexpr std::uint64_t kFrom = 4 * kPiece;

  explicit PieceHasher(std::uint64_t size)
      : pool_(kestrin::base::WorkPool::shared()),
        last_(size == 0 ? 0 : (size - 1) / kPiece * kPiece) {}
  PieceHasher(const PieceHasher&) = delete;
  PieceHasher& operator=(const PieceHasher&) = delete;
  ~PieceHasher() {
    for (Pending& p : pending_) pool_.wait(p.job);
  }

  // How much to read next so that reads end where pieces end.
  std::size_t step(std::size_t room) const {
    return static_cast<std::size_t>(std::min<std::uint64_t>(room, kPiece - taken_ % kPiece));
  }

  void take(ByteView bytes) {
    while (!bytes.empty()) {
      if (taken_ >= last_) {
        tail_.insert(tail_.end(), bytes.begin(), bytes.end());
        taken_ += bytes.size();
        return;
      }
      const std::uint64_t start = taken_ - taken_ % kPiece;
      const std::size_t want = static_cast<std::size_t>(start + kPiece - taken_);
      const std::size_t n = std::min(want, bytes.size());
      if (n == kPiece) {
        start_piece(bytes.first(n), start, nullptr);
      } else {
        if (!cut_) cut_ = std::make_shared<SecretBytes>();
        cut_->insert(cut_->end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        if (cut_->size() == kPiece) {
          std::shared_ptr<SecretBytes> whole = std::move(cut_);
          const ByteView view(*whole);
          start_piece(view, start, std::move(whole));
        }
      }
      taken_ += n;
      bytes = bytes.subspan(n);
    }
  }

  // Joins every piece started so far.
  void settle() {
    for (Pending& p : pending_) {
      pool_.wait(p.job);
      // A piece the hasher cannot take (it never happens when the bytes
      // came in order) is hashed here from its bytes, still in place.
      if (!hasher_.join(*p.piece)) hasher_.update(p.bytes);
    }
    pending_.clear();
  }

  Hash32 finish() {
    settle();
    if (cut_) hasher_.update(*cut_);
    hasher_.update(tail_);
    return hasher_.finalize();
  }

 private:
  struct Pending {
    kestrin::base::WorkPool::Handle job;
    std::shared_ptr<kestrin::base::Blake3Piece> piece;
    ByteView bytes;
    std::shared_ptr<SecretBytes> owned;
  };

  void start_piece(ByteView bytes, std::uint64_t offset, std::shared_ptr<SecretBytes> owned) {
    auto piece = std::make_shared<kestrin::base::Blake3Piece>();
    const Blake3* plain = &plain_;
    auto job = pool_.start(
        1, 2, [plain, bytes, offset, piece](std::size_t) { *piece = plain->piece(bytes, offset); });
    pending_.push_back(Pending{std::move(job), std::move(piece), bytes, std::move(owned)});
  }

  kestrin::base::WorkPool& pool_;
  const std::uint64_t last_;  // where the bytes that go through the hasher begin
  std::uint64_t taken_ = 0;
  Blake3 hasher_;
  const Blake3 plain_;  // never updated: pieces are hashed from it on any thread
  std::deque<Pending> pending_;
  std::shared_ptr<SecretBytes> cut_;
  SecretBytes tail_;
};

// The index as one zstd frame at level 19. A large index is cut into jobs
// of 512 KiB that reload a short stretch (a 32nd of the window) before
// them and are compressed side by side: seconds less for a folder of many
// files, and no larger (the hashes, a good part of it, do not compress).
// Each worker holds level 19's match tables for the whole frame (about
// 84 MiB once the index passes 4 MiB, as it does for some 20,000 files),
// so two work at a time: eight took an export of 12,000 small files with
// long names to 690 MiB. The frame is the same for any number of workers.
Result<std::size_t> compress_index(std::string_view text, Bytes& out) {
  detail::CCtxPtr c(ZSTD_createCCtx());
  if (!c) return std::unexpected(Error::io_other("zstd: out of memory"));
  std::size_t rc = ZSTD_CCtx_setParameter(c.get(), ZSTD_c_compressionLevel, kIndexLevel);
  if (ZSTD_isError(rc)) return std::unexpected(zstd_error(rc));
  if (text.size() > kIndexJobSize) {
    const auto workers =
        static_cast<int>(std::min(kestrin::base::hardware_threads(), kIndexWorkers));
    if (workers > 1 && !ZSTD_isError(ZSTD_CCtx_setParameter(c.get(), ZSTD_c_nbWorkers, workers))) {
      (void)ZSTD_CCtx_setParameter(c.get(), ZSTD_c_jobSize, static_cast<int>(kIndexJobSize));
      (void)ZSTD_CCtx_setParameter(c.get(), ZSTD_c_overlapLog, kIndexOverlapLog);
    }
  }
  const std::size_t n = ZSTD_compress2(c.get(), out.data(), out.size(), text.data(), text.size());
  if (ZSTD_isError(n)) return std::unexpected(zstd_error(n));
  return n;
}

}  // namespace

struct Writer::State {
  Sink* out = nullptr;
  std::string kind;
  std::string app;
  std::uint64_t chunk_size = 0;
  int level = 0;
  std::size_t running_limit = 2;
  Seal seal;

  std::vector<std::uint64_t> records;
  std::vector<Entry> entries;
  // Per entry: its delta depth, and the entry that holds its bytes (itself
  // unless it is a `Same`).
  std::vector<std::uint8_t> depths;
  std::vector<std::uint64_t> holders;
  // The group being filled, of which the first `group_len` bytes hold
  // data. Full groups are compressed and sealed on other threads while the
  // next one fills; their records are written in order as they finish.
  // Group buffers and compression contexts are reused.
  std::unique_ptr<GroupJob> filling;
  std::uint8_t* group = nullptr;
  std::size_t group_len = 0;
  std::deque<std::pair<std::unique_ptr<GroupJob>, std::future<Result<void>>>> running;
  // Each group's thread writes the group's record once the group before
  // it is written, so that writing takes no time from the thread that
  // reads the files: whose turn it is, where it writes, and whether a
  // write failed (then no later group writes). The writing thread flushes
  // the sink, which nothing else touches while groups are at work.
  std::mutex turn_lock;
  std::condition_variable turn_changed;
  std::uint64_t turn = 0;
  std::uint64_t turn_position = kHeaderSize;
  bool turn_broken = false;
  std::vector<std::unique_ptr<GroupJob>> spare;
  std::vector<detail::CCtxPtr> contexts;
  std::vector<PageBuffer> outputs;
  std::unordered_map<Hash32, std::uint64_t> content;
  // The large file being read and hashed in pieces, if any.
  PieceHasher* hashing = nullptr;
  // Sizes of the contents stored so far: a file of another size cannot be
  // one of them, so it is packed as it is read, in one pass.
  std::unordered_set<std::uint64_t> sizes;
  std::uint64_t position = kHeaderSize;
  // Records written, and groups started (the number of the one filling).
  std::uint64_t record_count = 0;
  std::uint64_t group_count = 0;
  Summary summary;
  detail::CCtxPtr delta_cctx;
  SecretBytes read_buffer;

  // Reading back while writing: the reader that follows the file, how many
  // records and entries it was given, and the entries read back and found
  // sound. One pass at a time runs on a thread of its own, over the
  // entries from `checked` to `pass_end`.
  std::optional<Reader> follower;
  std::uint64_t handed_records = 0;
  std::uint64_t handed_entries = 0;
  std::uint64_t checked = 0;
  std::uint64_t pass_end = 0;
  std::future<Result<void>> pass;
  std::optional<Error> check_failed;

  State(const std::array<std::uint8_t, kHeaderSize>& header, std::optional<Key> key)
      : seal(header, std::move(key)) {}
  ~State() { drain_quietly(); }

  Result<void> check_add(std::string_view path) const;
  std::uint64_t push(Entry entry, std::uint8_t depth, std::uint64_t holder);
  void add_piece(std::vector<Chunk>& pieces, std::uint64_t n) const;
  Result<void> feed(ByteView bytes, std::vector<Chunk>& pieces);
  Result<void> flush_group();
  Result<void> take_group();
  Result<void> write_finished(std::size_t keep_running);
  void drain_quietly();
  void end_pass();
  Result<void> check_written(bool wait);
  Result<void> write_record(std::uint8_t kind, std::uint64_t raw_length, Bytes& payload);
  Result<void> write_sealed(std::uint8_t kind, std::uint32_t raw_length, const Bytes& stored);
  Result<void> pack_and_write(GroupJob& job);
  std::span<std::uint8_t> group_room(std::size_t max);
  Result<std::uint64_t> add_read_once(std::string_view path, std::int64_t mtime, int fd,
                                      const struct stat& before, std::optional<std::int64_t> rev,
                                      bool fits);
  Result<std::uint64_t> add_hashed(std::string_view path, std::int64_t mtime, ByteView content,
                                   const Hash32& hash, std::optional<std::int64_t> rev);
};

Writer::Writer(std::unique_ptr<State> state) : s_(std::move(state)) {}
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;

const std::vector<Entry>& Writer::entries() const { return s_->entries; }
const std::vector<std::uint64_t>& Writer::records() const { return s_->records; }

Result<Writer> Writer::create(Sink& out, Options options) {
  if (options.level < 1 || options.level > 22 || options.chunk_size < kMinChunkSize ||
      options.chunk_size > kMaxGroup) {
    return std::unexpected(Error::refused(reason::kOptions));
  }
  detail::Header header;
  std::optional<Key> key;
  if (options.password) {
    if (count_chars(options.password->view()) < kMinPasswordChars) {
      return std::unexpected(Error(Error::PasswordShort));
    }
    std::array<std::uint8_t, 32> fresh{};
    kestrin::base::random_bytes(fresh);
    header.sealed = true;
    header.memory_kib = kArgonMemoryKib;
    header.passes = kArgonPasses;
    header.lanes = kArgonLanes;
    std::copy(fresh.begin(), fresh.begin() + 16, header.salt.begin());
    std::copy(fresh.begin() + 16, fresh.end(), header.nonce_prefix.begin());
    auto derived =
        kek(options.password->view(), header.salt, header.memory_kib, header.passes, header.lanes);
    options.password.reset();
    if (!derived) return std::unexpected(derived.error());
    key = std::move(*derived);
  }
  const auto bytes = header.bytes();
  // The reader that reads back what is written opens records with the
  // same key.
  std::optional<Key> read_back_key;
  if (options.read_back) read_back_key = key;
  auto state = std::make_unique<State>(bytes, std::move(key));
  state->out = &out;
  state->kind = std::move(options.kind);
  state->app = std::move(options.app);
  state->chunk_size = options.chunk_size;
  state->level = options.level;
  state->running_limit = groups_at_work(options.level, options.chunk_size);
  state->filling = std::make_unique<GroupJob>();
  state->filling->raw = std::make_unique_for_overwrite<std::uint8_t[]>(options.chunk_size);
  state->group = state->filling->raw.get();
  if (options.read_back) {
    state->follower.emplace(Reader::following(std::move(options.read_back), bytes,
                                              std::move(read_back_key), options.chunk_size,
                                              kReadBackBytes));
  }
  state->delta_cctx = detail::make_cctx();
  if (!state->delta_cctx) {
    return std::unexpected(Error::io_other("zstd: out of memory"));
  }
  if (auto w = out.write(bytes); !w) return std::unexpected(Error::io(std::move(w.error())));
  return Writer(std::move(state));
}

// ---- common steps -------------------------------------------------------------------------

Result<void> Writer::State::check_add(std::string_view path) const {
  // A finished writer has given up its group buffer: nothing more is added.
  if (!filling) return std::unexpected(Error::refused(reason::kOptions));
  if (!safe_rel(path)) return std::unexpected(Error::refused(reason::kUnsafeName));
  if (entries.size() >= kMaxEntries)
    return std::unexpected(Error::refused(reason::kTooManyEntries));
  return {};
}

std::uint64_t Writer::State::push(Entry entry, std::uint8_t depth, std::uint64_t holder) {
  const std::uint64_t number = entries.size();
  if (entry.dir) {
    ++summary.folders;
  } else {
    ++summary.files;
    summary.bytes += entry.s;
    sizes.insert(entry.s);
    if (!entry.h.empty()) {
      if (auto h = Hash32::from_hex(entry.h)) content.try_emplace(*h, number);
    }
  }
  entries.push_back(std::move(entry));
  depths.push_back(depth);
  holders.push_back(holder);
  return number;
}

void Writer::State::add_piece(std::vector<Chunk>& pieces, std::uint64_t n) const {
  const auto f = static_cast<std::uint32_t>(group_count);
  if (!pieces.empty() && pieces.back().f == f && pieces.back().o + pieces.back().n == group_len) {
    pieces.back().n += n;
  } else {
    pieces.push_back(Chunk{f, group_len, n});
  }
}

// The free end of the group, at most `max` bytes.
std::span<std::uint8_t> Writer::State::group_room(std::size_t max) {
  const std::size_t room =
      std::min({static_cast<std::size_t>(chunk_size) - group_len, kReadPiece, max});
  filling->written = std::max(filling->written, group_len + room);
  return {group + group_len, room};
}

Result<void> Writer::State::feed(ByteView bytes, std::vector<Chunk>& pieces) {
  while (!bytes.empty()) {
    // One group fewer than the record limit leaves room for the index
    // record, so a reader never refuses what was written.
    if (group_count >= kMaxRecords - 1) {
      return std::unexpected(Error::refused(reason::kTooManyGroups));
    }
    const std::span<std::uint8_t> room = group_room(bytes.size());
    add_piece(pieces, room.size());
    std::memcpy(room.data(), bytes.data(), room.size());
    group_len += room.size();
    bytes = bytes.subspan(room.size());
    if (group_len >= chunk_size) {
      if (auto r = flush_group(); !r) return r;
    }
  }
  return {};
}

// Hands the filled group to a thread of its own and writes the records of
// the groups that are done, so that at most `running_limit` are at work.
Result<void> Writer::State::flush_group() {
  if (group_len == 0) return {};
  if (auto r = write_finished(running_limit - 1); !r) return r;
  return take_group();
}

Result<void> Writer::State::take_group() {
  filling->len = group_len;
  filling->number = group_count++;
  group_len = 0;
  std::unique_ptr<GroupJob> job = std::move(filling);
  if (!spare.empty()) {
    // A file being hashed in pieces may still read from a buffer that
    // comes back as a spare.
    if (hashing != nullptr) hashing->settle();
    filling = std::move(spare.back());
    spare.pop_back();
  } else {
    filling = std::make_unique<GroupJob>();
    filling->raw = std::make_unique_for_overwrite<std::uint8_t[]>(chunk_size);
  }
  group = filling->raw.get();
  if (!contexts.empty()) {
    job->cctx = std::move(contexts.back());
    contexts.pop_back();
  } else {
    job->cctx = detail::make_cctx();
  }
  if (!outputs.empty()) {
    job->out = std::move(outputs.back());
    outputs.pop_back();
  } else {
    job->out = PageBuffer(ZSTD_compressBound(chunk_size) + kTagSize);
  }
  GroupJob* p = job.get();
  std::future<Result<void>> done;
  try {
    done = std::async(std::launch::async, [p, this] { return pack_and_write(*p); });
  } catch (const std::system_error&) {
    // No thread to be had: the group is packed here and now.
    std::promise<Result<void>> now;
    now.set_value(pack_and_write(*p));
    done = now.get_future();
  }
  running.emplace_back(std::move(job), std::move(done));
  return {};
}

Result<void> Writer::State::pack_and_write(GroupJob& job) {
  // Memory running out while the group is packed or written fails the
  // group; the turn passes on in every case, or later groups would wait
  // for ever.
  const Error no_memory = Error::io_other("out of memory");
  Result<void> r;
  try {
    r = pack_group(job, level, seal);
  } catch (const std::bad_alloc&) {
    r = std::unexpected(no_memory);
  }
  std::unique_lock lock(turn_lock);
  turn_changed.wait(lock, [&] { return turn == job.number; });
  const bool write = r && !turn_broken;
  lock.unlock();
  if (write) {
    job.offset = turn_position;
    try {
      r = write_out(*out, job.kind, static_cast<std::uint32_t>(job.len), job.stored());
      if (r) {
        if (auto f = out->flush(); !f) r = std::unexpected(Error::io(std::move(f.error())));
      }
    } catch (const std::bad_alloc&) {
      r = std::unexpected(no_memory);
    }
  }
  lock.lock();
  if (write) turn_position += kRecordHeadSize + job.stored_len;
  if (!r) turn_broken = true;
  ++turn;
  turn_changed.notify_all();
  return r;
}

Result<void> Writer::State::write_finished(std::size_t keep_running) {
  while (running.size() > keep_running) {
    auto [job, done] = std::move(running.front());
    running.pop_front();
    if (auto r = done.get(); !r) return r;
    records.push_back(job->offset);
    position = job->offset + kRecordHeadSize + job->stored_len;
    ++record_count;
    contexts.push_back(std::move(job->cctx));
    job->out.give_back();
    outputs.push_back(std::move(job->out));
    spare.push_back(std::move(job));
    if (auto r = check_written(false); !r) return r;
  }
  return {};
}

void Writer::State::drain_quietly() {
  for (auto& [job, done] : running) {
    if (done.valid()) done.wait();
  }
  running.clear();
  if (pass.valid()) pass.wait();
}

// Takes in the outcome of the pass that is done.
void Writer::State::end_pass() {
  auto r = pass.get();
  if (!r) {
    if (!check_failed) check_failed = r.error();
  } else {
    checked = pass_end;
  }
}

// Starts reading back the groups written since the last pass and the
// entries whose content lies wholly in written groups, once the last pass
// is done (with `wait`, after waiting for it). Pieces lie in groups of
// rising numbers in entry order, so these entries follow each other.
Result<void> Writer::State::check_written(bool wait) {
  if (!follower) return {};
  if (pass.valid()) {
    if (!wait && pass.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return {};
    end_pass();
  }
  if (check_failed) return {};
  auto written = [&](const Entry& e) {
    const std::vector<Chunk>* list = nullptr;
    if (const auto* c = std::get_if<Chunks>(&e.src)) list = &c->c;
    if (const auto* d = std::get_if<Delta>(&e.src)) list = &d->c;
    return list == nullptr || list->empty() || list->back().f < records.size();
  };
  std::uint64_t ready = handed_entries;
  while (ready < entries.size() && written(entries[ready])) ++ready;
  if (ready == handed_entries) return {};
  // The group threads flushed the sink after each record they wrote.
  const std::span<const std::uint64_t> new_records = std::span(records).subspan(handed_records);
  const std::span<const Entry> new_entries =
      std::span(entries).subspan(handed_entries, ready - handed_entries);
  if (auto r = follower->follow(new_records, new_entries, position); !r) {
    check_failed = r.error();
    return {};
  }
  handed_records = records.size();
  handed_entries = ready;
  const std::uint64_t from = checked;
  pass_end = ready;
  Reader* reader = &*follower;
  auto run = [reader, from, ready]() -> Result<void> {
    try {
      std::vector<DiscardSink> sinks(ready - from);
      std::vector<Reader::Job> jobs(ready - from);
      for (std::uint64_t i = 0; i < jobs.size(); ++i) {
        jobs[i].entry = from + i;
        jobs[i].sink = &sinks[i];
      }
      const unsigned threads = std::clamp(kestrin::base::hardware_threads(), 1u, 8u);
      for (auto& r : reader->read_many(jobs, threads)) {
        if (!r) return r;
      }
      return {};
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::io_other("out of memory"));
    }
  };
  try {
    pass = std::async(std::launch::async, run);
  } catch (const std::system_error&) {
    std::promise<Result<void>> now;
    now.set_value(run());
    pass = now.get_future();
  }
  return {};
}

Result<void> Writer::State::write_record(std::uint8_t kind, std::uint64_t raw_length,
                                         Bytes& payload) {
  if (raw_length > UINT32_MAX) return std::unexpected(Error::refused(reason::kGroupTooLarge));
  const auto raw32 = static_cast<std::uint32_t>(raw_length);
  if (auto r = seal.seal(record_count, kind, raw32, payload); !r) return r;
  return write_sealed(kind, raw32, payload);
}

Result<void> Writer::State::write_sealed(std::uint8_t kind, std::uint32_t raw_length,
                                         const Bytes& stored) {
  if (auto r = write_out(*out, kind, raw_length, stored); !r) return r;
  position += kRecordHeadSize + stored.size();
  ++record_count;
  return {};
}

// ---- adding entries -------------------------------------------------------------------------

Result<std::uint64_t> Writer::add_dir(std::string_view path, std::int64_t mtime) {
  if (auto r = s_->check_add(path); !r) return std::unexpected(r.error());
  Entry e;
  e.p = std::string(path);
  e.dir = true;
  e.m = mtime;
  return s_->push(std::move(e), 0, s_->entries.size());
}

Result<std::uint64_t> Writer::add_file(std::string_view path, std::int64_t mtime,
                                       const fs::path& source, std::optional<std::int64_t> rev) {
  State& s = *s_;
  if (auto r = s.check_add(path); !r) return std::unexpected(r.error());
  kestrin::base::FileDigest digest;
  {
    auto fd = kestrin::base::open_fd(source, O_RDONLY);
    if (!fd) return std::unexpected(Error::io(std::move(fd.error())));
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(Error::io(IoError::last()));
    // A regular file is read once: into the group while it is hashed, when
    // it fits in what is left of the group (identical bytes already stored
    // are then taken out again) or when no stored content has its size.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const bool fits = size <= s.chunk_size - s.group_len;
    if (S_ISREG(st.st_mode) && (fits || !s.sizes.contains(size))) {
      return s.add_read_once(path, mtime, fd->get(), st, rev, fits);
    }

    // Otherwise a first pass gives the size and the hash, so that identical
    // contents are found before any byte of them is stored.
    if (s.read_buffer.size() != kReadPiece) s.read_buffer.resize(kReadPiece);
    Blake3 hasher;
    for (;;) {
      auto got = kestrin::base::read_full(fd->get(), s.read_buffer);
      if (!got) return std::unexpected(Error::io(std::move(got.error())));
      if (*got == 0) break;
      hasher.update(ByteView(s.read_buffer.data(), *got));
      digest.size += *got;
    }
    digest.hash = hasher.finalize();
  }
  Entry e;
  e.p = std::string(path);
  e.s = digest.size;
  e.m = mtime;
  e.h = digest.hash.hex();
  e.rev = rev;
  const std::uint64_t number = s.entries.size();

  if (auto it = s.content.find(digest.hash);
      it != s.content.end() && s.entries[it->second].s == digest.size) {
    ++s.summary.same;
    const std::uint64_t of = s.holders[it->second];
    e.src = Same{of};
    return s.push(std::move(e), s.depths[of], of);
  }
  if (digest.size == 0) {
    e.src = Empty{};
    return s.push(std::move(e), 0, number);
  }

  // Second pass: the bytes straight into the group, hashed again on the way.
  auto fd = kestrin::base::open_fd(source, O_RDONLY);
  if (!fd) return std::unexpected(Error::io(std::move(fd.error())));
  Blake3 hasher;
  std::uint64_t total = 0;
  std::vector<Chunk> pieces;
  for (;;) {
    if (s.group_count >= kMaxRecords - 1) {
      return std::unexpected(Error::refused(reason::kTooManyGroups));
    }
    const std::span<std::uint8_t> room = s.group_room(kReadPiece);
    auto got = kestrin::base::read_full(fd->get(), room);
    if (!got) return std::unexpected(Error::io(std::move(got.error())));
    if (*got == 0) break;
    hasher.update(ByteView(room.data(), *got));
    total += *got;
    // A file that grows while it is packed is not read to its new end.
    if (total > digest.size) break;
    s.add_piece(pieces, *got);
    s.group_len += *got;
    if (s.group_len >= s.chunk_size) {
      if (auto r = s.flush_group(); !r) return std::unexpected(r.error());
    }
  }
  if (total != digest.size || hasher.finalize() != digest.hash) {
    return std::unexpected(Error::damaged(reason::kChangedWhilePacked));
  }
  e.src = Chunks{std::move(pieces)};
  return s.push(std::move(e), 0, number);
}

Result<std::uint64_t> Writer::State::add_read_once(std::string_view path, std::int64_t mtime,
                                                   int fd, const struct stat& before,
                                                   std::optional<std::int64_t> rev, bool fits) {
  const auto size = static_cast<std::uint64_t>(before.st_size);
  const std::size_t mark = group_len;
  Blake3 hasher;
  // A large file is hashed in pieces beside the reading; the group whose
  // buffer it reads into is not reused before its pieces are hashed.
  std::optional<PieceHasher> wide;
  if (size >= PieceHasher::kFrom) wide.emplace(size);
  struct Unset {
    PieceHasher*& p;
    ~Unset() { p = nullptr; }
  } unset{hashing};
  if (wide) hashing = &*wide;
  std::uint64_t total = 0;
  std::vector<Chunk> pieces;
  while (total < size) {
    if (group_count >= kMaxRecords - 1) {
      return std::unexpected(Error::refused(reason::kTooManyGroups));
    }
    std::span<std::uint8_t> room = group_room(size - total);
    if (wide) room = room.first(wide->step(room.size()));
    auto got = kestrin::base::read_full(fd, room);
    if (!got) {
      if (fits) group_len = mark;
      return std::unexpected(Error::io(std::move(got.error())));
    }
    if (*got == 0) break;
    if (wide) {
      wide->take(ByteView(room.data(), *got));
    } else {
      hasher.update(ByteView(room.data(), *got));
    }
    add_piece(pieces, *got);
    group_len += *got;
    total += *got;
    // A file that fits is kept in the group until it is known not to be a
    // copy of stored bytes.
    if (!fits && group_len >= chunk_size) {
      if (auto r = flush_group(); !r) return std::unexpected(r.error());
    }
  }
  // The file must end where it ended when it was opened, with the same
  // size and time: otherwise it changed while it was read.
  std::uint8_t probe = 0;
  auto more = kestrin::base::read_full(fd, std::span<std::uint8_t>(&probe, 1));
  struct stat after {};
  const bool changed = !more || *more != 0 || total != size || ::fstat(fd, &after) != 0 ||
                       after.st_size != before.st_size ||
                       after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
                       after.st_mtim.tv_nsec != before.st_mtim.tv_nsec;
  if (changed) {
    if (fits) group_len = mark;
    return std::unexpected(Error::damaged(reason::kChangedWhilePacked));
  }
  const Hash32 hash = wide ? wide->finish() : hasher.finalize();
  Entry e;
  e.p = std::string(path);
  e.s = size;
  e.m = mtime;
  e.h = hash.hex();
  e.rev = rev;
  const std::uint64_t number = entries.size();
  if (auto it = content.find(hash); it != content.end() && entries[it->second].s == size) {
    group_len = mark;
    ++summary.same;
    const std::uint64_t of = holders[it->second];
    e.src = Same{of};
    return push(std::move(e), depths[of], of);
  }
  if (size == 0) {
    e.src = Empty{};
    return push(std::move(e), 0, number);
  }
  if (fits && group_len >= chunk_size) {
    if (auto r = flush_group(); !r) return std::unexpected(r.error());
  }
  e.src = Chunks{std::move(pieces)};
  return push(std::move(e), 0, number);
}

Result<std::uint64_t> Writer::State::add_hashed(std::string_view path, std::int64_t mtime,
                                                ByteView bytes, const Hash32& hash,
                                                std::optional<std::int64_t> rev) {
  Entry e;
  e.p = std::string(path);
  e.s = bytes.size();
  e.m = mtime;
  e.h = hash.hex();
  e.rev = rev;
  const std::uint64_t number = entries.size();
  if (auto it = content.find(hash); it != content.end()) {
    ++summary.same;
    const std::uint64_t of = holders[it->second];
    e.src = Same{of};
    return push(std::move(e), depths[of], of);
  }
  if (bytes.empty()) {
    e.src = Empty{};
    return push(std::move(e), 0, number);
  }
  std::vector<Chunk> pieces;
  if (auto r = feed(bytes, pieces); !r) return std::unexpected(r.error());
  e.src = Chunks{std::move(pieces)};
  return push(std::move(e), 0, number);
}

Result<std::uint64_t> Writer::add_bytes(std::string_view path, std::int64_t mtime, ByteView content,
                                        std::optional<std::int64_t> rev) {
  if (auto r = s_->check_add(path); !r) return std::unexpected(r.error());
  return s_->add_hashed(path, mtime, content, kestrin::base::blake3(content), rev);
}

Result<std::uint64_t> Writer::add_version(std::string_view path, std::int64_t mtime,
                                          ByteView content, std::optional<std::int64_t> rev,
                                          std::uint64_t base, ByteView base_content) {
  State& s = *s_;
  if (auto r = s.check_add(path); !r) return std::unexpected(r.error());
  const Hash32 hash = kestrin::base::blake3(content);
  if (base >= s.entries.size() || s.entries[base].dir ||
      kestrin::base::blake3(base_content).hex() != s.entries[base].h) {
    return std::unexpected(Error::refused(reason::kBaseMismatch));
  }
  if (s.content.contains(hash) || content.empty()) {
    return s.add_hashed(path, mtime, content, hash, rev);
  }
  // A `Same` base stands for the entry that holds its bytes, at that
  // entry's depth.
  const std::uint64_t holder = s.holders[base];
  const unsigned depth = s.depths[holder] + 1u;
  if (content.size() > kMaxGroup || base_content.size() > kMaxGroup || depth > kMaxDeltaDepth) {
    return s.add_hashed(path, mtime, content, hash, rev);
  }
  SecretBytes delta(ZSTD_compressBound(content.size()));
  const std::size_t n = ZSTD_compress_usingDict(
      s.delta_cctx.get(), delta.data(), delta.size(), content.data(), content.size(),
      base_content.data(), base_content.size(), std::min(s.level, kMaxDeltaLevel));
  // A base the library will not take as a dictionary (one that begins like
  // a malformed zstd dictionary) only means this version is kept whole.
  if (ZSTD_isError(n) || n >= content.size() / 2) {
    return s.add_hashed(path, mtime, content, hash, rev);
  }
  delta.resize(n);
  std::vector<Chunk> pieces;
  if (auto r = s.feed(delta, pieces); !r) return std::unexpected(r.error());
  Entry e;
  e.p = std::string(path);
  e.s = content.size();
  e.m = mtime;
  e.h = hash.hex();
  e.rev = rev;
  e.src = Delta{holder, std::move(pieces)};
  ++s.summary.deltas;
  return s.push(std::move(e), static_cast<std::uint8_t>(depth), s.entries.size());
}

// ---- finishing ------------------------------------------------------------------------------

Result<Summary> Writer::finish(std::int64_t created_ns, kestrin::json::Value settings) {
  State& s = *s_;
  if (auto r = s.flush_group(); !r) return std::unexpected(r.error());
  if (auto r = s.write_finished(0); !r) return std::unexpected(r.error());
  // The finished groups' buffers and compression contexts (with their
  // workers) are not needed any more.
  s.spare.clear();
  s.contexts.clear();
  s.outputs.clear();
  // Nor the group being filled, which stays empty from here on.
  s.filling.reset();
  s.group = nullptr;
  s.delta_cctx.reset();
  s.read_buffer = SecretBytes();
  // Nothing more is added: what finds copies among the stored contents goes.
  s.content = {};
  s.sizes = {};
  Index index;
  index.kind = s.kind;
  index.created_ns = created_ns;
  index.app = s.app;
  index.settings = std::move(settings);
  index.records = s.records;
  index.entries = std::move(s.entries);
  const std::string text = index_json(index);
  s.entries = std::move(index.entries);
  if (text.size() > kMaxIndex) return std::unexpected(Error::refused(reason::kTooManyEntries));

  // The index is compressed while the last entries are read back.
  Bytes packed(ZSTD_compressBound(text.size()));
  auto compress = [&text, &packed] { return compress_index(text, packed); };
  std::future<Result<std::size_t>> compressed;
  try {
    compressed = std::async(std::launch::async, compress);
  } catch (const std::system_error&) {
    std::promise<Result<std::size_t>> now;
    now.set_value(compress());
    compressed = now.get_future();
  }
  if (auto r = s.check_written(true); !r) return std::unexpected(r.error());
  auto n = compressed.get();
  if (!n) return std::unexpected(n.error());
  packed.resize(*n);
  if (s.pass.valid()) s.end_pass();
  // What the reading back holds (decoded groups kept for the next pass) is
  // not needed any more.
  s.follower.reset();
  if (s.check_failed) return std::unexpected(*s.check_failed);
  const std::uint64_t index_offset = s.position;
  if (auto r = s.write_record(kKindIndex, text.size(), packed); !r) {
    return std::unexpected(r.error());
  }
  Bytes trailer;
  kestrin::base::append_le64(trailer, index_offset);
  kestrin::base::append_le64(trailer, s.record_count);
  kestrin::base::append(trailer, kEndMagic);
  if (auto w = s.out->write(trailer); !w) return std::unexpected(Error::io(std::move(w.error())));
  if (auto w = s.out->flush(); !w) return std::unexpected(Error::io(std::move(w.error())));
  Summary summary = s.summary;
  summary.size = s.position + kTrailerSize;
  summary.checked = s.checked;
  return summary;
}

}  // namespace kestrin_pack
