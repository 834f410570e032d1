// The upload phase: each file of the work list is reused from an earlier
// upload when it provably did not change, and otherwise cut into 8 MiB
// parts, each wrapped in an envelope and put on the target, while the file
// is watched for changes under the reader.

#include "remote/backup/upload.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>

#include "base/blake3.h"
#include "base/file.h"
#include "base/random.h"
#include "remote/backup/envelope.h"
#include "remote/backup/keys.h"
#include "remote/store/store.h"
#include "remote/store/threads.h"

// g++ 12 sees Asio's coroutine frame allocator and deallocator as a
// mismatched pair once it inlines them into a large coroutine; they match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kestrin_remote::backup {

namespace base = kestrin::base;
namespace fs = std::filesystem;

namespace {

std::string twenty_digits(std::uint64_t n) {
  std::string d = std::to_string(n);
  return std::string(20 - d.size(), '0') + d;
}

struct Task {
  std::string key;  // logical key
  fs::path path;
  std::string remote_key;
  std::optional<Named> earlier;
  std::optional<Named> resume;
  bool snapshot = false;
  // The earlier copy is damaged on the target: the file is stored again,
  // under a versioned name, even when it did not change.
  bool earlier_damaged = false;
  // An object a failed run began for the remote key: the file is stored
  // under its name again.
  std::optional<std::pair<std::string, Written>> unfinished;
  // A kept generation names the plain remote key: it is never written.
  bool plain_taken = false;
};

struct Outcome {
  enum class Kind : std::uint8_t { done, changed, failed } kind = Kind::failed;
  Uploaded record;
  std::string name;
  std::uint64_t sent = 0;
  bool reused = false;
  BackupError error = err::local_io();
};

Outcome done(Uploaded record, std::string name, std::uint64_t sent, bool reused) {
  Outcome o;
  o.kind = Outcome::Kind::done;
  o.record = std::move(record);
  o.name = std::move(name);
  o.sent = sent;
  o.reused = reused;
  return o;
}
Outcome changed(std::uint64_t sent) {
  Outcome o;
  o.kind = Outcome::Kind::changed;
  o.sent = sent;
  return o;
}
Outcome failed(BackupError e) {
  Outcome o;
  o.kind = Outcome::Kind::failed;
  o.error = e;
  return o;
}

bool encrypted_bit(const Uploaded& r) { return (r.flags & kFlagSealed) != 0; }

// Every part of the object is in the listing.
bool parts_listed(const std::set<std::string>& listing, const std::string& name,
                  std::uint32_t parts) {
  for (std::uint32_t n = 0; n < parts; ++n) {
    if (!listing.contains(part_key(name, n))) return false;
  }
  return true;
}

std::string versioned_name(const std::string& remote_key, const BackupKeys& keys) {
  std::array<std::uint8_t, 32> fresh{};
  base::random_bytes(fresh);
  return remote_key + std::string(kVersionMarker) + keys.hash(base::ByteView(fresh));
}

// One part read, checked and sealed.
struct Sealed {
  std::optional<BackupError> error;
  bool changed = false;
  // The target holds this very part already: nothing was sealed.
  bool stored = false;
  std::string hash;
  base::Bytes envelope;
};

// The objects the tasks put parts of, with the hash of each part whose put
// ended well, for the resume file: shared by the tasks and the phase.
class WriteLog {
 public:
  explicit WriteLog(std::map<std::string, Written> carried) : written_(std::move(carried)) {}

