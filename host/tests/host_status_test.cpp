// The vault host's answers to host requests: the status composed from the
// loop, the backups of service mode, and the protected folders. The setup
// is in host_fixture.h.

#include <gtest/gtest.h>

#include "host/progress.h"
#include "host/tests/host_fixture.h"

namespace kestrin_host {
namespace {

using namespace host_fixture;

// The worker's answer supplies the file count and the busy flag, and the host lays its own pause,
// disk, job, progress and backup state over it. The worker's vault_dir is wrong on purpose: the
// host's own must come out.
TEST_F(HostRequests, StatusIsComposedFromTheLoopAndCached) {
  protocol::StatusInfo from_worker;
  from_worker.vault = "v";
  from_worker.files = 3;
  from_worker.busy = true;
  from_worker.vault_dir = "/somewhere/else";
  worker_->script["status"].push_back(Reply{from_worker});
  paused_ = true;
  low_disk_ = true;
  recompress_ = RecompressJob{protocol::JobInfo::recompress(std::string("/docs"))};
  // Four files saved and six waiting: the answer must say 4 saved out of 4 + 6 = 10.
  progress_.observe(now_ - 10s, 4, {}, 6);
  // std::ofstream creates no folders, so without this one the history would silently not be
  // written.
  fs::create_directories(backup::state_dir(vault_dir()));
  // The stream is a temporary, closed at the end of the statement, so the line is in the file
  // before the request is made. A run that ended at 20 with a null error must give last_success
  // 20.
  std::ofstream(backup::state_dir(vault_dir()) / "history.jsonl")
      << R"({"target":"t1","name":"nas","action":"run","started":10,"ended":20,"error":null,)"
      << R"("files":5,"uploaded":5,"bytes_sent":9,"generation":1})"
      << "\n";

  const Response answer = ask(R"({"op":"status"})");
  ASSERT_EQ(word(answer), "ok status");
  const auto& info = answer.reply()->get<protocol::StatusInfo>();
  EXPECT_EQ(info.files, 3u);
  EXPECT_TRUE(info.busy);  // the worker's
  EXPECT_TRUE(info.paused);
  EXPECT_TRUE(info.low_disk);
  EXPECT_EQ(info.vault_dir, vault_dir().string());
  ASSERT_TRUE(info.job.has_value());
  EXPECT_EQ(info.job->folder, "/docs");
  ASSERT_TRUE(info.progress.has_value());
  EXPECT_EQ(info.progress->phase, "saving");
  EXPECT_EQ(info.progress->saved, 4u);
  EXPECT_EQ(info.progress->total, 10u);
  ASSERT_EQ(info.backups.size(), 1u);
  EXPECT_EQ(info.backups[0].target, "t1");
  EXPECT_EQ(info.backups[0].last_success, 20);
  EXPECT_FALSE(info.backup.has_value());
  // The cached status is read under its lock and must equal the whole answer, the host's additions
  // included.
  std::lock_guard lock(status_->mu);
  EXPECT_EQ(status_->status, info);
}

// No history is written here, so the one backup in the answer can only come from the scripted one.
TEST_F(HostRequests, ServiceModeKeepsTheBackupsTheServiceReports) {
  service_mode_ = true;
  protocol::StatusInfo from_service;
  from_service.backups.push_back(protocol::BackupSummary{});
  from_service.backups[0].target = "from-service";
  worker_->script["status"].push_back(Reply{from_service});
  const Response answer = ask(R"({"op":"status"})");
  ASSERT_EQ(word(answer), "ok status");
  const auto& info = answer.reply()->get<protocol::StatusInfo>();
  ASSERT_EQ(info.backups.size(), 1u);
  EXPECT_EQ(info.backups[0].target, "from-service");
}

// The steps share one host and build on each other: each expects the state left by all those
// before it, so their order matters.
TEST_F(HostRequests, ProtectWatchesTheFolderAndUnprotectLetsItGo) {
  const fs::path docs = tmp_ / "docs";
  const fs::path away = tmp_ / "away";
  source_.refuse = {away};
  struct Step {
    std::string request;
    CallResult reply;
    std::vector<std::string> folders;  // watched afterwards
    std::set<std::string> unreachable;
    // A running total. It stays 1 to the end, as the repeat of docs adds no watch and away is
    // refused.
    std::size_t watches;  // watch calls that succeeded so far
  };
  const auto protect = [](const fs::path& f) {
    return R"({"op":"protect","folder":")" + f.string() + R"("})";
  };
  const auto unprotect = [](const fs::path& f) {
    return R"({"op":"unprotect","folder":")" + f.string() + R"("})";
  };
  const std::string d = docs.string();
  const std::string a = away.string();
  std::vector<Step> steps;
  steps.push_back({protect(docs), Reply{Reply::Protected{1}}, {d}, {}, 1});
  // The same folder again, written another way: watched once.
  steps.push_back({protect(docs.string() + "/"), Reply{Reply::Protected{1}}, {d}, {}, 1});
  // A refusal changes nothing.
  steps.push_back({protect(tmp_ / "other"), vault_error("invalid_path"), {d}, {}, 1});
  // A folder that cannot be watched now is tried again later.
  steps.push_back({protect(away), Reply{Reply::Protected{2}}, {d, a}, {a}, 1});
  // An answer of false leaves the folder listed; the true one below takes its folder off both
  // lists.
  steps.push_back({unprotect(docs), Reply{Reply::Unprotected{false}}, {d, a}, {a}, 1});
  steps.push_back({unprotect(away), Reply{Reply::Unprotected{true}}, {d}, {}, 1});
  for (Step& s : steps) {
    // Looks for the longer word, since "protect" is found inside "unprotect" too.
    worker_->script[s.request.find("unprotect") != std::string::npos ? "unprotect" : "protect"]
        .push_back(std::move(s.reply));
    (void)ask(s.request);
    EXPECT_EQ(folders_, s.folders) << s.request;
    EXPECT_EQ(unreachable_, s.unreachable) << s.request;
    EXPECT_EQ(source_.watched.size(), s.watches) << s.request;
  }
  // The folder away is unwatched although its watch never succeeded; docs, whose removal was
  // answered false, is not.
  EXPECT_EQ(source_.unwatched, std::vector<fs::path>{away});
  // Each folder protected is looked at in full at the next pass.
  EXPECT_EQ(new_folders_, (std::set<fs::path>{docs, docs.string() + "/", away}));
}

}  // namespace
}  // namespace kestrin_host
