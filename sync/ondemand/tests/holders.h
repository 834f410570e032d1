#pragma once
// Devices that hold a file and serve it through the real block server over
// loopback TCP, each on a thread of its own, and the sessions the asking
// side opens to them.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sync/msg/wire.h"
#include "sync/ondemand/swarm.h"
#include "sync/transfer/server.h"
#include "sync/transfer/tests/pair.h"
#include "testing/temp_dir.h"

namespace kestrin_sync::ondemand::testing {

using kestrin::base::Bytes;
using kestrin::base::ByteView;
using kestrin::base::IoKind;
using transfer::testing::hash_of;
using transfer::testing::random_bytes;
using transfer::testing::read_file;
using transfer::testing::write_file;

// Waits up to ten seconds for `ready`.
inline bool wait_for(const std::function<bool()>& ready) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// One device holding files in a folder of its own. Its sessions run the
// block server; `after_block` is called after each block it sends, with
// the count sent so far by this device, and may cut the link.
class Holder {
 public:
  Holder(const std::filesystem::path& dir, std::string id) : id_(std::move(id)), root_(dir / id_) {
    std::filesystem::create_directories(root_);
  }
  ~Holder() {
    for (auto& t : threads_) t.join();
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  folder::Entry put(const std::string& p, const Bytes& data) {
    write_file(root_ / p, data);
    index_[p] = hash_of(data);
    return folder::Entry{p, hash_of(data), data.size(), 1'600'000'000'000'000'000};
  }

  // A session to this device, its server loop started.
  net::Channel session() {
    auto pair = std::make_shared<transfer::testing::Pair>(transfer::testing::channel_pair());
    threads_.emplace_back([this, pair] {
      int fd = pair->server.stream().fd();
      (void)serve_fetch(
          pair->server, root_, root_.parent_path() / (id_ + "-state"),
          [&](std::string_view p, std::string_view h) {
            auto it = index_.find(std::string(p));
            return it != index_.end() && it->second == h;
          },
          [&](std::uint64_t) {
            const std::uint64_t n = ++blocks_sent;
            if (after_block && !after_block(n)) ::shutdown(fd, SHUT_RDWR);
          });
    });
    return std::move(pair->asker);
  }

  // A session that has asked for the file's manifest, as the service does.
  std::pair<Source, blocks::Manifest> source(const folder::Entry& e) {
    net::Channel ch = session();
    EXPECT_TRUE(service::send(ch, service::Msg::GetManifest{e.p, e.h}));
    auto m = service::recv(ch);
    EXPECT_TRUE(m && m->holds<service::Msg::Manifest>());
    blocks::Manifest manifest;
    if (m && m->holds<service::Msg::Manifest>()) manifest = m->get_if<service::Msg::Manifest>()->m;
    return {Source{id_, std::move(ch)}, std::move(manifest)};
  }

  const std::string& id() const { return id_; }
  const std::filesystem::path& root() const { return root_; }

  std::atomic<std::uint64_t> blocks_sent{0};
  // False cuts the link after that block.
  std::function<bool(std::uint64_t)> after_block;

 private:
  std::string id_;
  std::filesystem::path root_;
  std::map<std::string, std::string> index_;
  std::vector<std::thread> threads_;
};

}  // namespace kestrin_sync::ondemand::testing
