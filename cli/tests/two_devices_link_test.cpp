// One shared folder kept the same by two real vault hosts, each in its own
// network namespace (cli/tests/shared_folder.h), while the member's link
// goes down and comes back, or its round is cut short by a kill or a lost
// link right after a file landed.

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>

#include "base/json.h"
#include "cli/tests/shared_folder.h"

namespace kestrin_cli::testing {
namespace {

using namespace shared;
namespace json = kestrin::json;
using namespace std::chrono_literals;

// What the member does to x.txt while the link is down: deletes it, or
// renames it to `to`.
struct MemberChange {
  const char* what;
  const char* to;  // null: deleted
};

void PrintTo(const MemberChange& c, std::ostream* os) { *os << c.what; }

class OwnerEditsWhileTheLinkIsDown : public SharedFolder,
                                     public ::testing::WithParamInterface<MemberChange> {};

// x.txt is in sync on both sides; the link goes down; the member deletes or
// renames x.txt while the owner rewrites it; the link comes back. Once a
// few rounds have settled both sides, the owner's edit stands on both
// sides (beside the renamed copy), and neither side recycled it.
TEST_P(OwnerEditsWhileTheLinkIsDown, TheOwnersEditStandsOnBothSides) {
  const MemberChange& change = GetParam();
  const std::string first = "the first version";
  const std::string edit = "the owner's edit, made while the link was down";
  put(owner_copy / "x.txt", first, 100);
  start_both();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(until([&] { return read(member_copy / "x.txt") == first; }, 60s, false)) << why();
  // Two rounds more: both sides have taken x.txt into what they agree on.
  ASSERT_TRUE(good_rounds(2, last_round().first));

  // The link goes down between two rounds (one under way would wait out
  // its timeout first), and the member's rounds fail from then on.
  ASSERT_TRUE(until([&] { return !in_round(); }, 30s, false)) << why();
  ASSERT_TRUE(link("down"));
  ASSERT_TRUE(until([&] { return !last_round().second.empty(); }, 120s)) << why();
  const std::uint64_t before = last_round().first;
  if (change.to != nullptr) {
    fs::rename(member_copy / "x.txt", member_copy / change.to);
  } else {
    fs::remove(member_copy / "x.txt");
  }
  put(owner_copy / "x.txt", edit, 30);
  ASSERT_TRUE(link("up"));

  // Three good rounds after the link came back.
  ASSERT_TRUE(good_rounds(3, before));

  EXPECT_EQ(read(owner_copy / "x.txt"), edit);
  EXPECT_EQ(read(member_copy / "x.txt"), edit);
  if (change.to != nullptr) {
    EXPECT_EQ(read(owner_copy / change.to), first);
    EXPECT_EQ(read(member_copy / change.to), first);
  }
  for (const Device* d : {&devices->a(), &devices->b()}) {
    for (const fs::path& p : recycled(*d, "x.txt")) {
      EXPECT_NE(read(p), edit) << "side " << d->side << " recycled the edit: " << p;
    }
  }
  EXPECT_TRUE(same()) << differences();
}

INSTANTIATE_TEST_SUITE_P(MemberChanges, OwnerEditsWhileTheLinkIsDown,
                         ::testing::Values(MemberChange{"Deleted", nullptr},
                                           MemberChange{"Renamed", "y.txt"}),
                         [](const ::testing::TestParamInfo<MemberChange>& info) {
                           return std::string(info.param.what);
                         });

// How the member's round is cut short once the owner's new x.txt has
// landed: its watch killed, or its link cut until the round fails.
enum class Cut { Kill, Link };

void PrintTo(Cut c, std::ostream* os) { *os << (c == Cut::Kill ? "Kill" : "Link"); }

class ARoundCutShort : public SharedFolder, public ::testing::WithParamInterface<Cut> {
 protected:
  // Slows what side b sends (its large file) to `rate`, or lets it go.
  bool slow(const char* rate) {
    const std::string how = rate == nullptr ? "tc qdisc del dev veth0 root"
                                            : "tc qdisc replace dev veth0 root tbf rate " +
                                                  std::string(rate) + " burst 256kb latency 500ms";
    return devices->in(devices->b(), {"/bin/sh", "-c", how}).code == 0;
  }
};

// x.txt is in step on both sides; the link goes down; the owner rewrites
// x.txt and the member writes a large new file; the link comes back. The
// member's next round lands the owner's x.txt and goes on sending its large
// file, slowly, and is cut short right after x.txt landed. The owner then
// deletes x.txt. Once the member is back, the deletion stands on both
// sides: the member's copy of the owner's x.txt was never its own change.
TEST_P(ARoundCutShort, TheOwnersDeletionAfterwardsStandsOnBothSides) {
  const std::string first = "the first version";
  const std::string edit = "the owner's edit, made while the link was down";
  put(owner_copy / "x.txt", first, 100);
  start_both();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(until([&] { return read(member_copy / "x.txt") == first; }, 60s, false)) << why();
  ASSERT_TRUE(good_rounds(2, last_round().first));

  ASSERT_TRUE(link("down"));
  ASSERT_TRUE(until([&] { return !last_round().second.empty(); }, 120s)) << why();
  put(owner_copy / "x.txt", edit, 30);
  {
    // 24 MiB the owner fetches at 8 Mbit/s: some 25 s.
    std::mt19937_64 rng(92);
    std::string big(std::size_t{24} << 20, '\0');
    for (auto& c : big) c = static_cast<char>('a' + rng() % 26);
    put(member_copy / "large.bin", big, 100);
  }
  ASSERT_TRUE(slow("8mbit"));
  ASSERT_TRUE(link("up"));
  ASSERT_TRUE(until([&] { return read(member_copy / "x.txt") == edit; }, 120s, false)) << why();
  ASSERT_TRUE(in_round());
  if (GetParam() == Cut::Kill) {
    ASSERT_EQ(::kill(devices->b().pid(), SIGKILL), 0);
    ASSERT_TRUE(devices->stop(devices->b()));
  } else {
    ASSERT_TRUE(link("down"));
  }
  ASSERT_FALSE(fs::exists(owner_copy / "large.bin")) << "the round was not cut short";
  fs::remove(owner_copy / "x.txt");
  ASSERT_TRUE(slow(nullptr));
  const std::uint64_t before = last_round().first;
  if (GetParam() == Cut::Kill) {
    ASSERT_TRUE(devices->start(devices->b()));
  } else {
    // The round fails once its link has been silent past its time-out.
    ASSERT_TRUE(until([&] { return !in_round(); }, 150s, false)) << why();
    ASSERT_NE(last_round().second, "");
    ASSERT_TRUE(link("up"));
  }

  ASSERT_TRUE(good_rounds(3, before));
  EXPECT_FALSE(fs::exists(owner_copy / "x.txt")) << read(owner_copy / "x.txt");
  EXPECT_FALSE(fs::exists(member_copy / "x.txt")) << read(member_copy / "x.txt");
  EXPECT_TRUE(same_bytes(owner_copy / "large.bin", member_copy / "large.bin"));
  EXPECT_TRUE(conflict_copies(owner_copy).empty()) << differences();
  EXPECT_TRUE(same()) << differences();
  // The member recycled the owner's edit, as the owner deleted it; the
  // owner never took it back.
  const auto kept = recycled(devices->b(), "x.txt");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read(kept.front()), edit);
}

INSTANTIATE_TEST_SUITE_P(Member, ARoundCutShort, ::testing::Values(Cut::Kill, Cut::Link),
                         [](const ::testing::TestParamInfo<Cut>& info) {
                           return std::string(info.param == Cut::Kill ? "Killed" : "LinkCut");
                         });

// The owner's watch cannot start a thread for its sync listener (EAGAIN,
// as under a task limit): its status and its output say so, and nothing
// reaches the member, whose rounds cannot reach the owner. Once threads
// start again, the owner's next sync request starts the listener, and the
// owner's file reaches the member without a restart.
TEST_F(SharedFolder, AListenerWithoutAThreadIsSaidAndStartsOnceThreadsDo) {
  Device& a = devices->a();
  const fs::path control = a.dir / "thread-fault";
  put(control, "kestrin-cli none * start_listener\n");
  ASSERT_TRUE(devices->set_env(a, {"LD_PRELOAD=" + std::string(KESTRIN_THREAD_FAULT_SHIM),
                                   "KESTRIN_THREAD_FAULT=" + control.string()}));
  put(owner_copy / "x.txt", "the owner's file", 100);
  start_both();
  if (HasFatalFailure()) return;

  const std::string no_thread =
      "thread_start_failed: the system would not start a thread for the sync listener";
  const auto status = [&]() -> json::Value {
    auto answer = devices->ask(a, R"({"op":"sync_status"})");
    auto* v = std::get_if<json::Value>(&answer);
    return v == nullptr ? json::Value() : *v;
  };
  json::Value before = status();
  ASSERT_NE(before.find("listening"), nullptr) << json::to_string(before);
  EXPECT_FALSE(*before.find("listening")->as_bool());
  ASSERT_NE(before.find("listen_error")->as_string(), nullptr) << json::to_string(before);
  EXPECT_EQ(*before.find("listen_error")->as_string(), no_thread);
  const std::string said =
      " sync not listening: " + no_thread + "; tried again every 30 s and at each sync request\n";
  ASSERT_TRUE(until([&] { return a.out().find(said) != std::string::npos; }, 30s, false))
      << a.out();
  // The member's rounds fail: the owner does not answer.
  ASSERT_TRUE(until([&] { return !last_round().second.empty(); }, 60s)) << why();
  EXPECT_EQ(read(member_copy / "x.txt"), "<none>");
  // Said once, though every request and every pass tried again.
  const std::string out = a.out();
  EXPECT_EQ(out.find(said), out.rfind(said)) << out;

  put(control, "kestrin-cli none 0\n");
  const json::Value after = status();
  EXPECT_TRUE(*after.find("listening")->as_bool()) << json::to_string(after);
  EXPECT_TRUE(after.find("listen_error")->is_null()) << json::to_string(after);
  EXPECT_NE(a.out().find(" sync listening again on port " + std::to_string(a.port) + "\n"),
            std::string::npos)
      << a.out();
  ASSERT_TRUE(until([&] { return read(member_copy / "x.txt") == "the owner's file"; }, 60s))
      << why();
}

}  // namespace
}  // namespace kestrin_cli::testing
