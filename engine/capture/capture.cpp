// Preparation of one file: file facts, the snapshot, the full or delta
// encoding and its proof.

#include "engine/capture/capture.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/pool.h"
#include "base/time.h"
#include "engine/restore/restore.h"

namespace kestrin::capture {

namespace {

constexpr std::size_t kCopyPiece = 65536;

Error io_now() { return Error::io(base::IoError::last()); }

Result<Facts> facts_of(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error(Error::InvalidPath));
  return Facts{static_cast<std::uint64_t>(st.st_size), mtime_ns_of(st)};
}

bool same_hash(base::ByteView stored, const base::Hash32& hash) {
  return stored.size() == 32 && std::equal(stored.begin(), stored.end(), hash.bytes.begin());
}

// The row equals the snapshot by content hash and size.
bool same_content(base::ByteView blake3, std::int64_t size, const Snapshot& shot, const Facts& f1) {
  return same_hash(blake3, shot.blake3) && size >= 0 && static_cast<std::uint64_t>(size) == f1.size;
}

// The newest row in state committed, skipping pending and damaged ones.
const index::Revision* newest_committed(const std::vector<index::Revision>& rows) {
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (it->state == index::kStateCommitted) return &*it;
  }
  return nullptr;
}

Result<std::int64_t> next_seq_of(const std::vector<index::Revision>& rows) {
  if (rows.empty()) return 1;
  if (rows.back().seq == std::numeric_limits<std::int64_t>::max()) {
    return std::unexpected(Error(Error::TooLarge));
  }
  return rows.back().seq + 1;
}

// The file's facts before and after its snapshot. The file is closed when
// this returns.
struct Taken {
  Facts facts;
  Snapshot shot;
};

Result<Taken> take_snapshot(base::UniqueFd file, restore::Spool& spool,
                            const CaptureSettings& settings) {
  auto f1 = handle_facts(file.get());
  if (!f1) return std::unexpected(f1.error());
  auto shot = snapshot(file.get(), spool, f1->size <= kMemorySnapshot);
  if (!shot) return std::unexpected(shot.error());
  if (settings.after_snapshot) settings.after_snapshot();
  auto f2 = handle_facts(file.get());
  if (!f2) return std::unexpected(f2.error());
  file.reset();
  if (shot->bytes != f1->size || f2->mtime_ns != f1->mtime_ns || f2->size != f1->size) {
    return std::unexpected(Error(Error::SourceChanged));
  }
  return Taken{*f1, std::move(*shot)};
}

Result<base::UniqueFd> open_read(const fs::path& path) {
  auto fd = base::open_fd(path, O_RDONLY);
  if (!fd) return std::unexpected(Error::io(fd.error()));
  return std::move(*fd);
}

Result<void> check_input(const codec::CodecStats& stats, const Taken& taken) {
  if (stats.raw_size != taken.facts.size || stats.content_hash != taken.shot.blake3) {
    return std::unexpected(Error::damaged("codec input differs from the snapshot"));
  }
  return {};
}

// The full encoding; with `give_up_at`, none once it has reached that many
// bytes (a snapshot held in memory is a single chunk and always finishes).
Result<std::optional<Candidate>> encode_full_until(const Taken& taken,
                                                   const CaptureSettings& settings,
                                                   const std::atomic<std::uint64_t>* give_up_at) {
  Candidate c;
  Result<codec::CodecStats> stats = std::unexpected(Error(Error::InvalidPath));
  if (taken.shot.content) {
    stats = codec::encode_full_bytes(*taken.shot.content, c.container, settings.level,
                                     settings.compress, settings.spool);
  } else {
    auto fd = open_read(taken.shot.path);
    if (!fd) return std::unexpected(fd.error());
    if (give_up_at) {
      auto until = codec::encode_full_until(std::move(*fd), c.container, settings.level,
                                            settings.compress, *give_up_at, settings.spool);
      if (!until) return std::unexpected(until.error());
      if (!*until) return std::optional<Candidate>();
      stats = **until;
    } else {
      stats = codec::encode_full(std::move(*fd), c.container, settings.level, settings.compress,
                                 settings.spool);
    }
  }
  if (!stats) return std::unexpected(stats.error());
  if (auto ok = check_input(*stats, taken); !ok) return std::unexpected(ok.error());
  c.stats = *stats;
  return std::optional<Candidate>(std::move(c));
}

