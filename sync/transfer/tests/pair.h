#pragma once
// Two connected channels over loopback TCP, and the other side's work on a
// thread of its own, joined before the test goes on.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "base/blake3.h"
#include "base/file.h"
#include "sync/net/tests/link_pair.h"
#include "sync/transfer/frames.h"

namespace kestrin_sync::transfer::testing {

struct Pair {
  net::Channel asker;
  net::Channel server;
};

inline Pair channel_pair() {
  const auto a = net::testing::keypair();
  const auto b = net::testing::keypair();
  auto ends = net::testing::link_pair(a, b, net::kSessionTrusted, {}, nullptr, nullptr);
  EXPECT_TRUE(ends.dialler && ends.acceptor);
  return Pair{std::move(*ends.dialler), std::move(*ends.acceptor)};
}

// Runs `fn` on a thread; joined on destruction.
class Peer {
 public:
  explicit Peer(std::function<void()> fn) : t_(std::move(fn)) {}
  ~Peer() {
    if (t_.joinable()) t_.join();
  }
  void join() { t_.join(); }

 private:
  std::thread t_;
};

inline Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(n);
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = rng();
    for (std::size_t k = 0; k < 8 && i + k < n; ++k)
      out[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  return out;
}

inline void write_file(const std::filesystem::path& p, ByteView data) {
  std::filesystem::create_directories(p.parent_path());
  ASSERT_TRUE(kestrin::base::replace_file(p, data));
}

inline Bytes read_file(const std::filesystem::path& p) {
  auto r = kestrin::base::read_file(p);
  return r ? *r : Bytes{};
}

inline std::string hash_of(ByteView b) { return kestrin::base::blake3(b).hex(); }

}  // namespace kestrin_sync::transfer::testing
