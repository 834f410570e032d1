#include "sync/groups/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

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
    stack_.emplace_back();
  }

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
    opened->release();
    const int at = dirfd(dir.get());
    for (;;) {
      errno = 0;
      const dirent* e = readdir(dir.get());
      if (e == nullptr) {
        if (errno != 0) gap(folder);
        return;
      }
      const std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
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
      if (type == DT_UNKNOWN) {
        if (fstatat(at, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          gap(rel);
          continue;
        }
        have_stat = true;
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
        if (!S_ISREG(st.st_mode)) {
          gap(rel);
          continue;
        }
        db::Seen seen;
        seen.s = st.st_size;
        seen.m = paths::mtime_ns(st);
        seen.fid = std::to_string(static_cast<std::uint64_t>(st.st_dev)) + ":" +
                   std::to_string(static_cast<std::uint64_t>(st.st_ino));
        seen.cloud = false;  // no online-only placeholders on this platform
        report_.files += 1;
        report_.bytes += static_cast<std::uint64_t>(st.st_size);
        files_.emplace_back(std::move(rel), std::move(seen));
      } else if (type == DT_DIR) {
        if (!rules_.excluded(rel, true)) stack_.push_back(std::move(rel));
      } else if (type == DT_LNK) {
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
    Dir probe(opendir(member.path.c_str()));
    if (!probe) {
      report.error = "cannot list the folder: " + Error::last().text;
      return report;
    }
  }
  Walker walker(member.path, *rules, report);
  auto written = db.put_scan(
      member.id, [&](std::string& p, db::Seen& s) -> Result<bool> { return walker.next(p, s); });
  if (!written) {
    report.error = written.error().text;
    return report;
  }
  report.reachable = true;
  auto known = db.attach_known(member.id);
  report.hashed_known = known ? *known : 0;
  return report;
}

}  // namespace kestrin_sync::groups::scan