Result<Candidate> encode_full_candidate(const Taken& taken, const CaptureSettings& settings) {
  auto c = encode_full_until(taken, settings, nullptr);
  if (!c) return std::unexpected(c.error());
  return std::move(**c);
}

// The snapshot as an encoder's source.
Result<kestrin_codec::Source> source_of(const Snapshot& shot) {
  if (shot.content) return kestrin_codec::Source::memory(*shot.content);
  auto fd = open_read(shot.path);
  if (!fd) return std::unexpected(fd.error());
  return kestrin_codec::Source::file(std::move(*fd));
}

// Encodes the snapshot as a delta against the base; none once it has reached
// `give_up_at` bytes, where it can no longer be the shorter candidate.
Result<std::optional<Candidate>> encode_delta_candidate(
    const Taken& taken, const Candidate::Base& base, const CaptureSettings& settings,
    const std::atomic<std::uint64_t>& give_up_at) {
  std::optional<kestrin_codec::PreparedBase> read;
  kestrin_codec::MemoryBase against;
  if (base.memory) {
    against = {base.memory->content(), base.memory->hash()};
  } else {
    auto fd = open_read(base.staging);
    if (!fd) return std::unexpected(fd.error());
    auto prepared = kestrin_codec::prepare_base(std::move(*fd), kestrin_codec::kMaxBaseSize);
    if (!prepared) return std::unexpected(codec::from_codec(prepared.error()));
    read.emplace(std::move(*prepared));
    against = {read->tail, read->hash};
  }
  auto source = source_of(taken.shot);
  if (!source) return std::unexpected(source.error());
  Candidate delta;
  auto stats = codec::encode_delta_against(std::move(*source), against, delta.container,
                                           settings.level, settings.spool, &give_up_at);
  if (!stats) return std::unexpected(stats.error());
  if (!*stats) return std::optional<Candidate>();
  delta.stats = **stats;
  if (auto ok = check_input(delta.stats, taken); !ok) return std::unexpected(ok.error());
  delta.base = base;
  return std::optional<Candidate>(std::move(delta));
}

// Files up to this size have their two candidates made side by side.
constexpr std::uint64_t kCandidatesSideBySide = 16'777'216;

// The candidate to keep: the full encoding, or the delta against `base` when
// that is strictly shorter. Both are made side by side on the work pool, and
// whichever finishes first bounds the other: the delta is abandoned as soon
// as it has grown as long as the full encoding, the full one as soon as it
// has grown longer than the delta. Either leaves the same choice.
Result<Candidate> encode_candidates(const Taken& taken, const std::optional<Candidate::Base>& base,
                                    const CaptureSettings& settings) {
  if (!base) return encode_full_candidate(taken, settings);
  constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
  if (taken.shot.bytes > kCandidatesSideBySide) {
    // A large file is held once already as its base: the delta is made
    // first, and the full encoding only while it is still shorter, so that
    // two encodings of the file are not held at once. A delta of a file that
    // barely changed is short, and the full encoding gives up soon.
    std::atomic<std::uint64_t> never{kNever};
    auto delta = encode_delta_candidate(taken, *base, settings, never);
    if (!delta) return std::unexpected(delta.error());
    if (!*delta) return std::unexpected(Error::damaged("an encoding did not finish"));
    const std::atomic<std::uint64_t> full_give_up_at{(*delta)->container.size() + 1};
    auto full = encode_full_until(taken, settings, &full_give_up_at);
    if (!full) return std::unexpected(full.error());
    if (!*full || (*delta)->container.size() < (*full)->container.size()) {
      return std::move(**delta);
    }
    return std::move(**full);
  }
  std::atomic<std::uint64_t> delta_give_up_at{kNever};
  std::atomic<std::uint64_t> full_give_up_at{kNever};
  std::optional<Result<std::optional<Candidate>>> full;
  std::optional<Result<std::optional<Candidate>>> delta;
  base::WorkPool::shared().run(2, 2, [&](std::size_t i) {
    try {
      if (i == 0) {
        full.emplace(encode_full_until(taken, settings, &full_give_up_at));
        if (*full && **full)
          delta_give_up_at.store((**full)->container.size(), std::memory_order_release);
      } else {
        delta.emplace(encode_delta_candidate(taken, *base, settings, delta_give_up_at));
        if (*delta && **delta)
          full_give_up_at.store((**delta)->container.size() + 1, std::memory_order_release);
      }
    } catch (...) {
      // Left empty: reported below.
    }
  });
  if (!full || !delta) return std::unexpected(Error::damaged("an encoding did not finish"));
  if (!*full) return std::unexpected(full->error());
  if (!*delta) return std::unexpected(delta->error());
  // At most one of them gave up, and only for a rival that wins.
  if (**delta && (!**full || (**delta)->container.size() < (**full)->container.size())) {
    return std::move(***delta);
  }
  if (!**full) return std::unexpected(Error::damaged("an encoding did not finish"));
  return std::move(***full);
}

