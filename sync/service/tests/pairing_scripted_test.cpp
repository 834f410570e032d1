// A pairing session scripted by the test against a real service on loopback:
// what the service checks, bounds and trims in the other device's hello.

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
#include "sync/service/tests/pairing_fixture.h"
#include "testing/temp_dir.h"

namespace {

using namespace kestrin_sync::service;
using namespace kestrin_sync::service::pairing_fixture;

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

  // A hello longer than a device not known yet may send first is refused
  // before it is read whole.
  {
    ScriptedPeer big;
    ASSERT_TRUE(big.dial(s, d->announcer->pair_label()));
    msg::PairHello hello;
    hello.name = std::string(kStrangerMessage, 'n');
    hello.v = 8;
    (void)send(*big.channel, Msg(hello));
    ASSERT_TRUE(wait_state(s, "failed"));
    EXPECT_EQ(pairing_field(s, "why"), "message too long");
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
