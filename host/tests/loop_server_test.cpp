// The vault host in server mode: the sync service always starts, with the
// server's folders, and the web console is started beside it with the
// server's folders, its data folder and the way into the main loop; a
// console that cannot start is said once and the host runs on without it.

#include <gtest/gtest.h>

#include <thread>

#include "host/place.h"
#include "host/place_internal.h"
#include "host/tests/loop_fixture.h"

namespace kestrin_host {
namespace {

using namespace loop_fixture;

// A sync service that starts when allowed and otherwise does nothing.
class StartingSync final : public SyncHooks {
 public:
  explicit StartingSync(bool can_start) : startable(can_start) {}
  bool running() const override { return running_; }
  std::expected<void, kestrin::base::IoError> start(const fs::path&, bool) override {
    ++starts;
    if (!startable) {
      return std::unexpected(
          kestrin::base::IoError::custom(kestrin::base::IoKind::Other, "no sync here"));
    }
    running_ = true;
    return {};
  }
  void pairing_window() override {}
  void auto_keep(const std::vector<std::string>&) override {}
  std::vector<std::string> first_sync_running() override { return {}; }
  void hold_folders(const std::map<std::string, std::string>&) override {}
  std::vector<std::string> shared_folders() override { return {}; }
  protocol::Response request(const protocol::HostRequest&) override {
    return protocol::Response::error(protocol::ErrorKind::Io, "not here");
  }
  void report_lines(std::function<void(std::string)> to) override { say = std::move(to); }
  int starts = 0;
  bool startable;
  // Where the service's lines about sync events would go.
  std::function<void(std::string)> say;

 private:
  bool running_ = false;
};

class ServerLoop : public Loop {
 protected:
  WatchOptions server_options() const {
    WatchOptions o = options();
    ServerMode mode;
    mode.folders = (tmp_ / "data" / "folders").string();
    mode.name = "Attic";
    mode.port = 47'999;
    o.server = mode;
    return o;
  }
  // Starts the host in server mode; the console starter's calls are kept.
  void start_server(bool sync_starts, std::optional<std::string> console_fails) {
    sync_ = std::make_shared<StartingSync>(sync_starts);
    console_fails_ = std::move(console_fails);
    Seams s = seams();
    s.sync = sync_;
    s.console =
        [this](const ConsoleStart& start) -> std::expected<std::shared_ptr<void>, std::string> {
      started_.push_back(start);
      if (console_fails_) return std::unexpected(*console_fails_);
      return std::make_shared<int>(1);
    };
    watcher_ = std::make_unique<Watcher>(server_options(), halt_, out_, std::move(s));
    ASSERT_TRUE(watcher_->start().has_value());
  }
  // Turns the loop until the clock has moved on by `d`.
  void turns_for(Clock::duration d) {
    const Clock::time_point until = now_ + d;
    while (now_ < until) watcher_->turn();
  }

  std::shared_ptr<StartingSync> sync_;
  std::optional<std::string> console_fails_;
  std::vector<ConsoleStart> started_;
};

TEST_F(ServerLoop, StartsTheSyncServiceAndTheConsoleWithTheServersFolders) {
  // No sync state yet: a desktop would not start the service.
  start_server(true, std::nullopt);
  EXPECT_EQ(sync_->starts, 1);
  EXPECT_FALSE(watcher_->control_running());
  ASSERT_EQ(started_.size(), 1u);
  const ConsoleStart& c = started_[0];
  EXPECT_EQ(c.folders_root, tmp_ / "data" / "folders");
  EXPECT_EQ(c.data_folder, tmp_ / "data");
  EXPECT_EQ(c.sync_data_folder, sync_dir_for(tmp_ / "vault", false));
  EXPECT_EQ(c.port, 47'999);
  EXPECT_EQ(c.out, &out_);
  EXPECT_TRUE(static_cast<bool>(c.host));
  EXPECT_EQ(out_.text().find("setup page: cannot start"), std::string::npos);
}

TEST_F(ServerLoop, AConsoleThatCannotStartIsSaidOnceWithoutATime) {
  start_server(true, "address in use");
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_NE(out_.text().find("\nsetup page: cannot start (address in use)\n"), std::string::npos)
      << out_.text();
}

TEST_F(ServerLoop, WithoutASyncServiceThereIsNoConsole) {
  start_server(false, std::nullopt);
  EXPECT_EQ(sync_->starts, 1);
  EXPECT_TRUE(started_.empty());
  EXPECT_EQ(out_.text().find("setup page"), std::string::npos);
}

// A server whose sync service could not start tries again every minute,
// and starts its console once the service runs; a console that could not
// start is tried again every minute too, its reason said once. A desktop
// that shares nothing never tries.
TEST_F(ServerLoop, ASyncServiceOrConsoleThatDidNotStartIsTriedAgainEveryMinute) {
  const std::string no_thread =
      "thread_start_failed: the system would not start a thread for the console";
  start_server(false, no_thread);
  EXPECT_EQ(sync_->starts, 1);
  turns_for(50s);
  EXPECT_EQ(sync_->starts, 1);
  turns_for(15s);
  EXPECT_EQ(sync_->starts, 2);
  EXPECT_TRUE(started_.empty());

  sync_->startable = true;
  turns_for(61s);
  EXPECT_EQ(sync_->starts, 3);
  EXPECT_TRUE(sync_->running());
  EXPECT_EQ(started_.size(), 1u);
  const std::string said = "\nsetup page: cannot start (" + no_thread + ")\n";
  EXPECT_NE(out_.text().find(said), std::string::npos) << out_.text();
  turns_for(61s);
  EXPECT_EQ(started_.size(), 2u);
  EXPECT_EQ(out_.text().find(said), out_.text().rfind(said)) << out_.text();

  console_fails_.reset();
  turns_for(61s);
  ASSERT_EQ(started_.size(), 3u);
  turns_for(180s);
  EXPECT_EQ(started_.size(), 3u);
  EXPECT_EQ(sync_->starts, 3);
}

TEST_F(ServerLoop, ADesktopThatSharesNothingDoesNotStartSync) {
  auto sync = std::make_shared<StartingSync>(false);
  Seams s = seams();
  s.sync = sync;
  watcher_ = std::make_unique<Watcher>(options(), halt_, out_, std::move(s));
  ASSERT_TRUE(watcher_->start().has_value());
  turns_for(180s);
  EXPECT_EQ(sync->starts, 0);
}

// A line about a sync event comes from a thread of the sync service; the
// main loop prints it with its time like its own lines. Once the run is
// over, a service that lives on has nowhere to print to.
TEST_F(ServerLoop, SyncEventsArePrintedByTheLoopWithTheirTime) {
  start_server(true, std::nullopt);
  ASSERT_TRUE(static_cast<bool>(sync_->say));
  (void)lines();
  std::thread([say = sync_->say] { say("sync /srv/folders/Photos: Laptop joined"); }).join();
  EXPECT_TRUE(lines().empty());
  watcher_->turn();
  const std::string text = out_.text();
  const auto at = text.find(" sync /srv/folders/Photos: Laptop joined\n");
  ASSERT_NE(at, std::string::npos) << text;
  const auto start = text.rfind('\n', at) + 1;
  EXPECT_EQ(text.substr(start, at - start).find_first_not_of("0123456789"), std::string::npos);
  EXPECT_GT(at, start);
  watcher_.reset();
  EXPECT_FALSE(static_cast<bool>(sync_->say));
}

}  // namespace
}  // namespace kestrin_host