// The newest committed revision as a delta base: in memory when it fits,
// else in a staging file of `spool`. None when it cannot be rebuilt, which
// only costs the delta.
std::optional<Candidate::Base> rebuild_base(const index::Index& index,
                                            const store::ObjectStore& store,
                                            const index::Revision& newest,
                                            const std::function<restore::Spool&()>& spool) {
  auto in_memory = restore::rebuild_in_memory(index, store, newest.id);
  if (!in_memory) return std::nullopt;
  if (*in_memory) {
    return Candidate::Base{newest.id,
                           newest.chain_depth,
                           {},
                           std::make_shared<const restore::Rebuilt>(std::move(**in_memory))};
  }
  auto staged = restore::materialize_revision(index, store, newest.id, spool());
  if (!staged) return std::nullopt;
  return Candidate::Base{newest.id, newest.chain_depth, staged->first, nullptr};
}

// A file too large to be held in memory that will not become a delta is
// encoded as it is read, instead of from a private copy: the encoder reads
// it once between the same two looks at its size and modification time as
// the copy would be taken, and its content hash stands for the snapshot's.
// None for any other file (or when the file cannot be looked at twice), which
// is then prepared from a copy.
std::optional<Result<Prep>> prepare_without_copy(const DetachedPlan& plan, std::int64_t node_id,
                                                 base::UniqueFd& file, std::int64_t now,
                                                 std::uint64_t generation,
                                                 const CaptureSettings& settings) {
  auto f1 = handle_facts(file.get());
  if (!f1) return Result<Prep>(std::unexpected(f1.error()));
  if (f1->size <= kMemorySnapshot) return std::nullopt;
  base::UniqueFd reader(::dup(file.get()));
  if (!reader) return std::nullopt;
  Candidate c;
  auto stats = codec::encode_full(std::move(reader), c.container, settings.level, settings.compress,
                                  settings.spool);
  if (!stats) return Result<Prep>(std::unexpected(stats.error()));
  if (settings.after_snapshot) settings.after_snapshot();
  auto f2 = handle_facts(file.get());
  if (!f2) return Result<Prep>(std::unexpected(f2.error()));
  file.reset();
  if (stats->raw_size != f1->size || f2->mtime_ns != f1->mtime_ns || f2->size != f1->size) {
    return Result<Prep>(std::unexpected(Error(Error::SourceChanged)));
  }
  Snapshot shot;
  shot.bytes = stats->raw_size;
  shot.blake3 = stats->content_hash;
  if (plan.previous && same_content(plan.previous->blake3, plan.previous->size, shot, *f1)) {
    return Result<Prep>(Prep(Unchanged{plan.previous->id}));
  }
  c.stats = *stats;
  return finish(std::move(c), node_id, plan.next_seq, f1->mtime_ns, f1->size, shot.blake3, now,
                generation, settings);
}

}  // namespace

// ---- files --------------------------------------------------------------------

