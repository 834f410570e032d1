// The FTP store's connections against a real vsftpd: operations go side by
// side on up to four control connections, each of them checked against the
// pin as the first one is, and a server's own limit on connections leaves
// the store with those it could open.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "remote/store/tests/await.h"
#include "remote/targets/ftps/store.h"
#include "remote/targets/ftps/tests/vsftpd_server.h"

namespace kestrin_remote::ftps {
namespace {

namespace fs = std::filesystem;
using store::Bytes;
using store::Result;
using store::StoreError;
using store::testing::await;
using store::testing::bytes_of;
using K = StoreError::Kind;

// The server takes uploads at this many bytes a second, so that uploads of
// kSize bytes started together are still under way together.
constexpr int kRate = 4000000;
constexpr std::size_t kSize = 1 << 20;
constexpr int kUploads = 8;

asio::awaitable<void> into(asio::awaitable<Result<void>> op, std::shared_ptr<Result<void>> out) {
  *out = co_await std::move(op);
}

// Runs the uploads side by side on the test thread's run time, as a backup
// run's tasks do; their results in order.
std::vector<Result<void>> side_by_side(store::RemoteStore& store,
                                       const std::vector<std::pair<std::string, Bytes>>& puts) {
  auto& io = store::testing::test_context();
  io.restart();
  std::vector<std::shared_ptr<Result<void>>> out;
  for (const auto& [key, bytes] : puts) {
    out.push_back(std::make_shared<Result<void>>(std::unexpected(StoreError::other("not_run"))));
    asio::co_spawn(io, into(store.put(key, bytes), out.back()), asio::detached);
  }
  io.run();
  std::vector<Result<void>> results;
  for (const auto& r : out) results.push_back(*r);
  return results;
}

// The sessions (by process id) that the server's log shows uploading.
std::set<std::string> uploading_sessions(const std::string& log) {
  std::set<std::string> pids;
  std::size_t at = 0;
  while ((at = log.find("\"STOR ", at)) != std::string::npos) {
    const auto line = log.rfind('\n', at);
    const auto pid = log.find("[pid ", line == std::string::npos ? 0 : line);
    if (pid != std::string::npos && pid < at) {
      pids.insert(log.substr(pid + 5, log.find(']', pid) - pid - 5));
    }
    ++at;
  }
  return pids;
}

Bytes filled(std::size_t n, std::uint8_t value) { return Bytes(n, value); }

struct Limit {
  const char* name;
  int per_address;  // the server's limit of connections from one address; 0 for none
};

void PrintTo(const Limit& l, std::ostream* out) { *out << l.name; }

class FtpsConnections : public ::testing::TestWithParam<Limit> {};

TEST_P(FtpsConnections, UploadsGoSideBySideAndAFailedOneLeavesItsObjectWhole) {
  const int limit = GetParam().per_address;
  std::string extra = "anon_max_rate=" + std::to_string(kRate) + "\n";
  if (limit > 0) extra += "max_per_ip=" + std::to_string(limit) + "\n";
  Vsftpd server(true, extra);
  auto store = server.store(server.profile("/data/side"));
  ASSERT_TRUE(store);
  // An object in a folder the server may no longer make names in: its
  // upload fails, and the object stays as it was.
  ASSERT_TRUE(await(store->put("fixed/obj", bytes_of("old value"))).has_value()) << server.log();
  const fs::path fixed = server.data() / "side/fixed";
  fs::permissions(fixed / "obj", fs::perms(0666));
  ASSERT_EQ(::chown(fixed.c_str(), 0, 0), 0);

  std::vector<std::pair<std::string, Bytes>> puts;
  for (int i = 0; i < kUploads; ++i) {
    puts.emplace_back("objects/" + std::to_string(i % 3) + "/o" + std::to_string(i),
                      filled(kSize, static_cast<std::uint8_t>(i)));
  }
  puts.emplace_back("fixed/obj", filled(kSize, 0xee));
  const auto results = side_by_side(*store, puts);
  for (int i = 0; i < kUploads; ++i) {
    ASSERT_TRUE(results[i].has_value())
        << puts[i].first << " " << results[i].error().word() << server.log();
    const std::string stored = read_file(server.data() / "side" / puts[i].first);
    EXPECT_EQ(stored, std::string(puts[i].second.begin(), puts[i].second.end())) << puts[i].first;
  }
  ASSERT_FALSE(results.back().has_value());
  EXPECT_EQ(results.back().error(), K::denied);
  EXPECT_EQ(read_file(fixed / "obj"), "old value");

  const auto sessions = uploading_sessions(server.log());
  EXPECT_GE(sessions.size(), 2u);
  EXPECT_LE(sessions.size(), limit > 0 ? static_cast<std::size_t>(limit) : kMaxConnections);
  const auto listed = await(store->list("objects/"));
  ASSERT_TRUE(listed.has_value()) << listed.error().word();
  EXPECT_EQ(listed->size(), static_cast<std::size_t>(kUploads));

  // Uploads that start together on the connections open by now, into the
  // same folders none of them has made yet: each makes them or finds them
  // made by another.
  std::vector<std::pair<std::string, Bytes>> deep;
  for (int i = 0; i < 4; ++i) {
    deep.emplace_back("new/deep/path/o" + std::to_string(i), bytes_of(std::to_string(i)));
  }
  const auto made = side_by_side(*store, deep);
  for (std::size_t i = 0; i < deep.size(); ++i) {
    EXPECT_TRUE(made[i].has_value()) << deep[i].first << " " << made[i].error().word();
    EXPECT_EQ(read_file(server.data() / "side" / deep[i].first), std::to_string(i));
  }
}

INSTANTIATE_TEST_SUITE_P(ServerLimits, FtpsConnections,
                         ::testing::Values(Limit{"none", 0}, Limit{"three", 3}),
                         [](const ::testing::TestParamInfo<Limit>& info) {
                           return info.param.name;
                         });

// A certificate that changes under a store: the connection made before
// goes on, and every connection made after is refused, whichever operation
// opens it.
TEST(FtpsConnections, EveryConnectionIsCheckedAgainstThePin) {
  Vsftpd server(true, "anon_max_rate=" + std::to_string(kRate) + "\n");
  auto store = server.store(server.profile("/data/pin"));
  ASSERT_TRUE(store);
  ASSERT_TRUE(await(store->put("first", bytes_of("1"))).has_value()) << server.log();
  const std::string pinned = server.fingerprint();
  ASSERT_NO_FATAL_FAILURE(server.replace_certificate());
  ASSERT_NE(server.fingerprint(), pinned);

  std::vector<std::pair<std::string, Bytes>> puts;
  for (int i = 0; i < 4; ++i) {
    puts.emplace_back("next/o" + std::to_string(i), filled(kSize, static_cast<std::uint8_t>(i)));
  }
  const auto results = side_by_side(*store, puts);
  std::size_t refused = 0;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i]) continue;
    EXPECT_EQ(results[i].error().word(), "tls_untrusted") << puts[i].first;
    EXPECT_FALSE(fs::exists(server.data() / "pin" / puts[i].first)) << puts[i].first;
    ++refused;
  }
  EXPECT_GE(refused, 1u);
  EXPECT_EQ(store->seen_fingerprint(), server.fingerprint());
  // Nothing went over a connection the store did not trust: every upload
  // came through the one session made before the certificate changed.
  EXPECT_EQ(uploading_sessions(server.log()).size(), 1u) << server.log();
}

}  // namespace
}  // namespace kestrin_remote::ftps
