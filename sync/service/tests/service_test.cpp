// The sync service: its helpers, start, listener, round threads, notifier,
// groups manager and lookups.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "base/json.h"
#include "sync/net/tests/link_pair.h"
#include "sync/service/helpers.h"
#include "sync/service/service.h"
#include "sync/service/tests/service_fixture.h"
#include "testing/temp_dir.h"

namespace {

using namespace kestrin_sync::service;
namespace nt = kestrin_sync::net::testing;
using namespace kestrin_sync::service::service_fixture;

// ---- helpers ------------------------------------------------------------------------

TEST(ServiceHelpers, TextsAndAddresses) {
  EXPECT_EQ(hex(std::vector<std::uint8_t>{0x00, 0x0f, 0xa0}), "000fa0");
  EXPECT_EQ(unhex("0aFF"), (std::vector<std::uint8_t>{0x0a, 0xff}));
  // A pair that is not hex is skipped instead of failing the whole text, so "zz01" gives the
  // single byte 01.
  EXPECT_EQ(unhex("zz01"), (std::vector<std::uint8_t>{0x01}));
  const std::vector<std::uint8_t> zero(32, 0);
  // A device id is the first 16 hex digits, 8 bytes, of the BLAKE3 hash of the public key.
  EXPECT_EQ(device_id(zero), kestrin::base::blake3(zero).hex().substr(0, 16));

  auto a = [](const char* t) { return *net::SocketAddr::parse(t); };
  // The 192.168 address moves ahead of the 10 one, loopback and link-local addresses are dropped,
  // and each port is replaced by the one passed in, here 9.
  EXPECT_EQ(order_lan_addrs(
                {a("10.0.0.5:1"), a("192.168.1.4:1"), a("127.0.0.1:1"), a("169.254.3.3:1")}, 9),
            (std::vector{a("192.168.1.4:9"), a("10.0.0.5:9")}));
  EXPECT_EQ(private_addrs({a("127.0.0.1:47110"), a("169.254.1.1:47110"), a("8.8.8.8:47110"),
                           a("192.168.1.2:0"), a("[fe80::1]:47110"), a("[::1]:47110")},
                          4),
            (std::vector{a("127.0.0.1:47110"), a("169.254.1.1:47110"), a("[::1]:47110")}));
  EXPECT_TRUE(under("/a/b", "/a"));
  // The comparison goes by whole path parts: /a/bc starts with the letters of /a/b but does not
  // lie in it.
  EXPECT_FALSE(under("/a/bc", "/a/b"));
  EXPECT_TRUE(under("/a/b", "/a/b///"));
  EXPECT_TRUE(under("/x", "/"));
  EXPECT_EQ(device_web_page(std::string("server"), {a("127.0.0.1:1"), a("10.1.2.3:1")}),
            "http://10.1.2.3:47111/");
  // Neither a public nor a loopback address gives a page, even for a server.
  EXPECT_EQ(device_web_page(std::string("server"), {a("8.8.8.8:1"), a("[::1]:1")}), std::nullopt);
  // Without the kind "server" there is no page, whatever the address.
  EXPECT_EQ(device_web_page(std::nullopt, {a("10.1.2.3:1")}), std::nullopt);
}

TEST(ServiceOptions, PortTable) {
  // The text must be a whole number from 0 to 65535, with one plus sign allowed; anything else, a
  // trailing blank or an unset variable included, falls back to 47110. Zero is a valid choice and
  // does not fall back.
  struct Case {
    const char* text;
    std::uint16_t want;
  } cases[] = {{"47200", 47200}, {"+47200", 47200}, {"0", 0},        {"65535", 65535},
               {"-1", 47110},    {"65536", 47110},  {"abc", 47110},  {"", 47110},
               {"+", 47110},     {"12 ", 47110},    {"\xff", 47110}, {nullptr, 47110}};
  for (const auto& c : cases) {
    // The null row needs its own label, since a null pointer must not be streamed as text.
    EXPECT_EQ(port_from_text(c.text), c.want) << (c.text ? c.text : "(unset)");
  }
  ::setenv("KESTRIN_SYNC_PORT", "+4321", 1);
  EXPECT_EQ(Options::defaults().port, 4321);
  ::unsetenv("KESTRIN_SYNC_PORT");
  // The variable belongs to the whole process, so it is removed again, which also lets the default
  // be checked.
  EXPECT_EQ(Options::defaults().port, 47110);
}

// ---- start -----------------------------------------------------------------------

TEST(ServiceStart, MakesAPrivateFolderAndKeys) {
  TempDir dir("svc");
  // Neither of the two levels exists yet, so the start has to create the parent too.
  const fs::path data = dir / "deep" / "sync";
  Options o = test_options();
  // One more than this build speaks; the service cuts it back to kVersion.
  o.version = kVersion + 1;
  auto svc = SyncService::start_with(data, "Box", o);
  ASSERT_TRUE(svc.has_value()) << svc.error().message();
  EXPECT_EQ((*svc)->version(), kVersion);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "device.key"), 0600u);
  EXPECT_EQ(mode_of(data / "presence.key"), 0600u);
  const std::string key = read_text(data / "device.key");
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(read_text(data / "presence.key").size(), 32u);
  // The last 32 of the 64 bytes are the public key, and the id is computed from that half alone.
  EXPECT_EQ((*svc)->device_id(), device_id(std::vector<std::uint8_t>(key.begin() + 32, key.end())));
  // Copied now because the service is destroyed next, so that the second start does not share the
  // folder with a running first one.
  const std::string id = (*svc)->device_id();
  svc->reset();
  // A second start keeps the identity.
  auto again = SyncService::start_with(data, "Box", o);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->device_id(), id);
}

