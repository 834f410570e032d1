#pragma once
// The vault host's answers to host requests, over the loop's state as the
// test sets it up: a scripted worker, a change source that notes what is
// watched, an access watch over scripted folders, and a backup slot whose
// jobs the test lets run. Shared by the host tests, one file per area.

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

#include "base/bytes.h"
#include "host/host.h"
#include "host/sync_hooks.h"
#include "host/tests/answer_words.h"
#include "host/tests/fakes.h"
#include "ipc/folder_access.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "worker/protocol/host_request.h"

namespace kestrin_host::testing {
class ScriptedProbe;
}

namespace kestrin_host::host_fixture {

using namespace std::chrono_literals;
using namespace fakes;
using kestrin::testing::TempDir;
using kestrin_ipc::folder_access::Access;
using protocol::HostRequest;
using protocol::Response;
using testing::ScriptedProbe;
namespace backup = kestrin_worker::backup;

// A sync service that starts when the test lets it.
class FakeSync final : public SyncHooks {
 public:
  bool startable = false;
  int starts = 0;
  std::vector<std::string> shared;
  std::vector<std::string> handled;

  bool running() const override;
  std::expected<void, kestrin::base::IoError> start(const fs::path&, bool) override;
  void pairing_window() override;
  void auto_keep(const std::vector<std::string>&) override;
  std::vector<std::string> first_sync_running() override;
  void hold_folders(const std::map<std::string, std::string>&) override;
  std::vector<std::string> shared_folders() override;
  Response request(const HostRequest& request) override;

 private:
  bool running_ = false;
};

// A backup job that runs until the test releases it or it is cancelled.
class HeldJob {
 public:
  backup::Runner runner();
  void release();
  int runs();
  std::string action();
  // Waits until `backups` holds no running job.
  static bool ended(const backup::Backups& backups);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int runs_ = 0;
  std::string action_;
};

std::string profile(const std::string& id, bool enabled, const std::string& every,
                    const std::string& kind = "incremental");

CallResult ready(const std::string& vault_dir, std::string seed = std::string(64, 'a'));

class HostRequests : public ::testing::Test {
 protected:
  HostRequests();
  ~HostRequests() override;

  fs::path vault_dir() const { return tmp_ / "vault"; }

  protection::ClientMakers makers();

  RequestContext host();

  // One request through the host-request thread's handling.
  Response ask(std::string_view bytes);
  Response ask(const HostRequest& request);

  // The ops the worker was sent since the last call.
  std::vector<std::string> sent() { return worker_->taken(); }

  TempDir tmp_;
  kestrin::testing::ScopedEnv data_home_;
  // The probe, the access watch, the progress and the protection state, kept
  // in host_fixture.cpp; the references below name them.
  struct Parts;
  std::unique_ptr<Parts> parts_;
  ScriptedProbe& probe_;
  access_watch::AccessWatch& access_;
  progress::Run& progress_;
  std::optional<protection::Protection>& protection_;
  std::string vault_name_ = "v";
  protection::Options options_;
  std::vector<std::string> folders_;
  std::set<std::string> unreachable_;
  FakeSource source_;
  bool paused_ = false;
  bool shutdown_ = false;
  bool low_disk_ = false;
  bool rescan_ = false;
  std::set<fs::path> new_folders_;
  std::optional<RecompressJob> recompress_;
  SharedStatus status_ = std::make_shared<StatusCache>();
  FakeSync sync_;
  std::map<std::string, std::string> held_;
  backup::Backups backups_;
  bool service_mode_ = false;
  Clock::time_point now_ = Clock::now();
  FakeWorker* worker_ = nullptr;
  std::unique_ptr<WorkerClient> client_;
};

}  // namespace kestrin_host::host_fixture
