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
#include "sync/msg/wire.h"
#include "sync/net/tests/link_pair.h"
#include "sync/service/helpers.h"
#include "sync/service/service.h"
#include "testing/temp_dir.h"

namespace {

using namespace kestrin_sync::service;
using kestrin::testing::TempDir;
namespace fs = std::filesystem;
namespace net = kestrin_sync::net;
namespace nt = kestrin_sync::net::testing;
using kestrin::json::to_string;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// A clock the test sets; waits on the kick are bounded to a few
// milliseconds so that the round threads turn quickly, and the limits they
// asked for are kept.
class TestEnv : public Env {
 public:
  std::atomic<std::uint64_t> wall{1'700'000'000};
  std::atomic<std::int64_t> mono{1'000'000'000'000};
  std::mutex mu;
  std::vector<std::chrono::milliseconds> waits;

  std::uint64_t wall_secs() override { return wall; }
  std::int64_t mono_ns() override { return mono; }
  void wait_kick(Kick& kick, std::uint64_t seen, std::chrono::milliseconds limit) override {
    {
      std::lock_guard lock(mu);
      waits.push_back(limit);
    }
    kick.wait(seen, std::chrono::milliseconds(5));
  }
};

// Operations that note what was asked of them.
class SpyOps : public Operations {
 public:
  std::mutex mu;
  std::vector<std::string> calls;
  std::optional<std::string> end;
  std::optional<std::string> held;
  std::atomic<int> rounds{0};
  std::atomic<int> in_round{0};
  std::atomic<int> max_in_round{0};
  bool fail_rounds = false;

