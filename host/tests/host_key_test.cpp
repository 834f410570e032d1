// The vault host's key export: sealed under the password, refused for a weak
// one, and the failures when the key or the vault is missing. The setup is
// in host_fixture.h.

#include <gtest/gtest.h>

#include "engine/core/manifest.h"
#include "engine/crypto/namekey.h"
#include "engine/vault/vault.h"
#include "host/tests/host_fixture.h"

namespace kestrin_host {
namespace {

using namespace host_fixture;

TEST_F(HostRequests, TheKeyIsExportedSealedUnderThePassword) {
  const fs::path keys = tmp_ / "keys";
  fs::create_directories(keys);
  {
    kestrin::namekey::NoOsStore store;
    auto v = kestrin::vault::Vault::create(vault_dir(), "5f0c8a3e-1111-4222-8333-944455556666",
                                           "test", "1", kestrin::manifest::IndexLocation::Beside,
                                           "/", {store, keys});
    ASSERT_TRUE(v.has_value()) << v.error().message();
  }
  options_.key_backup = keys.string();

  const Response weak = ask(R"({"op":"export_key","password":"123456789"})");
  EXPECT_EQ(word(weak), "weak_password");
  EXPECT_EQ(message(weak), "the vault key could not be exported");

  const Response file = ask(R"({"op":"export_key","password":"1234567890"})");
  ASSERT_EQ(word(file), "ok key_file");
  const auto& hex = file.reply()->get<Reply::KeyFile>().hex;
  EXPECT_EQ(hex.size(), 2 * kestrin::namekey::kExportSize2);
  EXPECT_EQ(hex.view().substr(0, 12), kestrin::base::to_hex(kestrin::base::as_bytes("KSKEY2")));

  options_.key_backup = (tmp_ / "empty").string();
  fs::create_directories(tmp_ / "empty");
  EXPECT_EQ(word(ask(R"({"op":"export_key","password":"1234567890"})")), "key_missing");
  options_.vault_dir = (tmp_ / "no-vault").string();
  EXPECT_EQ(word(ask(R"({"op":"export_key","password":"1234567890"})")), "io");
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace kestrin_host
