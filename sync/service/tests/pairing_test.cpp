// Pairing, discovery and trust of the sync service: two real services on
// loopback, an announcer that notes what it is asked to publish, and browse
// events the test makes up.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "sync/discover/discover.h"
#include "sync/msg/wire.h"
#include "sync/service/helpers.h"
#include "sync/service/service.h"
#include "sync/service/store.h"
#include "testing/temp_dir.h"

namespace {

using namespace kestrin_sync::service;
using kestrin::testing::TempDir;
namespace fs = std::filesystem;
namespace net = kestrin_sync::net;
namespace discover = kestrin_sync::discover;
namespace json = kestrin::json;
using std::chrono::milliseconds;

constexpr std::int64_t kSec = 1'000'000'000;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A monotonic clock the test moves; the wall clock is real, so that presence
// tags are those of now.
class MovableEnv : public Env {
 public:
  std::atomic<std::int64_t> ahead{0};
  std::int64_t mono_ns() override { return Env::mono_ns() + ahead.load(); }
};

// Notes every announcement and withdrawal.
class FakeAnnouncer : public discover::Announcer {
 public:
  std::expected<std::string, IoError> announce(const discover::Announcement& a) override {
    std::lock_guard lock(mu);
    announced.push_back(a);
    return "record-" + std::to_string(announced.size());
  }
  void withdraw(const std::string& name) override {
    std::lock_guard lock(mu);
    withdrawn.push_back(name);
  }
  // The window label of the last pairing record announced; empty if none.
  std::string pair_label() {
    std::lock_guard lock(mu);
    for (auto it = announced.rbegin(); it != announced.rend(); ++it) {
      for (const auto& [k, v] : it->txt) {
        if (k == "n") return v;
      }
    }
    return {};
  }
  std::size_t pair_records() {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const auto& a : announced) {
      for (const auto& [k, v] : a.txt) n += k == "mode" && v == "pair";
    }
    return n;
  }
  std::mutex mu;
  std::vector<discover::Announcement> announced;
  std::vector<std::string> withdrawn;
};

struct Device {
  std::shared_ptr<SyncService> svc;
  std::shared_ptr<FakeAnnouncer> announcer = std::make_shared<FakeAnnouncer>();
  std::shared_ptr<MovableEnv> env = std::make_shared<MovableEnv>();
  std::mutex mu;
  std::vector<Event> events;

  std::vector<Event> told() {
    std::lock_guard lock(mu);
    return events;
  }
};

std::unique_ptr<Device> make_device(const fs::path& dir, const std::string& name,
                                    bool server = false) {
  auto d = std::make_unique<Device>();
  Options o;
  o.port = 0;
  o.local_only = true;
  if (server) o.folders_root = (dir / "kept").string();
  auto announcer = d->announcer;
  DiscoveryStarter starter = [announcer](discover::Mdns::Callback) {
    return std::expected<std::shared_ptr<discover::Announcer>, IoError>(announcer);
  };
  auto s = SyncService::start_with(dir, name, o, SyncService::Deps(d->env, nullptr, starter));
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  if (!s) return nullptr;
  d->svc = *s;
  Device* raw = d.get();
  d->svc->set_notifier([raw](Event e) {
    std::lock_guard lock(raw->mu);
    raw->events.push_back(std::move(e));
  });
  return d;
}

const json::Value* pairing_of(SyncService& s, json::Value& holder) {
  holder = s.status();
  return holder.find("discovery")->find("pairing");
}

std::string pairing_state(SyncService& s) {
  json::Value status;
  const json::Value* p = pairing_of(s, status);
  if (p == nullptr || p->is_null()) return "(none)";
  return *p->find("state")->as_string();
}

std::string pairing_field(SyncService& s, std::string_view key) {
  json::Value status;
  const json::Value* p = pairing_of(s, status);
  if (p == nullptr || p->is_null()) return "(none)";
  const json::Value* v = p->find(key);
  return v->is_null() ? "(null)" : *v->as_string();
}

