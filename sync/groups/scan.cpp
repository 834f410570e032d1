/*
 * Walks one member folder and writes its files to the group database as scan rows, with counts and
 * gaps gathered in a ScanReport. A Walker lists the folders; write_walk() runs it on a second
 * thread, which passes the files through a bounded Pipe to put_scan() on the calling thread. The
 * Walker changes the report from that second thread, so scan() touches the report again only after
 * write_walk() has joined it. Known hashes are attached last, once the rows are written.
 */
#include "sync/groups/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/utf8.h"
#include "sync/groups/db.h"
#include "sync/groups/exclude.h"
#include "sync/groups/paths.h"

namespace kestrin_sync::groups::scan {

namespace json = kestrin::json;

json::Value ScanReport::to_json_value() const {
  json::Array g;
  g.reserve(gaps.size());
  for (const auto& x : gaps) g.emplace_back(x);
  return json::Object{
      {"member", member},
      {"reachable", reachable},
      {"error", error ? json::Value(*error) : json::Value()},
      {"files", files},
      {"bytes", bytes},
      {"online_only", online_only},
      {"gaps", std::move(g)},
      {"links", links},
      {"hashed_known", hashed_known},
  };
}

namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// Depth first over the member folder, folders and files last in first out.
class Walker {
 public:
  Walker(std::string root, const exclude::Excludes& rules, ScanReport& report)
      : root_(std::move(root)), rules_(rules), report_(report) {
    // The empty path stands for the member folder itself, where the walk begins.
    stack_.emplace_back();
  }

  // Hands out the files already listed before it opens another folder, so files_ holds the files
  // of one folder at most.
  bool next(std::string& p, db::Seen& seen) {
    for (;;) {
      if (!files_.empty()) {
        p = std::move(files_.back().first);
        seen = std::move(files_.back().second);
        files_.pop_back();
        return true;
      }
      if (stack_.empty()) return false;
      std::string folder = std::move(stack_.back());
      stack_.pop_back();
      list(folder);
    }
  }

 private:
  void gap(const std::string& rel) { report_.gaps.push_back(rel); }

