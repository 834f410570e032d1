// Speed tests of a shared folder between two sync services in one process
// over 127.0.0.1: the series a user starts, its checks, the answering side's
// busy rule, and the speed report.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/version.h"
#include "sync/bench/bench.h"
#include "sync/ledger/traffic.h"
#include "sync/msg/wire.h"
#include "sync/service/helpers.h"
#include "sync/service/service.h"
#include "testing/temp_dir.h"

namespace kestrin_sync::service {
namespace {

namespace fs = std::filesystem;
namespace base = kestrin::base;
using kestrin::testing::TempDir;
using namespace std::chrono_literals;

constexpr const char* kShare = "0123456789abcdef";
constexpr const char* kOther = "fedcba9876543210";
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::string_view kOlder =
    "the other device runs an older Kestrin that cannot test the speed: update it first";

std::shared_ptr<SyncService> start(const fs::path& dir, std::string name) {
  Options o;
  o.port = 0;
  o.local_only = true;
  auto s = SyncService::start_with(dir, std::move(name), o);
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s ? *s : nullptr;
}

Peer peer_of(SyncService& s, std::uint32_t v = kVersion) {
  Peer p;
  p.id = s.device_id();
  p.public_key = hex(base::ByteView(s.public_key().data(), s.public_key().size()));
  p.name = s.device_name();
  p.paired_at = 1;
  p.v = v;
  return p;
}

net::SocketAddr addr_of(SyncService& s) {
  return net::SocketAddr::v4({127, 0, 0, 1}, s.bound_port());
}

class Speed : public ::testing::Test {
 protected:
  TempDir owner_data{"speed-owner"}, member_data{"speed-member"};
  TempDir owner_files{"speed-owner-files"}, member_files{"speed-member-files"};
  std::shared_ptr<SyncService> owner, member;

  void SetUp() override {
    owner = start(owner_data.path(), "Owner PC");
    member = start(member_data.path(), "Member PC");
    ASSERT_TRUE(owner && member);
    owner->ensure_listener();
    member->ensure_listener();
    ASSERT_TRUE(owner->listening() && member->listening());
    // The owner reaches the member at its stored address; the member
    // reaches the owner at the folder's owner address.
    Peer m = peer_of(*member);
    m.addrs = {addr_of(*member)};
    owner->with_store([&](Store& st) {
      st.peers.push_back(m);
      Share s;
      s.id = kShare;
      s.name = "Shared";
      s.folder = owner_files.path().string();
      s.owner = true;
      s.peers = {member->device_id()};
      st.shares.push_back(s);
      s.id = kOther;
      st.shares.push_back(s);
    });
    add_owner_to_member();
  }

  void add_owner_to_member() {
    member->with_store([&](Store& st) {
      st.peers.push_back(peer_of(*owner));
      Share s;
      s.id = kShare;
      s.name = "Shared";
      s.folder = member_files.path().string();
      s.peers = {owner->device_id()};
      s.owner_addrs = {addr_of(*owner)};
      st.shares.push_back(s);
    });
  }

  // Starts the member afresh at version `v`; the owner stores that version
  // and the member's new address, as it learns them whenever the member
  // calls.
  void restart_member(std::uint32_t v) {
    member->shutdown();
    member.reset();
    Options o;
    o.port = 0;
    o.local_only = true;
    o.version = v;
    auto s = SyncService::start_with(member_data.path(), "Member PC", o);
    ASSERT_TRUE(s) << s.error().message();
    member = *s;
    member->ensure_listener();
    ASSERT_TRUE(member->listening());
    member->with_store([](Store& st) {
      st.peers.clear();
      st.shares.clear();
    });
    add_owner_to_member();
    owner->with_store([&](Store& st) {
      st.peers[0].v = v;
      st.peers[0].addrs = {addr_of(*member)};
    });
  }

  void TearDown() override {
    if (member) member->shutdown();
    if (owner) owner->shutdown();
  }

