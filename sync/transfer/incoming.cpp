#include "sync/transfer/incoming.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <locale.h>
#include <stdio.h>
#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <cwctype>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/pool.h"
#include "base/random.h"
#include "sync/blocks/paths.h"

namespace kestrin_sync::transfer {

using kestrin::base::UniqueFd;

namespace {

constexpr std::uint64_t kWriteOutStep = std::uint64_t{8} << 20;
constexpr std::uint64_t kBehindFrom = std::uint64_t{1} << 20;

std::unexpected<IoError> closed() {
  return std::unexpected(IoError::custom(IoKind::Other, "closed"));
}

IoError bad_block() {
  return IoError::custom(IoKind::InvalidData, "block does not match its hash");
}

// Whether `bytes` hash to `expect` (when there is one).
bool matches(ByteView bytes, const std::optional<kestrin::base::Hash32>& expect) {
  return !expect || kestrin::base::blake3(bytes) == *expect;
}

// The BLAKE3 hex of the regular file `name` in `dir`; empty for anything
// else, a missing file included.
std::string hash_at(int dir, const std::string& name) {
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  auto d = kestrin::base::hash_fd(fd.get());
  return d ? d->hash.hex() : std::string{};
}

// The landing files under way in this process: folder (device, inode)
// and name.
struct Claims {
  std::mutex mu;
  std::set<std::tuple<std::uint64_t, std::uint64_t, std::string>, std::less<>> held;
};

Claims& claims() {
  static Claims* c = new Claims;  // never destroyed: claims may end during exit
  return *c;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> folder_id(int dir) {
  struct stat st {};
  if (::fstat(dir, &st) != 0) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>(st.st_dev, st.st_ino);
}

}  // namespace

bool is_landing_name(std::string_view name) {
  constexpr std::string_view head = ".kssync-";
  constexpr std::string_view tail = ".part";
  if (name.size() != head.size() + 12 + tail.size()) return false;
  if (!name.starts_with(head) || !name.ends_with(tail)) return false;
  for (const char c : name.substr(head.size(), 12)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<LandingClaim> LandingClaim::take(int dir, std::string_view name) {
  const auto id = folder_id(dir);
  if (!id) return std::nullopt;
  Claims& c = claims();
  std::lock_guard lock(c.mu);
  if (!c.held.emplace(id->first, id->second, std::string(name)).second) return std::nullopt;
  LandingClaim out;
  out.held_ = true;
  out.dev_ = id->first;
  out.ino_ = id->second;
  out.name_ = std::string(name);
  return out;
}

LandingClaim::LandingClaim(LandingClaim&& other) noexcept
    : held_(std::exchange(other.held_, false)),
      dev_(other.dev_),
      ino_(other.ino_),
      name_(std::move(other.name_)) {}

LandingClaim& LandingClaim::operator=(LandingClaim&& other) noexcept {
  if (this != &other) {
    release();
    held_ = std::exchange(other.held_, false);
    dev_ = other.dev_;
    ino_ = other.ino_;
    name_ = std::move(other.name_);
  }
  return *this;
}

void LandingClaim::release() {
  if (!held_) return;
  held_ = false;
  Claims& c = claims();
  std::lock_guard lock(c.mu);
  c.held.erase(std::make_tuple(dev_, ino_, name_));
}

bool is_claimed(int dir, std::string_view name) {
  const auto id = folder_id(dir);
  if (!id) return true;
  Claims& c = claims();
  std::lock_guard lock(c.mu);
  return c.held.contains(std::make_tuple(id->first, id->second, std::string(name)));
}

bool remove_unclaimed(int dir, std::string_view name, std::uint64_t dev, std::uint64_t ino) {
  const auto id = folder_id(dir);
  if (!id) return false;
  const std::string n(name);
  Claims& c = claims();
  // Under the lock no landing file of that name can be claimed, made and
  // looked at in between: a transfer claims its name before it makes it.
  std::lock_guard lock(c.mu);
  if (c.held.contains(std::make_tuple(id->first, id->second, n))) return false;
  struct stat st {};
  if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_dev) != dev ||
      static_cast<std::uint64_t>(st.st_ino) != ino) {
    return false;
  }
  return ::unlinkat(dir, n.c_str(), 0) == 0;
}

namespace {

// Whether a code point is a letter or a digit in the Unicode sense, by the
// C.UTF-8 locale's classes (plain ASCII rules when that locale is missing).
bool letter_or_digit(char32_t c) {
  if (c < 0x80) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
  return utf8 != locale_t(nullptr) && ::iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

// The device text of a conflict copy: letters, digits, blanks and '-' of
// the label, in order, at most 32 of them.
std::string device_text(std::string_view label) {
  std::string out;
  std::size_t kept = 0;
  std::size_t i = 0;
  while (i < label.size() && kept < 32) {
    const auto b = static_cast<unsigned char>(label[i]);
    std::size_t len = b < 0x80         ? 1
                      : (b >> 5) == 6  ? 2
                      : (b >> 4) == 14 ? 3
                      : (b >> 3) == 30 ? 4
                                       : 1;
    if (i + len > label.size()) len = 1;
    char32_t c = len == 1 ? b : (b & (0xff >> (len + 1)));
    for (std::size_t k = 1; k < len; ++k) {
      c = (c << 6) | (static_cast<unsigned char>(label[i + k]) & 0x3f);
    }
    if ((len > 1 || b < 0x80) && (c == ' ' || c == '-' || letter_or_digit(c))) {
      out.append(label.substr(i, len));
      ++kept;
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string stamp(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds < 0 ? 0 : unix_seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H%M", &tm);
  return text;
}

namespace {

// Whether `s` is a stamp: "YYYY-MM-DD HHMM".
bool is_stamp(std::string_view s) {
  if (s.size() != 15) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char want = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : '0';
    if (want == '0' ? (s[i] < '0' || s[i] > '9') : s[i] != want) return false;
  }
  return true;
}

bool ends_with_stamp(std::string_view s) {
  return s.size() >= 16 && s[s.size() - 16] == ' ' && is_stamp(s.substr(s.size() - 15));
}

}  // namespace

std::optional<std::string> conflict_origin(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  const std::string_view dir = slash == rel.npos ? std::string_view{} : rel.substr(0, slash + 1);
  const std::string_view name = slash == rel.npos ? rel : rel.substr(slash + 1);
  static constexpr std::string_view kOpen = " (conflict ";
  const std::size_t at = name.rfind(kOpen);
  if (at == name.npos || at == 0) return std::nullopt;
  const std::size_t close = name.find(')', at);
  if (close == name.npos) return std::nullopt;
  std::string_view inner = name.substr(at + kOpen.size(), close - at - kOpen.size());
  const std::string_view stem = name.substr(0, at);
  const std::string_view ext = name.substr(close + 1);
  // The name it was made from split at its last '.', never at its first
  // character.
  if (ext.empty()) {
    const std::size_t dot = stem.rfind('.');
    if (dot != stem.npos && dot != 0) return std::nullopt;
  } else if (ext[0] != '.' || ext.find('.', 1) != ext.npos) {
    return std::nullopt;
  }
  if (!ends_with_stamp(inner)) {
    // A copy numbered 2 or more.
    const std::size_t blank = inner.rfind(' ');
    if (blank == inner.npos || blank + 1 == inner.size() || inner[blank + 1] == '0') {
      return std::nullopt;
    }
    for (const char c : inner.substr(blank + 1)) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    inner = inner.substr(0, blank);
    if (!ends_with_stamp(inner)) return std::nullopt;
  }
  if (inner.substr(0, inner.size() - 16).find_first_of("()/") != inner.npos) return std::nullopt;
  std::string out(dir);
  out += stem;
  out += ext;
  return out;
}

std::string conflict_root(std::string_view rel) {
  std::string out(rel);
  while (auto origin = conflict_origin(out)) out = std::move(*origin);
  return out;
}

std::string conflict_name(std::string_view rel, std::string_view label, std::int64_t unix_seconds,
                          unsigned n) {
  // A copy of a copy is named after the file the first was a copy of, so
  // that no name grows a second "(conflict …)" and every name says plainly
  // whose version it holds.
  const std::string root = conflict_root(rel);
  rel = root;
  const std::size_t slash = rel.rfind('/');
  const std::string_view dir = slash == rel.npos ? std::string_view{} : rel.substr(0, slash + 1);
  const std::string_view name = slash == rel.npos ? rel : rel.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == 0 || dot == name.npos) dot = name.size();
  std::string out(dir);
  out += name.substr(0, dot);
  out += " (conflict ";
  out += device_text(label);
  out += ' ';
  out += stamp(unix_seconds);
  if (n > 1) out += " " + std::to_string(n);
  out += ')';
  out += name.substr(dot);
  return out;
}

// The bytes of a large file being written and hashed behind the caller, so
// that receiving the next ones and landing these overlap. Two threads share
// the work: one checks received blocks (a batch at a time, side by side on
// the work pool) and writes them in order, the other follows it with the
// hash of the whole file. At most 16 MiB wait in both; an error is kept for
// the next `push` or `settle`. Buffers done with are kept for the caller to
// fill again. A received block handed over unchecked is checked before
// anything of it, or of what follows it, is written.
struct Incoming::Behind {
  static constexpr std::size_t kWaiting = std::size_t{16} << 20;
  // Spare buffers kept beyond what may wait: those in the caller's hands.
  static constexpr std::size_t kSpareSlack = std::size_t{4} << 20;
  // Bytes the writer takes from the queue at once, and the threads that
  // check the blocks among them.
  static constexpr std::size_t kBatch = std::size_t{4} << 20;
  static constexpr unsigned kCheckThreads = 4;
  // The writer is woken once this much waits (or at the end), and a caller
  // waiting for room once this much is free: threads that pass every piece
  // on by itself would spend more on waking each other than on the bytes.
  static constexpr std::size_t kWake = std::size_t{2} << 20;
  // Every this many bytes written, what the file holds so far is flushed
  // to the device on a third thread while the rest arrives: the flush that
  // lands the file then waits only for the last of it.
  static constexpr std::uint64_t kFlushStep = std::uint64_t{64} << 20;

  struct Piece {
    Bytes bytes;
    std::size_t from = 0;
    // A received block's hash, checked here before it is written.
    std::optional<kestrin::base::Hash32> expect;
    // Written to the file, so to be hashed.
    bool written = false;
  };

  Behind(int file, kestrin::base::Blake3 h, std::uint64_t unstarted_bytes, std::uint64_t landed_at)
      : fd(file), hasher(std::move(h)), unstarted(unstarted_bytes), landed(landed_at) {}

  // Starts both threads; false (and none running) when either cannot be.
  bool start() {
    try {
      writer = std::thread([this] { write_loop(); });
    } catch (const std::system_error&) {
      return false;
    }
    try {
      hashing = std::thread([this] { hash_loop(); });
    } catch (const std::system_error&) {
      (void)settle();
      return false;
    }
    return true;
  }

  void write_loop() {
    ::pthread_setname_np(::pthread_self(), "sync-landing");
    std::vector<Piece> batch;
    std::vector<char> good;
    std::unique_lock lock(mu);
    while (true) {
      work.wait(lock, [&] { return pending >= kWake || stop; });
      if (queue.empty()) break;
      std::size_t bytes = 0;
      while (!queue.empty() && (batch.empty() || bytes < kBatch)) {
        bytes += view(queue.front()).size();
        batch.push_back(std::move(queue.front()));
        queue.pop_front();
      }
      pending -= bytes;
      bool failed = error.has_value();
      lock.unlock();
      if (!failed) check(batch, good);
      Result<void> r;
      for (std::size_t k = 0; k < batch.size() && !failed; ++k) {
        const ByteView b = view(batch[k]);
        if (!good[k]) {
          r = std::unexpected(bad_block());
        } else {
          r = kestrin::base::write_all(fd, b);
        }
        if (!r) {
          failed = true;
          break;
        }
        landed += b.size();
        batch[k].written = true;
        unstarted += b.size();
        if (unstarted >= kWriteOutStep) {
          kestrin::base::start_writeback(fd);
          unstarted = 0;
        }
        unflushed += b.size();
        if (unflushed >= kFlushStep) {
          unflushed = 0;
          ask_flush();
        }
      }
      lock.lock();
      if (!r && !error) {
        error = r.error();
        space.notify_one();
      }
      for (Piece& piece : batch) written.push_back(std::move(piece));
      batch.clear();
      hash_work.notify_one();
    }
    writer_done = true;
    hash_work.notify_one();
  }

  // Asks the flushing thread (started the first time) to flush the file,
  // unless it is still at the last flush.
  void ask_flush() {
    std::lock_guard lock(mu);
    if (flush_wanted || error) return;
    if (!flusher.joinable()) {
      try {
        flusher = std::thread([this] { flush_loop(); });
      } catch (const std::system_error&) {
        return;  // the flush that lands the file does it all
      }
    }
    flush_wanted = true;
    flush_work.notify_one();
  }

  void flush_loop() {
    ::pthread_setname_np(::pthread_self(), "sync-flush");
    std::unique_lock lock(mu);
    while (true) {
      flush_work.wait(lock, [&] { return flush_wanted || flush_stop; });
      if (!flush_wanted) return;
      lock.unlock();
      // Its failure is the file's: a later flush through another
      // descriptor might not hear of an error this one has seen.
      const bool ok = ::fdatasync(fd) == 0;
      const IoError failure = ok ? IoError{} : IoError::last();
      lock.lock();
      flush_wanted = false;
      if (!ok && !error) {
        error = failure;
        space.notify_one();
      }
    }
  }

  // Whether each piece of the batch matches the hash it came with, side by
  // side when several are to be checked.
  static void check(const std::vector<Piece>& batch, std::vector<char>& good) {
    good.assign(batch.size(), 1);
    std::vector<std::size_t> checked;
    for (std::size_t k = 0; k < batch.size(); ++k) {
      if (batch[k].expect) checked.push_back(k);
    }
    auto one = [&](std::size_t i) {
      const std::size_t k = checked[i];
      good[k] = matches(view(batch[k]), batch[k].expect) ? 1 : 0;
    };
    if (checked.size() < 2) {
      for (std::size_t i = 0; i < checked.size(); ++i) one(i);
      return;
    }
    kestrin::base::WorkPool::shared().run(checked.size(), kCheckThreads, one);
  }

  void hash_loop() {
    ::pthread_setname_np(::pthread_self(), "sync-hash");
    std::unique_lock lock(mu);
    while (true) {
      hash_work.wait(lock, [&] { return !written.empty() || writer_done; });
      if (written.empty()) return;
      Piece piece = std::move(written.front());
      written.pop_front();
      lock.unlock();
      const ByteView bytes = view(piece);
      if (piece.written) hasher.update(bytes);
      lock.lock();
      queued -= bytes.size();
      // Kept at their size: a receiver sizing one to the next frame's
      // length then does not fill it with zeros first. As many are kept as
      // may wait at once, so that a receiver running ahead of the file does
      // not allocate (and fill) a new buffer for each piece.
      if (spare_bytes + piece.bytes.capacity() <= kWaiting + kSpareSlack) {
        spare_bytes += piece.bytes.capacity();
        spares.push_back(std::move(piece.bytes));
      }
      if (queued + kWake <= kWaiting || written.empty()) space.notify_one();
    }
  }

  static ByteView view(const Piece& piece) { return ByteView(piece.bytes).subspan(piece.from); }

  Result<void> push(Bytes&& bytes, std::size_t from,
                    std::optional<kestrin::base::Hash32> expect = std::nullopt) {
    std::unique_lock lock(mu);
    space.wait(lock, [&] { return queued < kWaiting || error; });
    if (error) return std::unexpected(*error);
    queued += bytes.size() - from;
    pending += bytes.size() - from;
    queue.push_back(Piece{std::move(bytes), from, expect});
    if (pending >= kWake) work.notify_one();
    return {};
  }

  Result<void> push(ByteView bytes, const std::optional<kestrin::base::Hash32>& expect) {
    Bytes copy = take_spare();
    copy.assign(bytes.begin(), bytes.end());
    return push(std::move(copy), 0, expect);
  }

  // The most recently kept spare that holds `need` bytes without growing.
  Bytes take_spare(std::size_t need = 0) {
    std::lock_guard lock(mu);
    for (auto it = spares.rbegin(); it != spares.rend(); ++it) {
      if (it->capacity() < need) continue;
      Bytes out = std::move(*it);
      spares.erase(std::next(it).base());
      spare_bytes -= out.capacity();
      return out;
    }
    return {};
  }

  // Waits until everything given is checked, written and hashed (and a
  // flush under way is done), and ends the threads.
  Result<void> settle() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    work.notify_one();
    if (writer.joinable()) writer.join();
    if (hashing.joinable()) hashing.join();
    {
      std::lock_guard lock(mu);
      flush_stop = true;
    }
    flush_work.notify_one();
    if (flusher.joinable()) flusher.join();
    if (error) return std::unexpected(*error);
    return {};
  }

  int fd;
  kestrin::base::Blake3 hasher;  // kept by the hashing thread
  std::uint64_t unstarted;       // kept by the writer
  std::uint64_t landed;          // as Incoming::landed_, kept by the writer
  std::uint64_t unflushed = 0;   // kept by the writer
  std::mutex mu;
  std::condition_variable work;
  std::condition_variable hash_work;
  std::condition_variable space;
  std::condition_variable flush_work;
  std::deque<Piece> queue;    // to check and write
  std::deque<Piece> written;  // to hash (when written) and give back
  std::vector<Bytes> spares;
  std::size_t spare_bytes = 0;  // their capacity
  std::size_t queued = 0;       // bytes in `queue` and `written`
  std::size_t pending = 0;      // bytes in `queue`
  bool stop = false;
  bool writer_done = false;
  bool flush_wanted = false;
  bool flush_stop = false;
  std::optional<IoError> error;
  std::thread writer;
  std::thread hashing;
  std::thread flusher;
};

Incoming::Incoming() = default;
Incoming::Incoming(Incoming&&) noexcept = default;

Result<void> Incoming::settle() {
  if (!behind_) {
    if (failed_) return std::unexpected(*failed_);
    return {};
  }
  auto r = behind_->settle();
  hasher_ = std::move(behind_->hasher);
  unstarted_ = behind_->unstarted;
  landed_ = behind_->landed;
  behind_.reset();
  if (!r && !failed_) failed_ = r.error();
  if (failed_) return std::unexpected(*failed_);
  return {};
}

Result<Incoming> Incoming::start(const std::filesystem::path& root, std::string_view rel) {
  std::size_t made = 0;
  auto parent = folder::open_parent(root, rel, true, &made);
  if (!parent) return std::unexpected(parent.error());
  Incoming in;
  in.dir_ = std::move(parent->first);
  in.leaf_ = std::move(parent->second);
  in.rel_ = std::string(rel);
  in.made_ = made;
  auto unmade = [&](IoError e) {
    in.remove_made_folders();
    return std::unexpected(std::move(e));
  };
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::array<std::uint8_t, 6> rnd{};
    kestrin::base::random_bytes(rnd);
    std::string name = ".kssync-" + kestrin::base::to_hex(rnd) + ".part";
    // Claimed before it is made, so that no sweep of leftover landing
    // files ever takes it for one.
    auto claim = LandingClaim::take(in.dir_.get(), name);
    if (!claim) continue;
    const int fd = ::openat(in.dir_.get(), name.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      in.fd_ = UniqueFd(fd);
      in.name_ = std::move(name);
      in.claim_ = std::move(*claim);
      return in;
    }
    if (errno != EEXIST) return unmade(IoError::last());
  }
  return unmade(IoError::from_errno(EEXIST));
}

Incoming& Incoming::operator=(Incoming&& other) noexcept {
  if (this != &other) {
    discard();
    dir_ = std::move(other.dir_);
    fd_ = std::move(other.fd_);
    rel_ = std::move(other.rel_);
    leaf_ = std::move(other.leaf_);
    name_ = std::move(other.name_);
    claim_ = std::move(other.claim_);
    made_ = other.made_;
    hasher_ = std::move(other.hasher_);
    written_ = other.written_;
    unstarted_ = other.unstarted_;
    landed_ = other.landed_;
    failed_ = std::move(other.failed_);
    behind_ = std::move(other.behind_);
    sealed_ = other.sealed_;
    notes_ = other.notes_;
  }
  return *this;
}

Incoming::~Incoming() { discard(); }

void Incoming::discard() {
  (void)settle();
  if (dir_.get() >= 0 && !name_.empty()) {
    ::unlinkat(dir_.get(), name_.c_str(), 0);
    remove_made_folders();
  }
  name_.clear();
  claim_.release();
  fd_.reset();
}

void Incoming::remove_made_folders() {
  if (dir_.get() >= 0) folder::remove_made_folders(dir_.get(), rel_, made_);
}

Result<void> Incoming::write(ByteView bytes) { return write_checked(bytes, std::nullopt); }

Result<void> Incoming::write_checked(ByteView bytes,
                                     const std::optional<kestrin::base::Hash32>& expect) {
  if (fd_.get() < 0) return closed();
  if (failed_) return std::unexpected(*failed_);
  written_ += bytes.size();
  if (!behind_ && written_ > kBehindFrom) {
    auto behind = std::make_unique<Behind>(fd_.get(), std::move(hasher_), unstarted_, landed_);
    if (behind->start()) {
      behind_ = std::move(behind);
    } else {
      hasher_ = std::move(behind->hasher);  // no threads: on as before
    }
  }
  if (behind_) return behind_->push(bytes, expect);
  if (!matches(bytes, expect)) {
    failed_ = bad_block();
    return std::unexpected(*failed_);
  }
  hasher_.update(bytes);
  if (auto r = kestrin::base::write_all(fd_.get(), bytes); !r) {
    failed_ = r.error();
    return r;
  }
  landed_ += bytes.size();
  // A large file goes out to the device while it arrives, so that the
  // flush that lands it has little left to wait for.
  unstarted_ += bytes.size();
  if (unstarted_ >= kWriteOutStep) {
    kestrin::base::start_writeback(fd_.get());
    unstarted_ = 0;
  }
  return {};
}

Result<void> Incoming::write(Bytes&& bytes, std::size_t from,
                             std::optional<kestrin::base::Hash32> expect) {
  if (from >= bytes.size()) return expect ? write_checked({}, expect) : Result<void>{};
  if (fd_.get() < 0) return closed();
  const ByteView part = ByteView(bytes).subspan(from);
  // Until the thread behind runs, the bytes are written here (or copied to
  // it as it starts).
  if (!behind_) return write_checked(part, expect);
  if (failed_) return std::unexpected(*failed_);
  written_ += part.size();
  return behind_->push(std::move(bytes), from, expect);
}

Bytes Incoming::spare(std::size_t need) {
  if (behind_) return behind_->take_spare(need);
  return {};
}

Result<Bytes> Incoming::read_back(std::uint64_t at, std::uint32_t n) {
  if (fd_.get() < 0) return closed();
  if (auto r = settle(); !r && at + n > landed_) return std::unexpected(r.error());
  Bytes out(n);
  if (auto r = kestrin::base::pread_exact(fd_.get(), out, at); !r) {
    return std::unexpected(r.error());
  }
  return out;
}

Result<void> Incoming::seal(const folder::Entry& entry) {
  if (fd_.get() < 0) return closed();
  if (auto r = settle(); !r) {
    discard();
    return r;
  }
  if (hasher_.finalize().hex() != entry.h) {
    discard();
    return std::unexpected(
        IoError::custom(IoKind::InvalidData, "received file does not match its hash"));
  }
  if (entry.m >= 1) {
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(entry.m / 1'000'000'000);
    times[1].tv_nsec = static_cast<long>(entry.m % 1'000'000'000);
    ::futimens(fd_.get(), times);
  }
  kestrin::base::start_writeback(fd_.get());
  // Closed here so that a batch of sealed files holds one descriptor each
  // (their folder's); a flush reaches the data through the name.
  fd_.reset();
  sealed_ = true;
  return {};
}

Result<void> Incoming::flush() {
  if (!sealed_ || name_.empty()) return closed();
  UniqueFd fd(::openat(dir_.get(), name_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  auto r = fd ? kestrin::base::sync_fd(fd.get()) : Result<void>(std::unexpected(IoError::last()));
  if (!r) {
    discard();
    return r;
  }
  return {};
}

Result<std::string> Incoming::place(const folder::Entry& entry, std::string_view local_hash,
                                    std::string_view label) {
  if (!sealed_ || name_.empty()) return closed();
  sealed_ = false;
  const std::string there = hash_at(dir_.get(), leaf_);
  if (notes_ != nullptr) notes_->placing(entry, name_);
  auto fail = [&](int code) -> Result<std::string> {
    const IoError e = IoError::from_errno(code);
    if (notes_ != nullptr) notes_->dropped(name_);
    discard();
    return std::unexpected(e);
  };
  auto placed = [&](std::string landed) -> Result<std::string> {
    name_.clear();
    claim_.release();
    made_ = 0;
    return landed;
  };
  if (there == entry.h || (there == local_hash && !local_hash.empty())) {
    // The file there is the one the caller planned to replace, or holds
    // these very bytes already.
    if (::renameat(dir_.get(), name_.c_str(), dir_.get(), leaf_.c_str()) != 0) return fail(errno);
    return placed(rel_);
  }
  if (there.empty() && local_hash.empty()) {
    // Nothing is expected there: whatever appeared meanwhile (a file, a
    // link, a folder) is never replaced.
    if (::renameat2(dir_.get(), name_.c_str(), dir_.get(), leaf_.c_str(), RENAME_NOREPLACE) == 0) {
      return placed(rel_);
    }
    if (errno != EEXIST) return fail(errno);
  }
  // A conflict copy, under the first free name: an earlier copy made in
  // the same minute is kept.
  const auto now = static_cast<std::int64_t>(::time(nullptr));
  for (unsigned n = 1; n <= 1000; ++n) {
    const std::string landed = conflict_name(rel_, label, now, n);
    const std::string target =
        landed.substr(landed.rfind('/') == landed.npos ? 0 : landed.rfind('/') + 1);
    if (::renameat2(dir_.get(), name_.c_str(), dir_.get(), target.c_str(), RENAME_NOREPLACE) == 0) {
      return placed(landed);
    }
    if (errno != EEXIST) return fail(errno);
  }
  return fail(EEXIST);
}

Result<std::string> Incoming::finish(const folder::Entry& entry, std::string_view local_hash,
                                     std::string_view label) {
  if (auto r = seal(entry); !r) return std::unexpected(r.error());
  if (auto r = flush(); !r) return std::unexpected(r.error());
  auto landed = place(entry, local_hash, label);
  if (landed) ::fsync(dir_.get());
  return landed;
}

void LandingBatch::add(Incoming incoming, folder::Entry entry, std::string local_hash,
                       std::size_t tag) {
  bytes_ += entry.s;
  items_.push_back(Item{std::move(incoming), std::move(entry), std::move(local_hash), tag});
}

namespace {

// Whether one syncfs on the file system of `fd` flushes everything written
// to it before the call, data and metadata alike: so on the local file
// systems of the kernel. On others (network and FUSE file systems above
// all) it may do less, and each file and folder is flushed by itself.
bool syncfs_flushes_all(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // xfs
    case 0x9123683EUL:  // btrfs
    case 0xF2F52010UL:  // f2fs
    case 0x01021994UL:  // tmpfs
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<void> LandingBatch::land(std::string_view label, const OnPlaced& landed,
                                const OnFailed& failed) {
  std::vector<Item> items = std::move(items_);
  items_.clear();
  bytes_ = 0;
  if (items.empty()) return {};
  std::optional<IoError> first_failure;
  std::vector<char> bad(items.size(), 0);
  auto fail = [&](std::size_t i, const IoError& e) {
    bad[i] = 1;
    if (failed) {
      failed(items[i].tag, e);
    } else if (!first_failure) {
      first_failure = e;
    }
  };
  // One syncfs stands for the flushes of every file (and then of every
  // folder) when all of them lie on one local file system; else each is
  // flushed by itself.
  bool whole_fs = items.size() > 1 && syncfs_flushes_all(items.front().incoming.dir());
  struct stat first {};
  if (whole_fs && ::fstat(items.front().incoming.dir(), &first) != 0) whole_fs = false;
  for (std::size_t i = 1; whole_fs && i < items.size(); ++i) {
    struct stat st {};
    whole_fs = ::fstat(items[i].incoming.dir(), &st) == 0 && st.st_dev == first.st_dev;
  }
  if (whole_fs) {
    if (::syncfs(items.front().incoming.dir()) != 0) return std::unexpected(IoError::last());
  } else {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (auto r = items[i].incoming.flush(); !r) fail(i, r.error());
    }
  }
  std::vector<std::string> paths(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (bad[i]) continue;
    auto placed = items[i].incoming.place(items[i].entry, items[i].local_hash, label);
    if (placed) {
      paths[i] = std::move(*placed);
    } else {
      fail(i, placed.error());
    }
  }
  if (whole_fs) {
    if (::syncfs(items.front().incoming.dir()) != 0) return std::unexpected(IoError::last());
  } else {
    // Each folder once, through the first file that landed in it.
    std::vector<std::pair<dev_t, ino_t>> folders;
    for (std::size_t i = 0; i < items.size(); ++i) {
      struct stat st {};
      if (bad[i] || ::fstat(items[i].incoming.dir(), &st) != 0) continue;
      const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
      if (std::find(folders.begin(), folders.end(), id) != folders.end()) continue;
      folders.push_back(id);
      ::fsync(items[i].incoming.dir());
    }
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!bad[i] && landed) landed(items[i].tag, paths[i]);
  }
  // A folder made for a file that did not land may have held another's
  // landing file when that file was removed; with all of them gone, such
  // folders are empty and go too.
  for (std::size_t i = items.size(); i > 0; --i) {
    if (bad[i - 1]) items[i - 1].incoming.remove_made_folders();
  }
  if (first_failure) return std::unexpected(*first_failure);
  return {};
}

}  // namespace kestrin_sync::transfer
