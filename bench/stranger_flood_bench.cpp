// A paired member's edits reaching the owner while a host nobody paired
// floods the owner's sync port with silent connections, reopening each as
// soon as it is closed: three real `kestrin-cli watch` processes in network
// namespaces of their own (the end-to-end tests' set-up), side a owning a
// folder that side b holds, side c the stranger (cli/tests/stranger_peer.py
// "silent"). Run by hand, as root:
//
//   build/bench/stranger_flood_bench [edits per case] [links] [minutes]
//
// For no flood, a flood from one address and one from four addresses, it
// prints the median and the longest time from an edit on b to a's copy
// (each edit made a random 0 to 5 s after the previous one arrived, so that
// it falls anywhere in b's round cycle), and a's watch's memory meanwhile:
// the largest VmRSS seen, VmHWM after the case, and the most threads.
// The default 6 edits per case take some 3 minutes. With `minutes`, the
// flood from four addresses goes on that long, edits made throughout, and
// a's VmRSS and threads are printed for each minute of it: whether the
// watch's memory levels off under a long flood.
// The set-up takes everything down once it has had no command for 300 s
// (cli/tests/two_devices.sh); the stranger's own watch takes no part in the
// flood, so it is stopped, and stopping it again now and then keeps the
// set-up up.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/mixed_tree.h"
#include "cli/tests/two_devices.h"