  void called(const std::string& what) {
    std::lock_guard lock(mu);
    calls.push_back(what);
  }
  Served serve_leave(SyncService&, net::Channel&, const msg::Hello&) override {
    return called("leave"), Served{};
  }
  Served serve_keep(SyncService&, net::Channel&, const msg::Hello&) override {
    return called("keep"), Served{};
  }
  Served serve_create(SyncService&, net::Channel&, const msg::Hello&) override {
    return called("create"), Served{};
  }
  Served serve_offers(SyncService&, net::Channel&, const msg::Hello&) override {
    return called("offers"), Served{};
  }
  Served serve_trusted_join(SyncService&, net::Channel&, const msg::Hello&) override {
    return called("join"), Served{};
  }
  Served serve_bench(SyncService&, net::Channel&, const msg::Hello&) override {
    return called("bench"), Served{};
  }
  Served serve_fetch_session(SyncService&, net::Channel&, const msg::Hello&) override {
    return called("fetch"), Served{};
  }
  Served owner_round(SyncService&, net::Channel&, const msg::Hello&) override {
    return called("round"), Served{};
  }
  std::optional<std::string> end_reason(SyncService&, const std::string&,
                                        const net::PublicKey&) override {
    return end;
  }
  std::optional<std::string> held_reason(SyncService&, const std::string&) override { return held; }
  std::expected<RoundCounts, IoError> member_round(SyncService&, const Share&,
                                                   const Peer&) override {
    const int now_in = ++in_round;
    int seen = max_in_round;
    while (now_in > seen && !max_in_round.compare_exchange_weak(seen, now_in)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ++rounds;
    --in_round;
    if (fail_rounds) return std::unexpected(IoError::custom(kestrin::base::IoKind::Other, "boom"));
    return RoundCounts{2, 1};
  }
};

Options test_options() {
  Options o;
  o.port = 0;
  o.local_only = true;
  return o;
}

Peer peer(const std::string& id, bool trusted) {
  Peer p;
  p.id = id;
  p.public_key = std::string(64, '0');
  p.name = "dev-" + id;
  p.trusted = trusted;
  return p;
}

Share share(const std::string& id, bool owner, std::vector<std::string> peers) {
  Share s;
  s.id = id;
  s.name = "name-" + id;
  s.folder = "/f/" + id;
  s.owner = owner;
  s.peers = std::move(peers);
  return s;
}

template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 400; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// ---- helpers ------------------------------------------------------------------------

TEST(ServiceHelpers, TextsAndAddresses) {
  EXPECT_EQ(hex(std::vector<std::uint8_t>{0x00, 0x0f, 0xa0}), "000fa0");
  EXPECT_EQ(unhex("0aFF"), (std::vector<std::uint8_t>{0x0a, 0xff}));
  EXPECT_EQ(unhex("zz01"), (std::vector<std::uint8_t>{0x01}));
  const std::vector<std::uint8_t> zero(32, 0);
  EXPECT_EQ(device_id(zero), kestrin::base::blake3(zero).hex().substr(0, 16));

  auto a = [](const char* t) { return *net::SocketAddr::parse(t); };
  EXPECT_EQ(order_lan_addrs(
                {a("10.0.0.5:1"), a("192.168.1.4:1"), a("127.0.0.1:1"), a("169.254.3.3:1")}, 9),
            (std::vector{a("192.168.1.4:9"), a("10.0.0.5:9")}));
  EXPECT_EQ(private_addrs({a("127.0.0.1:47110"), a("169.254.1.1:47110"), a("8.8.8.8:47110"),
                           a("192.168.1.2:0"), a("[fe80::1]:47110"), a("[::1]:47110")},
                          4),
            (std::vector{a("127.0.0.1:47110"), a("169.254.1.1:47110"), a("[::1]:47110")}));
  EXPECT_TRUE(under("/a/b", "/a"));
  EXPECT_FALSE(under("/a/bc", "/a/b"));
  EXPECT_TRUE(under("/a/b", "/a/b///"));
  EXPECT_TRUE(under("/x", "/"));
  EXPECT_EQ(device_web_page(std::string("server"), {a("127.0.0.1:1"), a("10.1.2.3:1")}),
            "http://10.1.2.3:47111/");
  EXPECT_EQ(device_web_page(std::string("server"), {a("8.8.8.8:1"), a("[::1]:1")}), std::nullopt);
  EXPECT_EQ(device_web_page(std::nullopt, {a("10.1.2.3:1")}), std::nullopt);
}

TEST(ServiceOptions, PortTable) {
  struct Case {
    const char* text;
    std::uint16_t want;
  } cases[] = {{"47200", 47200}, {"+47200", 47200}, {"0", 0},        {"65535", 65535},
               {"-1", 47110},    {"65536", 47110},  {"abc", 47110},  {"", 47110},
               {"+", 47110},     {"12 ", 47110},    {"\xff", 47110}, {nullptr, 47110}};
  for (const auto& c : cases) {
    EXPECT_EQ(port_from_text(c.text), c.want) << (c.text ? c.text : "(unset)");
  }
  ::setenv("KESTRIN_SYNC_PORT", "+4321", 1);
  EXPECT_EQ(Options::defaults().port, 4321);
  ::unsetenv("KESTRIN_SYNC_PORT");
  EXPECT_EQ(Options::defaults().port, 47110);
}

// ---- start -----------------------------------------------------------------------

TEST(ServiceStart, MakesAPrivateFolderAndKeys) {
  TempDir dir("svc");
  const fs::path data = dir / "deep" / "sync";
  Options o = test_options();
  o.version = 9;
  auto svc = SyncService::start_with(data, "Box", o);
  ASSERT_TRUE(svc.has_value()) << svc.error().message();
  EXPECT_EQ((*svc)->version(), 8u);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "device.key"), 0600u);
  EXPECT_EQ(mode_of(data / "presence.key"), 0600u);
  const std::string key = read_text(data / "device.key");
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(read_text(data / "presence.key").size(), 32u);
  EXPECT_EQ((*svc)->device_id(), device_id(std::vector<std::uint8_t>(key.begin() + 32, key.end())));
  const std::string id = (*svc)->device_id();
  svc->reset();
  // A second start keeps the identity.
  auto again = SyncService::start_with(data, "Box", o);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->device_id(), id);
}

