// One device of the discovery test, run inside a network namespace of its
// own. It talks over its standard streams, one line at a time:
//
//   lan_peer announce INSTANCE HOST_LABEL PORT ADDRESS... -- KEY=VALUE...
//     prints "refused {text}" for the same record with a public address
//     only, then "announced {full name}" (or "error {text}"); a line
//     "withdraw" on standard input withdraws it and prints "withdrawn", and
//     a line "replace KEY=VALUE..." withdraws it and at once announces it
//     again under the same names with these properties, printing
//     "announced {full name}" again.
//   lan_peer browse
//     prints "found {name} {addr:port,...} {kind} {key=value|...}" and
//     "lost {name}" for every report of the browse thread.
//
// Either ends when its standard input ends, or after 60 s, closing its
// responder and printing "closed {milliseconds that took}" before it exits.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "sync/discover/discover.h"

namespace discover = kestrin_sync::discover;

namespace {

std::mutex out_mu;

void say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string describe(const discover::SeenKind& k) {
  if (const auto* p = std::get_if<discover::Presence>(&k)) return "presence:" + p->t;
  if (const auto* o = std::get_if<discover::PairOffer>(&k)) {
    return "pair:" + o->n + ":" + o->name + (o->server ? ":server" : ":client");
  }
  return "nothing";
}

void report(discover::Browse b) {
  if (auto* lost = std::get_if<discover::Lost>(&b)) {
    say("lost " + lost->name);
    return;
  }
  auto& found = std::get<discover::Found>(b);
  std::string addrs, txt;
  for (const auto& a : found.addrs) {
    addrs += (addrs.empty() ? "" : ",") + a.ip.to_string() + ":" + std::to_string(a.port);
  }
  for (const auto& [k, v] : found.seen.pairs) txt += (txt.empty() ? "" : "|") + k + "=" + v;
  say("found " + found.name + " " + addrs + " " + describe(found.seen.kind()) + " " + txt);
}

// The next line of standard input; none at its end or when 60 s have passed
// since the start.
std::optional<std::string> next_line(std::chrono::steady_clock::time_point deadline) {
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    ssize_t n = read(0, &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return 64;

  auto started = discover::Mdns::start(&report);
  if (!started) {
    say("error " + started.error().text);
    return 1;
  }
  std::shared_ptr<discover::Announcer> announcer = *started;

  if (args[0] == "announce") {
    if (args.size() < 5) return 64;
    discover::Announcement a;
    a.instance = args[1];
    a.host_label = args[2];
    a.port = static_cast<std::uint16_t>(std::stoul(args[3]));
    std::size_t i = 4;
    for (; i < args.size() && args[i] != "--"; ++i) {
      auto ip = discover::IpAddress::parse(args[i]);
      if (!ip) return 64;
      a.addresses.push_back(*ip);
    }
    for (++i; i < args.size(); ++i) {
      auto eq = args[i].find('=');
      a.txt.emplace_back(args[i].substr(0, eq), args[i].substr(eq + 1));
    }

    discover::Announcement public_only = a;
    public_only.addresses = {*discover::IpAddress::parse("8.8.8.8")};
    auto refused = announcer->announce(public_only);
    say(refused ? "published " + *refused : "refused " + refused.error().text);

    auto name = announcer->announce(a);
    if (!name) {
      say("error " + name.error().text);
      return 1;
    }
    say("announced " + *name);
    while (auto line = next_line(deadline)) {
      if (*line == "withdraw") {
        announcer->withdraw(*name);
        say("withdrawn");
      } else if (line->rfind("replace ", 0) == 0) {
        announcer->withdraw(*name);
        a.txt.clear();
        std::istringstream words(line->substr(8));
        for (std::string w; words >> w;) {
          auto eq = w.find('=');
          a.txt.emplace_back(w.substr(0, eq), w.substr(eq + 1));
        }
        name = announcer->announce(a);
        say(name ? "announced " + *name : "error " + name.error().text);
        if (!name) return 1;
      }
    }
  } else if (args[0] == "browse") {
    while (next_line(deadline)) {
    }
  } else {
    return 64;
  }
  const auto closing = std::chrono::steady_clock::now();
  announcer.reset();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - closing);
  say("closed " + std::to_string(took.count()));
  return 0;
}