  // The report once no test of the folder runs any more (bounded wait).
  static SpeedView settled(SyncService& s, const std::string& share = kShare) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (true) {
      auto v = s.speed(share);
      EXPECT_TRUE(v);
      if (!v) return {};
      if (!v->running || std::chrono::steady_clock::now() > until) return *v;
      std::this_thread::sleep_for(20ms);
    }
  }
};

TEST_F(Speed, SeriesRecordsDiskAndNetworkFromBothSides) {
  ASSERT_TRUE(member->bench_start(kShare, std::nullopt, std::nullopt, kMiB));
  SpeedView v = settled(*member);
  EXPECT_FALSE(v.running);
  EXPECT_TRUE(v.errors.empty()) << v.errors.front().error;
  ASSERT_EQ(v.disk.size(), 1u);
  EXPECT_EQ(v.disk[0].device, member->device_id());
  EXPECT_EQ(v.disk[0].bytes, kMiB);
  ASSERT_EQ(v.network.size(), 1u);
  const bench::Record& n = v.network[0];
  EXPECT_EQ(n.device, owner->device_id());
  EXPECT_EQ(n.bytes, kMiB);
  // Written by this build.
  EXPECT_EQ(n.app, kestrin::base::kVersion);
  EXPECT_GE(n.up_ms, 1u);
  EXPECT_GE(n.down_ms, 1u);
  EXPECT_GT(n.up, 0u);
  EXPECT_GT(n.down, 0u);
  EXPECT_FALSE(n.cached);
  // Saved beside the folder's other state, and read back from there.
  EXPECT_TRUE(fs::exists(member_data / "shares" / kShare / "bench.json"));
  ASSERT_EQ(v.devices.size(), 1u);
  EXPECT_EQ(v.devices[0].id, owner->device_id());
  EXPECT_TRUE(v.devices[0].supported);

  // The owner tests the member at the member's stored address: the
  // answering side is free again after the first test.
  ASSERT_TRUE(owner->bench_start(kShare, bench::Kind::Network, std::nullopt, kMiB));
  v = settled(*owner);
  EXPECT_TRUE(v.errors.empty()) << v.errors.front().error;
  EXPECT_TRUE(v.disk.empty());
  ASSERT_EQ(v.network.size(), 1u);
  EXPECT_EQ(v.network[0].device, member->device_id());

  const json::Value j = v.to_json();
  const json::Object* o = j.as_object();
  ASSERT_NE(o, nullptr);
  std::vector<std::string> keys;
  for (const auto& [k, value] : *o) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"share", "me", "observed", "observed_since", "network",
                                      "disk", "devices", "running", "running_device", "errors"}));
  EXPECT_TRUE(j.find("running")->is_null());
}

TEST_F(Speed, StartChecksComeBeforeAnyTest) {
  owner->with_store([&](Store& st) {
    Peer old = peer_of(*member, 7);
    old.id = "old-device";
    st.peers.push_back(old);
    st.shares[1].peers.push_back("old-device");
    st.shares[1].ended = "stopped";
  });
  struct Case {
    const char* share;
    std::optional<bench::Kind> kind;
    std::optional<std::string> device;
    base::IoKind error;
    const char* text;
  };
  const Case cases[] = {
      {"aaaaaaaaaaaaaaaa", std::nullopt, std::nullopt, base::IoKind::NotFound,
       "no such shared folder"},
      {kShare, std::nullopt, "nobody", base::IoKind::NotFound,
       "not a device of this shared folder"},
      {kOther, bench::Kind::Network, "old-device", base::IoKind::Unsupported, kOlder.data()},
      // Ended: no network test is left to run.
      {kOther, bench::Kind::Network, std::nullopt, base::IoKind::NotFound,
       "this folder has no other device to test with"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = owner->bench_start(c.share, c.kind, c.device, kMiB);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.error);
    EXPECT_EQ(r.error().message(), c.text);
  }
  // Nothing was claimed by the refusals.
  EXPECT_FALSE(owner->speed(kOther)->running);

  // On the ended folder the series without a kind is the disk test alone.
  ASSERT_TRUE(owner->bench_start(kOther, std::nullopt, std::nullopt, kMiB));
  SpeedView v = settled(*owner, kOther);
  EXPECT_EQ(v.disk.size(), 1u);
  EXPECT_TRUE(v.network.empty());
  EXPECT_TRUE(v.errors.empty());
}

TEST_F(Speed, OlderDeviceFailsItsNetworkTestUntilUpdated) {
  restart_member(7);
  // Without a kind the request is accepted: the disk test runs and the
  // network test is recorded as failed.
  ASSERT_TRUE(owner->bench_start(kShare, std::nullopt, member->device_id(), kMiB));
  SpeedView v = settled(*owner);
  EXPECT_EQ(v.disk.size(), 1u);
  ASSERT_EQ(v.errors.size(), 1u);
  EXPECT_EQ(v.errors[0].kind, bench::Kind::Network);
  EXPECT_EQ(v.errors[0].device, member->device_id());
  EXPECT_EQ(v.errors[0].error, kOlder);
  EXPECT_FALSE(v.devices.at(0).supported);

  // Once the device speaks the test, a success removes the failure.
  restart_member(kVersion);
  ASSERT_TRUE(owner->bench_start(kShare, bench::Kind::Network, member->device_id(), kMiB));
  v = settled(*owner);
  EXPECT_TRUE(v.errors.empty()) << v.errors.front().error;
  EXPECT_EQ(v.network.size(), 1u);
}