// Waits (10 s at most) until the device's pairing view is in `state`.
bool wait_state(SyncService& s, const std::string& state) {
  for (int i = 0; i < 500; ++i) {
    if (pairing_state(s) == state) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

json::Array list_of(SyncService& s, std::string_view which) {
  return *s.status().find("discovery")->find(which)->as_array();
}

// What device `to` sees when `from` announces its pairing record.
discover::Found pair_record(const std::string& full_name, const std::string& label,
                            const std::string& name, std::uint16_t port) {
  discover::Found f;
  f.name = full_name;
  f.addrs = {discover::SocketAddress{discover::IpAddress::v4(127, 0, 0, 1), port}};
  f.seen.pairs = discover::pair_txt_kind(name, label, false);
  return f;
}

std::vector<Peer> peers_of(SyncService& s) {
  return s.with_store([](const Store& st) { return st.peers; });
}

// Two devices, A and B, each with its own folder.
class Pairing : public ::testing::Test {
 protected:
  void TearDown() override { stop(); }
  void stop() {
    for (auto* d : {a.get(), b.get()}) {
      if (d) d->svc->shutdown();
    }
  }

  // Two new devices; A opens its window; B sees A's record and asks to pair
  // from its own open window. Both then wait for their users.
  void start_pairing() {
    stop();
    const fs::path dir = tmp.path() / std::to_string(++round);
    a = make_device(dir / "a", "Alpha");
    b = make_device(dir / "b", "Beta");
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->svc->pair_window_open(300));
    ASSERT_TRUE(b->svc->pair_window_open(300));
    const std::string label = a->announcer->pair_label();
    ASSERT_EQ(label.size(), 16u);
    b->svc->discovery_event(
        pair_record("alpha._pelon._tcp.local.", label, "Alpha", a->svc->bound_port()));
    const json::Array nearby = list_of(*b->svc, "nearby");
    ASSERT_EQ(nearby.size(), 1u);
    ASSERT_TRUE(b->svc->pair_with(*nearby[0].find("id")->as_string()));
    ASSERT_TRUE(wait_state(*a->svc, "confirm")) << pairing_state(*a->svc);
    ASSERT_TRUE(wait_state(*b->svc, "confirm")) << pairing_state(*b->svc);
  }

  TempDir tmp;
  int round = 0;
  std::unique_ptr<Device> a;
  std::unique_ptr<Device> b;
};

TEST_F(Pairing, BothYesInEitherOrderStoresEachOnTheOther) {
  for (bool a_first : {true, false}) {
    SCOPED_TRACE(a_first ? "A answers first" : "B answers first");
    ASSERT_NO_FATAL_FAILURE(start_pairing());
    // Both show the same code, and each the other's name.
    const std::string code = pairing_field(*a->svc, "check");
    EXPECT_EQ(code.size(), 7u);
    EXPECT_EQ(pairing_field(*b->svc, "check"), code);
    EXPECT_EQ(pairing_field(*a->svc, "name"), "Beta");
    EXPECT_EQ(pairing_field(*b->svc, "name"), "Alpha");
    // The accepting side's host was asked.
    const auto told = a->told();
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(std::get<PairingRequest>(told.back()).device_name, "Beta");

    Device& first = a_first ? *a : *b;
    Device& second = a_first ? *b : *a;
    ASSERT_TRUE(first.svc->pair_confirm(true));
    EXPECT_EQ(pairing_state(*first.svc), "waiting");
    // Answered once: a second answer finds nothing waiting.
    EXPECT_EQ(first.svc->pair_confirm(true).error().message(), "no pairing waits for an answer");
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_TRUE(peers_of(*first.svc).empty());
    ASSERT_TRUE(second.svc->pair_confirm(true));
    ASSERT_TRUE(wait_state(*a->svc, "done"));
    ASSERT_TRUE(wait_state(*b->svc, "done"));

    const auto pa = peers_of(*a->svc);
    const auto pb = peers_of(*b->svc);
    ASSERT_EQ(pa.size(), 1u);
    ASSERT_EQ(pb.size(), 1u);
    EXPECT_EQ(pa[0].id, b->svc->device_id());
    EXPECT_EQ(pa[0].public_key, hex(b->svc->public_key()));
    EXPECT_EQ(pa[0].name, "Beta");
    EXPECT_TRUE(pa[0].trusted);
    EXPECT_FALSE(pa[0].admin);
    EXPECT_EQ(pa[0].v, kVersion);
    EXPECT_EQ(pa[0].addrs, std::vector{net::SocketAddr::v4({127, 0, 0, 1}, b->svc->bound_port())});
    EXPECT_EQ(pb[0].id, a->svc->device_id());
    EXPECT_EQ(pb[0].name, "Alpha");
    // Stored on disk too, and the windows closed with their records withdrawn.
    EXPECT_NE(read_text(a->svc->data_dir() / "sync.json").find(b->svc->device_id()),
              std::string::npos);
    EXPECT_TRUE(a->svc->status().find("discovery")->find("window_secs_left")->is_null());
    {
      std::lock_guard lock(a->announcer->mu);
      EXPECT_FALSE(a->announcer->withdrawn.empty());
    }
  }
}

TEST_F(Pairing, EitherNoStoresNothingAndNamesTheSide) {
  struct Case {
    bool a_first;
    bool first_yes;  // when yes, the other then says no
  };
  for (const Case c :
       {Case{true, false}, Case{false, false}, Case{true, true}, Case{false, true}}) {
    SCOPED_TRACE(std::string(c.a_first ? "A first" : "B first") + (c.first_yes ? " yes" : " no"));
    ASSERT_NO_FATAL_FAILURE(start_pairing());
    Device& first = c.a_first ? *a : *b;
    Device& second = c.a_first ? *b : *a;
    ASSERT_TRUE(first.svc->pair_confirm(c.first_yes));
    if (c.first_yes) {
      // Let the yes arrive before the other says no.
      std::this_thread::sleep_for(milliseconds(300));
      ASSERT_TRUE(second.svc->pair_confirm(false));
    }
    Device& nay = c.first_yes ? second : first;
    Device& yea = c.first_yes ? first : second;
    for (int i = 0; i < 250 && pairing_field(*yea.svc, "why") == "(null)"; ++i) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    for (int i = 0; i < 250 && pairing_field(*nay.svc, "why") == "(null)"; ++i) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_EQ(pairing_state(*nay.svc), "refused");
    EXPECT_EQ(pairing_state(*yea.svc), "refused");
    EXPECT_EQ(pairing_field(*nay.svc, "why"), "refused on this computer");
    EXPECT_EQ(pairing_field(*yea.svc, "why"), "refused on the other computer");
    EXPECT_TRUE(peers_of(*a->svc).empty());
    EXPECT_TRUE(peers_of(*b->svc).empty());
  }
}

TEST_F(Pairing, ClosingTheWindowAnswersNoForThisComputer) {
  ASSERT_NO_FATAL_FAILURE(start_pairing());
  a->svc->pair_window_close();
  ASSERT_TRUE(wait_state(*a->svc, "refused"));
  ASSERT_TRUE(wait_state(*b->svc, "refused"));
  EXPECT_TRUE(peers_of(*a->svc).empty());
  EXPECT_TRUE(peers_of(*b->svc).empty());
}

TEST(PairingAlone, SameComputerFailsBeforeTheUserIsAsked) {
  TempDir tmp;
  auto a = make_device(tmp.path() / "a", "Alpha");
  ASSERT_TRUE(a);
  // B is a copy of A's identity.
  fs::create_directories(tmp.path() / "b");
  fs::copy_file(tmp.path() / "a" / "device.key", tmp.path() / "b" / "device.key");
  auto b = make_device(tmp.path() / "b", "Beta");
  ASSERT_TRUE(b);
  ASSERT_TRUE(a->svc->pair_window_open(60));
  b->svc->discovery_event(
      pair_record("a", a->announcer->pair_label(), "Alpha", a->svc->bound_port()));
  const json::Array requests = list_of(*b->svc, "requests");
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_TRUE(b->svc->pair_request(*requests[0].find("id")->as_string()));
  ASSERT_TRUE(wait_state(*a->svc, "failed"));
  ASSERT_TRUE(wait_state(*b->svc, "failed"));
  EXPECT_EQ(pairing_field(*a->svc, "why"), "this is the same computer");
  EXPECT_EQ(pairing_field(*b->svc, "why"), "this is the same computer");
  EXPECT_TRUE(a->told().empty());
  a->svc->shutdown();
  b->svc->shutdown();
}

// A pairing session's hello straight into the gate, over a socket pair
// whose other end is already closed: an admitted session fails in its
// handshake, a refused one is "not pairing now" without any.
Served knock(SyncService& s, const std::string& body) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ::close(fds[1]);
  net::Stream stream{kestrin::base::UniqueFd(fds[0])};
  return s.pairing_gate(std::move(stream), kestrin::base::Bytes(body.begin(), body.end()));
}

