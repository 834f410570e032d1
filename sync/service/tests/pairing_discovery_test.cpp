// LAN discovery and presence of the sync service, and trust and forgetting:
// real services on loopback and browse events the test makes up.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "sync/discover/discover.h"
#include "sync/service/helpers.h"
#include "sync/service/service.h"
#include "sync/service/store.h"
#include "sync/service/tests/pairing_fixture.h"
#include "testing/temp_dir.h"

namespace {

using namespace kestrin_sync::service;
using namespace kestrin_sync::service::pairing_fixture;

// ---- discovery --------------------------------------------------------------------------

// One device started on a store the test writes first, shut down after it.
class OneDevice : public ::testing::Test {
 protected:
  void start(const Store& st) {
    fs::create_directories(tmp.path() / "svc");
    ASSERT_TRUE(save_store(tmp.path() / "svc", st));
    d = make_device(tmp.path() / "svc", "Alpha");
    ASSERT_TRUE(d);
  }
  void TearDown() override {
    if (d) d->svc->shutdown();
  }

  TempDir tmp;
  std::unique_ptr<Device> d;
};

class Discovery : public OneDevice {
 protected:
  void SetUp() override {
    presence_key.fill(0x42);
    other.fill(0x17);
    Store st;
    Peer p;
    p.public_key = hex(other);
    p.id = device_id(other);
    p.name = "Friend";
    p.presence = hex(presence_key);
    st.peers.push_back(p);
    Share sh;
    sh.id = "0123456789abcdef";
    sh.name = "Docs";
    sh.folder = (tmp.path() / "docs").string();
    sh.peers = {p.id};
    st.shares.push_back(sh);
    start(st);
  }
  discover::Found presence(std::uint64_t window, std::vector<discover::IpAddress> ips) {
    discover::Found f;
    f.name = "friend._pelon._tcp.local.";
    for (const auto& ip : ips) f.addrs.push_back({ip, 4711});
    f.seen.pairs = discover::presence_txt(discover::tag(presence_key, window));
    return f;
  }
  std::vector<net::SocketAddr> stored() { return peers_of(*d->svc)[0].addrs; }