TEST(ServiceStart, KeyFileLengths) {
  // Each row is one byte off in one file, or has both empty. A file of the wrong length is
  // replaced, and the two are judged apart: a bad device.key leaves a good presence.key alone.
  struct Case {
    std::size_t device;
    std::size_t presence;
    bool device_kept;
    bool presence_kept;
  } cases[] = {{63, 32, false, true},
               {65, 32, false, true},
               {64, 31, true, false},
               {64, 33, true, false},
               {0, 0, false, false}};
  for (const auto& c : cases) {
    TempDir dir("svc");
    const std::string dk(c.device, 'd');
    const std::string pk(c.presence, 'p');
    // The stream is a temporary and closes at the end of the statement, so the bytes are on disk
    // before the service starts.
    std::ofstream(dir / "device.key", std::ios::binary) << dk;
    std::ofstream(dir / "presence.key", std::ios::binary) << pk;
    auto svc = SyncService::start_with(dir.path(), "Box", test_options());
    ASSERT_TRUE(svc.has_value()) << svc.error().message();
    const std::string d = read_text(dir / "device.key");
    const std::string p = read_text(dir / "presence.key");
    EXPECT_EQ(d.size(), 64u);
    EXPECT_EQ(p.size(), 32u);
    // A file of 64 equal bytes is kept, so the length is what decides and not whether the content
    // looks like a key.
    EXPECT_EQ(d == dk, c.device_kept) << c.device;
    EXPECT_EQ(p == pk, c.presence_kept) << c.presence;
  }
}

// A key file that exists but cannot be read stops the start; the identity
// is not replaced.
TEST(ServiceStart, UnreadableKeyFileStopsTheStart) {
  TempDir dir("svc");
  // A folder in place of the file reads with an error other than "missing".
  fs::create_directory(dir / "device.key");
  auto svc = SyncService::start_with(dir.path(), "Box", test_options());
  ASSERT_FALSE(svc.has_value());
  EXPECT_TRUE(fs::is_directory(dir / "device.key"));
  // The start gives up at the device key, before it makes any other key.
  EXPECT_FALSE(fs::exists(dir / "presence.key"));
}

