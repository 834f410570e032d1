// The sync service's dispatch of trusted sessions, its traffic ledgers and
// its status and activity views.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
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
#include "sync/service/tests/service_fixture.h"
#include "testing/temp_dir.h"

namespace {

using namespace kestrin_sync::service;
namespace nt = kestrin_sync::net::testing;
using namespace kestrin_sync::service::service_fixture;

// ---- dispatch ----------------------------------------------------------------------

TEST(ServiceDispatch, PrecedenceTable) {
  // One key pair serves the whole table, because the id derived from it has to match the share's
  // peer list and access entry in every row.
  const auto dialler = nt::keypair();
  const std::string remote_id = device_id(dialler.public_key);
  // Each row is one situation: end and held are handed to the spy as its reasons, role goes into
  // the stored share and version into the service's options. A row with no role gets no access
  // entry at all, which is not the same as Role::None: without an entry the device is let through,
  // with Role::None it is turned away.
  struct Case {
    const char* what;
    msg::Hello hello;
    std::optional<std::string> end;
    std::optional<std::string> held;
    std::optional<Role> role;
    std::uint32_t version;
    Route want;
    // An empty text here demands that no operation was called, so a refusal that also ran a
    // handler fails the row.
    std::string call;   // the spy's note, empty for an answer sent by serve
    std::string reply;  // the tag of the message sent, if any
  };
  // Every hello names s1, the one share each case stores, so a row has to spell out only the
  // fields that compete for the route.
  auto hello = [](auto&& set) {
    msg::Hello h;
    h.share = "s1";
    set(h);
    return h;
  };
  // Most rows set two rival conditions and expect the stronger. The last checks form no single
  // ranking: an ended share beats missing access, missing access beats bench, and bench beats an
  // ended share when access is there. The first row sets leave to false and still expects Leave,
  // so giving the field counts and not its value. At version 7 a hello with both bench and fetch
  // falls through to fetch, while at version 8 it gets bench.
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
    // A new folder, store and spy for each row keep one row's access entry or noted call from
    // leaking into the next.
    TempDir dir("svc");
    Store st;
    Share s = share("s1", true, {remote_id});
    // The entry is keyed by the id made from the dialler's key and has no expiry, so only the role
    // can decide and the test clock plays no part.
    if (c.role) s.access[remote_id] = Access{*c.role, std::nullopt};
    st.shares.push_back(s);
    // The store must be on disk before start_with, which reads it from the folder.
    ASSERT_TRUE(save_store(dir.path(), st).has_value());
    auto ops = std::make_shared<SpyOps>();
    // Both reasons are set before the service starts, since SpyOps hands them out without taking
    // its lock.
    ops->end = c.end;
    ops->held = c.held;
    Options o = test_options();
    o.version = c.version;
    auto svc = SyncService::start_with(dir.path(), "Box", o, {std::make_shared<TestEnv>(), ops});
    ASSERT_TRUE(svc.has_value());
    // The pair gives two joined ends without going through the listener. The dialler's end uses
    // the key the share knows, dispatch gets the acceptor's end, and whatever dispatch sends can
    // be read at the dialler's.
    auto ends = nt::link_pair(dialler, nt::keypair(), 2, kestrin::base::as_bytes("session"),
                              nullptr, nullptr);
    ASSERT_TRUE(ends.dialler && ends.acceptor);
    Route got{};
    // Success is required even in the rows that end in a refusal: telling the other device "held"
    // or "ended" is a normal answer and not an error of dispatch.
    ASSERT_TRUE((*svc)->dispatch(*ends.acceptor, c.hello, &got).has_value()) << c.what;
    EXPECT_EQ(got, c.want) << c.what;
    // The whole list is compared, so a second handler run after the right one fails the row as
    // well.
    EXPECT_EQ(ops->calls,
              c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call})
        << c.what;
    // The spy's handlers send nothing, so only the rows answered by dispatch itself have a message
    // to receive.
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
  // The access runs out at second 1000 of the wall clock, and the two checks on s1 below stand on
  // either side of that moment.
  s.access[id] = Access{Role::Write, 1000};
  st.shares.push_back(s);
  // This device is not the owner of s2, so the Role::None entry stored there must have no effect:
  // the access table counts only in shares this device owns.
  Share not_owned = share("s2", false, {id});
  not_owned.access[id] = Access{Role::None, std::nullopt};
  st.shares.push_back(not_owned);
  ASSERT_TRUE(save_store(dir.path(), st).has_value());
  auto env = std::make_shared<TestEnv>();
  // One second before the expiry the access still holds.
  env->wall = 999;
  auto svc = SyncService::start_with(dir.path(), "Box", test_options(), {env, nullptr});
  ASSERT_TRUE(svc.has_value());
  EXPECT_EQ((*svc)->access_reason("s1", k.public_key), std::nullopt);
  // The expiry second itself is already too late: at 1000 an access that ends at 1000 is reported
  // as expired.
  env->wall = 1000;
  EXPECT_EQ((*svc)->access_reason("s1", k.public_key), "expired");
  EXPECT_EQ((*svc)->access_reason("s2", k.public_key), std::nullopt);
  // A key with no entry yields no reason. The function reports only limits that were set, so a
  // missing reason does not prove that the device belongs to the share.
  EXPECT_EQ((*svc)->access_reason("s1", nt::keypair().public_key), std::nullopt);
}

