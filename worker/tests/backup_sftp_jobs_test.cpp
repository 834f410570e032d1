// SFTP backup jobs as the watcher runs them (through the job slot, on the
// job's own thread), against an sshd the test starts on 127.0.0.1: each
// job, however it ends, leaves no connection open behind it, and a job the
// server refused says in its message what was refused.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "remote/targets/sftp/tests/sftp_server.h"
#include "testing/temp_dir.h"
#include "worker/backup.h"

namespace kestrin_worker::backup {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kestrin::testing::TempDir;
using kestrin_remote::sftp::Sshd;

constexpr std::string_view kVault = "3b241101-e2bb-4255-8caf-4136c566a962";

// What a job left: its status once it ended, and its history line.
struct Ended {
  protocol::BackupJobInfo info;
  Record record;
};

class SftpJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(sshd_.fingerprint().empty()) << sshd_.log();
    // Enough incompressible bytes that a run keeps several uploads in
    // flight, each on a connection of its own.
    std::mt19937_64 random(11);
    std::vector<char> bytes(1 << 20);
    fs::create_directories(vault());
    std::ofstream(vault() / "kestrin.json") << "{}";
    for (int i = 0; i < 24; ++i) {
      const fs::path p = vault() / "objects" / "ab" / ("f" + std::to_string(i));
      fs::create_directories(p.parent_path());
      for (auto& b : bytes) b = static_cast<char>(random());
      std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
    }
  }

  fs::path vault() const { return dir_.path() / "vault"; }

  Profile profile(const std::string& path = "/data/backup") const {
    Profile p = sshd_.profile(path);
    p.fields["timeout"] = "30";
    return p;
  }

  static std::string secret(const char* password = kestrin_remote::sftp::kPassword) {
    return std::string(R"({"__job_only":"","password":")") + password + "\"}";
  }

  // Starts a job through the slot, as the host does.
  void start(const std::string& action, const Profile& profile, const std::string& secret) {
    std::optional<fs::path> snapshot;
    if (action != "verify") {
      snapshot = vault() / "backup" / ("index-f2-" + std::to_string(++jobs_) + ".sqlite");
      fs::create_directories(snapshot->parent_path());
      std::ofstream(*snapshot) << "snapshot";
    }
    kestrin::base::SecretArray<32> seed;
    seed[0] = 4;
    ASSERT_TRUE(slot_.start_with_secret(
        action, profile, Prepared{vault().string(), std::string(kVault), snapshot, std::move(seed)},
        kestrin::base::SecretString(secret)));
  }

  // Waits for the running job's end.
  std::optional<Ended> end() {
    for (const auto until = Clock::now() + 300s; slot_.busy() && Clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    if (slot_.busy()) return std::nullopt;
    const auto info = slot_.info();
    const auto history = read_history(state_dir(vault()));
    if (!info || history.empty()) return std::nullopt;
    return Ended{*info, history.back()};
  }

  std::optional<Ended> job(const std::string& action, const Profile& profile,
                           const std::string& secret) {
    start(action, profile, secret);
    if (::testing::Test::HasFatalFailure()) return std::nullopt;
    return end();
  }

  // Waits until neither side holds a connection of the jobs any more: the
  // server runs no session for them, and this process has no socket to it.
  ::testing::AssertionResult all_closed() const {
    int sessions = -1, connections = -1;
    for (const auto until = Clock::now() + 30s; Clock::now() < until;) {
      sessions = sshd_.session_processes();
      connections = sshd_.client_connections();
      if (sessions == 0 && connections == 0) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(50ms);
    }
    return ::testing::AssertionFailure()
           << connections << " connections still open to the server, which still runs " << sessions
           << " session processes";
  }

  Sshd sshd_;
  TempDir dir_{"sftp-jobs"};
  Backups slot_{[](const JobRun& job) { return remote_job(job); }};
  int jobs_ = 0;
};

TEST_F(SftpJobs, EveryJobClosesItsConnectionsHoweverItEnds) {
  const Profile target = profile();
  const int before = sshd_.sign_ins();
  auto first = job("run", target, secret());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->record.error, std::nullopt) << *first->record.error << sshd_.log();
  // The run went side by side on more than one connection.
  EXPECT_GE(sshd_.sign_ins() - before, 2);
  EXPECT_TRUE(all_closed()) << "after a run";

  auto verified = job("verify", target, secret());
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->record.error, std::nullopt) << *verified->record.error;
  EXPECT_TRUE(all_closed()) << "after a verify";

  // A full run cancelled while its connection waits on a server that has
  // stopped answering (the listener and every session stopped before the
  // job began: the connection is made, the server's greeting never comes).
  ASSERT_GT(sshd_.pause(true), 0);
  ASSERT_NO_FATAL_FAILURE(start("full", target, secret()));
  bool connected = false;
  for (const auto until = Clock::now() + 60s; !connected && Clock::now() < until;) {
    connected = sshd_.client_connections() > 0;
    if (!connected) std::this_thread::sleep_for(5ms);
  }
  slot_.cancel();
  auto cancelled = end();
  sshd_.pause(false);
  EXPECT_TRUE(connected) << "the job made no connection";
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->record.error, std::optional<std::string>("cancelled"));
  EXPECT_TRUE(all_closed()) << "after a cancelled run";

  // Refused twice, both times with the word denied; the message says what
  // the server refused, in the status and in the history.
  auto refused = job("run", target, secret("not the password"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->record.error, std::optional<std::string>("denied"));
  const std::optional<std::string> sign_in("the server refused the user name or password");
  EXPECT_EQ(refused->record.message, sign_in);
  EXPECT_EQ(refused->info.message, sign_in);
  EXPECT_TRUE(all_closed()) << "after a refused sign-in";

  // The chroot's top folder belongs to root: the user cannot make a folder
  // there. (Another target: this one holds nothing yet.)
  Profile elsewhere = profile("/forbidden/backup");
  elsewhere.id = "00000000000000f3";
  auto no_folder = job("run", elsewhere, secret());
  ASSERT_TRUE(no_folder);
  EXPECT_EQ(no_folder->record.error, std::optional<std::string>("denied"));
  const std::optional<std::string> folder(
      "the server refused to make the folder /forbidden: permission denied");
  EXPECT_EQ(no_folder->record.message, folder);
  EXPECT_EQ(no_folder->info.message, folder);
  EXPECT_TRUE(all_closed()) << "after a refused folder";

  auto again = job("run", target, secret());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->record.error, std::nullopt) << *again->record.error;
  EXPECT_EQ(again->record.message, std::nullopt);
  EXPECT_TRUE(all_closed()) << "after the last run";
}

}  // namespace
}  // namespace kestrin_worker::backup
