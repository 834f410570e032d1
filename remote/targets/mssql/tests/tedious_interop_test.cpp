// The npm driver "tedious", a TDS client written apart from both the
// program's client and the scripted server, against that server.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/bytes.h"
#include "remote/store/tests/await.h"
#include "remote/targets/mssql/tds.h"
#include "remote/targets/mssql/tests/peer_profile.h"
#include "remote/targets/mssql/tests/tds_peer.h"
#include "remote/targets/testing/server.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace kestrin_remote::mssql {
namespace {

using store::testing::await;
using testing::profile_for;
using testing::Script;
using testing::store_of;
using testing::TdsPeer;

std::string sha256_hex(const Bytes& b) {
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), digest, &n, EVP_sha256(), nullptr);
  return kestrin::base::to_hex(kestrin::base::ByteView(digest, n));
}

// What tedious_client.js puts under "tedious/big".
Bytes js_pattern(std::size_t size) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return b;
}

// The npm driver "tedious", written apart from both the client and the
// scripted server, talks to the scripted server; the program's own store
// then reads what it wrote, and it reads what the store wrote. A form that
// the client and the script read alike but wrongly shows here.
TEST(MssqlInterop, AnIndependentClientSignsInPutsGetsAndLists) {
  namespace fs = std::filesystem;
  const char* npm = std::getenv("KESTRIN_TEST_NPM");
  const fs::path modules = fs::path(npm ? npm : "/opt/kestrin-test/npm") / "node_modules";
  if (!fs::exists(modules / "tedious" / "package.json")) {
    GTEST_SKIP() << "the npm package tedious is not installed under " << modules
                 << " (scripts/setup.sh installs it)";
  }
  TdsPeer peer(Script{});
  auto store = store_of(profile_for(peer));
  Bytes mine(5000);
  for (std::size_t i = 0; i < mine.size(); ++i) mine[i] = static_cast<std::uint8_t>(i * 7 + 3);
  ASSERT_TRUE(await(store->put("kestrin/\u00fc", mine)).has_value());

  kestrin::testing::TempDir dir;
  const std::string log = (dir.path() / "node.log").string();
  // The script ends by itself once it has printed its line, or after 60 s.
  kestrin_remote::testing::Child node({"/usr/bin/env", "NODE_PATH=" + modules.string(), "node",
                                       std::string(KESTRIN_MSSQL_TEST_DIR) + "/tedious_client.js",
                                       std::to_string(peer.port()), "kestrin", "pw", "kestrin"},
                                      log);
  std::string line;
  const auto result_line = [&] {
    std::ifstream in(log);
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("tedious: ", 0) == 0) {
        line = l;
        return true;
      }
    }
    return false;
  };
  const bool ended = kestrin::testing::wait_until(result_line, std::chrono::seconds(90));
  if (!ended || line.rfind("tedious: ok", 0) != 0) {
    std::ifstream in(log);
    FAIL() << "node's output:\n" << std::string(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(line, R"(tedious: ok {"refused":"ELOGIN","got":[["kestrin/ü",5000,")" +
                      sha256_hex(mine) +
                      R"("]],"listed":["kestrin/ü","tedious/big","tedious/empty"]})");

  auto big = await(store->get("tedious/big"));
  ASSERT_TRUE(big.has_value() && big->has_value());
  EXPECT_TRUE(**big == js_pattern(70000));
  auto empty = await(store->get("tedious/empty"));
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_TRUE((*empty)->empty());
  std::lock_guard lock(peer.mutex);
  EXPECT_FALSE(peer.bad_transaction_descriptor);
  EXPECT_TRUE(peer.tls_used);
  EXPECT_EQ(peer.logins, 2);
}

}  // namespace
}  // namespace kestrin_remote::mssql
