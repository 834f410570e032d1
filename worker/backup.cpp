#include "worker/backup.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <system_error>
#include <thread>

#include "base/bytes.h"
#include "base/file.h"
#include "base/random.h"
#include "base/utf8.h"
#include "remote/backup/options.h"
#include "remote/backup/state.h"
#include "remote/targets/object/connect.h"

namespace kestrin_worker::backup {

namespace {

// Nesting far beyond any profile or history record.
constexpr std::size_t kDepth = 32;
// A failed backup is tried again by the schedule no sooner than this after
// the later of its start and its end.
constexpr std::int64_t kRetrySpacing = 1800;
// How long an ended job still shows in `info`.
constexpr auto kShownAfterEnd = std::chrono::seconds(1800);

template <class T>
std::optional<T> read_object(std::string_view text) {
  auto parsed = json::parse(text, kDepth);
  if (!parsed) return std::nullopt;
  T out{};
  if (!json::read_value(*parsed, out)) return std::nullopt;
  return out;
}

}  // namespace

// ---- target profiles ---------------------------------------------------------------------

std::vector<Profile> read_profiles(std::string_view list) {
  return kestrin_remote::profile::read_profiles(list).value_or(std::vector<Profile>{});
}

// ---- the backup state folder ------------------------------------------------------------------

fs::path state_dir(const fs::path& vault_folder) { return vault_folder / "backup"; }

bool make_state_dir(const fs::path& dir) {
  if (!kestrin_remote::backup::make_private_folders(dir)) return false;
  // A folder that an earlier version left open is closed to group and
  // others; a link in its place is left alone.
  auto fd = kestrin::base::open_fd(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!fd) return true;
  struct stat st {};
  if (::fstat(fd->get(), &st) == 0 && (st.st_mode & 077) != 0) {
    (void)::fchmod(fd->get(), st.st_mode & 0700);
  }
  return true;
}

fs::path keep_list_path(const fs::path& snapshot) {
  fs::path out = snapshot;
  out.replace_extension("keep.json");
  return out;
}

std::optional<kestrin::base::SecretArray<32>> seed_from_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  kestrin::base::SecretArray<32> seed;
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = digit(text[2 * i]);
    const int lo = digit(text[2 * i + 1]);
    // The bytes read so far go with `seed`, which wipes itself.
    if (hi < 0 || lo < 0) return std::nullopt;
    seed[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return seed;
}

std::vector<Record> read_history(const fs::path& state_folder) {
  auto fd = kestrin::base::open_fd(state_folder / kHistoryFile, O_RDONLY | O_CLOEXEC);
  if (!fd) return {};
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || st.st_size < 0) return {};
  // The newest records are at the end: a long file is read from its last
  // 512 KiB on, from the first whole line in them.
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t from = size > kHistoryReadLimit ? size - kHistoryReadLimit : 0;
  std::string text(static_cast<std::size_t>(size - from), '\0');
  auto got = kestrin::base::pread_exact(
      fd->get(), std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()),
      from);
  if (!got) return {};
  std::string_view view(text);
  if (from > 0) {
    const std::size_t first_end = view.find('\n');
    if (first_end == std::string_view::npos) return {};
    view.remove_prefix(first_end + 1);
  }
  return parse_history(view);
}

void append_history(const fs::path& state_folder, const Record& record) {
  const fs::path path = state_folder / kHistoryFile;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (!ec && size > kHistoryTrimAbove) {
    std::vector<Record> records = read_history(state_folder);
    const std::size_t skip = records.size() > kHistoryKeep ? records.size() - kHistoryKeep : 0;
    std::string text;
    for (std::size_t i = skip; i < records.size(); ++i) {
      text += json::to_json(records[i]);
      text.push_back('\n');
    }
    const fs::path temp = state_folder / (std::string(kHistoryFile) + ".tmp");
    bool written = false;
    if (auto t = kestrin::base::open_fd(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
      written = kestrin::base::write_all(t->get(), kestrin::base::as_bytes(text)).has_value();
    }
    if (written) {
      fs::rename(temp, path, ec);
    } else {
      fs::remove(temp, ec);
    }
  }
  std::string line = json::to_json(record);
  line.push_back('\n');
  if (auto f = kestrin::base::open_fd(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {
    (void)kestrin::base::write_all(f->get(), kestrin::base::as_bytes(line));
  }
}

std::vector<Record> parse_history(std::string_view text) {
  std::vector<Record> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || !kestrin::base::is_valid_utf8(line)) continue;
    if (auto record = read_object<Record>(line)) out.push_back(std::move(*record));
  }
  return out;
}

namespace {

constexpr std::string_view kMarkPrefix = "running-";
constexpr std::string_view kMarkSuffix = ".json";
constexpr std::string_view kSnapshotPrefix = "index-";
constexpr std::string_view kSnapshotSuffix = ".sqlite";
constexpr std::string_view kKeepListSuffix = ".keep.json";
// A mark is one history line; anything longer is no mark of ours.
constexpr std::size_t kMaxMark = 65'536;

std::int64_t unix_now() {
  const auto t = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t).count();
  return s < 0 ? 0 : s;
}

bool named(std::string_view name, std::string_view prefix, std::string_view suffix) {
  return name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) &&
         name.ends_with(suffix) && name.find('/') == std::string_view::npos;
}

