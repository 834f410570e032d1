// Keeping folders on a server: a server and a laptop in one process over
// 127.0.0.1, the server making and retiring folders for an administrator.

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>

#include "sync/service/nas.h"
#include "sync/service/service.h"
#include "sync/service/store.h"
#include "sync/service/tests/sharing_fixture.h"
#include "testing/temp_dir.h"

namespace {

using namespace kestrin_sync::service;
using namespace kestrin_sync::service::sharing_fixture;

// A server and a laptop that trust each other, the laptop an administrator.
struct ServerPair {
  // Declared before the sides and so destroyed after them: both services have shut down by the
  // time this object goes.
  TempDir root{"sh-root"};
  Side server, laptop;
  ServerPair() {
    // The folders root is what sets the two starts apart: with it the service acts as a server and
    // makes kept folders under that root.
    server.start("Server", root.path().string());
    laptop.start("Laptop");
    // as_peer reads the id, key and port of a running service, so both sides are started first.
    // Each store then gets its own record of the other: admin is set in the server's record of the
    // laptop, kind in the laptop's record of the server.
    Peer admin = laptop.as_peer("Laptop");
    admin.admin = true;
    server.svc->with_store([&](Store& s) { s.peers.push_back(admin); });
    Peer srv = server.as_peer("Server");
    srv.kind = "server";
    laptop.svc->with_store([&](Store& s) { s.peers.push_back(srv); });
  }
};

TEST(KeepOnServer, AServerCreatesAFolderForAnAdministratorAndRetiresIt) {
  ServerPair p;
  auto& [root, server, laptop] = p;
  put(laptop.files / "Music" / "song.txt", "la");
  const std::string folder = (laptop.files / "Music").string();

  auto kept = laptop.svc->keep_on_server(server.svc->device_id(), folder);
  ASSERT_TRUE(kept) << kept.error().message();
  // A successful call is not taken as the end of the work: the test waits for the join, then for
  // the song to arrive under the root, in a folder named after the last part of the laptop's path.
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
  // The server hears of the leaving from the other service, so its store is polled. The folder
  // checks below do not wait: they count on the move being done by the time the share has left the
  // store.
  ASSERT_TRUE(wait_for([&] { return !has_share(server, *kept); }));
  EXPECT_FALSE(fs::exists(root / "Music"));
  ASSERT_TRUE(fs::exists(root / "#recycle"));
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "#recycle"), fs::directory_iterator{}), 1);
  // The share is gone from the server's list by now, yet the laptop's key still gets a reason for
  // its end.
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
  // The same pairing as in ServerPair, but admin is not set: the server knows and trusts the
  // laptop, and still turns down its folder.
  server.svc->with_store([&](Store& s) { s.peers.push_back(laptop.as_peer("Laptop")); });
  Peer srv = server.as_peer("Server");
  srv.kind = "server";
  laptop.svc->with_store([&](Store& s) { s.peers.push_back(srv); });
  fs::create_directories(laptop.files / "Docs");
  auto kept = laptop.svc->keep_on_server(server.svc->device_id(), (laptop.files / "Docs").string());
  ASSERT_FALSE(kept);
  // The exact text is compared because an unknown device or a failed connection would leave kept
  // without a value too.
  EXPECT_EQ(kept.error().message(),
            "the server did not accept the folder (this device may not add folders there)");
  EXPECT_TRUE(server.store().shares.empty());
  EXPECT_EQ(laptop.svc->keep_on_server("0000000000000000", (laptop.files / "Docs").string())
                .error()
                .message(),
            "not a paired Kestrin Server");
  EXPECT_EQ(server.svc->server_remove("0000000000000000").error().message(), "no such folder");
}

TEST(KeepOnServer, TheAutomaticPassKeepsFoldersButNotSkippedOnes) {
  ServerPair p;
  const std::string sid = p.server.svc->device_id();
  EXPECT_EQ(p.laptop.svc->set_auto_keep("0000000000000000").error().message(),
            "not a paired Kestrin Server");
  // A refused choice must leave the setting empty, and the first pass below depends on that to run
  // without a server.
  EXPECT_EQ(p.laptop.store().auto_keep, std::nullopt);

  put(p.laptop.files / "Music" / "song.txt", "la");
  put(p.laptop.files / "Skipped" / "x.txt", "x");
  const std::string music = (p.laptop.files / "Music").string();
  const std::string skipped = (p.laptop.files / "Skipped").string();
  p.laptop.svc->with_store([&](Store& s) { s.auto_skip.push_back(skipped); });
  // Without a chosen server the pass does nothing.
  p.laptop.svc->auto_keep_tick({music});
  // There is no event to wait for when nothing should happen, so this gives a wrongly started keep
  // time to show in the server's store.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(p.server.store().shares.empty());

  ASSERT_TRUE(p.laptop.svc->set_auto_keep(sid));
  EXPECT_EQ(p.laptop.store().auto_keep, std::optional<std::string>(sid));
  // The skipped folder comes first, so the pass has to go on past it to reach Music.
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
  // One share on each side after two passes over two folders: Music was not kept twice, and
  // Skipped not at all.
  EXPECT_EQ(p.server.store().shares.size(), 1u);
  EXPECT_EQ(p.laptop.store().shares.size(), 1u);
  EXPECT_FALSE(fs::exists(p.root / "Skipped"));
}