// A trusted session through the real listener reaches the round; anything
// that is not yet built answers "unsupported" and closes the connection.
TEST(ServiceDispatch, ServesATrustedSessionThroughTheListener) {
  TempDir dir("svc");
  Store st;
  // A trusted peer in the store is one of the things that make the service open its listener; with
  // an empty store there would be no port to dial.
  st.peers.push_back(peer("0c0c0c0c0c0c0c0c", true));
  ASSERT_TRUE(save_store(dir.path(), st).has_value());
  auto ops = std::make_shared<SpyOps>();
  auto svc = SyncService::start_with(dir.path(), "Box", test_options(),
                                     {std::make_shared<TestEnv>(), ops});
  ASSERT_TRUE(svc.has_value());
  ASSERT_TRUE((*svc)->listening());
  // The test options ask for port 0, so the system picks a free port and the real number is known
  // only after the bind.
  const auto addr = net::SocketAddr::v4({127, 0, 0, 1}, (*svc)->bound_port());
  const auto me = nt::keypair();
  auto stream = net::dial({&addr, 1});
  ASSERT_TRUE(stream.has_value());
  // The channel is set up with the same number and the same "session" bytes as the link pairs in
  // the table test above.
  auto ch = net::connect(std::move(*stream), me.private_key, 2, kestrin::base::as_bytes("session"),
                         nullptr);
  ASSERT_TRUE(ch.has_value());
  msg::Hello h;
  // No share s9 is stored. The hello sets none of the special fields, so it should fall through to
  // the round.
  h.share = "s9";
  h.v = 8;
  ASSERT_TRUE(send(*ch, Msg(h)).has_value());
  // The session is served on another thread, so the test polls, and it takes the spy's lock
  // because that thread appends to the list.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(ops->mu);
    return ops->calls == std::vector<std::string>{"round"};
  }));
  // The round was reached although this lookup fails, so dispatch does not itself turn away an
  // unknown share id.
  EXPECT_EQ((*svc)->share_by_id("s9").error().message(), "no such shared folder");
}

// Share ids as this system makes them: 16 lower-case hex digits.
constexpr const char* kS1 = "5151515151515151";
// Calls that write into a share's state folder ignore ids of any other shape, so the tests that
// look at those files need ids like these and not the short "s1".
constexpr const char* kS2 = "5252525252525252";

// ---- traffic and views -----------------------------------------------------------------