TEST_F(Speed, OneSeriesPerFolderAtATime) {
  const BenchTest disk{bench::Kind::Disk, std::nullopt};
  ASSERT_TRUE(owner->bench_claim(kShare, disk));
  auto again = owner->bench_start(kShare, bench::Kind::Disk, std::nullopt, kMiB);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, base::IoKind::AlreadyExists);
  EXPECT_EQ(again.error().message(), "a speed test of this folder is running");
  // Another folder is free.
  ASSERT_TRUE(owner->bench_start(kOther, bench::Kind::Disk, std::nullopt, kMiB));
  EXPECT_EQ(settled(*owner, kOther).disk.size(), 1u);
  owner->bench_mark(kShare, std::nullopt);
  EXPECT_TRUE(owner->bench_start(kShare, bench::Kind::Disk, std::nullopt, kMiB));
  settled(*owner);
}

TEST_F(Speed, BusyAnsweringSideIsReportedAndFreedAgain) {
  // The member already answers a test that the owner opened by hand.
  auto stream = net::dial(std::vector<net::SocketAddr>{addr_of(*member)});
  ASSERT_TRUE(stream);
  auto opened = net::connect(std::move(*stream), owner->private_key(), net::kSessionTrusted,
                             base::as_bytes(std::string_view("session")), nullptr);
  ASSERT_TRUE(opened);
  std::optional<net::Channel> first(std::move(*opened));
  msg::Hello h;
  h.share = kShare;
  h.v = kVersion;
  h.fetch = true;
  h.bench = true;
  ASSERT_TRUE(send(*first, Msg(h)));
  ASSERT_TRUE(send(*first, Msg(msg::BenchStart{1, 1})));
  auto ready = recv(*first);
  ASSERT_TRUE(ready);
  ASSERT_TRUE(ready->holds<msg::BenchReady>());

  ASSERT_TRUE(owner->bench_start(kShare, bench::Kind::Network, std::nullopt, kMiB));
  SpeedView v = settled(*owner);
  ASSERT_EQ(v.errors.size(), 1u);
  EXPECT_EQ(v.errors[0].error, "the other device is running another speed test; try again shortly");

  // The first test ends; the next one runs and replaces the failure.
  first.reset();
  const auto until = std::chrono::steady_clock::now() + 10s;
  do {
    ASSERT_TRUE(owner->bench_start(kShare, bench::Kind::Network, std::nullopt, kMiB));
    v = settled(*owner);
  } while (!v.errors.empty() && std::chrono::steady_clock::now() < until);
  EXPECT_TRUE(v.errors.empty()) << v.errors.front().error;
  EXPECT_EQ(v.network.size(), 1u);
}

TEST_F(Speed, ObservedSpeedsComeFromTheLastWeekOfTraffic) {
  const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
  traffic::Ledger ledger;
  traffic::Counts small;
  small.zin = kMiB - 1;  // below the size worth a speed
  small.ms_in = 10;
  small.zout = 2 * kMiB;
  small.ms_out = 1000;
  small.rounds = 3;
  ledger.hours.push_back({now - now % traffic::kHour, member->device_id(), small});
  traffic::Counts old;
  old.zin = 10 * kMiB;
  old.ms_in = 10;
  old.rounds = 1;
  const std::uint64_t eight_days = now - 8 * traffic::kDay;
  ledger.days.push_back({eight_days - eight_days % traffic::kDay, "gone-device", old});
  ledger.names["gone-device"] = "Gone";
  ASSERT_TRUE(ledger.save(owner_data / "shares" / kShare));

  auto v = owner->speed(kShare);
  // The service reads the clock itself, maybe a second or so later.
  const std::uint64_t after = static_cast<std::uint64_t>(std::time(nullptr));
  ASSERT_TRUE(v);
  EXPECT_GE(v->observed_since, now - 604800);
  EXPECT_LE(v->observed_since, after - 604800);
  ASSERT_EQ(v->observed.size(), 1u);
  const bench::Observed& o = v->observed[0];
  EXPECT_EQ(o.device, member->device_id());
  EXPECT_EQ(o.name, "Member PC");
  EXPECT_EQ(o.down, std::nullopt);
  EXPECT_EQ(o.up, 2 * kMiB);
  EXPECT_EQ(o.rounds, 3u);
}

}  // namespace
}  // namespace kestrin_sync::service