TEST(ServiceStart, KeyFileLengths) {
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
    std::ofstream(dir / "device.key", std::ios::binary) << dk;
    std::ofstream(dir / "presence.key", std::ios::binary) << pk;
    auto svc = SyncService::start_with(dir.path(), "Box", test_options());
    ASSERT_TRUE(svc.has_value()) << svc.error().message();
    const std::string d = read_text(dir / "device.key");
    const std::string p = read_text(dir / "presence.key");
    EXPECT_EQ(d.size(), 64u);
    EXPECT_EQ(p.size(), 32u);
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
  auto attempt = [&]() -> int {
    auto svc = SyncService::start_with(dir.path(), "Box", test_options());
    if (svc.has_value()) return 1;
    if (svc.error().kind != kestrin::base::IoKind::PermissionDenied) return 2;
    return 0;
  };
  if (::geteuid() != 0) {
    EXPECT_EQ(attempt(), 0);
  } else {
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((dir / "device.key").c_str(), 65534, 65534), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      ::_exit(attempt());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  ::chmod((dir / "device.key").c_str(), 0600);
  EXPECT_EQ(read_text(dir / "device.key"), key);
  EXPECT_FALSE(fs::exists(dir / "presence.key"));
}

TEST(ServiceStart, DamagedSyncJsonIsSetAsideAndTheServiceStartsEmpty) {
  TempDir dir("svc");
  std::ofstream(dir / "sync.json") << R"({"peers":[],"shares":[{"id":1}]})";
  auto env = std::make_shared<TestEnv>();
  env->wall = 555;
  auto svc = SyncService::start_with(dir.path(), "Box", test_options(), {env, nullptr});
  ASSERT_TRUE(svc.has_value());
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
  auto save = [&] { return (*svc)->with_store([&](Store&) { return (*svc)->save_locked(); }); };
  EXPECT_FALSE(save().has_value());
  EXPECT_EQ(read_text(dir / "sync.json"), "{broken");
  env->wall = 778;
  ASSERT_TRUE(save().has_value());
  EXPECT_EQ(read_text(dir / "sync.json.damaged-778"), "{broken");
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
    if (c.server) o.folders_root = (dir / "kept").string();
    auto svc = SyncService::start_with(dir.path(), "Box", o);
    ASSERT_TRUE(svc.has_value());
    EXPECT_EQ((*svc)->listening(), c.listens) << c.what;
    EXPECT_EQ((*svc)->listen_error(), std::nullopt) << c.what;
  }
}

TEST(ServiceListener, BindFailureIsKeptAndCleared) {
  nt::Listener taken;  // a port on 127.0.0.1 already in use
  TempDir dir("svc");
  Options o = test_options();
  o.port = taken.port();
  auto svc = SyncService::start_with(dir.path(), "Box", o);
  ASSERT_TRUE(svc.has_value());
  (*svc)->ensure_listener();
  EXPECT_FALSE((*svc)->listening());
  ASSERT_TRUE((*svc)->listen_error().has_value());
  auto status = (*svc)->status();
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
  ASSERT_TRUE(eventually([&] { return ops->rounds >= 20; }));
  EXPECT_EQ(ops->max_in_round.load(), 1);
  auto note = (*svc)->round_note("theirs", "0a0a0a0a0a0a0a0a");
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(note->last_sync, 1'700'000'000u);
  EXPECT_GE(note->received, 2u);
  {
    std::lock_guard lock(env->mu);
    EXPECT_NE(std::find(env->waits.begin(), env->waits.end(), std::chrono::milliseconds(5000)),
              env->waits.end());
  }
  // Ending the share ends its thread at the next loop, and a new spawn may
  // then start one again.
  (*svc)->with_store([](Store& s) {
    s.shares[1].ended = "stopped";
    return 0;
  });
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
  ops->fail_rounds = true;
  auto svc = SyncService::start_with(dir.path(), "Box", test_options(), {env, ops});
  ASSERT_TRUE(svc.has_value());
  ASSERT_TRUE(eventually([&] { return ops->rounds >= 2; }));
  auto note = (*svc)->round_note("theirs", "0b0b0b0b0b0b0b0b");
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(note->error, "boom");
  EXPECT_FALSE(note->last_sync.has_value());
  std::lock_guard lock(env->mu);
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
  EXPECT_GE(steady_clock::now() - t0, milliseconds(45));
  // A raise during the wait ends it at once.
  std::thread raiser([&] {
    std::this_thread::sleep_for(milliseconds(20));
    kick.raise();
  });
  t0 = steady_clock::now();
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
    return std::count(env->waits.begin(), env->waits.end(), std::chrono::milliseconds(15000)) >= 3;
  }));
  EXPECT_EQ(ops->rounds.load(), 0);
  EXPECT_FALSE((*svc)->round_note("theirs", "0f0f0f0f0f0f0f0f").has_value());
}

