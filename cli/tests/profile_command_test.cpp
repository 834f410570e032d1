// profile-export and profile-import: the failures of each, named by their
// words, with nothing changed on disk; the backup made when a profile
// replaces pairings; and a round trip through the built kestrin-cli from one
// data folder to another.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <functional>
#include <string>

#include "base/file.h"
#include "cli/packcmd.h"
#include "cli/tests/cli_process.h"
#include "engine/upkeep/relocate.h"
#include "pack/pack.h"
#include "sync/service/helpers.h"
#include "sync/service/store.h"

namespace kestrin_cli::packcmd {
namespace {

namespace json = kestrin::json;
namespace sync = kestrin_sync::service;
using kestrin::base::Bytes;
using testing::Cli;
using testing::Ran;
using testing::read_all;
using testing::TempDir;

constexpr std::string_view kPassword = "correct horse battery";

void write_text(const fs::path& p, std::string_view text) {
  ASSERT_TRUE(testing::put_file(p, text)) << p;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// A device key whose public half is 32 bytes of `fill`.
std::string key_text(char fill) { return std::string(32, 'k') + std::string(32, fill); }

std::string id_of(char fill) {
  std::array<std::uint8_t, 32> pub{};
  pub.fill(static_cast<std::uint8_t>(fill));
  return sync::device_id(pub);
}

sync::Peer peer(std::uint8_t fill) {
  std::array<std::uint8_t, 32> k{};
  k.fill(fill);
  sync::Peer p;
  p.public_key = sync::hex(k);
  p.id = sync::device_id(k);
  p.name = "Laptop";
  return p;
}

// Pairings with `peers` devices and one shared folder when `shared`.
std::string pairings(int peers, bool shared) {
  sync::Store s;
  for (int i = 0; i < peers; ++i) s.peers.push_back(peer(static_cast<std::uint8_t>(i + 1)));
  if (shared) {
    sync::Share share;
    share.id = "00112233aabbccdd";
    share.name = "Photos";
    share.folder = "/data/photos";
    s.shares.push_back(share);
  }
  return sync::store_to_text(s);
}

// A data folder holding an identity and pairings.
void identity(const fs::path& dir, char fill, const std::string& list) {
  write_text(dir / "device.key", key_text(fill));
  write_text(dir / "sync.json", list);
}

struct Entry {
  Entry(std::string n, std::string c, std::optional<std::int64_t> r = std::nullopt)
      : name(std::move(n)), content(std::move(c)), rev(r) {}
  std::string name;
  std::string content;
  std::optional<std::int64_t> rev;
};

// An export file written by hand: any kind, any entries.
void craft(const fs::path& file, std::string kind, const std::vector<Entry>& entries,
           std::optional<std::string_view> password = std::nullopt) {
  kestrin_pack::VectorSink sink;
  kestrin_pack::Options o;
  o.kind = std::move(kind);
  o.app = std::string(kApp);
  if (password) o.password = kestrin::base::SecretString(*password);
  auto w = kestrin_pack::Writer::create(sink, std::move(o));
  ASSERT_TRUE(w);
  for (const Entry& e : entries) {
    ASSERT_TRUE(w->add_bytes(e.name, 0, kestrin::base::as_bytes(e.content), e.rev));
  }
  ASSERT_TRUE(w->finish(1, json::Object{}));
  write_text(file, std::string(sink.data().begin(), sink.data().end()));
}

json::Object done(const Outcome<json::Object>& r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : json::Object{};
}

TEST(ProfileImport, FailuresChangeNothing) {
  TempDir tmp;
  const fs::path home = tmp.path() / "sync";
  const std::string here = pairings(1, false);
  identity(home, 'h', here);
  const fs::path file = tmp.path() / "in.kspack";
  const std::string good_list = pairings(2, true);

  struct Case {
    const char* what;
    std::function<void()> make;
    std::optional<std::string_view> password;
    bool replace;
    std::string_view code;
    std::string message;  // empty: not compared
  };
  const std::vector<Case> cases = {
      {"folder export",
       [&] {
         craft(file, "folder", {{"device.key", key_text('a')}, {"sync.json", good_list}});
       },
       std::nullopt, true, "wrong_kind", "this file is not a sharing profile"},
      {"no pairing list",
       [&] {
         craft(file, "profile", {{"device.key", key_text('a')}});
       },
       std::nullopt, true, "damaged", "the profile is incomplete"},
      {"key only as a saved version",
       [&] {
         craft(file, "profile", {{"device.key", key_text('a'), 5}, {"sync.json", good_list}});
       },
       std::nullopt, true, "damaged", "the profile is incomplete"},
      {"short key",
       [&] {
         craft(file, "profile", {{"device.key", std::string(63, 'k')}, {"sync.json", good_list}});
       },
       std::nullopt, true, "io", "the profile's identity is damaged"},
      {"edited peer",
       [&] {
         std::string list = good_list;
         list.replace(list.find(peer(1).id), 16, "0000000000000000");
         craft(file, "profile", {{"device.key", key_text('a')}, {"sync.json", list}});
       },
       std::nullopt, true, "io", "the profile's pairing list is damaged"},
      {"sealed, no password",
       [&] {
         craft(file, "profile", {{"device.key", key_text('a')}, {"sync.json", good_list}},
               kPassword);
       },
       std::nullopt, true, "needs_password", ""},
      {"sealed, wrong password",
       [&] {
         craft(file, "profile", {{"device.key", key_text('a')}, {"sync.json", good_list}},
               kPassword);
       },
       "wrong horse battery", true, "wrong_password", ""},
      {"damaged file",
       [&] {
         craft(file, "profile", {{"device.key", key_text('a')}, {"sync.json", good_list}});
         std::string bytes = read_all(file);
         bytes[bytes.size() / 2] ^= 0x20;
         write_text(file, bytes);
       },
       std::nullopt, true, "damaged", ""},
      {"missing file", [&] { fs::remove(file); }, std::nullopt, true, "not_found", ""},
      {"already paired",
       [&] {
         craft(file, "profile", {{"device.key", key_text('a')}, {"sync.json", good_list}});
       },
       std::nullopt, false, "paired", "this computer already has paired devices or shared folders"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    auto r = profile_import(ProfileRequest{home, file, c.replace, c.password});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
    EXPECT_EQ(read_all(home / "device.key"), key_text('h'));
    EXPECT_EQ(read_all(home / "sync.json"), here);
    std::size_t names = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(home)) ++names;
    EXPECT_EQ(names, 2u) << "no backup folder, nothing else";
  }
}

// Replacing pairings backs up the old identity, pairings and invitations
// privately; the invitations of the old identity are gone.
TEST(ProfileImport, ReplaceBacksUpTheCurrentProfile) {
  TempDir tmp;
  const fs::path home = tmp.path() / "sync";
  const std::string old_list = pairings(1, true);
  identity(home, 'h', old_list);
  write_text(home / "invites.json", "[\"open invitation\"]");
  const fs::path file = tmp.path() / "in.kspack";
  const std::string list = pairings(2, false);
  craft(file, "profile", {{"device.key", key_text('a')}, {"sync.json", list}}, kPassword);

  auto r = done(profile_import(ProfileRequest{home, file, true, kPassword}));
  EXPECT_EQ(json::to_string(json::Value(r)),
            R"({"device_id":")" + id_of('a') + R"(","devices":2,"shares":0,"backup":true})");
  EXPECT_EQ(read_all(home / "device.key"), key_text('a'));
  EXPECT_EQ(mode_of(home / "device.key"), 0600u);
  EXPECT_EQ(read_all(home / "sync.json"), list);
  EXPECT_FALSE(fs::exists(home / "invites.json"));

  std::vector<fs::path> backups;
  for (const auto& e : fs::directory_iterator(home)) {
    if (e.path().filename().string().starts_with("backup-")) backups.push_back(e.path());
  }
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(mode_of(backups[0]), 0700u);
  EXPECT_EQ(read_all(backups[0] / "device.key"), key_text('h'));
  EXPECT_EQ(read_all(backups[0] / "sync.json"), old_list);
  EXPECT_EQ(read_all(backups[0] / "invites.json"), "[\"open invitation\"]");
  for (const char* name : {"device.key", "sync.json", "invites.json"}) {
    EXPECT_EQ(mode_of(backups[0] / name), 0600u) << name;
  }
}

TEST(ProfileExport, Failures) {
  TempDir tmp;
  const fs::path home = tmp.path() / "sync";
  const fs::path target = tmp.path() / "out" / "profile.kspack";

  // Never set up sharing: the read's own error, and nothing written.
  auto none = profile_export(ProfileRequest{home, target, false, std::nullopt});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "not_found");
  write_text(home / "device.key", std::string(63, 'k'));
  auto short_key = profile_export(ProfileRequest{home, target, false, std::nullopt});
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().code, "io");
  EXPECT_EQ(short_key.error().message, "this computer has no sharing identity yet");
  EXPECT_FALSE(fs::exists(target.parent_path()));

