/*
 * Drives `Worker` against a real child program whose request texts tell it how to answer, die,
 * hang or use memory. Most tests go through `run_text`, which folds answer and error into one
 * string, and then look at `child_pid` and `process_gone` to see whether the process really ended.
 * The pattern that recurs is that a failed request leaves no child and the following request works
 * on a new one. The rest covers limits and programs that are refused before a child exists.
 */
#include "capped_worker/parent.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/random.h"
#include "testing/temp_dir.h"

namespace capped_worker::parent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kestrin::base::as_bytes;
using kestrin::base::as_text;

constexpr std::uint64_t kGiB = 1ULL << 30;

// The defaults, 1 GiB and 60 seconds, leave room for ordinary requests; a test about a limit
// passes its own.
Worker make_worker(std::uint64_t memory = kGiB, std::chrono::nanoseconds wall = 60s) {
  auto w = Worker::with_args(CAPPED_WORKER_TEST_CHILD, {}, Limits{memory, wall});
  EXPECT_TRUE(w) << (w ? "" : w.error().message());
  return std::move(*w);
}

std::string run_text(Worker& w, std::string_view request) {
  auto r = w.run(as_bytes(request));
  if (!r) return "error: " + r.error().message();
  return std::string(as_text(*r));
}

// Dead, or a zombie nobody has reaped yet.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The second field of the stat line is the program name in parentheses, which may itself hold
  // spaces or `)`. Searching for the last `)` finds its true end, and the state letter follows one
  // space later: in `12 (a) b) Z 1` it is the `Z`.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(Worker, LimitsAreChecked) {
  struct Case {
    Limits limits;
    const char* text;
  };
  const Case cases[] = {
      {{0, 1s}, "limits must be nonzero"},
      {{kGiB, 0s}, "limits must be nonzero"},
      {{kGiB, std::chrono::nanoseconds::max()}, "wall limit is too large"},
  };
  for (const auto& c : cases) {
    // The path does not exist, yet the error is about the limits: they are refused before the
    // program matters.
    auto w = Worker::with_args("/nonexistent", {}, c.limits);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), WorkerError::Io);
    EXPECT_EQ(w.error().io_error()->kind, kestrin::base::IoKind::InvalidInput);
    EXPECT_EQ(w.error().message(), std::string("worker I/O error: ") + c.text);
  }
}

TEST(Worker, ChildServesRequestsUntilItFails) {
  Worker w = make_worker();
  EXPECT_FALSE(w.child_pid());
  std::string first = run_text(w, "pid");
  ASSERT_EQ(first.find("error"), std::string::npos) << first;
  // The same process id twice shows that one child served both requests.
  EXPECT_EQ(run_text(w, "pid"), first);
  EXPECT_EQ(std::to_string(*w.child_pid()), first);

  // Even a failure the child reports in good order, with the process still able to serve, ends
  // that child.
  EXPECT_EQ(run_text(w, "fail boom"), "error: transform failed: boom");
  EXPECT_FALSE(w.child_pid());
  pid_t old = std::stoi(first);
  EXPECT_TRUE(process_gone(old));
  std::string fresh = run_text(w, "pid");
  EXPECT_NE(fresh, first);
  EXPECT_EQ(run_text(w, "echo again"), "again");
  EXPECT_EQ(run_text(w, "pid"), fresh);
}

