#include "sync/groups/apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/blake3.h"
#include "base/file.h"
#include "base/json_record.h"
#include "base/random.h"
#include "sync/groups/deleted.h"
#include "sync/groups/paths.h"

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

Result<bool> same_meta(const std::string& path, const std::optional<db::Seen>& row) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    const int code = errno;
    if (code == ENOENT) return !row.has_value();
    return std::unexpected(Error::from_errno(code));
  }
  if (!row) return false;
  return S_ISREG(st.st_mode) && st.st_size == row->s && paths::mtime_ns(st) == row->m;
}

namespace {

// The path of a temporary file, removed when dropped unless released.
class TempGuard {
 public:
  explicit TempGuard(std::string path) : path_(std::move(path)) {}
  TempGuard(TempGuard&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempGuard& operator=(TempGuard&& o) noexcept {
    if (this != &o) {
      if (!path_.empty()) ::unlink(path_.c_str());
      path_ = std::exchange(o.path_, {});
    }
    return *this;
  }
  ~TempGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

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

std::string parent_of(const std::string& rel) {
  const auto cut = rel.rfind('/');
  return cut == std::string::npos ? std::string() : rel.substr(0, cut);
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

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

    for (const auto& w : analysis.work) {
      if (meter_.stop.load()) {
        report_.stopped = true;
        break;
      }
      std::optional<db::Known> target = w.target;
      bool may_settle = true;
      for (const auto& a : w.actions) {
        MemberRun& mr = report_.members[a.member];
        if (mr.stopped) {
          may_settle = false;
          continue;
        }
        Outcome o = a.kind == plan::Action::Kind::Remove ? remove(a, w.p) : receive(a, w.p, target);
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

  Outcome remove(const plan::Action& a, const std::string& p) {
    const Member& m = group_.members[a.member];
    const std::string file = paths::full(m.path, p);
    auto same = same_meta(file, a.row);
    if (!same) return Outcome::failed(reason(same.error()));
    if (!*same) return Outcome::skipped();
    Result<std::string> moved = std::unexpected(other(""));
    if (auto e = fault(Step::MoveAside, file)) {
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
    return Outcome::done(std::nullopt);
  }

  // One attempt at a copy of the source into a temporary file beside the
  // target: its hash, or the outcome that ends the receive.
  struct Copy {
    std::optional<TempGuard> temp;
    std::string hash;
  };
  std::expected<Copy, Outcome> attempt(const plan::Action& a, const std::string& p,
                                       const std::string& source, const std::string& target) {
    const Member& to = group_.members[a.member];
    auto ok = same_meta(source, a.from_row);
    if (!ok) return std::unexpected(Outcome::failed(reason(ok.error())));
    if (!*ok) return std::unexpected(Outcome::skipped());
    ok = same_meta(target, a.row);
    if (!ok) return std::unexpected(Outcome::failed(reason(ok.error())));
    if (!*ok) return std::unexpected(Outcome::skipped());

    const auto step_error = [](const Error& e) {
      return e.kind == base::IoKind::StorageFull ? Outcome::full() : Outcome::failed(reason(e));
    };
    // The target's folders, below the member's folder only: a member folder
    // that is gone is never made again.
    if (!is_folder(to.path)) return std::unexpected(Outcome::failed(std::string(kFolderMissing)));
    const std::string folder = paths::full(to.path, parent_of(p));
    if (auto e = fault(Step::MakeFolders, folder)) return std::unexpected(step_error(*e));
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(step_error(Error::from_errno(ec.value())));

    std::array<std::uint8_t, 6> rnd{};
    base::random_bytes(rnd);
    Copy copy;
    copy.temp.emplace(paths::full(folder, ".kssync-" + base::to_hex(rnd) + ".part"));
    const std::string& temp = copy.temp->path();
    if (auto e = fault(Step::CreateTemp, temp)) return std::unexpected(step_error(*e));
    auto out = base::open_fd(temp, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!out) {
      copy.temp->release();  // nothing of ours to remove
      return std::unexpected(step_error(out.error()));
    }
    if (auto e = fault(Step::OpenSource, source)) return std::unexpected(step_error(*e));
    auto in = base::open_fd(source, O_RDONLY);
    if (!in) return std::unexpected(step_error(in.error()));

    const std::size_t size = static_cast<std::size_t>(
        std::clamp<std::int64_t>(a.from_row.s, 4096, std::int64_t{4194304}));
    std::vector<std::uint8_t> buf(size);
    base::Blake3 hasher;
    for (;;) {
      if (auto e = fault(Step::Read, source)) return std::unexpected(step_error(*e));
      const ssize_t n = ::read(in->get(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(step_error(Error::last()));
      }
      meter_.read_bytes.fetch_add(static_cast<std::uint64_t>(n));
      if (a.from_row.cloud) meter_.online_bytes.fetch_add(static_cast<std::uint64_t>(n));
      if (n == 0) break;
      const base::ByteView piece(buf.data(), static_cast<std::size_t>(n));
      hasher.update(piece);
      if (auto e = fault(Step::Write, temp)) return std::unexpected(step_error(*e));
      if (auto w = base::write_all(out->get(), piece); !w) {
        return std::unexpected(step_error(w.error()));
      }
    }
    if (auto e = fault(Step::Sync, temp)) return std::unexpected(step_error(*e));
    if (auto s = base::sync_fd(out->get()); !s) return std::unexpected(step_error(s.error()));
    if (a.from_row.m > 0) {
      if (auto e = fault(Step::SetTime, temp)) return std::unexpected(step_error(*e));
      struct timespec t[2];
      t[0].tv_sec = 0;
      t[0].tv_nsec = UTIME_OMIT;
      t[1].tv_sec = a.from_row.m / 1000000000;
      t[1].tv_nsec = a.from_row.m % 1000000000;
      if (::futimens(out->get(), t) != 0) return std::unexpected(step_error(Error::last()));
    }
    copy.hash = hasher.finalize().hex();
    return copy;
  }

  Outcome receive(const plan::Action& a, const std::string& p, std::optional<db::Known>& target) {
    if (a.from_row.cloud && group_.never_download_online_only) {
      return Outcome::failed("online-only file; downloading online-only files is turned off");
    }
    const Member& from = group_.members[a.from];
    const Member& to = group_.members[a.member];
    const std::string source = paths::full(from.path, p);
    const std::string dest = paths::full(to.path, p);

    std::optional<Copy> copy;
    for (int round = 0; round < 2; ++round) {
      auto made = attempt(a, p, source, dest);
      if (!made) return made.error();
      auto still = same_meta(source, a.from_row);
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

    // Already identical: the target stays as it is.
    if (a.row && a.row->h && *a.row->h == copy->hash) {
      copy->temp.reset();
      struct stat st {};
      if (::stat(dest.c_str(), &st) != 0) return Outcome::failed(reason(Error::last()));
      return finish(st);
    }
    auto ok = same_meta(dest, a.row);
    if (!ok || !*ok) return Outcome::skipped();
    std::optional<std::string> aside;
    if (a.row) {
      Result<std::string> moved = std::unexpected(other(""));
      if (auto e = fault(Step::MoveAside, dest)) {
        moved = std::unexpected(*e);
      } else {
        moved = deleted::move_aside(to.path, p, report_.run);
      }
      if (!moved) {
        return Outcome::failed("could not move the old copy to .sync_deleted: " +
                               reason(moved.error()));
      }
      aside = *moved;
    }
    std::optional<Error> renamed = fault(Step::Rename, dest);
    if (!renamed && ::rename(copy->temp->path().c_str(), dest.c_str()) != 0)
      renamed = Error::last();
    if (renamed) {
      if (aside) (void)::rename(aside->c_str(), dest.c_str());
      return Outcome::failed(reason(*renamed));
    }
    copy->temp->release();
    struct stat st {};
    if (::stat(dest.c_str(), &st) != 0) return Outcome::failed(reason(Error::last()));
    return finish(st);
  }

  static void remove_empty_folders(const std::string& root, const std::string& rel) {
    std::vector<std::string> segs;
    std::size_t start = 0;
    for (;;) {
      const auto end = rel.find('/', start);
      segs.push_back(rel.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    for (std::size_t k = segs.size() - 1; k >= 1; --k) {
      std::string sub = segs[0];
      for (std::size_t j = 1; j < k; ++j) sub += "/" + segs[j];
      if (::rmdir(paths::full(root, sub).c_str()) != 0) break;
    }
  }

  db::Db& db_;
  const Group& group_;
  Meter& meter_;
  std::int64_t now_;
  const FaultHook& hook_;
  RunReport report_;
  std::vector<std::pair<std::size_t, std::string>> removed_;
};

}  // namespace

Result<RunReport> run(db::Db& db, const Group& group, const plan::Analysis& analysis, Meter& meter,
                      std::int64_t now_secs, const FaultHook& hook) {
  return Runner(db, group, meter, now_secs, hook).go(analysis);
}

}  // namespace kestrin_sync::groups::apply
