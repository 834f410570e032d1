// Two sync services in one process whose member round ends early: the owner
// answers that the folder is held or ended, or its key is not the one the
// member has on record. And an owner whose member the test plays.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "sync/ledger/activity.h"
#include "sync/msg/msg.h"
#include "sync/msg/wire.h"
#include "sync/net/net.h"
#include "sync/service/service.h"
#include "sync/service/store.h"
#include "sync/service/tests/on_demand_fixture.h"

namespace {

using namespace kestrin_sync::service;
namespace fs = std::filesystem;
namespace net = kestrin_sync::net;

using on_demand_fixture::kShare;
using on_demand_fixture::put;
using on_demand_fixture::read;
using on_demand_fixture::start;
using Pair = on_demand_fixture::TrustedPair;

// An owner whose answers the test writes: it records the member's hello
// and index and answers with one scripted message.
class ScriptedOwner : public Operations {
 public:
  std::mutex mu;
  std::optional<Msg> answer;
  std::uint32_t hello_v = 0, index_v = 0;
  Served owner_round(SyncService&, net::Channel& ch, const msg::Hello& h) override {
    auto index = recv(ch);
    std::lock_guard lock(mu);
    hello_v = h.v;
    if (index && index->holds<msg::Index>()) index_v = index->get_if<msg::Index>()->v;
    if (answer) return send(ch, *answer);
    return {};
  }
};

TEST_F(Pair, MemberAnswersToHeldAndEnded) {
  auto script = std::make_shared<ScriptedOwner>();
  owner_ops = script;
  member_version = 6;
  const std::pair<std::string, std::string> held[] = {
      {"no_read", "paused on the other computer: it cannot read its copy of the folder"},
      {"no_write", "paused on the other computer: it cannot write to its copy of the folder"},
      {"no_access", "the owner paused this computer's access to the folder"},
      {"expired", "this computer's access to the folder has ended"},
  };
  script->answer = Msg(msg::Held{held[0].first});
  start_both();
  for (const auto& [reason, text] : held) {
    {
      std::lock_guard lock(script->mu);
      script->answer = Msg(msg::Held{reason});
    }
    ASSERT_TRUE(wait_for([&] { return round_error() == text; })) << reason << ": " << round_error();
  }
  // The member's service runs at version 6 and says so.
  {
    std::lock_guard lock(script->mu);
    EXPECT_EQ(script->hello_v, 6u);
    EXPECT_EQ(script->index_v, 6u);
  }
  // "no_access" recorded role none without expiry; "expired" then keeps
  // the role and, with no expiry recorded, takes now as the expiry.
  auto s = member->share_by_id(kShare);
  ASSERT_TRUE(s && s->my_access);
  EXPECT_EQ(s->my_access->role, Role::None);
  EXPECT_TRUE(s->my_access->expires.has_value());

  {
    std::lock_guard lock(script->mu);
    script->answer = Msg(msg::Ended{"stopped"});
  }
  // The share is marked ended before the round's note is written: wait for
  // both.
  ASSERT_TRUE(wait_for([&] {
    auto sh = member->share_by_id(kShare);
    return sh && sh->ended == std::optional<std::string>("stopped") &&
           round_error() == "the folder is no longer shared";
  })) << round_error();
}

TEST_F(Pair, ChangedOwnerKeyEndsTheRoundFirst) {
  owner_key_seen_by_member = std::string(64, 'a');
  put(owner_dev.files / "a.txt", "a");
  start_both();
  ASSERT_TRUE(wait_for([&] { return round_error() == "the other computer's key changed"; }))
      << round_error();
  EXPECT_FALSE(fs::exists(member_dev.data / "shares" / kShare / "local.json"));
  EXPECT_FALSE(fs::exists(member_dev.files / "a.txt"));
  // Still a failed round in the activity log, naming the owner.
  auto events = member->activity(kShare);
  ASSERT_TRUE(events);
  ASSERT_FALSE(events->empty());
  EXPECT_EQ(events->back().k, kestrin_sync::activity::Kind::Error);
  EXPECT_EQ(events->back().d, "Owner PC");
  EXPECT_EQ(events->back().m, "the other computer's key changed");
}

// The member's side of a round played by the test, against a real owner:
// by the time the owner tells the member the round is done, the owner has
// recorded it, so that its status, asked just after the member's round
// ended, lists that round and no error.
TEST_F(Pair, TheOwnerRecordsTheRoundBeforeTheMemberHearsItIsDone) {
  put(owner_dev.files / "a.txt", "the owner's file");
  Store os;
  os.peers.push_back(member_dev.as_peer("Member PC", true));
  os.shares.push_back(owner_share());
  ASSERT_TRUE(save_store(owner_dev.data.path(), os));
  owner = start(owner_dev, "Owner PC");
  ASSERT_TRUE(owner && owner->listening());

  const std::vector<net::SocketAddr> at{net::SocketAddr::v4({127, 0, 0, 1}, owner->bound_port())};
  auto stream = net::dial(at);
  ASSERT_TRUE(stream) << stream.error().message();
  auto channel = net::connect(std::move(*stream), member_dev.keys.private_key, net::kSessionTrusted,
                              kestrin::base::as_bytes("session"), nullptr);
  ASSERT_TRUE(channel) << channel.error().message();
  msg::Hello hello;
  hello.share = kShare;
  hello.v = kVersion;
  ASSERT_TRUE(send(*channel, Msg(std::move(hello))));
  msg::Index mine;
  mine.v = kVersion;
  ASSERT_TRUE(send(*channel, Msg(std::move(mine))));
  auto theirs = recv(*channel);
  ASSERT_TRUE(theirs && theirs->holds<msg::Index>());
  // Nothing is asked of the owner, and the member holds nothing to give.
  ASSERT_TRUE(send(*channel, Msg(msg::Turn{})));
  auto done = recv(*channel);
  ASSERT_TRUE(done && done->holds<msg::Done>());

  const auto note = owner->round_note(kShare, member_dev.id);
  ASSERT_TRUE(note.has_value());
  EXPECT_TRUE(note->last_sync.has_value());
  EXPECT_FALSE(note->error.has_value());
}

// An owner that holds the folder while the test says so and otherwise runs
// its rounds as usual.
class HoldingOwner : public Operations {
 public:
  std::atomic<bool> hold{false};
  Served owner_round(SyncService& s, net::Channel& ch, const msg::Hello& h) override {
    if (!hold) return Operations::owner_round(s, ch, h);
    (void)recv(ch);
    return send(ch, Msg(msg::Held{"no_read"}));
  }
};

// What a watching program hears from the pair: the one conflict copy a
// file changed on both sides makes, and a round that fails every time said
// once, then that it works again.
TEST_F(Pair, WatchLinesTellOfAConflictAndOfARoundThatKeepsFailing) {
  auto owner_side = std::make_shared<HoldingOwner>();
  owner_ops = owner_side;
  put(owner_dev.files / "plan.txt", "first plan");
  start_both();
  std::mutex mu;
  std::vector<std::string> lines;
  const auto keep = [&](std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  };
  owner->set_line_sink(keep);
  member->set_line_sink(keep);
  const auto said = [&](const std::string& part) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
      return l.find(part) != std::string::npos;
    }));
  };
  ASSERT_TRUE(wait_for([&] { return read(member_dev.files / "plan.txt") == "first plan"; }))
      << round_error();

  put(owner_dev.files / "plan.txt", "the owner's plan", std::chrono::seconds(40));
  put(member_dev.files / "plan.txt", "the member's plan", std::chrono::seconds(40));
  const auto copies = [](const fs::path& root) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(root)) {
      if (e.path().filename().string().find("(conflict ") != std::string::npos) ++n;
    }
    return n;
  };
  ASSERT_TRUE(wait_for([&] {
    return copies(owner_dev.files.path()) == 1 && copies(member_dev.files.path()) == 1 &&
           said("conflict copy plan (conflict ") == 1;
  })) << round_error();
  EXPECT_EQ(said("conflict copy "), 1u);

  // Held by the owner, every round of the member fails the same way.
  owner_side->hold = true;
  const auto failed_rounds = [&]() -> std::uint64_t {
    auto events = member->activity(kShare);
    if (!events || events->empty() || events->back().k != kestrin_sync::activity::Kind::Error) {
      return 0;
    }
    return std::max<std::uint64_t>(events->back().n, 1);
  };
  ASSERT_TRUE(wait_for([&] { return failed_rounds() >= 4; })) << round_error();
  const std::string prefix = "sync " + member_dev.files.path().string() + ": sync with Owner PC ";
  EXPECT_EQ(said(prefix + "failed: paused on the other computer: it cannot read its copy of the "
                          "folder"),
            1u);
  EXPECT_EQ(said("failed"), 1u);

  owner_side->hold = false;
  ASSERT_TRUE(wait_for([&] { return said(prefix + "works again") == 1; })) << round_error();
}

}  // namespace
