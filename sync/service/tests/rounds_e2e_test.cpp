// Two sync services in one process, each with its own data folder, port and
// copy of one shared folder, keeping the folder the same over 127.0.0.1.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "base/file.h"
#include "sync/folder/folder.h"
#include "sync/msg/wire.h"
#include "sync/search/search.h"
#include "sync/service/helpers.h"
#include "sync/service/service.h"
#include "sync/service/store.h"
#include "sync/service/tests/on_demand_fixture.h"
#include "testing/temp_dir.h"

namespace {

using namespace kestrin_sync::service;
using kestrin::testing::TempDir;
namespace fs = std::filesystem;
namespace net = kestrin_sync::net;
namespace base = kestrin::base;
using namespace std::chrono_literals;

using on_demand_fixture::Device;
using on_demand_fixture::kShare;
using on_demand_fixture::put;
using on_demand_fixture::start;

// Every regular file below a folder (links not followed, landing files
// left out) with its hash.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::string name = it->path().filename().string();
    if (name.rfind(".kssync-", 0) == 0) continue;
    auto h = kestrin_sync::folder::hash_file(it->path());
    out[fs::relative(it->path(), root).string()] = h ? *h : "?";
  }
  return out;
}

std::string read(const fs::path& p) {
  auto b = base::read_file(p);
  return b ? std::string(base::as_text(*b)) : std::string("<none>");
}

class Pair : public ::testing::Test {
 protected:
  Device owner_dev, member_dev;
  std::shared_ptr<SyncService> owner, member;
  std::optional<Access> member_access;
  std::shared_ptr<Operations> owner_ops;
  std::uint32_t member_version = kVersion;
  std::string owner_key_seen_by_member;

  void start_both() {
    Store os;
    os.peers.push_back(member_dev.as_peer("Member PC", true));
    Share s;
    s.id = kShare;
    s.name = "Shared";
    s.folder = owner_dev.files.path().string();
    s.owner = true;
    s.peers = {member_dev.id};
    if (member_access) s.access[member_dev.id] = *member_access;
    os.shares.push_back(s);
    ASSERT_TRUE(save_store(owner_dev.data.path(), os));
    owner = start(owner_dev, "Owner PC", 100ms, kVersion, owner_ops);
    ASSERT_TRUE(owner);
    ASSERT_TRUE(owner->listening());
    const std::uint16_t port = owner->bound_port();

    Store ms;
    ms.peers.push_back(owner_dev.as_peer("Owner PC", true));
    if (!owner_key_seen_by_member.empty()) ms.peers.back().public_key = owner_key_seen_by_member;
    s.folder = member_dev.files.path().string();
    s.owner = false;
    s.access.clear();
    s.peers = {owner_dev.id};
    s.owner_addrs = {net::SocketAddr::v4({127, 0, 0, 1}, port)};
    ms.shares.push_back(s);
    ASSERT_TRUE(save_store(member_dev.data.path(), ms));
    member = start(member_dev, "Member PC", 100ms, member_version);
    ASSERT_TRUE(member);
  }

  void TearDown() override {
    if (member) member->shutdown();
    if (owner) owner->shutdown();
  }

  // Waits (at most `limit`) until `done` holds, kicking the rounds.
  bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      member->kick_rounds();
      std::this_thread::sleep_for(50ms);
    }
    return done();
  }

  std::string round_error() {
    auto n = member->round_note(kShare, owner_dev.id);
    return n && n->error ? *n->error : std::string();
  }
};

TEST_F(Pair, FoldersConvergeAndKeepEveryChange) {
  const fs::path A = owner_dev.files.path();
  const fs::path B = member_dev.files.path();
  // A few hundred small files in nested folders and one of several MiB.
  for (int i = 0; i < 300; ++i) {
    put(A / ("d" + std::to_string(i % 7)) / ("sub" + std::to_string(i % 3)) /
            ("f" + std::to_string(i) + ".txt"),
        "file number " + std::to_string(i) + std::string(static_cast<std::size_t>(i), 'x'));
  }
  {
    std::mt19937_64 rng(7);
    std::string big(6 * 1024 * 1024 + 123, '\0');
    for (auto& c : big) c = static_cast<char>(rng());
    put(A / "big" / "video.bin", big);
  }
  put(B / "from-member.txt", "the member's own file");
  start_both();

  auto same = [&] { return tree(A) == tree(B); };
  ASSERT_TRUE(wait_for(same)) << round_error();
  EXPECT_EQ(tree(A).size(), 302u);
  EXPECT_EQ(read(A / "from-member.txt"), "the member's own file");
  // Each side's search index records what the other holds.
  {
    auto idx =
        kestrin_sync::search::SearchIndex::open(member_dev.data / "shares" / kShare / "search.db");
    ASSERT_TRUE(idx);
    auto holders = idx->holders("big/video.bin");
    ASSERT_TRUE(holders);
    ASSERT_EQ(holders->size(), 1u);
    EXPECT_EQ((*holders)[0].device, owner_dev.id);
  }

  // An edit on either side arrives.
  put(B / "d1" / "sub1" / "f1.txt", "edited on the member", 50s);
  ASSERT_TRUE(wait_for([&] { return read(A / "d1/sub1/f1.txt") == "edited on the member"; }))
      << round_error();
  put(A / "d2" / "sub2" / "f2.txt", "edited on the owner", 50s);
  ASSERT_TRUE(wait_for([&] { return read(B / "d2/sub2/f2.txt") == "edited on the owner"; }))
      << round_error();

  // Both sides edit one file: one conflict copy, the same on both sides.
  put(A / "d3" / "sub0" / "f3.txt", "owner's version", 40s);
  put(B / "d3" / "sub0" / "f3.txt", "member's version", 40s);
  auto conflicts = [&](const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& [p, h] : tree(root)) {
      if (p.find("(conflict ") != std::string::npos) out.push_back(p);
    }
    return out;
  };
  ASSERT_TRUE(wait_for([&] { return same() && conflicts(A).size() == 1; })) << round_error();
  const auto copies = conflicts(B);
  ASSERT_EQ(copies.size(), 1u);
  const std::string kept = read(A / "d3/sub0/f3.txt");
  const std::string copy = read(A / copies[0]);
  EXPECT_TRUE((kept == "owner's version" && copy == "member's version") ||
              (kept == "member's version" && copy == "owner's version"))
      << kept << " / " << copy;

  // A delete on the member lands in the owner's recycle folder.
  fs::remove(B / "d4" / "sub1" / "f4.txt");
  ASSERT_TRUE(wait_for([&] { return !fs::exists(A / "d4/sub1/f4.txt"); })) << round_error();
  bool recycled = false;
  const fs::path bin = owner_dev.data / "shares" / kShare / "recycle";
  for (const auto& e : fs::directory_iterator(bin)) {
    if (fs::exists(e.path() / "d4/sub1/f4.txt")) recycled = true;
  }
  EXPECT_TRUE(recycled);
  EXPECT_TRUE(same());
}