  void list(const std::string& folder) {
    // Reached from the member's folder without following a link: a folder
    // replaced by one since it was pushed is a gap, not a way out.
    auto opened = paths::open_folder(root_, folder, false);
    if (!opened) {
      gap(folder);
      return;
    }
    Dir dir(fdopendir(opened->get()));
    if (!dir) {
      gap(folder);
      return;
    }
    // The stream now owns the descriptor and closedir() closes it; keeping it in opened as well
    // would close it twice. On the failure above, opened still owns it.
    opened->release();
    const int at = dirfd(dir.get());
    for (;;) {
      // readdir() returns null both at the end and on an error, and only errno tells them apart,
      // so it is cleared before each call.
      errno = 0;
      const dirent* e = readdir(dir.get());
      if (e == nullptr) {
        if (errno != 0) gap(folder);
        return;
      }
      const std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      // A name that cannot be recorded cannot be a gap of its own, so the folder holding it
      // becomes the gap.
      if (!kestrin::base::is_valid_utf8(name)) {
        gap(folder);
        continue;
      }
      std::string rel = folder.empty() ? std::string(name) : folder + "/" + std::string(name);
      if (!paths::safe_rel(rel)) {
        gap(folder);
        continue;
      }
      unsigned type = e->d_type;
      struct stat st {};
      bool have_stat = false;
      // Some file systems do not report the type in the entry, so it is asked for here, without
      // following a link.
      if (type == DT_UNKNOWN) {
        if (fstatat(at, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          gap(rel);
          continue;
        }
        have_stat = true;
        // Sockets, pipes and devices end as DT_UNKNOWN and pass all branches below, with no row
        // and no gap.
        type = S_ISREG(st.st_mode)   ? DT_REG
               : S_ISDIR(st.st_mode) ? DT_DIR
               : S_ISLNK(st.st_mode) ? DT_LNK
                                     : DT_UNKNOWN;
      }
      if (type == DT_REG) {
        if (rules_.excluded(rel, false)) continue;
        if (!have_stat && fstatat(at, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          gap(rel);
          continue;
        }
        // The type from the entry can be out of date: the file may have been replaced before
        // fstatat() looked at it.
        if (!S_ISREG(st.st_mode)) {
          gap(rel);
          continue;
        }
        db::Seen seen;
        seen.s = st.st_size;
        seen.m = paths::mtime_ns(st);
        // Device 2049 and inode 77 give "2049:77".
        seen.fid = std::to_string(static_cast<std::uint64_t>(st.st_dev)) + ":" +
                   std::to_string(static_cast<std::uint64_t>(st.st_ino));
        seen.cloud = false;  // no online-only placeholders on this platform
        report_.files += 1;
        report_.bytes += static_cast<std::uint64_t>(st.st_size);
        files_.emplace_back(std::move(rel), std::move(seen));
      } else if (type == DT_DIR) {
        // An excluded folder is never opened, so nothing below it is counted or becomes a gap.
        if (!rules_.excluded(rel, true)) stack_.push_back(std::move(rel));
      } else if (type == DT_LNK) {
        // The exclude rules are not asked here, so a link with an excluded name is still a gap.
        report_.links += 1;
        gap(rel);
      }
    }
  }

  std::string root_;
  const exclude::Excludes& rules_;
  ScanReport& report_;
  std::vector<std::string> stack_;
  std::vector<std::pair<std::string, db::Seen>> files_;
};

// The files of a walk, handed from the walking thread to the thread that
// writes them in chunks, at most a few chunks ahead: the folders are listed
// while the rows before are written, and memory holds only those chunks.
class Pipe {
 public:
  using Chunk = std::vector<std::pair<std::string, db::Seen>>;
  static constexpr std::size_t kChunk = 512;
  static constexpr std::size_t kAhead = 8;

  // False once the writer gave up: the walk can stop.
  bool push(Chunk c) {
    std::unique_lock lk(mu_);
    // At most 8 chunks of 512 files wait here, 4096 files in all; a full queue blocks the walk
    // until pop() or close().
    space_.wait(lk, [&] { return chunks_.size() < kAhead || closed_; });
    if (closed_) return false;
    chunks_.push_back(std::move(c));
    ready_.notify_one();
    return true;
  }
  void finish() {
    std::lock_guard lk(mu_);
    finished_ = true;
    ready_.notify_one();
  }
  // The next chunk; none at the end of the walk.
  std::optional<Chunk> pop() {
    std::unique_lock lk(mu_);
    // finished_ alone does not end the reading: chunks queued before finish() are still handed out
    // first.
    ready_.wait(lk, [&] { return !chunks_.empty() || finished_; });
    if (chunks_.empty()) return std::nullopt;
    Chunk c = std::move(chunks_.front());
    chunks_.pop_front();
    space_.notify_one();
    return c;
  }
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    space_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<Chunk> chunks_;
  bool finished_ = false;
  bool closed_ = false;
};

// Writes the member's scan from a walk on a thread of its own; the walk runs
// on this thread when no thread can be started.
Result<std::uint64_t> write_walk(db::Db& db, const std::string& member, Walker& walker) {
  Pipe pipe;
  std::thread walking;
  try {
    walking = std::thread([&] {
      Pipe::Chunk chunk;
      std::string p;
      db::Seen seen;
      while (walker.next(p, seen)) {
        chunk.emplace_back(std::move(p), std::move(seen));
        // The exchange leaves chunk empty, so after a refused push nothing is sent again below. A
        // walk of 1100 files sends 512, 512 and, after the loop, 76.
        if (chunk.size() == Pipe::kChunk && !pipe.push(std::exchange(chunk, {}))) break;
      }
      if (!chunk.empty()) (void)pipe.push(std::move(chunk));
      pipe.finish();
    });
  } catch (const std::system_error&) {
    // No thread was started, so the walker is still at its beginning and can be used from here.
    return db.put_scan(
        member, [&](std::string& p, db::Seen& s) -> Result<bool> { return walker.next(p, s); });
  }
  Pipe::Chunk chunk;
  std::size_t at = 0;
  auto written = db.put_scan(member, [&](std::string& p, db::Seen& s) -> Result<bool> {
    if (at == chunk.size()) {
      auto next = pipe.pop();
      if (!next) return false;
      chunk = std::move(*next);
      at = 0;
    }
    p = std::move(chunk[at].first);
    s = std::move(chunk[at].second);
    ++at;
    return true;
  });
  // put_scan() may return early on an error while the walk waits for space; without close() before
  // it, join() would then wait forever.
  pipe.close();
  walking.join();
  return written;
}

}  // namespace

ScanReport scan(db::Db& db, const Group& group, const Member& member) {
  ScanReport report;
  report.member = member.id;
  auto rules = exclude::Excludes::make(group.excludes, member.excludes);
  if (!rules) {
    report.error = rules.error();
    return report;
  }
  {
    // The walker would record an unreadable root only as a gap, and the member would pass as
    // reachable with no files.
    Dir probe(opendir(member.path.c_str()));
    if (!probe) {
      report.error = "cannot list the folder: " + Error::last().text;
      return report;
    }
  }
  Walker walker(member.path, *rules, report);
  auto written = write_walk(db, member.id, walker);
  if (!written) {
    report.error = written.error().text;
    return report;
  }
  // Set only once all rows are written; on the earlier returns it stays false, and the analysis
  // holds the member as unreachable.
  report.reachable = true;
  auto known = db.attach_known(member.id);
  // Failing to attach known hashes does not fail the scan; the count is then 0.
  report.hashed_known = known ? *known : 0;
  return report;
}

}  // namespace kestrin_sync::groups::scan