  discover::PresenceKey presence_key{};
  std::array<std::uint8_t, 32> other{};
};

TEST_F(Discovery, PresenceTagWindowsAndAddresses) {
  SyncService& s = *d->svc;
  const std::uint64_t w = now() / 600;
  const auto ip = [](std::uint8_t n) { return discover::IpAddress::v4(127, 0, 0, n); };
  const auto at = [](std::uint8_t n) { return net::SocketAddr::v4({127, 0, 0, n}, 4711); };

  // Two windows ago: not recognised.
  s.discovery_event(presence(w - 2, {ip(1)}));
  EXPECT_TRUE(stored().empty());
  // A public address only: ignored.
  s.discovery_event(presence(w, {discover::IpAddress::v4(8, 8, 8, 8)}));
  EXPECT_TRUE(stored().empty());
  // The previous window still matches; the owner's addresses of its share
  // follow.
  s.discovery_event(presence(w - 1, {ip(1)}));
  EXPECT_EQ(stored(), std::vector{at(1)});
  EXPECT_EQ(s.share_by_id("0123456789abcdef")->owner_addrs, std::vector{at(1)});
  // Six private addresses: the first four are kept.
  s.discovery_event(presence(w, {ip(1), ip(2), ip(3), ip(4), ip(5), ip(6)}));
  EXPECT_EQ(stored(), (std::vector{at(1), at(2), at(3), at(4)}));
  // The same addresses again: nothing is saved.
  fs::remove(tmp.path() / "svc" / "sync.json");
  s.discovery_event(presence(w, {ip(1), ip(2), ip(3), ip(4)}));
  EXPECT_FALSE(fs::exists(tmp.path() / "svc" / "sync.json"));
  // A distrusted device is not recognised any more.
  ASSERT_TRUE(s.trust(device_id(other), false));
  s.discovery_event(presence(w, {ip(9)}));
  EXPECT_EQ(stored(), (std::vector{at(1), at(2), at(3), at(4)}));
}

TEST_F(Discovery, PresenceAnnouncedWithTheCurrentTagAndReplacedOnRotation) {
  SyncService& s = *d->svc;
  s.ensure_listener();
  ASSERT_TRUE(s.listening());
  auto last_tag = [&] {
    std::lock_guard lock(d->announcer->mu);
    for (auto it = d->announcer->announced.rbegin(); it != d->announcer->announced.rend(); ++it) {
      for (const auto& [k, v] : it->txt) {
        if (k == "t") return v;
      }
    }
    return std::string();
  };
  discover::PresenceKey mine{};
  auto key_of = [&] {
    const auto bytes = unhex(s.presence_hex());
    std::copy(bytes.begin(), bytes.end(), mine.begin());
    return mine;
  };
  EXPECT_EQ(last_tag(), discover::tag(key_of(), now() / 600));
  const std::string before = s.presence_hex();
  ASSERT_TRUE(s.rotate_presence());
  EXPECT_NE(s.presence_hex(), before);
  EXPECT_EQ(
      hex(kestrin::base::Bytes(*kestrin::base::read_file(tmp.path() / "svc" / "presence.key"))),
      s.presence_hex());
  EXPECT_EQ(last_tag(), discover::tag(key_of(), now() / 600));

  // Switching discovery off withdraws everything and forgets what was seen.
  s.discovery_event(pair_record("x", "0123456789abcdef", "Other", 1));
  ASSERT_EQ(list_of(s, "requests").size(), 1u);
  const std::size_t withdrawn = d->announcer->withdrawn.size();
  ASSERT_TRUE(s.set_discovery(false));
  EXPECT_GT(d->announcer->withdrawn.size(), withdrawn);
  EXPECT_TRUE(list_of(s, "requests").empty());
  EXPECT_FALSE(s.discovery_enabled());
}

TEST_F(Discovery, LearnPresenceTable) {
  SyncService& s = *d->svc;
  net::PublicKey k{};
  std::copy(other.begin(), other.end(), k.begin());
  const std::string good(64, 'b');
  struct Case {
    std::uint32_t v;
    std::string presence;
    bool stored;
  };
  const Case cases[] = {
      {4, good, false},
      {8, std::string(63, 'c'), false},
      {8, std::string(65, 'c'), false},
      {8, std::string(63, 'c') + "g", false},
      {8, std::string(64, 'C'), true},
      {8, good, true},
  };
  for (const auto& c : cases) {
    const auto before = peers_of(s)[0].presence;
    s.learn_presence(k, c.v, c.presence);
    const auto after = peers_of(s)[0].presence;
    EXPECT_EQ(after == std::optional<std::string>(c.presence), c.stored) << c.presence;
    if (!c.stored) {
      EXPECT_EQ(after, before) << c.presence;
    }
  }
  // An untrusted device's presence is not learnt.
  ASSERT_TRUE(s.trust(device_id(other), false));
  s.learn_presence(k, 8, std::string(64, 'd'));
  EXPECT_EQ(peers_of(s)[0].presence, std::optional<std::string>(good));
}

TEST_F(Discovery, NearbyAndRequestLists) {
  SyncService& s = *d->svc;
  // A request to link is told to the host and listed while no window is open.
  s.discovery_event(pair_record("gamma", "1111111111111111", "Gamma", 1));
  ASSERT_EQ(list_of(s, "requests").size(), 1u);
  ASSERT_EQ(d->told().size(), 1u);
  EXPECT_EQ(std::get<LinkRequest>(d->told()[0]).device_name, "Gamma");
  // Dismissed: hidden, and the same label raises nothing again.
  s.link_dismiss(*list_of(s, "requests")[0].find("id")->as_string());
  EXPECT_TRUE(list_of(s, "requests").empty());
  s.discovery_event(pair_record("gamma", "1111111111111111", "Gamma", 1));
  EXPECT_TRUE(list_of(s, "requests").empty());
  EXPECT_EQ(d->told().size(), 1u);
  // A new window of that device asks again.
  s.discovery_event(pair_record("gamma", "2222222222222222", "Gamma", 1));
  EXPECT_EQ(list_of(s, "requests").size(), 1u);
  EXPECT_EQ(d->told().size(), 2u);
  // A device already trusted under that name raises no event.
  s.discovery_event(pair_record("friend", "3333333333333333", "Friend", 1));
  EXPECT_EQ(d->told().size(), 2u);
  // Requests older than 300 s are not listed, and cannot be answered.
  d->env->ahead += 301 * kSec;
  EXPECT_TRUE(list_of(s, "requests").empty());
  EXPECT_EQ(s.pair_request("whatever").error().message(),
            "that device is no longer asking to link");

  // With the window open: the nearby list, without this device's own record,
  // sorted by name; requests are not shown.
  ASSERT_TRUE(s.pair_window_open(60));
  s.discovery_event(pair_record("me", d->announcer->pair_label(), "Alpha", 1));
  for (int i = 0; i < 70; ++i) {
    s.discovery_event(pair_record("dev" + std::to_string(i), "4444444444444444",
                                  "Dev " + std::to_string(100 + i), 1));
  }
  const json::Array nearby = list_of(s, "nearby");
  ASSERT_EQ(nearby.size(), 64u);  // 2 seen before, 62 new; the rest did not fit
  EXPECT_EQ(*nearby[0].find("name")->as_string(), "Dev 100");
  EXPECT_EQ(*nearby[63].find("name")->as_string(), "Gamma");
  EXPECT_TRUE(list_of(s, "requests").empty());
  // A lost record leaves the list.
  s.discovery_event(discover::Lost{"gamma"});
  EXPECT_EQ(list_of(s, "nearby").size(), 63u);
}

// ---- what does not start ------------------------------------------------------------------

// The lines a service says, kept for the test.
struct Said {
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::function<void(std::string)> sink() {
    return [this](std::string line) {
      std::lock_guard lock(mu);
      lines.push_back(std::move(line));
    };
  }
};

// Polls `done` every 20 ms for at most 10 s.
bool soon(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

// LAN discovery that cannot start (no mDNS responder runs) though it is
// on: the status and one line say why, a pair window is refused with it,
// and it is tried again at every pass of the offers thread and by the next
// pair window. Once it starts, one line says so and windows open.
TEST(WhatDoesNotStart, LanDiscoveryIsShownSaidOnceAndTriedAgain) {
  TempDir tmp;
  const std::string off = "LAN discovery is off: avahi-daemon is not running";
  std::atomic<bool> responder{false};
  std::atomic<int> tries{0};
  auto announcer = std::make_shared<FakeAnnouncer>();
  Said said;
  DiscoveryStarter starter = [&](discover::Mdns::Callback)
      -> std::expected<std::shared_ptr<discover::Announcer>, IoError> {
    ++tries;
    if (!responder) return std::unexpected(IoError::custom(kestrin::base::IoKind::Other, off));
    return announcer;
  };
  Options o;
  o.port = 0;
  o.local_only = true;
  auto started = SyncService::start_with(tmp.path() / "svc", "Alpha", o,
                                         SyncService::Deps(nullptr, nullptr, starter));
  ASSERT_TRUE(started) << started.error().message();
  SyncService& s = **started;
  // What failed before the sink came is said to it.
  s.set_line_sink(said.sink());
  const auto discovery = [&] {
    return s.status().find("discovery")->as_object() != nullptr
               ? json::to_string(*s.status().find("discovery"))
               : std::string();
  };
  EXPECT_NE(discovery().find(R"("enabled":true,)"), std::string::npos) << discovery();
  EXPECT_NE(discovery().find(R"("error":")" + off + R"(")"), std::string::npos) << discovery();

  auto window = s.pair_window_open(300);
  ASSERT_FALSE(window);
  EXPECT_EQ(window.error().message(), off);
  EXPECT_TRUE(s.status().find("discovery")->find("window_secs_left")->is_null());
  const std::vector<std::string> failing{"sync " + off +
                                         "; tried again every 30 s and when a pair window opens"};
  EXPECT_EQ(said.all(), failing);

  // Every pass of the offers thread tries again; the same reason is not
  // said again.
  const int before = tries;
  ASSERT_TRUE(soon([&] {
    s.kick_rounds();
    return tries > before + 1;
  }));
  EXPECT_EQ(said.all(), failing);

  responder = true;
  ASSERT_TRUE(soon([&] {
    s.kick_rounds();
    return discovery().find(R"("error":null)") != std::string::npos;
  })) << discovery();
  std::vector<std::string> back = failing;
  back.push_back("sync LAN discovery works again");
  EXPECT_EQ(said.all(), back);
  ASSERT_TRUE(s.pair_window_open(300));
  EXPECT_EQ(announcer->pair_records(), 1u);
  s.shutdown();
  EXPECT_EQ(said.all(), back);
}

// A listener that cannot start (here: its port is taken) keeps why in the
// status and says so once; the next try starts it once it can, and one line
// says so.
TEST(WhatDoesNotStart, TheListenerIsShownSaidOnceAndTriedAgain) {
  TempDir tmp;
  kestrin::base::UniqueFd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(taken);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof in;
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  ASSERT_EQ(::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&in), &len), 0);
  const std::uint16_t port = ntohs(in.sin_port);

