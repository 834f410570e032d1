// Backup jobs against real servers that stop answering in the middle of a
// job (every process of the server stopped with SIGSTOP, connections left
// open): the job ends by itself ("timeout", or "connect" for a connection
// the server never took) once its operations' deadlines and retries have
// passed, a cancel ends it with "cancelled" within seconds,
// whatever the server does, and once the server goes on the next job goes
// through. The servers are started by the tests on 127.0.0.1 and always let
// go on again before they are stopped for good.
//
// The targets' time-outs are cut to a few seconds so that a deadline passes
// soon. The FTP store gives an operation as a whole at least a minute, but
// each of its steps that waits on the server no more than the time-out.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "remote/targets/ftps/tests/vsftpd_server.h"
#include "remote/targets/mysql/tests/mariadb_server.h"
#include "remote/targets/object/tests/servers.h"
#include "remote/targets/sftp/tests/sftp_server.h"
#include "testing/temp_dir.h"
#include "worker/backup.h"

namespace kestrin_worker::backup {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kestrin::testing::TempDir;
namespace store = kestrin_remote::store;

constexpr std::string_view kVault = "3b241101-e2bb-4255-8caf-4136c566a962";
// The targets' time-out, in seconds, where the job is to end by it: short,
// so that its deadlines pass soon, yet long enough that a loaded machine
// still connects and signs in within it.
constexpr int kTimeout = 5;
// The targets' time-out where a cancel is to end the job: far longer than
// the wait for a cancelled job's end, so that only the cancel can end it
// within that wait. Also the time-out of a job that is to go through: no
// step waits that long on a server that answers, even on a loaded machine.
constexpr int kLongTimeout = 120;
// Files of the vault, each of incompressible bytes: enough that the job is
// still uploading when the first one has arrived.
constexpr int kFiles = 24;
constexpr std::size_t kFileBytes = 1 << 20;

// A server of one target kind, stopped and let go on by the test.
class Server {
 public:
  virtual ~Server() = default;
  virtual bool running() const = 0;
  virtual Profile profile(int timeout) const = 0;
  // The job's secret text: the JSON of its secrets map.
  virtual std::string secrets() const = 0;
  virtual void pause(bool paused) = 0;
};

Profile base_profile(std::string kind) {
  Profile p;
  p.id = "00000000000000c7";
  p.name = kind;
  p.kind = std::move(kind);
  return p;
}

class SftpServer : public Server {
 public:
  bool running() const override { return !sshd_.fingerprint().empty(); }
  Profile profile(int timeout) const override {
    Profile p = sshd_.profile("/data/backup");
    p.fields["timeout"] = std::to_string(timeout);
    return p;
  }
  std::string secrets() const override {
    return std::string(R"({"__job_only":"","password":")") + kestrin_remote::sftp::kPassword +
           "\"}";
  }
  void pause(bool paused) override { sshd_.pause(paused); }

 private:
  kestrin_remote::sftp::Sshd sshd_;
};

class FtpsServer : public Server {
 public:
  bool running() const override { return !vsftpd_.fingerprint().empty(); }
  Profile profile(int timeout) const override {
    Profile p = vsftpd_.profile("/data/backup");
    p.fields["timeout"] = std::to_string(timeout);
    return p;
  }
  std::string secrets() const override { return R"({"__job_only":""})"; }
  void pause(bool paused) override { vsftpd_.pause(paused); }

 private:
  kestrin_remote::ftps::Vsftpd vsftpd_{true};
};

class S3Server : public Server {
 public:
  bool running() const override { return s3rver_.running(); }
  Profile profile(int timeout) const override {
    Profile p = base_profile("s3");
    p.fields = {{"url", "http://127.0.0.1:" + std::to_string(s3rver_.port())},
                {"bucket", "kestrin"},
                {"access_key", "S3RVER"},
                {"timeout", std::to_string(timeout)}};
    return p;
  }
  std::string secrets() const override { return R"({"__job_only":"","secret_key":"S3RVER"})"; }
  void pause(bool paused) override { s3rver_.pause(paused); }

