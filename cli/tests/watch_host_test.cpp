// The vault host's answers to host requests: every kind, the worker's
// failures, the status and the protected folders. The setup is in
// host_fixture.h.

#include <gtest/gtest.h>

#include "cli/tests/host_fixture.h"

namespace kestrin_cli::watch {
namespace {

using namespace host_fixture;

// Asks every request kind twice, first with the vault open and then with it held closed, and
// compares both passes with one table. The sync kinds have no row because they share one answer,
// "io" with kNoSync.
TEST_F(HostRequests, EveryKindIsAnsweredOpenAndWhileTheStoreHoldsTheVaultClosed) {
  struct Row {
    const char* op;
    const char* open;       // the answer while the vault is open
    const char* forwarded;  // the worker request it is sent as, if any
    bool refused_closed;    // refused "service_down" while the store holds the vault closed
  };
  // The kinds 17 to 61 are left out: every one of them asks for the sync
  // service, which does not start here.
  const Row rows[] = {
      {"version", "ok pong", nullptr, false},
      {"status", "ok status", "status", true},
      {"list", "ok done", "list", true},
      {"history", "ok done", "history", true},
      {"restore", "ok done", "restore", true},
      {"protect", "ok done", "protect", true},
      {"unprotect", "ok done", "unprotect", true},
      {"forget_folder", "ok done", "forget_folder", true},
      {"get_settings", "ok done", "get_settings", true},
      {"set_settings", "ok done", "set_settings", true},
      {"pause", "ok done", nullptr, false},
      {"shutdown", "ok done", nullptr, false},
      {"resume", "ok done", nullptr, false},
      {"recompress", "ok done", nullptr, true},
      {"cancel_job", "ok done", nullptr, false},
      {"backup", "bad_request", "remotes", true},
      {"backup_cancel", "ok done", nullptr, false},
      {"export_key", "weak_password", nullptr, true},
      {"access_check", "ok access", nullptr, false},
      {"access_accept", "bad_request", nullptr, false},
      {"measure", "ok done", "measure", true},
      {"folders", "ok done", "folders", true},
      {"subfolders", "ok done", "subfolders", true},
      {"insights", "ok done", "insights", true},
      {"level", "ok done", "level", true},
      {"set_label", "ok done", "set_label", true},
      {"remotes", "ok remotes", "remotes", true},
      {"set_remotes", "ok done", "set_remotes", true},
      // The protection state answers these itself.
      {"vault_protection", "ok service", nullptr, false},
      {"protect_vault", "service_down", nullptr, false},
      {"unprotect_vault", "no_service", nullptr, false},
      {"pending_list", "ok pending", nullptr, false},
      {"pending_cancel", "no_service", nullptr, false},
  };
  // The map holds pointers into rows, so rows must outlive it. Two rows with the same op would
  // collapse into one entry, and the count after the loop would then fall short of the table.
  std::map<std::string, const Row*> by_op;
  for (const Row& r : rows) by_op[r.op] = &r;

  const std::vector<HostRequest> kinds = every_kind();
  // 78 is the 33 rows of the table plus the 45 sync kinds numbered 17 to 61. A new kind fails here
  // first, and also needs a row unless it is a sync kind.
  ASSERT_EQ(kinds.size(), 78u);
  std::size_t checked = 0;
  for (const HostRequest& request : kinds) {
    const std::string op(request.op());
    const Response answer = ask(request);
    if (request.is_sync()) {
      EXPECT_EQ(word(answer), "io") << op;
      EXPECT_EQ(message(answer), kNoSync) << op;
      EXPECT_TRUE(sent().empty()) << op;
      continue;
    }
    auto row = by_op.find(op);
    // An assert rather than an expect, since the iterator is dereferenced below and must not be
    // the end.
    ASSERT_NE(row, by_op.end()) << op;
    ++checked;
    EXPECT_EQ(word(answer), row->second->open) << op;
    // Taken once and kept, because reading the sent requests also uses them up: a second call
    // would return nothing.
    const auto worker_saw = sent();
    if (row->second->forwarded != nullptr) {
      // Exactly one request may reach the worker. It need not have the same name: "backup" asks
      // for "remotes" to look up its target and is refused before anything is prepared.
      EXPECT_EQ(worker_saw, std::vector<std::string>{row->second->forwarded}) << op;
    } else {
      EXPECT_TRUE(worker_saw.empty()) << op;
    }
  }
  // Catches a row whose op no longer occurs among the kinds, which the loop alone would pass over.
  EXPECT_EQ(checked, std::size(rows));
  // The shutdown request only raises this flag. The host went on answering the kinds that came
  // after it.
  EXPECT_TRUE(shutdown_);

  // The store holds the vault and has not opened it: the vault's requests
  // are refused without a word to the worker, the others go on as before.
  std::ofstream(tmp_ / "location.json")
      << R"({"vault":")" << vault_dir().string() << R"(","service":true})";
  // Builds the protection state anew, after location.json is written, so that it starts from a
  // vault marked as held by the service.
  protection_.emplace(vault_dir(), makers());
  ASSERT_FALSE(protection_->available());
  for (const HostRequest& request : kinds) {
    const std::string op(request.op());
    if (request.is_protection()) continue;  // the protection state's own
    // The first pass started a recompress job, and a running job can turn other answers into
    // "busy". Each request here starts without one.
    recompress_.reset();
    const Response answer = ask(request);
    // Read before the sync kinds are skipped, so that nothing they sent could be counted against
    // the next request.
    const auto worker_saw = sent();
    if (request.is_sync()) {
      EXPECT_EQ(word(answer), "io") << op;
      continue;
    }
    // The first pass has already asserted that each kind which is not a sync kind has a row, so
    // at() finds one.
    const Row& row = *by_op.at(op);
    if (row.refused_closed) {
      EXPECT_EQ(word(answer), "service_down") << op;
      EXPECT_EQ(message(answer), "Protection paused") << op;
      EXPECT_TRUE(worker_saw.empty()) << op;
    } else {
      EXPECT_EQ(word(answer), row.open) << op;
    }
  }
  // Bytes that are no request are refused as such, closed or not.
  const Response garbled = ask("{\"op\":\"no_such_thing\"}");
  // Here the raw text goes in, not a built request. It fails while being parsed, and the message
  // repeats the unknown op so that the caller can see what was wrong.
  EXPECT_EQ(word(garbled), "bad_request");
  EXPECT_NE(message(garbled).find("no_such_thing"), std::string::npos) << message(garbled);
}

// Calls the host's handle directly instead of going through ask. In the test above
// "vault_protection" is answered "ok service" through ask; here the host itself answers every
// protection kind with "no_service".
TEST_F(HostRequests, TheProtectionKindsLeftToTheHostNeedTheService) {
  for (const HostRequest& request : every_kind()) {
    if (!request.is_protection()) continue;
    Host h = host();
    const Response answer = h.handle(*client_, {}, request);
    EXPECT_EQ(word(answer), "no_service") << request.op();
    EXPECT_EQ(message(answer), "the vault service is not installed");
  }
}

// A vault error keeps its own kind and text, while a failed worker process and a garbled answer
// both become "worker", with the client's error text as the message.
TEST_F(HostRequests, FailuresOfTheWorkerAreAnsweredInWords) {
  const std::pair<CallResult, std::pair<std::string, std::string>> cases[] = {
      {vault_error("not_found"), {"not_found", "no"}},
      {worker_failed(), {"worker", worker_failed().error().text()}},
      {protocol_error(), {"worker", "vault worker protocol error: garbled"}},
  };
  for (const auto& [result, expected] : cases) {
    // The fake takes one scripted answer off the queue for each call, so each case gets its own
    // result and leaves nothing for the next.
    worker_->script["history"].push_back(result);
    const Response answer = ask(R"({"op":"history","path":"/x"})");
    EXPECT_EQ(word(answer), expected.first);
    EXPECT_EQ(message(answer), expected.second);
  }
  // A successful reply of the wrong kind counts as a worker failure too.
  EXPECT_EQ(word(worker_error(Reply{Reply::Done{}})), "worker");
  EXPECT_EQ(message(worker_error(Reply{Reply::Done{}})), "unexpected answer");
}

TEST_F(HostRequests, StatusIsComposedFromTheLoopAndCached) {
  protocol::StatusInfo from_worker;
  from_worker.vault = "v";
  from_worker.files = 3;
  from_worker.busy = true;
  // Differs from the fixture's directory on purpose: the host must put its own vault directory
  // over the worker's.
  from_worker.vault_dir = "/somewhere/else";
  worker_->script["status"].push_back(Reply{from_worker});
  paused_ = true;
  low_disk_ = true;
  recompress_ = RecompressJob{protocol::JobInfo::recompress(std::string("/docs"))};
  // 4 files saved and 6 still pending, which the status below reports as saved 4 of a total of 10.
  progress_.observe(now_ - 10s, 4, {}, 6);
  fs::create_directories(backup::state_dir(vault_dir()));
  // One finished run without an error, so its end time, 20, becomes the target's last success.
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
  // Past runs are listed in backups; this field is only for a backup in progress, and none was
  // started.
  EXPECT_FALSE(info.backup.has_value());
  // The cached status is guarded by this mutex, and must equal what was just answered, the host's
  // own fields included.
  std::lock_guard lock(status_->mu);
  EXPECT_EQ(status_->status, info);
}

// Outside service mode the summaries come from the history file in the state directory, as in the
// test above. Here the worker's list must come through unchanged.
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

// The steps run in order on the same host, so each expected state builds on the one before it.
TEST_F(HostRequests, ProtectWatchesTheFolderAndUnprotectLetsItGo) {
  const fs::path docs = tmp_ / "docs";
  const fs::path away = tmp_ / "away";
  // The fake source returns an error for this folder before recording it, so the count of watches
  // stays at 1 when it is protected.
  source_.refuse = {away};
  struct Step {
    std::string request;
    CallResult reply;
    std::vector<std::string> folders;  // watched afterwards
    std::set<std::string> unreachable;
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
  // The reply's flag decides, not the success: with false the folder stays in the list and stays
  // watched.
  steps.push_back({unprotect(docs), Reply{Reply::Unprotected{false}}, {d, a}, {a}, 1});
  // With true the folder leaves both the list and the unreachable set, although watching it never
  // succeeded.
  steps.push_back({unprotect(away), Reply{Reply::Unprotected{true}}, {d}, {}, 1});
  for (Step& s : steps) {
    // The search is for "unprotect" because "protect" is part of both ops and would match either.
    worker_->script[s.request.find("unprotect") != std::string::npos ? "unprotect" : "protect"]
        .push_back(std::move(s.reply));
    (void)ask(s.request);
    EXPECT_EQ(folders_, s.folders) << s.request;
    EXPECT_EQ(unreachable_, s.unreachable) << s.request;
    EXPECT_EQ(source_.watched.size(), s.watches) << s.request;
  }
  // Only the step answered with true reaches the source; docs, answered with false, is not
  // unwatched.
  EXPECT_EQ(source_.unwatched, std::vector<fs::path>{away});
  // Each folder protected is looked at in full at the next pass.
  EXPECT_EQ(new_folders_, (std::set<fs::path>{docs, docs.string() + "/", away}));
}

}  // namespace
}  // namespace kestrin_cli::watch
