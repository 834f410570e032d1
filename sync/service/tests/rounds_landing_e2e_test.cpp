// Two sync services on 127.0.0.1 keeping one folder the same, where some of
// what the owner lists cannot land on the member: the rest still lands and
// the round names what was left out; folders emptied on one side go on the
// other; and a member whose disk is full does not fetch, over and over, a
// file that cannot fit.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "base/file.h"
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
using on_demand_fixture::kShare;
using on_demand_fixture::put;
using on_demand_fixture::read;
using Pair = on_demand_fixture::TrustedPair;

std::string random_text(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The owner lists a file whose bytes no longer have the listed hash (they
// changed without its size or time changing): the member lands what the
// owner lists before and after it, keeps its index for those, names the
// file in the round's error and leaves no folder for it; once the owner
// lists the file anew, the member fetches it again and the error goes.
TEST_F(Pair, AFileThatDoesNotMatchItsHashLeavesTheRestToLand) {
  const fs::path A = owner_dev.files.path();
  const fs::path B = member_dev.files.path();
  put(A / "a" / "first.txt", "listed first");
  put(A / "m" / "new" / "changed.txt", "the listed bytes");
  put(A / "z" / "last.txt", "listed last");
  {
    // The owner's index as its last scan left it: then the file changed.
    folder::LocalIndex listed;
    ASSERT_TRUE(listed.scan(A));
    ASSERT_TRUE(folder::save_index(owner_dev.state(), listed));
    const auto at = fs::last_write_time(A / "m" / "new" / "changed.txt");
    put(A / "m" / "new" / "changed.txt", "THE LISTED BYTES");
    fs::last_write_time(A / "m" / "new" / "changed.txt", at);
  }
  start_both();

  ASSERT_TRUE(wait_for([&] {
    return round_error() ==
           R"(could not receive "m/new/changed.txt" (received file does not match its hash))";
  })) << round_error();
  EXPECT_EQ(read(B / "a" / "first.txt"), "listed first");
  EXPECT_EQ(read(B / "z" / "last.txt"), "listed last");
  EXPECT_FALSE(fs::exists(B / "m"));
  // The round kept its index for what landed.
  ASSERT_TRUE(wait_for([&] {
    const auto index = folder::load_index(member_dev.state());
    return index.files.count("a/first.txt") == 1 && index.files.count("z/last.txt") == 1;
  }));
  EXPECT_EQ(folder::load_index(member_dev.state()).files.count("m/new/changed.txt"), 0u);

  // Listed anew by the owner, it is asked for again and lands.
  put(A / "m" / "new" / "changed.txt", "THE LISTED BYTES", 50s);
  ASSERT_TRUE(wait_for([&] {
    return read(B / "m" / "new" / "changed.txt") == "THE LISTED BYTES" && round_error().empty();
  })) << round_error();
}

// A folder deleted on the owner takes its emptied folders on the member
// with it, however deep; a folder that still holds a file the rounds do
// not know stays, with that file.
TEST_F(Pair, FoldersEmptiedByADeleteGoOnTheOtherSide) {
  const fs::path A = owner_dev.files.path();
  const fs::path B = member_dev.files.path();
  for (const char* p : {"gone/a/1.txt", "gone/b/2.txt", "gone/c/3.txt", "gone/d/deeper/4.txt",
                        "mixed/a/5.txt", "mixed/b/6.txt", "stays.txt"}) {
    put(A / p, std::string("file ") + p);
  }
  start_both();
  ASSERT_TRUE(wait_for([&] { return fs::exists(B / "gone/d/deeper/4.txt"); })) << round_error();
  ASSERT_TRUE(wait_for([&] { return fs::exists(B / "mixed/b/6.txt"); })) << round_error();
  // A file the member's rounds never send (a system's own junk).
  put(B / "mixed" / "b" / "Thumbs.db", "the member's own");

  fs::remove_all(A / "gone");
  fs::remove_all(A / "mixed");
  ASSERT_TRUE(wait_for([&] {
    return !fs::exists(B / "gone") && !fs::exists(B / "mixed/a") &&
           !fs::exists(B / "mixed/b/6.txt");
  })) << round_error();
  EXPECT_EQ(read(B / "mixed" / "b" / "Thumbs.db"), "the member's own");
  EXPECT_EQ(read(B / "stays.txt"), "file stays.txt");
  EXPECT_EQ(round_error(), "");
}

// The member's copy is on a volume of 8 MiB (a tmpfs this test mounts in a
// mount namespace of its own, with the test library that makes every
// volume look roomy left out). A file of 12 MiB does not fit: the others
// land, the round names the file and the lack of space, and later rounds
// do not fetch it again; once the volume grows, it lands.
TEST_F(Pair, AFileThatDoesNotFitTheDiskWaitsForRoom) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small volume";
  if (std::getenv("KESTRIN_TEST_SMALL_VOLUME") == nullptr) {
    kestrin::testing::TempDir out("small-volume");
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string command =
        "env -u LD_PRELOAD KESTRIN_TEST_SMALL_VOLUME=1 unshare -m --propagation private '" + self +
        "' --gtest_filter=Pair.AFileThatDoesNotFitTheDiskWaitsForRoom > '" +
        (out / "child.out").string() + "' 2>&1";
    const int status = std::system(command.c_str());
    const auto text = kestrin::base::read_file(out / "child.out");
    const std::string said = text ? std::string(kestrin::base::as_text(*text)) : "";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
    EXPECT_NE(said.find("[  PASSED  ] 1 test"), std::string::npos) << said;
    return;
  }
  // In the child: the member's copy on its own small volume.
  const fs::path A = owner_dev.files.path();
  const fs::path B = member_dev.files.path();
  ASSERT_EQ(::mount("tmpfs", B.c_str(), "tmpfs", 0, "size=8m"), 0) << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{B};
  const std::string big = random_text(12u << 20, 11);
  put(A / "small" / "a.txt", "a small file");
  put(A / "big.bin", big);
  put(A / "z.txt", "listed after the big one");
  auto ops = std::make_shared<CountedRounds>();
  owner_ops = ops;
  start_both();

  const std::string why = R"(could not receive "big.bin" (not enough free space on the disk)";
  ASSERT_TRUE(wait_for([&] { return round_error().rfind(why, 0) == 0; })) << round_error();
  EXPECT_EQ(read(B / "small" / "a.txt"), "a small file");
  EXPECT_EQ(read(B / "z.txt"), "listed after the big one");

  // More rounds run, and none of them fetches the file again.
  auto received = [&] {
    auto note = member->round_note(kShare, owner_dev.id);
    return note ? note->bytes_received : 0;
  };
  const int rounds_before = ops->rounds;
  const std::uint64_t bytes_before = received();
  ASSERT_TRUE(wait_for([&] { return ops->rounds >= rounds_before + 3; }));
  EXPECT_LT(received() - bytes_before, std::uint64_t{256} << 10);
  EXPECT_EQ(round_error().rfind(why, 0), 0u) << round_error();
  EXPECT_FALSE(fs::exists(B / "big.bin"));

  // Room again: the file comes.
  ASSERT_EQ(::mount(nullptr, B.c_str(), nullptr, MS_REMOUNT, "size=64m"), 0)
      << std::strerror(errno);
  ASSERT_TRUE(wait_for([&] { return read(B / "big.bin") == big && round_error().empty(); }))
      << round_error();
}

}  // namespace