TEST(ServiceTraffic, SavesAtMostOnceAMinuteAndOnShutdown) {
  TempDir dir("svc");
  Store st;
  st.shares.push_back(share(kS1, true, {}));
  ASSERT_TRUE(save_store(dir.path(), st).has_value());
  auto env = std::make_shared<TestEnv>();
  auto svc = SyncService::start_with(dir.path(), "Box", test_options(), {env, nullptr});
  ASSERT_TRUE(svc.has_value());
  const fs::path file = dir / "shares" / kS1 / "traffic.json";
  kestrin_sync::traffic::Counts c;
  // One round per call makes the saved total equal to the number of calls that counted.
  c.rounds = 1;
  (*svc)->record_traffic(kS1, "d1", "Desk", c);
  EXPECT_FALSE(fs::exists(file));  // the load counts as a save
  // 59 seconds in nanoseconds on the monotonic clock. The wall clock stays put throughout, so all
  // counts land in the same hour.
  env->mono += 59'000'000'000;
  (*svc)->record_traffic(kS1, "d1", "Desk", c);
  EXPECT_FALSE(fs::exists(file));
  // One more second makes exactly 60 since the load, and that is enough: the limit is inclusive
  // and this third call writes the file.
  env->mono += 1'000'000'000;
  (*svc)->record_traffic(kS1, "d1", "Desk", c);
  ASSERT_TRUE(fs::exists(file));
  // The three calls share device and hour and so merge into one entry with 1 + 1 + 1 = 3 rounds;
  // the two that wrote nothing were held in memory and not lost.
  EXPECT_EQ(kestrin_sync::traffic::Ledger::load(dir / "shares" / kS1).hours[0].c.rounds, 3u);
  (*svc)->record_traffic(kS1, "d1", "Desk", c);
  (*svc)->record_traffic("bad/id", "d1", "Desk", c);
  (*svc)->record_traffic(kS1, "d1", "Desk", kestrin_sync::traffic::Counts{});
  // The offers thread runs for ever; shutting the service down still writes
  // what it counted.
  (*svc)->shutdown();
  // Three saved rounds plus the one recorded after the save. The call with the malformed id and
  // the one with empty counts add nothing.
  EXPECT_EQ(kestrin_sync::traffic::Ledger::load(dir / "shares" / kS1).hours[0].c.rounds, 4u);
  // Used as a path, "bad/id" would have created a folder named bad under shares.
  EXPECT_FALSE(fs::exists(dir / "shares" / "bad"));
}

