// Sharing folders between two services in one process over 127.0.0.1:
// offers and trusted joins, held folders, and keeping folders on a server.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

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
using kestrin::testing::TempDir;
using sharing_fixture::Sharing;
namespace fs = std::filesystem;
namespace net = kestrin_sync::net;
namespace base = kestrin::base;
namespace json = kestrin::json;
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

// ---- keeping folders on a server --------------------------------------------------------

TEST(KeepOnServer, AServerCreatesAFolderForAnAdministratorAndRetiresIt) {
  TempDir root("sh-root");
  Side server, laptop;
  server.start("Server", root.path().string());
  laptop.start("Laptop");
  Peer admin = laptop.as_peer("Laptop");
  admin.admin = true;
  server.svc->with_store([&](Store& s) { s.peers.push_back(admin); });
  Peer srv = server.as_peer("Server");
  srv.kind = "server";
  laptop.svc->with_store([&](Store& s) { s.peers.push_back(srv); });
  put(laptop.files / "Music" / "song.txt", "la");
  const std::string folder = (laptop.files / "Music").string();

  auto kept = laptop.svc->keep_on_server(server.svc->device_id(), folder);
  ASSERT_TRUE(kept) << kept.error().message();
  ASSERT_TRUE(wait_for([&] { return join_state(*laptop.svc) == "joined"; }))
      << join_state(*laptop.svc);
  EXPECT_TRUE(wait_for([&] { return read(root / "Music" / "song.txt") == "la"; }));
  EXPECT_TRUE(laptop.svc->kept_on(folder, server.svc->device_id()));
  // Asked again: the same share, no new folder.
  auto again = laptop.svc->keep_on_server(server.svc->device_id(), folder);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *kept);

  // The laptop leaves: the folder was made for it, so the server moves it
  // into its recycle area and remembers the share as stopped.
  ASSERT_TRUE(laptop.svc->remove(*kept));
  ASSERT_TRUE(wait_for([&] { return !has_share(server, *kept); }));
  EXPECT_FALSE(fs::exists(root / "Music"));
  ASSERT_TRUE(fs::exists(root / "#recycle"));
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "#recycle"), fs::directory_iterator{}), 1);
  EXPECT_EQ(server.svc->end_reason(*kept, laptop.svc->public_key()),
            std::optional<std::string>("stopped"));
  // The laptop's folder stays, and is left alone by automatic keeping.
  EXPECT_EQ(read(laptop.files / "Music" / "song.txt"), "la");
  EXPECT_EQ(laptop.store().auto_skip, std::vector<std::string>{folder});
}

TEST(KeepOnServer, ADeviceThatIsNoAdministratorIsRefused) {
  TempDir root("sh-root");
  Side server, laptop;
  server.start("Server", root.path().string());
  laptop.start("Laptop");
  server.svc->with_store([&](Store& s) { s.peers.push_back(laptop.as_peer("Laptop")); });
  Peer srv = server.as_peer("Server");
  srv.kind = "server";
  laptop.svc->with_store([&](Store& s) { s.peers.push_back(srv); });
  fs::create_directories(laptop.files / "Docs");
  auto kept = laptop.svc->keep_on_server(server.svc->device_id(), (laptop.files / "Docs").string());
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message(),
            "the server did not accept the folder (this device may not add folders there)");
  EXPECT_TRUE(server.store().shares.empty());
  EXPECT_EQ(laptop.svc->keep_on_server("0000000000000000", (laptop.files / "Docs").string())
                .error()
                .message(),
            "not a paired Kestrin Server");
  EXPECT_EQ(server.svc->server_remove("0000000000000000").error().message(), "no such folder");
}

// A server and a laptop that trust each other, the laptop an administrator.
struct ServerPair {
  TempDir root{"sh-root"};
  Side server, laptop;
  ServerPair() {
    server.start("Server", root.path().string());
    laptop.start("Laptop");
    Peer admin = laptop.as_peer("Laptop");
    admin.admin = true;
    server.svc->with_store([&](Store& s) { s.peers.push_back(admin); });
    Peer srv = server.as_peer("Server");
    srv.kind = "server";
    laptop.svc->with_store([&](Store& s) { s.peers.push_back(srv); });
  }
};

TEST(KeepOnServer, TheAutomaticPassKeepsFoldersButNotSkippedOnes) {
  ServerPair p;
  const std::string sid = p.server.svc->device_id();
  EXPECT_EQ(p.laptop.svc->set_auto_keep("0000000000000000").error().message(),
            "not a paired Kestrin Server");
  EXPECT_EQ(p.laptop.store().auto_keep, std::nullopt);

  put(p.laptop.files / "Music" / "song.txt", "la");
  put(p.laptop.files / "Skipped" / "x.txt", "x");
  const std::string music = (p.laptop.files / "Music").string();
  const std::string skipped = (p.laptop.files / "Skipped").string();
  p.laptop.svc->with_store([&](Store& s) { s.auto_skip.push_back(skipped); });
  // Without a chosen server the pass does nothing.
  p.laptop.svc->auto_keep_tick({music});
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(p.server.store().shares.empty());

  ASSERT_TRUE(p.laptop.svc->set_auto_keep(sid));
  EXPECT_EQ(p.laptop.store().auto_keep, std::optional<std::string>(sid));
  p.laptop.svc->auto_keep_tick({skipped, music});
  ASSERT_TRUE(wait_for([&] { return p.laptop.svc->kept_on(music, sid); }));
  EXPECT_TRUE(wait_for([&] { return read(p.root / "Music" / "song.txt") == "la"; }));
  // Let the pass finish, then run it again: nothing new, the skipped folder
  // still left alone.
  ASSERT_TRUE(wait_for([&] { return join_state(*p.laptop.svc) == "joined"; }));
  std::this_thread::sleep_for(300ms);
  p.laptop.svc->auto_keep_tick({skipped, music});
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(p.laptop.svc->kept_on(skipped, sid));
  EXPECT_EQ(p.server.store().shares.size(), 1u);
  EXPECT_EQ(p.laptop.store().shares.size(), 1u);
  EXPECT_FALSE(fs::exists(p.root / "Skipped"));
}