  Said said;
  Options o;
  o.port = port;
  o.local_only = true;
  auto started = SyncService::start_with(tmp.path() / "svc", "Alpha", o);
  ASSERT_TRUE(started) << started.error().message();
  SyncService& s = **started;
  s.set_line_sink(said.sink());
  // Nothing wants the listener yet: nothing is said.
  EXPECT_TRUE(said.all().empty());

  EXPECT_FALSE(s.pair_window_open(300));
  json::Value status = s.status();
  EXPECT_FALSE(*status.find("listening")->as_bool());
  ASSERT_NE(status.find("listen_error")->as_string(), nullptr);
  const std::string why = *status.find("listen_error")->as_string();
  const std::vector<std::string> failing{"sync not listening: " + why +
                                         "; tried again every 30 s and at each sync request"};
  EXPECT_EQ(said.all(), failing);
  s.retry_listener();
  EXPECT_EQ(said.all(), failing);

  taken = kestrin::base::UniqueFd();
  s.retry_listener();
  status = s.status();
  EXPECT_TRUE(*status.find("listening")->as_bool());
  EXPECT_TRUE(status.find("listen_error")->is_null());
  EXPECT_EQ(s.bound_port(), port);
  std::vector<std::string> back = failing;
  back.push_back("sync listening again on port " + std::to_string(port));
  EXPECT_EQ(said.all(), back);
  s.shutdown();
}

