// A run never reaches outside its members through a symbolic link: a folder
// of a member replaced by a link between analysis and run (its files moved
// to where the link points, so that they still look as the scan saw them)
// is refused for the paths below it, which are named in the report, and the
// rest of the run goes on.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "sync/groups/apply.h"
#include "sync/groups/deleted.h"
#include "sync/groups/tests/group_fixture.h"

namespace {

using namespace kestrin_sync::groups;
using namespace kestrin_sync::groups::testing;

constexpr std::int64_t kNow = 1709622902;

// Every entry below `root`, links not followed: files with their contents,
// folders and links by kind.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_symlink()) {
      out[rel] = "link";
    } else if (e.is_directory()) {
      out[rel] = "folder";
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

struct Case {
  const char* what;
  // Files written and agreed on before the analysis.
  std::function<void(GroupFixture&)> prepare;
  std::size_t member;  // whose folder becomes a link after the analysis
  const char* folder;  // which one
  const char* path;    // the action refused
  const char* target;  // the member the refusal is booked on
};

TEST(GroupLinks, AFolderReplacedByALinkAfterTheAnalysisIsNeverCrossed) {
  const auto agreed = [](GroupFixture& f, const std::string& p, const std::string& data) {
    f.put(0, p, data);
    f.put(1, p, data);
    f.agree(p);
  };
  const Case cases[] = {
      {"a receive into the folder",
       [&](GroupFixture& f) {
         agreed(f, "sub/keep", "k");
         f.put(0, "sub/x", "from A");
       },
       1, "sub", "sub/x", "B"},
      {"a replace in the folder",
       [&](GroupFixture& f) {
         agreed(f, "sub/x", "old");
         f.put(0, "sub/x", "new in A", kT0 + 5'000'000'000);
       },
       1, "sub", "sub/x", "B"},
      {"a removal from the folder",
       [&](GroupFixture& f) {
         agreed(f, "sub/x", "old");
         fs::remove(f.file(0, "sub/x"));
       },
       1, "sub", "sub/x", "B"},
      {"a copy read from the folder",
       [&](GroupFixture& f) {
         agreed(f, "sub/keep", "k");
         f.put(0, "sub/x", "from A");
       },
       0, "sub", "sub/x", "B"},
      {"a removal into a deleted-files folder that is a link",
       [&](GroupFixture& f) {
         agreed(f, "x", "old");
         fs::remove(f.file(0, "x"));
       },
       1, ".sync_deleted", "x", "B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GroupFixture f(2);
    c.prepare(f);
    f.put(0, "other.txt", "o");
    const plan::Analysis a = f.analyse();
    ASSERT_NE(work_of(a, c.path), nullptr);

    // The folder moves out, with what it holds, and a link takes its place.
    const fs::path outside = f.dir() / "outside";
    fs::create_directories(outside);
    const fs::path there = f.root(c.member) / c.folder;
    if (fs::exists(there)) {
      fs::rename(there, outside / c.folder);
    } else {
      fs::create_directories(outside / c.folder);
    }
    fs::create_directory_symlink(outside / c.folder, there);
    const auto before = snapshot(outside);

    auto report = apply::run(*f.db, f.group, a, f.meter, kNow);
    ASSERT_TRUE(report) << report.error().text;
    EXPECT_EQ(snapshot(outside), before);
    // The refused action is named, and it is the only one.
    EXPECT_EQ(report->failures.size(), 1u);
    if (!report->failures.empty()) {
      EXPECT_EQ(report->failures[0].member, c.target);
      EXPECT_EQ(report->failures[0].p, c.path);
      EXPECT_EQ(report->failures[0].reason, apply::kThroughLink);
    }
    if (c.member == 0) {
      EXPECT_FALSE(f.has(1, c.path));
    }
    // The rest of the run went on.
    EXPECT_EQ(f.read(1, "other.txt"), "o");
    EXPECT_FALSE(f.has(1, ".sync_deleted/" + deleted::stamp(kNow)));
  }
}

}  // namespace
