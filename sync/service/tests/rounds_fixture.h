#pragma once
// What the round tests share: files put and read back, their entries and
// hashes, random bytes, a loopback pair of channels, and a service started
// in a folder. The bodies are in rounds_fixture.cpp, compiled once for each
// test program, so that a test of the round turns alone need not include
// the service, the file streams nor the link's test harness.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "sync/net/net.h"
#include "sync/service/store.h"

namespace kestrin_sync::service {
class SyncService;
}

namespace kestrin_sync::service::rounds_fixture {

namespace fs = std::filesystem;
namespace folder = kestrin_sync::folder;
namespace net = kestrin_sync::net;
namespace base = kestrin::base;
using folder::Entry;

// The hex BLAKE3 hash of `text`.
std::string hash_of(std::string_view text);

// Writes `text` to `p`, making the folders on the way.
void put(const fs::path& p, std::string_view text);

// The content of `p`, or "<none>" when it cannot be read.
std::string read(const fs::path& p);

// `n` bytes of a generator seeded with `seed`: the same for the same seed.
std::string bytes(std::size_t n, std::uint32_t seed);

// The entry of `p` holding `text`, with a fixed modification time.
Entry entry_of(const std::string& p, std::string_view text);

// The two ends of a trusted session over loopback TCP: one asks, the
// other serves.
struct LoopbackPair {
  net::Channel asker;
  net::Channel server;
};
LoopbackPair loopback_pair();

// A service started in `dir` on 127.0.0.1 only, on a port of its own.
std::shared_ptr<SyncService> service_in(const fs::path& dir);

}  // namespace kestrin_sync::service::rounds_fixture
