// Share rounds between two real `kestrin-cli watch` processes, each in a
// network namespace of its own joined by a veth pair (the two-device set-up
// of the end-to-end tests): the first sync of a mixed tree and the time from
// an edit on the owner to the member's copy. Run by hand, as root:
//
//   build/bench/rounds_devices_bench [small files] [large files] [MiB each] [edits]
//
// The edits on the owner are made one at a time, each a random 0 to 5 s
// after the previous one arrived, so that they fall anywhere in the
// member's round cycle.
//   build/bench/rounds_devices_bench tree DIR [small files] [large files] [MiB each]
//
// The second form only writes the tree into DIR (bench/rounds_syncthing.sh
// syncs the very same tree with syncthing).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/mixed_tree.h"
#include "cli/tests/two_devices.h"
#include "sync/service/helpers.h"
#include "sync/service/store.h"

namespace {

using kestrin_bench::content_of;
using kestrin_bench::count_synced;
using kestrin_bench::make_mixed_tree;
using kestrin_bench::write_aged;

namespace fs = std::filesystem;
namespace svc = kestrin_sync::service;
using Clock = std::chrono::steady_clock;
using kestrin_cli::testing::Device;
using kestrin_cli::testing::TwoDevices;

// The other device's id as this device's sync.json records it.
std::string peer_id(const Device& d) {
  auto loaded = svc::load_store(d.sync_dir(), svc::now());
  return loaded.store.peers.empty() ? std::string() : loaded.store.peers.front().id;
}

bool add_share(const Device& d, const fs::path& folder, bool owner, const std::string& other,
               const Device& owner_device) {
  auto loaded = svc::load_store(d.sync_dir(), svc::now());
  svc::Share sh;
  sh.id = "0123456789abcdef";
  sh.name = "bench";
  sh.folder = folder.string();
  sh.owner = owner;
  sh.peers = {other};
  if (!owner) {
    auto at = svc::SocketAddr::parse(owner_device.addr + ":" + std::to_string(owner_device.port));
    if (!at) return false;
    sh.owner_addrs = {*at};
  }
  loaded.store.shares.push_back(sh);
  return svc::save_store(d.sync_dir(), loaded.store).has_value();
}

int fail(const std::string& why) {
  std::fprintf(stderr, "rounds_devices_bench: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "tree") {
    const int small = argc > 3 ? std::atoi(argv[3]) : 20000;
    const int large = argc > 4 ? std::atoi(argv[4]) : 20;
    const int mib = argc > 5 ? std::atoi(argv[5]) : 20;
    const std::uint64_t bytes = make_mixed_tree(argv[2], small, large, mib);
    std::printf("%d files, %.1f MiB\n", small + large, static_cast<double>(bytes) / 1048576.0);
    return 0;
  }
  const int small = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int large = argc > 2 ? std::atoi(argv[2]) : 20;
  const int mib = argc > 3 ? std::atoi(argv[3]) : 20;
  const int edits = argc > 4 ? std::atoi(argv[4]) : 5;

  std::string why;
  bool skipped = false;
  auto devices = TwoDevices::make(why, skipped);
  if (!devices) return fail(why);
  Device& a = devices->a();
  Device& b = devices->b();
  if (auto no = devices->start_sync({&a, &b})) return fail("no sync service: " + *no);
  if (!devices->stop(a) || !devices->stop(b) || !devices->trust_each_other()) {
    return fail("cannot make the devices trust each other");
  }
  const fs::path owner_files = a.dir / "files", member_files = b.dir / "files";
  fs::create_directories(member_files);
  const std::uint64_t bytes = make_mixed_tree(owner_files, small, large, mib);
  if (!add_share(a, owner_files, true, peer_id(a), a) ||
      !add_share(b, member_files, false, peer_id(b), a)) {
    return fail("cannot write the share");
  }

  const std::uint64_t want = static_cast<std::uint64_t>(small + large);
  const auto t0 = Clock::now();
  if (!devices->start(a) || !devices->start(b)) return fail("cannot start the watches");
  const auto limit = t0 + std::chrono::minutes(30);
  while (count_synced(member_files) < want) {
    if (Clock::now() > limit) return fail("the first sync did not finish in 30 minutes");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double first = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("first sync: %d small + %d large files, %.1f MiB: %.2f s (%.1f MiB/s)\n", small,
              large, static_cast<double>(bytes) / 1048576.0, first,
              static_cast<double>(bytes) / 1048576.0 / first);

  // Edits come at no particular point of the members' round cycle: each
  // waits a random 0 to 5 s (the round interval) after the last arrived.
  std::mt19937 pause_rng(7);
  std::vector<double> lags;
  for (int i = 0; i < edits; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_rng() % 5000));
    const fs::path p = owner_files / "d0" / "f0.txt";
    const std::string text = "edit " + std::to_string(i);
    const auto t = Clock::now();
    write_aged(p, text, 0);
    while (content_of(member_files / "d0" / "f0.txt") != text) {
      if (Clock::now() - t > std::chrono::minutes(2)) return fail("an edit did not arrive");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    lags.push_back(std::chrono::duration<double>(Clock::now() - t).count());
  }
  std::sort(lags.begin(), lags.end());
  if (!lags.empty()) {
    std::printf("edit to peer: median %.2f s over %d edits (round interval 5 s)\n",
                lags[lags.size() / 2], edits);
  }
  return 0;
}
