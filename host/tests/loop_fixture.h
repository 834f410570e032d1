#pragma once
// The vault host's loop, turn by turn: a change source the test feeds, a
// worker that notes every request and answers from a script, and a clock
// the test moves. Shared by the loop tests, one file per area.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "base/writer.h"
#include "host/host.h"
#include "host/sync_hooks.h"
#include "host/tests/fakes.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kestrin_host::loop_fixture {

using namespace std::chrono_literals;
using namespace fakes;
using kestrin::base::StringWriter;
using kestrin::testing::TempDir;
using kestrin_ipc::power::OnBattery;

void write(const fs::path& p, const std::string& text);

// Answers every host request through a function the test gives.
class ScriptedHost final : public HostHandler {
 public:
  std::function<protocol::Response(RequestContext&)> answer;
  protocol::Response handle(RequestContext& host, protection::Protection&,
                            std::unique_ptr<WorkerClient>&, std::string_view,
                            const std::optional<protocol::HostRequest>&, bool) override;
};

class Loop : public ::testing::Test {
 protected:
  Loop();
  ~Loop() override;

  fs::path docs() const { return tmp_ / "docs"; }
  std::string docs_text() const { return docs().string(); }

  WatchOptions options() const;
  Seams seams();

  // Starts the host and runs the first pass (with its full reconcile).
  void start(WatchOptions o);
  void start() { start(options()); }

  // Turns the loop until a work pass ran.
  void pass();

  void event(fe::Kind kind, std::vector<fs::path> paths,
             fe::ModifyKind modify = fe::ModifyKind::Any);

  // The lines printed since the last call, without their time.
  std::vector<std::string> lines();

  TempDir tmp_;
  kestrin::testing::ScopedEnv data_home_;
  Clock::time_point now_ = Clock::now();
  std::vector<Clock::duration> sleeps_;
  OnBattery battery_ = OnBattery::No;
  std::set<fs::path> refuse_;
  std::map<std::string, std::deque<CallResult>> script_;
  std::shared_ptr<HostHandler> host_;
  StringWriter out_;
  std::size_t printed_ = 0;
  std::atomic<bool> halt_{false};
  FakeSource* source_ = nullptr;
  FakeWorker* worker_ = nullptr;
  std::unique_ptr<Watcher> watcher_;
};

}  // namespace kestrin_host::loop_fixture
