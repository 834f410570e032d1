// profile-export and profile-import: the failures of each, named by their
// words, with nothing changed on disk; the backup made when a profile
// replaces pairings; and a round trip through the built kestrin-cli from one
// data folder to another.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <array>
#include <chrono>
#include <functional>
#include <string>

#include "base/file.h"
#include "cli/packcmd.h"
#include "cli/tests/cli_process.h"
#include "engine/upkeep/relocate.h"
#include "pack/pack.h"
#include "sync/service/helpers.h"
#include "sync/service/profile.h"
#include "sync/service/store.h"
#include "testing/loopback.h"

namespace kestrin_cli::packcmd {
namespace {

namespace json = kestrin::json;
namespace sync = kestrin_sync::service;
using kestrin::base::Bytes;
using testing::Cli;
using testing::Ran;
using testing::read_all;
using testing::TempDir;
using testing::wait_until;
using namespace std::chrono_literals;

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

// A real vault at `vault`, its name key kept in `keys`.
void make_vault(const Cli& cli, const fs::path& keys, const fs::path& vault) {
  fs::create_directories(keys);
  Ran made = cli({"--key-store", "none", "--key-backup", keys.string(), "create", vault.string()});
  ASSERT_EQ(made.code, 0) << made.err;
}

// Whether something holds the sync data folder's in-use lock: tried alone
// and let go at once.
bool in_use(const fs::path& sync_dir) {
  const fs::path file = sync_dir / sync::kInUseFile;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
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
    for (const auto& e : fs::directory_iterator(home)) {
      if (e.path().filename() != sync::kInUseFile) ++names;
    }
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

// A running sync service holds its data folder: whatever name leads to that
// folder, a profile is not installed under it, and nothing changes; once the
// service lets go, the same import goes through.
TEST(ProfileImport, RefusedWhileAServiceUsesTheSyncFolder) {
  TempDir tmp;
  const fs::path desk = tmp.path() / "desk";
  const fs::path home = desk / "sync";
  const std::string here = pairings(1, true);
  identity(home, 'h', here);
  fs::create_directory_symlink(desk, tmp.path() / "alias");
  fs::create_directory_symlink(home, tmp.path() / "link");
  const fs::path file = tmp.path() / "in.kspack";
  craft(file, "profile", {{"device.key", key_text('a')}, {"sync.json", pairings(2, false)}});
  const std::string refusal = "Kestrin is running with the sync data folder " +
                              fs::canonical(home).string() + ": stop it, then import the profile";
  {
    auto service = sync::use_data_dir(tmp.path() / "link");
    ASSERT_TRUE(service) << service.error().message();
    for (const fs::path& name :
         {home, tmp.path() / "alias" / "sync", tmp.path() / "link", desk / "." / "sync"}) {
      SCOPED_TRACE(name);
      auto r = profile_import(ProfileRequest{name, file, true, std::nullopt});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, "in_use");
      EXPECT_EQ(r.error().message, refusal);
      EXPECT_EQ(read_all(home / "device.key"), key_text('h'));
      EXPECT_EQ(read_all(home / "sync.json"), here);
      for (const auto& e : fs::directory_iterator(home)) {
        EXPECT_FALSE(e.path().filename().string().starts_with("backup-")) << e.path();
      }
    }
  }
  done(profile_import(ProfileRequest{tmp.path() / "alias" / "sync", file, true, std::nullopt}));
  EXPECT_EQ(read_all(home / "device.key"), key_text('a'));
}

TEST(ProfileExport, Failures) {
  TempDir tmp;
  const fs::path home = tmp.path() / "sync";
  const fs::path target = tmp.path() / "out" / "profile.kspack";

  // Never set up sharing: the read's own error, and nothing written.
  auto none = profile_export(ProfileRequest{home, target, false, std::nullopt});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "not_found");
  EXPECT_EQ(none.error().message, "no device key at " + (home / "device.key").string() +
                                      ": sharing has not started on this computer yet");
  fs::create_directories(home);
  auto no_key = profile_export(ProfileRequest{home, target, false, std::nullopt});
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message, none.error().message);
  // A key that cannot be read is named as well.
  fs::create_directories(home / "device.key");
  auto unreadable = profile_export(ProfileRequest{home, target, false, std::nullopt});
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message.starts_with((home / "device.key").string() + ": "))
      << unreadable.error().message;
  fs::remove(home / "device.key");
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
  make_vault(cli, tmp.path() / "keys", from);
  make_vault(cli, tmp.path() / "keys", to);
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
  make_vault(cli, tmp.path() / "keys", vault);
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

// Only a vault has a sync data folder: beside any other folder, or a folder
// that is not there, both commands refuse with one line naming it, and read
// or make nothing there.
TEST(ProfileProgram, AFolderThatIsNotAVaultIsRefused) {
  TempDir tmp;
  Cli cli(tmp.path() / "scratch");
  const fs::path desk = tmp.path() / "desk";
  const fs::path docs = desk / "Documents";
  fs::create_directories(docs);
  const std::string here = pairings(1, true);
  identity(desk / "sync", 'h', here);
  const fs::path lone = tmp.path() / "lone" / "Documents";
  fs::create_directories(lone);
  const fs::path file = tmp.path() / "profile.kspack";
  craft(file, "profile", {{"device.key", key_text('a')}, {"sync.json", pairings(2, false)}});
  const fs::path out = tmp.path() / "out.kspack";

  const struct {
    std::vector<std::string> args;
    fs::path folder;
  } cases[] = {
      {{"profile-import", docs.string(), file.string(), "--replace"}, docs},
      {{"profile-import", lone.string(), file.string()}, lone},
      {{"profile-import", (desk / "gone").string(), file.string()}, desk / "gone"},
      {{"profile-export", docs.string(), out.string()}, docs},
      {{"profile-export", lone.string(), out.string()}, lone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.folder.string());
    Ran ran = cli(c.args, "\n");
    EXPECT_EQ(ran.code, 2) << ran.err;
    EXPECT_EQ(ran.out, "{\"error\":{\"kind\":\"not_found\",\"message\":\"no vault at " +
                           c.folder.string() + "\"}}\n");
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(read_all(desk / "sync" / "device.key"), key_text('h'));
    EXPECT_EQ(read_all(desk / "sync" / "sync.json"), here);
    EXPECT_FALSE(fs::exists(lone.parent_path() / "sync"));
    EXPECT_FALSE(fs::exists(out));
  }
}

