#include "sync/groups/apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "base/blake3.h"
#include "base/file.h"
#include "base/json_record.h"
#include "base/random.h"
#include "sync/groups/deleted.h"
#include "sync/groups/paths.h"
#include "sync/transfer/incoming.h"

namespace kestrin_sync::groups::apply {

namespace json = kestrin::json;
namespace base = kestrin::base;

constexpr auto MemberRun::json_fields() {
  using json::field;
  return json::Fields{
      field("id", &MemberRun::id),
      field("actions", &MemberRun::actions),
      field("received", &MemberRun::received),
      field("received_bytes", &MemberRun::received_bytes),
      field("to_deleted", &MemberRun::to_deleted),
      field("failed", &MemberRun::failed),
      field("skipped", &MemberRun::skipped),
      field("stopped", &MemberRun::stopped).defaulted(),
      field("swept", &MemberRun::swept),
  };
}

constexpr auto Failure::json_fields() {
  using json::field;
  return json::Fields{
      field("member", &Failure::member),
      field("p", &Failure::p),
      field("reason", &Failure::reason),
  };
}

constexpr auto RunReport::json_fields() {
  using json::field;
  return json::Fields{
      field("group", &RunReport::group),           field("run", &RunReport::run),
      field("members", &RunReport::members),       field("failures", &RunReport::failures),
      field("read_bytes", &RunReport::read_bytes), field("online_bytes", &RunReport::online_bytes),
      field("stopped", &RunReport::stopped),
  };
}

std::string RunReport::to_json_text() const { return json::to_json(*this); }

json::Value RunReport::to_json_value() const {
  auto tree = json::parse(to_json_text(), 16);
  return tree ? std::move(*tree) : json::Value();
}

std::expected<RunReport, std::string> RunReport::from_json_value(const json::Value& v) {
  RunReport r;
  if (auto ok = json::read_value(v, r); !ok) return std::unexpected(ok.error().message());
  return r;
}

std::string reason(const Error& e) {
  if (e.os_code == ENAMETOOLONG) return "the name is not allowed there";
  if (e.os_code == ELOOP) return std::string(kThroughLink);
  switch (e.kind) {
    case base::IoKind::NotFound:
      return "the file or folder is gone";
    case base::IoKind::PermissionDenied:
      return "access denied";
    case base::IoKind::StorageFull:
      return "the disk is full";
    default:
      return e.text;
  }
}

namespace {

// Whether the entry `name` of the open folder `dir` is still what the scan
// saw (row), or still nothing (no row); a final link is not followed.
Result<bool> same_meta_at(int dir, const std::string& name, const std::optional<db::Seen>& row) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int code = errno;
    if (code == ENOENT) return !row.has_value();
    return std::unexpected(Error::from_errno(code));
  }
  if (!row) return false;
  return S_ISREG(st.st_mode) && st.st_size == row->s && paths::mtime_ns(st) == row->m;
}

// A path below a member folder as it stands now: its folder, reached from
// the member's folder without following a link (none when a folder on the
// way is gone), its name there, and whether the entry is still what the scan
// saw. A link on the way is an error (ELOOP), never a way through.
struct Look {
  std::optional<base::UniqueFd> dir;
  std::string name;
  bool same = false;
};

Result<Look> look(const std::string& root, std::string_view rel,
                  const std::optional<db::Seen>& row) {
  auto at = paths::open_parent(root, rel, false);
  if (!at) {
    if (at.error().os_code == ENOENT) return Look{std::nullopt, {}, !row.has_value()};
    return std::unexpected(at.error());
  }
  auto same = same_meta_at(at->first.get(), at->second, row);
  if (!same) return std::unexpected(same.error());
  return Look{std::move(at->first), std::move(at->second), *same};
}

}  // namespace

Result<bool> same_meta(const std::string& root, std::string_view rel,
                       const std::optional<db::Seen>& row) {
  auto l = look(root, rel, row);
  if (!l) return std::unexpected(l.error());
  return l->same;
}