bool refused(const Served& r) { return !r && r.error().message() == "not pairing now"; }

TEST(PairingGate, WindowClampingAttemptsAndDeadline) {
  TempDir tmp;
  auto d = make_device(tmp.path(), "Alpha");
  ASSERT_TRUE(d);
  SyncService& s = *d->svc;
  auto left = [&] {
    const json::Value* v = s.status().find("discovery")->find("window_secs_left");
    return v->is_null() ? std::int64_t{-1} : static_cast<std::int64_t>(*v->as_u64());
  };
  EXPECT_TRUE(refused(knock(s, "0123456789abcdef")));  // no window

  // 0 seconds count as 1: half a second later the window is still open, and
  // opening it again only moves its deadline.
  ASSERT_TRUE(s.pair_window_open(0));
  EXPECT_EQ(d->announcer->pair_records(), 1u);
  const std::string label = d->announcer->pair_label();
  d->env->ahead += kSec / 2;
  // Re-opened while open: only the deadline moves.
  ASSERT_TRUE(s.pair_window_open(3600));
  EXPECT_GE(left(), 299);
  EXPECT_LE(left(), 300);
  EXPECT_EQ(d->announcer->pair_records(), 1u);

  // Nine wrong labels, then the right one is admitted (its handshake then
  // fails), then the eleventh is refused although its label is right.
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(refused(knock(s, "ffffffffffffffff"))) << i;
  const Served tenth = knock(s, label);
  EXPECT_FALSE(refused(tenth));
  EXPECT_FALSE(tenth);
  EXPECT_EQ(pairing_state(s), "failed");
  EXPECT_TRUE(refused(knock(s, label)));
  // The count stays with the window when it is opened again.
  ASSERT_TRUE(s.pair_window_open(60));
  EXPECT_TRUE(refused(knock(s, label)));

  // A new window after the deadline passed: a new label and a new count,
  // the old record withdrawn.
  d->env->ahead += 400 * kSec;
  EXPECT_TRUE(refused(knock(s, label)));
  EXPECT_EQ(left(), -1);
  ASSERT_TRUE(s.pair_window_open(60));
  EXPECT_EQ(d->announcer->pair_records(), 2u);
  const std::string second = d->announcer->pair_label();
  EXPECT_NE(second, label);
  EXPECT_TRUE(refused(knock(s, label)));
  EXPECT_FALSE(refused(knock(s, second)));
  {
    std::lock_guard lock(d->announcer->mu);
    EXPECT_FALSE(d->announcer->withdrawn.empty());
  }
  s.shutdown();
}

