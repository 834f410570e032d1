// The sync profile read, checked and installed in a data folder, and the
// place of a shared folder read and moved, all without a service.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "base/file.h"
#include "sync/service/helpers.h"
#include "sync/service/profile.h"
#include "sync/service/store.h"
#include "testing/temp_dir.h"

namespace {

using namespace kestrin_sync::service;
using kestrin::base::Bytes;
using kestrin::base::IoKind;
using kestrin::testing::TempDir;
namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A device key whose public half is 32 bytes of `fill`.
std::string key_text(char fill) { return std::string(32, 'p') + std::string(32, fill); }

Peer peer(std::uint8_t fill) {
  std::array<std::uint8_t, 32> k{};
  k.fill(fill);
  Peer p;
  p.public_key = hex(k);
  p.id = device_id(k);
  p.name = "Peer";
  return p;
}

Share share(std::string id, std::string folder) {
  Share s;
  s.id = std::move(id);
  s.name = "S";
  s.folder = std::move(folder);
  s.owner = false;
  return s;
}

TEST(Profile, ReadGivesTheFilesAsTheyAre) {
  TempDir tmp;
  // No identity yet, or a damaged one.
  EXPECT_EQ(profile_read(tmp.path()).error().kind, IoKind::NotFound);
  for (std::size_t n : {std::size_t{63}, std::size_t{65}, std::size_t{5000}}) {
    write_text(tmp.path() / "device.key", std::string(n, 'k'));
    EXPECT_EQ(profile_read(tmp.path()).error().message(),
              "this computer has no sharing identity yet")
        << n;
  }

  // A key and no sync.json: the empty pairing list.
  write_text(tmp.path() / "device.key", key_text('a'));
  auto p = profile_read(tmp.path());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(std::string(p->key.begin(), p->key.end()), key_text('a'));
  EXPECT_EQ(std::string(p->pairings.begin(), p->pairings.end()), R"({"peers":[],"shares":[]})");

  // sync.json as written, unchanged.
  const std::string text = "{ \"peers\": [], \"shares\": [] }\n";
  write_text(tmp.path() / "sync.json", text);
  auto again = profile_read(tmp.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(std::string(again->pairings.begin(), again->pairings.end()), text);
  write_text(tmp.path() / "sync.json", "{");
  EXPECT_EQ(profile_read(tmp.path()).error().message(), "the pairing list is damaged");
}

TEST(Profile, CheckTable) {
  Store good;
  good.peers = {peer(1), peer(2)};
  good.shares = {share("s1", "/data/a")};
  auto text = [](const Store& s) { return bytes(store_to_text(s)); };

  auto summary = profile_check(bytes(key_text('a')), text(good));
  ASSERT_TRUE(summary);
  std::array<std::uint8_t, 32> pub{};
  pub.fill('a');
  EXPECT_EQ(*summary, (ProfileSummary{device_id(pub), 2, 1}));

  Store edited = good;
  edited.peers[1].id = "0000000000000000";
  Store odd = good;
  odd.peers[0].public_key += "a";
  Store no_folder = good;
  no_folder.shares[0].folder.clear();
  Store no_id = good;
  no_id.shares[0].id.clear();
  struct Case {
    const char* what;
    Bytes key;
    Bytes pairings;
    const char* error;
  };
  const Case cases[] = {
      {"short key", bytes(std::string(63, 'k')), text(good), "the profile's identity is damaged"},
      {"not a store", bytes(key_text('a')), bytes("[]"), "the profile's pairing list is damaged"},
      {"edited id", bytes(key_text('a')), text(edited), "the profile's pairing list is damaged"},
      {"odd key text", bytes(key_text('a')), text(odd), "the profile's pairing list is damaged"},
      {"no folder", bytes(key_text('a')), text(no_folder), "the profile's pairing list is damaged"},
      {"no id", bytes(key_text('a')), text(no_id), "the profile's pairing list is damaged"},
  };
  for (const auto& c : cases) {
    auto r = profile_check(c.key, c.pairings);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
    EXPECT_EQ(r.error().kind, IoKind::InvalidData) << c.what;
  }
}

TEST(Profile, InstallBacksUpPrivatelyAndRefusesWithoutReplace) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "sync";
  Store incoming;
  incoming.peers = {peer(5)};
  const Bytes pairings = bytes(store_to_text(incoming));

  // Nothing here yet: installed, nothing backed up, the folder private.
  auto first = profile_install(dir, bytes(key_text('a')), pairings, false);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(*first);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(read_text(dir / "device.key"), key_text('a'));
  EXPECT_EQ(mode_of(dir / "device.key"), 0600u);

  // Now it has a paired device: refused without replace, nothing changed.
  write_text(dir / "invites.json", "[\"secret\"]");
  auto refused =
      profile_install(dir, bytes(key_text('b')), bytes(R"({"peers":[],"shares":[]})"), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoKind::AlreadyExists);
  EXPECT_EQ(refused.error().message(),
            "this computer already has paired devices or shared folders");
  EXPECT_EQ(read_text(dir / "device.key"), key_text('a'));

  // With replace: the old files are copied aside, private in a private
  // folder; sync.json holds exactly the profile's bytes; invites.json goes.
  const std::string old_sync = read_text(dir / "sync.json");
  const std::string empty = R"({"peers":[],"shares":[]})";
  auto replaced = profile_install(dir, bytes(key_text('b')), bytes(empty), true);
  ASSERT_TRUE(replaced) << replaced.error().message();
  ASSERT_TRUE(*replaced);
  const fs::path backup = **replaced;
  EXPECT_EQ(backup.parent_path(), dir);
  EXPECT_TRUE(backup.filename().string().starts_with("backup-"));
  EXPECT_EQ(mode_of(backup), 0700u);
  EXPECT_EQ(read_text(backup / "device.key"), key_text('a'));
  EXPECT_EQ(read_text(backup / "sync.json"), old_sync);
  EXPECT_EQ(read_text(backup / "invites.json"), "[\"secret\"]");
  for (const char* name : {"device.key", "sync.json", "invites.json"}) {
    EXPECT_EQ(mode_of(backup / name), 0600u) << name;
  }
  EXPECT_EQ(read_text(dir / "sync.json"), empty);
  EXPECT_EQ(read_text(dir / "device.key"), key_text('b'));
  EXPECT_FALSE(fs::exists(dir / "invites.json"));
  EXPECT_FALSE(fs::exists(dir / "sync.json.import"));

  // An empty pairing list needs no replace, and the old key is still kept.
  TempDir other;
  write_text(other.path() / "device.key", key_text('c'));
  write_text(other.path() / "sync.json", empty);
  auto quiet = profile_install(other.path(), bytes(key_text('d')), pairings, false);
  ASSERT_TRUE(quiet && *quiet);
  EXPECT_EQ(read_text(**quiet / "device.key"), key_text('c'));

  // One shared folder and no peers still needs replace.
  Store one;
  one.shares = {share("s1", "/data/x")};
  ASSERT_TRUE(save_store(other.path(), one));
  EXPECT_EQ(profile_install(other.path(), bytes(key_text('d')), pairings, false).error().kind,
            IoKind::AlreadyExists);
  // A damaged profile installs nothing.
  EXPECT_FALSE(profile_install(other.path(), bytes("short"), pairings, true));
  EXPECT_EQ(read_text(other.path() / "device.key"), key_text('d'));
}

TEST(Profile, ABackupNeverOverwritesAnEarlierOne) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "sync";
  const std::string empty = R"({"peers":[],"shares":[]})";
  write_text(dir / "device.key", key_text('a'));
  write_text(dir / "sync.json", empty);
  // Earlier backups under every name this second could give.
  const std::uint64_t t = now();
  for (std::uint64_t s = t; s <= t + 30; ++s) {
    write_text(dir / ("backup-" + std::to_string(s)) / "device.key", "earlier");
  }
  auto replaced = profile_install(dir, bytes(key_text('b')), bytes(empty), true);
  ASSERT_TRUE(replaced && *replaced) << (replaced ? "" : replaced.error().message());
  EXPECT_EQ(read_text(**replaced / "device.key"), key_text('a'));
  EXPECT_EQ(mode_of(**replaced), 0700u);
  for (std::uint64_t s = t; s <= t + 30; ++s) {
    EXPECT_EQ(read_text(dir / ("backup-" + std::to_string(s)) / "device.key"), "earlier");
  }
  // Twice in a row: two backups, each holding the key it replaced.
  auto again = profile_install(dir, bytes(key_text('c')), bytes(empty), true);
  ASSERT_TRUE(again && *again);
  EXPECT_NE(**again, **replaced);
  EXPECT_EQ(read_text(**again / "device.key"), key_text('b'));
  EXPECT_EQ(read_text(**replaced / "device.key"), key_text('a'));
}

