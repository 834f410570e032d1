// backup-start against a stand-in vault host, and the store and access
// commands of the built kestrin-cli, end to end.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "cli/host_client.h"
#include "cli/lib.h"
#include "cli/tests/cli_process.h"
#include "cli/tests/fake_host.h"
#include "platform/app_dirs.h"
#include "testing/scoped_env.h"

namespace kestrin_cli {
namespace {

namespace fs = std::filesystem;
namespace protocol = kestrin_worker::protocol;
using testing::Cli;
using testing::FakeHost;
using testing::Ran;
using testing::read_all;
using testing::TempDir;

// Each test gets its own temporary folder, and the command is pointed at a socket path inside it.
// Nothing listens on that path until a test builds a FakeHost there, so a test that builds none
// runs against an absent host.
class HostProgram : public ::testing::Test {
 protected:
  HostProgram() : cli(dir / "scratch") { cli.set_env("KESTRIN_HOST", socket); }

  // The order of the members matters: the socket path and the command's scratch folder are both
  // derived from dir, so dir has to be constructed first.
  TempDir dir;
  const std::string socket = (dir / "run" / "host.sock").string();
  Cli cli;
};

TEST_F(HostProgram, BackupStartAsksTheHost) {
  // These strings live outside the block because the host's handler writes to them by reference;
  // they are read only after the host is gone.
  std::string asked_target, asked_action;
  {
    FakeHost host(socket, [&](const protocol::HostRequest& r) {
      if (const auto* b = r.get_if<protocol::HostRequest::Backup>()) {
        asked_target = b->target;
        asked_action = b->action;
        return FakeHost::ok(protocol::Reply{protocol::Reply::Done{}});
      }
      // A busy host still counts as running.
      return FakeHost::error("busy", "a job runs");
    });
    ASSERT_EQ(host.error(), "");
    // The target is given in upper case on purpose. The check on asked_target below then shows
    // that it was lowered before the request reached the host.
    Ran r = cli({"backup-start", "0123456789ABCDEF", "full"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "backup started\n");
    EXPECT_EQ(r.err, "");
    // One probe is enough: the busy answer to "status" is followed straight by the backup request,
    // not by another probe.
    EXPECT_EQ(host.ops(), (std::vector<std::string>{"status", "backup"}));
  }
  EXPECT_EQ(asked_target, "0123456789abcdef") << "target ids are lower-case";
  EXPECT_EQ(asked_action, "full");
}

// The status probe succeeds in each case, so the runs differ only in how the backup request is
// answered. Exit code 3 stands for an answer that did not start a backup, 4 for no answer at all.
TEST_F(HostProgram, BackupStartOutcomes) {
  // JSON cut off in the middle. The expected output takes its wording from the same parser, so
  // this test does not pin the parser's message.
  const std::string unreadable = "{\"status\":";
  struct Case {
    std::function<std::string()> backup_answer;
    int code;
    std::string out;
  };
  const Case cases[] = {
      {[] { return FakeHost::error("busy", "another job is running"); }, 3,
       "backup not started: busy: another job is running\n"},
      {[&] { return unreadable; }, 3,
       "backup not started: " + protocol::Response::from_json(unreadable).error().message() + "\n"},
      // An answer too large for a frame never arrives.
      {[] { return std::string(kestrin_ipc::kMaxFrame + 1, ' '); }, 4,
       "the vault host did not answer\n"},
  };
  for (const Case& c : cases) {
    // The host of one case is destroyed at the end of the loop body, which lets the next case put
    // a new one on the same socket path.
    FakeHost host(socket, [&](const protocol::HostRequest& r) {
      if (r.op() == "status") return FakeHost::status_of("/v");
      return c.backup_answer();
    });
    ASSERT_EQ(host.error(), "");
    Ran r = cli({"backup-start", "0123456789abcdef"});
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

// A host that takes the connection and then hangs holds backup-start no
// longer than the budget of the call it hangs in: it ends with the README's
// line and exit code instead of waiting on.
TEST_F(HostProgram, BackupStartEndsAtTheBudgetWhenTheHostNeverAnswers) {
  struct Case {
    const char* what;
    // A factory and not a host, because both cases use the same socket path and their hosts must
    // not exist at the same time.
    std::function<std::unique_ptr<FakeHost>()> host;
    std::vector<std::string> ops;
  };
  const Case cases[] = {
      {"answers the status probe, never the backup request",
       [&] {
         return std::make_unique<FakeHost>(
             socket, [](const protocol::HostRequest& r) -> std::optional<std::string> {
               if (r.op() == "status") return FakeHost::status_of("/v");
               return std::nullopt;
             });
       },
       {"status", "backup"}},
      {"takes the connection, never reads",
       [&] { return std::make_unique<FakeHost>(socket, FakeHost::Deaf{}); },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto host = c.host();
    ASSERT_EQ(host->error(), "");
    // Taken before the program starts, so the measured time includes all of its waiting and the
    // lower bound checked below cannot fail because of a late start.
    const auto start = std::chrono::steady_clock::now();
    auto running = cli.start({"backup-start", "0123456789abcdef"}, "backup-start");
    ASSERT_TRUE(running.started());
    // The limit of 60 s belongs to the test: a command that hangs becomes a failure here instead
    // of blocking the whole run.
    const auto code = running.wait_within(std::chrono::seconds(60));
    ASSERT_TRUE(code.has_value()) << "backup-start still waits after 60 s";
    EXPECT_EQ(*code, 4);
    EXPECT_EQ(running.out(), "the vault host did not answer\n");
    EXPECT_EQ(running.err(), "");
    // It gave the host the whole budget.
    EXPECT_GE(std::chrono::steady_clock::now() - start, kBackupCallBudget);
    // The deaf host never reads, so its list stays empty even though the command did connect to
    // it.
    EXPECT_EQ(host->ops(), c.ops);
  }
}

// The probe wait, in process with a clock that moves only when the command
// sleeps.
class BackupStartWait : public HostProgram {
 protected:
  // Both halves of the pacing are replaced together. The clock advances by exactly the time slept,
  // so a wait of minutes takes no real time and the number of sleeps is exact.
  BackupStartWait() {
    pacing.now = [this] { return now; };
    pacing.sleep = [this](std::chrono::steady_clock::duration d) {
      sleeps.push_back(d);
      now += d;
      // Runs after the clock has moved, so whatever the hook sets up is in place before the
      // command probes again.
      if (on_sleep) on_sleep();
    };
  }
  std::chrono::steady_clock::time_point now{};
  std::vector<std::chrono::steady_clock::duration> sleeps;
  std::function<void()> on_sleep;
  BackupStartPacing pacing;
  // The command runs inside this process here, so the variable has to be set in this process too;
  // cli.set_env in the base class is for the program that cli starts.
  testing::ScopedEnv host_env{"KESTRIN_HOST", socket};
};

TEST_F(BackupStartWait, GivesUpAfterTwoMinutesOfProbing) {
  StringWriter out;
  EXPECT_EQ(execute_backup_start(Command::BackupStart{"0123456789abcdef", "run"}, out, pacing), 4);
  EXPECT_EQ(out.text(), "the vault host is not running\n");
  // 60 sleeps of 2 s each make up the 120 s after which the command gives up.
  EXPECT_EQ(sleeps.size(), 60u);
  for (auto d : sleeps) EXPECT_EQ(d, std::chrono::seconds(2));
}

TEST_F(BackupStartWait, FindsAHostThatComesUpLate) {
  std::unique_ptr<FakeHost> host;
  on_sleep = [&] {
    // The host appears during the 15th sleep, at 30 s on the fake clock. The next probe finds it,
    // so the count of sleeps stays at 15 and the host sees a single "status".
    if (sleeps.size() == 15) {
      host = std::make_unique<FakeHost>(socket, [](const protocol::HostRequest& r) {
        return r.op() == "status" ? FakeHost::status_of("/v")
                                  : FakeHost::ok(protocol::Reply{protocol::Reply::Done{}});
      });
    }
  };
  StringWriter out;
  EXPECT_EQ(execute_backup_start(Command::BackupStart{"0123456789abcdef", "run"}, out, pacing), 0);
  EXPECT_EQ(out.text(), "backup started\n");
  EXPECT_EQ(sleeps.size(), 15u);
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->ops(), (std::vector<std::string>{"status", "backup"}));
}

// A user id with no password entry, so with no home folder of its own.
std::optional<uid_t> unlisted_user() {
  for (uid_t id = 4'000'000; id < 4'000'100; ++id) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    // A return of 0 with no entry found means that the id is free. A nonzero return is a failed
    // lookup, which proves nothing, so that id is passed over.
    if (::getpwuid_r(id, &entry, buffer, sizeof buffer, &found) == 0 && found == nullptr) return id;
  }
  return std::nullopt;
}

TEST_F(HostProgram, BackupStartWithoutAnyHomeFolderHasNoEndpoint) {
  // With these variables removed, the password entry is the remaining source of a home folder, and
  // it is dealt with below.
  for (const char* name : {"KESTRIN_HOST", "HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
    cli.set_env(name, std::nullopt);
  }
  if (kestrin::platform::password_home()) {
    // The home folder of a password entry cannot be taken away; root can run
    // the command as a user without an entry instead.
    if (::geteuid() != 0) {
      GTEST_SKIP() << "this user's password entry names a home folder, and only root can run the "
                      "command as a user without one";
    }
    const auto id = unlisted_user();
    ASSERT_TRUE(id.has_value()) << "no free user id found";
    cli.run_as(*id);
  }
  const auto start = std::chrono::steady_clock::now();
  Ran r = cli({"backup-start", "0123456789abcdef"});
  EXPECT_EQ(r.code, 4) << r.err;
  EXPECT_EQ(r.out, "no vault host endpoint\n");
  EXPECT_EQ(r.err, "");
  // Nothing to probe, so no waiting for a host to come up.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(HostProgram, StoreCommandsWithoutTheService) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"store-list", "--under", "docs", "--out",
                                 (dir / "listing.json").string()},
        std::vector<std::string>{"service-move-back", "--target", (dir / "back").string()}}) {
    Ran r = cli(args);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kestrin-cli: filesystem operation failed: service_down\n");
  }
  EXPECT_FALSE(fs::exists(dir / "listing.json"));

  // The service is still down, yet this ends with the usage code 2 and not with 1: the path that
  // climbs out with ".." is turned down before the service matters.
  Ran usage = cli({"store-list", "--under", "../x", "--out", (dir / "listing.json").string()});
  EXPECT_EQ(usage.code, 2);
  EXPECT_TRUE(usage.err.starts_with("kestrin-cli: usage: store-list --under")) << usage.err;
}

TEST_F(HostProgram, PrepareProtection) {
  const fs::path vault = dir / "home" / "v";
  const fs::path data = dir / "data";
  // A vault's manifest is all it looks for.
  ASSERT_TRUE(testing::put_file(vault / "kestrin.json", "{}"));
  // A sync folder next to the vault. The marker must name the one below the data folder all the
  // same.
  fs::create_directories(dir / "home" / "sync");
  Ran r = cli({"prepare-protection", vault.string(), data.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_all(data / "location.json"),
            R"({"vault":")" + vault.string() + R"(","sync":")" + (data / "sync").string() + "\"}");
  EXPECT_TRUE(fs::is_directory(data / "sync"));

  // "7" is valid JSON but not an object, so a marker that parses is still refused when it has the
  // wrong shape.
  ASSERT_TRUE(kestrin::base::replace_file(data / "location.json",
                                          kestrin::base::as_bytes(std::string_view("7"))));
  Ran bad = cli({"prepare-protection", vault.string(), data.string()});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "kestrin-cli: filesystem operation failed: location marker invalid\n");