  // A put of part n begins: until it ends well, what the target holds
  // there is not known.
  void begin(const std::string& name, std::uint64_t n) {
    std::lock_guard lock(mutex_);
    slot(name, n).clear();
  }
  void done(const std::string& name, std::uint64_t n, const std::string& hash, std::uint8_t flags) {
    std::lock_guard lock(mutex_);
    slot(name, n) = hash;
    if (n == 0) written_[name].flags = flags;
  }
  std::map<std::string, Written> copy() const {
    std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  std::string& slot(const std::string& name, std::uint64_t n) {
    auto& hashes = written_[name].part_hashes;
    if (hashes.size() <= n) hashes.resize(static_cast<std::size_t>(n) + 1);
    return hashes[static_cast<std::size_t>(n)];
  }

  mutable std::mutex mutex_;
  std::map<std::string, Written> written_;
};

// Part-sized buffers the tasks of a phase hand on to each other, so that a
// large file's parts do not each map, fault in and zero fresh memory. A
// buffer is given back only once nothing else holds it (a store abandoned
// at its deadline may still be reading it).
class PartBuffers {
 public:
  // Parts at least this long take a kept buffer; smaller ones their own.
  static constexpr std::uint64_t kFrom = 1 << 20;

  explicit PartBuffers(std::size_t keep) : keep_(keep) {}

  base::Bytes take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return {};
    base::Bytes b = std::move(free_.back());
    free_.pop_back();
    return b;
  }

  void give(std::shared_ptr<base::Bytes> held) {
    if (!held || held.use_count() != 1 || held->capacity() < kFrom) return;
    // Whoever else read the bytes has let go of them.
    std::atomic_thread_fence(std::memory_order_acquire);
    std::lock_guard lock(mutex_);
    if (free_.size() < keep_) free_.push_back(std::move(*held));
  }