// A key file that only its writer may write but not read (EACCES) stops the
// start and is left as it is. Root reads any file, so as root the start runs
// in a child that has become an ordinary user.
TEST(ServiceStart, KeyFileWithoutReadPermissionIsKept) {
  TempDir dir("svc");
  const std::string key(64, 'k');
  std::ofstream(dir / "device.key", std::ios::binary) << key;
  ::chmod((dir / "device.key").c_str(), 0200);
  // The result doubles as the exit code of the child below: 1 means the service started, 2 that it
  // failed with another kind of error. The child itself adds 3, for when it could not change user.
  auto attempt = [&]() -> int {
    auto svc = SyncService::start_with(dir.path(), "Box", test_options());
    if (svc.has_value()) return 1;
    if (svc.error().kind != kestrin::base::IoKind::PermissionDenied) return 2;
    return 0;
  };
  if (::geteuid() != 0) {
    EXPECT_EQ(attempt(), 0);
  } else {
    // The folder and the key go to the user the child becomes, so the child may write there and
    // the key's missing read permission is the only obstacle.
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((dir / "device.key").c_str(), 65534, 65534), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group goes first, because a process that has given up root may no longer change it.
      // Leaving through _exit skips the destructors, so the child does not delete the folder the
      // parent still checks.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      ::_exit(attempt());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code, so this comes before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  ::chmod((dir / "device.key").c_str(), 0600);
  // Read access was given back just above, so that the test, when not run as root, can compare the
  // content.
  EXPECT_EQ(read_text(dir / "device.key"), key);
  EXPECT_FALSE(fs::exists(dir / "presence.key"));
}

TEST(ServiceStart, DamagedSyncJsonIsSetAsideAndTheServiceStartsEmpty) {
  TempDir dir("svc");
  // Well-formed JSON, but the share's id is a number and its other fields are absent, so the file
  // counts as damaged although it parses.
  std::ofstream(dir / "sync.json") << R"({"peers":[],"shares":[{"id":1}]})";
  auto env = std::make_shared<TestEnv>();
  env->wall = 555;
  auto svc = SyncService::start_with(dir.path(), "Box", test_options(), {env, nullptr});
  ASSERT_TRUE(svc.has_value());
  // The aside name ends in the wall clock's second, and the old text is kept byte for byte.
  EXPECT_EQ(read_text(dir / "sync.json.damaged-555"), R"({"peers":[],"shares":[{"id":1}]})");
  EXPECT_TRUE((*svc)->with_store([](Store& s) { return s == Store{}; }));
}

// When the damaged file cannot even be moved aside, no save writes over it
// until it can be.
TEST(ServiceStart, DamagedSyncJsonThatCannotBeMovedIsNeverOverwritten) {
  TempDir dir("svc");
  std::ofstream(dir / "sync.json") << "{broken";
  // A folder holding a file under the aside name makes the rename fail.
  fs::create_directories(dir / "sync.json.damaged-777" / "x");
  auto env = std::make_shared<TestEnv>();
  env->wall = 777;
  auto svc = SyncService::start_with(dir.path(), "Box", test_options(), {env, nullptr});
  ASSERT_TRUE(svc.has_value());
  // save_locked expects the store's lock to be held already, so it is called from inside
  // with_store.
  auto save = [&] { return (*svc)->with_store([&](Store&) { return (*svc)->save_locked(); }); };
  // The clock still reads 777, so the aside name is the blocked one; the save tries the move
  // again, fails and leaves the file alone.
  EXPECT_FALSE(save().has_value());
  EXPECT_EQ(read_text(dir / "sync.json"), "{broken");
  // One second later the aside name is a new one and free, so the same save first moves the
  // damaged file and then writes.
  env->wall = 778;
  ASSERT_TRUE(save().has_value());
  EXPECT_EQ(read_text(dir / "sync.json.damaged-778"), "{broken");
  // The file now in place is a proper store again, so the next start will read it normally.
  EXPECT_EQ(load_store(dir.path(), 0).outcome, LoadOutcome::Read);
}

TEST(ServiceStart, ListenerOnlyWhenNeeded) {
  struct Case {
    const char* what;
    Store store;
    bool server;
    bool listens;
  };
  Store untrusted;
  untrusted.peers.push_back(peer("a1", false));
  Store trusted;
  trusted.peers.push_back(peer("a1", true));
  Store owned;
  owned.shares.push_back(share("s1", true, {}));
  // Differs from the plain member share below only in on_demand, so that flag alone accounts for
  // the different result.
  Store on_demand;
  on_demand.shares.push_back(share("s1", false, {}));
  on_demand.shares[0].on_demand = true;
  Store member;
  member.shares.push_back(share("s1", false, {}));
  const Case cases[] = {
      {"empty", Store{}, false, false},
      {"untrusted peer", untrusted, false, false},
      {"trusted peer", trusted, false, true},
      {"owned share", owned, false, true},
      {"on-demand share", on_demand, false, true},
      {"member share", member, false, false},
      {"server mode", Store{}, true, true},
  };
  for (const auto& c : cases) {
    TempDir dir("svc");
    ASSERT_TRUE(save_store(dir.path(), c.store).has_value());
    Options o = test_options();
    // A root for kept folders is what puts the service into server mode, which listens even with
    // an empty store.
    if (c.server) o.folders_root = (dir / "kept").string();
    auto svc = SyncService::start_with(dir.path(), "Box", o);
    ASSERT_TRUE(svc.has_value());
    EXPECT_EQ((*svc)->listening(), c.listens) << c.what;
    // Not listening for lack of a reason is no error, so the field stays empty in every row.
    EXPECT_EQ((*svc)->listen_error(), std::nullopt) << c.what;
  }
}

TEST(ServiceListener, BindFailureIsKeptAndCleared) {
  nt::Listener taken;  // a port on 127.0.0.1 already in use
  TempDir dir("svc");
  Options o = test_options();
  o.port = taken.port();
  auto svc = SyncService::start_with(dir.path(), "Box", o);
  // With an empty store the start needs no listener and so succeeds despite the taken port;
  // ensure_listener is what asks for one.
  ASSERT_TRUE(svc.has_value());
  (*svc)->ensure_listener();
  EXPECT_FALSE((*svc)->listening());
  ASSERT_TRUE((*svc)->listen_error().has_value());
  auto status = (*svc)->status();
  // The status shows the same text as the accessor, so the user sees the actual reason.
  EXPECT_EQ(*status.find("listen_error"), kestrin::json::Value(*(*svc)->listen_error()));
}

TEST(ServiceThreads, OneMemberThreadPerForeignShare) {
  TempDir dir("svc");
  Store st;
  st.peers.push_back(peer("0a0a0a0a0a0a0a0a", true));
  st.shares.push_back(share("own", true, {"0a0a0a0a0a0a0a0a"}));
  st.shares.push_back(share("theirs", false, {"0a0a0a0a0a0a0a0a"}));
  ASSERT_TRUE(save_store(dir.path(), st).has_value());
  auto env = std::make_shared<TestEnv>();
  auto ops = std::make_shared<SpyOps>();
  auto svc = SyncService::start_with(dir.path(), "Box", test_options(), {env, ops});
  ASSERT_TRUE(svc.has_value());
  EXPECT_TRUE((*svc)->member_running("theirs"));
  EXPECT_FALSE((*svc)->member_running("own"));
  // A second spawn for a share that has a thread starts none.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE((*svc)->spawn_member("theirs").has_value());
  // Twenty rounds after six requests for a thread, one at the start and five here, give any extra
  // thread time to overlap with the first.
  ASSERT_TRUE(eventually([&] { return ops->rounds >= 20; }));
  EXPECT_EQ(ops->max_in_round.load(), 1);
  auto note = (*svc)->round_note("theirs", "0a0a0a0a0a0a0a0a");
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(note->last_sync, 1'700'000'000u);
  // Each good round of the spy reports 2 received, so one completed round is enough.
  EXPECT_GE(note->received, 2u);
  {
    std::lock_guard lock(env->mu);
    // 5000 ms is the pause asked for after a good round; TestEnv notes that limit but waits only
    // about 5 ms.
    EXPECT_NE(std::find(env->waits.begin(), env->waits.end(), std::chrono::milliseconds(5000)),
              env->waits.end());
  }
  // Ending the share ends its thread at the next loop, and a new spawn may
  // then start one again.
  (*svc)->with_store([](Store& s) {
    // Index 1 is "theirs", stored second. The change is made in memory under the store's lock,
    // where the running thread sees it.
    s.shares[1].ended = "stopped";
    return 0;
  });
  // A spawn does nothing while a thread is still running, so its end has to be awaited before the
  // new spawn.
  ASSERT_TRUE(eventually([&] { return !(*svc)->member_running("theirs"); }));
  (*svc)->with_store([](Store& s) {
    s.shares[1].ended.reset();
    return 0;
  });
  ASSERT_TRUE((*svc)->spawn_member("theirs").has_value());
  EXPECT_TRUE((*svc)->member_running("theirs"));
}

TEST(ServiceThreads, FailedRoundWaitsLongerAndKeepsTheError) {
  TempDir dir("svc");
  Store st;
  st.peers.push_back(peer("0b0b0b0b0b0b0b0b", true));
  st.shares.push_back(share("theirs", false, {"0b0b0b0b0b0b0b0b"}));
  ASSERT_TRUE(save_store(dir.path(), st).has_value());
  auto env = std::make_shared<TestEnv>();
  auto ops = std::make_shared<SpyOps>();
  // Set before the start, because the member thread reads it from its first round on.
  ops->fail_rounds = true;
  auto svc = SyncService::start_with(dir.path(), "Box", test_options(), {env, ops});
  ASSERT_TRUE(svc.has_value());
  // The spy counts a round before the service has handled its result. A second round proves that
  // the first one's error was noted and its wait asked for.
  ASSERT_TRUE(eventually([&] { return ops->rounds >= 2; }));
  auto note = (*svc)->round_note("theirs", "0b0b0b0b0b0b0b0b");
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(note->error, "boom");
  EXPECT_FALSE(note->last_sync.has_value());
  std::lock_guard lock(env->mu);
  // After a failure the thread asks for 15 seconds instead of 5, and the check after it makes sure
  // the shorter pause never occurred.
  EXPECT_NE(std::find(env->waits.begin(), env->waits.end(), std::chrono::milliseconds(15000)),
            env->waits.end());
  EXPECT_EQ(std::find(env->waits.begin(), env->waits.end(), std::chrono::milliseconds(5000)),
            env->waits.end());
}

TEST(ServiceThreads, KickEndsAWaitOnlyWhenRaisedDuringIt) {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  Kick kick;
  // A raise before the wait began, seen through a fresh reading, does not
  // end it: the wait runs its time.
  kick.raise();
  auto t0 = steady_clock::now();
  kick.wait(kick.value(), milliseconds(50));
  // Slightly less than the 50 ms asked for, to leave room for the clock's coarseness.
  EXPECT_GE(steady_clock::now() - t0, milliseconds(45));
  // A raise during the wait ends it at once.
  std::thread raiser([&] {
    // Gives the main thread time to take its reading and begin to wait.
    std::this_thread::sleep_for(milliseconds(20));
    kick.raise();
  });
  t0 = steady_clock::now();
  // The limit is far above the 5 seconds checked below, so a raise that woke nobody shows up as a
  // failure and not as a hang.
  kick.wait(kick.value(), milliseconds(10000));
  raiser.join();
  EXPECT_LT(steady_clock::now() - t0, milliseconds(5000));
}

TEST(ServiceThreads, HeldFolderGetsNoRound) {
  TempDir dir("svc");
  Store st;
  st.peers.push_back(peer("0f0f0f0f0f0f0f0f", true));
  st.shares.push_back(share("theirs", false, {"0f0f0f0f0f0f0f0f"}));
  ASSERT_TRUE(save_store(dir.path(), st).has_value());
  auto env = std::make_shared<TestEnv>();
  auto ops = std::make_shared<SpyOps>();
  ops->held = "paused";
  auto svc = SyncService::start_with(dir.path(), "Box", test_options(), {env, ops});
  ASSERT_TRUE(svc.has_value());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(env->mu);
    // The pause for a held folder is the same 15 seconds as after a failure. Three of them show
    // that the thread went round several times without starting a round.
    return std::count(env->waits.begin(), env->waits.end(), std::chrono::milliseconds(15000)) >= 3;
  }));
  EXPECT_EQ(ops->rounds.load(), 0);
  EXPECT_FALSE((*svc)->round_note("theirs", "0f0f0f0f0f0f0f0f").has_value());
}

