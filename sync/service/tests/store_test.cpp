/*
 * Checks the store's JSON text and the file that holds it. The text tests pass values through
 * store_to_text and store_from_text without touching the disk: exact bytes, the same value read
 * back, defaults for absent keys, and refused input. The file tests run save_store and load_store
 * in temporary folders and look at permission bits, at what is left on disk and at the reported
 * load outcome. Two JSON fragments, one peer and one share, are spliced into larger texts, so each
 * must stay a complete object ending in its closing brace.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sync/service/store.h"
#include "testing/temp_dir.h"

namespace {

using namespace kestrin_sync::service;
using kestrin::testing::TempDir;
namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, so comparing it with expected text still fails.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The mask drops the file type bits, leaving the nine permission bits. If stat fails, the zeroed
// struct gives 0 and the test continues with the failure recorded.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

const std::string kPeer = R"({"id":"0011223344556677","public":"aa","name":"Desk","paired_at":5})";
const std::string kShare =
    R"({"id":"s1","name":"Docs","folder":"/d","owner":true,"peers":[],"owner_addrs":[]})";

TEST(StoreText, GoldenBytes) {
  Store s;
  Peer p;
  p.id = "0011223344556677";
  p.public_key = std::string(64, 'a');
  p.name = "Desk \"1\"";
  p.paired_at = 1700000000;
  p.addrs.push_back(*SocketAddr::parse("192.168.1.20:47110"));
  p.v = 8;
  s.peers.push_back(p);
  Share sh;
  sh.id = "00ff00ff00ff00ff";
  sh.name = "Docs";
  sh.folder = "/home/u/Docs";
  sh.owner = true;
  sh.peers = {"0011223344556677"};
  sh.access["0011223344556677"] = Access{Role::Write, std::nullopt};
  s.shares.push_back(sh);
  const std::string want = R"({
  "peers": [
    {
      "id": "0011223344556677",
      "public": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "name": "Desk \"1\"",
      "paired_at": 1700000000,
      "addrs": [
        "192.168.1.20:47110"
      ],
      "v": 8,
      "trusted": true
    }
  ],
  "shares": [
    {
      "id": "00ff00ff00ff00ff",
      "name": "Docs",
      "folder": "/home/u/Docs",
      "owner": true,
      "peers": [
        "0011223344556677"
      ],
      "owner_addrs": [],
      "on_demand": false,
      "offer": true,
      "quick_access": false,
      "access": {
        "0011223344556677": {
          "role": "write"
        }
      }
    }
  ],
  "ended": []
})";
  // Comparing whole strings pins key order, the two-space indent, the escaped quotes and the
  // absence of a final newline.
  EXPECT_EQ(store_to_text(s), want);
  auto back = store_from_text(want);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, s);
}

TEST(StoreText, DefaultsAndUnknownKeys) {
  // Dropping the last character of a fragment removes its closing brace, so more keys can be
  // appended before the object is closed again.
  auto s = store_from_text(
      R"({"x":[[{"y":null}]],"peers":[)" + kPeer.substr(0, kPeer.size() - 1) +
      R"(,"presence":null,"zz":1}],"shares":[)" + kShare.substr(0, kShare.size() - 1) +
      R"(,"revoked":["b","a","b"],"my_access":{"role":"read","expires":null}}]})");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_TRUE(s->peers[0].trusted);
  EXPECT_EQ(s->peers[0].v, 0u);
  EXPECT_FALSE(s->peers[0].presence.has_value());
  EXPECT_TRUE(s->shares[0].offer);
  EXPECT_FALSE(s->shares[0].on_demand);
  // Read from "b","a","b": the list comes back sorted and without the duplicate.
  EXPECT_EQ(s->shares[0].revoked, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s->shares[0].my_access, (Access{Role::Read, std::nullopt}));
  EXPECT_EQ(store_to_text(*s).find("zz"), std::string::npos);
}

TEST(StoreText, BadFileTable) {
  const std::string peers = R"("peers":[)" + kPeer + "]";
  const std::string shares = R"("shares":[)" + kShare + "]";
  // Each text must be refused as a whole. For example, 4294967296 is 2^32, one more than 32
  // unsigned bits can hold, and the repeated "peers" key fails although both arrays are empty.
  const std::string cases[] = {
      "{}",
      "{" + peers + "}",
      R"({"peers":[],"shares":[{"id":"s","name":"n","folder":"/f","owner":true,"peers":[]}]})",
      R"({"peers":[{"id":"a","public":"b","name":"c","paired_at":-1}],"shares":[]})",
      R"({"peers":[{"id":"a","public":"b","name":"c","paired_at":1.5}],"shares":[]})",
      R"({"peers":[{"id":"a","public":"b","name":"c","paired_at":1,"v":4294967296}],"shares":[]})",
      R"({"peers":[{"id":"a","public":"b","name":"c","paired_at":1,"trusted":1}],"shares":[]})",
      R"({"peers":[{"id":"a","public":"b","name":"c","paired_at":1,"addrs":["nowhere"]}],"shares":[]})",
      R"({"peers":[],"shares":[],"peers":[]})",
      R"({"peers":[],"shares":[],"discovery_off":null})",
      R"({"peers":[],"shares":[{"id":"s","name":"n","folder":"/f","owner":true,"peers":[],"owner_addrs":[],"my_access":{"role":"admin"}}]})",
      R"({"peers":[],"shares":[]} {})",
      R"([[],[]])",
      "",
  };
  for (const auto& text : cases) EXPECT_FALSE(store_from_text(text).has_value()) << text;
  // The same fragments are accepted together, even with a trailing newline, so the peers-only case
  // above fails for its missing shares and not for a bad peer.
  EXPECT_TRUE(store_from_text("{" + peers + "," + shares + "}\n").has_value());
}

TEST(StoreText, OptionalKeysOnlyWhenSet) {
  Store s;
  s.discovery_off = true;
  s.auto_keep = "0011223344556677";
  s.auto_skip = {"/x"};
  s.leaving.push_back({"d", "s", true});
  s.ended.push_back({"s0", false, 9});
  const std::string text = store_to_text(s);
  auto back = store_from_text(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
  EXPECT_NE(text.find("\"leaving\""), std::string::npos);
  // An empty store still writes these three arrays; the optional keys are left out.
  EXPECT_EQ(store_to_text(Store{}), "{\n  \"peers\": [],\n  \"shares\": [],\n  \"ended\": []\n}");
}

TEST(StoreFile, SaveCreatesAPrivateFolderAndFile) {
  TempDir dir("store");
  // Neither "a" nor "sync" is there yet, so saving has to create both levels.
  const fs::path data = dir / "a" / "sync";
  Store s;
  s.discovery_off = true;
  ASSERT_TRUE(save_store(data, s).has_value());
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "sync.json"), 0600u);
  EXPECT_EQ(read_text(data / "sync.json"), store_to_text(s));
  auto loaded = load_store(data, 100);
  EXPECT_EQ(loaded.outcome, LoadOutcome::Read);
  EXPECT_EQ(loaded.store, s);
  // Nothing but the file itself is left in the folder.
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(data)) ++n;
  EXPECT_EQ(n, 1u);
}

TEST(StoreFile, DamagedFileIsSetAsideNotOverwritten) {
  TempDir dir("store");
  const std::string damaged = R"({"peers":[)" + kPeer + R"(],"shares":[{"id":)";
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // load.
  std::ofstream(dir / "sync.json") << damaged;
  auto loaded = load_store(dir.path(), 1234);
  EXPECT_EQ(loaded.outcome, LoadOutcome::SetAside);
  EXPECT_EQ(loaded.store, Store{});
  // The number passed to load_store becomes the suffix of the set-aside name.
  EXPECT_EQ(read_text(dir / "sync.json.damaged-1234"), damaged);
  EXPECT_FALSE(fs::exists(dir / "sync.json"));
  ASSERT_TRUE(save_store(dir.path(), loaded.store).has_value());
  EXPECT_EQ(read_text(dir / "sync.json.damaged-1234"), damaged);

  TempDir empty("store");
  EXPECT_EQ(load_store(empty.path(), 1).outcome, LoadOutcome::Missing);
  // Loading from an empty folder reports the file as missing and creates nothing.
  EXPECT_TRUE(empty.names().empty());
}

}  // namespace
