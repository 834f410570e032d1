// Sharing folders between two services in one process over 127.0.0.1:
// offers and trusted joins, which devices are reachable, and held folders.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "base/file.h"
#include "sync/msg/msg.h"
#include "sync/msg/wire.h"
#include "sync/service/helpers.h"
#include "sync/service/service.h"
#include "sync/service/sharing.h"
#include "sync/service/store.h"
#include "sync/service/tests/sharing_fixture.h"
#include "testing/temp_dir.h"

namespace {

using namespace kestrin_sync::service;
using namespace kestrin_sync::service::sharing_fixture;
using sharing_fixture::Sharing;
using namespace std::chrono_literals;

// ---- offers and trusted joins ---------------------------------------------------------

TEST_F(Sharing, TrustedDevicesSeeOffersAndJoinThem) {
  put(owner.files / "one.txt", "1");
  owner.svc->with_store([&](Store& s) { s.peers.push_back(member.as_peer("Member PC")); });
  member.svc->with_store([&](Store& s) {
    Peer p = owner.as_peer("Owner PC");
    s.peers.push_back(p);
  });
  auto inv = owner.svc->share(owner.files.path().string(), std::nullopt, false);
  ASSERT_TRUE(inv);
  member.svc->kick_rounds();
  ASSERT_TRUE(wait_for([&] { return !member.svc->status().find("offered")->as_array()->empty(); }));
  const json::Value offer = member.svc->status().find("offered")->as_array()->at(0);
  EXPECT_EQ(*offer.find("share")->as_string(), inv->share);
  EXPECT_EQ(*offer.find("files")->as_u64(), 1u);
  EXPECT_FALSE(*offer.find("joined")->as_bool());

  ASSERT_TRUE(member.svc->join_offer(owner.svc->device_id(), inv->share,
                                     member.files.path().string(), false));
  ASSERT_TRUE(wait_for([&] { return join_state(*member.svc) == "joined"; }))
      << join_state(*member.svc);
  EXPECT_TRUE(wait_for([&] { return read(member.files / "one.txt") == "1"; }));
  EXPECT_EQ(member.svc->join_offer(owner.svc->device_id(), inv->share, "", false).error().message(),
            "this folder is already shared here");

  // Revoked: no longer offered, and a trusted join is refused.
  ASSERT_TRUE(owner.svc->revoke(inv->share, member.svc->device_id()));
  ASSERT_TRUE(wait_for([&] { return member.store().shares[0].ended.has_value(); }));
  ASSERT_TRUE(member.svc->remove(inv->share));
  TempDir again("sh-again");
  ASSERT_TRUE(
      member.svc->join_offer(owner.svc->device_id(), inv->share, again.path().string(), false));
  ASSERT_TRUE(wait_for([&] { return join_state(*member.svc).starts_with("failed"); }));
  EXPECT_EQ(join_state(*member.svc), "failed: the other computer no longer offers this folder");
  EXPECT_FALSE(has_share(member, inv->share));
}

// Runs `during` once, on the first offers answer read after it was set: the
// moment between a device's answer and the pass keeping it.
class BetweenAnswerAndKeeping : public Operations {
 public:
  void set(std::function<void(SyncService&)> f) {
    std::lock_guard lock(mu_);
    during_ = std::move(f);
  }
  bool fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }
  void learn_presence(SyncService& s, const net::PublicKey& key, std::uint32_t v,
                      const std::optional<std::string>& presence) override {
    Operations::learn_presence(s, key, v, presence);
    std::function<void(SyncService&)> f;
    {
      std::lock_guard lock(mu_);
      f = std::exchange(during_, nullptr);
      if (f) fired_ = true;
    }
    if (f) f(s);
  }

 private:
  std::mutex mu_;
  std::function<void(SyncService&)> during_;
  bool fired_ = false;
};

