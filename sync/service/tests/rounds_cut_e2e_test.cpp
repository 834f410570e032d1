// Two sync services on 127.0.0.1 keeping one folder the same, where a round
// ends as though a process had been killed in it: once files have landed on
// one side and before either side saved what the round agreed. What landed
// is never taken for a change of the side it landed on, a deletion made
// afterwards stands on both sides, and two sides whose agreed versions
// differ (a state an earlier build could leave) come together again.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "base/blake3.h"
#include "sync/folder/folder.h"
#include "sync/service/service.h"
#include "sync/service/store.h"
#include "sync/service/tests/on_demand_fixture.h"
#include "testing/temp_dir.h"

namespace {

using namespace kestrin_sync::service;
namespace fs = std::filesystem;
namespace folder = kestrin_sync::folder;
using namespace std::chrono_literals;

using on_demand_fixture::CountedRounds;
using on_demand_fixture::CutEnv;
using on_demand_fixture::kShare;
using on_demand_fixture::put;
using on_demand_fixture::read;

std::string hash_of(std::string_view text) { return kestrin::base::blake3(text).hex(); }

// The paths below a folder, each with its content (landing files left out).
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::string name = it->path().filename().string();
    if (name.rfind(".kssync-", 0) == 0) continue;
    out[fs::relative(it->path(), root).string()] = read(it->path());
  }
  return out;
}

// Every copy of `rel` in a device's recycle folder.
std::vector<std::string> recycled(const fs::path& state, const std::string& rel) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(state / "recycle", ec), end; !ec && it != end; it.increment(ec)) {
    if (fs::exists(it->path() / rel)) out.push_back(read(it->path() / rel));
  }
  return out;
}

class CutRounds : public on_demand_fixture::TrustedPair {
 protected:
  std::shared_ptr<CutEnv> owner_cut = std::make_shared<CutEnv>(100ms);
  std::shared_ptr<CutEnv> member_cut = std::make_shared<CutEnv>(100ms);
  std::shared_ptr<CountedRounds> counted = std::make_shared<CountedRounds>();
  fs::path A, B;

  void SetUp() override {
    owner_env = owner_cut;
    member_env = member_cut;
    owner_ops = counted;
    A = owner_dev.files.path();
    B = member_dev.files.path();
  }

  // Waits until `done` holds and then three more rounds went well, and
  // tells whether it still holds.
  bool settled(const std::function<bool()>& done) {
    if (!wait_for([&] { return done() && round_error().empty(); })) return false;
    const int seen = counted->good;
    if (!wait_for([&] { return counted->good >= seen + 3; })) return false;
    return done() && round_error().empty();
  }
};

// x.txt is in step; the owner rewrites it; the member's round lands the new
// version and ends there as though the member had been killed; the owner
// deletes x.txt. The deletion stands on both sides: the member's copy of
// the owner's version is not taken for a change the member made.
TEST_F(CutRounds, AVersionLandedOnTheMemberIsNotTakenForTheMembersChange) {
  put(A / "x.txt", "one", 300s);
  put(A / "keep.txt", "kept", 300s);
  start_both();
  ASSERT_TRUE(settled([&] { return read(B / "x.txt") == "one"; })) << round_error();

  member_cut->cut_at("member fetched");
  put(A / "x.txt", "two", 200s);
  ASSERT_TRUE(wait_for([&] { return member_cut->cut(); })) << round_error();
  ASSERT_EQ(read(B / "x.txt"), "two");
  fs::remove(A / "x.txt");

  ASSERT_TRUE(settled([&] { return tree(A) == tree(B); }))
      << round_error() << "\nowner: " << read(A / "x.txt") << ", member: " << read(B / "x.txt");
  EXPECT_FALSE(fs::exists(A / "x.txt"));
  EXPECT_FALSE(fs::exists(B / "x.txt"));
  EXPECT_EQ(read(B / "keep.txt"), "kept");
  // The member recycled the owner's version, as the owner deleted it.
  EXPECT_EQ(recycled(member_dev.state(), "x.txt"), std::vector<std::string>{"two"});
}

// The same on the owner's side: the member rewrites x.txt, the owner's round
// lands it and ends before the owner saves anything; the member deletes
// x.txt. The deletion stands on both sides.
TEST_F(CutRounds, AVersionLandedOnTheOwnerIsNotTakenForTheOwnersChange) {
  put(A / "x.txt", "one", 300s);
  start_both();
  ASSERT_TRUE(settled([&] { return read(B / "x.txt") == "one"; })) << round_error();

  owner_cut->cut_at("owner fetched");
  put(B / "x.txt", "two", 200s);
  ASSERT_TRUE(wait_for([&] { return owner_cut->cut(); })) << round_error();
  ASSERT_EQ(read(A / "x.txt"), "two");
  fs::remove(B / "x.txt");

  ASSERT_TRUE(settled([&] { return tree(A) == tree(B); }))
      << round_error() << "\nowner: " << read(A / "x.txt") << ", member: " << read(B / "x.txt");
  EXPECT_FALSE(fs::exists(A / "x.txt"));
  EXPECT_FALSE(fs::exists(B / "x.txt"));
  EXPECT_EQ(recycled(owner_dev.state(), "x.txt"), std::vector<std::string>{"two"});
}