// The regular file `name` in `dir` opened and locked for this caller alone,
// which no running job holds then; none while one does, or when it is no
// regular file (a link is never followed).
std::optional<kestrin::base::UniqueFd> left_behind(const fs::path& dir, std::string_view name) {
  auto fd = kestrin::base::open_fd(dir / name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (!kestrin::base::lock_fd(fd->get(), LOCK_EX | LOCK_NB)) return std::nullopt;
  // A running job replaces its mark to say how far it got: a mark taken
  // over by another under the same name in the meantime is that job's, and
  // locked.
  struct stat now {};
  if (::lstat((dir / name).c_str(), &now) != 0 || now.st_dev != st.st_dev ||
      now.st_ino != st.st_ino) {
    return std::nullopt;
  }
  return std::move(*fd);
}

// What a mark holds besides the job's history line: the target's kind, for
// the line the watcher prints.
struct MarkKind {
  std::string kind;

  static constexpr std::string_view json_name = "struct MarkKind";
  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    return json::Fields{json::field("kind", &MarkKind::kind).defaulted()};
  }
};

// The text of a job's mark: its history line as it would read had the job
// been cut short then, and the target's kind.
std::string mark_text(const Record& line, std::string_view kind) {
  std::string text = json::to_json(line);
  text.pop_back();  // the closing brace
  text += ",\"kind\":";
  json::write_string(text, kind);
  text += '}';
  return text;
}

// Puts `text` in place of the file `to` in `dir`, whole: a new file, locked
// (shared) before anything is in it and so before its name can be found,
// written, synced and renamed over `to`. Its descriptor, which holds the
// lock; none when a step fails, and then `to` is as it was.
std::optional<kestrin::base::UniqueFd> place_locked(const fs::path& dir, const fs::path& to,
                                                    std::string_view text) {
  auto temp = kestrin::base::TempFile::create(dir, ".tmp-running-", 0600);
  if (!temp) return std::nullopt;
  // Readable by its owner whatever the umask.
  if (::fchmod(temp->fd(), 0600) != 0 || !kestrin::base::lock_fd(temp->fd(), LOCK_SH)) {
    return std::nullopt;
  }
  if (!kestrin::base::write_all(temp->fd(), kestrin::base::as_bytes(text)) ||
      !kestrin::base::sync_fd(temp->fd())) {
    return std::nullopt;
  }
  const int kept = ::fcntl(temp->fd(), F_DUPFD_CLOEXEC, 0);
  if (kept < 0) return std::nullopt;
  kestrin::base::UniqueFd fd(kept);
  if (::rename(temp->path().c_str(), to.c_str()) != 0) return std::nullopt;
  temp->keep();
  return fd;
}

// The kind of a target by its id in the target list of the state folder;
// empty when the list does not name it.
std::string kind_in_list(const fs::path& dir, std::string_view target) {
  auto bytes = kestrin::base::read_file(dir / kRemotesFile, kMaxRemotesFile);
  if (!bytes) return {};
  for (const Profile& p : read_profiles(kestrin::base::as_text(*bytes))) {
    if (p.id == target) return p.kind;
  }
  return {};
}

}  // namespace

