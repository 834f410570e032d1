// Backups against real servers whose disk fills up or whose server dies in
// the middle of a large file: every kind names a full target alike, and the
// next run takes up what the failed one stored instead of sending it again
// under other names, leaving nothing on the server's disk that no catalog
// names.
//
// Each test runs again in a child process in a mount namespace of its own
// (small_volume.h), where the folder the server writes to is a small tmpfs
// that the test grows later; nothing stays mounted.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "base/file.h"
#include "remote/backup/catalog.h"
#include "remote/backup/envelope.h"
#include "remote/backup/run.h"
#include "remote/backup/tests/small_volume.h"
#include "remote/backup/tests/support.h"
#include "remote/store/open.h"
#include "remote/store/profile.h"
#include "remote/store/tests/await.h"
#include "remote/targets/ftps/tests/vsftpd_server.h"
#include "remote/targets/object/tests/servers.h"
#include "remote/targets/sftp/tests/sftp_server.h"

namespace kestrin_remote::backup {
namespace {

namespace fs = std::filesystem;
using kestrin::testing::TempDir;
using store::testing::await;
using testing::in_own_mount_namespace;
using testing::SmallVolume;

void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// One kind under test: its server, the store's profile and secrets, the
// folder the server writes to (made small) and where the keys begin in it.
struct Kind {
  std::string name;
  std::shared_ptr<void> server;
  profile::Profile profile;
  secrets::JobSecrets secrets;
  fs::path volume;
  fs::path keys_at;
  std::function<int()> sign_ins;  // connections made, where the server tells
  std::function<std::string()> log;
};

secrets::JobSecrets with_secret(std::string_view field, std::string_view value) {
  secrets::JobSecrets s;
  s.emplace(std::string(secrets::kJobOnly), secrets::Secret());
  if (!field.empty()) s.emplace(std::string(field), secrets::Secret(value));
  return s;
}

Kind make_kind(const std::string& name, const fs::path& scratch) {
  Kind k;
  k.name = name;
  if (name == "sftp") {
    // The server answers late, as a far one does: how a full disk is named
    // must not hang on how the failed uploads' answers interleave.
    sftp::Sshd::Options late;
    late.reply_delay = std::chrono::milliseconds(20);
    auto s = std::make_shared<sftp::Sshd>(late);
    k.profile = s->profile("/data/backup");
    k.secrets = sftp::Sshd::secrets();
    k.volume = s->data();
    k.keys_at = s->data() / "backup";
    k.sign_ins = [s] { return s->sign_ins(); };
    k.log = [s] { return s->log(); };
    k.server = s;
  } else if (name == "ftps") {
    auto s = std::make_shared<ftps::Vsftpd>(true);
    k.profile = s->profile("/data/backup");
    k.secrets = with_secret("", "");
    k.volume = s->data();
    k.keys_at = s->data() / "backup";
    k.log = [s] { return s->log(); };
    k.server = s;
  } else if (name == "webdav") {
    auto s = std::make_shared<object::testing::ApacheDav>("kestrin", "dav pass");
    k.profile.kind = "webdav";
    k.profile.fields = {{"url", "http://127.0.0.1:" + std::to_string(s->port()) + "/dav"},
                        {"user", "kestrin"},
                        {"folder", "backups"}};
    k.secrets = with_secret("password", "dav pass");
    k.volume = s->root();
    k.keys_at = s->root() / "backups";
    k.server = s;
  } else {
    fs::create_directories(scratch / "share");
    k.profile.kind = "share";
    k.profile.fields = {{"path", (scratch / "share").string()}};
    k.secrets = with_secret("", "");
    k.volume = scratch / "share";
    k.keys_at = scratch / "share";
  }
  k.profile.id = std::string(testing::kTargetId);
  k.profile.name = name;
  k.profile.fields["timeout"] = "60";
  return k;
}

// Incompressible bytes.
std::string noise(std::size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& c : out) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

class FailedRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(vault() / "kestrin.json", R"({"v":1})");
    write_file(vault() / "objects/ab/cdef01", "first object");
    // Three parts, the last short.
    write_file(vault() / "packs/big.pack", noise(2 * kPartSize + 4096, 7));
    write_file(snapshot(), "index snapshot");
    o.vault_folder = vault();
    o.index_snapshot = snapshot();
    o.state_file = vault() / "backup" / (std::string(testing::kTargetId) + ".json");
  }
  fs::path vault() const { return dir.path() / "vault"; }
  fs::path snapshot() const { return vault() / "backup/index.sqlite"; }

  Result<RunReport> run(store::RemoteStore& s, const profile::Retention* r) {
    Progress p;
    return await(run_inner(s, o, r, p));
  }

