// Pairing of the sync service: two real services on loopback, an announcer
// that notes what it is asked to publish, and browse events the test makes
// up.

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
#include "sync/service/helpers.h"
#include "sync/service/service.h"
#include "sync/service/store.h"
#include "sync/service/tests/pairing_fixture.h"
#include "testing/temp_dir.h"

namespace {

using namespace kestrin_sync::service;
using namespace kestrin_sync::service::pairing_fixture;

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

TEST(PairingGate, WindowClampingAttemptsAndDeadline) {
  TempDir tmp;
  auto d = make_device(tmp.path(), "Alpha");
  ASSERT_TRUE(d);
  SyncService& s = *d->svc;
  auto left = [&] {
    const json::Value status = s.status();
    const json::Value* v = status.find("discovery")->find("window_secs_left");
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

}  // namespace
