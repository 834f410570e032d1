#pragma once
// Stand-ins for what the vault host talks to: a change source whose events
// the test sends, and a worker that notes every request and answers from a
// script.

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli/watch.h"

namespace kestrin_cli::watch::fakes {

namespace fe = file_events;
using protocol::Reply;
using protocol::Request;

// A change source whose events the test sends.
class FakeSource final : public fe::ChangeSource {
 public:
  explicit FakeSource(fe::Callback callback) : callback_(std::move(callback)) {}
  std::expected<void, kestrin::base::IoError> watch(const fs::path& folder) override {
    if (refuse.contains(folder)) {
      return std::unexpected(
          kestrin::base::IoError::custom(kestrin::base::IoKind::NotFound, "refused"));
    }
    watched.push_back(folder);
    return {};
  }
  std::expected<void, kestrin::base::IoError> unwatch(const fs::path& folder) override {
    unwatched.push_back(folder);
    return {};
  }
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

  CallResult call(const Request& request) override {
    const std::string op(request.op());
    calls.push_back(request);
    if (on_call) on_call(request);
    if (auto it = script.find(op); it != script.end() && !it->second.empty()) {
      CallResult r = std::move(it->second.front());
      it->second.pop_front();
      return r;
    }
    if (op == "open") return Reply{Reply::Opened{"v", folders_}};
    if (op == "hint") return Reply{Reply::Hinted{true}};
    if (op == "gone") return Reply{Reply::Gone{1}};
    if (op == "reconcile") return Reply{Reply::Reconciled{0, 0, 0}};
    if (op == "tick") return Reply{protocol::TickInfo{}};
    if (op == "status") return Reply{protocol::StatusInfo{}};
    if (op == "remotes") return Reply{Reply::Remotes{"[]"}};
    return Reply{Reply::Done{}};
  }
  std::optional<Clock::duration> service_retry_after() const override { return std::nullopt; }
  std::vector<std::string> open_vaults() const override { return {"v"}; }
  bool remembered_freeze(std::string_view) const override { return false; }
  std::uint64_t replays() const override { return replays_count; }
  bool service_mode() const override { return service; }

  // "op path-or-folder" of every request since the last call.
  std::vector<std::string> taken() {
    std::vector<std::string> out;
    for (; seen_ < calls.size(); ++seen_) {
      const Request& r = calls[seen_];
      std::string text(r.op());
      if (const auto* h = r.get_if<Request::Hint>()) text += " " + h->path;
      if (const auto* g = r.get_if<Request::Gone>()) text += " " + g->path;
      if (const auto* c = r.get_if<Request::Reconcile>()) text += " " + c->folder;
      out.push_back(text);
    }
    return out;
  }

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

inline CallResult worker_failed() {
  return std::unexpected(ClientError::from_worker(capped_worker::WorkerError::exited(9)));
}
inline CallResult protocol_error() { return std::unexpected(ClientError::protocol("garbled")); }
inline CallResult vault_error(std::string kind) {
  return std::unexpected(ClientError::vault(std::move(kind), "no"));
}
inline CallResult ticked(std::uint64_t captured, std::uint64_t pending, bool low_disk = false) {
  protocol::TickInfo t;
  t.captured.assign(captured, 1);
  t.pending = pending;
  t.paused_low_disk = low_disk;
  return Reply{t};
}

}  // namespace kestrin_cli::watch::fakes