 private:
  kestrin_remote::object::testing::S3rver s3rver_;
};

class WebdavServer : public Server {
 public:
  bool running() const override { return apache_.running(); }
  Profile profile(int timeout) const override {
    Profile p = base_profile("webdav");
    p.fields = {{"url", "http://127.0.0.1:" + std::to_string(apache_.port()) + "/dav"},
                {"user", "kestrin"},
                {"timeout", std::to_string(timeout)}};
    return p;
  }
  std::string secrets() const override { return R"({"__job_only":"","password":"dav-pw"})"; }
  void pause(bool paused) override { apache_.pause(paused); }

 private:
  kestrin_remote::object::testing::ApacheDav apache_{"kestrin", "dav-pw"};
};

class MysqlServer : public Server {
 public:
  MysqlServer() {
    std::string why;
    server_ = kestrin_remote::db::testing::MariadbServer::start(16 << 20, why);
    EXPECT_TRUE(server_) << why;
  }
  bool running() const override { return server_ != nullptr; }
  Profile profile(int timeout) const override {
    Profile p = base_profile("mysql");
    p.fields = {{"host", "127.0.0.1"},
                {"port", std::to_string(server_->port())},
                {"database", "kestrin"},
                {"user", "kestrin"},
                {"tls_pin", server_->cert().pin_colon},
                {"timeout", std::to_string(timeout)}};
    return p;
  }
  std::string secrets() const override { return R"({"__job_only":"","password":"pw"})"; }
  void pause(bool paused) override { server_->pause(paused); }

 private:
  std::unique_ptr<kestrin_remote::db::testing::MariadbServer> server_;
};

struct Kind {
  const char* name;
  std::function<std::unique_ptr<Server>()> start;
};

std::string name_of(const ::testing::TestParamInfo<Kind>& info) { return info.param.name; }

// Shown by name in test listings instead of as the bytes of the struct.
void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

// Lets a stopped server go on when the test ends, however it ends.
class Paused {
 public:
  explicit Paused(Server& s) : server_(s) { server_.pause(true); }
  ~Paused() { server_.pause(false); }
  Paused(const Paused&) = delete;
  Paused& operator=(const Paused&) = delete;

 private:
  Server& server_;
};

class StoppedServer : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    server_ = GetParam().start();
    ASSERT_TRUE(server_ && server_->running()) << GetParam().name << " did not start";
    std::mt19937_64 random(7);
    std::vector<char> bytes(kFileBytes);
    fs::create_directories(vault());
    std::ofstream(vault() / "kestrin.json") << "{}";
    for (int i = 0; i < kFiles; ++i) {
      const fs::path p = vault() / "objects" / "ab" / ("f" + std::to_string(i));
      fs::create_directories(p.parent_path());
      for (auto& b : bytes) b = static_cast<char>(random());
      std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
    }
  }

  fs::path vault() const { return dir_.path() / "vault"; }

  // Waits at most `limit` for the job's end.
  void wait_end(std::chrono::seconds limit) {
    const auto from = Clock::now();
    while (slot_.busy() && Clock::now() - from < limit) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(slot_.busy()) << "the job still runs after " << limit.count() << " s";
  }

  // Starts a backup job through the job slot, as the host does, to the
  // target with the time-out `timeout` (seconds).
  void start(int timeout = kTimeout) {
    const fs::path snapshot = vault() / "backup" / "index-c7-1.sqlite";
    fs::create_directories(snapshot.parent_path());
    std::ofstream(snapshot) << "snapshot";
    kestrin::base::SecretArray<32> seed;
    seed[0] = 9;
    const Profile profile = server_->profile(timeout);
    ASSERT_TRUE(slot_.start_with_secret(
        "run", profile, Prepared{vault().string(), std::string(kVault), snapshot, std::move(seed)},
        kestrin::base::SecretString(server_->secrets())));
  }

  // Starts a backup job and waits until it has put something on the
  // target.
  void start_job(int timeout = kTimeout) {
    ASSERT_NO_FATAL_FAILURE(start(timeout));
    const auto end = Clock::now() + 240s;
    while (Clock::now() < end) {
      const auto info = slot_.info();
      ASSERT_TRUE(info);
      ASSERT_FALSE(info->done_secs_ago)
          << "the job ended before the server was stopped: " << info->error.value_or("done");
      if (info->files_done > 0 || info->bytes_sent > 0) return;
      std::this_thread::sleep_for(2ms);
    }
    FAIL() << "nothing reached the target";
  }

  // Waits at most `limit` for the job's end, which must be a failure with
  // one of `words` in its status, its history line and the watcher's note,
  // all three with the bytes it sent before it ended.
  void expect_end(std::chrono::seconds limit, const std::set<std::string>& words) {
    ASSERT_NO_FATAL_FAILURE(wait_end(limit));
    const auto info = slot_.info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->phase, "failed");
    ASSERT_TRUE(info->error);
    EXPECT_TRUE(words.contains(*info->error)) << *info->error;
    EXPECT_GT(info->bytes_sent, 0u);
    const auto history = read_history(state_dir(vault()));
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].error, info->error);
    EXPECT_EQ(history[0].bytes_sent, info->bytes_sent);
    const auto notes = slot_.take_notes();
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.back().result, info->error);
    EXPECT_EQ(notes.back().bytes, info->bytes_sent);
  }

  // Waits at most `limit` for the job to end by itself against the stopped
  // server: by an operation that timed out on a connection it had, or by
  // one whose new connection the stopped server never took (which of them
  // comes last depends on how far each operation had gone).
  void expect_stalled_end(std::chrono::seconds limit) {
    ASSERT_NO_FATAL_FAILURE(expect_end(limit, {"timeout", "connect"}));
  }

  TempDir dir_{"stalled-job"};
  std::unique_ptr<Server> server_;
  Backups slot_{[](const JobRun& job) { return remote_job(job); }};
};

