// The places of connections whose device is not known yet: which new
// connection takes whose place once all are taken.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "sync/service/strangers.h"

namespace {

using kestrin::base::UniqueFd;
using kestrin_sync::net::SocketAddr;
using kestrin_sync::service::Strangers;
using namespace std::chrono_literals;

// One accepted connection: the listener's end of a socket pair, and the far
// end, which sees the end of the stream once the listener's end is shut down.
struct Link {
  UniqueFd near;
  UniqueFd far;
  std::optional<Strangers::Place> place;

  bool shut() const {
    pollfd p{far.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c = 0;
    return ::recv(far.get(), &c, 1, MSG_DONTWAIT) == 0;
  }
};

Link link() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return Link{UniqueFd(fds[0]), UniqueFd(fds[1]), std::nullopt};
}

SocketAddr from(char who) {
  return SocketAddr::v4({192, 168, 1, static_cast<std::uint8_t>(who)}, 40000);
}

// Each step is one new connection of four places at most: from which
// address ('A'..'Z'; 'P' and 'Q' are where paired devices were seen),
// whether it gets a place, and which earlier connection (by its step) is
// pushed out for it, if any. Earlier places are kept unless `leave` names
// the step whose place is given back first.
struct Step {
  char who;
  bool admitted;
  int pushed = -1;
  int leave = -1;
};

struct Case {
  const char* what;
  std::vector<Step> steps;
};

TEST(Strangers, WhoseConnectionMakesRoom) {
  const std::vector<Case> cases = {
      {"one address filling every place only turns its own new ones away",
       {{'A', true}, {'A', true}, {'A', true}, {'A', true}, {'A', false}, {'A', false}}},
      {"another address gets in at the cost of the oldest of the one holding most",
       {{'A', true},
        {'A', true},
        {'A', true},
        {'A', true},
        {'B', true, 0},
        {'A', false},
        {'B', true, 1},
        {'B', false}}},
      {"of addresses holding as many, the one with the oldest connection gives way",
       {{'A', true},
        {'B', true},
        {'B', true},
        {'A', true},
        {'C', true, 0},
        {'A', true, 1},
        {'A', false},
        {'C', true, 3}}},
      {"a place given back is taken without pushing anyone out",
       {{'A', true}, {'A', true}, {'A', true}, {'A', true}, {'A', true, -1, 2}}},
      {"a paired device's address takes strangers' places, never the other way",
       {{'P', true},
        {'A', true},
        {'A', true},
        {'A', true},
        {'Q', true, 1},
        {'P', true, 2},
        {'A', false},
        {'B', true, 3},
        {'P', true, 7},
        {'B', false}}},
      {"places of paired devices' addresses alone go by the same rule among them",
       {{'P', true}, {'P', true}, {'Q', true}, {'P', true}, {'Q', true, 0}, {'P', false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Strangers strangers(4, 50ms);
    std::vector<Link> links;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      if (s.leave >= 0) links[static_cast<std::size_t>(s.leave)].place.reset();
      std::vector<bool> before;
      for (const auto& l : links) before.push_back(l.shut());
      Link l = link();
      l.place = strangers.enter(from(s.who), l.near.get(), s.who == 'P' || s.who == 'Q');
      EXPECT_EQ(l.place.has_value(), s.admitted);
      for (std::size_t j = 0; j < links.size(); ++j) {
        const bool now = before[j] || links[j].shut();
        EXPECT_EQ(now && !before[j], static_cast<int>(j) == s.pushed) << "connection " << j;
        // Once out, it keeps its place until its thread gives it back.
        if (now && !before[j]) links[j].place.reset();
      }
      EXPECT_FALSE(l.shut());
      links.push_back(std::move(l));
      EXPECT_LE(strangers.waiting(), 4u);
    }
  }
}

// Connections pushed out hold their places until their threads give them
// back; while as many as the bound have not, a new one is turned away
// after a short wait instead of piling up more threads.
TEST(Strangers, PushedOutConnectionsBoundNewOnesUntilTheyEnd) {
  Strangers strangers(2, 50ms);
  std::vector<Link> links;
  for (char who : {'A', 'A', 'B', 'C'}) {
    Link l = link();
    l.place = strangers.enter(from(who), l.near.get(), false);
    ASSERT_TRUE(l.place.has_value()) << who;
    links.push_back(std::move(l));
  }
  ASSERT_TRUE(links[0].shut());
  ASSERT_TRUE(links[1].shut());
  Link late = link();
  EXPECT_FALSE(strangers.enter(from('D'), late.near.get(), false).has_value());
  EXPECT_FALSE(links[2].shut());
  links[0].place.reset();
  EXPECT_TRUE(strangers.enter(from('D'), late.near.get(), false).has_value());
  EXPECT_TRUE(links[2].shut());
}

// A place outlives the places' owner and is given back all the same.
TEST(Strangers, APlaceOutlivesItsBook) {
  Link l = link();
  {
    Strangers strangers(1, 50ms);
    l.place = strangers.enter(from('A'), l.near.get(), false);
    ASSERT_TRUE(l.place.has_value());
  }
  l.place.reset();
  EXPECT_FALSE(l.shut());
}

}  // namespace