// A device distrusted or forgotten while an offers pass asks it keeps no
// offers from that pass, so the status neither lists its folders nor shows
// it reachable.
TEST(OffersPass, ADeviceDroppedWhileAskedKeepsNoOffers) {
  struct Case {
    const char* name;
    std::function<void(SyncService&, const std::string&)> drop;
  };
  const Case cases[] = {
      {"distrusted",
       [](SyncService& s, const std::string& id) { ASSERT_TRUE(s.trust(id, false)); }},
      {"forgotten",
       [](SyncService& s, const std::string& id) { ASSERT_TRUE(s.forget(id, false)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Side owner, member;
    auto ops = std::make_shared<BetweenAnswerAndKeeping>();
    owner.start("Owner PC");
    member.start("Member PC", std::nullopt, ops);
    fs::create_directories(owner.files / "open");
    ASSERT_TRUE(owner.svc->share((owner.files / "open").string(), std::nullopt, false));
    // The member does not listen and the owner knows no address of it, so
    // that only the member's passes ask anything.
    Peer m;
    m.id = member.svc->device_id();
    m.public_key = member.key_hex();
    m.name = "Member PC";
    m.v = kVersion;
    owner.svc->with_store([&](Store& s) { s.peers.push_back(m); });
    const std::string them = owner.svc->device_id();
    ops->set([&](SyncService& s) { c.drop(s, them); });
    member.svc->with_store([&](Store& s) { s.peers.push_back(owner.as_peer("Owner PC")); });
    member.svc->refresh_offers();
    ASSERT_TRUE(ops->fired());

    const json::Value status = member.svc->status();
    EXPECT_TRUE(status.find("offered")->as_array()->empty());
    for (const json::Value& d : *status.find("devices")->as_array()) {
      EXPECT_FALSE(*d.find("reachable")->as_bool());
    }
  }
}

// One trusted session from `from`'s key to `to`'s listener: the answer to
// `hello`, or none when the session ended without one.
std::optional<Msg> ask(Side& from, Side& to, msg::Hello hello) {
  to.svc->ensure_listener();
  const std::vector<net::SocketAddr> addrs{
      net::SocketAddr::v4({127, 0, 0, 1}, to.svc->bound_port())};
  auto stream = net::dial(addrs);
  if (!stream) return std::nullopt;
  static constexpr std::string_view kBody = "session";
  auto ch = net::connect(std::move(*stream), from.svc->private_key(), net::kSessionTrusted,
                         base::as_bytes(kBody), nullptr);
  if (!ch) return std::nullopt;
  if (!send(*ch, Msg(std::move(hello)))) return std::nullopt;
  auto answer = recv(*ch);
  if (!answer) return std::nullopt;
  return *answer;
}

TEST_F(Sharing, TrustedSessionsAnswerOnlyTrustedDevicesOfTheFolder) {
  // The owner has three folders: offered, not offered, and one the asking
  // device was taken out of.
  std::vector<std::string> ids;
  for (const char* name : {"open", "private", "revoked"}) {
    fs::create_directories(owner.files / name);
    auto inv = owner.svc->share((owner.files / name).string(), std::nullopt, false);
    ASSERT_TRUE(inv);
    ids.push_back(inv->share);
  }
  const std::string me = member.svc->device_id();
  owner.svc->with_store([&](Store& s) {
    s.shares[1].offer = false;
    s.shares[2].revoked = {me};
  });
  msg::Hello offers;
  offers.v = kVersion;
  offers.offers = true;
  msg::Hello join;
  join.v = kVersion;
  join.join = true;
  msg::Hello leave;
  leave.v = kVersion;
  leave.leave = false;

  // Not paired: no offers at all, no join, and a leave changes nothing.
  EXPECT_EQ(ask(member, owner, offers), std::nullopt);
  join.share = ids[0];
  EXPECT_TRUE(ask(member, owner, join)->holds<msg::Refused>());
  EXPECT_TRUE(owner.store().shares[0].peers.empty());

  // Paired but not trusted: the same.
  Peer p = member.as_peer("Member PC");
  p.trusted = false;
  owner.svc->with_store([&](Store& s) {
    s.peers.push_back(p);
    s.shares[0].peers = {me};
  });
  EXPECT_EQ(ask(member, owner, offers), std::nullopt);
  leave.share = ids[0];
  EXPECT_TRUE(ask(member, owner, leave)->holds<msg::Left>());
  EXPECT_EQ(owner.store().shares[0].peers, std::vector<std::string>{me});

  // Trusted: only the offered folder, marked as joined already.
  owner.svc->with_store([&](Store& s) { s.peers[0].trusted = true; });
  auto got = ask(member, owner, offers);
  ASSERT_TRUE(got && got->holds<msg::Offers>());
  const auto& list = got->get_if<msg::Offers>()->list;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, ids[0]);
  EXPECT_TRUE(list[0].member);
  EXPECT_TRUE(got->get_if<msg::Offers>()->presence.has_value());
  for (int i : {1, 2}) {
    join.share = ids[static_cast<std::size_t>(i)];
    EXPECT_TRUE(ask(member, owner, join)->holds<msg::Refused>()) << i;
  }
  // A trusted member leaves; a second notice is acknowledged unchanged.
  EXPECT_TRUE(ask(member, owner, leave)->holds<msg::Left>());
  EXPECT_TRUE(owner.store().shares[0].peers.empty());
  EXPECT_TRUE(ask(member, owner, leave)->holds<msg::Left>());
  // A leave for a folder not owned here is refused.
  leave.share = "ffffffffffffffff";
  EXPECT_TRUE(ask(member, owner, leave)->holds<msg::Refused>());
}

// A trusted device is known once its handshake is done and keeps the
// link's own limits; the first message of any other key is small: a join
// it asks for is refused when its hello is short, and not read at all when
// it is longer than that bound.
TEST_F(Sharing, OnlyATrustedDevicesFirstMessageMayBeLong) {
  msg::Hello join;
  join.v = kVersion;
  join.join = true;
  join.share = "0123456789abcdef";
  auto refused = ask(member, owner, join);
  EXPECT_TRUE(refused && refused->holds<msg::Refused>());
  join.share = std::string(kStrangerMessage, 's');
  EXPECT_FALSE(ask(member, owner, join).has_value());

  msg::Hello big;
  big.v = kVersion;
  big.offers = true;
  big.share = std::string(kStrangerMessage, 's');
  owner.svc->with_store([&](Store& s) { s.peers.push_back(member.as_peer("Member PC")); });
  auto got = ask(member, owner, big);
  EXPECT_TRUE(got && got->holds<msg::Offers>());
}

// Whether the status shows `device` reachable from `side`.
bool reachable(Side& side, const std::string& device) {
  const json::Value st = side.svc->status();
  for (const json::Value& d : *st.find("devices")->as_array()) {
    if (*d.find("id")->as_string() == device) return *d.find("reachable")->as_bool();
  }
  return false;
}

// A side whose offers passes run only when the test calls for one; its
// rounds follow each other quickly.
class OffersOnRequestEnv : public TestEnv {
 public:
  void wait_kick(Kick& kick, std::uint64_t seen, std::chrono::milliseconds limit) override {
    if (limit < std::chrono::seconds(30)) return TestEnv::wait_kick(kick, seen, limit);
    while (!kick.stopped()) kick.wait(kick.value(), 100ms);
  }
};

// The owner never asks the member for offers, so the member learns no
// address of the owner from it.
class QuietOwner : public Sharing {
 protected:
  void SetUp() override {
    owner.env = std::make_shared<OffersOnRequestEnv>();
    Sharing::SetUp();
  }
};

// The member's rounds alone talk to the owner.
class QuietMember : public Sharing {
 protected:
  void SetUp() override {
    member.env = std::make_shared<OffersOnRequestEnv>();
    Sharing::SetUp();
  }
};

// A trusted device that stops answering is shown unreachable as soon as a
// link to it fails, not for as long as the offers it last made stay
// listed, and reachable again once a link works; joining one of its folders
// says where it did not answer.
TEST_F(QuietOwner, ADeviceIsUnreachableOnceALinkToItFails) {
  owner.svc->with_store([&](Store& s) { s.peers.push_back(member.as_peer("Member PC")); });
  const Peer at_home = owner.as_peer("Owner PC");
  member.svc->with_store([&](Store& s) { s.peers.push_back(at_home); });
  auto inv = owner.svc->share(owner.files.path().string(), std::nullopt, false);
  ASSERT_TRUE(inv);
  const std::string id = owner.svc->device_id();
  auto offered = [&] { return !member.svc->status().find("offered")->as_array()->empty(); };
  ASSERT_TRUE(wait_for([&] { return reachable(member, id) && offered(); }));

  const DeadAddress dead;
  member.svc->with_store([&](Store& s) { s.peers[0].addrs = {dead.addr()}; });
  EXPECT_TRUE(wait_for([&] { return !reachable(member, id); }));
  // Its offers stay listed a while, as they do when a poll fails.
  EXPECT_TRUE(offered());
  TempDir target("sh-target");
  ASSERT_TRUE(member.svc->join_offer(id, inv->share, (target / "in").string(), false));
  ASSERT_TRUE(wait_for([&] { return join_state(*member.svc).starts_with("failed"); }));
  EXPECT_EQ(join_state(*member.svc),
            "failed: the other computer did not answer at " + dead.addr().to_string());

  member.svc->with_store([&](Store& s) { s.peers[0].addrs = at_home.addrs; });
  EXPECT_TRUE(wait_for([&] { return reachable(member, id); }));
}

// A member whose round cannot reach the owner shows it unreachable at once,
// and reachable again after a round that works.
TEST_F(QuietMember, AFailedRoundShowsTheOwnerUnreachableAtOnce) {
  share_and_join(member.files.path());
  const std::string id = owner.svc->device_id();
  member.svc->refresh_offers();
  ASSERT_TRUE(reachable(member, id));

  const std::vector<net::SocketAddr> at_home = member.store().shares[0].owner_addrs;
  const DeadAddress dead;
  member.svc->with_store([&](Store& s) { s.shares[0].owner_addrs = {dead.addr()}; });
  EXPECT_TRUE(wait_for([&] { return !reachable(member, id); }));
  member.svc->with_store([&](Store& s) { s.shares[0].owner_addrs = at_home; });
  EXPECT_TRUE(wait_for([&] { return reachable(member, id); }));
}

// Whether the first folder of `side` shows `device` connected.
bool connected(Side& side, const std::string& device) {
  const json::Value st = side.svc->status();
  for (const json::Value& p : *(*st.find("shares")->as_array())[0].find("peers")->as_array()) {
    if (*p.find("id")->as_string() == device) return *p.find("connected")->as_bool();
  }
  return false;
}

// The owner learns that a member stopped only when a link to it fails: from
// then on the member is neither reachable nor connected, though its last
// round is recent, until a round with it ends well again.
TEST_F(QuietOwner, AMemberIsNotConnectedOnceALinkToItFails) {
  share_and_join(member.files.path());
  const std::string id = member.svc->device_id();
  owner.svc->refresh_offers();
  ASSERT_TRUE(reachable(owner, id));
  ASSERT_TRUE(wait_for([&] { return connected(owner, id); }));

  const DeadAddress dead;
  owner.svc->with_store([&](Store& s) {
    for (Peer& p : s.peers) {
      if (p.id == id) p.addrs = {dead.addr()};
    }
  });
  owner.svc->refresh_offers();
  EXPECT_FALSE(reachable(owner, id));
  EXPECT_FALSE(connected(owner, id));
  // The member's next round, a second later, shows it connected again.
  owner.env->t += 1;
  EXPECT_TRUE(wait_for([&] { return connected(owner, id); }));
}

TEST_F(Sharing, JoinedFoldersGoUnderDataInTheHomeFolder) {
  TempDir home("sh-home");
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home != nullptr ? old_home : "";
  ::setenv("HOME", home.path().c_str(), 1);
  struct Restore {
    std::string home;
    bool had;
    ~Restore() {
      if (had) {
        ::setenv("HOME", home.c_str(), 1);
      } else {
        ::unsetenv("HOME");
      }
    }
  } restore{saved, old_home != nullptr};
  fs::create_directories(owner.files / "A" / "Trip: 2024");
  fs::create_directories(owner.files / "B" / "Trip: 2024");
  for (const char* sub : {"A", "B"}) {
    auto inv = owner.svc->share((owner.files / sub / "Trip: 2024").string(), std::nullopt, false);
    ASSERT_TRUE(inv);
    ASSERT_TRUE(member.svc->join(std::string(inv->code.view()), "  ", false));
    ASSERT_TRUE(wait_for([&] { return !pending_id(*owner.svc).empty(); }));
    ASSERT_TRUE(owner.svc->decide(pending_id(*owner.svc), true));
    ASSERT_TRUE(wait_for([&] { return join_state(*member.svc) == "joined"; }))
        << join_state(*member.svc);
  }
  const Store st = member.store();
  ASSERT_EQ(st.shares.size(), 2u);
  EXPECT_EQ(st.shares[0].folder, (home / "Data" / "Trip 2024").string());
  EXPECT_EQ(st.shares[1].folder, (home / "Data" / "Trip 2024 (2)").string());
  // A folder that is a shared folder already, or not absolute, is refused.
  EXPECT_EQ(member.svc->join("x", st.shares[0].folder, false).error().message(),
            "this code is not valid");
  auto inv = owner.svc->share(owner.files.path().string(), std::nullopt, false);
  ASSERT_TRUE(inv);
  EXPECT_EQ(member.svc->join(std::string(inv->code.view()), st.shares[0].folder + "/", false)
                .error()
                .message(),
            "this folder is already shared");
  EXPECT_EQ(member.svc->join(std::string(inv->code.view()), "rel/dir", false).error().message(),
            "choose a folder");
}

TEST_F(Sharing, ReplaceMovesTheFolderAsideAndCancelJoinsNothing) {
  put(member.files / "Photos" / "mine.txt", "already here");
  put(owner.files / "a.txt", "from the owner");
  auto inv = owner.svc->share(owner.files.path().string(), std::nullopt, true);
  ASSERT_TRUE(inv);
  const fs::path target = member.files / "Photos";
  auto reach_choice = [&] {
    ASSERT_TRUE(member.svc->join(std::string(inv->code.view()), target.string(), false));
    ASSERT_TRUE(wait_for([&] { return !pending_id(*owner.svc).empty(); }));
    ASSERT_TRUE(owner.svc->decide(pending_id(*owner.svc), true));
    ASSERT_TRUE(wait_for([&] { return join_state(*member.svc) == "choose"; }));
  };

  // Cancelled: the join fails, nothing is recorded here, the folder is untouched.
  reach_choice();
  auto cancelled = member.svc->resolve_join("cancel");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "cancelled");
  EXPECT_EQ(join_state(*member.svc), "failed: cancelled");
  EXPECT_EQ(member.svc->resolve_join("replace").error().message(), "nothing to choose");
  EXPECT_TRUE(member.store().shares.empty());
  EXPECT_EQ(read(target / "mine.txt"), "already here");

  // Replaced: the old contents move to a sibling, the joined folder starts
  // empty and receives the owner's files.
  reach_choice();
  ASSERT_TRUE(member.svc->resolve_join("replace"));
  EXPECT_EQ(join_state(*member.svc), "joined");
  ASSERT_EQ(member.store().shares.size(), 1u);
  EXPECT_EQ(member.store().shares[0].folder, target.string());
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(member.files.path())) {
    if (e.path().filename().string().starts_with("Photos (before Kestrin ")) aside.push_back(e);
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read(aside[0] / "mine.txt"), "already here");
  EXPECT_FALSE(fs::exists(target / "mine.txt"));
  EXPECT_TRUE(wait_for([&] { return read(target / "a.txt") == "from the owner"; }));
}

