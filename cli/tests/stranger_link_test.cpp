// A device nobody paired, against a real `kestrin-cli watch`: side a of the
// two devices shares a folder with its trusted device b, and a scripted peer
// (cli/tests/stranger_peer.py, on an independent Noise library) reaches a's
// listener over loopback inside a's network namespace with keys of its own.
// What such a device may send first is small, how many of its links may
// wait at once is bounded, and b keeps syncing with a all the same.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "cli/tests/two_devices.h"
#include "sync/service/strangers.h"
#include "testing/wait.h"

namespace kestrin_cli::testing {
namespace {

namespace json = kestrin::json;
using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kShare = "5e1dba11ab1e0dd5";

bool peer_available() {
  return ::access(kPython, X_OK) == 0 &&
         std::system("/usr/bin/python3 -c 'import dissononce' >/dev/null 2>&1") == 0;
}

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  // Old enough for the next rescan to take it.
  fs::last_write_time(p, fs::file_time_type::clock::now() - 100s);
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "<none>";
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class StrangerLinks : public TwoDeviceTest {
 protected:
  void SetUp() override {
    TwoDeviceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!peer_available()) GTEST_SKIP() << "python3-dissononce is missing";
    Device& a = devices->a();
    Device& b = devices->b();
    fs::create_directories(a.dir / "Shared");
    fs::create_directories(b.dir / "Shared");
    // The first sync request starts each service, which makes its key.
    json::Value st;
    for (const Device* d : {&a, &b}) ASSERT_TRUE(status_of(*d, st));
    ASSERT_TRUE(devices->stop(a));
    ASSERT_TRUE(devices->stop(b));
    ASSERT_TRUE(devices->trust_each_other());
    ASSERT_TRUE(devices->share(a, a.dir / "Shared", b, b.dir / "Shared", kShare));
    ASSERT_TRUE(devices->start(a));
    ASSERT_TRUE(devices->start(b));
    ASSERT_TRUE(kestrin::testing::wait_until(
        [&] {
          json::Value s;
          if (!status_of(b, s) || !status_of(a, s)) return false;
          const json::Value* l = s.find("listening");
          return l != nullptr && l->as_bool() != nullptr && *l->as_bool();
        },
        60s, 200ms));
  }

  // The peer's output lines, run inside a's namespace against a's port.
  std::vector<std::string> stranger(const std::string& mode, const std::string& arg) {
    const Device& a = devices->a();
    // A loaded machine may take a while over many links or megabytes.
    const InNamespace ran =
        devices->in(a, {kPython, KESTRIN_STRANGER_PEER, mode, std::to_string(a.port), arg}, 120s);
    EXPECT_EQ(ran.code, 0) << ran.out;
    std::vector<std::string> lines;
    std::istringstream in(ran.out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  // The peak resident size of a's watch (VmHWM), in KiB.
  std::uint64_t peak_kib() {
    std::ifstream in("/proc/" + std::to_string(devices->a().pid()) + "/status");
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("VmHWM:", 0) == 0) return std::stoull(l.substr(6));
    }
    ADD_FAILURE() << "no VmHWM for a's watch";
    return 0;
  }

  // A file new on a arrives on b: the trusted device still syncs with a.
  ::testing::AssertionResult still_syncs(const std::string& name) {
    put(devices->a().dir / "Shared" / name, "still here");
    const fs::path there = devices->b().dir / "Shared" / name;
    const bool arrived = kestrin::testing::wait_until(
        [&] {
          (void)devices->ask(devices->b(), R"({"op":"sync_now"})");
          return read(there) == "still here";
        },
        90s, 1s);
    if (arrived) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << name << " never arrived on b";
  }
};

// One first message of 64 MB from a key nobody paired: a refuses it after
// its first 64 KiB, so the sender is cut off long before its end and the
// watch's peak memory barely moves (it held the whole text, and more,
// before).
TEST_F(StrangerLinks, AnOversizedFirstMessageIsRefusedBeforeItIsGathered) {
  constexpr std::uint64_t kSize = 64'000'000;
  const std::uint64_t before = peak_kib();
  const auto lines = stranger("flood", std::to_string(kSize));
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(lines[0].rfind("sent ", 0), 0u) << lines[0];
  EXPECT_LT(std::stoull(lines[0].substr(5)), kSize / 4);
  EXPECT_LT(peak_kib() - before, 16u * 1024) << "before " << before << " KiB";
  EXPECT_TRUE(still_syncs("after-the-flood.txt"));
}

// More links from one address waiting to be known than a allows: those
// beyond the bound are closed before their handshake is answered, while
// every one within it is answered; once they are gone b syncs as before.
TEST_F(StrangerLinks, LinksBeyondTheBoundAreClosedAtOnce) {
  constexpr std::size_t kLinks = kestrin_sync::service::kMostStrangers + 4;
  const auto lines = stranger("hold", std::to_string(kLinks));
  ASSERT_EQ(lines.size(), 1u);
  std::size_t served = 0, refused = 0;
  ASSERT_EQ(std::sscanf(lines[0].c_str(), "served %zu refused %zu", &served, &refused), 2)
      << lines[0];
  EXPECT_EQ(served + refused, kLinks);
  // b's own links may hold a place for a moment now and then, or take one
  // of theirs, which lets one more in once b is known.
  EXPECT_LE(served, kestrin_sync::service::kMostStrangers + 2);
  EXPECT_GE(served, kestrin_sync::service::kMostStrangers - 2);
  EXPECT_TRUE(still_syncs("after-the-crowd.txt"));
}

// A host on the LAN that no device paired (side c, from addresses of its
// own) opens more silent links to the owner's sync port than may wait to be
// known at once, and opens each again as soon as it is closed. The member b
// and the owner a, paired and sharing a folder, keep syncing all the same:
// an edit on either side reaches the other while the flood lasts, whether
// it comes from one address or from a few.
class StrangerCrowd : public TwoDeviceTest {
 protected:
  StrangerCrowd() { three_devices = true; }

