// One shared folder kept by two real vault hosts (cli/tests/shared_folder.h),
// where the watch that lands the other side's files is killed (SIGKILL) at
// the moment one is put in place: just before, or just after, the rename
// that puts it there, and so before anything notes that it landed. While it
// is down its user deletes and renames what landed. A file that was placed
// and then removed or renamed here stays removed or renamed on both sides;
// one that was never placed is never taken for a removal: the other side's
// file stays, and lands once the watch is back.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cli/tests/shared_folder.h"

namespace kestrin_cli::testing {
namespace {

using namespace shared;
using namespace std::chrono_literals;

struct Kill {
  const char* name;
  bool member_lands;  // the member lands the owner's files, or the owner the member's
  bool first_join;    // the member starts with an empty folder (else both are in step first)
  bool large;         // one file of 5 MiB, sent by blocks; else small files
  bool after;         // killed just after a file is placed, or just before
  int nth;            // the file placed (or about to be) when it is killed
};

void PrintTo(const Kill& k, std::ostream* os) { *os << k.name; }

class KilledAsAFileLands : public SharedFolder, public ::testing::WithParamInterface<Kill> {
 protected:
  fs::path control() const { return landing_side().dir / "landing-kill"; }
  Device& landing_side() const { return GetParam().member_lands ? devices->b() : devices->a(); }
  fs::path& landing_copy() { return GetParam().member_lands ? member_copy : owner_copy; }
  fs::path& writing_copy() { return GetParam().member_lands ? owner_copy : member_copy; }

  // The landing side's watch loads the shim from its next start on.
  bool load_shim() {
    // Beside what the test's own environment preloads.
    std::string preload = KESTRIN_LANDING_KILL_SHIM;
    if (const char* more = std::getenv("LD_PRELOAD"); more != nullptr && *more != '\0') {
      preload += std::string(":") + more;
    }
    return devices->set_env(
        landing_side(), {"LD_PRELOAD=" + preload, "KESTRIN_LANDING_KILL=" + control().string()});
  }
  // Its next landing kills it.
  void arm() {
    std::ofstream(control()) << "kestrin-cli " << (GetParam().after ? "after" : "before") << " "
                             << GetParam().nth << "\n";
  }
  bool fired() { return fs::exists(control().string() + ".fired"); }
};

// The files the writing side makes: 20 small ones, or one of 5 MiB.
std::map<std::string, std::string> files_of(const Kill& k) {
  std::map<std::string, std::string> out;
  if (k.large) {
    std::mt19937_64 rng(97);
    std::string big(std::size_t{5} << 20, '\0');
    for (auto& c : big) c = static_cast<char>('a' + rng() % 26);
    out["big.bin"] = std::move(big);
    return out;
  }
  const int n = k.member_lands ? 20 : 2;
  for (int i = 0; i < n; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%02d.txt", i);
    out[name] = std::string("file ") + name + " of the side that wrote it";
  }
  return out;
}

TEST_P(KilledAsAFileLands, WhatTheUserDidMeanwhileStandsAndNothingElseGoes) {
  const Kill& k = GetParam();
  const auto files = files_of(k);
  put(owner_copy / "kept.txt", "in step from the start", 100);
  if (!k.first_join) put(member_copy / "kept.txt", "in step from the start", 100);
  ASSERT_TRUE(load_shim());
  if (k.first_join) {
    for (const auto& [p, text] : files) put(writing_copy() / p, text, 100);
    arm();
    start_both();
    if (HasFatalFailure()) return;
  } else {
    start_both();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(until([&] { return same(); }, 60s)) << why();
    ASSERT_TRUE(good_rounds(2, last_round().first));
    arm();
    for (const auto& [p, text] : files) put(writing_copy() / p, text, 100);
  }
  ASSERT_TRUE(until([&] { return fired(); }, 120s)) << why();
  ASSERT_TRUE(devices->stop(landing_side()));

  // What the landing side holds of the files now, and what its user does.
  std::map<std::string, std::string> want = files;
  want["kept.txt"] = "in step from the start";
  std::vector<std::string> placed;
  for (const auto& [p, text] : files) {
    if (fs::exists(landing_copy() / p)) placed.push_back(p);
  }
  if (k.after) {
    ASSERT_FALSE(placed.empty()) << "nothing was placed before the kill";
    fs::remove(landing_copy() / placed[0]);
    want.erase(placed[0]);
    if (placed.size() > 1) {
      fs::rename(landing_copy() / placed[1], landing_copy() / ("renamed-" + placed[1]));
      want["renamed-" + placed[1]] = want[placed[1]];
      want.erase(placed[1]);
    }
  } else {
    ASSERT_TRUE(placed.empty()) << placed.front() << " was placed before the kill";
  }
  const std::uint64_t before = last_round().first;
  ASSERT_TRUE(devices->start(landing_side()));

  ASSERT_TRUE(good_rounds(3, before));
  ASSERT_TRUE(until([&] { return same(); }, 60s)) << differences();
  ASSERT_TRUE(good_rounds(2, last_round().first));
  for (const fs::path* copy : {&owner_copy, &member_copy}) {
    Listing expected;
    for (const auto& [p, text] : want) expected[p] = {'f', text.size()};
    EXPECT_EQ(listing(*copy), expected) << *copy << "\n" << differences();
    for (const auto& [p, text] : want) EXPECT_TRUE(read(*copy / p) == text) << *copy / p;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Landings, KilledAsAFileLands,
    ::testing::Values(
        // A member joining with an empty folder; 20 files of the owner's.
        Kill{"FirstJoinPlaced", true, true, false, true, 2},
        Kill{"FirstJoinNotYetPlaced", true, true, false, false, 1},
        // A member in step with the owner; the owner adds 20 files, or one large.
        Kill{"LaterRoundPlaced", true, false, false, true, 2},
        Kill{"LaterRoundLargePlaced", true, false, true, true, 1},
        Kill{"LaterRoundLargeNotYetPlaced", true, false, true, false, 1},
        // The owner lands two new files of the member's.
        Kill{"OwnerPlaced", false, false, false, true, 2},
        Kill{"OwnerNotYetPlaced", false, false, false, false, 1}),
    [](const ::testing::TestParamInfo<Kill>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrin_cli::testing