// One service at a time uses a data folder, whatever path leads to it: a
// second is refused at once, naming the folder and the process that has it,
// and so is a profile install; the holder's note goes with its hold, and
// the folder is free again for the next.
TEST(Profile, OneServiceAtATimeUsesADataFolder) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "sync";
  fs::create_directories(dir);
  fs::create_directory_symlink(dir, tmp.path() / "link");
  const std::string busy = "the sync data folder " + fs::canonical(dir).string() +
                           " is in use by another Kestrin process (pid " +
                           std::to_string(::getpid()) + ")";
  {
    auto first = use_data_dir(dir);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(read_text(dir / kInUseFile), std::to_string(::getpid()) + " sync\n");
    for (const fs::path& name : {dir, tmp.path() / "link", dir / "."}) {
      SCOPED_TRACE(name);
      auto second = use_data_dir(name);
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().kind, IoKind::WouldBlock);
      EXPECT_EQ(second.error().message(), busy);
      auto claimed = claim_data_dir(name);
      ASSERT_FALSE(claimed);
      EXPECT_EQ(claimed.error().kind, IoKind::WouldBlock);
    }
    // Handed on within the process, the hold stays one.
    DataDirHold moved;
    moved = std::move(*first);
    EXPECT_FALSE(use_data_dir(dir));
  }
  EXPECT_EQ(read_text(dir / kInUseFile), "");
  auto next = use_data_dir(tmp.path() / "link");
  ASSERT_TRUE(next) << next.error().message();

  // A note left by a process that ended without letting go is no hold.
  *next = DataDirHold();
  write_text(dir / kInUseFile, "2147483646 sync\n");
  EXPECT_TRUE(use_data_dir(dir));
}

