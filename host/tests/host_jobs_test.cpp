// The vault host's flags, jobs and calls: pause and recompress, access
// alerts, the sync service and calls from this process. The setup is in
// host_fixture.h.

#include <gtest/gtest.h>

#include "host/tests/host_fixture.h"
#include "host/tests/scripted_probe.h"

namespace kestrin_host {
namespace {

using namespace host_fixture;

TEST_F(HostRequests, FlagsAndTheRecompressJob) {
  // Resume does nothing unless paused, and a rescan follows a pause.
  EXPECT_EQ(word(ask(R"({"op":"resume"})")), "ok done");
  EXPECT_FALSE(rescan_);
  (void)ask(R"({"op":"pause"})");
  EXPECT_TRUE(paused_);
  (void)ask(R"({"op":"resume"})");
  EXPECT_FALSE(paused_);
  EXPECT_TRUE(rescan_);

  EXPECT_EQ(word(ask(R"({"op":"cancel_job"})")), "ok done");
  EXPECT_FALSE(recompress_.has_value());
  EXPECT_EQ(word(ask(R"({"op":"recompress","folder":"/docs"})")), "ok done");
  ASSERT_TRUE(recompress_.has_value());
  EXPECT_EQ(recompress_->info, protocol::JobInfo::recompress(std::string("/docs")));
  const Response again = ask(R"({"op":"recompress"})");
  EXPECT_EQ(word(again), "busy");
  EXPECT_EQ(message(again), "a job is already running");
  // Moving the vault waits for the job.
  const Response moving = ask(R"({"op":"protect_vault"})");
  EXPECT_EQ(word(moving), "busy");
  EXPECT_EQ(message(moving), "Wait for the current vault job to finish");

  (void)ask(R"({"op":"cancel_job"})");
  EXPECT_TRUE(recompress_->info.finished);
  EXPECT_EQ(recompress_->info.error, "cancelled");
  // A finished job stays until a new one replaces it.
  EXPECT_EQ(word(ask(R"({"op":"recompress"})")), "ok done");
  EXPECT_FALSE(recompress_->info.finished);
  EXPECT_FALSE(recompress_->info.folder.has_value());
}

TEST_F(HostRequests, AccessAlertsCarryWhatTheLoopHolds) {
  const std::vector<std::string> folders = {"/a", "/b", "/c", "/d"};
  folders_ = {"/a", "/b", "/c"};
  sync_.shared = {"/b", "/d"};
  for (const auto& f : folders) probe_.set(f, "501");
  EXPECT_EQ(watched_folders(folders_, sync_), folders);
  ASSERT_EQ(word(ask(R"({"op":"access_check"})")), "ok access");
  for (const auto& f : folders) probe_.set(f, "0");
  held_ = {{"/a", "no_read"}, {"/b", "no_read"}, {"/c", "no_write"}};

  const Response checked = ask(R"({"op":"access_check"})");
  ASSERT_EQ(word(checked), "ok access");
  const auto& alerts = checked.reply()->get<Reply::Access>().alerts;
  ASSERT_EQ(alerts.size(), 4u);
  const std::tuple<std::string, bool, bool> expected[] = {
      {"/a", true, false},   // held unreadable and protected
      {"/b", true, true},    // also shared
      {"/c", false, false},  // held for another reason, not shared
      {"/d", false, false},  // shared but not held
  };
  for (std::size_t i = 0; i < alerts.size(); ++i) {
    const auto& [folder, saving, syncing] = expected[i];
    EXPECT_EQ(alerts[i].folder, folder);
    EXPECT_EQ(alerts[i].paused_saving, saving) << folder;
    EXPECT_EQ(alerts[i].paused_sync, syncing) << folder;
  }

  // Accepting needs the alert's own folder text.
  const Response wrong = ask(R"({"op":"access_accept","folder":"/a/"})");
  EXPECT_EQ(word(wrong), "bad_request");
  EXPECT_EQ(message(wrong), "no change to accept for this folder");
  for (const auto& f : folders) {
    EXPECT_EQ(word(ask(R"({"op":"access_accept","folder":")" + f + R"("})")), "ok done");
  }
  const Response after = ask(R"({"op":"access_check"})");
  EXPECT_TRUE(after.reply()->get<Reply::Access>().alerts.empty());
}

TEST_F(HostRequests, ASyncServiceThatCannotStartIsTriedAgainWithTheNextRequest) {
  for (int i = 1; i <= 2; ++i) {
    const Response answer = ask(R"({"op":"sync_status"})");
    EXPECT_EQ(word(answer), "io");
    EXPECT_EQ(message(answer), "device sync is not available in this build");
    EXPECT_EQ(sync_.starts, i);
  }
  sync_.startable = true;
  EXPECT_EQ(word(ask(R"({"op":"group_list"})")), "ok sync_info");
  EXPECT_EQ(word(ask(R"({"op":"sync_now"})")), "ok sync_info");
  EXPECT_EQ(sync_.starts, 3);
  EXPECT_EQ(sync_.handled, (std::vector<std::string>{"group_list", "sync_now"}));
}

// ---- calls from this process ------------------------------------------------------------------

TEST(HostCalls, AnswersAndFailuresInWords) {
  auto [tx, rx] = MsgChannel::make();
  HostCall call = make_host_call(tx, 200ms);

  // The loop answers in its own time.
  std::thread loop([&rx = rx] {
    const std::pair<std::string, bool> answers[] = {
        {R"({"status":"ok","result":{"kind":"done"}})", true},
        {R"({"status":"error","kind":"busy","message":"a job is already running"})", true},
        {"", false},  // too slow: the caller has given up before the loop takes it
    };
    for (const auto& [answer, in_time] : answers) {
      auto msg = rx.recv_for(5s);
      ASSERT_TRUE(msg.has_value());
      auto& request = std::get<ControlRequest>(msg->value);
      if (!in_time) {
        std::this_thread::sleep_for(400ms);
        EXPECT_FALSE(request.ticket->take());
        continue;
      }
      ASSERT_TRUE(request.ticket->take());
      const auto b = kestrin::base::as_bytes(answer);
      request.answer.send(kestrin::base::Bytes(b.begin(), b.end()));
    }
  });
  auto done = call(HostRequest{HostRequest::Pause{}});
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(done->kind(), "done");
  EXPECT_EQ(call(HostRequest{HostRequest::Recompress{}}).error(), "busy");
  EXPECT_EQ(call(HostRequest{HostRequest::Shutdown{}}).error(), "the vault is busy, try again");
  loop.join();

  rx.close();
  EXPECT_EQ(call(HostRequest{HostRequest::Status{}}).error(), "the vault host stopped");
}

}  // namespace
}  // namespace kestrin_host