  // Every file on the server's disk below `keys_at` that is neither a
  // catalog nor named by one (the catalogs read from the disk too).
  std::set<std::string> unnamed(const fs::path& keys_at) {
    const std::string root = std::string(testing::kVault);
    const fs::path catalogs = keys_at / root / "catalog";
    std::set<std::string> referenced;
    for (const auto& e : fs::directory_iterator(catalogs)) {
      const std::string name = root + "/catalog/" + e.path().filename().string();
      referenced.insert(name);
      const auto bytes = kestrin::base::read_file(e.path());
      EXPECT_TRUE(bytes.has_value()) << name;
      if (!bytes) continue;
      auto checked =
          check_catalog(*bytes, name, std::stoull(e.path().filename().string().substr(0, 20)), o);
      EXPECT_TRUE(checked.has_value()) << name;
      if (!checked) continue;
      for (const Entry& entry : checked->body.entries) {
        for (std::uint32_t n = 0; n < std::max<std::uint32_t>(entry.parts, 1); ++n) {
          referenced.insert(part_key(entry.key, n));
        }
      }
    }
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(keys_at)) {
      if (!e.is_regular_file()) continue;
      const std::string key = fs::relative(e.path(), keys_at).string();
      if (!referenced.contains(key)) out.insert(key);
    }
    return out;
  }

  TempDir dir{"failed-runs"};
  BackupOptions o = testing::options(false);
  const profile::Retention keep_all{true, 3650, 10, 0};
};

class FullTarget : public FailedRuns, public ::testing::WithParamInterface<std::string> {};

// The target fills up at the large file's second part: the run fails with
// target_full at once (no reconnecting); once the disk has room, the next
// run sends the first part no more and leaves nothing unnamed on the disk.
TEST_P(FullTarget, IsNamedAlikeAndTheNextRunLeavesNothingBehind) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small volume";
  if (!in_own_mount_namespace()) return;
  TempDir scratch("full-target-scratch");
  Kind k = make_kind(GetParam(), scratch.path());
  SmallVolume volume(k.volume, "12m");
  auto opened = store::open(k.profile, k.secrets);
  ASSERT_TRUE(opened.has_value()) << opened.error().word();
  store::RemoteStore& s = **opened;

  auto full = run(s, &keep_all);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().word(), "target_full") << (k.log ? k.log() : "");
  // No reconnecting: at most one sign-in per upload in flight.
  if (k.sign_ins) {
    EXPECT_LE(k.sign_ins(), 4);
  }

  volume.grow();
  auto again = run(s, &keep_all);
  ASSERT_TRUE(again.has_value()) << again.error().word();
  EXPECT_EQ(again->generation, 1u);
  // The large file's first part is on the target already.
  EXPECT_LT(again->bytes_sent, 2 * kPartSize);
  EXPECT_EQ(unnamed(k.keys_at), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Kinds, FullTarget, ::testing::Values("sftp", "ftps", "webdav", "share"),
                         [](const auto& info) { return info.param; });

// The SFTP server dies while the large file's second part is being
// written, and comes back: the next run stores the file under the same
// name, sends its first part no more, and neither the parts nor the
// half-written upload stay behind unnamed.
TEST_F(FailedRuns, AKilledServersUploadsAreTakenUpAndItsLeftoversRemoved) {
  sftp::Sshd server;
  auto opened = server.store(server.profile("/data/backup"));
  ASSERT_TRUE(opened);
  const std::string big = std::string(testing::kVault) + "/packs/big.pack";
  const fs::path upload = server.data() / "backup" / (big + "~p1.part");
  std::atomic<bool> running{true};
  std::atomic<bool> crashed{false};
  std::thread killer([&] {
    // Once the upload is under way on the server; bounded, and it ends
    // with the run at the latest.
    for (int i = 0; i < 60'000 && running && !crashed; ++i) {
      std::error_code ec;
      if (fs::exists(upload, ec)) {
        server.crash();
        crashed = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  });
  auto failed = run(*opened, &keep_all);
  running = false;
  killer.join();
  ASSERT_TRUE(crashed) << "the upload was never seen under way";
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().word(), "connect");
  ASSERT_TRUE(fs::exists(server.data() / "backup" / big));

  ASSERT_TRUE(server.restart()) << server.log();
  auto again = run(*opened, &keep_all);
  ASSERT_TRUE(again.has_value()) << again.error().word();
  EXPECT_LT(again->bytes_sent, 2 * kPartSize);
  EXPECT_EQ(unnamed(server.data() / "backup"), std::set<std::string>{});
}

}  // namespace
}  // namespace kestrin_remote::backup