TEST(Worker, LargeRequestsAndAnswersCrossThePipesWhole) {
  Worker w = make_worker();
  // Both larger than a pipe's buffer, so the two directions must overlap.
  std::string text(300'000, 'k');
  // One odd byte in a run of equal ones shows data that was shifted or repeated, which a matching
  // length would hide.
  text[12345] = 'x';
  EXPECT_EQ(run_text(w, "echo " + text), text);
  // The child sends this as three chunks of 65536 bytes and one of 3393. Index 65536 is the first
  // byte of the second chunk, where 65536 % 26 = 16 gives `q`; the last byte, index 200000, gives
  // `i`.
  auto big = w.run(as_bytes("big 200001"));
  ASSERT_TRUE(big) << big.error().message();
  ASSERT_EQ(big->size(), 200'001u);
  EXPECT_EQ((*big)[0], 'a');
  EXPECT_EQ((*big)[65'536], 'a' + 65'536 % 26);
  EXPECT_EQ((*big)[200'000], 'a' + 200'000 % 26);
  EXPECT_EQ(run_text(w, "echo "), "");
}

TEST(Worker, EndsOfTheChildAreReported) {
  struct Case {
    const char* request;
    const char* message;
  };
  // An exit with code 0 is still a failure, since no answer came. After a `raw` request the child
  // goes back to reading, so there it is the runner that must end it.
  const Case cases[] = {
      {"exit 3", "worker exited unexpectedly (Some(3))"},
      {"exit 0", "worker exited unexpectedly (Some(0))"},
      {"signal", "worker exited unexpectedly (SIGKILL)"},
      // A signal is named, with the last line the child wrote; a line
      // still open when it died counts, blank lines after one do not.
      {"die 6 starting\nterminate called without an active exception\n",
       "worker exited unexpectedly (SIGABRT): terminate called without an active exception"},
      {"die 11 half a line", "worker exited unexpectedly (SIGSEGV): half a line"},
      {"die 15 said this\r\n\n  \n", "worker exited unexpectedly (SIGTERM): said this"},
      {"die 9 ", "worker exited unexpectedly (SIGKILL)"},
      {"memline 123", "worker memory limit exceeded"},
      // The line alone is not enough: a clean exit is an exit.
      {"memline-exit0",
       "worker exited unexpectedly (Some(0)): memory allocation of 123 bytes failed"},
      {"raw 4357525350303031000000000000000002000000000000000000", "worker memory limit exceeded"},
      {"raw 4357525350303031000000000000000004000000000000000000",
       "worker I/O error: invalid response status"},
      {"raw 5858585858585858", "worker I/O error: invalid protocol magic"},
  };
  Worker w = make_worker();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // Each case has just lost its child, so this request both starts the next one and learns its
    // process id.
    std::string before = run_text(w, "pid");
    EXPECT_EQ(run_text(w, c.request), std::string("error: ") + c.message);
    EXPECT_FALSE(w.child_pid());
    EXPECT_TRUE(process_gone(std::stoi(before)));
  }
  EXPECT_EQ(run_text(w, "echo still works"), "still works");
}

// The child's standard error is drained all its life and only its last
// line is kept: a child that writes far more than a pipe holds still
// answers, and one that dies later, between or during requests, is named
// with the last line it wrote whenever it wrote it.
TEST(Worker, TheLastLineOfAChildThatDiesIsKeptOverItsLife) {
  Worker w = make_worker();
  // The lines come to about 1.9 MB. If nobody read them while the request runs, the child would
  // block on a full pipe and never answer.
  EXPECT_EQ(run_text(w, "chatter 100000"), "chattered");
  EXPECT_EQ(run_text(w, "echo quiet"), "quiet");
  // This request writes no text of its own, so the line shown dates from two requests earlier.
  EXPECT_EQ(run_text(w, "die 9 "),
            "error: worker exited unexpectedly (SIGKILL): chatter line 99999");
  // A fresh child starts with nothing said.
  EXPECT_EQ(run_text(w, "say warning: something is off"), "said");
  EXPECT_EQ(run_text(w, "exit 4"),
            "error: worker exited unexpectedly (Some(4)): warning: something is off");
  // The warning belonged to the child that just ended and must not be shown for its successor.
  EXPECT_EQ(run_text(w, "exit 4"), "error: worker exited unexpectedly (Some(4))");
  auto died = w.run(as_bytes("die 6 aborting\n"));
  ASSERT_FALSE(died);
  EXPECT_EQ(died.error().kind(), WorkerError::Exited);
  EXPECT_EQ(died.error().signal(), std::optional<int>(SIGABRT));
  EXPECT_EQ(died.error().exit_code(), std::nullopt);
  EXPECT_EQ(died.error().last_line(), "aborting");
}

TEST(Worker, ChildThatStopsReadingIsAnExitNotASignalToUs) {
  Worker w = make_worker();
  // Far more than a pipe holds: the write fails once the child has gone.
  std::string request = "drop" + std::string(4 << 20, '.');
  // Writing to a pipe without a reader raises SIGPIPE, which by default would end this test
  // process. The error must also give the child's exit code, not the failed write.
  EXPECT_EQ(run_text(w, request), "error: worker exited unexpectedly (Some(5))");
  EXPECT_EQ(run_text(w, "echo alive"), "alive");
}

TEST(Worker, MemoryCapIsTheChildsAddressSpace) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the children of a sanitized build run without an address-space cap";
#endif
  Worker w = make_worker(256ULL << 20);
  EXPECT_EQ(run_text(w, "alloc 1048576"), "allocated");
  // 1 GiB cannot fit under the 256 MiB cap, so `malloc` fails in the child, which prints the
  // memory-failure line and aborts. The two 1 MiB requests around it show that the cap leaves
  // normal work alone, also in the next child.
  EXPECT_EQ(run_text(w, "alloc 1073741824"), "error: worker memory limit exceeded");
  EXPECT_EQ(run_text(w, "alloc 1048576"), "allocated");
}

TEST(Worker, WallLimitKillsTheWholeProcessGroup) {
  fs::path pidfile = fs::temp_directory_path() /
                     ("capped-worker-test-" + std::to_string(kestrin::base::random_u64()));
  // The limit counts per request, so `hang` uses up the full 5 seconds while the `pid` request
  // before it has its own.
  Worker w = make_worker(kGiB, 5s);
  std::string child = run_text(w, "pid");
  EXPECT_EQ(run_text(w, "hang " + pidfile.string()), "error: worker wall-clock limit exceeded");
  EXPECT_FALSE(w.child_pid());
  EXPECT_TRUE(process_gone(std::stoi(child)));
  std::ifstream in(pidfile);
  pid_t grandchild = 0;
  in >> grandchild;
  fs::remove(pidfile);
  // This must stop the test before `kill` is reached: a process id of 0 there would signal the
  // test's own process group.
  ASSERT_GT(grandchild, 0);
  // SIGKILL is delivered at once, but the grandchild's end is observed
  // through /proc: allow it a generous moment.
  for (int i = 0; i < 500 && !process_gone(grandchild); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(process_gone(grandchild));
  // The wait above gives up after 500 rounds of 20 ms, about 10 seconds. A grandchild still alive
  // then is killed here so that a failed test leaves no process sleeping forever.
  if (!process_gone(grandchild)) ::kill(grandchild, SIGKILL);
  EXPECT_EQ(run_text(w, "echo next"), "next");
}

// A worker program that cannot be started is named in the error, with what
// the system said of it, whichever way it cannot start.
TEST(Worker, AProgramThatCannotStartIsNamed) {
  kestrin::testing::TempDir dir;
  const fs::path plain = dir / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  ::chmod(plain.c_str(), 0644);
  struct Case {
    fs::path program;
    kestrin::base::IoKind kind;
    std::string said;
  };
  // A directory usually has its execute bits set, so an access check alone would let it through;
  // it is refused because it is not a regular file.
  const std::vector<Case> cases{
      {dir / "missing" / "worker", kestrin::base::IoKind::NotFound,
       "No such file or directory (os error 2)"},
      {plain, kestrin::base::IoKind::PermissionDenied, "Permission denied (os error 13)"},
      {dir.path(), kestrin::base::IoKind::PermissionDenied, "Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string want =
        "worker I/O error: cannot start the worker " + c.program.string() + ": " + c.said;
    auto checked = startable(c.program);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), want);
    // Creating the worker succeeds even for a bad program; the error comes from `run`, with the
    // same text that `startable` gives.
    auto w = Worker::with_args(c.program, {}, Limits{kGiB, 10s});
    ASSERT_TRUE(w);
    auto r = w->run(as_bytes("pid"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), want);
    EXPECT_EQ(r.error().io_error()->kind, c.kind);
    EXPECT_FALSE(w->child_pid());
  }
  EXPECT_TRUE(startable(CAPPED_WORKER_TEST_CHILD));
}

TEST(Worker, StartFailuresLeaveNoChild) {
  auto w = Worker::with_args("/nonexistent/worker", {}, Limits{kGiB, 10s});
  ASSERT_TRUE(w);
  auto r = w->run(as_bytes("pid"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_error()->kind, kestrin::base::IoKind::NotFound);
  EXPECT_FALSE(w->child_pid());
  // Resetting a worker that has no child is allowed and does nothing.
  w->reset();

  // `with_args` accepts this cap, and it is refused only when the child is to be started. The
  // bound is exact: 2^63 - 1 fails, while 2^63 - 2 below starts a working child.
  auto huge = Worker::with_args(CAPPED_WORKER_TEST_CHILD, {}, Limits{(1ULL << 63) - 1, 10s});
  ASSERT_TRUE(huge);
  auto h = huge->run(as_bytes("pid"));
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "worker I/O error: memory cap must be positive and finite");
  auto ok = Worker::with_args(CAPPED_WORKER_TEST_CHILD, {}, Limits{(1ULL << 63) - 2, 10s});
  EXPECT_EQ(run_text(*ok, "echo fine"), "fine");
}

TEST(Worker, ResetEndsTheChild) {
  Worker w = make_worker();
  std::string pid = run_text(w, "pid");
  w.reset();
  EXPECT_FALSE(w.child_pid());
  // The child is already gone when `reset` returns, so no waiting is needed here.
  EXPECT_TRUE(process_gone(std::stoi(pid)));
  EXPECT_NE(run_text(w, "pid"), pid);
}

}  // namespace
}  // namespace capped_worker::parent
