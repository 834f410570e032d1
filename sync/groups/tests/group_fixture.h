/*
 * Builds real files with exact modification times, so that an analysis sees the sizes and times a
 * test chose. The usual order is put, agree, then further changes, then analyse: agree records
 * what is on disk at that moment, and later differences are what the analysis finds. row_of and
 * work_of pick single paths out of its result.
 */
#pragma once
// A group of member folders in a temporary folder, with its database, for
// the analysis and run tests.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "sync/groups/db.h"
#include "sync/groups/groups.h"
#include "sync/groups/paths.h"
#include "sync/groups/plan.h"
#include "testing/temp_dir.h"

namespace kestrin_sync::groups::testing {

namespace fs = std::filesystem;

inline constexpr std::int64_t kT0 = 1700000000LL * 1000000000LL;  // a whole second

class GroupFixture {
 public:
  explicit GroupFixture(std::size_t members, Role role = Role::TwoWay) : dir_("grp") {
    group.id = "g";
    group.name = "test";
    for (std::size_t i = 0; i < members; ++i) {
      Member m;
      // Ids run "A", "B" and so on, and each is also the name of the member's folder.
      m.id = std::string(1, static_cast<char>('A' + i));
      m.path = (dir_ / m.id).string();
      m.role = role;
      fs::create_directories(m.path);
      group.members.push_back(m);
    }
    // The database lies beside the member folders, not in one, so it is never among a member's own
    // files. A failed open throws here.
    db.emplace(db::Db::open((dir_ / "g.db").string()).value());
  }

  fs::path root(std::size_t i) const { return group.members[i].path; }
  fs::path file(std::size_t i, const std::string& p) const { return root(i) / p; }
  const fs::path& dir() const { return dir_.path(); }

  // Writes a file with the given modification time in nanoseconds.
  void put(std::size_t i, const std::string& p, const std::string& data,
           std::int64_t mtime = kT0) const {
    const fs::path f = file(i, p);
    fs::create_directories(f.parent_path());
    std::ofstream(f, std::ios::binary | std::ios::trunc) << data;
    // Comes last because writing the file sets its time to the present.
    touch(i, p, mtime);
  }
  void touch(std::size_t i, const std::string& p, std::int64_t mtime) const {
    struct timespec t[2];
    // With UTIME_OMIT the access time stays as it is and the seconds beside it are ignored.
    t[0].tv_sec = 0;
    t[0].tv_nsec = UTIME_OMIT;
    t[1].tv_sec = mtime / 1000000000;
    t[1].tv_nsec = mtime % 1000000000;
    utimensat(AT_FDCWD, file(i, p).c_str(), t, 0);
  }
  std::string read(std::size_t i, const std::string& p) const {
    std::ifstream in(file(i, p), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool has(std::size_t i, const std::string& p) const {
    struct stat st {};
    // lstat does not follow links, so a link counts as present even when its target is missing.
    return lstat(file(i, p).c_str(), &st) == 0;
  }

  // Records the present files at p as the group's last agreement: a base row
  // for every member holding it, and the agreed row of the first.
  void agree(const std::string& p) {
    // Stays empty when no member holds the file, and the path is then recorded as agreed absent. A
    // member without the file is passed over, so a base row it already has remains.
    std::optional<db::Known> agreed;
    for (std::size_t i = 0; i < group.members.size(); ++i) {
      struct stat st {};
      if (stat(file(i, p).c_str(), &st) != 0) continue;
      db::Known k{st.st_size, paths::mtime_ns(st), std::nullopt};
      ASSERT_TRUE(db->set_base(group.members[i].id, p, k));
      if (!agreed) agreed = k;
    }
    ASSERT_TRUE(db->set_agreed(p, agreed));
  }

  plan::Analysis analyse(const Options& options = {}) {
    auto a = plan::analyse(*db, group, options, meter);
    // A failure is reported, but the test goes on with an empty analysis, since an ASSERT cannot
    // return from a function with a result.
    EXPECT_TRUE(a) << a.error().text;
    return a ? std::move(*a) : plan::Analysis{};
  }

  Group group;
  std::optional<db::Db> db;
  Meter meter;

 private:
  kestrin::testing::TempDir dir_;
};

// The pointer leads into the analysis passed in, so that must outlive it; null means the path has
// no row.
inline const plan::Row* row_of(const plan::Analysis& a, const std::string& p) {
  for (const auto& r : a.rows) {
    if (r.p == p) return &r;
  }
  return nullptr;
}

inline const plan::Work* work_of(const plan::Analysis& a, const std::string& p) {
  for (const auto& w : a.work) {
    if (w.p == p) return &w;
  }
  return nullptr;
}

}  // namespace kestrin_sync::groups::testing