// ---- dispatch ----------------------------------------------------------------------

TEST(ServiceDispatch, PrecedenceTable) {
  const auto dialler = nt::keypair();
  const std::string remote_id = device_id(dialler.public_key);
  struct Case {
    const char* what;
    msg::Hello hello;
    std::optional<std::string> end;
    std::optional<std::string> held;
    std::optional<Role> role;
    std::uint32_t version;
    Route want;
    std::string call;   // the spy's note, empty for an answer sent by serve
    std::string reply;  // the tag of the message sent, if any
  };
  auto hello = [](auto&& set) {
    msg::Hello h;
    h.share = "s1";
    set(h);
    return h;
  };
  const std::vector<Case> cases = {
      {"leave over offers", hello([](msg::Hello& h) { h.leave = false, h.offers = true; }),
       std::nullopt, std::nullopt, std::nullopt, 8, Route::Leave, "leave", ""},
      {"keep", hello([](msg::Hello& h) { h.create = "x", h.keep = true, h.offers = true; }),
       std::nullopt, std::nullopt, std::nullopt, 8, Route::Keep, "keep", ""},
      {"create", hello([](msg::Hello& h) { h.create = "x", h.join = true; }), std::nullopt,
       std::nullopt, std::nullopt, 8, Route::Create, "create", ""},
      {"offers over join", hello([](msg::Hello& h) { h.offers = true, h.join = true; }),
       std::nullopt, std::nullopt, Role::None, 8, Route::Offers, "offers", ""},
      {"join over access", hello([](msg::Hello& h) { h.join = true; }), std::nullopt, std::nullopt,
       Role::None, 8, Route::TrustedJoin, "join", ""},
      {"no access over bench", hello([](msg::Hello& h) { h.bench = true, h.fetch = true; }),
       std::nullopt, std::nullopt, Role::None, 8, Route::HeldByAccess, "", "held"},
      {"ended over no access", hello([](msg::Hello&) {}), "revoked", std::nullopt, Role::None, 8,
       Route::Ended, "", "ended"},
      {"bench", hello([](msg::Hello& h) { h.bench = true, h.fetch = true; }), "stopped",
       std::nullopt, std::nullopt, 8, Route::Bench, "bench", ""},
      {"bench needs version 8", hello([](msg::Hello& h) { h.bench = true, h.fetch = true; }),
       std::nullopt, std::nullopt, std::nullopt, 7, Route::FetchSession, "fetch", ""},
      {"fetch over ended", hello([](msg::Hello& h) { h.fetch = true; }), "stopped", "paused",
       std::nullopt, 8, Route::FetchSession, "fetch", ""},
      {"ended over held", hello([](msg::Hello&) {}), "stopped", "paused", Role::Write, 8,
       Route::Ended, "", "ended"},
      {"held", hello([](msg::Hello&) {}), std::nullopt, "paused", Role::Read, 8, Route::Held, "",
       "held"},
      {"round", hello([](msg::Hello&) {}), std::nullopt, std::nullopt, Role::Write, 8,
       Route::OwnerRound, "round", ""},
  };
  for (const auto& c : cases) {
    TempDir dir("svc");
    Store st;
    Share s = share("s1", true, {remote_id});
    if (c.role) s.access[remote_id] = Access{*c.role, std::nullopt};
    st.shares.push_back(s);
    ASSERT_TRUE(save_store(dir.path(), st).has_value());
    auto ops = std::make_shared<SpyOps>();
    ops->end = c.end;
    ops->held = c.held;
    Options o = test_options();
    o.version = c.version;
    auto svc = SyncService::start_with(dir.path(), "Box", o, {std::make_shared<TestEnv>(), ops});
    ASSERT_TRUE(svc.has_value());
    auto ends = nt::link_pair(dialler, nt::keypair(), 2, kestrin::base::as_bytes("session"),
                              nullptr, nullptr);
    ASSERT_TRUE(ends.dialler && ends.acceptor);
    Route got{};
    ASSERT_TRUE((*svc)->dispatch(*ends.acceptor, c.hello, &got).has_value()) << c.what;
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(ops->calls,
              c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call})
        << c.what;
    if (!c.reply.empty()) {
      auto m = recv(*ends.dialler);
      ASSERT_TRUE(m.has_value()) << c.what;
      EXPECT_EQ(m->tag(), c.reply) << c.what;
    }
  }
}