TEST(ServiceTraffic, ReportStepsAndSums) {
  TempDir dir("svc");
  Store st;
  // Only d1 is a paired device. d2 appears in the ledger alone, as a device that was removed later
  // would.
  st.peers.push_back(peer("d1", true));
  st.shares.push_back(share(kS1, true, {"d1"}));
  st.shares.push_back(share(kS2, true, {}));
  ASSERT_TRUE(save_store(dir.path(), st).has_value());
  kestrin_sync::traffic::Ledger l;
  kestrin_sync::traffic::Counts c;
  c.rx = 5;
  c.tx = 7;
  const std::uint64_t now = 1'700'000'000;
  // The remainder of now by 86400 is 80000, so today began at 1699920000, yesterday at 1699833600,
  // and ten is 1699869600. It falls on a full hour, as the start of a ledger entry has to.
  const std::uint64_t ten = now - now % 86400 - 86400 + 10 * 3600;  // 10:00 yesterday
  l.hours.push_back({ten, "d1", c});
  l.hours.push_back({ten, "d2", c});
  l.names["d2"] = "Old";
  // The ledger is written for kS2 only and before the start, so the service finds it as traffic
  // from an earlier run; kS1 has none.
  ASSERT_TRUE(l.save(dir / "shares" / kS2).has_value());
  auto env = std::make_shared<TestEnv>();
  env->wall = now;
  auto svc = SyncService::start_with(dir.path(), "Box", test_options(), {env, nullptr});
  ASSERT_TRUE(svc.has_value());

  // The step is an hour for spans up to exactly 604800 seconds, seven days, and a day from one
  // second more. The last two rows test the cut: a since of ten + 3599 still lies in the entry's
  // hour and keeps both devices, while ten + 3600 is the next hour and keeps none.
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
  // A paired device is shown under its name in the store; for d2, which is not in it, the name
  // kept in the ledger is used.
  EXPECT_EQ(*devices[0].find("name")->as_string(), "dev-d1");
  EXPECT_EQ(*devices[1].find("name")->as_string(), "Old");
  // The two devices' 5 bytes each add up to 10 for this device.
  EXPECT_EQ(*v.find("me")->find("rx")->as_u64(), 10u);
  // With a step of a day, t is moved back from 10:00 to midnight, 1699833600. The two devices keep
  // separate rows even though they share that time.
  EXPECT_EQ(to_string(*v.find("series")),
            R"([{"t":)" + std::to_string(ten - ten % 86400) + R"(,"d":"d1","rx":5,"tx":7},{"t":)" +
                std::to_string(ten - ten % 86400) + R"(,"d":"d2","rx":5,"tx":7}])");
  // kS1 is listed although it has no traffic, with an empty list of devices.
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
  // This peer is not in the store, so its name comes out empty. Its access ended at 100 and the
  // clock says 1000, so role reads "none" while set_role still shows the "read" that was given.
  own.access["0e0e0e0e0e0e0e0e"] = Access{Role::Read, 100};
  st.shares.push_back(own);
  Share joined = share("m1", false, {});
  joined.my_access = Access{Role::Write, 50};
  joined.ended = "stopped";
  st.shares.push_back(joined);
  ASSERT_TRUE(save_store(dir.path(), st).has_value());
  auto env = std::make_shared<TestEnv>();
  env->wall = 1000;
  // The background pass would ask the device at its addresses, find nothing
  // there and show it cut off: this view is of the state before any link.
  struct NoPolls : Operations {
    void refresh_offers(SyncService&) override {}
  };
  auto svc = SyncService::start_with(dir.path(), "Box", test_options(),
                                     {env, std::make_shared<NoPolls>()});
  ASSERT_TRUE(svc.has_value());
  (*svc)->note("s1", "0d0d0d0d0d0d0d0d", [](PeerView& v) { v.last_sync = 975; });
  // The id comes from a key made at the start and differs from run to run, so it is spliced into
  // the expected text.
  const std::string me = (*svc)->device_id();
  auto view = [&] { return to_string((*svc)->status()); };
  const std::string transfer =
      R"("transfer":{"whole":0,"by_blocks":0,"blocks_reused":0,"blocks_received":0,"wire":0,"manifest":0})";
  // The match is exact, order of keys included. For s1, devices is 3, this device and its two
  // peers, and connected is 2, this device and the one whose last sync at 975 is 25 seconds old.
  // The port shown is the 0 that was asked for, not the one bound.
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
      R"("requests":[],"pairing":null,"error":null},"server":false,"auto_keep":null})";
  EXPECT_EQ(view(), want);
  // 26 seconds after the last good round the device no longer counts as
  // connected; an error makes it so at once.
  env->wall = 1001;
  EXPECT_NE(view().find(R"("connected":false,"transfer")"), std::string::npos);
  // The clock goes back to where the device counted as connected, so only the error can be what
  // changes the answer.
  env->wall = 1000;
  (*svc)->note("s1", "0d0d0d0d0d0d0d0d", [](PeerView& v) { v.error = "x"; });
  // The share's own count is written as a number, so this text could only come from a peer.
  EXPECT_EQ(view().find(R"("connected":true)"), std::string::npos);
}

