#pragma once
// The watcher's side of the protected store, as its tests set it up: the
// per-user folder in the test's folder, a clock the test moves, a worker
// client that answers from a table, and a service scripted by the test.
// Shared by the protection tests, one file per area.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/protection.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "worker/protocol/host_request.h"

namespace kestrin_host::protection::fixture {

namespace fs = std::filesystem;
using kestrin::testing::read_all;
using kestrin::testing::TempDir;
using H = protocol::HostRequest;
using Reply = protocol::Reply;
using Request = protocol::Request;

// Points the per-user folder into the test's folder for the test's life.
class DataHome : public kestrin::testing::ScopedEnv {
 public:
  explicit DataHome(const fs::path& dir) : ScopedEnv("XDG_DATA_HOME", dir.string()) {}
};

// A monotonic clock the test moves by hand.
struct FakeClock {
  Clock::time_point t{std::chrono::hours(1000)};
  std::function<Clock::time_point()> fn();
};

// A worker client that answers from a table and notes what it was sent.
class FakeWorker final : public WorkerClient {
 public:
  std::function<CallResult(const Request&)> answer = [](const Request&) {
    return CallResult(Reply{Reply::Done{}});
  };
  std::vector<std::string> opens;
  // Outlives the client, which protection may drop.
  std::shared_ptr<std::vector<Request>> sent = std::make_shared<std::vector<Request>>();

  CallResult call(const Request& r) override;
  std::optional<Clock::duration> service_retry_after() const override;
  std::vector<std::string> open_vaults() const override;
  bool remembered_freeze(std::string_view) const override;
};

// The service's side, scripted by the test: every request over any channel
// is answered by `answer`, and its op is noted.
struct Script {
  std::function<protocol::Response(const Request&)> answer;
  std::vector<std::string> ops;
  int connects = 0;
  bool reachable = true;

  Connector connector();

  class ScriptChannel final : public ServiceChannel {
   public:
    explicit ScriptChannel(Script& s) : s_(s) {}
    std::expected<kestrin::base::Bytes, kestrin::base::IoError> exchange(
        kestrin::base::ByteView bytes) override;

   private:
    Script& s_;
  };
};

protocol::ServiceInfo info(
    std::string vault_dir, bool is_protected,
    std::optional<std::pair<std::string, std::string>> migration = std::nullopt);

void put(const fs::path& p, std::string_view text);

// The error of an answer, when it is one.
std::optional<protocol::Response::Error> error_of(const std::optional<protocol::Response>& r);

}  // namespace kestrin_host::protection::fixture