namespace {

using kestrin_bench::content_of;
using kestrin_bench::write_aged;
using kestrin_cli::testing::Device;
using kestrin_cli::testing::InNamespace;
using kestrin_cli::testing::TwoDevices;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int fail(const std::string& why) {
  std::fprintf(stderr, "stranger_flood_bench: %s\n", why.c_str());
  return 1;
}

// A "Name:   123 kB" line of /proc/<pid>/status, in KiB; 0 when missing.
std::uint64_t status_kib(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(in, l);) {
    if (l.rfind(name + ":", 0) == 0) return std::strtoull(l.c_str() + name.size() + 1, nullptr, 10);
  }
  return 0;
}

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  const int edits = argc > 1 ? std::atoi(argv[1]) : 6;
  const int links = argc > 2 ? std::atoi(argv[2]) : 40;
  const int minutes = argc > 3 ? std::atoi(argv[3]) : 0;
  // The stranger gives up by itself some time after the case should end.
  const int flood_s = std::max(3600, minutes * 60 + 600);
  std::string why;
  bool skipped = false;
  auto devices = TwoDevices::make(why, skipped, false, false, /*three=*/true);
  if (!devices) return fail(why);
  Device& a = devices->a();
  Device& b = devices->b();
  Device& c = devices->c();
  if (auto no = devices->start_sync({&a, &b})) return fail("no sync service: " + *no);
  const fs::path owner = a.dir / "Shared", member = b.dir / "Shared";
  fs::create_directories(owner);
  fs::create_directories(member);
  if (!devices->stop(a) || !devices->stop(b) || !devices->trust_each_other(false) ||
      !devices->share(a, owner, b, member, "0123456789abcdef") || !devices->start(a) ||
      !devices->start(b) || !devices->stop(c)) {
    return fail("cannot set the share up");
  }
  const std::vector<std::string> extra = {"10.213.79.11", "10.213.79.12", "10.213.79.13",
                                          "10.213.79.14"};
  std::string add = "dev=$(ip -o -4 addr show | awk '/ " + c.addr +
                    "\\// {split($2, d, \"@\"); print d[1]}'); [ -n \"$dev\" ] || exit 1";
  for (const auto& x : extra) add += "; ip addr add " + x + "/24 dev \"$dev\" || exit 1";
  if (devices->in(c, {"/bin/sh", "-c", add}).code != 0) return fail("cannot add c's addresses");

  struct Case {
    const char* what;
    std::vector<std::string> sources;
  };
  const Case cases[] = {
      {"no flood", {}}, {"flood from 1 address", {c.addr}}, {"flood from 4 addresses", extra}};
  std::mt19937 pause_rng(7);
  int n = 0;
  auto last_command = Clock::now();
  for (const Case& k : cases) {
    const std::string tag = std::to_string(++n);
    const bool long_case = minutes > 0 && &k == &cases[2];
    const auto step = long_case ? std::chrono::seconds(60) : std::chrono::seconds(20);
    const fs::path ready = c.dir / ("ready-" + tag), stop = c.dir / ("stop-" + tag);
    std::thread flooder;
    InNamespace flooded;
    if (!k.sources.empty()) {
      std::vector<std::string> cmd{"/usr/bin/python3",
                                   KESTRIN_STRANGER_PEER,
                                   "silent",
                                   a.addr,
                                   std::to_string(a.port),
                                   std::to_string(links),
                                   std::to_string(flood_s),
                                   ready.string(),
                                   stop.string()};
      cmd.insert(cmd.end(), k.sources.begin(), k.sources.end());
      flooder = std::thread(
          [&, cmd] { flooded = devices->in(c, cmd, std::chrono::seconds(flood_s + 100)); });
      const auto until = Clock::now() + std::chrono::seconds(60);
      while (!fs::exists(ready) && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (!fs::exists(ready)) {
        std::ofstream(stop).put('\n');
        flooder.join();
        return fail("the flood did not start");
      }
    }
    // a's memory, sampled while the edits go.
    std::atomic<bool> sampling{true};
    std::uint64_t rss = 0, threads = 0;
    // VmRSS (KiB) and threads every `step`.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> timeline;
    const pid_t pid = a.pid();
    const auto t0 = Clock::now();
    std::thread sampler([&] {
      while (sampling) {
        const std::uint64_t now = status_kib(pid, "VmRSS");
        const std::uint64_t now_threads = status_kib(pid, "Threads");
        rss = std::max(rss, now);
        threads = std::max(threads, now_threads);
        if (Clock::now() - t0 >= step * timeline.size()) timeline.emplace_back(now, now_threads);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
    const std::string at_start = load();
    std::vector<double> lags;
    int made = 0;
    bool went_down = false;
    for (int i = 0; i < edits || (long_case && Clock::now() - t0 < std::chrono::minutes(minutes));
         ++i) {
      if (Clock::now() - last_command > std::chrono::seconds(60)) {
        if (!devices->stop(c)) {
          went_down = true;
          break;
        }
        last_command = Clock::now();
      }
      ++made;
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_rng() % 5000));
      const std::string text = "edit " + tag + "." + std::to_string(i);
      const auto t = Clock::now();
      write_aged(member / "note.txt", text, 0);
      while (content_of(owner / "note.txt") != text &&
             Clock::now() - t < std::chrono::seconds(180)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (content_of(owner / "note.txt") != text) continue;
      lags.push_back(std::chrono::duration<double>(Clock::now() - t).count());
    }
    sampling = false;
    sampler.join();
    const std::uint64_t hwm = status_kib(pid, "VmHWM");
    std::size_t opened = 0;
    if (flooder.joinable()) {
      std::ofstream(stop).put('\n');
      flooder.join();
      (void)std::sscanf(flooded.out.c_str(), "opened %zu", &opened);
    }
    if (went_down) return fail("the set-up went down");
    std::sort(lags.begin(), lags.end());
    std::printf("%s (%d links, load %s):\n", k.what, k.sources.empty() ? 0 : links,
                at_start.c_str());
    if (lags.empty()) {
      std::printf("  no edit arrived within 180 s (%d edits)\n", made);
    } else {
      std::printf("  edit b -> a: median %.2f s, longest %.2f s, %zu of %d arrived\n",
                  lags[lags.size() / 2], lags.back(), lags.size(), made);
    }
    std::printf("  watch a: VmRSS max %.1f MB, VmHWM %.1f MB, threads max %llu\n",
                static_cast<double>(rss) / 1024.0, static_cast<double>(hwm) / 1024.0,
                static_cast<unsigned long long>(threads));
    std::printf("  watch a: VmRSS every %lld s (MB):", static_cast<long long>(step.count()));
    for (const auto& [kib, _] : timeline) std::printf(" %.1f", static_cast<double>(kib) / 1024.0);
    std::printf("\n  watch a: threads every %lld s:", static_cast<long long>(step.count()));
    for (const auto& [_, t] : timeline) std::printf(" %llu", static_cast<unsigned long long>(t));
    std::printf("\n");
    if (!k.sources.empty()) std::printf("  stranger links opened: %zu\n", opened);
    std::fflush(stdout);
  }
  return 0;
}