TEST(ServiceDispatch, AccessReasons) {
  const auto k = nt::keypair();
  const std::string id = device_id(k.public_key);
  TempDir dir("svc");
  Store st;
  Share s = share("s1", true, {id});
  s.access[id] = Access{Role::Write, 1000};
  st.shares.push_back(s);
  Share not_owned = share("s2", false, {id});
  not_owned.access[id] = Access{Role::None, std::nullopt};
  st.shares.push_back(not_owned);
  ASSERT_TRUE(save_store(dir.path(), st).has_value());
  auto env = std::make_shared<TestEnv>();
  env->wall = 999;
  auto svc = SyncService::start_with(dir.path(), "Box", test_options(), {env, nullptr});
  ASSERT_TRUE(svc.has_value());
  EXPECT_EQ((*svc)->access_reason("s1", k.public_key), std::nullopt);
  env->wall = 1000;
  EXPECT_EQ((*svc)->access_reason("s1", k.public_key), "expired");
  EXPECT_EQ((*svc)->access_reason("s2", k.public_key), std::nullopt);
  EXPECT_EQ((*svc)->access_reason("s1", nt::keypair().public_key), std::nullopt);
}

// A trusted session through the real listener reaches the round; anything
// that is not yet built answers "unsupported" and closes the connection.
TEST(ServiceDispatch, ServesATrustedSessionThroughTheListener) {
  TempDir dir("svc");
  Store st;
  st.peers.push_back(peer("0c0c0c0c0c0c0c0c", true));
  ASSERT_TRUE(save_store(dir.path(), st).has_value());
  auto ops = std::make_shared<SpyOps>();
  auto svc = SyncService::start_with(dir.path(), "Box", test_options(),
                                     {std::make_shared<TestEnv>(), ops});
  ASSERT_TRUE(svc.has_value());
  ASSERT_TRUE((*svc)->listening());
  const auto addr = net::SocketAddr::v4({127, 0, 0, 1}, (*svc)->bound_port());
  const auto me = nt::keypair();
  auto stream = net::dial({&addr, 1});
  ASSERT_TRUE(stream.has_value());
  auto ch = net::connect(std::move(*stream), me.private_key, 2, kestrin::base::as_bytes("session"),
                         nullptr);
  ASSERT_TRUE(ch.has_value());
  msg::Hello h;
  h.share = "s9";
  h.v = 8;
  ASSERT_TRUE(send(*ch, Msg(h)).has_value());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(ops->mu);
    return ops->calls == std::vector<std::string>{"round"};
  }));
  EXPECT_EQ((*svc)->share_by_id("s9").error().message(), "no such shared folder");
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
  EXPECT_EQ(first, (std::vector<Event>{ShareEnded{"Docs", "revoked"}}));
  EXPECT_EQ(second, (std::vector<Event>{OwnerWon{3, "Docs"}}));
}

