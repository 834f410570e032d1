/*
 * Builds what the round tests work on: real files, entries made from text alone with nothing
 * written to disk, connected channels and running services. The helpers keep no state between
 * calls.
 */
#include "sync/service/tests/rounds_fixture.h"

#include <fstream>
#include <random>

#include "base/blake3.h"
#include "base/file.h"
#include "sync/service/service.h"
#include "sync/transfer/tests/pair.h"

namespace kestrin_sync::service::rounds_fixture {

std::string hash_of(std::string_view text) { return base::blake3(text).hex(); }

void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read(const fs::path& p) {
  auto b = base::read_file(p);
  return b ? std::string(base::as_text(*b)) : std::string("<none>");
}

std::string bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  // Keeps the low 8 bits of each 64-bit draw, so `n` bytes take `n` draws.
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

Entry entry_of(const std::string& p, std::string_view text) {
  return Entry{p, hash_of(text), text.size(), 1'600'000'000'000'000'000};
}

LoopbackPair loopback_pair() {
  auto pair = transfer::testing::channel_pair();
  return LoopbackPair{std::move(pair.asker), std::move(pair.server)};
}

std::shared_ptr<SyncService> service_in(const fs::path& dir) {
  Options o;
  o.port = 0;
  o.local_only = true;
  auto s = SyncService::start_with(dir, "Here", o);
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed start is recorded
  // here and the caller gets null, to be checked before use.
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : nullptr;
}

}  // namespace kestrin_sync::service::rounds_fixture
