// A backup job of a running kestrin-cli watch whose worker, or whose watch,
// is killed under it: the watch names how its worker ended, the job of a
// live watch goes on, and a job whose watch died is recorded when the watch
// starts again.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tests/backup_program_fixture.h"

namespace kestrin_cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing::backup_program;
using testing::wait_until;

// The running processes whose parent is `parent` and whose program is
// `name`, read from /proc.
std::vector<pid_t> children_named(pid_t parent, std::string_view name) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string id = e.path().filename().string();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = testing::read_all(e.path() / "stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) {
      continue;
    }
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == parent && state != 'Z' && stat.substr(open + 1, close - open - 1) == name) {
      out.push_back(static_cast<pid_t>(std::stoi(id)));
    }
  }
  return out;
}

// The names in the backup state folder of what a running job holds there:
// its mark and its index snapshot (with its keep list).
std::vector<std::string> job_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("running-") || name.starts_with("index-")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A job outlives the worker killed under it: the watch names how the worker
// ended, the next worker leaves the job's snapshot and mark alone, and the
// job ends as it would have. A job whose watch is killed under it is
// recorded as interrupted when the watch starts again, and what it left is
// removed.
TEST_F(BackupProgram, AJobOutlivesItsWorkerAndAKilledWatchsJobIsRecordedAtTheNextStart) {
  const std::map<fs::path, std::string> files{{docs / "a.txt", "a\n"}};
  auto watcher = backed_up(files);
  ASSERT_FALSE(HasFailure());
  const fs::path dir = history::state_dir(vault);
  const fs::path state = dir / (std::string(kTarget) + ".json");
  const fs::path kept = tmp / "state.json";
  // A job waits at its first step, the read of the target's state file, for
  // as long as a FIFO stands in the file's place and nobody writes to it.
  const auto hold_jobs = [&] {
    fs::rename(state, kept);
    ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0);
  };
  const auto start_held_job = [&] {
    ASSERT_NE(backup("run").find(R"("status":"ok")"), std::string::npos);
    ASSERT_TRUE(wait_until(
        [&] {
          const auto held = job_files(dir);
          return held.size() >= 2 && held.back().starts_with("running-");
        },
        30s))
        << watcher.out();
  };
  hold_jobs();
  start_held_job();
  const std::vector<std::string> held = job_files(dir);

  const std::vector<pid_t> worker = children_named(watcher.pid(), "kestrin-worker");
  ASSERT_EQ(worker.size(), 1u);
  ASSERT_EQ(::kill(worker[0], SIGKILL), 0);
  EXPECT_TRUE(wait_until(
      [&] {
        return watcher.out().find(
                   "worker failed: worker exited unexpectedly (SIGKILL); "
                   "restarting") != std::string::npos;
      },
      60s))
      << watcher.out();
  // A new worker has the vault open again, and the job still holds its own.
  ASSERT_TRUE(wait_until(
      [&] {
        return host(R"({"op":"status"})").find(R"("status":"ok")") != std::string::npos &&
               children_named(watcher.pid(), "kestrin-worker").size() == 1;
      },
      60s));
  EXPECT_NE(children_named(watcher.pid(), "kestrin-worker"), worker);
  EXPECT_EQ(job_files(dir), held);
  EXPECT_EQ(history::read_history(dir).size(), 1u);

  // Let go, the job ends on its own, with its own line.
  {
    const int writer = ::open(state.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0) << "the job does not wait on the state file";
    fs::rename(kept, state);
    ::close(writer);
  }
  auto r = records(2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].error, std::nullopt) << *r[1].error;
  EXPECT_EQ(r[1].generation, 2u);
  ASSERT_TRUE(wait_until([&] { return job_files(dir).empty(); }, 30s));

  // The watch is killed under the next job; its worker ends with it.
  hold_jobs();
  start_held_job();
  const std::vector<pid_t> second = children_named(watcher.pid(), "kestrin-worker");
  watcher.signal(SIGKILL);
  EXPECT_EQ(watcher.wait(), 128 + SIGKILL);
  for (const pid_t pid : second) {
    EXPECT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; }, 30s));
  }
  EXPECT_EQ(history::read_history(dir).size(), 2u);
  EXPECT_FALSE(job_files(dir).empty());
  fs::rename(kept, state);

  auto again = watch();
  ASSERT_TRUE(again.started());
  r = records(3);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[2].target, kTarget);
  EXPECT_EQ(r[2].action, "run");
  EXPECT_EQ(r[2].error, std::optional<std::string>("interrupted"));
  EXPECT_EQ(r[2].message, std::optional<std::string>(history::kInterruptedText));
  EXPECT_EQ(r[2].generation, 2u);
  EXPECT_EQ(job_files(dir), std::vector<std::string>{});
  const std::string status = host(R"({"op":"status"})");
  EXPECT_NE(status.find(R"("last_error":"interrupted")"), std::string::npos) << status;

  EXPECT_NE(host(R"({"op":"shutdown"})").find("done"), std::string::npos);
  EXPECT_EQ(again.wait(), 0) << again.err();
}

}  // namespace
}  // namespace kestrin_cli