TEST_F(Sharing, HeldFoldersAreAnsweredWithTheirReasonUntilReleased) {
  share_and_join(member.files.path());
  const Share os = owner.store().shares.at(0);
  // Only the exact folder text holds a share; other paths are ignored.
  EXPECT_EQ(owner.svc->hold_folders({{os.folder + "/", "no_read"}, {"/elsewhere", "no_read"}}), 0u);
  EXPECT_EQ(owner.svc->held_reason(os.id), std::nullopt);
  EXPECT_EQ(owner.svc->hold_folders({{os.folder, "no_read"}}), 1u);
  EXPECT_EQ(owner.svc->held_reason(os.id), std::optional<std::string>("no_read"));
  // The map is replaced whole: a new reason replaces the old one, and an
  // empty map releases the share; the release rescans, so a file written
  // meanwhile reaches the member.
  EXPECT_EQ(owner.svc->hold_folders({{os.folder, "no_write"}}), 1u);
  EXPECT_EQ(owner.svc->held_reason(os.id), std::optional<std::string>("no_write"));
  // A round that began before the hold may still be running: let it end.
  std::this_thread::sleep_for(1s);
  put(owner.files / "late.txt", "after the hold");
  (void)owner.svc->sync_now();
  // While held, the member's rounds wait instead of taking the new file.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(read(member.files / "late.txt"), "<none>");
  EXPECT_EQ(owner.svc->hold_folders({}), 0u);
  EXPECT_EQ(owner.svc->held_reason(os.id), std::nullopt);
  EXPECT_TRUE(wait_for([&] { return read(member.files / "late.txt") == "after the hold"; }));
}

}  // namespace
