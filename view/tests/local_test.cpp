// The read-only web view's server: a live listener on a port the system
// picks, spoken to over real sockets: the vault answer of a small vault.

#include "view/local.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/writer.h"
#include "engine/vault/tests/vault_fixture.h"
#include "view/tests/local_client.h"

namespace kestrin_view::local {
namespace {

namespace fs = std::filesystem;
using kestrin::vault::Vault;
using namespace testing;

// ---- the vault answer ------------------------------------------------------------------

class ServeSnapshot : public kestrin::vault::testing::VaultTest {
 protected:
  std::int64_t revision(const Vault& v, std::int64_t node, std::int64_t seq,
                        std::int64_t captured_ns, std::int64_t size, std::int64_t stored,
                        std::optional<std::int64_t> base = std::nullopt,
                        std::int64_t state = kestrin::index::kStateCommitted) {
    kestrin::index::RevisionInput r;
    r.node_id = node;
    r.seq = seq;
    r.captured_ns = captured_ns;
    r.mtime_ns = captured_ns - 1'999'999;
    r.size = size;
    r.blake3 = kestrin::base::Bytes(32, static_cast<std::uint8_t>(seq));
    r.object_id = kestrin::base::Bytes(32, static_cast<std::uint8_t>(node * 16 + seq));
    r.base_rev = base;
    r.chain_depth = base ? 1 : 0;
    r.codec = kestrin::index::kCodecFull;
    r.level = 3;
    r.stored_size = stored;
    r.state = state;
    auto id = kestrin::index::insert_revision_on(v.index().connection(), r);
    EXPECT_TRUE(id.has_value());
    return id.value_or(-1);
  }
};

TEST_F(ServeSnapshot, ReportsFoldersFilesAndRevisionsInOrder) {
  const fs::path docs = folder("docs");
  const fs::path photos = folder("photos");
  std::int64_t first = 0, second = 0, third = 0;
  {
    Vault v = create();
    protect(v, docs);
    protect(v, photos);
    const std::int64_t notes = kestrin::vault::testing::add_path(v, 0, "notes/a \"b\".txt");
    const std::int64_t pic = kestrin::vault::testing::add_path(v, 1, "p.jpg");
    // Before 1970: the milliseconds are truncated toward zero.
    first = revision(v, notes, 1, -1'500'000, 10, 8);
    second = revision(v, notes, 2, 1'700'000'000'123'456'789, 12, 3, first);
    third = revision(v, pic, 1, 1'700'000'001'000'000'000, 100, 90, std::nullopt,
                     kestrin::index::kStateDamaged);
    // A file whose folder is no longer protected keeps its place with no folder.
    ASSERT_TRUE(v.unprotect(photos).value_or(false));
  }
  Vault v = open_read_only();
  auto text = snapshot(v, "/usr/bin/kestrin-cli");
  ASSERT_TRUE(text.has_value()) << text.error();
  const std::string expected =
      R"({"name":"test vault","vault":)" + kestrin::json::to_string(vault_dir().string()) +
      R"(,"cli":"/usr/bin/kestrin-cli","key_backup":null,"frozen":false,)"
      R"("stats":{"folders":1,"files":2,"revisions":3,"raw_bytes":122,"stored_bytes":101,"unhealthy":1},)"
      R"("folders":[)" +
      kestrin::json::to_string(docs.string()) +
      R"(],"files":[)"
      R"({"folder":0,"relative":"notes/a \"b\".txt","path":)" +
      kestrin::json::to_string((docs / "notes/a \"b\".txt").string()) +
      R"(,"deleted_ms":null,"revisions":[)"
      R"({"id":)" +
      std::to_string(first) +
      R"(,"seq":1,"captured_ms":-1,"modified_ms":-3,"size":10,"stored":8,"delta":false,"healthy":true},)"
      R"({"id":)" +
      std::to_string(second) +
      R"(,"seq":2,"captured_ms":1700000000123,"modified_ms":1700000000121,"size":12,"stored":3,"delta":true,"healthy":true}]},)"
      R"({"folder":null,"relative":"p.jpg","path":)" +
      kestrin::json::to_string((photos / "p.jpg").string()) +
      R"(,"deleted_ms":null,"revisions":[)"
      R"({"id":)" +
      std::to_string(third) +
      R"(,"seq":1,"captured_ms":1700000001000,"modified_ms":1700000000998,"size":100,"stored":90,"delta":false,"healthy":false}]}]})";
  EXPECT_EQ(*text, expected);