TEST(PairingGate, DiscoveryOffRefusesWindowAndRequests) {
  TempDir tmp;
  auto d = make_device(tmp.path(), "Alpha");
  ASSERT_TRUE(d);
  SyncService& s = *d->svc;
  ASSERT_TRUE(s.set_discovery(false));
  const auto w = s.pair_window_open(60);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "LAN discovery is off");
  EXPECT_EQ(w.error().kind, kestrin::base::IoKind::PermissionDenied);
  EXPECT_EQ(s.pair_request("01234567").error().message(), "LAN discovery is off");
  s.discovery_event(pair_record("x", "0123456789abcdef", "Other", 1));
  EXPECT_TRUE(list_of(s, "requests").empty());
  EXPECT_EQ(d->announcer->pair_records(), 0u);
  EXPECT_EQ(s.pair_with("01234567").error().message(), "open Add a device first");
  EXPECT_EQ(s.pair_confirm(true).error().message(), "no pairing waits for an answer");
  s.shutdown();
}

TEST(PairingStore, KeyChangedIsRefusedAndRepairingKeepsWhatItShould) {
  TempDir tmp;
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  std::array<std::uint8_t, 32> other{};
  other.fill(9);
  const std::string id = device_id(key);
  Store st;
  Peer p;
  p.id = id;
  p.public_key = hex(other);  // on record under this id with another key
  p.name = "Old";
  p.paired_at = 5;
  st.peers.push_back(p);
  Peer q;
  q.public_key = hex(key);
  std::array<std::uint8_t, 32> third{};
  third.fill(3);
  q.public_key = hex(third);
  q.id = device_id(third);
  q.name = "Kept";
  q.paired_at = 11;
  q.trusted = false;
  q.presence = std::string(64, 'a');
  q.addrs = {net::SocketAddr::v4({10, 0, 0, 9}, 5)};
  st.peers.push_back(q);
  fs::create_directories(tmp.path());
  ASSERT_TRUE(save_store(tmp.path(), st));
  auto d = make_device(tmp.path(), "Alpha");
  ASSERT_TRUE(d);
  SyncService& s = *d->svc;

  net::PublicKey k{};
  std::copy(key.begin(), key.end(), k.begin());
  const auto changed = s.store_paired(k, "New", {}, 8, std::nullopt);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "the other computer's key changed");
  EXPECT_EQ(peers_of(s)[0], p);

  // The same key again: trusted again, name and kind replaced, addresses
  // kept when none came, presence and pairing time kept.
  net::PublicKey k3{};
  std::copy(third.begin(), third.end(), k3.begin());
  ASSERT_TRUE(s.store_paired(k3, "Renamed", {}, 8, "server"));
  const Peer got = peers_of(s)[1];
  EXPECT_TRUE(got.trusted);
  EXPECT_EQ(got.name, "Renamed");
  EXPECT_EQ(got.kind, std::optional<std::string>("server"));
  EXPECT_EQ(got.addrs, q.addrs);
  EXPECT_EQ(got.presence, q.presence);
  EXPECT_EQ(got.paired_at, 11u);
  s.shutdown();
}