std::vector<JobNote> clear_ended_jobs(const fs::path& dir) {
  std::vector<std::string> marks;
  std::vector<std::string> snapshots;
  std::vector<std::string> keep_lists;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (named(name, kMarkPrefix, kMarkSuffix)) {
      marks.push_back(std::move(name));
    } else if (named(name, kSnapshotPrefix, kSnapshotSuffix)) {
      snapshots.push_back(std::move(name));
    } else if (named(name, kSnapshotPrefix, kKeepListSuffix)) {
      keep_lists.push_back(std::move(name));
    }
  }
  std::vector<JobNote> recorded;
  for (const std::string& name : marks) {
    auto fd = left_behind(dir, name);
    if (!fd) continue;
    std::string text(kMaxMark + 1, '\0');
    auto got = kestrin::base::read_full(
        fd->get(), std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    std::optional<Record> line;
    std::string kind;
    if (got && *got <= kMaxMark) {
      text.resize(*got);
      line = read_object<Record>(text);
      if (auto k = read_object<MarkKind>(text)) kind = std::move(k->kind);
    }
    // The line goes in before the mark goes: a process that ends in
    // between leaves the mark, not a job without a line.
    if (line && !line->target.empty()) {
      // The mark's end is the last time the job said how far it got.
      const std::int64_t ran = line->ended > line->started ? line->ended - line->started : 0;
      line->ended = std::max(unix_now(), line->started);
      line->error = std::string(kInterrupted);
      line->message = std::string(kInterruptedText);
      if (auto state_file = kestrin_remote::backup::state_file_path(dir, line->target)) {
        auto loaded = kestrin_remote::backup::State::load(*state_file);
        if (loaded && *loaded) line->generation = (*loaded)->last_generation;
      }
      append_history(dir, *line);
      if (kind.empty()) kind = kind_in_list(dir, line->target);
      recorded.push_back(JobNote{std::move(kind), line->target, line->action, line->error,
                                 line->bytes_sent, static_cast<std::uint64_t>(ran), line->message});
    }
    fs::remove(dir / name, ec);
  }
  for (const std::string& name : snapshots) {
    const auto held = left_behind(dir, name);
    if (!held) continue;
    fs::remove(keep_list_path(dir / name), ec);
    fs::remove(dir / name, ec);
  }
  for (const std::string& name : keep_lists) {
    const std::string snapshot =
        name.substr(0, name.size() - kKeepListSuffix.size()) + std::string(kSnapshotSuffix);
    if (fs::exists(dir / snapshot, ec) || ec) continue;
    fs::remove(dir / name, ec);
  }
  return recorded;
}

std::vector<protocol::BackupSummary> summaries(const fs::path& state_folder) {
  std::map<std::string, protocol::BackupSummary> by_target;
  for (Record& r : read_history(state_folder)) {
    protocol::BackupSummary& s = by_target[r.target];
    s.target = r.target;
    s.name = r.name;
    s.last_started = r.started;
    s.last_ended = r.ended;
    s.last_action = r.action;
    s.last_error = r.error;
    if (r.action == "verify") continue;
    if (!r.error) {
      s.last_success = r.ended;
      s.files = r.files;
      s.bytes_sent = r.bytes_sent;
      s.generation = r.generation;
      s.stored_bytes = r.stored_bytes;
      s.full_bytes = r.full_bytes;
      s.growth_per_day = r.growth_per_day;
      s.kept = r.kept;
      s.pruned_generations = r.pruned_generations;
      s.pruned_bytes = r.pruned_bytes;
      s.warning = r.warning;
      s.failures = 0;
    } else if (*r.error != "cancelled") {
      s.failures += 1;
    }
  }
  std::vector<protocol::BackupSummary> out;
  out.reserve(by_target.size());
  for (auto& [target, s] : by_target) out.push_back(std::move(s));
  return out;
}

namespace {

// The local clock reading of an instant, as seconds of a calendar that has
// no time zone: equal readings are equal local dates and times.
std::optional<std::int64_t> local_reading(std::int64_t unix_secs) {
  const std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return static_cast<std::int64_t>(::timegm(&tm));
}

// The earliest instant whose local reading is `reading`; none when the
// local clock skips it.
std::optional<std::int64_t> instant_of(std::int64_t reading) {
  // Offsets change at most once within a day around any date, so the
  // offsets a day before and a day after are the only candidates.
  std::optional<std::int64_t> best;
  for (const std::int64_t probe : {reading - 86'400, reading + 86'400}) {
    const auto local = local_reading(probe);
    if (!local) continue;
    const std::int64_t offset = *local - probe;
    const std::int64_t candidate = reading - offset;
    if (local_reading(candidate) == reading && (!best || candidate < *best)) best = candidate;
  }
  return best;
}

}  // namespace

