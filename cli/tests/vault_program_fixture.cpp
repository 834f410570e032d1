/*
 * Sets up vaults for tests by running kestrin-cli and looks into them from the test process. The
 * constructor makes the key backup folder and names it to the commands, so create and hold work
 * with the same keys. A vault is created through the program first; then its manifest can be read
 * or the vault held open through the engine.
 */
#include "cli/tests/vault_program_fixture.h"

#include <algorithm>

#include "base/json.h"
#include "engine/crypto/namekey.h"
#include "engine/vault/vault.h"
#include "testing/scoped_env.h"
#include "testing/text_match.h"

namespace kestrin_cli::testing {

namespace {

const std::string kNoStoreKept =
    "kestrin-cli: warning: the system's secret store is not available; no copy of the vault's "
    "keys was kept there, only in the key backup folder\n";

}  // namespace

VaultProgram::VaultProgram() : cli(dir / "scratch") {
  fs::create_directories(keys);
  cli.set_env("KESTRIN_KEY_BACKUP", keys.string());
}

// Checks the warning text exactly, so a test passing "none" expects silence on stderr. Answers the
// new vault's id, or an empty string after a recorded failure.
std::string VaultProgram::create(const fs::path& vault, std::vector<std::string> extra) {
  std::vector<std::string> args{"create", vault.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  Ran r = cli(args);
  EXPECT_EQ(r.code, 0) << r.err;
  // These tests run without a session bus, so the system's secret store
  // keeps nothing, which create says unless asked to use no store.
  const bool no_store = std::find(extra.begin(), extra.end(), "none") != extra.end();
  EXPECT_EQ(r.err, no_store ? "" : kNoStoreKept);
  const auto m = kestrin::testing::match_whole(r.out, "created ([0-9a-f-]{36})\n");
  EXPECT_FALSE(m.empty()) << r.out;
  return m.size() > 1 ? m[1] : std::string();
}

// Answers "?" when the manifest does not parse or has no name that is a string.
std::string VaultProgram::manifest_name(const fs::path& vault) {
  auto v = kestrin::json::parse(read_all(vault / "kestrin.json"), 64);
  if (!v || v->find("name") == nullptr || v->find("name")->as_string() == nullptr) return "?";
  return *v->find("name")->as_string();
}

// Opens the vault inside the test process. While the caller keeps the pointer, a scan by the
// program finds the vault in use; null means that opening failed.
std::shared_ptr<kestrin::vault::Vault> VaultProgram::hold(const fs::path& vault) {
  kestrin::namekey::NoOsStore store;
  auto v = kestrin::vault::Vault::open(fs::canonical(vault), "/", {store, keys});
  EXPECT_TRUE(v.has_value()) << v.error().message();
  if (!v) return nullptr;
  return std::make_shared<kestrin::vault::Vault>(std::move(*v));
}

// A failed ASSERT returns from this helper alone: the failure is recorded, but the calling test
// runs on.
void write_file(const fs::path& p, const std::string& bytes) { ASSERT_TRUE(put_file(p, bytes)); }

}  // namespace kestrin_cli::testing