// ---- discovery --------------------------------------------------------------------------

class Discovery : public ::testing::Test {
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
    fs::create_directories(tmp.path() / "svc");
    ASSERT_TRUE(save_store(tmp.path() / "svc", st));
    d = make_device(tmp.path() / "svc", "Alpha");
    ASSERT_TRUE(d);
  }
  void TearDown() override {
    if (d) d->svc->shutdown();
  }
  discover::Found presence(std::uint64_t window, std::vector<discover::IpAddress> ips) {
    discover::Found f;
    f.name = "friend._pelon._tcp.local.";
    for (const auto& ip : ips) f.addrs.push_back({ip, 4711});
    f.seen.pairs = discover::presence_txt(discover::tag(presence_key, window));
    return f;
  }
  std::vector<net::SocketAddr> stored() { return peers_of(*d->svc)[0].addrs; }

  TempDir tmp;
  discover::PresenceKey presence_key{};
  std::array<std::uint8_t, 32> other{};
  std::unique_ptr<Device> d;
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

// ---- trust and forgetting -----------------------------------------------------------------

class Trust : public ::testing::Test {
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
    fs::create_directories(tmp.path() / "svc");
    ASSERT_TRUE(save_store(tmp.path() / "svc", st));
    d = make_device(tmp.path() / "svc", "Alpha");
    ASSERT_TRUE(d);
  }
  void TearDown() override {
    if (d) d->svc->shutdown();
  }
  Store store() {
    return d->svc->with_store([](const Store& s) { return s; });
  }
  std::string presence_file() { return read_text(tmp.path() / "svc" / "presence.key"); }

  TempDir tmp;
  Store st;
  std::string them;
  std::string other;
  std::string lonely;
  std::unique_ptr<Device> d;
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