TEST(ServiceGroups, OpenedOnceForConcurrentCallers) {
  TempDir dir("svc");
  auto svc = SyncService::start_with(dir.path(), "Box", test_options());
  ASSERT_TRUE(svc.has_value());
  std::shared_ptr<kestrin_sync::groups::manager::Manager> a;
  std::shared_ptr<kestrin_sync::groups::manager::Manager> b;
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
  p.public_key = hex(k.public_key);
  p.v = 3;
  st.peers.push_back(p);
  Peer stranger = peer("1111111111111111", true);
  st.peers.push_back(stranger);
  st.shares.push_back(share("s1", true, {id}));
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
  EXPECT_EQ(s.share_and_peer("zz", k.public_key).error().message(), "share removed");
  EXPECT_EQ(s.share_and_peer("s1", nt::keypair().public_key).error().message(),
            "not a device of this share");
  EXPECT_EQ(s.share_and_peer("m1", k.public_key).error().kind,
            kestrin::base::IoKind::PermissionDenied);

  // The first folder the device owns decides, even with no addresses.
  EXPECT_TRUE(
      s.with_store([&](Store& store) { return SyncService::peer_addrs(store, stranger); }).empty());

  EXPECT_EQ(s.folder_lock("s1"), s.folder_lock("s1"));
  EXPECT_NE(s.folder_lock("nothing"), nullptr);

  // note_peer: same version and no addresses writes nothing; a new version
  // keeps the addresses and writes the file.
  fs::remove(dir / "sync.json");
  s.note_peer(id, 3, {});
  EXPECT_FALSE(fs::exists(dir / "sync.json"));
  s.note_peer("ffffffffffffffff", 9, {});
  EXPECT_FALSE(fs::exists(dir / "sync.json"));
  s.note_peer(id, 4, {});
  ASSERT_TRUE(fs::exists(dir / "sync.json"));
  auto saved = load_store(dir.path(), 0);
  EXPECT_EQ(saved.store.peers[0].v, 4u);
  EXPECT_EQ(mode_of(dir / "sync.json"), 0600u);
}

// ---- traffic and views -----------------------------------------------------------------

TEST(ServiceTraffic, SavesAtMostOnceAMinuteAndOnShutdown) {
  TempDir dir("svc");
  Store st;
  st.shares.push_back(share("s1", true, {}));
  ASSERT_TRUE(save_store(dir.path(), st).has_value());
  auto env = std::make_shared<TestEnv>();
  auto svc = SyncService::start_with(dir.path(), "Box", test_options(), {env, nullptr});
  ASSERT_TRUE(svc.has_value());
  const fs::path file = dir / "shares" / "s1" / "traffic.json";
  kestrin_sync::traffic::Counts c;
  c.rounds = 1;
  (*svc)->record_traffic("s1", "d1", "Desk", c);
  EXPECT_FALSE(fs::exists(file));  // the load counts as a save
  env->mono += 59'000'000'000;
  (*svc)->record_traffic("s1", "d1", "Desk", c);
  EXPECT_FALSE(fs::exists(file));
  env->mono += 1'000'000'000;
  (*svc)->record_traffic("s1", "d1", "Desk", c);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(kestrin_sync::traffic::Ledger::load(dir / "shares" / "s1").hours[0].c.rounds, 3u);
  (*svc)->record_traffic("s1", "d1", "Desk", c);
  (*svc)->record_traffic("bad/id", "d1", "Desk", c);
  (*svc)->record_traffic("s1", "d1", "Desk", kestrin_sync::traffic::Counts{});
  // The offers thread runs for ever; shutting the service down still writes
  // what it counted.
  (*svc)->shutdown();
  EXPECT_EQ(kestrin_sync::traffic::Ledger::load(dir / "shares" / "s1").hours[0].c.rounds, 4u);
  EXPECT_FALSE(fs::exists(dir / "shares" / "bad"));
}