  Ran relative = cli({"prepare-protection", "v", data.string()});
  EXPECT_EQ(relative.code, 2);
}

TEST_F(HostProgram, AccessRestore) {
  const fs::path folder = dir / "docs";
  const fs::path other = dir / "other";
  fs::create_directories(folder);
  fs::create_directories(other);
  ::chmod(folder.c_str(), 0750);
  ::chmod(other.c_str(), 0700);
  fs::create_directory_symlink(other, dir / "link");
  const std::string me = std::to_string(::geteuid());
  // One recorded folder. For user id 1000 the acl and the fingerprint are both "1000:755". The
  // owner is the one the folder already has, so only the mode differs from the record.
  const auto entry = [&](const fs::path& f) {
    return "\"" + f.string() + R"(":{"owner":")" + me + R"(","acl":")" + me +
           R"(:755","fingerprint":")" + me + R"(:755","can_read":true,"can_write":true})";
  };
  const fs::path file = dir / "access.json";
  // The link gets an entry as well, so its refusal below cannot come from a missing record.
  ASSERT_TRUE(
      kestrin::base::replace_file(file, kestrin::base::as_bytes(R"({"folders":{)" + entry(folder) +
                                                                "," + entry(dir / "link") + "}}")));

  struct Case {
    fs::path folder;
    int code;
    const char* out;
  };
  const Case cases[] = {
      {folder, 0, "restored\n"},
      {dir / "link", 2, "refused\n"},
      {dir / "unrecorded", 2, "refused\n"},
  };
  for (const Case& c : cases) {
    Ran r = cli({"access-restore", c.folder.string(), file.string()});
    EXPECT_EQ(r.code, c.code) << c.folder;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions, which went from 0750 to the
  // recorded 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(other.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "the link's target is left alone";
}

}  // namespace
}  // namespace kestrin_cli
