// The built kestrin-worker driven as the watcher drives it: through the
// worker client, the capped runner and real pipes. Capture and restore, a
// killed worker, a second worker and the memory cap; the setup is in
// worker_process_fixture.h.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "worker/tests/worker_process_fixture.h"

namespace kestrin_worker::testing {
namespace {

TEST_F(WorkerProcess, CreateProtectCaptureListHistoryRestore) {
  VaultWorker w = client();
  const std::string name = create_and_protect(w);
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(name, kVaultId) << "a vault is named by its id";
  const std::vector<std::pair<fs::path, std::string>> files = {
      {docs() / "a.txt", "alpha"},
      {docs() / "sub" / "b.txt", "beta, in a folder"},
      {docs() / "large.txt", prose(400'000, 1)},
  };
  for (const auto& [p, content] : files) write(p, content);

  auto reconciled = w.call(Request{Request::Reconcile{name, docs().string(), now_}});
  ASSERT_EQ(kind_of(reconciled), "ok reconciled");
  EXPECT_EQ(reconciled->get<Reply::Reconciled>().queued, 3u);
  EXPECT_EQ(tick_until_idle(w, name), 3u);

  auto listed = w.call(Request{Request::List{name, docs().string(), std::nullopt, 0, 10}});
  ASSERT_EQ(kind_of(listed), "ok listed");
  const auto& list = listed->get<protocol::ListInfo>();
  EXPECT_EQ(list.total, 3u);
  ASSERT_EQ(list.files.size(), 3u);
  EXPECT_EQ(list.files[0].relative, "a.txt");
  EXPECT_EQ(list.files[0].size, 5);
  EXPECT_TRUE(list.files[0].healthy);
  auto filtered = w.call(Request{Request::List{name, std::nullopt, "SUB/", 0, 10}});
  ASSERT_EQ(kind_of(filtered), "ok listed");
  EXPECT_EQ(filtered->get<protocol::ListInfo>().total, 1u);
  auto paged = w.call(Request{Request::List{name, std::nullopt, std::nullopt, 2, 10}});
  ASSERT_EQ(kind_of(paged), "ok listed");
  EXPECT_EQ(paged->get<protocol::ListInfo>().files.size(), 1u);

  for (const auto& [p, content] : files) {
    EXPECT_EQ(history(w, name, p).revisions.size(), 1u) << p;
    EXPECT_EQ(restored(w, name, p), content) << p;
  }
  auto status = w.call(Request{Request::Status{name}});
  ASSERT_EQ(kind_of(status), "ok status");
  const auto& s = status->get<protocol::StatusInfo>();
  EXPECT_EQ(s.files, 3u);
  EXPECT_EQ(s.unhealthy, 0u);
  EXPECT_TRUE(s.encrypted);
  EXPECT_EQ(s.folders, std::vector<std::string>{docs().string()});
  ASSERT_TRUE(s.last_tick.has_value());
}

// The worker is killed while it captures; the client's replay opens the
// vault again and the next passes capture everything, nothing lost.
TEST_F(WorkerProcess, AKilledWorkerIsReplacedAndTheNextTicksLoseNothing) {
  VaultWorker w = client();
  const std::string name = create_and_protect(w);
  std::vector<std::pair<fs::path, std::string>> files;
  for (unsigned i = 0; i < 16; ++i) {
    files.emplace_back(docs() / ("f" + std::to_string(i) + ".txt"), prose(2'000'000, 100 + i));
  }
  for (const auto& [p, content] : files) write(p, content);
  ASSERT_EQ(kind_of(w.call(Request{Request::Reconcile{name, docs().string(), now_}})),
            "ok reconciled");
  const pid_t child = w.child_pid().value();

  CallResult during = std::unexpected(ClientError::protocol("not run"));
  // The first tick finds the files settled; the second captures them (some
  // 30 MB, a few hundred milliseconds) and is killed on the way.
  ASSERT_EQ(kind_of(w.call(Request{Request::Tick{name, now_ + 60 * kSecond, {}}})), "ok ticked");
  std::thread tick([&] { during = w.call(Request{Request::Tick{name, now_ + 61 * kSecond, {}}}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  ::kill(child, SIGKILL);
  tick.join();
  // Killed mid-tick the call fails; a tick that was faster fails on the
  // next call. Either says how the worker ended.
  if (during) during = w.call(Request{Request::Status{name}});
  ASSERT_FALSE(during.has_value());
  EXPECT_EQ(during.error().text(), "vault worker failed: worker exited unexpectedly (SIGKILL)");
  EXPECT_TRUE(w.needs_replay());

  // The watcher reconciles every folder after a restart.
  auto again = w.call(Request{Request::Reconcile{name, docs().string(), now_ + 62 * kSecond}});
  ASSERT_EQ(kind_of(again), "ok reconciled");
  EXPECT_EQ(w.replays(), 1u);
  EXPECT_NE(w.child_pid(), child);
  now_ += 62 * kSecond;
  tick_until_idle(w, name);
  for (const auto& [p, content] : files) EXPECT_EQ(restored(w, name, p), content) << p;
  auto status = w.call(Request{Request::Status{name}});
  ASSERT_EQ(kind_of(status), "ok status");
  EXPECT_EQ(status->get<protocol::StatusInfo>().unhealthy, 0u);
}

TEST_F(WorkerProcess, ASecondWorkerOnTheSameVaultGetsVaultBusy) {
  VaultWorker first = client();
  create_and_protect(first);
  VaultWorker second = client();
  auto busy = second.call(open_request());
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(),
            ClientError::vault("vault_busy", "the vault is in use by another process"));
  // Once the first lets it go, the second may have it.
  ASSERT_EQ(kind_of(first.call(Request{Request::Close{std::string(kVaultId)}})), "ok done");
  EXPECT_EQ(kind_of(second.call(open_request())), "ok opened");
}

TEST_F(WorkerProcess, ARequestOverTheMemoryCapEndsTheChildAndTheClientRecovers) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the children of a sanitized build run without an address-space cap";
#endif
  // The cap: what an idle worker takes, plus 64 MiB.
  std::uint64_t idle = 0;
  {
    VaultWorker probe = client();
    ASSERT_EQ(kind_of(probe.call(Request{Request::Ping{}})), "ok pong");
    idle = vm_size(probe.child_pid().value()).value_or(0);
    ASSERT_GT(idle, 0u);
  }
  VaultWorker w = client(idle + (64u << 20));
  ASSERT_EQ(kind_of(w.call(Request{Request::Ping{}})), "ok pong");
  const auto first = w.child_pid();

  // A request far larger than the cap: the child cannot even hold it.
  Request::Hint hint;
  hint.vault = "v";
  hint.path = std::string(160u << 20, 'x');
  auto over = w.call(Request{hint});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, ClientError::Kind::Worker);
  EXPECT_EQ(over.error().text(), "vault worker failed: worker memory limit exceeded");
  EXPECT_FALSE(w.child_pid().has_value());

  EXPECT_EQ(kind_of(w.call(Request{Request::Ping{}})), "ok pong");
  EXPECT_NE(w.child_pid(), first);
}

}  // namespace
}  // namespace kestrin_worker::testing