  void SetUp() override {
    TwoDeviceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (::access(kPython, X_OK) != 0) GTEST_SKIP() << "python3 is missing";
    Device& a = devices->a();
    Device& b = devices->b();
    fs::create_directories(a.dir / "Shared");
    fs::create_directories(b.dir / "Shared");
    json::Value st;
    for (const Device* d : {&a, &b}) ASSERT_TRUE(status_of(*d, st));
    ASSERT_TRUE(devices->stop(a));
    ASSERT_TRUE(devices->stop(b));
    ASSERT_TRUE(devices->trust_each_other(/*with_c=*/false));
    ASSERT_TRUE(devices->share(a, a.dir / "Shared", b, b.dir / "Shared", kShare));
    ASSERT_TRUE(devices->start(a));
    ASSERT_TRUE(devices->start(b));
  }

  // A file new on `from` arrives on `to` within `limit`.
  ::testing::AssertionResult arrives(const Device& from, const Device& to, const std::string& name,
                                     std::chrono::seconds limit = 120s) {
    const std::string text = std::string("made on side ") + from.side;
    put(from.dir / "Shared" / name, text);
    const fs::path there = to.dir / "Shared" / name;
    const bool arrived = kestrin::testing::wait_until(
        [&] {
          (void)devices->ask(devices->b(), R"({"op":"sync_now"})");
          return read(there) == text;
        },
        limit, 1s);
    if (arrived) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << name << " never arrived on side " << to.side << "\nwatch b: " << devices->b().out();
  }

  // The silent links from c, run on a thread of their own until stopped.
  class Flood {
   public:
    Flood(TwoDevices& devices, const std::vector<std::string>& sources, std::size_t links,
          const std::string& tag)
        : ready_(devices.c().dir / ("flood-ready-" + tag)),
          stop_(devices.c().dir / ("flood-stop-" + tag)) {
      const Device& a = devices.a();
      std::vector<std::string> argv{kPython, KESTRIN_STRANGER_PEER,  "silent",
                                    a.addr,  std::to_string(a.port), std::to_string(links),
                                    "400",   ready_.string(),        stop_.string()};
      argv.insert(argv.end(), sources.begin(), sources.end());
      runner_ = std::thread([this, &devices, argv] { ran_ = devices.in(devices.c(), argv, 420s); });
    }
    ~Flood() { (void)stop(); }
    bool ready() {
      return kestrin::testing::wait_until([&] { return fs::exists(ready_); }, 60s, 100ms);
    }
    // How many links it opened in all; 0 when it failed.
    std::size_t stop() {
      if (runner_.joinable()) {
        std::ofstream(stop_).put('\n');
        runner_.join();
      }
      std::size_t opened = 0;
      if (ran_.code != 0 || std::sscanf(ran_.out.c_str(), "opened %zu", &opened) != 1) return 0;
      return opened;
    }

   private:
    fs::path ready_;
    fs::path stop_;
    std::thread runner_;
    InNamespace ran_;
  };
};

TEST_F(StrangerCrowd, PairedDevicesKeepSyncingThroughASilentFlood) {
  Device& a = devices->a();
  Device& b = devices->b();
  ASSERT_TRUE(arrives(b, a, "before.txt"));
  // A few more addresses for c, on its side of the LAN.
  const std::vector<std::string> extra = {"10.213.79.11", "10.213.79.12", "10.213.79.13",
                                          "10.213.79.14"};
  std::string add = "dev=$(ip -o -4 addr show | awk '/ " + devices->c().addr +
                    "\\// {split($2, d, \"@\"); print d[1]}'); [ -n \"$dev\" ] || exit 1";
  for (const auto& x : extra) add += "; ip addr add " + x + "/24 dev \"$dev\" || exit 1";
  ASSERT_EQ(devices->in(devices->c(), {"/bin/sh", "-c", add}).code, 0) << add;

  constexpr std::size_t kMost = kestrin_sync::service::kMostStrangers;
  struct Case {
    const char* what;
    std::vector<std::string> sources;
    std::size_t links;
  };
  const Case cases[] = {
      {"one address", {devices->c().addr}, kMost + 8},
      {"four addresses", extra, 40},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag = std::to_string(++n);
    Flood flood(*devices, c.sources, c.links, tag);
    ASSERT_TRUE(flood.ready());
    EXPECT_TRUE(arrives(b, a, "from-the-member-" + tag + ".txt"));
    EXPECT_TRUE(arrives(a, b, "from-the-owner-" + tag + ".txt"));
    EXPECT_GE(flood.stop(), c.links);
  }
}

}  // namespace
}  // namespace kestrin_cli::testing