TEST(ServiceActivity, LogEventAndRead) {
  TempDir dir("svc");
  Store st;
  st.shares.push_back(share(kS1, true, {}));
  // A share whose id is not one this system makes (a damaged or imported
  // pairing list) names no folder, inside the data folder or out of it.
  st.shares.push_back(share("../out", true, {}));
  ASSERT_TRUE(save_store(dir.path(), st).has_value());
  // From the shares folder, "../out" leads here. A real log is placed in it so that a read which
  // followed the id would succeed and be noticed.
  fs::create_directories(dir / "out");
  ASSERT_TRUE(kestrin_sync::activity::append(
                  dir / "out",
                  {kestrin_sync::activity::Event::at(5, kestrin_sync::activity::Kind::Added, "o")})
                  .has_value());
  auto svc = SyncService::start_with(dir.path(), "Box", test_options());
  ASSERT_TRUE(svc.has_value());
  (*svc)->log_event(kS1,
                    kestrin_sync::activity::Event::at(5, kestrin_sync::activity::Kind::Added, "n"));
  (*svc)->log_event("../x",
                    kestrin_sync::activity::Event::at(5, kestrin_sync::activity::Kind::Added, "n"));
  (*svc)->log_event("a.b",
                    kestrin_sync::activity::Event::at(5, kestrin_sync::activity::Kind::Added, "n"));
  (*svc)->log_event("s1",
                    kestrin_sync::activity::Event::at(5, kestrin_sync::activity::Kind::Added, "n"));
  auto events = (*svc)->activity(kS1);
  ASSERT_TRUE(events.has_value());
  // Of the four events logged only the one for kS1 is found here; the other three ids are refused
  // without an error.
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].d, "n");
  EXPECT_EQ((*svc)->activity("s9").error().message(), "no such shared folder");
  EXPECT_FALSE(fs::exists(dir / "x"));
  EXPECT_FALSE(fs::exists(dir / "shares" / "a.b"));
  // "s1" has no harmful characters but is not 16 hex digits, and that alone keeps a folder from
  // being made.
  EXPECT_FALSE(fs::exists(dir / "shares" / "s1"));
  // This share is in the store, so the lookup finds it and the check of its id is what refuses; an
  // id not in the store gets the other message, as above.
  EXPECT_EQ((*svc)->activity("../out").error().message(), "bad share id");
}

// Membership events come from connection and request threads while a round
// of the same folder writes its own events: every one of them is kept.
TEST(ServiceActivity, EventsAppendedAtOnceWithARoundAreAllKept) {
  namespace activity = kestrin_sync::activity;
  TempDir dir("svc");
  Store st;
  st.shares.push_back(share(kS1, true, {}));
  ASSERT_TRUE(save_store(dir.path(), st).has_value());
  auto svc = SyncService::start_with(dir.path(), "Box", test_options());
  ASSERT_TRUE(svc.has_value());
  auto state = (*svc)->share_state(kS1);
  ASSERT_TRUE(state);

  constexpr int kWriters = 4;
  constexpr int kEach = 12;  // 2 x 4 x 12 stays within the log's 200 events
  std::vector<std::thread> threads;
  // Each turn starts one thread of each kind, eight in all. The number w is copied because the
  // loop changes it while the threads run; everything else outlives them through the joins below.
  for (int w = 0; w < kWriters; ++w) {
    // A round appends holding the folder's lock.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        // The lock is taken anew for each event, so the log_event threads get their turns in
        // between and the two kinds of writer really mix.
        std::lock_guard held(*(*svc)->folder_lock(kS1));
        (void)activity::append(
            *state, {activity::Event::at(1, activity::Kind::Received,
                                         "round " + std::to_string(w) + "." + std::to_string(i))});
      }
    });
    // These threads take no lock themselves, so log_event has to keep its own write apart from the
    // rounds' writes.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        (*svc)->log_event(
            kS1, activity::Event::at(1, activity::Kind::Added,
                                     "device " + std::to_string(w) + "." + std::to_string(i)));
      }
    });
  }
  // All writers must be done before the log is read, or the count would be of a log still growing.
  for (auto& t : threads) t.join();
  auto events = (*svc)->activity(kS1);
  ASSERT_TRUE(events.has_value());
  // 2 x 4 x 12 = 96. The results of append were dropped above, so a failed write shows up here as
  // a missing event.
  EXPECT_EQ(events->size(), std::size_t{2 * kWriters * kEach});
  std::size_t added = 0;
  for (const auto& e : *events) added += e.k == activity::Kind::Added ? 1 : 0;
  // 48 of the 96 came through log_event, so the other 48 are the rounds' and neither side wrote
  // over the other.
  EXPECT_EQ(added, std::size_t{kWriters * kEach});
}

}  // namespace
