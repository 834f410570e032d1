// One file from one process to another over a loopback device link: whole
// (`get` and its compressed or raw body) or by blocks (groups and blocks,
// reusing whatever the receiving folder already holds of it). Prints the
// seconds and the bytes the link carried. Driven by transfer_bench.sh.
//
//   transfer_bench whole|blocks <from folder> <to folder> <state folder> <name>
//   transfer_bench cut <file> [threads...]   the block list's cut alone, on
//                                 1 and n threads or on those given

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "sync/blocks/manifest.h"
#include "sync/blocks/paths.h"
#include "sync/msg/wire.h"
#include "sync/net/tests/link_pair.h"
#include "sync/transfer/fetch.h"
#include "sync/transfer/server.h"

namespace net = kestrin_sync::net;
namespace service = kestrin_sync::service;
namespace transfer = kestrin_sync::transfer;
using service::Msg;

namespace {

int serve(net::testing::Listener& listener, const net::KeyPair& key, const std::string& root,
          const std::string& state, const std::string& name) {
  // The file's entry is known before the link opens, as a round knows it
  // from its index.
  auto known = kestrin::base::hash_file(kestrin_sync::folder::full(root, name));
  if (!known) return 1;
  net::Stream s = listener.accept();
  auto hello = net::accept_hello(s);
  if (!hello) return 1;
  auto ch = net::accept(std::move(s), key.private_key, hello->kind, hello->body, nullptr);
  if (!ch) return 1;
  kestrin_sync::ondemand::BlockServer server;
  transfer::SendTally tally;
  auto permit = [](std::string_view, std::string_view) { return true; };
  while (true) {
    auto m = service::recv(*ch);
    if (!m || m->holds<Msg::Bye>()) return 0;
    if (const auto* get = m->get_if<Msg::Get>()) {
      auto fd = kestrin_sync::folder::open_regular(root, get->p);
      if (!fd || get->p != name) return 1;
      const kestrin_sync::folder::Entry e{get->p, known->hash.hex(), known->size, 0};
      if (!transfer::send_file(*ch, e, fd->get(), get->z, tally)) return 1;
      continue;
    }
    auto r = server.handle(*ch, root, state, permit, {}, std::move(*m));
    if (!r || *r) return 1;
  }
}

}  // namespace

// Times the cut of one file's block list on one thread and on the default
// number (or on the numbers given), and says whether the lists are the same.
int time_cut(const std::string& path, std::vector<unsigned> counts) {
  auto fd = kestrin::base::open_fd(path, O_RDONLY);
  if (!fd) return 1;
  if (counts.empty()) counts = {1u, kestrin_sync::blocks::cut_threads()};
  std::optional<kestrin_sync::blocks::Manifest> first;
  for (const unsigned threads : counts) {
    if (::lseek(fd->get(), 0, SEEK_SET) != 0) return 1;
    const auto start = std::chrono::steady_clock::now();
    auto m = kestrin_sync::blocks::of_fd(fd->get(), threads, kestrin_sync::blocks::kCutPiece);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!m) return 1;
    if (!first) first = *m;
    std::printf("cut threads=%u seconds=%.3f blocks=%zu same=%d MB/s=%.1f\n", threads, secs,
                m->b.size(), *m == *first ? 1 : 0, m->s / secs / 1e6);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "cut") {
    std::vector<unsigned> counts;
    for (int i = 3; i < argc; ++i) counts.push_back(static_cast<unsigned>(std::stoul(argv[i])));
    return time_cut(argv[2], counts);
  }
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s whole|blocks <from> <to> <state> <name>\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1], from = argv[2], to = argv[3], state = argv[4], name = argv[5];
  const auto server_key = net::testing::keypair();
  const auto client_key = net::testing::keypair();
  net::testing::Listener listener;
  const pid_t child = ::fork();
  if (child == 0) ::_exit(serve(listener, server_key, from, state + "/there", name));

  const net::SocketAddr addr = listener.addr();
  auto stream = net::dial({&addr, 1});
  if (!stream) return 1;
  auto ch =
      net::connect(std::move(*stream), client_key.private_key, net::kSessionTrusted, {}, nullptr);
  if (!ch) return 1;
  auto digest = kestrin::base::hash_file(kestrin_sync::folder::full(from, name));
  if (!digest) return 1;
  const kestrin_sync::folder::Entry e{name, digest->hash.hex(), digest->size, 0};
  auto local = kestrin::base::hash_file(kestrin_sync::folder::full(to, name));
  const transfer::Want want{e, name, local ? local->hash.hex() : "", {}};

  transfer::Stats stats;
  const auto start = std::chrono::steady_clock::now();
  bool ok = false;
  if (mode == "whole") {
    ok = transfer::fetch_whole(*ch, to, {want}, "bench", stats, {}, {}).has_value();
  } else {
    auto r = transfer::fetch_blocks(*ch, to, state + "/here", 4, want, "bench", stats, {});
    ok = r && std::holds_alternative<transfer::Landed>(*r);
    if (!r) std::fprintf(stderr, "%s\n", r.error().message().c_str());
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)service::send(*ch, Msg::Bye{});
  int status = 0;
  ::waitpid(child, &status, 0);
  std::printf("%s ok=%d seconds=%.3f link_bytes=%llu body_bytes=%llu list_bytes=%llu MB/s=%.1f\n",
              mode.c_str(), ok ? 1 : 0, secs, static_cast<unsigned long long>(ch->received()),
              static_cast<unsigned long long>(stats.wire),
              static_cast<unsigned long long>(stats.manifest), digest->size / secs / 1e6);
  return ok ? 0 : 1;
}
