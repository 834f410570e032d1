/*
 * Test doubles that note what the host asks of them and answer at once from memory. A worker
 * request is logged first, then handed to the test's hook, then answered from the front of its
 * op's queue, or with a fixed reply once that queue is missing or used up. The functions at the
 * end build results that a test can put in those queues.
 */
#include "host/tests/fakes.h"

namespace kestrin_host::fakes {

std::expected<void, kestrin::base::IoError> FakeSource::watch(const fs::path& folder) {
  // A refused folder returns before it is noted, so watched lists accepted folders only.
  if (refuse.contains(folder)) {
    return std::unexpected(
        kestrin::base::IoError::custom(kestrin::base::IoKind::NotFound, "refused"));
  }
  watched.push_back(folder);
  return {};
}
std::expected<void, kestrin::base::IoError> FakeSource::unwatch(const fs::path& folder) {
  unwatched.push_back(folder);
  return {};
}

CallResult FakeWorker::call(const Request& request) {
  const std::string op(request.op());
  calls.push_back(request);
  // The hook runs before the queue is looked up, so it can still queue the answer to the very
  // request it is given.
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

std::optional<Clock::duration> FakeWorker::service_retry_after() const { return std::nullopt; }
std::vector<std::string> FakeWorker::open_vaults() const { return {"v"}; }
bool FakeWorker::remembered_freeze(std::string_view) const { return false; }
std::uint64_t FakeWorker::replays() const { return replays_count; }
bool FakeWorker::service_mode() const { return service; }

// seen_ is an index into calls, so a test must let calls grow and not clear it, or later requests
// are skipped.
std::vector<std::string> FakeWorker::taken() {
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

CallResult worker_failed() {
  return std::unexpected(ClientError::from_worker(capped_worker::WorkerError::exited(9)));
}
CallResult protocol_error() { return std::unexpected(ClientError::protocol("garbled")); }
CallResult vault_error(std::string kind) {
  return std::unexpected(ClientError::vault(std::move(kind), "no"));
}
CallResult ticked(std::uint64_t captured, std::uint64_t pending, bool low_disk) {
  protocol::TickInfo t;
  // The count becomes a list length: ticked(3, 0) gives captured three entries, each 1.
  t.captured.assign(captured, 1);
  t.pending = pending;
  t.paused_low_disk = low_disk;
  return Reply{t};
}

}  // namespace kestrin_host::fakes