std::int64_t mtime_ns_of(const struct stat& st) {
  const std::int64_t secs = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  return base::saturating_add(base::saturating_mul(secs, std::int64_t{1'000'000'000}),
                              static_cast<std::int64_t>(st.st_mtim.tv_nsec));
}

Result<Facts> facts(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(io_now());
  return facts_of(st);
}

Result<Facts> handle_facts(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(io_now());
  return facts_of(st);
}

std::expected<std::optional<struct stat>, base::IoError> source_metadata(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return st;
  if (errno == ENOENT) return std::nullopt;
  return std::unexpected(base::IoError::last());
}

std::expected<std::vector<DirEntry>, base::IoError> source_read_dir(const fs::path& folder) {
  // A symbolic link put in the folder's place is not followed.
  auto fd = base::open_fd(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return std::unexpected(fd.error());
  return read_dir_at(fd->get(), folder);
}

std::expected<base::UniqueFd, base::IoError> open_folder_at(int parent, const std::string& name) {
  for (;;) {
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return base::UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(base::IoError::last());
  }
}

std::expected<std::vector<DirEntry>, base::IoError> read_dir_at(int fd, const fs::path& folder) {
  // The listing reads through a descriptor of its own, which it closes.
  const int listing = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return std::unexpected(base::IoError::last());
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    const base::IoError e = base::IoError::last();
    ::close(listing);
    return std::unexpected(e);
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};

  std::vector<DirEntry> out;
  out.reserve(64);
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(base::IoError::last());
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    DirEntry entry{folder / std::string(name), {}};
    if (::fstatat(::dirfd(dir), e->d_name, &entry.meta, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since it was listed
      return std::unexpected(base::IoError::last());
    }
    out.push_back(std::move(entry));
  }
  return out;
}

namespace {

// The names of `path` below `root`; none unless it lies strictly below it.
std::optional<std::vector<std::string>> names_below(const fs::path& root, const fs::path& path) {
  const fs::path relative = path.lexically_relative(root);
  std::vector<std::string> names;
  for (const fs::path& part : relative) {
    if (part.empty() || part == ".") continue;
    names.push_back(part.native());
  }
  if (relative.empty() || names.empty() ||
      std::any_of(names.begin(), names.end(), [](const std::string& n) { return n == ".."; })) {
    return std::nullopt;
  }
  return names;
}

// Set once the kernel (or a filter in front of it) refused openat2: every
// later file goes the long way without asking again.
std::atomic<bool> no_openat2{false};

// Opens `path` below the held folder in one step: the kernel resolves it
// from the folder down, refuses every symbolic link on the way and in the
// file's place (an O_PATH open of a link answers the link itself) and never
// leaves the folder. -1 when the one step cannot answer.
int open_below(const HeldFolder& held, const fs::path& path, int flags) {
  if (no_openat2.load(std::memory_order_relaxed)) return -1;
  auto names = names_below(held.path(), path);
  if (!names) return -1;
  std::string relative;
  for (const std::string& n : *names) {
    if (!relative.empty()) relative += '/';
    relative += n;
  }
  if (!held.in_place()) return -1;
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, held.fd(), relative.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR) continue;
    if (errno == ENOSYS || errno == EPERM || errno == E2BIG)
      no_openat2.store(true, std::memory_order_relaxed);
    return -1;
  }
}

}  // namespace

std::expected<std::shared_ptr<const HeldFolder>, base::IoError> HeldFolder::open(
    const fs::path& root) {
  auto fd = base::open_fd(root, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(base::IoError::last());
  std::shared_ptr<HeldFolder> held(new HeldFolder());
  held->path_ = root;
  held->fd_ = std::move(*fd);
  held->dev_ = st.st_dev;
  held->ino_ = st.st_ino;
  return held;
}

bool HeldFolder::in_place() const {
  struct stat st {};
  return ::lstat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == dev_ &&
         st.st_ino == ino_;
}

std::expected<Beneath, BeneathError> open_parent_beneath(const fs::path& root,
                                                         const fs::path& path) {
  auto below = names_below(root, path);
  if (!below) {
    return std::unexpected(BeneathError{
        base::IoError::custom(base::IoKind::InvalidInput, "path is not below its folder"), false});
  }
  std::vector<std::string>& names = *below;
  constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  auto top = base::open_fd(root, kFolderFlags);
  if (!top) return std::unexpected(BeneathError{std::move(top.error()), true});
  base::UniqueFd folder = std::move(*top);
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const int next = ::openat(folder.get(), names[i].c_str(), kFolderFlags);
    if (next < 0) return std::unexpected(BeneathError{base::IoError::last(), false});
    folder = base::UniqueFd(next);
  }
  return Beneath{std::move(folder), std::move(names.back())};
}