 private:
  std::size_t keep_;
  std::mutex mutex_;
  std::vector<base::Bytes> free_;
};

// Runs a call on the pool and resumes the awaiting coroutine on its own
// executor with the result; none when the pool has no thread and none can
// be started. The executor counts the call as outstanding work while it
// runs.
template <class T>
asio::awaitable<std::optional<T>> on_pool(store::CallThreads& pool, std::function<T()> call) {
  return store::on_threads<std::optional<T>>(
      &pool,
      [call = std::move(call)](const std::atomic<bool>&) { return std::optional<T>(call()); },
      std::nullopt);
}

// A buffer's capacity counted in the progress record's gauge for as long
// as the holder lives.
class Held {
 public:
  Held(Progress& p, std::uint64_t n) : p_(p), n_(n) { p_.hold_buffer(n_); }
  ~Held() { p_.release_buffer(n_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  Progress& p_;
  std::uint64_t n_;
};

asio::awaitable<Outcome> upload_one(store::RemoteStore& store, const BackupOptions& options,
                                    Progress& progress, const std::set<std::string>* listing,
                                    std::shared_ptr<store::CallThreads> pool,
                                    std::shared_ptr<PartBuffers> buffers,
                                    std::shared_ptr<WriteLog> log, Task task) {
  // 1. The metadata, without following links.
  struct stat st {};
  std::optional<struct stat> meta;
  std::optional<std::int64_t> mtime;
  if (::lstat(task.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    meta = st;
    mtime = mtime_ns(st);
  }
  const bool encrypt = options.encrypt;
  const auto matches_meta = [&](const Uploaded& r) {
    return meta && mtime && r.mtime_ns == mtime &&
           r.size == static_cast<std::uint64_t>(meta->st_size) && encrypted_bit(r) == encrypt;
  };

  const bool reusable = task.earlier && !task.earlier_damaged;
  // 2. Quick reuse of the earlier record.
  if (reusable && !listing && !task.key.starts_with("index/") &&
      matches_meta(task.earlier->second)) {
    co_return done(task.earlier->second, task.earlier->first, 0, true);
  }
  // 3. Reuse of the resume record.
  if (task.resume && matches_meta(task.resume->second) &&
      (!listing || task.resume->second.parts == 0 ||
       parts_listed(*listing, task.resume->first, task.resume->second.parts))) {
    co_return done(task.resume->second, task.resume->first, 0, true);
  }

  // 4. The fingerprint, except for a write-once file never uploaded.
  std::optional<Fingerprint> fp;
  const bool once = write_once(task.key);
  if (!(once && !task.earlier)) {
    auto f = fingerprint(task.path, options.keys);
    if (!f) co_return failed(f.error());
    if (!*f) co_return changed(0);
    fp = std::move(**f);
  }

  // 5. Reuse of the earlier object when the content is the same.
  if (fp && reusable) {
    const Uploaded& e = task.earlier->second;
    if (e.size == fp->size && e.keyed_hash == fp->keyed_hash && encrypted_bit(e) == encrypt) {
      // Parts missing from a fresh listing: stored again, under a new name.
      if (!listing || parts_listed(*listing, task.earlier->first, e.parts)) {
        Uploaded kept = e;
        kept.mtime_ns = mtime;
        if (!once) {
          auto again = fingerprint(task.path, options.keys);
          if (!again) co_return failed(again.error());
          if (!*again || **again != *fp) co_return changed(0);
        }
        co_return done(std::move(kept), task.earlier->first, 0, true);
      }
    }
  }

  // 6. The name to store under: never an object a catalog may name. An
  // object a failed run began for this key is no such object: its name is
  // taken again, so that nothing it left stays behind unnamed.
  std::string name;
  const Written* unfinished = nullptr;
  if (task.unfinished) {
    name = task.unfinished->first;
    unfinished = &task.unfinished->second;
  } else if (task.earlier || task.plain_taken || (listing && listing->contains(task.remote_key))) {
    name = versioned_name(task.remote_key, options.keys);
  } else {
    name = task.remote_key;
  }

  // 7. Open the file.
  auto fd = base::open_fd(task.path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (!fd) {
    if (fd.error().os_code == ENOENT || fd.error().os_code == ELOOP) co_return changed(0);
    co_return failed(err::local_io());
  }
  std::uint64_t size = 0;
  if (fp) {
    size = fp->size;
  } else if (meta) {
    size = static_cast<std::uint64_t>(meta->st_size);
  } else {
    co_return changed(0);
  }
  if (size > kMaxFileSize) co_return failed(err::too_large());
  const std::uint64_t parts =
      fp ? fp->part_hashes.size() : std::max<std::uint64_t>(1, (size + kPartSize - 1) / kPartSize);

  // 8. The parts.
  base::Blake3 whole = options.keys.hasher();
  std::vector<std::string> hashes;
  std::uint8_t flags = 0;
  std::uint64_t sent = 0;
  std::uint64_t remaining = size;
  for (std::uint64_t n = 0; n < parts; ++n) {
    if (auto c = cancelled(options); !c) co_return failed(c.error());
    const std::uint64_t length = std::min<std::uint64_t>(remaining, kPartSize);
    const Held held(progress, length + kSealedOverhead);
    const std::string pk = part_key(name, static_cast<std::uint32_t>(n));
    // Reading, hashing, compressing and sealing the part run on the pool,
    // so that the tasks in flight use as many cores; the task waits here.
    const std::string* expected = fp ? &fp->part_hashes[static_cast<std::size_t>(n)] : nullptr;
    // The part a failed run put under this name, when the target holds it
    // whole: its bytes are not sent again when they are the same.
    const std::string* stored = nullptr;
    if (unfinished && n < unfinished->part_hashes.size() &&
        !unfinished->part_hashes[static_cast<std::size_t>(n)].empty() &&
        (!listing || listing->contains(pk))) {
      stored = &unfinished->part_hashes[static_cast<std::size_t>(n)];
    }
    // The part is read behind room for the envelope's header, with spare
    // capacity for its tag, so that sealing it moves nothing.
    const bool kept = length >= PartBuffers::kFrom;
    std::optional<Sealed> sealed_part = co_await on_pool<Sealed>(*pool, [&]() -> Sealed {
      Sealed out;
      const std::size_t room = body_offset(options);
      base::Bytes buffer = kept ? buffers->take() : base::Bytes{};
      const std::size_t whole_size = room + static_cast<std::size_t>(length);
      buffer.reserve((kept ? room + static_cast<std::size_t>(kPartSize) : whole_size) + kTagLength);
      // A kept buffer only shrinks here; a new one is zeroed up to the
      // part's length once.
      buffer.resize(whole_size);
      const std::span<std::uint8_t> body(buffer.data() + room, static_cast<std::size_t>(length));
      auto got = base::read_full(fd->get(), body);
      if (!got) {
        out.error = err::local_io();
        return out;
      }
      if (*got != length) {
        out.changed = true;
        return out;
      }
      out.hash = options.keys.hash(base::ByteView(body.data(), body.size()));
      if (expected && out.hash != *expected) {
        out.changed = true;
        return out;
      }
      // A file of one part hashes to its part's hash under the same key:
      // its bytes are hashed once.
      if (parts > 1) whole.update(base::ByteView(body.data(), body.size()));
      if (stored && out.hash == *stored) {
        out.stored = true;
        if (kept) buffers->give(std::make_shared<base::Bytes>(std::move(buffer)));
        return out;
      }
      auto sealed = encode_in_place(buffer, base::as_bytes(pk), options, task.key, &progress);
      if (!sealed) {
        out.error = sealed.error();
        return out;
      }
      out.envelope = std::move(buffer);
      return out;
    });
    if (!sealed_part) co_return failed(err::other(store::kThreadStartFailed));
    Sealed& part = *sealed_part;
    if (part.error) co_return failed(*part.error);
    if (part.changed) co_return changed(sent);
    remaining -= length;
    if (part.stored) {
      if (n == 0) flags = unfinished->flags;
      hashes.push_back(std::move(part.hash));
      continue;
    }
    hashes.push_back(part.hash);
    if (n == 0 && part.envelope.size() > 4) flags = part.envelope[4];
    const std::uint64_t envelope_size = part.envelope.size();
    // Every try of the put reads this one buffer; it goes back to the kept
    // ones once the put is over.
    auto shared = std::make_shared<base::Bytes>(std::move(part.envelope));
    log->begin(name, n);
    auto put = co_await store.put_shared(pk, shared);
    if (kept) buffers->give(std::move(shared));
    if (!put) co_return failed(put.error());
    log->done(name, n, part.hash, flags);
    sent += envelope_size;
    progress.counters().bytes_sent.fetch_add(envelope_size);
  }

  // 9. Nothing more to read.
  std::array<std::uint8_t, 1> extra{};
  auto more = base::read_full(fd->get(), extra);
  if (!more) co_return failed(err::local_io());
  if (*more != 0) co_return changed(sent);

  // 10. The whole file once more.
  std::string keyed_hash = parts > 1 ? whole.finalize().hex() : hashes.front();
  if (fp) {
    if (keyed_hash != fp->keyed_hash) co_return changed(sent);
    auto again = fingerprint(task.path, options.keys);
    if (!again) co_return failed(again.error());
    if (!*again || **again != *fp) co_return changed(sent);
  } else {
    struct stat after {};
    if (::lstat(task.path.c_str(), &after) != 0 || !S_ISREG(after.st_mode) ||
        static_cast<std::uint64_t>(after.st_size) != size || mtime_ns(after) != mtime) {
      co_return changed(sent);
    }
  }

  // 11. The record.
  Uploaded record;
  record.size = size;
  record.keyed_hash = std::move(keyed_hash);
  record.flags = flags;
  record.parts = static_cast<std::uint32_t>(parts);
  if (parts > 1) record.part_hashes = std::move(hashes);
  record.mtime_ns = mtime;
  co_return done(std::move(record), std::move(name), sent, false);
}

std::uint64_t steady_secs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

Result<void> save_resume(const fs::path& path, const Partial& resume) {
  auto text = serialize(resume);
  if (!text) return fail(text.error());
  return atomic_write(path, base::as_bytes(*text));
}

}  // namespace

std::string remote_key_of(const std::string& root, const std::string& key,
                          std::uint64_t generation) {
  if (key.starts_with("index/")) return root + "/index/" + twenty_digits(generation) + ".sqlite";
  return root + "/" + key;
}

std::map<std::string, Named> earlier_index(const State& previous) {
  std::map<std::string, Named> out;
  for (const auto& [name, record] : previous.uploaded) {
    out.insert_or_assign(std::string(logical_path(name)), Named{name, record});
  }
  return out;
}

asio::awaitable<Result<UploadResult>> upload_phase(store::RemoteStore& store,
                                                   const BackupOptions& options, Progress& progress,
                                                   UploadInput in) {
  auto ex = co_await asio::this_coro::executor;
  const auto clock = in.clock ? in.clock : &steady_secs;
  const std::string index_prefix = in.root + "/index/";

  UploadResult out;
  out.resume.target_id = options.target_id;
  out.resume.base_generation = in.previous.last_generation;
  out.resume.encrypt = options.encrypt;
  std::uint64_t timer_start = clock();

  const std::map<std::string, Named> earlier = earlier_index(in.previous);
  // What a failed run began, by remote key; never a name the state knows.
  std::map<std::string, std::pair<std::string, Written>> unfinished;
  if (in.unfinished != nullptr) {
    for (const auto& [name, w] : *in.unfinished) {
      if (in.previous.uploaded.contains(name) || in.previous.seen.contains(name)) continue;
      unfinished.try_emplace(std::string(logical_path(name)), name, w);
    }
  }
  auto log = std::make_shared<WriteLog>(in.loaded.written);
  const auto save_now = [&]() -> Result<void> {
    out.resume.written = log->copy();
    return save_resume(in.resume_path, out.resume);
  };
  std::optional<Named> earlier_snapshot;
  for (const auto& [name, record] : in.previous.uploaded) {
    if (name.starts_with(index_prefix)) {
      earlier_snapshot = Named{name, record};
      break;
    }
  }

  // The run sleeps on this timer while its tasks work; a task's completion
  // handler (on this executor) queues its outcome and wakes it.
  struct Shared {
    explicit Shared(const asio::any_io_executor& e) : wake(e) {}
    asio::steady_timer wake;
  };
  auto shared = std::make_shared<Shared>(ex);

  const unsigned limit =
      options.concurrency == 0 ? 1u : std::min<unsigned>(options.concurrency, kMaxInFlight);
  // The threads the tasks read, hash and seal their parts on; shared with
  // the tasks, which all end before the phase does.
  auto pool = std::make_shared<store::CallThreads>("kestrin-upload", limit);
  // One part buffer for each task in flight.
  auto buffers = std::make_shared<PartBuffers>(limit);
  std::size_t next = 0;
  unsigned in_flight = 0;
  std::optional<BackupError> failure;

  // Each finished task carries back its earlier record.
  struct Finished {
    bool snapshot;
    std::optional<Named> earlier;
    Outcome outcome;
    std::uint64_t number = 0;
  };
  auto results = std::make_shared<std::deque<Finished>>();
  // The tasks in flight by number: once the phase failed, the others are
  // cancelled, so that they end at once instead of each waiting out its own
  // deadlines and retries on a target that stopped answering.
  auto running = std::make_shared<std::map<std::uint64_t, asio::cancellation_signal>>();
  std::uint64_t started = 0;
  bool stopped_others = false;

  while (true) {
    while (!failure && in_flight < limit && next < in.work.size()) {
      const ScanEntry& item = in.work[next++];
      Task task;
      task.key = item.key;
      task.path = item.path;
      task.snapshot = item.key.starts_with("index/");
      task.remote_key = remote_key_of(in.root, item.key, in.generation);
      if (task.snapshot) {
        task.earlier = earlier_snapshot;
      } else if (auto it = earlier.find(task.remote_key); it != earlier.end()) {
        task.earlier = it->second;
      }
      if (auto it = in.loaded.records.find(task.remote_key); it != in.loaded.records.end()) {
        task.resume = it->second;
      }
      if (in.damaged != nullptr) {
        task.earlier_damaged = task.earlier && in.damaged->contains(task.earlier->first);
        if (task.resume && in.damaged->contains(task.resume->first)) task.resume.reset();
      }
      if (auto it = unfinished.find(task.remote_key); it != unfinished.end()) {
        task.unfinished = it->second;
      }
      task.plain_taken = in.previous.seen.contains(task.remote_key);
      const bool snapshot = task.snapshot;
      std::optional<Named> task_earlier = task.earlier;
      ++in_flight;
      const std::uint64_t number = started++;
      asio::co_spawn(
          ex, upload_one(store, options, progress, in.listing, pool, buffers, log, std::move(task)),
          asio::bind_cancellation_slot((*running)[number].slot(), [shared, results, number,
                                                                   snapshot,
                                                                   task_earlier =
                                                                       std::move(task_earlier)](
                                                                      std::exception_ptr e,
                                                                      Outcome o) mutable {
            if (e) o = failed(err::local_io());
            results->push_back(Finished{snapshot, std::move(task_earlier), std::move(o), number});
            shared->wake.cancel();
          }));
    }
    if (failure && !stopped_others) {
      stopped_others = true;
      for (auto& [number, signal] : *running) signal.emit(asio::cancellation_type::terminal);
    }
    if (in_flight == 0) break;
    if (results->empty()) {
      shared->wake.expires_at(asio::steady_timer::time_point::max());
      std::error_code ec;
      co_await shared->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    Finished f = std::move(results->front());
    results->pop_front();
    --in_flight;
    // Its signal goes once the task has ended and its handler returned.
    running->erase(f.number);
    if (failure) continue;  // the rest only drain
    Outcome& o = f.outcome;
    switch (o.kind) {
      case Outcome::Kind::done: {
        out.bytes_sent += o.sent;
        if (o.reused) {
          ++out.reused_files;
        } else {
          ++out.uploaded_files;
        }
        progress.counters().files_done.fetch_add(1);
        progress.counters().bytes_done.fetch_add(o.record.size);
        if (!o.name.starts_with(index_prefix) && !in.previous.uploaded.contains(o.name)) {
          out.resume.records.insert_or_assign(std::string(logical_path(o.name)),
                                              Named{o.name, o.record});
          if (clock() - timer_start >= kResumeEverySecs) {
            if (auto r = save_now(); !r) {
              failure = r.error();
              break;
            }
            timer_start = clock();
          }
        }
        out.uploaded.insert_or_assign(std::move(o.name), std::move(o.record));
        break;
      }
      case Outcome::Kind::changed:
        out.bytes_sent += o.sent;
        if (f.snapshot) {
          failure = err::other("snapshot_changing");
          break;
        }
        if (f.earlier) {
          out.uploaded.insert_or_assign(f.earlier->first, f.earlier->second);
          ++out.kept_earlier;
        } else {
          ++out.left_out;
        }
        break;
      case Outcome::Kind::failed:
        // Saved at once, and again once the tasks in flight ended.
        (void)save_now();
        failure = o.error;
        break;
    }
  }
  // Tasks still running when the phase failed have all ended by now: none
  // outlives the phase, so nothing they borrow is dropped under them, and
  // the resume file names every part they put (a failure to write it is
  // not reported over the run's own).
  out.resume.written = log->copy();
  if (failure) {
    if (!out.resume.records.empty() || !out.resume.written.empty()) (void)save_now();
    co_return fail(*failure);
  }
  if (!out.resume.records.empty() || !out.resume.written.empty()) {
    if (auto r = save_now(); !r) co_return fail(r.error());
  }
  bool has_snapshot = false;
  for (const auto& [name, record] : out.uploaded) {
    if (name.starts_with(index_prefix)) {
      has_snapshot = true;
      break;
    }
  }
  if (!has_snapshot) co_return fail(err::other("snapshot_changing"));
  co_return out;
}

}  // namespace kestrin_remote::backup