// ---- trust and forgetting -----------------------------------------------------------------

class Trust : public OneDevice {
 protected:
  void SetUp() override {
    for (std::uint8_t i = 0; i < 3; ++i) {
      std::array<std::uint8_t, 32> k{};
      k.fill(static_cast<std::uint8_t>(0x30 + i));
      Peer p;
      p.public_key = hex(k);
      p.id = device_id(k);
      p.name = i == 0 ? "Theirs" : i == 1 ? "Other" : "Lonely";
      st.peers.push_back(p);
    }
    them = st.peers[0].id;
    other = st.peers[1].id;
    lonely = st.peers[2].id;
    auto share = [&](const char* id, bool owner, std::vector<std::string> peers) {
      Share s;
      s.id = id;
      s.name = id;
      s.folder = (tmp.path() / id).string();
      s.owner = owner;
      s.peers = std::move(peers);
      fs::create_directories(s.folder);
      std::ofstream(fs::path(s.folder) / "file.txt") << "kept";
      st.shares.push_back(s);
    };
    share("aaaaaaaaaaaaaaaa", false, {them, other});       // shared by them
    share("bbbbbbbbbbbbbbbb", true, {them, other, them});  // shared from here
    share("cccccccccccccccc", false, {them});              // shared by them
    share("dddddddddddddddd", false, {other, them});       // shared by the other
    start(st);
  }
  Store store() {
    return d->svc->with_store([](const Store& s) { return s; });
  }
  std::string presence_file() { return read_text(tmp.path() / "svc" / "presence.key"); }

  Store st;
  std::string them;
  std::string other;
  std::string lonely;
};

TEST_F(Trust, DistrustTakesThemOffFoldersSharedFromHereOnly) {
  SyncService& s = *d->svc;
  const std::string key0 = presence_file();
  ASSERT_TRUE(s.trust(them, true));  // already trusted: saved, no new key
  EXPECT_EQ(presence_file(), key0);

  ASSERT_TRUE(s.trust(them, false));
  const std::string key1 = presence_file();
  EXPECT_NE(key1, key0);
  Store now_st = store();
  EXPECT_FALSE(now_st.peers[0].trusted);
  EXPECT_EQ(now_st.shares[1].peers, std::vector{other});
  EXPECT_EQ(now_st.shares[0].peers, (std::vector{them, other}));
  EXPECT_EQ(now_st.shares[2].peers, std::vector{them});
  EXPECT_EQ(store_from_text(read_text(tmp.path() / "svc" / "sync.json"))->peers[0].trusted, false);

  ASSERT_TRUE(s.trust(them, false));  // again: a new key again
  EXPECT_NE(presence_file(), key1);
  ASSERT_TRUE(s.trust(them, true));  // trusted again: not put back
  EXPECT_EQ(store().shares[1].peers, std::vector{other});
}