  identity(home, 'h', pairings(0, false));
  auto weak = profile_export(ProfileRequest{home, target, false, "short"});
  ASSERT_FALSE(weak);
  EXPECT_EQ(weak.error().code, "password_short");
  ASSERT_TRUE(fs::exists(target.parent_path()));
  EXPECT_TRUE(fs::is_empty(target.parent_path())) << "the temporary file is removed";

  write_text(target, "mine");
  auto there = profile_export(ProfileRequest{home, target, false, std::nullopt});
  ASSERT_FALSE(there);
  EXPECT_EQ(there.error().code, "exists");
  EXPECT_EQ(there.error().message, "a file with this name is already there");
  EXPECT_EQ(read_all(target), "mine");
  auto replaced = done(profile_export(ProfileRequest{home, target, true, std::nullopt}));
  EXPECT_EQ(json::to_string(json::Value(replaced)),
            R"({"devices":0,"shares":0,"protected":false})");
  EXPECT_EQ(mode_of(target), 0600u);
}

// Through the program: a sealed profile of one vault's sync folder, looked
// at with pack-info, taken by a computer that had an identity but no
// pairings; then the same profile refused where pairings exist, and taken
// with --replace.
TEST(ProfileProgram, RoundTripToAnotherDataFolder) {
  TempDir tmp;
  Cli cli(tmp.path() / "scratch");
  const fs::path from = tmp.path() / "a" / "vault";
  const fs::path to = tmp.path() / "b" / "vault";
  const std::string list = pairings(2, true);
  identity(tmp.path() / "a" / "sync", 'a', list);
  const fs::path file = tmp.path() / "moving" / "profile.kspack";

  const std::string line = std::string(kPassword) + "\n";
  Ran exported = cli({"profile-export", from.string(), file.string()}, line);
  ASSERT_EQ(exported.code, 0) << exported.out << exported.err;
  EXPECT_EQ(exported.out, "{\"done\":{\"devices\":2,\"shares\":1,\"protected\":true}}\n");
  EXPECT_EQ(mode_of(file), 0600u);

  Ran info = cli({"pack-info", file.string()}, line);
  ASSERT_EQ(info.code, 0) << info.out;
  EXPECT_NE(info.out.find(R"("kind":"profile")"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find(R"("app":"Kestrin 0.11.4")"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find(R"("files":2,"folders":0,"versions":0,"bytes":)" +
                          std::to_string(64 + list.size())),
            std::string::npos)
      << info.out;
  EXPECT_NE(info.out.find(R"("settings":{"device_id":")" + id_of('a') + "\"}"), std::string::npos)
      << info.out;

  // An identity and no pairings: no --replace needed, the old key kept aside.
  identity(tmp.path() / "b" / "sync", 'b', pairings(0, false));
  Ran imported = cli({"profile-import", to.string(), file.string()}, line);
  ASSERT_EQ(imported.code, 0) << imported.out << imported.err;
  EXPECT_EQ(imported.out, "{\"done\":{\"device_id\":\"" + id_of('a') +
                              "\",\"devices\":2,\"shares\":1,\"backup\":true}}\n");
  EXPECT_EQ(read_all(tmp.path() / "b" / "sync" / "device.key"), key_text('a'));
  EXPECT_EQ(read_all(tmp.path() / "b" / "sync" / "sync.json"), list);

  // Now it is paired: refused, then taken over with --replace.
  Ran again = cli({"profile-import", to.string(), file.string()}, line);
  EXPECT_EQ(again.code, 2);
  EXPECT_EQ(again.out,
            "{\"error\":{\"kind\":\"paired\",\"message\":\"this computer already has paired "
            "devices or shared folders\"}}\n");
  Ran replaced = cli({"profile-import", to.string(), file.string(), "--replace"}, line);
  EXPECT_EQ(replaced.code, 0) << replaced.out;
}

// A running watcher or server of the vault keeps its own identity and
// pairing list and writes them over an imported one: while one holds the
// vault, profile-import refuses and changes nothing; once it stopped, the
// same import goes through.
TEST(ProfileProgram, ImportWaitsUntilNothingHoldsTheVault) {
  TempDir tmp;
  Cli cli(tmp.path() / "scratch");
  const fs::path vault = tmp.path() / "b" / "vault";
  fs::create_directories(vault);
  const fs::path home = tmp.path() / "b" / "sync";
  const std::string here = pairings(0, false);
  identity(home, 'b', here);
  const fs::path file = tmp.path() / "profile.kspack";
  craft(file, "profile", {{"device.key", key_text('a')}, {"sync.json", pairings(2, true)}});

  {
    // The lock a vault host holds for as long as it runs.
    auto held = kestrin::relocate::lock(vault);
    ASSERT_TRUE(held) << held.error().message();
    Ran refused = cli({"profile-import", vault.string(), file.string()}, "\n");
    EXPECT_EQ(refused.code, 2) << refused.out << refused.err;
    EXPECT_EQ(refused.out, std::string("{\"error\":{\"kind\":\"in_use\",\"message\":\"") +
                               std::string(kVaultRunning) + "\"}}\n");
    EXPECT_EQ(read_all(home / "device.key"), key_text('b'));
    EXPECT_EQ(read_all(home / "sync.json"), here);
  }
  Ran imported = cli({"profile-import", vault.string(), file.string()}, "\n");
  ASSERT_EQ(imported.code, 0) << imported.out << imported.err;
  EXPECT_EQ(read_all(home / "device.key"), key_text('a'));
}

// A profile written without a password holds the device key as it is: the
// program says so on standard error, and only then.
TEST(ProfileProgram, AnUnprotectedExportWarnsOnStandardError) {
  TempDir tmp;
  Cli cli(tmp.path() / "scratch");
  const fs::path vault = tmp.path() / "a" / "vault";
  identity(tmp.path() / "a" / "sync", 'a', pairings(0, false));

  Ran bare = cli({"profile-export", vault.string(), (tmp.path() / "bare.kspack").string()}, "\n");
  ASSERT_EQ(bare.code, 0) << bare.out << bare.err;
  EXPECT_EQ(bare.out, "{\"done\":{\"devices\":0,\"shares\":0,\"protected\":false}}\n");
  EXPECT_EQ(bare.err, std::string(kUnprotectedProfile) + "\n");

  const std::string line = std::string(kPassword) + "\n";
  Ran sealed =
      cli({"profile-export", vault.string(), (tmp.path() / "sealed.kspack").string()}, line);
  ASSERT_EQ(sealed.code, 0) << sealed.out << sealed.err;
  EXPECT_EQ(sealed.err, "");
  // Nothing written: no warning either.
  Ran refused =
      cli({"profile-export", vault.string(), (tmp.path() / "bare.kspack").string()}, "\n");
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.err, "");
}

}  // namespace
}  // namespace kestrin_cli::packcmd
