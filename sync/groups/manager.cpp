/*
 * Keeps the group list in memory and in groups.json, and takes each group through analysis and
 * run. A job claims its slot by moving the phase from Idle under state_lock, works under db_lock,
 * then stores its result and returns to Idle. A finished analysis waits in the slot until a run
 * takes it or something drops it. Where locks nest, list_lock_ comes first and state_lock, db_lock
 * or slots_lock_ inside it; slot() is called before list_lock_ is taken. The scheduler thread
 * repeats the same two steps for groups that are due.
 */
#include "sync/groups/manager.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>

#include "base/bytes.h"
#include "base/file.h"
#include "base/random.h"
#include "base/time.h"

namespace kestrin_sync::groups::manager {

namespace json = kestrin::json;
namespace base = kestrin::base;

namespace {

Error busy() { return Error::custom(base::IoKind::WouldBlock, std::string(kBusy)); }
Error bad_id() { return Error::custom(base::IoKind::InvalidInput, std::string(kBadId)); }
Error no_group() { return Error::custom(base::IoKind::NotFound, std::string(kNoSuchGroup)); }

constexpr std::size_t kMaxDepth = 16;

// The run file of a group: when its last run ended, and its report.
std::optional<std::pair<std::uint64_t, apply::RunReport>> read_run_file(const std::string& path) {
  // Whatever goes wrong from here on yields nothing, so a missing or broken run file just means a
  // slot without a last run.
  auto bytes = base::read_file(path, std::uint64_t{64} << 20);
  if (!bytes) return std::nullopt;
  auto tree = json::parse(base::as_text(*bytes), kMaxDepth);
  if (!tree) return std::nullopt;
  const auto* obj = tree->as_object();
  if (obj == nullptr) return std::nullopt;
  std::set<std::string_view> keys;
  const std::uint64_t* at = nullptr;
  const json::Value* report = nullptr;
  for (const auto& m : *obj) {
    // Only a repeat of the two keys used here spoils the file; other keys may repeat or be
    // unknown.
    if (!keys.insert(m.key).second && (m.key == "last_run_at" || m.key == "last_run")) {
      return std::nullopt;
    }
    if (m.key == "last_run_at") {
      at = m.value.as_u64();
      if (at == nullptr) return std::nullopt;
    } else if (m.key == "last_run") {
      report = &m.value;
    }
  }
  if (at == nullptr || report == nullptr || report->is_null()) return std::nullopt;
  auto r = apply::RunReport::from_json_value(*report);
  if (!r) return std::nullopt;
  return std::pair(*at, std::move(*r));
}

}  // namespace

std::string_view phase_name(Phase p) {
  switch (p) {
    case Phase::Analysing:
      return "analysing";
    case Phase::Running:
      return "running";
    case Phase::Idle:
      // Idle leaves the switch to share the final return, which also answers for a value outside
      // the enum.
      break;
  }
  return "idle";
}

// ---- Env --------------------------------------------------------------------------

std::int64_t Env::wall_secs() {
  const std::int64_t s = base::now_secs();
  // Later code casts this to an unsigned number; a clock at -5 would otherwise become a huge time.
  return s < 0 ? 0 : s;
}

std::int64_t Env::mono_ns() { return base::monotonic_ns(); }

Result<void> Env::spawn(const char* name, std::function<void()> body) {
  try {
    // Only the pointer to the name is captured, so the text must outlive the start of the thread;
    // callers pass literals. Linux takes at most 15 characters, and "kestrin-groups" has 14. As
    // the thread is detached, the body must itself own or share what it uses.
    std::thread t([name, body = std::move(body)] {
      pthread_setname_np(pthread_self(), name);
      body();
    });
    t.detach();
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(other(std::string("could not start a thread: ") + e.what()));
  }
}

// ---- Views ------------------------------------------------------------------------

Result<json::Value> group_views_to_json(const std::vector<View>& views) {
  json::Array out;
  out.reserve(views.size());
  for (const auto& v : views) {
    auto g = v.group.to_json_value();
    // One group that cannot be written fails the whole array; no shortened list is returned.
    if (!g) return std::unexpected(g.error());
    out.emplace_back(json::Object{
        {"group", std::move(*g)},
        {"phase", phase_name(v.phase)},
        {"done", v.done},
        {"total", v.total},
        {"read_bytes", v.read_bytes},
        {"analysis", plan::to_json_value(v.analysis ? &*v.analysis : nullptr)},
        {"analysis_age", v.analysis_age},
        {"last_run", v.last_run ? v.last_run->to_json_value() : json::Value()},
        {"last_run_at", v.last_run ? v.last_run_at : 0},
        {"error", v.error ? json::Value(*v.error) : json::Value()},
    });
  }
  return json::Value(std::move(out));
}

// ---- The scheduler's wake-up ---------------------------------------------------------

struct Manager::Signal {
  // The lock guards `closed`. Manager and scheduler thread share this block, so a thread still
  // waiting on it has a valid mutex and condition after the manager is gone.
  std::mutex lock;
  std::condition_variable cv;
  bool closed = false;
};

// ---- Manager ----------------------------------------------------------------------

Manager::Manager(Private, std::string folder, std::shared_ptr<Env> env)
    : folder_(std::move(folder)), env_(std::move(env)), signal_(std::make_shared<Signal>()) {}

// Wakes the scheduler without joining it, as this may run on that very thread when it drops the
// last reference after a pass. The signal lock is not held there, and the next wait sees `closed`
// and returns.
Manager::~Manager() {
  std::lock_guard g(signal_->lock);
  signal_->closed = true;
  signal_->cv.notify_all();
}

// The id goes into the path as it stands, so it must have passed valid_group_id before it gets
// here.
std::string Manager::file(const std::string& id, std::string_view ext) const {
  return folder_ + "/" + id + "." + std::string(ext);
}

void Manager::load() {
  const std::string path = folder_ + "/groups.json";
  auto bytes = base::read_file(path, std::uint64_t{256} << 20);
  if (!bytes) {
    // A missing file is the normal start with no groups. Other read errors mark the list damaged,
    // so that the next save moves the old file away instead of overwriting it.
    damaged_ = bytes.error().kind != base::IoKind::NotFound;
    return;
  }
  auto list = groups_from_file_text(base::as_text(*bytes));
  if (!list) {
    damaged_ = true;
    return;
  }
  // A group whose id could name a file outside the groups folder is never
  // taken in; the file keeps it, set aside before the next save.
  for (auto& g : *list) {
    if (valid_group_id(g.id)) {
      groups_.push_back(std::move(g));
    } else {
      damaged_ = true;
    }
  }
}

std::shared_ptr<Manager> Manager::open(std::string folder, std::shared_ptr<Env> env) {
  if (!env) env = std::make_shared<Env>();
  auto m = std::make_shared<Manager>(Private{}, std::move(folder), std::move(env));
  // Runs before the scheduler starts and before the manager is handed out, which is why load()
  // takes no lock.
  m->load();
  const auto interval = m->env_->pass_interval();
  if (interval.count() > 0) {
    // The thread holds the manager only weakly, or the manager could never be destroyed while its
    // scheduler lives. A strong reference is taken for the length of one pass.
    std::weak_ptr<Manager> weak = m;
    std::shared_ptr<Signal> signal = m->signal_;
    (void)m->env_->spawn("kestrin-groups", [weak, signal, interval] {
      for (;;) {
        {
          std::unique_lock g(signal->lock);
          // The predicate keeps a stray wake-up from starting a pass early. The first pass comes
          // one full interval after opening.
          signal->cv.wait_for(g, interval, [&] { return signal->closed; });
          if (signal->closed) return;
        }
        auto strong = weak.lock();
        if (!strong) return;
        strong->tick();
      }
    });
  }
  return m;
}

std::shared_ptr<Slot> Manager::slot(const std::string& id) {
  if (!valid_group_id(id)) return nullptr;
  // Held while the run file is read as well, so two callers asking for a new id get the same slot.
  // A slot is also made for a well-formed id that no group has.
  std::lock_guard g(slots_lock_);
  auto it = slots_.find(id);
  if (it != slots_.end()) return it->second;
  auto s = std::make_shared<Slot>();
  if (auto saved = read_run_file(file(id, "json"))) {
    s->state.last_run_at = saved->first;
    s->state.last_run = std::move(saved->second);
  }
  slots_.emplace(id, s);
  return s;
}

Result<Group> Manager::group(const std::string& id) {
  std::lock_guard g(list_lock_);
  for (const auto& x : groups_) {
    if (x.id == id) return x;
  }
  return std::unexpected(no_group());
}

std::vector<View> Manager::list() {
  std::vector<Group> copy;
  {
    std::lock_guard g(list_lock_);
    // Works on a copy so that list_lock_ is not held while slot() may read run files from disk.
    copy = groups_;
  }
  std::vector<View> out;
  out.reserve(copy.size());
  for (auto& grp : copy) {
    // Not null here: load() and save() let only ids that pass valid_group_id into groups_.
    auto s = slot(grp.id);
    View v;
    v.group = std::move(grp);
    // The counters are atomics read one by one without a lock, so during a job they can stem from
    // slightly different moments.
    v.done = s->meter.done.load();
    v.total = s->meter.total.load();
    v.read_bytes = s->meter.read_bytes.load();
    std::lock_guard g(s->state_lock);
    v.phase = s->state.phase;
    if (s->state.held) {
      const plan::Analysis& a = s->state.held->analysis;
      // Copied field by field to leave the planned work behind; a field added to the analysis
      // reaches the views only when it is added here.
      v.analysis.emplace();
      v.analysis->group = a.group;
      v.analysis->members = a.members;
      v.analysis->rows = a.rows;
      v.analysis->rows_total = a.rows_total;
      v.analysis->conflicts = a.conflicts;
      v.analysis->case_clashes = a.case_clashes;
      v.analysis->read_bytes = a.read_bytes;
      const std::int64_t age = env_->mono_ns() - s->state.held->stored_ns;
      v.analysis_age = age > 0 ? static_cast<std::uint64_t>(age / 1000000000) : 0;
    }
    v.last_run = s->state.last_run;
    v.last_run_at = s->state.last_run_at;
    v.error = s->state.error;
    out.push_back(std::move(v));
  }
  return out;
}

// Callers hold list_lock_, which protects damaged_ and the single ".part" name. The new text is
// written and synced beside the old file and then renamed over it, so a crash leaves either the
// old list or the new one.
Result<void> Manager::save_all(const std::vector<Group>& list) {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) return std::unexpected(Error::from_errno(ec.value()));
  // Made before the disk files are touched: a path that cannot be written leaves groups.json where
  // it is.
  auto text = groups_to_file_text(list);
  if (!text) return std::unexpected(text.error());
  const std::string path = folder_ + "/groups.json";
  // A file that could not be read is kept, under a name of its own, before
  // anything is written in its place.
  if (damaged_) {
    const std::string aside = path + ".damaged-" + std::to_string(env_->wall_secs());
    // ENOENT is accepted because then there is no old file left to keep.
    if (::rename(path.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(Error::last().context("set aside " + path));
    }
    std::fprintf(stderr, "kestrin: %s could not be read; it was set aside as %s\n", path.c_str(),
                 aside.c_str());
    // Cleared so that the next save does not set aside the good file written below.
    damaged_ = false;
  }
  const std::string part = path + ".part";
  {
    auto fd = base::open_fd(part, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!fd) return std::unexpected(fd.error());
    if (auto w = base::write_all(fd->get(), base::as_bytes(*text)); !w) {
      return std::unexpected(w.error());
    }
    if (auto s = base::sync_fd(fd->get()); !s) return std::unexpected(s.error());
  }
  if (::rename(part.c_str(), path.c_str()) != 0) return std::unexpected(Error::last());
  // The rename is an entry in the folder, so the folder has to be synced for it to survive a power
  // cut.
  if (auto s = base::sync_dir(folder_); !s) return std::unexpected(s.error());
  return {};
}

Result<Group> Manager::save(Group group) {
  if (group.id.empty()) {
    std::array<std::uint8_t, 8> rnd{};
    base::random_bytes(rnd);
    // Eight random bytes give an id of 16 hex digits, which passes the check below.
    group.id = base::to_hex(rnd);
  }
  if (!valid_group_id(group.id)) return std::unexpected(bad_id());
  std::set<std::string> ids;
  // Given ids are collected first so that a made-up one cannot clash with a later member. For the
  // ids "", "m1", "" the first member finds "m1" taken and gets "m2"; the third gets "m3".
  for (const auto& m : group.members) ids.insert(m.id);
  for (std::size_t k = 0; k < group.members.size(); ++k) {
    auto& m = group.members[k];
    if (!m.id.empty()) continue;
    std::uint64_t n = k + 1;
    while (ids.contains("m" + std::to_string(n))) ++n;
    m.id = "m" + std::to_string(n);
    ids.insert(m.id);
  }
  // Has to follow the filling in of ids, because validate() refuses empty ones.
  if (auto why = group.validate()) {
    return std::unexpected(Error::custom(base::IoKind::InvalidInput, std::move(*why)));
  }
  auto s = slot(group.id);
  std::lock_guard list_guard(list_lock_);
  std::lock_guard state_guard(s->state_lock);
  // A job works on its own copy of the definition, so the group may not change under it.
  if (s->state.phase != Phase::Idle) return std::unexpected(busy());
  // Edits a copy and swaps it in only after the save succeeded, so a failed save leaves the list
  // in memory as it was.
  std::vector<Group> next = groups_;
  bool replaced = false;
  for (auto& g : next) {
    if (g.id == group.id) {
      g = group;
      replaced = true;
      break;
    }
  }
  if (!replaced) next.push_back(group);
  if (auto r = save_all(next); !r) return std::unexpected(r.error());
  groups_ = std::move(next);
  // The held analysis describes the old definition; without it, run() asks for a new one.
  s->state.held.reset();
  return group;
}

Result<void> Manager::remove(const std::string& id) {
  auto s = slot(id);
  if (!s) return std::unexpected(bad_id());
  // Held to the end: analyse() and run() look the group up under this lock, so neither can start a
  // job while the files go.
  std::lock_guard list_guard(list_lock_);
  {
    std::lock_guard state_guard(s->state_lock);
    if (s->state.phase != Phase::Idle) return std::unexpected(busy());
    std::vector<Group> next;
    for (const auto& g : groups_) {
      if (g.id != id) next.push_back(g);
    }
    if (auto r = save_all(next); !r) return std::unexpected(r.error());
    groups_ = std::move(next);
  }
  {
    std::lock_guard db_guard(s->db_lock);
    // Closes the database before its files are deleted below.
    s->db.reset();
  }
  {
    std::lock_guard g(slots_lock_);
    slots_.erase(id);
  }
  // "db-wal" and "db-shm" are the side files SQLite keeps next to a database in write-ahead mode.
  // A group never analysed or run may have none of these files, so the results are ignored.
  for (auto ext : {"db", "db-wal", "db-shm", "json"}) ::unlink(file(id, ext).c_str());
  return {};
}

// The caller holds db_lock. The database opens on first use and stays open in the slot; the
// pointer is good until remove() resets it.
Result<db::Db*> Manager::database(Slot& slot, const std::string& id) {
  if (!slot.db) {
    auto d = db::Db::open(file(id, "db"));
    if (!d) return std::unexpected(d.error());
    slot.db.emplace(std::move(*d));
  }
  return &*slot.db;
}

// Expects the phase to be Analysing already, set by analyse() or tick(). Only db_lock is held
// during the work, so list() can still read phase and progress.
void Manager::analysis_body(const std::shared_ptr<Slot>& s, const Group& group,
                            const Options& options) {
  s->meter.reset();
  Result<plan::Analysis> outcome = std::unexpected(other(""));
  {
    std::lock_guard db_guard(s->db_lock);
    auto d = database(*s, group.id);
    if (!d) {
      outcome = std::unexpected(d.error());
    } else {
      outcome = plan::analyse(**d, group, options, s->meter);
    }
  }
  std::lock_guard g(s->state_lock);
  // Phase and result change under one lock, so nobody sees an idle group whose finished analysis
  // is still missing.
  s->state.phase = Phase::Idle;
  if (!outcome) {
    s->state.error = outcome.error().text;
    return;
  }
  s->state.held = Held{std::move(*outcome), env_->mono_ns()};
}

void Manager::run_body(const std::shared_ptr<Slot>& s, const Group& group,
                       plan::Analysis analysis) {
  s->meter.reset();
  // Must come after the reset, which sets the total to 0.
  s->meter.total = analysis.action_count();
  Result<apply::RunReport> outcome = std::unexpected(other(""));
  {
    std::lock_guard db_guard(s->db_lock);
    auto d = database(*s, group.id);
    if (!d) {
      outcome = std::unexpected(d.error());
    } else {
      outcome = apply::run(**d, group, analysis, s->meter, env_->wall_secs());
    }
  }
  std::lock_guard g(s->state_lock);
  s->state.phase = Phase::Idle;
  if (!outcome) {
    // The previous report and its time stay in place, so a failed run shows its error beside the
    // last completed one.
    s->state.error = outcome.error().text;
    return;
  }
  const std::uint64_t at = static_cast<std::uint64_t>(env_->wall_secs());
  // The same two keys read_run_file() looks for when the slot is made again after a restart.
  std::string text =
      "{\"last_run_at\":" + std::to_string(at) + ",\"last_run\":" + outcome->to_json_text() + "}";
  if (auto fd = base::open_fd(file(group.id, "json"), O_WRONLY | O_CREAT | O_TRUNC, 0600)) {
    (void)base::write_all(fd->get(), base::as_bytes(text));
  }
  s->state.last_run_at = at;
  s->state.last_run = std::move(*outcome);
}

Result<void> Manager::analyse(const std::string& id, const Options& options) {
  auto s = slot(id);
  if (!s) return std::unexpected(bad_id());
  Group copy;
  {
    std::lock_guard list_guard(list_lock_);
    const Group* found = nullptr;
    for (const auto& g : groups_) {
      if (g.id == id) found = &g;
    }
    if (found == nullptr) return std::unexpected(no_group());
    copy = *found;
    std::lock_guard state_guard(s->state_lock);
    if (s->state.phase != Phase::Idle) return std::unexpected(busy());
    // Claimed under the lock that tested for Idle, so of two callers at once the second gets the
    // busy error.
    s->state.phase = Phase::Analysing;
    s->state.error.reset();
    // The older result goes now, so it cannot be run if the new analysis fails.
    s->state.held.reset();
  }
  auto self = shared_from_this();
  // `self` and `s` keep manager and slot alive until the detached thread has finished.
  auto started = env_->spawn("kestrin-group", [self, s, copy = std::move(copy), options] {
    self->analysis_body(s, copy, options);
  });
  if (!started) {
    // No thread runs the analysis: the group must not stay busy.
    std::lock_guard g(s->state_lock);
    s->state.phase = Phase::Idle;
    s->state.error = started.error().text;
    return std::unexpected(started.error());
  }
  return {};
}

Result<void> Manager::run(const std::string& id) {
  auto s = slot(id);
  if (!s) return std::unexpected(bad_id());
  Group copy;
  plan::Analysis analysis;
  {
    std::lock_guard list_guard(list_lock_);
    const Group* found = nullptr;
    for (const auto& g : groups_) {
      if (g.id == id) found = &g;
    }
    if (found == nullptr) return std::unexpected(no_group());
    copy = *found;
    std::lock_guard state_guard(s->state_lock);
    if (s->state.phase != Phase::Idle) return std::unexpected(busy());
    // Taken out before its age is checked: an expired analysis is dropped, and one analysis can
    // start at most one run.
    std::optional<Held> held = std::move(s->state.held);
    s->state.held.reset();
    // Whole seconds are compared: 899.9 s divides down to 899 and may run, 900 s may not.
    if (!held || (env_->mono_ns() - held->stored_ns) / 1000000000 >= kAnalysisLifeSecs) {
      return std::unexpected(Error::custom(base::IoKind::InvalidInput, std::string(kAnalyseAgain)));
    }
    analysis = std::move(held->analysis);
    s->state.phase = Phase::Running;
    s->state.error.reset();
  }
  auto self = shared_from_this();
  // `mutable` lets the body move the analysis out of the closure instead of copying it.
  auto started = env_->spawn(
      "kestrin-group", [self, s, copy = std::move(copy), analysis = std::move(analysis)]() mutable {
        self->run_body(s, copy, std::move(analysis));
      });
  if (!started) {
    std::lock_guard g(s->state_lock);
    s->state.phase = Phase::Idle;
    s->state.error = started.error().text;
    return std::unexpected(started.error());
  }
  return {};
}

std::optional<plan::Analysis> Manager::analysis(const std::string& id) {
  auto s = slot(id);
  if (!s) return std::nullopt;
  std::lock_guard g(s->state_lock);
  if (!s->state.held) return std::nullopt;
  // A full copy, planned work included. Age is not tested here, so an analysis too old to run can
  // still be returned.
  return s->state.held->analysis;
}

void Manager::stop(const std::string& id) {
  // Only raises a flag in the meter the job was given, and returns without waiting. The reset at
  // the start of the next job lowers it again.
  if (auto s = slot(id)) s->meter.stop = true;
}

void Manager::tick() {
  std::vector<Group> copy;
  {
    std::lock_guard g(list_lock_);
    copy = groups_;
  }
  for (const auto& listed : copy) {
    if (!listed.every_minutes || *listed.every_minutes == 0) continue;
    auto s = slot(listed.id);
    if (!s) continue;
    Group group;
    {
      // The definition as it stands now, and the due test with the change
      // of phase in one step.
      std::lock_guard list_guard(list_lock_);
      const Group* found = nullptr;
      for (const auto& g : groups_) {
        if (g.id == listed.id) found = &g;
      }
      if (found == nullptr || !found->every_minutes || *found->every_minutes == 0) continue;
      group = *found;
      std::lock_guard state_guard(s->state_lock);
      const State& st = s->state;
      // A group that has never completed a run is left alone, so its first run has to be asked
      // for. One with a held analysis is skipped too, as the pass would replace it.
      if (st.phase != Phase::Idle || st.held || !st.last_run) continue;
      const std::int64_t now = env_->wall_secs();
      // Guards the unsigned subtraction: with now at 100 and a last run at 160 the result is 0,
      // not a huge number that would make the group due.
      const std::uint64_t since = now > 0 && static_cast<std::uint64_t>(now) > st.last_run_at
                                      ? static_cast<std::uint64_t>(now) - st.last_run_at
                                      : 0;
      // With every_minutes at 15 the group is due from 900 s on. The product is taken in 64 bits
      // because a large 32-bit count times 60 would overflow.
      if (since < std::uint64_t{*group.every_minutes} * 60) continue;
      s->state.phase = Phase::Analysing;
    }
    // Runs on the calling thread, so due groups are handled one after another.
    analysis_body(s, group, Options{});
    plan::Analysis analysis;
    {
      std::lock_guard g(s->state_lock);
      // Empty when the analysis failed, or when another call got in while the phase was briefly
      // Idle: run() takes the result, analyse() and save() drop it. After a save this also keeps
      // the outdated copy of the group from being run.
      if (!s->state.held) continue;
      analysis = std::move(s->state.held->analysis);
      s->state.held.reset();
      s->state.phase = Phase::Running;
    }
    run_body(s, group, std::move(analysis));
  }
}

}  // namespace kestrin_sync::groups::manager