namespace {

// A device scripted by the test, speaking the pairing session itself.
struct ScriptedPeer {
  net::KeyPair keys = *net::generate_keypair();
  std::optional<net::Channel> channel;

  bool dial(SyncService& s, const std::string& label) {
    const std::vector<net::SocketAddr> at{net::SocketAddr::v4({127, 0, 0, 1}, s.bound_port())};
    auto stream = net::dial(at);
    if (!stream) return false;
    auto ch = net::connect(std::move(*stream), keys.private_key, net::kSessionPairing,
                           kestrin::base::Bytes(label.begin(), label.end()), nullptr);
    if (!ch) return false;
    channel.emplace(std::move(*ch));
    return true;
  }
};

TEST(PairingScripted, TheOtherDevicesHelloIsCheckedAndTrimmed) {
  TempDir tmp;
  auto d = make_device(tmp.path(), "Alpha");
  ASSERT_TRUE(d);
  SyncService& s = *d->svc;

  // An old protocol version is an unexpected answer.
  ASSERT_TRUE(s.pair_window_open(60));
  {
    ScriptedPeer old;
    ASSERT_TRUE(old.dial(s, d->announcer->pair_label()));
    msg::PairHello hello;
    hello.name = "Old";
    hello.v = 4;
    ASSERT_TRUE(send(*old.channel, Msg(hello)));
    ASSERT_TRUE(wait_state(s, "failed"));
    EXPECT_EQ(pairing_field(s, "why"), "unexpected answer");
  }

  // A newer one with a kind that is not exactly "server" and more addresses
  // than are kept, some of them public.
  ScriptedPeer peer;
  ASSERT_TRUE(peer.dial(s, d->announcer->pair_label()));
  msg::PairHello hello;
  hello.name = "  Scripted\x01  ";
  hello.v = 8;
  hello.kind = "Server";
  hello.addrs = {net::SocketAddr::v4({8, 8, 8, 8}, 1)};
  for (std::uint8_t i = 1; i <= 6; ++i)
    hello.addrs.push_back(net::SocketAddr::v4({10, 0, 0, i}, 9));
  ASSERT_TRUE(send(*peer.channel, Msg(hello)));
  auto theirs = recv(*peer.channel);
  ASSERT_TRUE(theirs);
  ASSERT_NE(theirs->get_if<msg::PairHello>(), nullptr);
  EXPECT_EQ(theirs->get_if<msg::PairHello>()->name, "Alpha");
  ASSERT_TRUE(wait_state(s, "confirm"));
  EXPECT_EQ(pairing_field(s, "name"), "Scripted");
  EXPECT_EQ(pairing_field(s, "check"), peer.channel->code());

  // A second session while this one runs is refused.
  EXPECT_TRUE(refused(knock(s, d->announcer->pair_label())));

  ASSERT_TRUE(send(*peer.channel, Msg(msg::PairAnswer{true})));
  ASSERT_TRUE(s.pair_confirm(true));
  auto answer = recv(*peer.channel);
  ASSERT_TRUE(answer);
  ASSERT_NE(answer->get_if<msg::PairAnswer>(), nullptr);
  EXPECT_TRUE(answer->get_if<msg::PairAnswer>()->allow);
  ASSERT_TRUE(wait_state(s, "done"));

  const auto peers = peers_of(s);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].id, device_id(peer.keys.public_key));
  EXPECT_EQ(peers[0].name, "Scripted");
  EXPECT_EQ(peers[0].kind, std::nullopt);
  EXPECT_EQ(
      peers[0].addrs,
      (std::vector{net::SocketAddr::v4({10, 0, 0, 1}, 9), net::SocketAddr::v4({10, 0, 0, 2}, 9),
                   net::SocketAddr::v4({10, 0, 0, 3}, 9), net::SocketAddr::v4({10, 0, 0, 4}, 9)}));
  EXPECT_FALSE(peers[0].presence);
  s.shutdown();
}

}  // namespace
