// Jobs against real servers with a pinned host key or certificate: a job
// against a target without a pin, or with another pin, fails and names the
// fingerprint the server showed; pinning that fingerprint lets the next job
// through. sshd, vsftpd and MariaDB are started by the tests on 127.0.0.1.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "remote/backup/keys.h"
#include "remote/store/runtime.h"
#include "remote/targets/ftps/tests/vsftpd_server.h"
#include "remote/targets/mysql/tests/mariadb_server.h"
#include "remote/targets/sftp/tests/sftp_server.h"
#include "testing/temp_dir.h"
#include "worker/backup_job.h"

namespace kestrin_worker::backup {
namespace {

namespace remote = kestrin_remote::backup;
namespace store = kestrin_remote::store;
namespace secrets = kestrin_remote::secrets;
using kestrin::testing::TempDir;
using namespace std::chrono_literals;

constexpr std::string_view kVault = "3b241101-e2bb-4255-8caf-4136c566a962";

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// One target kind under test: its profile, the secrets a job gets, the
// field its pin goes into and the error a wrong pin gives.
struct Target {
  Profile profile;
  secrets::JobSecrets secrets;
  std::string pin_field;
  std::string wrong_pin_error;
  std::string fingerprint;  // what the server shows
};

class PinnedJob : public ::testing::Test {
 protected:
  void SetUp() override {
    write(vault() / "kestrin.json", "{}");
    write(vault() / "objects/ab/cd", "object");
  }
  fs::path vault() const { return dir.path() / "vault"; }

  // One backup job as the job thread runs it: no store handed in, so the
  // job opens the target's store itself.
  Outcome run(const Target& t) {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 3;
    const auto keys = remote::BackupKeys::derive(seed, t.profile.id);
    const fs::path snapshot = vault() / "backup/index-x-1.sqlite";
    write(snapshot, "snapshot");
    remote::BackupOptions options{.keep_list = {},
                                  .vault_folder = vault(),
                                  .index_snapshot = snapshot,
                                  .state_file = vault() / "backup" / (t.profile.id + ".json"),
                                  .folder = {},
                                  .vault_id = std::string(kVault),
                                  .target_id = t.profile.id,
                                  .keys = keys};
    remote::Progress progress;
    std::optional<Outcome> out;
    store::run_blocking([&]() -> asio::awaitable<void> {
      // The store the job opens is dropped on the run time it connected on.
      store::StorePtr none;
      out.emplace(co_await run_job(t.profile, t.secrets, options, "run", progress, none));
    });
    return std::move(*out);
  }

  // Without a pin, with another pin, then with the pin the first answer
  // named.
  void pin_round(Target t) {
    t.profile.fields.erase(t.pin_field);
    const Outcome unpinned = run(t);
    EXPECT_EQ(unpinned.error, std::optional<std::string>("no_pin"));
    ASSERT_EQ(unpinned.seen_fingerprint, std::optional<std::string>(t.fingerprint));
    EXPECT_EQ(unpinned.files, 0u);
    EXPECT_EQ(unpinned.warning, std::nullopt);

    // A pin of another key: refused, and the key the server now shows named.
    std::string other = t.fingerprint;
    other[other.size() - 2] = other[other.size() - 2] == 'A' ? 'B' : 'A';
    t.profile.fields[t.pin_field] = other;
    const Outcome wrong = run(t);
    EXPECT_EQ(wrong.error, std::optional<std::string>(t.wrong_pin_error));
    EXPECT_EQ(wrong.seen_fingerprint, std::optional<std::string>(t.fingerprint));

    t.profile.fields[t.pin_field] = *unpinned.seen_fingerprint;
    const Outcome pinned = run(t);
    ASSERT_EQ(pinned.error, std::nullopt) << *pinned.error;
    EXPECT_EQ(pinned.seen_fingerprint, std::nullopt);
    EXPECT_EQ(pinned.generation, 1u);
    EXPECT_GE(pinned.uploaded, 2u);
  }