namespace {

// A temporary file in an open folder, removed when dropped unless released.
// Its name is claimed as a landing file's while it is there, so that the
// sync service's sweep of leftover landing files passes it by when the
// folder is also shared.
class TempGuard {
 public:
  TempGuard(base::UniqueFd dir, std::string name, transfer::LandingClaim claim)
      : dir_(std::move(dir)), name_(std::move(name)), claim_(std::move(claim)) {}
  TempGuard(TempGuard&& o) noexcept
      : dir_(std::move(o.dir_)), name_(std::exchange(o.name_, {})), claim_(std::move(o.claim_)) {}
  TempGuard& operator=(TempGuard&& o) noexcept {
    if (this != &o) {
      drop();
      dir_ = std::move(o.dir_);
      name_ = std::exchange(o.name_, {});
      claim_ = std::move(o.claim_);
    }
    return *this;
  }
  ~TempGuard() { drop(); }
  int dir() const { return dir_.get(); }
  const std::string& name() const { return name_; }
  void release() {
    name_.clear();
    claim_.release();
  }

 private:
  void drop() {
    if (!name_.empty()) ::unlinkat(dir_.get(), name_.c_str(), 0);
    claim_.release();
  }

  base::UniqueFd dir_;
  std::string name_;
  transfer::LandingClaim claim_;
};

// Whether two open folders are the same folder.
bool same_folder(int a, int b) {
  struct stat x {};
  struct stat y {};
  return ::fstat(a, &x) == 0 && ::fstat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

struct Outcome {
  enum class Kind : std::uint8_t { Done, Skipped, Failed, Full };
  Kind kind = Kind::Done;
  std::optional<db::Known> known;
  std::string reason;

  static Outcome done(std::optional<db::Known> k) { return {Kind::Done, std::move(k), {}}; }
  static Outcome skipped() { return {Kind::Skipped, {}, {}}; }
  static Outcome failed(std::string r) { return {Kind::Failed, {}, std::move(r)}; }
  static Outcome full() { return {Kind::Full, {}, {}}; }
};

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The bytes one copy read, added to the meter when the copy is used.
struct ReadCount {
  std::uint64_t read = 0;
  std::uint64_t online = 0;
};

// One attempt at a copy of the source into a temporary file beside the
// target: its hash, or the outcome that ends the receive.
struct Copy {
  std::optional<TempGuard> temp;
  std::string hash;
};
using Made = std::expected<Copy, Outcome>;

// Copies made ahead of the run on a few worker threads. Reading, hashing,
// writing and syncing one file needs nothing of the others, and syncs waited
// for side by side cost far less than one after another. The run still takes
// the copies one by one in plan order and does every other step itself, so a
// copy made ahead is only a head start on the copy it would have made: one
// that did not succeed is made again in its turn.
class Ahead {
 public:
  struct Job {
    std::size_t work = 0;
    std::size_t action = 0;
    std::size_t member = 0;
    std::uint64_t size = 0;
  };
  using Maker = std::function<Made(const Job&, ReadCount&, const std::atomic<bool>& cancel)>;

  // At most this many copies ahead of the run, holding at most this many
  // bytes in temporary files (always at least one copy).
  static constexpr std::size_t kWindow = 64;
  static constexpr std::uint64_t kWindowBytes = std::uint64_t{256} << 20;
  static constexpr std::size_t kThreads = 8;

  Ahead(std::vector<Job> jobs, std::size_t members, const std::atomic<bool>& stop, Maker make)
      : jobs_(std::move(jobs)),
        slots_(jobs_.size()),
        held_(members, false),
        stop_(stop),
        make_(std::move(make)) {
    const std::size_t n = std::min(kThreads, jobs_.size());
    threads_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      try {
        threads_.emplace_back([this] {
          pthread_setname_np(pthread_self(), "group-copy");
          work();
        });
      } catch (const std::system_error&) {
        break;  // fewer copies ahead: the run makes the others itself
      }
    }
  }
  Ahead(const Ahead&) = delete;
  Ahead& operator=(const Ahead&) = delete;

  // Copies not taken are removed with their slots; those under way are cut short.
  ~Ahead() {
    {
      std::lock_guard lk(mu_);
      closing_ = true;
      cancel_.store(true);
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  const std::vector<Job>& jobs() const { return jobs_; }

  // No further copies for the member (it is stopped for the rest of the
  // run); those it has made already are removed.
  void hold(std::size_t member) {
    std::lock_guard lk(mu_);
    held_[member] = true;
    for (std::size_t k = taken_; k < slots_.size(); ++k) {
      if (jobs_[k].member != member || slots_[k].state != State::Done) continue;
      slots_[k].made.reset();
      slots_[k].state = State::Taken;
      pending_ -= jobs_[k].size;
    }
    wake_.notify_all();
  }

  // A job the run passes over: its copy, if any, is removed.
  void drop(std::size_t k) { (void)take(k); }

  // The copy made ahead for job k, waited for when under way; none when the
  // caller is to make it itself.
  std::optional<std::pair<Made, ReadCount>> take(std::size_t k) {
    std::unique_lock lk(mu_);
    taken_ = std::max(taken_, k + 1);
    wake_.notify_all();
    Slot& s = slots_[k];
    if (s.state == State::Waiting) {
      s.state = State::Taken;
      return std::nullopt;
    }
    made_.wait(lk, [&] { return s.state != State::Running; });
    if (s.state != State::Done) return std::nullopt;
    s.state = State::Taken;
    pending_ -= jobs_[k].size;
    std::pair<Made, ReadCount> out{std::move(*s.made), s.count};
    s.made.reset();
    return out;
  }

 private:
  enum class State : std::uint8_t { Waiting, Running, Done, Taken };
  struct Slot {
    State state = State::Waiting;
    std::optional<Made> made;
    ReadCount count;
  };

  // The next job a worker may start, if any; jobs passed over are marked.
  std::optional<std::size_t> next_job() {
    while (next_ < jobs_.size() &&
           (slots_[next_].state != State::Waiting || held_[jobs_[next_].member])) {
      if (slots_[next_].state == State::Waiting) slots_[next_].state = State::Taken;
      ++next_;
    }
    if (next_ >= jobs_.size() || next_ >= taken_ + kWindow) return std::nullopt;
    const std::uint64_t size = jobs_[next_].size;
    if (pending_ > 0 && pending_ + size > kWindowBytes) return std::nullopt;
    pending_ += size;
    slots_[next_].state = State::Running;
    return next_++;
  }

  void work() {
    std::unique_lock lk(mu_);
    for (;;) {
      std::optional<std::size_t> k;
      wake_.wait(lk, [&] {
        if (closing_ || stop_.load()) return true;
        k = next_job();
        return k.has_value();
      });
      if (!k) return;
      lk.unlock();
      ReadCount count;
      Made m = make_(jobs_[*k], count, cancel_);
      lk.lock();
      Slot& s = slots_[*k];
      s.made.emplace(std::move(m));
      s.count = count;
      s.state = State::Done;
      made_.notify_all();
    }
  }

  std::vector<Job> jobs_;
  std::vector<Slot> slots_;
  std::vector<bool> held_;
  const std::atomic<bool>& stop_;
  Maker make_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable made_;
  std::size_t next_ = 0;
  std::size_t taken_ = 0;
  std::uint64_t pending_ = 0;
  bool closing_ = false;
  std::atomic<bool> cancel_{false};
  std::vector<std::thread> threads_;
};

// Paths whose rows a run commits together.
constexpr std::size_t kBatchPaths = 1000;

class Runner {
 public:
  Runner(db::Db& db, const Group& group, Meter& meter, std::int64_t now, const FaultHook& hook)
      : db_(db), group_(group), meter_(meter), now_(now), hook_(hook) {}

  Result<RunReport> go(const plan::Analysis& analysis) {
    report_.group = group_.id;
    report_.run = deleted::stamp(now_);
    for (const auto& m : group_.members) {
      MemberRun mr;
      mr.id = m.id;
      report_.members.push_back(std::move(mr));
    }
    const std::uint64_t read0 = meter_.read_bytes.load();
    const std::uint64_t online0 = meter_.online_bytes.load();

    // A member whose folder is gone (a disk unmounted since the analysis) is
    // held: nothing is written where its folder was, so no ghost folder can
    // make the next analysis plan removals everywhere.
    for (std::size_t i = 0; i < group_.members.size(); ++i) {
      if (group_.members[i].enabled && !is_folder(group_.members[i].path)) hold_missing(i, "");
    }

    // With a fault hook every step happens in plan order, as the hook expects.
    if (!hook_) start_copies(analysis);
    std::size_t next_job = 0;

    // The rows of many paths are written in one transaction instead of one
    // each; a batch is committed only once the folders its files were
    // renamed into or out of are synced, so no row gets ahead of the file it
    // records. A run ended by a database error drops the open batch: its
    // paths are found again, as they are now, by the next analysis.
    struct Open {
      db::Db& db;
      ~Open() { db.rollback(); }
    } open{db_};
    if (auto r = db_.begin(); !r) return std::unexpected(r.error());
    std::size_t batched = 0;

    for (std::size_t wi = 0; wi < analysis.work.size(); ++wi) {
      const auto& w = analysis.work[wi];
      if (batched++ == kBatchPaths) {
        batched = 1;
        sync_folders();
        if (auto r = db_.commit(); !r) return std::unexpected(r.error());
        if (auto r = db_.begin(); !r) return std::unexpected(r.error());
      }
      if (meter_.stop.load()) {
        report_.stopped = true;
        break;
      }
      std::optional<db::Known> target = w.target;
      bool may_settle = true;
      for (std::size_t ai = 0; ai < w.actions.size(); ++ai) {
        const auto& a = w.actions[ai];
        std::optional<std::size_t> job;
        if (ahead_ && next_job < ahead_->jobs().size() && ahead_->jobs()[next_job].work == wi &&
            ahead_->jobs()[next_job].action == ai) {
          job = next_job++;
        }
        MemberRun& mr = report_.members[a.member];
        if (mr.stopped) {
          if (job) ahead_->drop(*job);
          may_settle = false;
          continue;
        }
        Outcome o =
            a.kind == plan::Action::Kind::Remove ? remove(a, w.p) : receive(a, w.p, target, job);
        meter_.done.fetch_add(1);
        switch (o.kind) {
          case Outcome::Kind::Done:
            if (auto r = db_.set_base(group_.members[a.member].id, w.p, o.known); !r) {
              return std::unexpected(r.error());
            }
            if (a.kind == plan::Action::Kind::Receive) mr.received += 1;
            break;
          case Outcome::Kind::Skipped:
            mr.skipped += 1;
            may_settle = false;
            break;
          case Outcome::Kind::Failed:
            if (o.reason == kFolderMissing) {
              mr.failed += 1;
              hold_missing(a.member, w.p);
              may_settle = false;
              break;
            }
            mr.failed += 1;
            fail(a.member, w.p, std::move(o.reason));
            break;
          case Outcome::Kind::Full:
            mr.failed += 1;
            mr.stopped = std::string(kDiskFull);
            break;
        }
        mr.actions += 1;
        if (mr.actions >= 20 && !mr.stopped && mr.failed * 100 > mr.actions * 10) {
          mr.stopped = std::string(kTooManyFailures);
        }
        if (mr.stopped && ahead_) ahead_->hold(a.member);
      }
      if (!may_settle) continue;
      for (const auto& [i, row] : w.settle) {
        std::optional<db::Known> k = row;
        if (k && !k->h && target && target->h) k->h = target->h;
        if (auto r = db_.set_base(group_.members[i].id, w.p, k); !r) {
          return std::unexpected(r.error());
        }
      }
      if (auto r = db_.set_agreed(w.p, target); !r) return std::unexpected(r.error());
    }

    ahead_.reset();
    sync_folders();
    if (auto r = db_.commit(); !r) return std::unexpected(r.error());

    if (auto r = db_.commit_settle(); !r) return std::unexpected(r.error());
    if (auto r = db_.tidy(); !r) return std::unexpected(r.error());

    for (const auto& [i, rel] : removed_) remove_empty_folders(group_.members[i].path, rel);
    for (std::size_t i = 0; i < group_.members.size(); ++i) {
      const Member& m = group_.members[i];
      if (m.enabled) report_.members[i].swept = deleted::sweep(m.path, m.keep_deleted_days, now_);
    }
    report_.read_bytes = meter_.read_bytes.load() - read0;
    report_.online_bytes = meter_.online_bytes.load() - online0;
    return std::move(report_);
  }

 private:
  std::optional<Error> fault(Step s, const std::string& path) const {
    if (!hook_) return std::nullopt;
    return hook_(s, path);
  }

  void fail(std::size_t member, const std::string& p, std::string why) {
    if (report_.failures.size() < 1000) {
      report_.failures.push_back(Failure{group_.members[member].id, p, std::move(why)});
    }
  }

  void hold_missing(std::size_t member, const std::string& p) {
    MemberRun& mr = report_.members[member];
    if (mr.stopped) return;
    mr.stopped = std::string(kFolderMissing);
    fail(member, p, std::string(kFolderMissing) + ": " + group_.members[member].path);
  }

  // The receives of the plan, copied ahead on worker threads.
  void start_copies(const plan::Analysis& analysis) {
    std::vector<Ahead::Job> jobs;
    for (std::size_t wi = 0; wi < analysis.work.size(); ++wi) {
      const auto& actions = analysis.work[wi].actions;
      for (std::size_t ai = 0; ai < actions.size(); ++ai) {
        const plan::Action& a = actions[ai];
        if (a.kind != plan::Action::Kind::Receive || report_.members[a.member].stopped) continue;
        if (a.from_row.cloud && group_.never_download_online_only) continue;
        jobs.push_back({wi, ai, a.member,
                        static_cast<std::uint64_t>(std::max<std::int64_t>(a.from_row.s, 0))});
      }
    }
    if (jobs.size() < 2) return;
    ahead_ = std::make_unique<Ahead>(
        std::move(jobs), group_.members.size(), meter_.stop,
        [this, &analysis](const Ahead::Job& j, ReadCount& count, const std::atomic<bool>& cancel) {
          const auto& w = analysis.work[j.work];
          const plan::Action& a = w.actions[j.action];
          return attempt(a, w.p, count, &cancel);
        });
  }

  // A folder below the member's folder (empty: the folder itself) that an
  // entry was renamed into or out of.
  void touch(std::size_t member, std::string_view rel) { touched_.emplace(member, rel); }

  // The folder below the member's folder that the old copy of `p` goes to.
  std::string aside_folder(std::string_view p) const {
    std::string out = ".sync_deleted/" + report_.run;
    if (const auto parent = paths::parent_of(p); !parent.empty()) {
      out += '/';
      out += parent;
    }
    return out;
  }

  // Every folder an entry was renamed into or out of, synced once, side by
  // side: the renames are then as lasting as the copies synced before them.
  // A folder that is gone has nothing left to keep.
  void sync_folders() {
    const std::vector<std::pair<std::size_t, std::string>> all(touched_.begin(), touched_.end());
    touched_.clear();
    std::vector<std::optional<Error>> errors(all.size());
    std::atomic<std::size_t> next{0};
    const auto body = [&] {
      for (std::size_t k; (k = next.fetch_add(1)) < all.size();) {
        auto dir = paths::open_folder(group_.members[all[k].first].path, all[k].second, false);
        if (!dir) {
          if (dir.error().os_code != ENOENT) errors[k] = dir.error();
        } else if (auto r = base::sync_fd(dir->get()); !r) {
          errors[k] = r.error();
        }
      }
    };
    std::vector<std::thread> threads;
    const std::size_t n = std::min<std::size_t>(Ahead::kThreads, all.size() / 4);
    for (std::size_t i = 0; i < n; ++i) {
      try {
        threads.emplace_back([&] {
          pthread_setname_np(pthread_self(), "group-syncdir");
          body();
        });
      } catch (const std::system_error&) {
        break;  // fewer helpers: this thread syncs the rest
      }
    }
    body();
    for (auto& t : threads) t.join();
    for (std::size_t k = 0; k < all.size(); ++k) {
      if (errors[k]) {
        fail(all[k].first, all[k].second, "could not sync the folder: " + reason(*errors[k]));
      }
    }
  }

  Outcome remove(const plan::Action& a, const std::string& p) {
    const Member& m = group_.members[a.member];
    auto here = look(m.path, p, a.row);
    if (!here) return Outcome::failed(reason(here.error()));
    if (!here->same) return Outcome::skipped();
    Result<deleted::Moved> moved = std::unexpected(other(""));
    if (auto e = fault(Step::MoveAside, paths::full(m.path, p))) {
      moved = std::unexpected(*e);
    } else {
      moved = deleted::move_aside(m.path, p, report_.run);
    }
    if (!moved) {
      if (moved.error().kind == base::IoKind::StorageFull) return Outcome::full();
      return Outcome::failed(reason(moved.error()));
    }
    report_.members[a.member].to_deleted += 1;
    removed_.emplace_back(a.member, p);
    touch(a.member, paths::parent_of(p));
    touch(a.member, aside_folder(p));
    return Outcome::done(std::nullopt);
  }

  // A copy of the source into a temporary file beside the target, synced.
  // `cancel` cuts a copy made ahead short.
  Made attempt(const plan::Action& a, const std::string& p, ReadCount& count,
               const std::atomic<bool>* cancel = nullptr) const {
    const Member& from = group_.members[a.from];
    const Member& to = group_.members[a.member];
    auto src = look(from.path, p, a.from_row);
    if (!src) return std::unexpected(Outcome::failed(reason(src.error())));
    if (!src->same) return std::unexpected(Outcome::skipped());
    auto ok = same_meta(to.path, p, a.row);
    if (!ok) return std::unexpected(Outcome::failed(reason(ok.error())));
    if (!*ok) return std::unexpected(Outcome::skipped());

    const auto step_error = [](const Error& e) {
      return e.kind == base::IoKind::StorageFull ? Outcome::full() : Outcome::failed(reason(e));
    };
    // The target's folders, below the member's folder only: a member folder
    // that is gone is never made again, and no folder is made through a link.
    if (!is_folder(to.path)) return std::unexpected(Outcome::failed(std::string(kFolderMissing)));
    const std::string_view parent = paths::parent_of(p);
    const std::string folder = paths::full(to.path, parent);
    if (auto e = fault(Step::MakeFolders, folder)) return std::unexpected(step_error(*e));
    auto made = paths::open_folder(to.path, parent, true);
    if (!made) return std::unexpected(step_error(made.error()));

    std::array<std::uint8_t, 6> rnd{};
    base::random_bytes(rnd);
    const std::string temp = ".kssync-" + base::to_hex(rnd) + ".part";
    const std::string temp_path = paths::full(folder, temp);
    if (auto e = fault(Step::CreateTemp, temp_path)) return std::unexpected(step_error(*e));
    auto claim = transfer::LandingClaim::take(made->get(), temp);
    if (!claim) return std::unexpected(step_error(Error::from_errno(EEXIST)));
    base::UniqueFd out(::openat(made->get(), temp.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out) return std::unexpected(step_error(Error::last()));
    Copy copy;
    copy.temp.emplace(std::move(*made), temp, std::move(*claim));
    if (auto e = fault(Step::OpenSource, paths::full(from.path, p))) {
      return std::unexpected(step_error(*e));
    }
    auto in = paths::open_regular_at(src->dir->get(), src->name);
    if (!in) return std::unexpected(step_error(in.error()));

    const std::size_t size = static_cast<std::size_t>(
        std::clamp<std::int64_t>(a.from_row.s, 4096, std::int64_t{4194304}));
    std::vector<std::uint8_t> buf(size);
    base::Blake3 hasher;
    for (;;) {
      if (auto e = fault(Step::Read, paths::full(from.path, p))) {
        return std::unexpected(step_error(*e));
      }
      const ssize_t n = ::read(in->get(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(step_error(Error::last()));
      }
      count.read += static_cast<std::uint64_t>(n);
      if (a.from_row.cloud) count.online += static_cast<std::uint64_t>(n);
      if (n == 0) break;
      if (cancel && cancel->load()) return std::unexpected(Outcome::skipped());
      const base::ByteView piece(buf.data(), static_cast<std::size_t>(n));
      hasher.update(piece);
      if (auto e = fault(Step::Write, temp_path)) return std::unexpected(step_error(*e));
      if (auto w = base::write_all(out.get(), piece); !w) {
        return std::unexpected(step_error(w.error()));
      }
    }
    if (auto e = fault(Step::Sync, temp_path)) return std::unexpected(step_error(*e));
    if (auto s = base::sync_fd(out.get()); !s) return std::unexpected(step_error(s.error()));
    if (a.from_row.m > 0) {
      if (auto e = fault(Step::SetTime, temp_path)) return std::unexpected(step_error(*e));
      struct timespec t[2];
      t[0].tv_sec = 0;
      t[0].tv_nsec = UTIME_OMIT;
      t[1].tv_sec = a.from_row.m / 1000000000;
      t[1].tv_nsec = a.from_row.m % 1000000000;
      if (::futimens(out.get(), t) != 0) return std::unexpected(step_error(Error::last()));
    }
    copy.hash = hasher.finalize().hex();
    return copy;
  }

  void count(const ReadCount& c) {
    meter_.read_bytes.fetch_add(c.read);
    meter_.online_bytes.fetch_add(c.online);
  }

  Outcome receive(const plan::Action& a, const std::string& p, std::optional<db::Known>& target,
                  std::optional<std::size_t> job) {
    if (a.from_row.cloud && group_.never_download_online_only) {
      return Outcome::failed("online-only file; downloading online-only files is turned off");
    }
    const Member& from = group_.members[a.from];
    const Member& to = group_.members[a.member];

    std::optional<Copy> copy;
    for (int round = 0; round < 2; ++round) {
      std::optional<Made> early;
      if (round == 0 && job && ahead_) {
        if (auto got = ahead_->take(*job)) {
          // Only a copy that succeeded is used; the checks it began with are
          // made again here, where the plan reaches it.
          const auto unchanged = [&](const Member& m, const std::optional<db::Seen>& row) {
            auto same = same_meta(m.path, p, row);
            return same && *same;
          };
          if (got->first && is_folder(to.path) && unchanged(from, a.from_row) &&
              unchanged(to, a.row)) {
            count(got->second);
            early = std::move(got->first);
          }
        }
      }
      if (!early) {
        ReadCount c;
        early = attempt(a, p, c);
        count(c);
      }
      auto& made = *early;
      if (!made) return made.error();
      auto still = same_meta(from.path, p, a.from_row);
      if (!still || !*still) return Outcome::skipped();
      if (a.from_row.h && *a.from_row.h != made->hash) continue;  // the temporary goes with it
      copy = std::move(*made);
      break;
    }
    if (!copy) return Outcome::failed("the copy does not match the source's hash");

    MemberRun& mr = report_.members[a.member];
    const auto finish = [&](const struct stat& st) {
      db::Known k{st.st_size, paths::mtime_ns(st), copy->hash};
      mr.received_bytes += static_cast<std::uint64_t>(k.s);
      if (a.row) mr.to_deleted += 1;
      if (target && !target->h) target->h = copy->hash;
      return Outcome::done(k);
    };

    // The target as it stands now, looked up afresh from the member's folder.
    auto dest = look(to.path, p, a.row);
    const std::string dest_path = paths::full(to.path, p);

    // Already identical: the target stays as it is.
    if (a.row && a.row->h && *a.row->h == copy->hash) {
      copy->temp.reset();
      if (!dest) return Outcome::failed(reason(dest.error()));
      struct stat st {};
      if (!dest->dir) return Outcome::failed(reason(Error::from_errno(ENOENT)));
      if (::fstatat(dest->dir->get(), dest->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return Outcome::failed(reason(Error::last()));
      }
      return finish(st);
    }
    // The copy lies in the folder it was made in; a folder replaced since
    // then, by a link or anything else, is not written to.
    if (!dest) return Outcome::failed(reason(dest.error()));
    if (!dest->same || !dest->dir || !same_folder(dest->dir->get(), copy->temp->dir())) {
      return Outcome::skipped();
    }
    const int dir = dest->dir->get();
    std::optional<deleted::Moved> aside;
    if (a.row) {
      Result<deleted::Moved> moved = std::unexpected(other(""));
      if (auto e = fault(Step::MoveAside, dest_path)) {
        moved = std::unexpected(*e);
      } else {
        moved = deleted::move_aside(to.path, p, report_.run);
      }
      if (!moved) {
        return Outcome::failed("could not move the old copy to .sync_deleted: " +
                               reason(moved.error()));
      }
      aside = std::move(*moved);
    }
    std::optional<Error> renamed = fault(Step::Rename, dest_path);
    if (!renamed &&
        ::renameat(copy->temp->dir(), copy->temp->name().c_str(), dir, dest->name.c_str()) != 0) {
      renamed = Error::last();
    }
    if (renamed) {
      if (aside) (void)::renameat(aside->dir.get(), aside->name.c_str(), dir, dest->name.c_str());
      return Outcome::failed(reason(*renamed));
    }
    copy->temp->release();
    touch(a.member, paths::parent_of(p));
    if (aside) touch(a.member, aside_folder(p));
    struct stat st {};
    if (::fstatat(dir, dest->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Outcome::failed(reason(Error::last()));
    }
    return finish(st);
  }

  // Each folder above `rel` that is empty now, from the deepest up to the
  // first that is not; never the member's folder, never through a link.
  static void remove_empty_folders(const std::string& root, std::string_view rel) {
    for (std::string_view sub = paths::parent_of(rel); !sub.empty(); sub = paths::parent_of(sub)) {
      auto at = paths::open_parent(root, sub, false);
      if (!at || ::unlinkat(at->first.get(), at->second.c_str(), AT_REMOVEDIR) != 0) break;
    }
  }

  db::Db& db_;
  const Group& group_;
  Meter& meter_;
  std::int64_t now_;
  const FaultHook& hook_;
  RunReport report_;
  std::vector<std::pair<std::size_t, std::string>> removed_;
  // The folders entries were renamed into or out of, by member, below the
  // member's folder.
  std::set<std::pair<std::size_t, std::string>> touched_;
  std::unique_ptr<Ahead> ahead_;
};

}  // namespace

Result<RunReport> run(db::Db& db, const Group& group, const plan::Analysis& analysis, Meter& meter,
                      std::int64_t now_secs, const FaultHook& hook) {
  return Runner(db, group, meter, now_secs, hook).go(analysis);
}

}  // namespace kestrin_sync::groups::apply