// A profile install holds the folder for a moment only: a service that
// starts meanwhile waits for it instead of going without sync.
TEST(Profile, AServiceStartWaitsForAProfileBeingInstalled) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "sync";
  auto claimed = claim_data_dir(dir);
  ASSERT_TRUE(claimed) << claimed.error().message();
  EXPECT_EQ(read_text(dir / kInUseFile), std::to_string(::getpid()) + " profile\n");
  std::optional<std::expected<DataDirHold, kestrin::base::IoError>> used;
  std::thread service([&] { used.emplace(use_data_dir(dir)); });
  // Lets the start find the install under way (it passes either way).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  *claimed = DataDirHold();
  service.join();
  ASSERT_TRUE(used && *used) << (used ? used->error().message() : "");
  EXPECT_EQ(read_text(dir / kInUseFile), std::to_string(::getpid()) + " sync\n");
}

TEST(Profile, ShareFolderAndMovingIt) {
  TempDir tmp;
  EXPECT_EQ(share_folder(tmp.path(), "s1").error().message(), "no such shared folder");
  EXPECT_EQ(set_share_folder(tmp.path(), "s1", "/x").error().kind, IoKind::NotFound);
  Store st;
  st.shares = {share("s1", "/data/a/b"), share("s2", "/elsewhere")};
  st.shares[1].owner = true;
  st.shares[1].on_demand = true;
  ASSERT_TRUE(save_store(tmp.path(), st));

  auto found = share_folder(tmp.path(), "s2");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->folder, "/elsewhere");
  EXPECT_TRUE(found->owner);
  EXPECT_TRUE(found->on_demand);

  struct Case {
    const char* to;
    bool ok;
  };
  for (const Case c : {Case{"/data/a", false}, Case{"/data", false}, Case{"/data/a/b/c", false},
                       Case{"/data/a/b", false}, Case{"/data/ab", true}, Case{"/elsewhere", true},
                       Case{"/elsewhere2/x", true}}) {
    auto r = set_share_folder(tmp.path(), "s2", c.to);
    EXPECT_EQ(r.has_value(), c.ok) << c.to;
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "another shared folder is there") << c.to;
      EXPECT_EQ(r.error().kind, IoKind::AlreadyExists) << c.to;
    } else {
      EXPECT_EQ(share_folder(tmp.path(), "s2")->folder, c.to);
    }
  }
  EXPECT_EQ(set_share_folder(tmp.path(), "s3", "/z").error().message(), "no such shared folder");
}

}  // namespace