bool due_now(const Schedule& schedule, const std::optional<protocol::BackupSummary>& summary,
             std::int64_t now_unix) {
  if (!schedule.valid() || schedule.every == "off") return false;
  const auto now_local = local_reading(now_unix);
  if (!now_local) return false;
  const std::int64_t day_start = *now_local - (((*now_local % 86'400) + 86'400) % 86'400);
  std::int64_t slot = 0;
  if (schedule.every == "hourly") {
    const std::int64_t hour_start = *now_local - (((*now_local % 3600) + 3600) % 3600);
    slot = hour_start + (schedule.at % 60) * 60;
    if (slot > *now_local) slot -= 3600;
  } else if (schedule.every == "daily") {
    slot = day_start + std::int64_t{schedule.at} * 60;
    if (slot > *now_local) slot -= 86'400;
  } else {
    // 1970-01-01 was a Thursday: day 3 when Monday is day 0.
    const std::int64_t days = day_start / 86'400;
    const std::int64_t today = (((days + 3) % 7) + 7) % 7;
    const std::int64_t back = ((today - schedule.weekday) % 7 + 7) % 7;
    slot = day_start - back * 86'400 + std::int64_t{schedule.at} * 60;
    if (slot > *now_local) slot -= 7 * 86'400;
  }
  // A slot the clocks skip when they are set forward falls an hour later.
  auto slot_unix = instant_of(slot);
  if (!slot_unix) slot_unix = instant_of(slot + 3600);
  if (!slot_unix) return false;

  if (!summary) return true;
  if (summary->last_success >= *slot_unix) return false;
  if (summary->last_started < *slot_unix) return true;
  // `now_unix` is a date the local clock can read, so this cannot overflow,
  // whatever the history says.
  return std::max(summary->last_started, summary->last_ended) <= now_unix - kRetrySpacing;
}

bool due_now(const Schedule& schedule, const std::optional<protocol::BackupSummary>& summary) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return due_now(schedule, summary, std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// ---- the job slot
// --------------------------------------------------------------------------------

namespace {

// The secrets map of a job from its JSON text: one object whose values are
// all strings, each name once; only white space may follow. None otherwise.
std::optional<kestrin_remote::secrets::JobSecrets> job_secrets(std::string_view text) {
  auto value = json::parse(text, 2);
  if (!value) return std::nullopt;
  const json::Object* object = value->as_object();
  if (object == nullptr) return std::nullopt;
  kestrin_remote::secrets::JobSecrets out;
  for (const auto& [name, v] : *object) {
    const std::string* secret = v.as_string();
    if (secret == nullptr) return std::nullopt;
    if (!out.emplace(name, kestrin_remote::secrets::Secret(*secret)).second) return std::nullopt;
  }
  return out;
}

}  // namespace

// What a running job holds in its state folder (see `clear_ended_jobs`):
// its mark, locked, and a lock on its index snapshot. Released, both locks
// go; the mark stays unless the job's end removed it.
class Backups::Hold {
 public:
  // Places the mark of a job that starts now and takes both locks. A hold
  // that cannot be placed holds nothing: the job runs all the same, as
  // before marks were kept.
  static std::shared_ptr<Hold> take(const fs::path& dir, const Record& line, std::string kind,
                                    const std::optional<fs::path>& snapshot) {
    auto hold = std::make_shared<Hold>();
    if (snapshot) {
      auto fd = kestrin::base::open_fd(*snapshot, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
      if (fd && kestrin::base::lock_fd(fd->get(), LOCK_SH)) hold->snapshot_ = std::move(*fd);
    }
    const fs::path mark =
        dir / (std::string(kMarkPrefix) + line.target + "-" +
               std::to_string(kestrin::base::random_u64()) + std::string(kMarkSuffix));
    auto fd = place_locked(dir, mark, mark_text(line, kind));
    if (!fd) return hold;
    (void)kestrin::base::sync_dir(dir);
    hold->dir_ = dir;
    hold->mark_ = mark;
    hold->mark_fd_ = std::move(*fd);
    hold->line_ = line;
    hold->kind_ = std::move(kind);
    return hold;
  }

  // The job has sent `bytes_sent` so far: the mark says so, and that the
  // job still ran now. A mark that cannot be replaced stays as it was.
  void update(std::uint64_t bytes_sent) {
    std::lock_guard lock(mu_);
    if (mark_.empty()) return;
    line_.bytes_sent = bytes_sent;
    line_.ended = std::max(unix_now(), line_.started);
    if (auto fd = place_locked(dir_, mark_, mark_text(line_, kind_))) {
      // The lock of the new mark is held before the old one's goes.
      mark_fd_ = std::move(*fd);
    }
  }

  // The job ended and leaves its own history line: its mark goes.
  void remove_mark() {
    std::lock_guard lock(mu_);
    if (mark_.empty()) return;
    std::error_code ec;
    fs::remove(mark_, ec);
    mark_.clear();
  }

  // Both locks go.
  void release() {
    std::lock_guard lock(mu_);
    mark_.clear();
    mark_fd_ = kestrin::base::UniqueFd();
    snapshot_ = kestrin::base::UniqueFd();
  }

 private:
  std::mutex mu_;
  fs::path dir_;
  fs::path mark_;
  kestrin::base::UniqueFd mark_fd_;
  kestrin::base::UniqueFd snapshot_;
  Record line_;
  std::string kind_;
};

namespace {

// The history line of an ended job.
Record record_of(const Profile& profile, const std::string& action, std::int64_t started,
                 const Outcome& o) {
  Record r;
  r.target = profile.id;
  r.name = profile.name;
  r.action = action;
  r.started = started;
  r.ended = unix_now();
  r.error = o.error;
  // A failed job still tells the generation the target holds, the warning
  // it ran under and the bytes it sent before it ended; its other figures
  // are those of a job that did nothing.
  r.generation = o.generation;
  r.warning = o.warning;
  r.bytes_sent = o.bytes_sent;
  if (!o.error) {
    r.files = o.files;
    r.uploaded = o.uploaded;
    r.stored_bytes = o.stored_bytes;
    r.full_bytes = o.full_bytes;
    r.growth_per_day = o.growth_per_day;
    r.kept = o.kept;
    r.pruned_generations = o.pruned_generations;
    r.pruned_bytes = o.pruned_bytes;
    r.left_out = o.left_out;
  }
  r.seen_fingerprint = o.seen_fingerprint;
  r.damaged = o.damaged;
  r.message = o.message;
  return r;
}

}  // namespace

std::string note_line(const JobNote& n) {
  std::string line = "backup ";
  if (!n.result) {
    line += "started";
  } else if (*n.result == "done" || *n.result == "cancelled") {
    line += *n.result;
  } else {
    line += "failed";
  }
  line += ": kind=" + n.kind + " target=" + n.target + " action=" + n.action;
  if (n.result) {
    line += " result=" + *n.result + " bytes=" + std::to_string(n.bytes) +
            " seconds=" + std::to_string(n.seconds);
    if (n.message && *n.result != "done" && *n.result != "cancelled") line += ": " + *n.message;
  }
  return line;
}

void Backups::Slot::note(JobNote n) {
  constexpr std::size_t kMaxNotes = 64;
  notes.push_back(std::move(n));
  while (notes.size() > kMaxNotes) notes.pop_front();
}

std::vector<JobNote> Backups::take_notes() {
  std::lock_guard lock(slot_->mu);
  std::vector<JobNote> out(std::make_move_iterator(slot_->notes.begin()),
                           std::make_move_iterator(slot_->notes.end()));
  slot_->notes.clear();
  return out;
}

void Backups::keep_mark() {
  // While the bytes grow, at most this often; else as often as this, so
  // that the mark says how long the job ran.
  constexpr auto kMarkEvery = std::chrono::seconds(2);
  constexpr auto kMarkAtLeast = std::chrono::seconds(60);
  std::shared_ptr<Hold> hold;
  std::uint64_t sent = 0;
  {
    std::lock_guard lock(slot_->mu);
    if (!slot_->job || slot_->job->end || !slot_->job->hold) return;
    Job& job = *slot_->job;
    sent = job.reported ? job.progress.bytes_sent : job.live.snapshot().bytes_sent;
    const Clock::time_point now = Clock::now();
    const auto since = now - std::max(job.marked_at, job.started);
    if (since < (sent == job.marked ? kMarkAtLeast : kMarkEvery)) return;
    job.marked = sent;
    job.marked_at = now;
    hold = job.hold;
  }
  // Written outside the slot's lock: `info` and the other calls do not wait
  // for the disk.
  hold->update(sent);
}

std::size_t Backups::record_ended_jobs(const fs::path& state_folder) {
  std::vector<JobNote> ended = clear_ended_jobs(state_folder);
  std::lock_guard lock(slot_->mu);
  for (JobNote& n : ended) slot_->note(std::move(n));
  return ended.size();
}

bool known_action(std::string_view action) {
  return action == "run" || action == "full" || action == "verify";
}

Backups::Backups() : slot_(std::make_shared<Slot>()) {
  slot_->runner = [](const JobRun& job) { return remote_job(job); };
}

Backups::Backups(Runner runner) : Backups() { slot_->runner = std::move(runner); }

std::expected<void, std::string> Backups::start(std::string action, Profile profile,
                                                Prepared prepared) {
  auto started = start_with_secret(std::move(action), std::move(profile), std::move(prepared),
                                   kestrin::base::SecretString("{}"));
  if (!started) return std::unexpected(std::move(started.error()));
  return {};
}

std::expected<std::shared_ptr<std::atomic<bool>>, std::string> Backups::start_with_secret(
    std::string action, Profile profile, Prepared prepared, kestrin::base::SecretString secret) {
  if (!known_action(action)) return std::unexpected("bad_request");
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  const kestrin_remote::backup::Progress live;
  Runner runner;
  {
    std::lock_guard lock(slot_->mu);
    if (slot_->job && !slot_->job->end) return std::unexpected("busy");
    if (!slot_->runner) return std::unexpected("busy");
    runner = slot_->runner;
    slot_->job = Job{profile.id, profile.name, action, Clock::now(), std::nullopt, {}, {}, false,
                     live,       cancel,       {}};
    if (kestrin_remote::connect::sends_credentials_in_clear(profile)) {
      slot_->job->warning = std::string(kCredentialsInClear);
    }
    slot_->note(JobNote{profile.kind, profile.id, action, std::nullopt, 0, 0, std::nullopt});
  }
  const std::int64_t started_unix = unix_now();
  // The job's mark says, should its process end first, how far it got: it
  // started, and nothing more. It goes into the state folder as it is (the
  // preparation made it); none is placed where there is none yet.
  std::shared_ptr<Hold> hold = std::make_shared<Hold>();
  if (!prepared.vault_folder.empty()) {
    hold = Hold::take(state_dir(fs::path(prepared.vault_folder)),
                      record_of(profile, action, started_unix, Outcome{}), profile.kind,
                      prepared.snapshot);
  }
  {
    // The job has not begun: it is the slot's job still.
    std::lock_guard lock(slot_->mu);
    if (slot_->job && slot_->job->cancel == cancel) slot_->job->hold = hold;
  }

  auto body = [slot = slot_, cancel, live, started_unix, hold, runner = std::move(runner),
               action = std::move(action), profile = std::move(profile),
               prepared = std::move(prepared),
               secret = std::move(secret)](std::optional<std::string_view> refused) mutable {
    const auto mine = [&](Slot& s) { return s.job && s.job->cancel == cancel; };
    std::optional<kestrin_remote::secrets::JobSecrets> secrets;
    if (!refused) secrets = job_secrets(secret.view());
    secret.clear();
    Outcome outcome;
    if (refused) {
      outcome.error = std::string(*refused);
    } else if (!secrets) {
      outcome.error = "bad_request";
    } else {
      const JobRun run{action,
                       profile,
                       prepared,
                       *cancel,
                       [&](const Progress& p) {
                         std::lock_guard lock(slot->mu);
                         if (mine(*slot)) {
                           slot->job->progress = p;
                           slot->job->reported = true;
                         }
                       },
                       cancel,
                       live,
                       *secrets};
      try {
        outcome = runner(run);
      } catch (...) {
        outcome.error = "local_io";
      }
      // The values wipe themselves as the map drops them.
      secrets.reset();
    }
    if (prepared.snapshot) {
      std::error_code ec;
      fs::remove(*prepared.snapshot, ec);
      fs::remove(keep_list_path(*prepared.snapshot), ec);
    }
    // The bytes the job sent: a job that ended early (failed or cancelled)
    // reports none in its outcome, but its progress counted what reached
    // the target. The history line, the watcher's note and the status all
    // give this one figure.
    {
      std::lock_guard lock(slot->mu);
      const std::uint64_t counted = mine(*slot) && slot->job->reported
                                        ? slot->job->progress.bytes_sent
                                        : live.snapshot().bytes_sent;
      outcome.bytes_sent = std::max(outcome.bytes_sent, counted);
    }
    // One history line per job, when the state folder exists or can be made.
    // The mark goes first: a process that ends in between leaves no line
    // rather than a second one.
    hold->remove_mark();
    if (!prepared.vault_folder.empty()) {
      const fs::path dir = state_dir(fs::path(prepared.vault_folder));
      if (make_state_dir(dir))
        append_history(dir, record_of(profile, action, started_unix, outcome));
    }
    hold->release();
    std::lock_guard lock(slot->mu);
    if (mine(*slot)) {
      Job& job = *slot->job;
      job.end = Clock::now();
      const std::uint64_t sent = outcome.bytes_sent;
      const auto took = std::chrono::duration_cast<std::chrono::seconds>(*job.end - job.started);
      slot->note(JobNote{profile.kind, profile.id, action, outcome.error.value_or("done"), sent,
                         static_cast<std::uint64_t>(std::max<std::int64_t>(took.count(), 0)),
                         outcome.error ? outcome.message : std::nullopt});
      job.outcome = std::move(outcome);
    }
  };
  // Held by the caller as well, so that a job whose thread cannot be
  // started is ended here all the same.
  auto job = std::make_shared<decltype(body)>(std::move(body));
  try {
    std::thread thread([job]() {
      ::pthread_setname_np(::pthread_self(), "kestrin-backup");
      (*job)(std::nullopt);
    });
    thread.detach();
  } catch (const std::system_error&) {
    // The job ends before it began, as any other job ends: its snapshot
    // removed, in the status, the history and the notes, with the word
    // that says why.
    (*job)(kThreadStartFailed);
    return std::unexpected(std::string(kThreadStartFailed));
  }
  return cancel;
}

bool Backups::busy() const {
  std::lock_guard lock(slot_->mu);
  return slot_->job && !slot_->job->end;
}

std::optional<protocol::BackupJobInfo> Backups::info() const {
  std::lock_guard lock(slot_->mu);
  if (!slot_->job) return std::nullopt;
  const Job& job = *slot_->job;
  const Clock::time_point now = Clock::now();
  if (job.end && now - *job.end > kShownAfterEnd) return std::nullopt;
  using std::chrono::duration_cast;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;

  protocol::BackupJobInfo out;
  out.target = job.target;
  out.name = job.name;
  out.action = job.action;
  Progress progress = job.progress;
  if (!job.reported) {
    const auto snap = job.live.snapshot();
    progress = Progress{std::string(snap.phase), snap.files_done, snap.files_total, snap.bytes_done,
                        snap.bytes_total,        snap.bytes_sent, snap.error};
  }
  out.phase = !job.end ? progress.phase : (job.outcome.error ? "failed" : "done");
  out.files_done = progress.files_done;
  out.files_total = progress.files_total;
  out.bytes_done = progress.bytes_done;
  out.bytes_total = progress.bytes_total;
  out.bytes_sent = std::max(progress.bytes_sent, job.outcome.bytes_sent);
  const Clock::time_point until = job.end ? *job.end : now;
  out.bytes_per_second = protocol::BackupJobInfo::rate_for(
      out.bytes_done, duration_cast<nanoseconds>(until - job.started).count());
  if (!job.end) {
    out.eta_secs = protocol::BackupJobInfo::eta_secs_for(out.bytes_done, out.bytes_total,
                                                         out.bytes_per_second);
  } else {
    out.done_secs_ago = static_cast<std::uint64_t>(duration_cast<seconds>(now - *job.end).count());
  }
  out.elapsed_secs = static_cast<std::uint64_t>(
      std::max<std::int64_t>(duration_cast<seconds>(until - job.started).count(), 0));
  out.error = job.end && job.outcome.error ? job.outcome.error : progress.error;
  out.uploaded = job.outcome.uploaded;
  out.files = job.outcome.files;
  out.generation = job.outcome.generation;
  if (!job.end) {
    out.warning = job.warning;
  } else {
    out.warning = job.outcome.warning;
    out.seen_fingerprint = job.outcome.seen_fingerprint;
    out.damaged = job.outcome.damaged;
    out.message = job.outcome.message;
  }
  return out;
}

void Backups::cancel() {
  std::lock_guard lock(slot_->mu);
  if (slot_->job && !slot_->job->end) slot_->job->cancel->store(true);
}

}  // namespace kestrin_worker::backup