TEST(ServiceTraffic, ReportStepsAndSums) {
  TempDir dir("svc");
  Store st;
  st.peers.push_back(peer("d1", true));
  st.shares.push_back(share("s1", true, {"d1"}));
  st.shares.push_back(share("s2", true, {}));
  ASSERT_TRUE(save_store(dir.path(), st).has_value());
  kestrin_sync::traffic::Ledger l;
  kestrin_sync::traffic::Counts c;
  c.rx = 5;
  c.tx = 7;
  const std::uint64_t now = 1'700'000'000;
  const std::uint64_t ten = now - now % 86400 - 86400 + 10 * 3600;  // 10:00 yesterday
  l.hours.push_back({ten, "d1", c});
  l.hours.push_back({ten, "d2", c});
  l.names["d2"] = "Old";
  ASSERT_TRUE(l.save(dir / "shares" / "s2").has_value());
  auto env = std::make_shared<TestEnv>();
  env->wall = now;
  auto svc = SyncService::start_with(dir.path(), "Box", test_options(), {env, nullptr});
  ASSERT_TRUE(svc.has_value());

  struct Case {
    std::uint64_t since;
    std::uint64_t step;
    std::size_t devices;
  } cases[] = {{0, 86400, 2},
               {now - 604800, 3600, 2},
               {now - 604801, 86400, 2},
               {ten + 3599, 3600, 2},
               {ten + 3600, 3600, 0}};
  for (const auto& k : cases) {
    auto v = (*svc)->traffic(k.since);
    EXPECT_EQ(*v.find("step")->as_u64(), k.step) << k.since;
    EXPECT_EQ(v.find("devices")->as_array()->size(), k.devices) << k.since;
  }
  auto v = (*svc)->traffic(0);
  const auto& devices = *v.find("devices")->as_array();
  EXPECT_EQ(*devices[0].find("name")->as_string(), "dev-d1");
  EXPECT_EQ(*devices[1].find("name")->as_string(), "Old");
  EXPECT_EQ(*v.find("me")->find("rx")->as_u64(), 10u);
  EXPECT_EQ(to_string(*v.find("series")),
            R"([{"t":)" + std::to_string(ten - ten % 86400) + R"(,"d":"d1","rx":5,"tx":7},{"t":)" +
                std::to_string(ten - ten % 86400) + R"(,"d":"d2","rx":5,"tx":7}])");
  const auto& shares = *v.find("shares")->as_array();
  ASSERT_EQ(shares.size(), 2u);
  EXPECT_TRUE(shares[0].find("devices")->as_array()->empty());
}