  TempDir dir{"pinned-job"};
};

TEST_F(PinnedJob, SftpNamesTheHostKeyItSaw) {
  kestrin_remote::sftp::Sshd server;
  Target t{server.profile("/data/backup"), server.secrets(), "ssh_pin", "host_key_changed",
           server.fingerprint()};
  ASSERT_NO_FATAL_FAILURE(pin_round(std::move(t))) << server.log();
}

TEST_F(PinnedJob, FtpsNamesTheCertificateItSaw) {
  kestrin_remote::ftps::Vsftpd server(true);
  secrets::JobSecrets s;
  s.emplace(std::string(secrets::kJobOnly), secrets::Secret());
  Target t{server.profile("/data/backup"), std::move(s), "tls_pin", "tls_untrusted",
           server.fingerprint()};
  ASSERT_NO_FATAL_FAILURE(pin_round(std::move(t))) << server.log();
}

TEST_F(PinnedJob, MysqlNamesTheCertificateItSaw) {
  std::string why;
  auto server = kestrin_remote::db::testing::MariadbServer::start(1 << 20, why);
  if (!server) GTEST_SKIP() << "no MariaDB server: " << why;
  Profile p;
  p.id = "00000000000000f3";
  p.name = "db";
  p.kind = "mysql";
  p.fields = {{"host", "127.0.0.1"},
              {"port", std::to_string(server->port())},
              {"database", "kestrin"},
              {"user", "kestrin"},
              {"timeout", "60"}};
  secrets::JobSecrets s;
  s.emplace(std::string(secrets::kJobOnly), secrets::Secret());
  s.emplace("password", secrets::Secret("pw"));
  Target t{std::move(p), std::move(s), "tls_pin", "tls_untrusted", server->cert().pin_colon};
  ASSERT_NO_FATAL_FAILURE(pin_round(std::move(t)));
}

// A job that fails after good ones, on a plain FTP target (the password
// goes out in the clear): its history line and status keep the warning and
// name the generation the target still holds.
TEST(FailedJob, KeepsItsWarningAndTheTargetsGeneration) {
  kestrin_remote::ftps::Vsftpd server(false);
  TempDir dir{"failed-job"};
  const fs::path vault = dir.path() / "vault";
  write(vault / "kestrin.json", "{}");
  write(vault / "objects/ab/cd", "object");
  const Profile profile = server.profile("/data/backup");
  Backups slot([](const JobRun& job) { return remote_job(job); });
  const auto run = [&] {
    kestrin::base::SecretArray<32> seed;
    seed[0] = 5;
    const fs::path snapshot = vault / "backup/index-f1-1.sqlite";
    write(snapshot, "snapshot");
    ASSERT_TRUE(slot.start_with_secret(
        "run", profile, Prepared{vault.string(), std::string(kVault), snapshot, std::move(seed)},
        kestrin::base::SecretString(R"({"__job_only":""})")));
    for (int i = 0; i < 6000 && slot.busy(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(slot.busy());
  };
  ASSERT_NO_FATAL_FAILURE(run());
  ASSERT_EQ(read_history(state_dir(vault)).back().error, std::nullopt) << server.log();

  // The server refuses every write from now on; the next run has a new
  // file to send.
  write(vault / "objects/ef/gh", "another object");
  for (const auto& e : fs::recursive_directory_iterator(server.data())) {
    if (e.is_directory()) fs::permissions(e.path(), fs::perms::owner_read | fs::perms::owner_exec);
  }
  ASSERT_NO_FATAL_FAILURE(run());
  const auto history = read_history(state_dir(vault));
  ASSERT_EQ(history.size(), 2u);
  const Record& failed = history[1];
  ASSERT_TRUE(failed.error.has_value()) << server.log();
  EXPECT_EQ(failed.warning, std::optional<std::string>(kCredentialsInClear));
  EXPECT_EQ(failed.generation, 1u);
  EXPECT_EQ(failed.uploaded, 0u);
  const auto info = slot.info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->phase, "failed");
  EXPECT_EQ(info->warning, std::optional<std::string>(kCredentialsInClear));
  EXPECT_EQ(info->generation, 1u);
}

// Whole jobs as the job thread runs them (the slot's runner), against a
// vsftpd with explicit TLS: one refused for want of a pin, a backup, then a
// verify that finds a byte flipped in a stored object. The connection a job
// keeps is closed while its run time still exists; a job that left it open
// to the end damaged the heap of the program it ran in.
class FtpsJobThread : public PinnedJob {
 protected:
  Outcome job(const Profile& profile, const std::string& action) {
    kestrin::base::SecretArray<32> seed;
    seed.data()[0] = 7;
    std::optional<fs::path> snapshot;
    if (action != "verify") {
      snapshot = vault() / "backup/index-f1-1.sqlite";
      write(*snapshot, "snapshot");
    }
    const Prepared prepared{vault().string(), std::string(kVault), snapshot, seed};
    secrets::JobSecrets s;
    s.emplace(std::string(secrets::kJobOnly), secrets::Secret());
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    const JobRun run{action, profile, prepared, *cancel, [](const Progress&) {}, cancel, {}, s};
    return remote_job(run);
  }
};

TEST_F(FtpsJobThread, EachJobEndsCleanlyFromARefusalToAVerifyThatFindsDamage) {
  kestrin_remote::ftps::Vsftpd server(true);
  const Outcome unpinned = job(server.profile("/data/backup", false), "run");
  EXPECT_EQ(unpinned.error, std::optional<std::string>("no_pin"));
  EXPECT_EQ(unpinned.seen_fingerprint, std::optional<std::string>(server.fingerprint()));

  const Profile profile = server.profile("/data/backup");
  const Outcome first = job(profile, "run");
  ASSERT_EQ(first.error, std::nullopt) << *first.error << server.log();
  ASSERT_GE(first.uploaded, 2u);

  // One byte flipped in the largest stored object outside the catalogs.
  fs::path victim;
  for (const auto& e : fs::recursive_directory_iterator(server.data() / "backup")) {
    const std::string name = e.path().string();
    if (!e.is_regular_file() || name.find("/catalog/") != std::string::npos) continue;
    if (victim.empty() || e.file_size() > fs::file_size(victim)) victim = e.path();
  }
  ASSERT_FALSE(victim.empty());
  std::string bytes = kestrin_remote::ftps::read_file(victim);
  ASSERT_FALSE(bytes.empty());
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x40);
  kestrin_remote::ftps::write_file(victim, bytes);

  const Outcome verify = job(profile, "verify");
  EXPECT_EQ(verify.error, std::optional<std::string>("tampered")) << server.log();
  EXPECT_EQ(verify.seen_fingerprint, std::nullopt);
}

// A "mysql" target mends what a verify found damaged, as the other kinds
// do: four bytes changed in the row of a small pack, or that row deleted by
// hand, make the verify fail with "tampered" naming the pack; the next run
// of either kind stores the pack again and the verify after it passes. The
// jobs run through the job slot, as the watcher runs them. A pack's name on
// the target with the suffix of a second copy is longer than 200
// characters; a store that refused such names failed every later job with
// too_large and never healed.
TEST(MysqlTarget, ADamagedPackIsStoredAgainByTheNextRun) {
  std::string why;
  auto server = kestrin_remote::db::testing::MariadbServer::start(1 << 20, why);
  ASSERT_TRUE(server) << why;
  TempDir dir{"mysql-heal"};
  const fs::path vault = dir.path() / "vault";
  write(vault / "kestrin.json", "{}");
  write(vault / "objects/ab/cdef", "object");
  const std::string hex64(64, 'c');
  const std::string pack = "packs/00000000000000000001/" + hex64 + ".p";
  std::mt19937 random(11);
  std::string pack_bytes(3000, '\0');
  for (char& c : pack_bytes) c = static_cast<char>(random());
  write(vault / pack, pack_bytes);
  write(vault / ("commits/00000000000000000001/" + std::string(64, 'd') + ".c"), "commit");

  Profile profile;
  profile.id = "00000000000000f4";
  profile.name = "db";
  profile.kind = "mysql";
  profile.fields = {{"host", "127.0.0.1"},   {"port", std::to_string(server->port())},
                    {"database", "kestrin"}, {"user", "kestrin"},
                    {"timeout", "60"},       {"tls_pin", server->cert().pin_colon}};
  profile.encrypt = true;
  Backups slot([](const JobRun& job) { return remote_job(job); });
  const auto job = [&](const std::string& action) -> Record {
    kestrin::base::SecretArray<32> seed;
    seed[0] = 4;
    std::optional<fs::path> snapshot;
    if (action != "verify") {
      snapshot = vault / "backup/index-f4-1.sqlite";
      write(*snapshot, "snapshot of " + action);
    }
    const std::size_t before = read_history(state_dir(vault)).size();
    EXPECT_TRUE(slot.start_with_secret(
        action, profile, Prepared{vault.string(), std::string(kVault), snapshot, std::move(seed)},
        kestrin::base::SecretString(R"({"__job_only":"","password":"pw"})")));
    for (int i = 0; i < 12000 && slot.busy(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(slot.busy());
    const auto history = read_history(state_dir(vault));
    EXPECT_EQ(history.size(), before + 1);
    return history.empty() ? Record{} : history.back();
  };
  // The newest row of the pack: the copy the latest generation names.
  const auto pack_row = [&]() -> std::string {
    auto m = server->admin();
    if (!m) return {};
    const std::string sql =
        "SELECT k FROM kestrin_backup WHERE k LIKE '%/packs/%' ORDER BY created DESC LIMIT 1";
    if (mysql_query(m.get(), sql.c_str()) != 0) return {};
    MYSQL_RES* res = mysql_store_result(m.get());
    std::string k;
    if (MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr) k = row[0];
    if (res) mysql_free_result(res);
    return k;
  };
  // Four bytes of the row's value changed in the database.
  const auto change_row = [&](const std::string& k) {
    auto m = server->admin();
    ASSERT_TRUE(m);
    const std::string select = "SELECT HEX(v) FROM kestrin_backup WHERE k = '" + k + "'";
    ASSERT_EQ(mysql_query(m.get(), select.c_str()), 0) << mysql_error(m.get());
    MYSQL_RES* res = mysql_store_result(m.get());
    ASSERT_TRUE(res);
    MYSQL_ROW row = mysql_fetch_row(res);
    std::string hex = row && row[0] ? row[0] : "";
    mysql_free_result(res);
    ASSERT_GE(hex.size(), 16u) << k;
    const std::size_t at = hex.size() / 4 * 2;
    for (std::size_t i = at; i < at + 8; ++i) hex[i] = hex[i] == 'F' ? '0' : 'F';
    EXPECT_EQ(server->exec("UPDATE kestrin_backup SET v = X'" + hex + "' WHERE k = '" + k + "'"),
              "");
  };

  const Record first = job("run");
  ASSERT_EQ(first.error, std::nullopt) << *first.error;
  ASSERT_EQ(first.generation, 1u);
  const Record good = job("verify");
  ASSERT_EQ(good.error, std::nullopt) << *good.error;

  struct Case {
    const char* damage;  // "change" or "delete"
    const char* action;  // the run that mends it
  };
  std::uint64_t generation = 1;
  for (const Case c : {Case{"change", "run"}, Case{"change", "full"}, Case{"delete", "run"},
                       Case{"delete", "full"}}) {
    SCOPED_TRACE(std::string(c.damage) + " then " + c.action);
    const std::string row = pack_row();
    ASSERT_NE(row.find(pack), std::string::npos) << row;
    if (std::string_view(c.damage) == "change") {
      ASSERT_NO_FATAL_FAILURE(change_row(row));
    } else {
      ASSERT_EQ(server->exec("DELETE FROM kestrin_backup WHERE k = '" + row + "'"), "");
    }
    const Record found = job("verify");
    EXPECT_EQ(found.error, std::optional<std::string>("tampered"));
    ASSERT_EQ(found.damaged, std::optional<std::string>(pack));

    const Record mended = job(c.action);
    ASSERT_EQ(mended.error, std::nullopt) << *mended.error;
    EXPECT_GE(mended.uploaded, 1u);
    EXPECT_EQ(mended.generation, ++generation);
    EXPECT_NE(pack_row(), row);

    const Record checked = job("verify");
    EXPECT_EQ(checked.error, std::nullopt) << *checked.error;
    EXPECT_EQ(checked.damaged, std::nullopt);
    EXPECT_EQ(checked.generation, generation);
  }
}

}  // namespace
}  // namespace kestrin_worker::backup
