/*
 * Checks which arguments the service client accepts and which error each refused call returns. In
 * this build even good arguments end in an Unsupported error, and the tests use that: Unsupported
 * shows that the argument checks passed, InvalidInput that they did not. The folder tests work on
 * a real tree in a temporary directory.
 */
#include "ipc/service_client.h"

#include <gtest/gtest.h>

#include <fstream>

#include "ipc/tests/temp_dir.h"

namespace kestrin_ipc::service_client {
namespace {

namespace fs = std::filesystem;
using kestrin::base::IoKind;

TEST(ServiceClient, StoreFolderCheck) {
  const std::string passes[] = {"", "docs", "a/b/c", "my docs/.hidden", "x.y/z", "a b/c"};
  for (const auto& s : passes) EXPECT_TRUE(validate_under(s)) << s;
  std::string longest(4096, 'a');
  // Slashes at 100, 200 and so on up to 4000 keep each name at 100 bytes or fewer, so only the
  // total length of 4096 is tested. The refused list adds one byte to the same string, giving
  // 4097.
  for (std::size_t i = 100; i < longest.size(); i += 100) longest[i] = '/';
  EXPECT_TRUE(validate_under(longest));

  // The string with a NUL needs its length of 3 spelled out; built from the literal alone it would
  // end at "a" and be a valid name.
  const std::string refused[] = {"/abs",  "a/",         "a//b",  ".",
                                 "..",    "a/../b",     "a/./b", "name.",
                                 "name ", "a:b",        "a\\b",  std::string("a\0b", 3),
                                 "/",     longest + "a"};
  for (const auto& s : refused) {
    auto r = validate_under(s);
    ASSERT_FALSE(r) << s;
    EXPECT_EQ(r.error().kind, IoKind::InvalidInput);
    EXPECT_EQ(r.error().text, "invalid store folder");
  }
}

TEST(ServiceClient, ThisBuildHasNoService) {
  auto c = ServiceConnection::connect(std::chrono::seconds(2));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, IoKind::Unsupported);
  EXPECT_EQ(c.error().text, "service unavailable");

  struct Case {
    fs::path out;
    std::size_t size;
    IoKind kind;
    const char* text;
  };
  // The size limit is inclusive: exactly kMaxStoreOutput bytes get past the checks, one more does
  // not. The relative path is refused though its 10 bytes are well within the limit.
  const Case cases[] = {
      {"/tmp/listing.json", kMaxStoreOutput, IoKind::Unsupported, "store view unavailable"},
      {"/tmp/listing.json", kMaxStoreOutput + 1, IoKind::InvalidInput, "store output refused"},
      {"listing.json", 10, IoKind::InvalidInput, "store output refused"},
  };
  for (const auto& c : cases) {
    auto r = write_store_output(c.out, Bytes(c.size));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().text, c.text);
  }
}

TEST(ServiceClient, OldVaultFolderChecksComeBeforeTheRecycle) {
  testing::TempDir t;
  fs::path vault = t.path() / "vault";
  fs::create_directories(vault);
  std::ofstream(vault / "kestrin.json") << "{}";
  fs::create_directories(t.path() / "plain");
  // This folder holds kestrin.json like the good vault, so only its name can be the cause of the
  // refusal.
  fs::create_directories(t.path() / "star*");
  std::ofstream(t.path() / "star*" / "kestrin.json") << "{}";
  // The link leads to the vault that is accepted under its own path, so the refusal is due to the
  // link.
  fs::create_directory_symlink(vault, t.path() / "link");

  struct Case {
    fs::path folder;
    IoKind kind;
    const char* text;  // null: the system's text
  };
  // "what?" is never created yet expects InvalidInput, not NotFound: the name is checked before
  // the disk is asked.
  const Case cases[] = {
      {vault, IoKind::Unsupported, "recycle unavailable"},
      {t.path() / "plain", IoKind::InvalidInput, "old vault folder refused"},
      {t.path() / "star*", IoKind::InvalidInput, "old vault folder refused"},
      {t.path() / "what?", IoKind::InvalidInput, "old vault folder refused"},
      {t.path() / "link", IoKind::InvalidInput, "old vault folder refused"},
      {"relative/vault", IoKind::InvalidInput, "old vault folder refused"},
      {"/", IoKind::InvalidInput, "old vault folder refused"},
      {t.path() / "missing", IoKind::NotFound, nullptr},
  };
  for (const auto& c : cases) {
    auto r = recycle_old_vault(c.folder);
    ASSERT_FALSE(r) << c.folder;
    EXPECT_EQ(r.error().kind, c.kind) << c.folder;
    if (c.text) {
      EXPECT_EQ(r.error().text, c.text);
    }
  }
}

}  // namespace
}  // namespace kestrin_ipc::service_client
