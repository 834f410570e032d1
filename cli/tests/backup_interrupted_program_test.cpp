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

// A job whose watch is killed after it has sent part of the vault: the watch
// that starts again prints the job's end, with the bytes its mark last said
// it had sent, and the history line gives the same figure.
TEST_F(BackupProgram, AKilledWatchsJobIsPrintedWithWhatItSentWhenTheWatchStartsAgain) {
  // Files that the vault keeps one stored file each, so that the job has
  // several to send before the index snapshot, which it sends last.
  std::map<fs::path, std::string> files;
  std::uint32_t x = 12345;
  for (int i = 0; i < 6; ++i) {
    std::string bytes(1 << 20, '\0');
    for (char& b : bytes) {
      x = x * 1103515245u + 12345u;
      b = static_cast<char>(x >> 24);
    }
    files[docs / ("f" + std::to_string(i) + ".bin")] = std::move(bytes);
  }
  protect(files);
  auto watcher = watch();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(wait_until([&] { return captured(files); }, 60s)) << watcher.out();
  const std::string set = set_remotes(share_list());
  ASSERT_NE(set.find(R"("status":"ok")"), std::string::npos) << set;

  // The job reads its resume file once it knows what to send, and waits
  // there while a FIFO stands in its place and nobody writes to it.
  const fs::path dir = history::state_dir(vault);
  const fs::path resume = dir / (std::string(kTarget) + ".partial.json");
  const fs::path state = dir / (std::string(kTarget) + ".json");
  ASSERT_EQ(::mkfifo(resume.c_str(), 0600), 0);
  ASSERT_NE(backup("run").find(R"("status":"ok")"), std::string::npos);
  int writer = -1;
  ASSERT_TRUE(wait_until(
      [&] {
        writer = ::open(resume.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return writer >= 0;
      },
      30s))
      << watcher.out();
  // Meanwhile its index snapshot and its state file give way to FIFOs: the
  // job sends the vault's files, fails at the snapshot, and then waits to
  // read the state file, its mark saying what it sent.
  fs::path snapshot;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("index-") && name.ends_with(".sqlite")) snapshot = e.path();
  }
  ASSERT_FALSE(snapshot.empty());
  fs::rename(snapshot, tmp / "snapshot.sqlite");
  ASSERT_EQ(::mkfifo(snapshot.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0);
  ::close(writer);

  const auto marked = [&]() -> std::optional<history::Record> {
    for (const auto& e : fs::directory_iterator(dir)) {
      if (!e.path().filename().string().starts_with("running-")) continue;
      const auto lines = history::parse_history(testing::read_all(e.path()));
      if (lines.size() == 1) return lines[0];
    }
    return std::nullopt;
  };
  ASSERT_TRUE(wait_until(
      [&] {
        const auto mark = marked();
        return mark && mark->bytes_sent > 0;
      },
      60s))
      << watcher.out();

  const std::vector<pid_t> worker = children_named(watcher.pid(), "kestrin-worker");
  watcher.signal(SIGKILL);
  EXPECT_EQ(watcher.wait(), 128 + SIGKILL);
  for (const pid_t pid : worker) {
    EXPECT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; }, 30s));
  }
  const auto last = marked();
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(history::read_history(dir).empty());
  fs::remove(snapshot);
  fs::remove(state);
  if (fs::is_fifo(resume)) fs::remove(resume);

  auto again = watch();
  ASSERT_TRUE(again.started());
  const auto r = records(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].error, std::optional<std::string>("interrupted"));
  EXPECT_EQ(r[0].bytes_sent, last->bytes_sent);
  const std::string line =
      " backup failed: kind=share target=" + std::string(kTarget) +
      " action=run result=interrupted bytes=" + std::to_string(last->bytes_sent) + " seconds=";
  EXPECT_TRUE(wait_until(
      [&] {
        const std::string out = again.out();
        const auto at = out.find(line);
        return at != std::string::npos &&
               out.substr(at, out.find('\n', at) - at)
                   .ends_with(": " + std::string(history::kInterruptedText));
      },
      30s))
      << again.out();

  EXPECT_NE(host(R"({"op":"shutdown"})").find("done"), std::string::npos);
  EXPECT_EQ(again.wait(), 0) << again.err();
}

}  // namespace
}  // namespace kestrin_cli
