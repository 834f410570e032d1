// Two devices on a private LAN of their own (two network namespaces, each
// with its own avahi-daemon, made and removed by lan_netns.sh): one announces
// a pairing record through Mdns, the other browses it through Mdns, and
// python-zeroconf, an mDNS implementation of its own, resolves the same
// record with its TXT strings in order. Needs root; skipped where network
// namespaces cannot be made.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sync/discover/discover.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace kestrin_sync::discover {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child process whose standard input and output are pipes to the test.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Child() { finish(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }

  // The first line from now on that `match` accepts, read within `limit`.
  std::optional<std::string> line(const std::function<bool(const std::string&)>& match,
                                  Clock::duration limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      for (auto nl = buf_.find('\n'); nl != std::string::npos; nl = buf_.find('\n')) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        seen_.push_back(l);
        if (match(l)) return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || from_ < 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) {
        close(from_);
        from_ = -1;
        continue;
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  std::optional<std::string> line_starting(const std::string& prefix, Clock::duration limit) {
    return line([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, limit);
  }

  void send(const std::string& line) {
    std::string l = line + "\n";
    if (to_ >= 0 && write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) {
      ADD_FAILURE() << "could not write to a child";
    }
  }

  // Ends its input: a child takes that as its cue to shut down.
  void close_input() {
    if (to_ >= 0) close(to_);
    to_ = -1;
  }

  // Closes its input and waits for it to end, `limit` at most; then asks it
  // to stop (SIGTERM, which the LAN script takes to tear down) and after 5 s
  // more kills it. Its exit code, or -1.
  int finish(Clock::duration limit = 30s) {
    close_input();
    if (pid_ <= 0) return -1;
    int status = 0;
    const auto ended = [&](Clock::duration within) {
      auto deadline = Clock::now() + within;
      pid_t r = 0;
      while ((r = waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
      }
      return r != 0;
    };
    bool exited = ended(limit);
    if (!exited) {
      kill(pid_, SIGTERM);
      if (!ended(5s)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    pid_ = -1;
    if (from_ >= 0) close(from_);
    from_ = -1;
    return exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Every line read so far.
  std::string transcript() const {
    std::string out;
    for (const auto& l : seen_) out += "  " + l + "\n";
    return out;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buf_;
  std::vector<std::string> seen_;
};

std::string read_word(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string w;
  in >> w;
  return w;
}

// A "found" line of the browsing peer: name, addresses (sorted), kind and
// properties.
struct FoundLine {
  std::string name;
  std::vector<std::string> addrs;
  std::string kind;
  std::string txt;
};

std::optional<FoundLine> parse_found(const std::string& line) {
  std::istringstream in(line);
  std::string word, addrs;
  FoundLine f;
  if (!(in >> word >> f.name >> addrs >> f.kind) || word != "found") return std::nullopt;
  in >> f.txt;
  std::istringstream list(addrs);
  for (std::string a; std::getline(list, a, ',');) f.addrs.push_back(a);
  std::sort(f.addrs.begin(), f.addrs.end());
  return f;
}

TEST(DiscoverLan, AnnouncedRecordIsBrowsedHereAndByZeroconf) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  if (std::system("/usr/bin/python3 -c 'import zeroconf' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-zeroconf is missing (scripts/setup.sh installs it)";
  }
  kestrin::testing::TempDir dir("lan");
  Child net({"bash", KESTRIN_LAN_NETNS_SCRIPT, dir.path().string()});
  ASSERT_TRUE(net.started());
  if (!net.line_starting("ready", 60s)) {
    int rc = net.finish();
    if (rc == 2) GTEST_SKIP() << "network namespaces cannot be made here";
    FAIL() << "the two-namespace LAN did not come up (exit " << rc << ")";
  }
  // Runs `argv` in a side's namespaces, entered through its holder process.
  auto enter = [&](const char* holder, std::vector<std::string> argv) {
    std::vector<std::string> full{"nsenter", "--target", read_word(dir.path() / holder),
                                  "--mount", "--net",    "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  };

  auto instance = random_label();
  auto host = random_label();
  ASSERT_TRUE(instance && host);
  const std::string n = "0123456789abcdef";
  const std::string full_name = *instance + "._pelon._tcp.local.";

  Child browser(enter("b/holder.pid", {KESTRIN_LAN_PEER, "browse"}));
  Child announcer(
      enter("a/holder.pid", {KESTRIN_LAN_PEER, "announce", *instance, *host, "47110", "8.8.8.8",
                             "10.213.77.1", "2001:db8::1", "192.168.213.9", "--", "app=ks", "v=5",
                             "mode=pair", "name=Desk", "n=" + n, "k=server"}));
  ASSERT_TRUE(browser.started() && announcer.started());

  // A record with public addresses only is refused; with private ones
  // added it is announced, and only those go out.
  // (The announcing side browses too: its own record shows among its lines.)
  EXPECT_EQ(announcer.line_starting("refused ", 10s), "refused no private address")
      << announcer.transcript();
  ASSERT_EQ(announcer.line_starting("announced ", 10s), "announced " + full_name)
      << announcer.transcript();

  // Both private addresses of the record's host arrive, though the
  // responder resolves a service to one address at first.
  const std::vector<std::string> both{"10.213.77.1:47110", "192.168.213.9:47110"};
  auto found_with = [&](const std::string& kind_prefix) {
    return browser.line(
        [&](const std::string& l) {
          auto f = parse_found(l);
          return f && f->name == full_name && f->addrs == both &&
                 f->kind.rfind(kind_prefix, 0) == 0;
        },
        10s);
  };
  auto found = found_with("pair:");
  ASSERT_TRUE(found) << "browser saw:\n" << browser.transcript();
  EXPECT_EQ(parse_found(*found)->kind, "pair:" + n + ":Desk:server");
  EXPECT_EQ(parse_found(*found)->txt, "app=ks|v=5|mode=pair|name=Desk|n=" + n + "|k=server");

  Child zeroconf(enter("b/holder.pid", {"/usr/bin/python3", KESTRIN_ZEROCONF_BROWSE,
                                        "_pelon._tcp.local.", full_name, "10.213.77.2", "10"}));
  auto seen = zeroconf.line_starting("{", 15s);
  EXPECT_EQ(zeroconf.finish(), 0);
  ASSERT_TRUE(seen) << "zeroconf saw nothing";
  EXPECT_EQ(*seen, R"({"name": ")" + full_name + R"(", "server": ")" + *host +
                       R"(.local.", "port": 47110, "addresses": ["10.213.77.1", "192.168.213.9"], )"
                       R"("txt": ["app=ks", "v=5", "mode=pair", "name=Desk", "n=)" +
                       n + R"(", "k=server"]})");

  // Replaced at once under the same names, as a presence record is when its
  // tag changes: the other side sees the new properties.
  announcer.send("replace app=ks v=5 t=" + n);
  EXPECT_TRUE(announcer.line_starting("announced " + full_name, 10s)) << announcer.transcript();
  auto replaced = found_with("presence:");
  ASSERT_TRUE(replaced) << "browser saw:\n" << browser.transcript();
  EXPECT_EQ(parse_found(*replaced)->kind, "presence:" + n);
  EXPECT_EQ(parse_found(*replaced)->txt, "app=ks|v=5|t=" + n);

  // Withdrawn, the record is lost on the other side.
  announcer.send("withdraw");
  EXPECT_TRUE(announcer.line_starting("withdrawn", 10s)) << announcer.transcript();
  EXPECT_TRUE(browser.line_starting("lost " + full_name, 10s)) << "browser saw:\n"
                                                               << browser.transcript();

  // Announced again, then the announcer shuts down without withdrawing: its
  // record goes with it, and its responder closes promptly, without waiting
  // on the daemon. The announcer times that itself: how long a loaded
  // machine takes to wake it, end the process and reap it is not the
  // responder's doing.
  announcer.send("replace app=ks v=5 t=" + n);
  EXPECT_TRUE(found_with("presence:")) << "browser saw:\n" << browser.transcript();
  announcer.close_input();
  auto closed = announcer.line_starting("closed ", 30s);
  ASSERT_TRUE(closed) << announcer.transcript();
  EXPECT_LT(std::stoll(closed->substr(7)), 5000) << *closed;
  EXPECT_EQ(announcer.finish(), 0);
  EXPECT_TRUE(browser.line_starting("lost " + full_name, 10s)) << "browser saw:\n"
                                                               << browser.transcript();
  EXPECT_EQ(browser.finish(), 0);
  // The LAN's own teardown is bounded by its clock (5 s for its daemons to
  // stop); a loaded machine is given plenty beyond that.
  EXPECT_EQ(net.finish(60s), 0);
}

}  // namespace
}  // namespace kestrin_sync::discover