TEST_F(Pair, LinkOnTheOwnersSideIsNeverWrittenThrough) {
  const fs::path A = owner_dev.files.path();
  const fs::path B = member_dev.files.path();
  TempDir outside("outside");
  // The owner's copy holds a link named like a folder of the member's.
  fs::create_directory_symlink(outside.path(), A / "docs");
  put(B / "docs" / "planted.txt", "from the member");
  put(B / "ok.txt", "an ordinary file");
  start_both();

  ASSERT_TRUE(wait_for([&] { return fs::exists(A / "ok.txt"); })) << round_error();
  // Rounds keep going: a later edit still arrives.
  put(B / "ok.txt", "edited", 50s);
  ASSERT_TRUE(wait_for([&] { return read(A / "ok.txt") == "edited"; })) << round_error();
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_TRUE(fs::is_symlink(A / "docs"));
  // Nor does the owner's link reach the member.
  EXPECT_FALSE(fs::exists(B / "docs" / "ok.txt"));
}

TEST_F(Pair, ReadOnlyMemberGetsTheOwnersVersionBack) {
  const fs::path A = owner_dev.files.path();
  const fs::path B = member_dev.files.path();
  member_access = Access{Role::Read, std::nullopt};
  put(A / "plan.txt", "the owner's plan");
  std::atomic<int> won{0};
  start_both();
  member->set_notifier([&](Event e) {
    if (auto* w = std::get_if<OwnerWon>(&e)) won += static_cast<int>(w->count);
  });
  ASSERT_TRUE(wait_for([&] { return read(B / "plan.txt") == "the owner's plan"; }))
      << round_error();
  // The member's edit never reaches the owner; it is moved aside and the
  // owner's version comes back.
  put(B / "plan.txt", "the member's change", 50s);
  put(B / "extra.txt", "a new file of the member", 50s);
  ASSERT_TRUE(wait_for([&] {
    return read(B / "plan.txt") == "the owner's plan" && won.load() == 1;
  })) << round_error();
  bool aside = false;
  for (const auto& e : fs::directory_iterator(B)) {
    const std::string n = e.path().filename().string();
    if (n.find("(conflict read-only Member PC ") != std::string::npos) {
      aside = read(e.path()) == "the member's change";
    }
  }
  EXPECT_TRUE(aside);
  EXPECT_EQ(read(A / "plan.txt"), "the owner's plan");
  EXPECT_FALSE(fs::exists(A / "extra.txt"));
  auto s = member->share_by_id(kShare);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->my_access);
  EXPECT_EQ(s->my_access->role, Role::Read);
}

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

TEST_F(Pair, MemberGetsTheWordListsOfTheOwnersFiles) {
  put(owner_dev.files / "notes" / "trip.txt", "harbour lantern harbour");
  put(owner_dev.files / "photo.jpg", "not a document");
  start_both();
  const auto h = kestrin_sync::folder::hash_file(owner_dev.files / "notes" / "trip.txt");
  ASSERT_TRUE(h);
  auto words_at = [&](Device& d) -> std::optional<std::string> {
    auto idx = kestrin_sync::search::SearchIndex::open(d.data / "shares" / kShare / "search.db");
    if (!idx) return std::nullopt;
    auto w = idx->words(*h);
    return w ? *w : std::nullopt;
  };
  // The member never reads the file for its words: they come from the owner,
  // which keeps them too.
  ASSERT_TRUE(wait_for([&] { return words_at(member_dev).has_value(); })) << round_error();
  EXPECT_EQ(words_at(member_dev), "harbour lantern");
  EXPECT_EQ(words_at(owner_dev), "harbour lantern");
  auto idx =
      kestrin_sync::search::SearchIndex::open(member_dev.data / "shares" / kShare / "search.db");
  ASSERT_TRUE(idx);
  kestrin_sync::search::Filter f;
  f.words = "lantern";
  auto hits = idx->find(f, 10);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].p, "notes/trip.txt");
}

}  // namespace
