#pragma once
// Stand-ins for what the vault host talks to: a change source whose events
// the test sends, and a worker that notes every request and answers from a
// script.

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/sync_hooks.h"
#include "worker/client.h"
#include "worker/protocol/reply.h"
#include "worker/protocol/request.h"
#include "worker/protocol/response.h"

namespace kestrin_host::fakes {

namespace fe = file_events;
using protocol::Reply;
using protocol::Request;

// A change source whose events the test sends.
class FakeSource final : public fe::ChangeSource {
 public:
  explicit FakeSource(fe::Callback callback) : callback_(std::move(callback)) {}
  std::expected<void, kestrin::base::IoError> watch(const fs::path& folder) override;
  std::expected<void, kestrin::base::IoError> unwatch(const fs::path& folder) override;
  void send(fe::Result r) { callback_(std::move(r)); }

  std::set<fs::path> refuse;
  std::vector<fs::path> watched;
  std::vector<fs::path> unwatched;

 private:
  fe::Callback callback_;
};

// Notes every request; answers from per-op queues, else with a plain
// success of the right kind.
class FakeWorker final : public WorkerClient {
 public:
  explicit FakeWorker(std::vector<std::string> folders) : folders_(std::move(folders)) {}

  CallResult call(const Request& request) override;
  std::optional<Clock::duration> service_retry_after() const override;
  std::vector<std::string> open_vaults() const override;
  bool remembered_freeze(std::string_view) const override;
  std::uint64_t replays() const override;
  bool service_mode() const override;

  // "op path-or-folder" of every request since the last call.
  std::vector<std::string> taken();

  std::vector<Request> calls;
  std::map<std::string, std::deque<CallResult>> script;
  // Runs first for every request, as the worker would act on it.
  std::function<void(const Request&)> on_call;
  std::uint64_t replays_count = 0;
  bool service = false;

 private:
  std::vector<std::string> folders_;
  std::size_t seen_ = 0;
};

CallResult worker_failed();
CallResult protocol_error();
CallResult vault_error(std::string kind);
CallResult ticked(std::uint64_t captured, std::uint64_t pending, bool low_disk = false);

}  // namespace kestrin_host::fakes