std::optional<struct stat> metadata_below(const HeldFolder& held, const fs::path& path) {
  const base::UniqueFd found(open_below(held, path, O_PATH));
  struct stat st {};
  if (!found || ::fstat(found.get(), &st) != 0) return std::nullopt;
  return st;
}

std::expected<std::optional<struct stat>, BeneathError> source_metadata_beneath(
    const fs::path& root, const fs::path& path, const HeldFolder* held) {
  if (held != nullptr && held->path() == root) {
    if (auto st = metadata_below(*held, path)) return *st;
  }
  auto parent = open_parent_beneath(root, path);
  if (!parent) return std::unexpected(std::move(parent.error()));
  struct stat st {};
  if (::fstatat(parent->folder.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return st;
  if (errno == ENOENT) return std::nullopt;
  return std::unexpected(BeneathError{base::IoError::last(), false});
}

namespace {
// Reads of the file block again: it was opened without waiting, in case
// something else had taken its place, and that is the only status flag it
// was opened with.
void blocking_reads(int fd) { (void)::fcntl(fd, F_SETFL, 0); }
}  // namespace

Result<base::UniqueFd> open_source(const fs::path& root, const fs::path& path,
                                   const HeldFolder* held) {
  if (held != nullptr && held->path() == root) {
    // Opened without waiting: a pipe put in the file's place since it was
    // last looked at must not hold the capture up.
    base::UniqueFd file(open_below(*held, path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (file) {
      if (auto f = handle_facts(file.get()); !f) return std::unexpected(f.error());
      blocking_reads(file.get());
      return file;
    }
  }
  auto parent = open_parent_beneath(root, path);
  if (!parent) return std::unexpected(Error::io(std::move(parent.error().error)));
  struct stat st {};
  if (::fstatat(parent->folder.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(io_now());
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error(Error::InvalidPath));
  const int fd = ::openat(parent->folder.get(), parent->name.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(io_now());
  base::UniqueFd file(fd);
  // Swapped for something else between the look and the open.
  if (auto f = handle_facts(file.get()); !f) return std::unexpected(f.error());
  blocking_reads(file.get());
  return file;
}

// ---- hashing writer -------------------------------------------------------------

std::expected<void, base::IoError> HashWriter::write_all(base::ByteView data) {
  if (fd_ >= 0) {
    if (auto w = base::write_all(fd_, data); !w) return w;
  }
  hasher_.update(data);
  count_ += data.size();
  return {};
}

// ---- preparation --------------------------------------------------------------

Result<Snapshot> snapshot(int fd, restore::Spool& spool, bool keep) {
  // A copy kept in memory is not written to the spool unless the file
  // outgrows the memory limit while it is read, or its encoder needs a file.
  fs::path path;
  base::UniqueFd out;
  std::optional<base::Bytes> kept;
  if (keep) kept.emplace();
  auto spill = [&]() -> Result<void> {
    auto staged = spool.create();
    if (!staged) return std::unexpected(staged.error());
    path = std::move(staged->first);
    out = std::move(staged->second);
    if (kept) {
      if (auto w = base::write_all(out.get(), *kept); !w)
        return std::unexpected(Error::io(w.error()));
      kept.reset();
    }
    return {};
  };
  if (!kept) {
    if (auto s = spill(); !s) return std::unexpected(s.error());
  }
  base::Blake3 hasher;
  std::uint64_t count = 0;
  base::Bytes buffer(kCopyPiece);
  for (;;) {
    auto n = base::read_full(fd, buffer);
    if (!n) return std::unexpected(Error::io(n.error()));
    if (*n == 0) break;
    const base::ByteView piece(buffer.data(), *n);
    // A file that outgrew its size meanwhile is refused later anyway.
    if (kept && kept->size() + piece.size() > kMemorySnapshot) {
      if (auto s = spill(); !s) return std::unexpected(s.error());
    }
    if (kept) {
      kept->insert(kept->end(), piece.begin(), piece.end());
    } else if (auto w = base::write_all(out.get(), piece); !w) {
      return std::unexpected(Error::io(w.error()));
    }
    hasher.update(piece);
    count += piece.size();
  }
  out.reset();
  return Snapshot{path, count, hasher.finalize(), std::move(kept)};
}

Result<Prep> prepare(const index::Index& index, const store::ObjectStore& store,
                     std::int64_t node_id, const fs::path& path, std::int64_t now,
                     std::uint64_t generation, const CaptureSettings& settings) {
  if (auto f = facts(path); !f) return std::unexpected(f.error());
  auto fd = open_read(path);
  if (!fd) return std::unexpected(fd.error());
  return prepare_opened(index, store, node_id, std::move(*fd), now, generation, settings);
}

Result<Prep> prepare_opened(const index::Index& index, const store::ObjectStore& store,
                            std::int64_t node_id, base::UniqueFd file, std::int64_t now,
                            std::uint64_t generation, const CaptureSettings& settings) {
  // Released on every way out, removing the snapshot and any base.
  restore::Spool spool(settings.spool);
  spool.set_scratch();
  auto taken = take_snapshot(std::move(file), spool, settings);
  if (!taken) return std::unexpected(taken.error());

  auto rows = index.revisions_for(node_id);
  if (!rows) return std::unexpected(rows.error());
  auto seq = next_seq_of(*rows);
  if (!seq) return std::unexpected(seq.error());
  const index::Revision* newest = newest_committed(*rows);
  if (newest && same_content(newest->blake3, newest->size, taken->shot, taken->facts)) {
    return Prep(Unchanged{newest->id});
  }

  std::optional<Candidate::Base> base;
  if (newest && newest->crypto == index::kCryptoPlain && newest->chain_depth < kMaxChainDepth) {
    base = rebuild_base(index, store, *newest, [&]() -> restore::Spool& { return spool; });
  }
  auto chosen = encode_candidates(*taken, base, settings);
  if (!chosen) return std::unexpected(chosen.error());
  return finish(std::move(*chosen), node_id, *seq, taken->facts.mtime_ns, taken->facts.size,
                taken->shot.blake3, now, generation, settings);
}

Result<std::optional<DetachedPlan>> plan(const index::Index& index, std::int64_t node_id) {
  auto rows = index.revisions_for(node_id);
  if (!rows) return std::unexpected(rows.error());
  auto seq = next_seq_of(*rows);
  if (!seq) return std::unexpected(seq.error());
  const index::Revision* newest = newest_committed(*rows);
  if (newest && newest->crypto == index::kCryptoPlain && newest->chain_depth < kMaxChainDepth) {
    return std::optional<DetachedPlan>();
  }
  DetachedPlan p;
  p.next_seq = *seq;
  if (newest) p.previous = DetachedPlan::Previous{newest->blake3, newest->id, newest->size};
  return std::optional<DetachedPlan>(std::move(p));
}

Result<DetachedPlan> plan_with_base(const index::Index& index, const store::ObjectStore& store,
                                    std::int64_t node_id, const fs::path& spool_dir) {
  auto rows = index.revisions_for(node_id);
  if (!rows) return std::unexpected(rows.error());
  auto seq = next_seq_of(*rows);
  if (!seq) return std::unexpected(seq.error());
  DetachedPlan p;
  p.next_seq = *seq;
  const index::Revision* newest = newest_committed(*rows);
  if (!newest) return p;
  p.previous = DetachedPlan::Previous{newest->blake3, newest->id, newest->size};
  if (newest->crypto == index::kCryptoPlain && newest->chain_depth < kMaxChainDepth) {
    std::shared_ptr<restore::Spool> spool;
    auto base = rebuild_base(index, store, *newest, [&]() -> restore::Spool& {
      spool = std::make_shared<restore::Spool>(spool_dir);
      spool->set_scratch();
      return *spool;
    });
    if (base) {
      p.base = DetachedPlan::Base{base->id, base->chain_depth, base->staging, base->memory};
      if (base->staging.empty()) spool.reset();
      p.base_spool = std::move(spool);
    }
  }
  return p;
}

Result<Prep> prepare_detached_opened(const DetachedPlan& plan, std::int64_t node_id,
                                     base::UniqueFd file, std::int64_t now,
                                     std::uint64_t generation, const CaptureSettings& settings) {
  if (!plan.base) {
    auto direct = prepare_without_copy(plan, node_id, file, now, generation, settings);
    if (direct) return std::move(*direct);
  }
  restore::Spool spool(settings.spool);
  auto taken = take_snapshot(std::move(file), spool, settings);
  if (!taken) return std::unexpected(taken.error());
  if (plan.previous &&
      same_content(plan.previous->blake3, plan.previous->size, taken->shot, taken->facts)) {
    return Prep(Unchanged{plan.previous->id});
  }
  std::optional<Candidate::Base> base;
  if (plan.base) {
    base = Candidate::Base{plan.base->id, plan.base->chain_depth, plan.base->staging,
                           plan.base->memory};
  }
  auto chosen = encode_candidates(*taken, base, settings);
  if (!chosen) return std::unexpected(chosen.error());
  return finish(std::move(*chosen), node_id, plan.next_seq, taken->facts.mtime_ns,
                taken->facts.size, taken->shot.blake3, now, generation, settings);
}

Result<Prep> finish(Candidate candidate, std::int64_t node_id, std::int64_t seq,
                    std::int64_t mtime_ns, std::uint64_t size, const base::Hash32& snapshot_blake3,
                    std::int64_t now, std::uint64_t generation, const CaptureSettings& settings) {
  HashWriter writer;
  const kestrin_codec::Limits limits = restore::decode_limits(size);
  kestrin_codec::Result<kestrin_codec::CodecSummary> decoded =
      std::unexpected(kestrin_codec::CodecError::invalid("no decode"));
  if (candidate.base && candidate.base->memory) {
    const kestrin_codec::MemoryBase base{candidate.base->memory->content(),
                                         candidate.base->memory->hash()};
    decoded = kestrin_codec::decode_delta_against(base, candidate.container, writer, limits,
                                                  settings.spool);
  } else if (candidate.base) {
    auto base_fd = open_read(candidate.base->staging);
    if (!base_fd) return std::unexpected(base_fd.error());
    decoded = kestrin_codec::decode_delta_with_limits(std::move(*base_fd), candidate.container,
                                                      writer, limits, settings.spool);
  } else {
    decoded =
        kestrin_codec::decode_with_limits(candidate.container, writer, limits, settings.spool);
  }
  if (!decoded) return std::unexpected(restore::from_codec(decoded.error()));
  if (writer.count() != size || writer.hash() != snapshot_blake3 ||
      decoded->content_hash != snapshot_blake3) {
    return std::unexpected(Error::damaged("encoding does not reproduce the snapshot"));
  }
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(Error(Error::TooLarge));
  }

  auto p = std::make_unique<Prepared>();
  index::RevisionInput& r = p->revision;
  r.node_id = node_id;
  r.seq = seq;
  r.captured_ns = now;
  r.mtime_ns = mtime_ns;
  r.size = static_cast<std::int64_t>(size);
  r.blake3.assign(snapshot_blake3.bytes.begin(), snapshot_blake3.bytes.end());
  r.object_id.clear();
  if (candidate.base) {
    r.base_rev = candidate.base->id;
    r.chain_depth = candidate.base->chain_depth + 1;
    r.codec = index::kCodecDelta;
  } else {
    r.base_rev = std::nullopt;
    r.chain_depth = 0;
    r.codec = index::kCodecFull;
  }
  r.level = settings.level;
  r.crypto = index::kCryptoPlain;
  r.stored_size = 0;
  r.state = index::kStateCommitted;
  r.pinned = false;
  r.meta = std::nullopt;
  p->bytes = std::move(candidate.container);
  p->generation = generation;
  p->created_ns = now;
  p->size = size;
  p->snapshot_blake3 = snapshot_blake3;
  if (settings.stored_as_prepared)
    p->bytes_blake3 = base::blake3_wide(p->bytes, base::WorkPool::shared());
  return Prep(std::move(p));
}

}  // namespace kestrin::capture