// ---- notifier and groups ------------------------------------------------------------

TEST(ServiceNotifier, OnlyTheInstalledCallbackHearsEvents) {
  TempDir dir("svc");
  auto svc = SyncService::start_with(dir.path(), "Box", test_options());
  ASSERT_TRUE(svc.has_value());
  (*svc)->tell(PairingRequest{"lost"});
  std::vector<Event> first;
  std::vector<Event> second;
  (*svc)->set_notifier([&](Event e) { first.push_back(std::move(e)); });
  (*svc)->tell(ShareEnded{"Docs", "revoked"});
  (*svc)->set_notifier([&](Event e) { second.push_back(std::move(e)); });
  (*svc)->tell(OwnerWon{3, "Docs"});
  // A new callback replaces the old one, so each hears just the event told while it was installed,
  // and the one told before any was installed is not delivered later. The lists are read right
  // away, so tell must have called back before it returned.
  EXPECT_EQ(first, (std::vector<Event>{ShareEnded{"Docs", "revoked"}}));
  EXPECT_EQ(second, (std::vector<Event>{OwnerWon{3, "Docs"}}));
}

TEST(ServiceGroups, OpenedOnceForConcurrentCallers) {
  TempDir dir("svc");
  auto svc = SyncService::start_with(dir.path(), "Box", test_options());
  ASSERT_TRUE(svc.has_value());
  std::shared_ptr<kestrin_sync::groups::manager::Manager> a;
  std::shared_ptr<kestrin_sync::groups::manager::Manager> b;
  // The two calls race for the first opening, and both must end up with the same manager.
  std::thread t([&] { a = (*svc)->groups(); });
  b = (*svc)->groups();
  t.join();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
}