TEST_P(StoppedServer, TheJobEndsByItsDeadline) {
  ASSERT_NO_FATAL_FAILURE(start_job());
  Paused paused(*server_);
  // Three tries of an operation, each given its time, and the waits between
  // them, are well within this.
  ASSERT_NO_FATAL_FAILURE(expect_stalled_end(240s));
}

TEST_P(StoppedServer, OnceTheServerGoesOnTheNextJobGoesThrough) {
  ASSERT_NO_FATAL_FAILURE(start_job());
  {
    Paused paused(*server_);
    ASSERT_NO_FATAL_FAILURE(expect_stalled_end(240s));
  }
  // Nothing the stopped job left on the server (sessions, temporary files
  // being written) stands in the next one's way. Its first operation (the
  // listing that finds where the target keeps the vault) is tried only once:
  // with the short time-out, one step that a loaded machine kept waiting
  // would end the job.
  ASSERT_NO_FATAL_FAILURE(start(kLongTimeout));
  ASSERT_NO_FATAL_FAILURE(wait_end(240s));
  const auto history = read_history(state_dir(vault()));
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].error, std::nullopt) << *history[1].error;
  EXPECT_EQ(history[1].generation, 1u);
}

TEST_P(StoppedServer, ACancelEndsTheJobWithinSeconds) {
  // With a time-out far longer than the wait below, no step of the job ends
  // by itself while it waits on the stopped server: only the cancel ends it,
  // also a step that was making a new connection when the server stopped.
  ASSERT_NO_FATAL_FAILURE(start_job(kLongTimeout));
  Paused paused(*server_);
  // Its operations are waiting on the server by now.
  std::this_thread::sleep_for(300ms);
  slot_.cancel();
  ASSERT_NO_FATAL_FAILURE(expect_end(30s, {"cancelled"}));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, StoppedServer,
    ::testing::Values(Kind{"sftp", [] { return std::unique_ptr<Server>(new SftpServer); }},
                      Kind{"ftps", [] { return std::unique_ptr<Server>(new FtpsServer); }},
                      Kind{"s3", [] { return std::unique_ptr<Server>(new S3Server); }},
                      Kind{"webdav", [] { return std::unique_ptr<Server>(new WebdavServer); }},
                      Kind{"mysql", [] { return std::unique_ptr<Server>(new MysqlServer); }}),
    name_of);

}  // namespace
}  // namespace kestrin_worker::backup
