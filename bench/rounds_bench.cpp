// Share rounds between two sync services in one process over loopback: the
// first sync of a mixed tree and the time from an edit to the peer's copy,
// with the rounds' own interval. Run by hand:
//   build/bench/rounds_bench [small files] [large files] [MiB per large file] [edits]

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "bench/mixed_tree.h"
#include "base/file.h"
#include "sync/folder/folder.h"
#include "sync/service/helpers.h"
#include "sync/service/service.h"
#include "sync/service/store.h"

namespace {

using kestrin_bench::content_of;
using kestrin_bench::count_synced;
using kestrin_bench::make_mixed_tree;
using kestrin_bench::write_aged;

using namespace kestrin_sync::service;
namespace fs = std::filesystem;
namespace base = kestrin::base;
using Clock = std::chrono::steady_clock;

// One side of the sync: its service data folder, the folder it shares, and its keys. The id and
// the hex key are both derived from the public key, so the peer entry made from them matches the
// key written to disk.
struct Device {
  fs::path data, files;
  kestrin_sync::net::KeyPair keys;
  std::string id, public_hex;
};

Device make_device(const fs::path& dir) {
  Device d{dir / "data", dir / "files", {}, {}, {}};
  fs::create_directories(d.data);
  fs::create_directories(d.files);
  d.keys = *kestrin_sync::net::generate_keypair();
  const base::ByteView pub(d.keys.public_key.data(), d.keys.public_key.size());
  d.public_hex = hex(pub);
  d.id = device_id(pub);
  // device.key is the 32 private bytes followed by the 32 public ones. It is written before a
  // service is started on this data folder.
  base::Bytes both(64);
  std::copy_n(d.keys.private_key.data(), 32, both.begin());
  std::copy_n(d.keys.public_key.begin(), 32, both.begin() + 32);
  (void)write_private(d.data / "device.key", both);
  return d;
}

// Takes just the public half of a device. Each side's store lists the other through this, so
// neither needs a pairing step.
Peer peer_of(const Device& d, std::string name) {
  Peer p;
  p.id = d.id;
  p.public_key = d.public_hex;
  p.name = std::move(name);
  p.paired_at = 1;
  p.v = kVersion;
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  const int small = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int large = argc > 2 ? std::atoi(argv[2]) : 20;
  const int mib = argc > 3 ? std::atoi(argv[3]) : 20;
  const int edits = argc > 4 ? std::atoi(argv[4]) : 5;
  char tmpl[] = "/tmp/kestrin-rounds-bench-XXXXXX";
  const fs::path work = ::mkdtemp(tmpl);
  Device owner = make_device(work / "owner"), member = make_device(work / "member");

  const std::uint64_t bytes = make_mixed_tree(owner.files, small, large, mib);

  Options o;
  // Port 0 lets the system pick a free port, so runs do not collide; bound_port tells which one it
  // was.
  o.port = 0;
  o.local_only = true;
  Share sh;
  sh.id = "0123456789abcdef";
  sh.name = "bench";
  sh.folder = owner.files.string();
  sh.owner = true;
  sh.peers = {member.id};
  Store os;
  os.peers.push_back(peer_of(member, "member"));
  os.shares.push_back(sh);
  (void)save_store(owner.data, os);
  auto a = *SyncService::start_with(owner.data, "owner", o);

  // The same Share is turned into the member's side: id and name stay, which ties the two
  // together, while folder, role and peers are switched. The owner's store keeps its own copy.
  sh.folder = member.files.string();
  sh.owner = false;
  sh.peers = {owner.id};
  // The port is known only once the owner runs, so the owner must be started before the member's
  // store is written.
  sh.owner_addrs = {kestrin_sync::net::SocketAddr::v4({127, 0, 0, 1}, a->bound_port())};
  Store ms;
  ms.peers.push_back(peer_of(owner, "owner"));
  ms.shares.push_back(sh);
  (void)save_store(member.data, ms);

  const std::uint64_t want = static_cast<std::uint64_t>(small + large);
  // Taken before the member starts, so its start-up counts; making the tree and starting the owner
  // do not.
  const auto t0 = Clock::now();
  auto b = *SyncService::start_with(member.data, "member", o);
  while (count_synced(member.files) < want) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The tree is polled every 50 ms, so the result can be late by about that plus the time of one
  // count.
  const double first = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("first sync: %d small + %d large files, %.1f MiB: %.2f s (%.1f MiB/s)\n", small,
              large, static_cast<double>(bytes) / 1048576.0, first,
              static_cast<double>(bytes) / 1048576.0 / first);

  std::vector<double> lags;
  for (int i = 0; i < edits; ++i) {
    const fs::path p = owner.files / "d0" / "f0.txt";
    // A different text per round keeps the copy from the round before from passing as the new one.
    const std::string text = "edit " + std::to_string(i);
    const auto t = Clock::now();
    write_aged(p, text, 0);
    while (content_of(member.files / "d0" / "f0.txt") != text) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    lags.push_back(std::chrono::duration<double>(Clock::now() - t).count());
  }
  // The median needs sorted values: of 5 lags it takes index 2, the middle one; of 4 also index 2,
  // the upper of the middle two. With no edits nothing is printed.
  std::sort(lags.begin(), lags.end());
  if (!lags.empty()) {
    std::printf("edit to peer: median %.2f s over %d edits (round interval 5 s)\n",
                lags[lags.size() / 2], edits);
  }
  // Both services are stopped and destroyed before the folders they work in are deleted.
  b->shutdown();
  a->shutdown();
  b.reset();
  a.reset();
  fs::remove_all(work);
  return 0;
}