// A round cut once both sides had changed the file: each side's version is
// kept, one of them as a conflict copy named after the device whose version
// it holds, and a second cut round makes no second copy.
TEST_F(CutRounds, AConflictCutShortMakesOneCopy) {
  put(A / "x.txt", "one", 300s);
  start_both();
  ASSERT_TRUE(settled([&] { return read(B / "x.txt") == "one"; })) << round_error();

  member_cut->cut_at("member fetched");
  put(A / "x.txt", "owner's", 200s);
  put(B / "x.txt", "member's", 200s);
  ASSERT_TRUE(wait_for([&] { return member_cut->cut(); })) << round_error();
  member_cut->cut_at("member fetched");
  ASSERT_TRUE(wait_for([&] { return member_cut->cut(); })) << round_error();

  ASSERT_TRUE(settled([&] { return tree(A) == tree(B); })) << round_error();
  const auto files = tree(A);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(read(A / "x.txt"), "member's");
  for (const auto& [p, text] : files) {
    if (p == "x.txt") continue;
    EXPECT_EQ(p.rfind("x (conflict Owner PC ", 0), 0u) << p;
    EXPECT_EQ(text, "owner's");
  }
}

// Agreed versions an earlier build left apart: the owner agreed x.txt was
// deleted and holds it again, the member agreed on the owner's x.txt and
// deleted it since. Each side waited for the other to act; now the copy
// held wins and both sides end the same.
TEST_F(CutRounds, AgreedVersionsLeftApartComeTogether) {
  put(A / "x.txt", "made again", 300s);
  put(A / "same.txt", "same", 300s);
  put(B / "same.txt", "same", 300s);
  const std::string x = hash_of("made again");
  {
    folder::LocalIndex owner_index;
    ASSERT_TRUE(owner_index.scan(A));
    ASSERT_TRUE(folder::save_index(owner_dev.state(), owner_index));
    ASSERT_TRUE(folder::save_base(owner_dev.state(), member_dev.id,
                                  {{"x.txt", ""}, {"same.txt", hash_of("same")}}));
    folder::LocalIndex member_index;
    ASSERT_TRUE(member_index.scan(B));
    member_index.files["x.txt"] = folder::deleted_entry("x.txt");
    ASSERT_TRUE(folder::save_index(member_dev.state(), member_index));
    ASSERT_TRUE(folder::save_base(member_dev.state(), owner_dev.id,
                                  {{"x.txt", x}, {"same.txt", hash_of("same")}}));
  }
  start_both();
  ASSERT_TRUE(settled([&] { return tree(A) == tree(B); }))
      << round_error() << "\nmember: " << read(B / "x.txt");
  EXPECT_EQ(read(B / "x.txt"), "made again");
  EXPECT_EQ(folder::load_base(owner_dev.state(), member_dev.id),
            folder::load_base(member_dev.state(), owner_dev.id));
}

// A member or an owner of the previous version keeps the folder in step
// with one of this version: edits and deletions both ways.
struct Versions {
  const char* what;
  std::uint32_t owner_v, member_v;
};

void PrintTo(const Versions& v, std::ostream* os) { *os << v.what; }

class PreviousVersion : public CutRounds, public ::testing::WithParamInterface<Versions> {};

TEST_P(PreviousVersion, StillSyncs) {
  owner_version = GetParam().owner_v;
  member_version = GetParam().member_v;
  put(A / "a.txt", "from the owner", 300s);
  put(B / "b.txt", "from the member", 300s);
  start_both();
  ASSERT_TRUE(settled([&] { return tree(A).size() == 2 && tree(A) == tree(B); })) << round_error();
  put(A / "b.txt", "edited by the owner", 200s);
  fs::remove(B / "a.txt");
  ASSERT_TRUE(settled([&] { return tree(A).size() == 1 && tree(A) == tree(B); })) << round_error();
  EXPECT_EQ(read(B / "b.txt"), "edited by the owner");
}

INSTANTIATE_TEST_SUITE_P(
    Rounds, PreviousVersion,
    ::testing::Values(Versions{"OlderMember", kMovesVersion, kMovesVersion - 1},
                      Versions{"OlderOwner", kMovesVersion - 1, kMovesVersion}),
    [](const ::testing::TestParamInfo<Versions>& info) { return std::string(info.param.what); });

}  // namespace