TEST(ServiceStatus, ViewJson) {
  TempDir dir("svc");
  Store st;
  Peer server = peer("0d0d0d0d0d0d0d0d", true);
  server.kind = "server";
  server.addrs = {*net::SocketAddr::parse("127.0.0.1:5"), *net::SocketAddr::parse("10.1.2.3:5")};
  st.peers.push_back(server);
  Share own = share("s1", true, {"0d0d0d0d0d0d0d0d", "0e0e0e0e0e0e0e0e"});
  own.access["0e0e0e0e0e0e0e0e"] = Access{Role::Read, 100};
  st.shares.push_back(own);
  Share joined = share("m1", false, {});
  joined.my_access = Access{Role::Write, 50};
  joined.ended = "stopped";
  st.shares.push_back(joined);
  ASSERT_TRUE(save_store(dir.path(), st).has_value());
  auto env = std::make_shared<TestEnv>();
  env->wall = 1000;
  auto svc = SyncService::start_with(dir.path(), "Box", test_options(), {env, nullptr});
  ASSERT_TRUE(svc.has_value());
  (*svc)->note("s1", "0d0d0d0d0d0d0d0d", [](PeerView& v) { v.last_sync = 975; });
  const std::string me = (*svc)->device_id();
  auto view = [&] { return to_string((*svc)->status()); };
  const std::string transfer =
      R"("transfer":{"whole":0,"by_blocks":0,"blocks_reused":0,"blocks_received":0,"wire":0,"manifest":0})";
  const std::string want =
      R"({"device_id":")" + me +
      R"(","device_name":"Box","port":0,"listening":true,)"
      R"("listen_error":null,"shares":[{"id":"s1","name":"name-s1","folder":"/f/s1","owner":true,)"
      R"("on_demand":false,"explorer":false,"explorer_error":null,"peers":[)"
      R"({"id":"0d0d0d0d0d0d0d0d","name":"dev-0d0d0d0d0d0d0d0d","last_sync":975,"error":null,)"
      R"("received":0,"sent":0,"bytes_received":0,"bytes_sent":0,"active":false,"connected":true,)" +
      transfer +
      R"(,"role":"write","set_role":"write","expires":null},)"
      R"({"id":"0e0e0e0e0e0e0e0e","name":"","last_sync":null,"error":null,"received":0,"sent":0,)"
      R"("bytes_received":0,"bytes_sent":0,"active":false,"connected":false,)" +
      transfer + R"(,"role":"none","set_role":"read","expires":100}],"owner_id":")" + me +
      R"(","owner_name":"Box","devices":3,"connected":2,"ended":null,"held":null,"my_role":null,)"
      R"("my_expires":null},)"
      R"({"id":"m1","name":"name-m1","folder":"/f/m1","owner":false,"on_demand":false,)"
      R"("explorer":false,"explorer_error":null,"peers":[],"owner_id":"","owner_name":"",)"
      R"("devices":1,"connected":1,"ended":"stopped","held":null,"my_role":"none","my_expires":50}],)"
      R"("pending":[],"invites":[],"join":null,"opening":[],"offered":[],)"
      R"("devices":[{"id":"0d0d0d0d0d0d0d0d","name":"dev-0d0d0d0d0d0d0d0d","trusted":true,)"
      R"("reachable":false,"server":true,"admin":false,"web":"http://10.1.2.3:47111/"}],)"
      R"("repairs":[],"discovery":{"enabled":true,"window_secs_left":null,"nearby":[],)"
      R"("requests":[],"pairing":null},"server":false,"auto_keep":null})";
  EXPECT_EQ(view(), want);
  // 26 seconds after the last good round the device no longer counts as
  // connected; an error makes it so at once.
  env->wall = 1001;
  EXPECT_NE(view().find(R"("connected":false,"transfer")"), std::string::npos);
  env->wall = 1000;
  (*svc)->note("s1", "0d0d0d0d0d0d0d0d", [](PeerView& v) { v.error = "x"; });
  EXPECT_EQ(view().find(R"("connected":true)"), std::string::npos);
}

TEST(ServiceActivity, LogEventAndRead) {
  TempDir dir("svc");
  Store st;
  st.shares.push_back(share("s1", true, {}));
  ASSERT_TRUE(save_store(dir.path(), st).has_value());
  auto svc = SyncService::start_with(dir.path(), "Box", test_options());
  ASSERT_TRUE(svc.has_value());
  (*svc)->log_event("s1",
                    kestrin_sync::activity::Event::at(5, kestrin_sync::activity::Kind::Added, "n"));
  (*svc)->log_event("../x",
                    kestrin_sync::activity::Event::at(5, kestrin_sync::activity::Kind::Added, "n"));
  (*svc)->log_event("a.b",
                    kestrin_sync::activity::Event::at(5, kestrin_sync::activity::Kind::Added, "n"));
  auto events = (*svc)->activity("s1");
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].d, "n");
  EXPECT_EQ((*svc)->activity("s9").error().message(), "no such shared folder");
  EXPECT_FALSE(fs::exists(dir / "x"));
  EXPECT_FALSE(fs::exists(dir / "shares" / "a.b"));
}

}  // namespace