  // The empty path of an executable that cannot be found stays empty.
  auto unknown = snapshot(v, "");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_NE(unknown->find(R"("cli":"",)"), std::string::npos);

  // The key backup folder the view was started with goes with the answer,
  // for the restore commands the page copies.
  auto with_keys = snapshot(v, "k", std::string("/home/u/kestrin keys"));
  ASSERT_TRUE(with_keys.has_value());
  EXPECT_NE(with_keys->find(R"("cli":"k","key_backup":"/home/u/kestrin keys","frozen")"),
            std::string::npos)
      << *with_keys;
}

TEST_F(ServeSnapshot, FilesStayListedWithoutProtectedFolders) {
  const fs::path docs = folder("docs");
  {
    Vault v = create();
    protect(v, docs);
    const std::int64_t a = kestrin::vault::testing::add_path(v, 0, "a.txt");
    revision(v, a, 1, 5'000'000, 1, 1);
    // Gone from the disk: its newest event says so, and the answer too.
    kestrin::vault::testing::add_event(v, a, kestrin::index::kEventBack);
    kestrin::vault::testing::add_event(v, a, kestrin::index::kEventDeleted);
    const std::int64_t b = kestrin::vault::testing::add_path(v, 0, "b.txt");
    revision(v, b, 1, 5'000'000, 1, 1);
    kestrin::vault::testing::add_event(v, b, kestrin::index::kEventDeleted);
    kestrin::vault::testing::add_event(v, b, kestrin::index::kEventBack);
    ASSERT_TRUE(v.unprotect(docs).value_or(false));
  }
  Vault v = open_read_only();
  v.set_frozen(true);
  auto text = snapshot(v, "k");
  ASSERT_TRUE(text.has_value()) << text.error();
  auto parsed = kestrin::json::parse(*text, 16);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed->find("frozen"), kestrin::json::Value(true));
  EXPECT_EQ(*parsed->find("folders"), kestrin::json::Value(kestrin::json::Array{}));
  const auto& files = *parsed->find("files")->as_array();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files[0].find("folder")->is_null());
  EXPECT_EQ(*files[0].find("path")->as_string(), (docs / "a.txt").string());
  EXPECT_FALSE(files[0].find("deleted_ms")->is_null()) << *text;
  EXPECT_TRUE(files[1].find("deleted_ms")->is_null()) << *text;
}

// Each request opens the vault afresh: a change between two requests shows,
// and the answer comes through the live server with the JSON type.
TEST_F(ServeSnapshot, EveryRequestReadsTheVaultAgain) {
  const fs::path docs = folder("docs");
  { Vault v = create(); }
  std::atomic<int> opened{0};
  LiveServer server([&]() -> std::expected<Vault, std::string> {
    ++opened;
    auto v = Vault::open_read_only(vault_dir(), volume_root(), keys());
    if (!v) return std::unexpected(v.error().message());
    return std::move(*v);
  });
  ASSERT_NE(server.port(), 0);
  const std::string get =
      "GET /api/vault HTTP/1.1\r\nHost: " + server.host() + "\r\n" + server.cookie() + "\r\n";
  const Response before = exchange(server.port(), get);
  EXPECT_EQ(before.status, 200);
  EXPECT_EQ(header(before, "Content-Type"), "application/json");
  EXPECT_NE(before.body.find(R"("folders":[])"), std::string::npos) << before.body;
  {
    Vault v = open();
    protect(v, docs);
  }
  const Response after = exchange(server.port(), get);
  EXPECT_NE(after.body.find(R"("folders":[)" + kestrin::json::to_string(docs.string()) + "]"),
            std::string::npos)
      << after.body;
  EXPECT_EQ(opened.load(), 2);

  // A page that names the tag of the answer it holds is told, in no body,
  // that nothing changed; an older tag gets the whole answer again.
  const std::string tag = header(after, "ETag");
  ASSERT_EQ(tag.size(), 34u) << after.head;
  EXPECT_NE(tag, header(before, "ETag"));
  const auto asking = [&](const std::string& t) {
    return exchange(server.port(), "GET /api/vault HTTP/1.1\r\nHost: " + server.host() + "\r\n" +
                                       server.cookie() + "If-None-Match: " + t + "\r\n\r\n");
  };
  const Response same = asking(tag);
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  EXPECT_EQ(header(same, "ETag"), tag);
  const Response older = asking(header(before, "ETag"));
  EXPECT_EQ(older.status, 200);
  EXPECT_EQ(older.body, after.body);
}

}  // namespace
}  // namespace kestrin_view::local