TEST_F(Trust, ForgetRemovesTheirFoldersThenTheDevice) {
  SyncService& s = *d->svc;
  // With the Recycle Bin asked for, nothing happens.
  const auto recycled = s.forget(them, true);
  ASSERT_FALSE(recycled);
  EXPECT_EQ(recycled.error().message(), "the Recycle Bin is not available here");
  EXPECT_EQ(recycled.error().kind, kestrin::base::IoKind::Unsupported);
  EXPECT_EQ(store(), st);
  s.note("bbbbbbbbbbbbbbbb", them, [](PeerView& v) { v.received = 3; });

  const std::string key0 = presence_file();
  ASSERT_TRUE(s.forget(them, false));
  const Store after = store();
  ASSERT_EQ(after.peers.size(), 2u);
  EXPECT_EQ(after.peers[0].id, other);
  ASSERT_EQ(after.shares.size(), 2u);
  EXPECT_EQ(after.shares[0].id, "bbbbbbbbbbbbbbbb");
  EXPECT_EQ(after.shares[0].peers, std::vector{other});
  EXPECT_EQ(after.shares[1].id, "dddddddddddddddd");
  EXPECT_EQ(after.shares[1].peers, std::vector{other});
  // Their folders' files stay where they are.
  EXPECT_EQ(read_text(tmp.path() / "aaaaaaaaaaaaaaaa" / "file.txt"), "kept");
  EXPECT_EQ(read_text(tmp.path() / "cccccccccccccccc" / "file.txt"), "kept");
  EXPECT_FALSE(s.round_note("bbbbbbbbbbbbbbbb", them));
  EXPECT_NE(presence_file(), key0);
  EXPECT_EQ(*store_from_text(read_text(tmp.path() / "svc" / "sync.json")), after);
  const json::Value status = s.status();
  EXPECT_EQ(status.find("devices")->as_array()->size(), 2u);

  // Forgetting with the Recycle Bin asked for works when nothing of theirs
  // is held here.
  EXPECT_FALSE(s.forget(other, true));
  ASSERT_TRUE(s.forget(lonely, true));
  EXPECT_EQ(store().peers.size(), 1u);
}

// A server's folders dropped with the server are left alone by automatic
// keeping afterwards, as when the user removes them one by one: each folder
// once, however its path was written when it was listed before.
TEST_F(Trust, ForgettingAServerLeavesItsFoldersOutOfAutomaticKeeping) {
  SyncService& s = *d->svc;
  const std::string a = (tmp.path() / "aaaaaaaaaaaaaaaa").string();
  const std::string c = (tmp.path() / "cccccccccccccccc").string();
  s.with_store([&](Store& st) {
    st.peers[0].kind = "server";
    st.auto_skip = {c + "/"};
  });
  ASSERT_TRUE(s.forget(them, false));
  const auto saved = store_from_text(read_text(tmp.path() / "svc" / "sync.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->auto_skip, (std::vector<std::string>{c + "/", a}));
  EXPECT_EQ(saved->shares.size(), 2u);
  // The folder another device shares is not touched when that device goes
  // (it is no server).
  ASSERT_TRUE(s.forget(other, false));
  EXPECT_EQ(store().auto_skip, (std::vector<std::string>{c + "/", a}));
  ASSERT_EQ(store().shares.size(), 1u);
  EXPECT_EQ(store().shares[0].id, "bbbbbbbbbbbbbbbb");
}

TEST_F(Trust, UnknownDeviceAndAdminOffAServer) {
  SyncService& s = *d->svc;
  const std::string before = read_text(tmp.path() / "svc" / "sync.json");
  for (const auto& r :
       {s.trust("nobody", true), s.forget("nobody", false), s.set_admin("nobody", true)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no such device");
    EXPECT_EQ(r.error().kind, kestrin::base::IoKind::NotFound);
  }
  EXPECT_EQ(read_text(tmp.path() / "svc" / "sync.json"), before);
  ASSERT_TRUE(s.set_admin(them, true));
  EXPECT_FALSE(store().peers[0].admin);
}

}  // namespace