// The sync data folder of a running watcher or server is shared by every
// vault beside its own: while it runs, a profile is not imported into
// another of those vaults, nor through a link to their folder or to the
// vault itself, and nothing changes; once it stopped, the same import goes
// through. A link to a vault leads both commands to the sync data folder a
// watcher of the link would use, never to one beside the link.
TEST(ProfileProgram, ImportWaitsUntilNoHostUsesTheSyncFolder) {
  TempDir tmp;
  Cli cli(tmp.path() / "scratch");
  cli.set_env("HOME", (tmp.path() / "home").string());
  cli.set_env("KESTRIN_SYNC_PORT", "0");
  cli.set_env("KESTRIN_SETUP_PORT", std::to_string(kestrin::testing::free_port()));
  cli.set_env("KESTRIN_NAS", std::nullopt);
  fs::create_directories(tmp.path() / "home");
  const fs::path keys = tmp.path() / "keys";
  const fs::path file = tmp.path() / "profile.kspack";
  craft(file, "profile", {{"device.key", key_text('a')}, {"sync.json", pairings(2, true)}});

  const struct {
    const char* host;
    fs::path folder;  // the host's vault and the sync data folder lie in it
  } hosts[] = {{"watch", tmp.path() / "desk"}, {"server", tmp.path() / "srv"}};
  for (const auto& h : hosts) {
    SCOPED_TRACE(h.host);
    const fs::path sync_dir = h.folder / "sync";
    const fs::path second = h.folder / "second";
    std::vector<std::string> args = {"--key-store", "none", "--key-backup", keys.string()};
    if (std::string_view(h.host) == "watch") {
      make_vault(cli, keys, h.folder / "vault");
      // Sharing was set up: the watcher starts its sync service at once.
      identity(sync_dir, 'h', pairings(0, false));
      args.insert(args.end(), {"watch", (h.folder / "vault").string()});
    } else {
      args = {"server", "--data", h.folder.string()};
    }
    auto host = cli.start(args, h.host);
    ASSERT_TRUE(host.started());
    // The host marks the folder as in use once its sync service runs.
    EXPECT_TRUE(wait_until([&] { return in_use(sync_dir); }, 60s)) << host.out() << host.err();
    make_vault(cli, keys, second);
    fs::create_directory_symlink(h.folder, tmp.path() / (std::string(h.host) + "-alias"));
    const fs::path elsewhere = tmp.path() / (std::string(h.host) + "-elsewhere");
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(second, elsewhere / "v2");
    const std::string key = read_all(sync_dir / "device.key");
    const std::string list = read_all(sync_dir / "sync.json");

    Ran exported = cli({"profile-export", (elsewhere / "v2").string(),
                        (tmp.path() / (std::string(h.host) + ".kspack")).string()},
                       "\n");
    EXPECT_EQ(exported.code, 0) << exported.out << exported.err;
    for (const fs::path& vault :
         {second, tmp.path() / (std::string(h.host) + "-alias") / "second", elsewhere / "v2"}) {
      SCOPED_TRACE(vault);
      Ran refused = cli({"profile-import", vault.string(), file.string(), "--replace"}, "\n");
      EXPECT_EQ(refused.code, 2) << refused.err;
      EXPECT_EQ(refused.out,
                "{\"error\":{\"kind\":\"in_use\",\"message\":\"Kestrin is running "
                "with the sync data folder " +
                    fs::canonical(sync_dir).string() + ": stop it, then import the profile\"}}\n");
    }
    EXPECT_FALSE(fs::exists(elsewhere / "sync"));
    // The host's own vault is held by the host itself.
    Ran own =
        cli({"profile-import", (h.folder / "vault").string(), file.string(), "--replace"}, "\n");
    EXPECT_EQ(own.out, std::string("{\"error\":{\"kind\":\"in_use\",\"message\":\"") +
                           std::string(kVaultRunning) + "\"}}\n");
    EXPECT_EQ(read_all(sync_dir / "device.key"), key);
    EXPECT_EQ(read_all(sync_dir / "sync.json"), list);

    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(), 0) << host.out() << host.err();
    EXPECT_FALSE(in_use(sync_dir));
    Ran imported = cli({"profile-import", second.string(), file.string(), "--replace"}, "\n");
    EXPECT_EQ(imported.code, 0) << imported.out << imported.err;
    EXPECT_EQ(read_all(sync_dir / "device.key"), key_text('a'));
  }
}

// A profile written without a password holds the device key as it is: the
// program says so on standard error, and only then.
TEST(ProfileProgram, AnUnprotectedExportWarnsOnStandardError) {
  TempDir tmp;
  Cli cli(tmp.path() / "scratch");
  const fs::path vault = tmp.path() / "a" / "vault";
  make_vault(cli, tmp.path() / "keys", vault);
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
