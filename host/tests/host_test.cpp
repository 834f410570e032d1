// The vault host's answers to host requests: every kind, the protection
// kinds and the worker's failures. The setup is in host_fixture.h.

#include <gtest/gtest.h>

#include "host/protection.h"
#include "host/tests/host_fixture.h"

namespace kestrin_host {
namespace {

using namespace host_fixture;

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
      // Its empty action is none a job carries out: refused before the worker.
      {"backup", "bad_request", nullptr, true},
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
  std::map<std::string, const Row*> by_op;
  for (const Row& r : rows) by_op[r.op] = &r;

  const std::vector<HostRequest> kinds = every_kind();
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
    ASSERT_NE(row, by_op.end()) << op;
    ++checked;
    EXPECT_EQ(word(answer), row->second->open) << op;
    const auto worker_saw = sent();
    if (row->second->forwarded != nullptr) {
      EXPECT_EQ(worker_saw, std::vector<std::string>{row->second->forwarded}) << op;
    } else {
      EXPECT_TRUE(worker_saw.empty()) << op;
    }
  }
  EXPECT_EQ(checked, std::size(rows));
  EXPECT_TRUE(shutdown_);

  // The store holds the vault and has not opened it: the vault's requests
  // are refused without a word to the worker, the others go on as before.
  std::ofstream(tmp_ / "location.json")
      << R"({"vault":")" << vault_dir().string() << R"(","service":true})";
  protection_.emplace(vault_dir(), makers());
  ASSERT_FALSE(protection_->available());
  for (const HostRequest& request : kinds) {
    const std::string op(request.op());
    if (request.is_protection()) continue;  // the protection state's own
    recompress_.reset();
    const Response answer = ask(request);
    const auto worker_saw = sent();
    if (request.is_sync()) {
      EXPECT_EQ(word(answer), "io") << op;
      continue;
    }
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
  EXPECT_EQ(word(garbled), "bad_request");
  EXPECT_NE(message(garbled).find("no_such_thing"), std::string::npos) << message(garbled);
}

TEST_F(HostRequests, TheProtectionKindsLeftToTheHostNeedTheService) {
  for (const HostRequest& request : every_kind()) {
    if (!request.is_protection()) continue;
    RequestContext h = host();
    const Response answer = h.handle(*client_, {}, request);
    EXPECT_EQ(word(answer), "no_service") << request.op();
    EXPECT_EQ(message(answer), "the vault service is not installed");
  }
}

// A path with a zero byte, which the system would cut there, or a relative
// one, which the worker would resolve against its own working folder, never
// reaches the worker.
TEST_F(HostRequests, PathsWithAZeroByteOrRelativeAreRefused) {
  const char* requests[] = {
      R"({"op":"restore","revision":1,"target":"/tmp/x/keep\u0000.restored","replace":true})",
      R"({"op":"restore","revision":1,"target":"keep.restored","replace":false})",
      R"({"op":"history","path":"/tmp/x/a\u0000b"})",
      R"({"op":"history","path":"a.txt"})",
      R"({"op":"unprotect","folder":"/tmp/x\u0000/y"})",
      R"({"op":"unprotect","folder":"docs"})",
      R"({"op":"forget_folder","folder":"/tmp/x\u0000"})",
      R"({"op":"forget_folder","folder":""})",
  };
  for (const char* request : requests) {
    const Response answer = ask(request);
    EXPECT_EQ(word(answer), "invalid_path") << request;
    EXPECT_NE(message(answer).find("is not an absolute, plain path"), std::string::npos)
        << message(answer);
  }
  EXPECT_TRUE(sent().empty());
  worker_->script["history"].push_back(vault_error("not_found"));
  EXPECT_EQ(word(ask(R"({"op":"history","path":"/tmp/x/a.txt"})")), "not_found");
  EXPECT_EQ(sent(), std::vector<std::string>{"history"});
}

TEST_F(HostRequests, FailuresOfTheWorkerAreAnsweredInWords) {
  const std::pair<CallResult, std::pair<std::string, std::string>> cases[] = {
      {vault_error("not_found"), {"not_found", "no"}},
      {worker_failed(), {"worker", worker_failed().error().text()}},
      {protocol_error(), {"worker", "vault worker protocol error: garbled"}},
  };
  for (const auto& [result, expected] : cases) {
    worker_->script["history"].push_back(result);
    const Response answer = ask(R"({"op":"history","path":"/x"})");
    EXPECT_EQ(word(answer), expected.first);
    EXPECT_EQ(message(answer), expected.second);
  }
  EXPECT_EQ(word(worker_error(Reply{Reply::Done{}})), "worker");
  EXPECT_EQ(message(worker_error(Reply{Reply::Done{}})), "unexpected answer");
}

}  // namespace
}  // namespace kestrin_host
