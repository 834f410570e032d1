// The vault host's loop, turn by turn: pauses on battery and low disk, and
// recompression; the loop's judgements and the desktop application. The
// setup is in loop_fixture.h.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "host/progress.h"
#include "host/tests/loop_fixture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kestrin_host {
namespace {

using namespace loop_fixture;
using protocol::Reply;
using protocol::Request;

// The limit is held against the count the last tick answered. The tick that answers 500 therefore
// still runs, and the pause begins with the pass after it.
TEST_F(Loop, CapturePausesOnBatteryFromFiveHundredPendingFiles) {
  battery_ = OnBattery::Yes;
  start();
  worker_->script["tick"] = {ticked(0, 499), ticked(1, 500)};
  pass();  // answers 499 pending
  pass();  // still under the limit: ticks, answers 500
  EXPECT_EQ(worker_->taken(), (std::vector<std::string>{"tick", "tick"}));
  pass();  // paused: no tick, and no back-off
  EXPECT_TRUE(worker_->taken().empty());
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_EQ(watcher_->progress().paused, "battery");
  // Mains power is noticed at the next look, a minute later.
  battery_ = OnBattery::No;
  pass();
  EXPECT_TRUE(worker_->taken().empty());
  // The power state is asked for again only after a minute, so the clock has to move before the
  // change is seen.
  now_ += 60s;
  pass();
  // The backup schedule has its look once a minute as well.
  EXPECT_EQ(worker_->taken(), (std::vector<std::string>{"remotes", "tick"}));
  const auto printed = lines();
  EXPECT_EQ(std::count(printed.begin(), printed.end(),
                       "capture paused on battery: 500 files wait for mains power"),
            1);
  EXPECT_EQ(std::count(printed.begin(), printed.end(),
                       "capture resumed (mains power, or few files wait)"),
            1);
  EXPECT_FALSE(watcher_->progress().paused.has_value());
}

// An answer without the low disk flag does not end the pause by itself. The second tick captures
// nothing while 3 files wait, so the flag stays; the fourth captures 2 and the sixth has nothing
// waiting, and each of these ends it.
TEST_F(Loop, LowDiskIsReportedOnceWhenItBeginsAndWhenItEnds) {
  // The vault's disk as the warning finds it.
  std::vector<fs::path> asked;
  Seams s = seams();
  // The figures of the warning below: 300,000,000 / 1,048,576 is 286.1 MiB, and 1 << 30 bytes are
  // 1.0 GiB.
  s.disk_room = [&asked](const fs::path& dir) {
    asked.push_back(dir);
    return std::optional<kestrin::vault::DiskRoom>(
        kestrin::vault::DiskRoom{.free = 300'000'000, .keep_free = 1ull << 30});
  };
  // Built by hand, because start() would make its own seams without disk_room.
  watcher_ = std::make_unique<Watcher>(options(), halt_, out_, std::move(s));
  ASSERT_TRUE(watcher_->start().has_value());
  pass();
  worker_->taken();
  lines();
  worker_->script["tick"] = {ticked(0, 3, true), ticked(0, 3),       ticked(0, 3, true),
                             ticked(2, 1),       ticked(0, 1, true), ticked(0, 0)};
  std::vector<bool> flags;
  for (int i = 0; i < 6; ++i) {
    pass();
    flags.push_back(watcher_->state().low_disk);
  }
  EXPECT_EQ(flags, (std::vector<bool>{true, true, true, false, true, false}));
  const auto printed = lines();
  EXPECT_EQ(std::count(printed.begin(), printed.end(),
                       "warning: capture paused, the vault's disk is low on free space (286.1 "
                       "MiB free, keeps 1.0 GiB free)"),
            2);
  // Three ticks report low disk, but the third comes during a pause already reported, so the room
  // is asked for twice.
  EXPECT_EQ(asked, std::vector<fs::path>(2, fs::path(options().vault)));
  EXPECT_EQ(std::count(printed.begin(), printed.end(),
                       "capture resumed, the vault's disk has enough free space again"),
            2);
  EXPECT_NE(std::find(printed.begin(), printed.end(),
                      "captured=2 unchanged=0 failed=0 evicted=0 pending=1"),
            printed.end());
}

TEST_F(Loop, RecompressionRunsABatchAPassUntilItEnds) {
  struct Case {
    std::vector<CallResult> answers;
    std::string error;  // empty: finished without one
    std::string last_line;
  };
  std::vector<Case> cases;
  // The totals add up over the batches: 1 + 2 rewritten, 0 + 1 failed. The first batch saves 100 -
  // 60 = 40 bytes; the second grows from 50 to 70 and takes nothing off, so 40 remains.
  cases.push_back({{Reply{protocol::RecompressInfo{4, 2, 1, 0, 100, 60, 7}},
                    Reply{protocol::RecompressInfo{4, 4, 2, 1, 50, 70, std::nullopt}}},
                   "",
                   "recompress done: rewritten=3 failed=1 saved_bytes=40"});
  cases.push_back({{vault_error("frozen")}, "frozen", "recompress stopped: frozen"});
  // One worker failure is tried again from the same place; the second ends the job.
  cases.push_back({{worker_failed(), worker_failed()},
                   "worker",
                   "recompress stopped: the worker failed twice at the same place"});
  // An answer of the wrong kind ends the job as "protocol". The empty last line means that the
  // printed text is not checked.
  cases.push_back({{Reply{Reply::Done{}}}, "protocol", ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    start();
    // Set after start(), since each start makes a new worker.
    worker_->script["recompress"] = std::deque<CallResult>(c.answers.begin(), c.answers.end());
    watcher_->state().recompress = RecompressJob{protocol::JobInfo::recompress(std::nullopt)};
    // One pass for each answer and one more, which must send no batch for a job that has ended.
    for (std::size_t i = 0; i < c.answers.size() + 1; ++i) pass();
    const auto& job = watcher_->state().recompress->info;
    EXPECT_TRUE(job.finished);
    EXPECT_EQ(job.error.value_or(""), c.error);
    std::size_t batches = 0;
    for (const Request& r : worker_->calls) {
      if (const auto* b = r.get_if<Request::Recompress>()) {
        EXPECT_EQ(b->max_bytes, 33554432u);
        // The second batch goes on at 7, where the first answer left off. After a worker failure
        // the batch is asked for from 0 again.
        EXPECT_EQ(b->after, batches == 1 && c.error.empty() ? 7 : 0);
        ++batches;
      }
    }
    EXPECT_EQ(batches, c.answers.size());
    const auto printed = lines();
    if (!c.last_line.empty()) {
      EXPECT_NE(std::find(printed.begin(), printed.end(), c.last_line), printed.end());
    }
    // Without this the next start() would build its watcher while the old one is still alive.
    watcher_.reset();
  }
}

TEST(WatchJudgements, Why) {
  EXPECT_EQ(why({}), "");
  // The reasons come out in order of name, not of count or as given.
  EXPECT_EQ(why({{"gone", 2}, {"disk", 1}}), " why=disk:1,gone:2");
}

// A held folder covers itself and what lies beneath it. "/a/bc" merely begins with the same
// letters, "/a" is the parent, and "/c" is held for writing, not reading.
TEST(WatchJudgements, Unreadable) {
  const std::map<std::string, std::string> held = {{"/a/b", "no_read"}, {"/c", "no_write"}};
  const std::pair<const char*, bool> cases[] = {
      {"/a/b", true}, {"/a/b/x.txt", true}, {"/a/bc/x.txt", false},
      {"/a", false},  {"/c/x.txt", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(unreadable(held, path), expected) << path;
}

// ---- the desktop application -------------------------------------------------------------

TEST(AppDevices, TheApplicationIsStartedAndReaped) {
  TempDir tmp;
  const fs::path app = tmp / "kestrin-app";
  write(app, "#!/bin/sh\necho \"$$ $*\" > \"$(dirname \"$0\")/ran\"\n");
  fs::permissions(app, fs::perms::owner_all);
  EXPECT_FALSE(open_app_devices(tmp / "nowhere"));
  ASSERT_TRUE(open_app_devices(tmp.path()));
  std::string ran;
  // Waits up to 200 x 10 ms = 2 s, and for the line's end, as the file can exist before its line
  // is written.
  for (int i = 0; i < 200 && ran.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    ran = kestrin::testing::read_all(tmp / "ran");
  }
  ASSERT_NE(ran.find(" --devices\n"), std::string::npos) << ran;
  // Once it has ended nothing of it is left, not even a zombie.
  const std::string proc = "/proc/" + ran.substr(0, ran.find(' '));
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    std::this_thread::sleep_for(10ms);
    // A process that has ended keeps its /proc entry until its parent has waited for it, so the
    // entry's absence shows that it was reaped.
    gone = !fs::exists(proc);
  }
  EXPECT_TRUE(gone) << kestrin::testing::read_all(proc + "/stat");
}

}  // namespace
}  // namespace kestrin_host