TEST(KeepOnServer, AnAlreadySharedFolderIsKeptUnderItsOwnId) {
  ServerPair p;
  const std::string sid = p.server.svc->device_id();
  put(p.laptop.files / "song.txt", "la");
  auto inv = p.laptop.svc->share(p.laptop.files.path().string(), std::nullopt, false);
  ASSERT_TRUE(inv) << inv.error().message();
  auto kept = p.laptop.svc->keep_on_server(sid, p.laptop.files.path().string());
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(*kept, inv->share);
  ASSERT_TRUE(wait_for([&] { return has_share(p.server, inv->share); }));
  EXPECT_TRUE(wait_for([&] { return p.laptop.svc->kept_on(p.laptop.files.path().string(), sid); }));
  const Store ss = p.server.store();
  ASSERT_EQ(ss.shares.size(), 1u);
  EXPECT_FALSE(ss.shares[0].owner);
  EXPECT_TRUE(wait_for(
      [&] { return read(fs::path(p.server.store().shares[0].folder) / "song.txt") == "la"; }));
}

TEST(KeepOnServer, RemovingAKeptFolderByHandNeedsAnUnusedFolder) {
  TempDir root("sh-root");
  Side server, plain;
  server.start("Server", root.path().string());
  plain.start("Plain");
  auto add = [](Side& side, const std::string& id, const fs::path& folder,
                std::optional<std::string> ended, std::vector<std::string> peers, bool nas) {
    fs::create_directories(folder);
    put(folder / "f.txt", "kept");
    Share s;
    s.id = id;
    s.name = folder.filename().string();
    s.folder = folder.string();
    s.owner = true;
    s.ended = std::move(ended);
    s.peers = std::move(peers);
    s.nas = nas;
    side.svc->with_store([&](Store& st) { st.shares.push_back(s); });
  };
  struct Case {
    std::string id;
    std::optional<std::string> ended;
    std::vector<std::string> peers;
    bool nas;
    std::string error;
  } cases[] = {
      {"1000000000000001", std::nullopt, {}, false, "only a folder no device uses can be removed"},
      {"1000000000000002",
       "left",
       {"2000000000000000"},
       false,
       "only a folder no device uses can be removed"},
      {"1000000000000003",
       "left",
       {},
       true,
       "a NAS folder is never moved: stop sharing it instead"},
  };
  for (const auto& c : cases) {
    add(server, c.id, root / ("F" + c.id), c.ended, c.peers, c.nas);
    auto r = server.svc->server_remove(c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().message(), c.error) << c.id;
    EXPECT_EQ(read(root / ("F" + c.id) / "f.txt"), "kept") << c.id;
    EXPECT_TRUE(has_share(server, c.id)) << c.id;
  }
  // Not in server mode: refused even for a folder no device uses.
  add(plain, "1000000000000004", plain.files / "Old", "left", {}, false);
  EXPECT_EQ(plain.svc->server_remove("1000000000000004").error().message(),
            "only a folder no device uses can be removed");
  EXPECT_EQ(read(plain.files / "Old" / "f.txt"), "kept");

  // Two "left" folders of the same name in the same second, one deleted by
  // hand: both are retired, the existing one moved into the recycle area.
  add(server, "1000000000000005", root / "Old", "left", {}, false);
  add(server, "1000000000000006", root / "Gone" / "Old", "left", {}, false);
  fs::remove_all(root / "Gone" / "Old");
  add(server, "1000000000000007", root / "Again" / "Old", "left", {}, false);
  ASSERT_TRUE(server.svc->server_remove("1000000000000005"));
  ASSERT_TRUE(server.svc->server_remove("1000000000000006"));
  ASSERT_TRUE(server.svc->server_remove("1000000000000007"));
  EXPECT_FALSE(fs::exists(root / "Old"));
  EXPECT_FALSE(fs::exists(root / "Again" / "Old"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root / "#recycle")) {
    names.push_back(e.path().filename().string());
    EXPECT_EQ(read(e.path() / "f.txt"), "kept");
  }
  std::sort(names.begin(), names.end());
  const std::string stem = "Old " + std::to_string(server.env->t.load());
  EXPECT_EQ(names, (std::vector<std::string>{stem, stem + " (2)"}));
  const Store st = server.store();
  for (const char* id : {"1000000000000005", "1000000000000006", "1000000000000007"}) {
    EXPECT_FALSE(has_share(server, id)) << id;
    EXPECT_EQ(std::count_if(st.ended.begin(), st.ended.end(),
                            [&](const Tombstone& t) { return t.share == id && !t.remove; }),
              1)
        << id;
  }
  EXPECT_EQ(server.svc->server_remove("1000000000000005").error().message(), "no such folder");
}

}  // namespace