// ---- lookups --------------------------------------------------------------------------

TEST(ServiceLookups, SharePeerAndAddresses) {
  const auto k = nt::keypair();
  const std::string id = device_id(k.public_key);
  TempDir dir("svc");
  Store st;
  Peer p = peer(id, true);
  // The real key in hex, replacing the zeros from the fixture, so that a lookup by key can find
  // this peer.
  p.public_key = hex(k.public_key);
  p.v = 3;
  st.peers.push_back(p);
  Peer stranger = peer("1111111111111111", true);
  st.peers.push_back(stranger);
  st.shares.push_back(share("s1", true, {id}));
  // Both folders belong to the stranger. Only the second has addresses, so the answer shows which
  // one was consulted.
  Share first = share("m1", false, {"1111111111111111"});
  Share second = share("m2", false, {"1111111111111111"});
  second.owner_addrs.push_back(*net::SocketAddr::parse("10.0.0.9:1"));
  st.shares.push_back(first);
  st.shares.push_back(second);
  ASSERT_TRUE(save_store(dir.path(), st).has_value());
  auto svc = SyncService::start_with(dir.path(), "Box", test_options());
  ASSERT_TRUE(svc.has_value());
  auto& s = **svc;

  auto got = s.share_and_peer("s1", k.public_key);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->second.id, id);
  // The two failures have different texts: an unknown share is told apart from a known share that
  // the device does not belong to.
  EXPECT_EQ(s.share_and_peer("zz", k.public_key).error().message(), "share removed");
  EXPECT_EQ(s.share_and_peer("s1", nt::keypair().public_key).error().message(),
            "not a device of this share");
  // m1 is a folder of another owner and does not list this device, so the request is refused as
  // not permitted.
  EXPECT_EQ(s.share_and_peer("m1", k.public_key).error().kind,
            kestrin::base::IoKind::PermissionDenied);

  // The first folder the device owns decides, even with no addresses.
  EXPECT_TRUE(
      s.with_store([&](Store& store) { return SyncService::peer_addrs(store, stranger); }).empty());

  // Everyone who asks for the same folder must get the same lock, or it would keep nobody out.
  EXPECT_EQ(s.folder_lock("s1"), s.folder_lock("s1"));
  // An id with no share still gets a lock, so callers need not test for null first.
  EXPECT_NE(s.folder_lock("nothing"), nullptr);

  // note_peer: same version and no addresses writes nothing; a new version
  // keeps the addresses and writes the file.
  fs::remove(dir / "sync.json");
  s.note_peer(id, 3, {});
  EXPECT_FALSE(fs::exists(dir / "sync.json"));
  // An id that is not in the store is neither added nor saved, even with a new version.
  s.note_peer("ffffffffffffffff", 9, {});
  EXPECT_FALSE(fs::exists(dir / "sync.json"));
  s.note_peer(id, 4, {});
  ASSERT_TRUE(fs::exists(dir / "sync.json"));
  auto saved = load_store(dir.path(), 0);
  // Loaded afresh from disk, so the new version is proved to be in the file and not just in
  // memory.
  EXPECT_EQ(saved.store.peers[0].v, 4u);
  EXPECT_EQ(mode_of(dir / "sync.json"), 0600u);
}

}  // namespace
