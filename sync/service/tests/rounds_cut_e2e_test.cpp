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

// One round cut short right after a file landed, and what a user does
// there before the next round.
struct Landing {
  const char* name;
  bool owner_writes;  // the owner writes the file and the member lands it, or the other way
  const char* cut;    // the step of the round's side that ends there
  const char* path;   // the file written
  bool writer_acts;   // then the side that wrote it acts, or the side it landed on,
  const char* after;  // and deletes it ("delete") or moves it to this path
  std::map<std::string, std::string> end;  // both copies at the end
  bool recycled;  // the landed version is in the recycle folder of the side it landed on
};

void PrintTo(const Landing& c, std::ostream* os) { *os << c.name; }

class CutAfterLanding : public CutRounds, public ::testing::WithParamInterface<Landing> {};

// x.txt ("one") and keep.txt are in step. One side writes the file, the
// other side lands it in a round that ends there, on one side or the
// other, as though its process had been killed; then one side deletes it
// or moves it away. What it did
// stands on both sides: the copy that landed is never taken for a change of
// the side it landed on.
TEST_P(CutAfterLanding, WhatWasDoneNextStands) {
  const Landing& c = GetParam();
  put(A / "x.txt", "one", 300s);
  put(A / "keep.txt", "kept", 300s);
  start_both();
  ASSERT_TRUE(settled([&] { return tree(A) == tree(B); })) << round_error();

  const fs::path writer = c.owner_writes ? A : B;
  const fs::path fetcher = c.owner_writes ? B : A;
  CutEnv& cut = std::string_view(c.cut) == "member fetched" ? *member_cut : *owner_cut;
  cut.cut_at(c.cut);
  put(writer / c.path, "two", 200s);
  ASSERT_TRUE(wait_for([&] { return cut.cut(); })) << round_error();
  ASSERT_EQ(read(fetcher / c.path), "two");
  const fs::path actor = c.writer_acts ? writer : fetcher;
  if (std::string_view(c.after) == "delete") {
    fs::remove(actor / c.path);
  } else {
    fs::rename(actor / c.path, actor / c.after);
  }

  ASSERT_TRUE(settled([&] { return tree(A) == tree(B); }))
      << round_error() << "\nowner: " << read(A / c.path) << ", member: " << read(B / c.path);
  EXPECT_EQ(tree(A), c.end);
  const on_demand_fixture::Device& landed_on = c.owner_writes ? member_dev : owner_dev;
  EXPECT_EQ(recycled(landed_on.state(), c.path),
            c.recycled ? std::vector<std::string>{"two"} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Rounds, CutAfterLanding,
                         ::testing::Values(
                             // The owner rewrites x.txt, the member's round lands it; the owner
                             // deletes x.txt.
                             Landing{"OwnersChangeLandedThenDeleted",
                                     true,
                                     "member fetched",
                                     "x.txt",
                                     true,
                                     "delete",
                                     {{"keep.txt", "kept"}},
                                     true},
                             // The same the other way round.
                             Landing{"MembersChangeLandedThenDeleted",
                                     false,
                                     "owner fetched",
                                     "x.txt",
                                     true,
                                     "delete",
                                     {{"keep.txt", "kept"}},
                                     true},
                             // The member's user moves the owner's version away at once: the
                             // move stands, the owner's x.txt goes and y.txt comes over.
                             Landing{"LandedThenMovedAwayAtOnce",
                                     true,
                                     "member fetched",
                                     "x.txt",
                                     false,
                                     "y.txt",
                                     {{"keep.txt", "kept"}, {"y.txt", "two"}},
                                     false},
                             // A new file of the owner's that the member landed in a round that
                             // ended before the owner saved the index that listed it; the owner
                             // deletes it. The deletion reaches the member.
                             Landing{"NewFileServedThenDeleted",
                                     true,
                                     "owner fetched",
                                     "y.txt",
                                     true,
                                     "delete",
                                     {{"keep.txt", "kept"}, {"x.txt", "one"}},
                                     true}),
                         [](const ::testing::TestParamInfo<Landing>& info) {
                           return std::string(info.param.name);
                         });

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

// One side speaks the previous version. Whichever side renames a file,
// moves one into a folder it makes, deletes one, or deletes one whose bytes
// another file holds, the change stands on both sides: no old path comes
// back (as it did when the other side told an owner of the previous
// version of the deletion it carried out).
struct OlderSide {
  const char* name;
  bool older_owner;    // the owner speaks the previous version, else the member
  bool owner_changes;  // the change is made in the owner's copy, else the member's
  const char* change;  // "rename", "move", "delete", "delete a copy"
};

void PrintTo(const OlderSide& c, std::ostream* os) { *os << c.name; }

class WithAnOlderSide : public CutRounds, public ::testing::WithParamInterface<OlderSide> {};

TEST_P(WithAnOlderSide, ChangesStandOnBothSides) {
  const OlderSide& c = GetParam();
  owner_version = c.older_owner ? kMovesVersion - 1 : kVersion;
  member_version = c.older_owner ? kVersion : kMovesVersion - 1;
  std::map<std::string, std::string> want{{"a.txt", "alpha"},
                                          {"b.txt", "beta"},
                                          {"one.txt", "the same bytes"},
                                          {"two.txt", "the same bytes"}};
  for (const auto& [p, text] : want) put(A / p, text, 300s);
  start_both();
  ASSERT_TRUE(settled([&] { return tree(B) == want; })) << round_error();

  const fs::path side = c.owner_changes ? A : B;
  const std::string_view change = c.change;
  if (change == "rename") {
    fs::rename(side / "a.txt", side / "renamed.txt");
    want["renamed.txt"] = want["a.txt"];
    want.erase("a.txt");
  } else if (change == "move") {
    fs::create_directories(side / "new");
    fs::rename(side / "a.txt", side / "new" / "a.txt");
    want["new/a.txt"] = want["a.txt"];
    want.erase("a.txt");
  } else if (change == "delete") {
    fs::remove(side / "b.txt");
    want.erase("b.txt");
  } else {
    fs::remove(side / "one.txt");
    want.erase("one.txt");
  }
  ASSERT_TRUE(settled([&] { return tree(A) == want && tree(B) == want; }))
      << round_error() << "\nowner: " << ::testing::PrintToString(tree(A))
      << "\nmember: " << ::testing::PrintToString(tree(B));
}

INSTANTIATE_TEST_SUITE_P(
    Rounds, WithAnOlderSide,
    ::testing::Values(OlderSide{"OlderOwnerRenames", true, true, "rename"},
                      OlderSide{"OlderOwnerMoves", true, true, "move"},
                      OlderSide{"OlderOwnerDeletes", true, true, "delete"},
                      OlderSide{"OlderOwnerDeletesACopy", true, true, "delete a copy"},
                      OlderSide{"MemberOfAnOlderOwnerRenames", true, false, "rename"},
                      OlderSide{"MemberOfAnOlderOwnerMoves", true, false, "move"},
                      OlderSide{"MemberOfAnOlderOwnerDeletes", true, false, "delete"},
                      OlderSide{"MemberOfAnOlderOwnerDeletesACopy", true, false, "delete a copy"},
                      OlderSide{"OwnerOfAnOlderMemberRenames", false, true, "rename"},
                      OlderSide{"OwnerOfAnOlderMemberMoves", false, true, "move"},
                      OlderSide{"OwnerOfAnOlderMemberDeletes", false, true, "delete"},
                      OlderSide{"OwnerOfAnOlderMemberDeletesACopy", false, true, "delete a copy"},
                      OlderSide{"OlderMemberRenames", false, false, "rename"},
                      OlderSide{"OlderMemberMoves", false, false, "move"},
                      OlderSide{"OlderMemberDeletes", false, false, "delete"},
                      OlderSide{"OlderMemberDeletesACopy", false, false, "delete a copy"}),
    [](const ::testing::TestParamInfo<OlderSide>& info) { return std::string(info.param.name); });

}  // namespace