// The share exists before the server is asked to keep it, so keep_on_server has to hand back the
// id from the invitation instead of making a second share for the same folder.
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
  // The laptop made this share, so the server holds it as a member and not as its owner.
  EXPECT_FALSE(ss.shares[0].owner);
  // The folder's place is read from the server's store, because here the laptop's temporary folder
  // itself is kept and its name is not fixed by the test.
  EXPECT_TRUE(wait_for(
      [&] { return read(fs::path(p.server.store().shares[0].folder) / "song.txt") == "la"; }));
}

TEST(KeepOnServer, RemovingAKeptFolderByHandNeedsAnUnusedFolder) {
  TempDir root("sh-root");
  Side server, plain;
  server.start("Server", root.path().string());
  plain.start("Plain");
  // Puts a share straight into the store, without share() or join(), so that a test can pick its
  // end reason, peers and NAS flag freely. The folder and its file are real, so a move can be seen
  // on disk.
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
  // Each row breaks one condition for removal: the first has not ended, the second has ended but
  // still lists a peer, the third has ended without peers but is a NAS folder.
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
    // A refused share stays in the store, so each row brings its own id and a folder named after
    // it, such as F1000000000000001.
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
  // With its folder gone there is nothing to move, yet removing the share must still succeed. That
  // is why three removals leave two entries in the recycle area.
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
  // A directory iterator gives its entries in no fixed order, so sort before comparing.
  std::sort(names.begin(), names.end());
  // The recycled name is the folder's last path part and the server's clock in seconds. That clock
  // stands still unless a test sets it, so the first folder becomes "Old 1700000000" and the
  // third, finding that name taken, "Old 1700000000 (2)".
  const std::string stem = "Old " + std::to_string(server.env->t.load());
  EXPECT_EQ(names, (std::vector<std::string>{stem, stem + " (2)"}));
  const Store st = server.store();
  for (const char* id : {"1000000000000005", "1000000000000006", "1000000000000007"}) {
    EXPECT_FALSE(has_share(server, id)) << id;
    // Exactly one tombstone for each id, with remove unset, also for the share whose folder was
    // already deleted.
    EXPECT_EQ(std::count_if(st.ended.begin(), st.ended.end(),
                            [&](const Tombstone& t) { return t.share == id && !t.remove; }),
              1)
        << id;
  }
  // The tombstone does not count as a folder: a second removal of the same id finds nothing.
  EXPECT_EQ(server.svc->server_remove("1000000000000005").error().message(), "no such folder");
}

// A NAS folder the server stops sharing ends for its members as any folder
// shared from the server does: a member is told it stopped instead of
// having its rounds dropped, its invitations go, and the server keeps no
// state of it; the folder and its files stay on the NAS.
TEST(NasFolders, RemovingOneEndsItsShareForItsMembers) {
  TempDir root("sh-root"), nas("sh-nas");
  put(nas / "Photos" / "beach.txt", "sand");
  Side server, laptop;
  server.start("Server", (root / "folders").string(), nullptr, nas.path().string());
  laptop.start("Laptop");
  auto listed = server.svc->nas_folders();
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  auto added = server.svc->nas_add(listed->front().id);
  ASSERT_TRUE(added) << added.error().message();
  // The pair holds the share's id first; its second part is what share() takes below to invite
  // others to the same folder.
  const std::string id = added->first;
  // An invitation for many devices, still open once the laptop joined.
  auto inv = server.svc->share(added->second, std::nullopt, true);
  ASSERT_TRUE(inv) << inv.error().message();
  const fs::path target = laptop.files / "Photos";
  ASSERT_TRUE(laptop.svc->join(std::string(inv->code.view()), target.string(), false));
  ASSERT_TRUE(wait_for([&] { return !pending_id(*server.svc).empty(); }));
  ASSERT_TRUE(server.svc->decide(pending_id(*server.svc), true));
  ASSERT_TRUE(wait_for([&] { return read(target / "beach.txt") == "sand"; }));
  const fs::path state = server.data / "shares" / id;
  // Checked while the folder is shared, so that its absence after the removal shows that
  // nas_remove deleted it.
  ASSERT_TRUE(fs::exists(state));

  auto removed = server.svc->nas_remove(id);
  ASSERT_TRUE(removed) << removed.error().message();
  // nas_remove gives back the folder's path, and reading the file there shows that the content was
  // left alone.
  EXPECT_EQ(read(*removed / "beach.txt"), "sand");
  EXPECT_FALSE(has_share(server, id));
  // The invitation was for many devices, so the laptop's join did not use it up: the empty list is
  // the work of nas_remove. The file is read as well, to show that the change was saved and not
  // only made in memory.
  EXPECT_TRUE(server.svc->status().find("invites")->as_array()->empty());
  EXPECT_EQ(read(server.data / "invites.json"), "[]");
  EXPECT_FALSE(fs::exists(state));

  // The laptop learns of the end from the server some time later. It keeps the share and marks it
  // ended, and the test for an empty list guards the access to shares[0].
  ASSERT_TRUE(wait_for([&] {
    const Store st = laptop.store();
    return !st.shares.empty() && st.shares[0].ended == std::optional<std::string>("stopped");
  }));
  EXPECT_EQ(read(target / "beach.txt"), "sand");
  // Looked at again after the laptop was told, because answering a former member must not bring
  // the state folder back.
  EXPECT_FALSE(fs::exists(state));
}

}  // namespace
