#pragma once
// What the round tests share: files put and read back, their entries and
// hashes, random bytes, and a service started in a folder.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "base/blake3.h"
#include "base/file.h"
#include "sync/service/service.h"
#include "sync/service/store.h"

namespace kestrin_sync::service::rounds_fixture {

namespace fs = std::filesystem;
namespace folder = kestrin_sync::folder;
namespace base = kestrin::base;
using folder::Entry;

inline std::string hash_of(std::string_view text) { return base::blake3(text).hex(); }

inline void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read(const fs::path& p) {
  auto b = base::read_file(p);
  return b ? std::string(base::as_text(*b)) : std::string("<none>");
}

inline std::string bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

inline Entry entry_of(const std::string& p, std::string_view text) {
  return Entry{p, hash_of(text), text.size(), 1'600'000'000'000'000'000};
}

inline std::shared_ptr<SyncService> service_in(const fs::path& dir) {
  Options o;
  o.port = 0;
  o.local_only = true;
  auto s = SyncService::start_with(dir, "Here", o);
  EXPECT_TRUE(s);
  return *s;
}

}  // namespace kestrin_sync::service::rounds_fixture
