/*
 * Carries one request at a time to a vault in another process and turns the answer bytes into a
 * reply or a ClientError. A call enters through call, which first reopens the remembered vaults if
 * an earlier exchange lost the other side. It then goes through exchange, which picks the child or
 * the service link, and read_answer parses what comes back. A successful reply passes through
 * remember, which keeps opens_ in step with what the other side has open. The flag needs_replay_
 * ties these together: a lost child or link sets it, and only a complete replay clears it.
 */
#include "worker/client.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <thread>
#include <variant>

#include "base/file.h"
#include "base/secret.h"
#include "capped_worker/parent.h"
#include "worker/protocol/response.h"

extern char** environ;

namespace kestrin_worker::client {

using kestrin::base::Bytes;
using kestrin::base::IoError;
using protocol::Reply;
using protocol::Request;
using protocol::Response;

namespace {

// Answer bytes may carry a key file or a seed: wiped over their whole
// capacity once read.
struct WipeOnExit {
  Bytes& bytes;
  ~WipeOnExit() { kestrin::base::wipe(bytes.data(), bytes.capacity()); }
};

CallResult read_answer(Bytes& answer) {
  // Declared before parsing, so the early error returns wipe the answer as well.
  WipeOnExit wipe{answer};
  auto response = Response::from_json(kestrin::base::as_text(answer));
  if (!response) return std::unexpected(ClientError::protocol(response.error().message()));
  if (auto* e = std::get_if<Response::Error>(&response->value)) {
    return std::unexpected(ClientError::vault(std::move(e->kind), std::move(e->message)));
  }
  return std::move(std::get<Response::Ok>(response->value).result);
}

// The request as compact JSON in a wiped buffer that starts at 128 bytes.
kestrin::base::SecretString request_bytes(const Request& request) { return request.to_json(); }

// A pid of 0 stands for this process. An unreadable status file and one without a usable size both
// give none.
std::optional<std::uint64_t> vm_size_of(pid_t pid) {
  const std::string path =
      pid == 0 ? "/proc/self/status" : "/proc/" + std::to_string(pid) + "/status";
  auto bytes = kestrin::base::read_file(path);
  if (!bytes) return std::nullopt;
  return detail::vm_size_bytes(kestrin::base::as_text(*bytes));
}

}  // namespace

std::string ClientError::text() const {
  switch (kind) {
    case Kind::Worker:
      return "vault worker failed: " + message;
    case Kind::Vault:
      return "vault error (" + error_kind + "): " + message;
    case Kind::Protocol:
      return "vault worker protocol error: " + message;
  }
  return message;
}

ClientError paused_error() { return ClientError::vault("service_down", "Protection paused"); }

ClientError ClientError::no_thread() {
  return vault("io",
               "thread_start_failed: the system would not start a thread for the worker's pipes");
}

namespace detail {

// Walks the text line by line and reads the number after the key, stopping at the first character
// that is no digit. For "VmSize:\t    5480 kB" the tab and spaces are skipped, 5480 is parsed and
// 5611520 is returned.
std::optional<std::uint64_t> vm_size_bytes(std::string_view text) {
  constexpr std::string_view kKey = "VmSize:";
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // For a last line without a newline this lands past the end of the text, which ends the loop.
    at = end + 1;
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    std::uint64_t kib = 0;
    auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), kib);
    if (ec != std::errc() || ptr == line.data()) return std::nullopt;
    // A number too large for 64 bits has already given none above; one that fits but would
    // overflow when multiplied is held at the maximum instead of wrapping to a small size.
    if (kib > UINT64_MAX / 1024) return UINT64_MAX;
    return kib * 1024;
  }
  return std::nullopt;
}

}  // namespace detail

// With a cap of 1024 MiB, an idle process of 5 MiB and this process at 300 MiB, the result is 1324
// MiB. The call blocks for at least 200 ms while it measures.
std::expected<capped_worker::Limits, ClientError> with_baseline(capped_worker::Limits limits) {
  // A fresh idle process: /bin/sleep, its standard input and output
  // discarded, measured once it has had time to start.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char arg0[] = "/bin/sleep";
  // Five seconds outlast the 200 ms wait below, so the process is still running when its size is
  // read.
  char arg1[] = "5";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so rc and not errno goes into the error.
  const int rc = ::posix_spawn(&pid, arg0, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return std::unexpected(
        ClientError::from_worker(capped_worker::WorkerError::io(IoError::from_errno(rc))));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Must be read before the kill: a process that has ended no longer reports a VmSize line.
  const std::optional<std::uint64_t> idle = vm_size_of(pid);
  ::kill(pid, SIGKILL);
  int status = 0;
  // Reaps the killed child so that no zombie stays behind; a signal that interrupts the wait only
  // repeats it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const std::optional<std::uint64_t> self = vm_size_of(0);
  // One of the two sizes is enough; a missing one counts as zero in the maximum below.
  if (!idle && !self) {
    return std::unexpected(ClientError::protocol("could not measure the address-space baseline"));
  }
  const std::uint64_t baseline = std::max(idle.value_or(0), self.value_or(0));
  // The sum stops at the maximum, since wrapping round would turn a huge cap into a tiny one.
  limits.memory = limits.memory > UINT64_MAX - baseline ? UINT64_MAX : limits.memory + baseline;
  return limits;
}

// The channel and retry_at are never both set: linking fills the first and clears the second, and
// a failure does the reverse. With neither set, the next request links at once.
struct VaultWorker::Service {
  std::unique_ptr<ServiceChannel> channel;
  Connector connect;
  std::optional<Clock::time_point> retry_at;
  std::function<Clock::time_point()> now;
};

struct VaultWorker::Backend {
  std::variant<capped_worker::parent::Worker, Service> road;
};

// The constructor, moves and destructor are defined here because unique_ptr needs the complete
// Backend to delete it. A moved-from client has a null backend_, which exchange requires to be
// set.
VaultWorker::VaultWorker(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}
VaultWorker::VaultWorker(VaultWorker&&) noexcept = default;
VaultWorker& VaultWorker::operator=(VaultWorker&&) noexcept = default;
VaultWorker::~VaultWorker() = default;

std::expected<VaultWorker, ClientError> VaultWorker::create(std::string program,
                                                            capped_worker::Limits limits) {
  // A worker program that is not there is said at once, with its path: no
  // later start would find it either.
  if (auto ok = capped_worker::parent::startable(program); !ok)
    return std::unexpected(ClientError::from_worker(ok.error()));
  auto raised = with_baseline(limits);
  if (!raised) return std::unexpected(raised.error());
  return with_limits(std::move(program), *raised);
}

std::expected<VaultWorker, ClientError> VaultWorker::with_limits(std::string program,
                                                                 capped_worker::Limits limits) {
  auto runner = capped_worker::parent::Worker::with_args(std::move(program), {}, limits);
  if (!runner) return std::unexpected(ClientError::from_worker(runner.error()));
  return VaultWorker(std::make_unique<Backend>(Backend{std::move(*runner)}));
}

VaultWorker VaultWorker::service(Connector connect, std::function<Clock::time_point()> now) {
  return VaultWorker(std::make_unique<Backend>(
      Backend{Service{nullptr, std::move(connect), std::nullopt, std::move(now)}}));
}

bool VaultWorker::service_mode() const {
  return backend_ != nullptr && std::holds_alternative<Service>(backend_->road);
}

std::optional<pid_t> VaultWorker::child_pid() const {
  if (backend_ == nullptr) return std::nullopt;
  if (const auto* w = std::get_if<capped_worker::parent::Worker>(&backend_->road)) {
    return w->child_pid();
  }
  return std::nullopt;
}

// Connects, greets the service and keeps the channel only once it has answered with ServiceInfo,
// so a stored channel has always been greeted. Whatever step fails, the caller gets the same
// paused error.
std::expected<void, ClientError> VaultWorker::link(Service& s) {
  auto refuse = [&]() {
    s.channel.reset();
    // The pause counts from the failure: one at second 100 refuses requests until second 130, and
    // a request at exactly 130 tries to link again.
    s.retry_at = s.now() + kServicePause;
    return std::unexpected(paused_error());
  };
  if (!s.connect) return refuse();
  auto channel = s.connect();
  if (!channel) return refuse();
  const kestrin::base::SecretString hello =
      request_bytes(Request{Request::ServiceHello{std::string(kClientVersion)}});
  auto answer = (*channel)->exchange(kestrin::base::as_bytes(hello.view()));
  if (!answer) return refuse();
  auto reply = read_answer(*answer);
  if (!reply || !reply->holds<protocol::ServiceInfo>()) return refuse();
  s.channel = std::move(*channel);
  s.retry_at.reset();
  return {};
}

// Sends the request once, without replay or bookkeeping. An error answer that arrives whole leaves
// the child or link in place and needs_replay_ as it was; only a failed transfer drops them.
CallResult VaultWorker::exchange(const Request& request) {
  const kestrin::base::SecretString bytes = request_bytes(request);
  if (auto* runner = std::get_if<capped_worker::parent::Worker>(&backend_->road)) {
    auto answer = runner->run(kestrin::base::as_bytes(bytes.view()));
    // Nothing was sent, and the worker, left as it was, takes the next
    // request.
    if (!answer && answer.error().is(capped_worker::WorkerError::NoThread)) {
      return std::unexpected(ClientError::no_thread());
    }
    if (!answer) {
      runner->reset();
      // The next child starts with no vault open, so the remembered ones must be opened again
      // before any other request.
      needs_replay_ = true;
      return std::unexpected(ClientError::from_worker(answer.error()));
    }
    return read_answer(*answer);
  }
  Service& s = std::get<Service>(backend_->road);
  if (!s.channel) {
    if (s.retry_at && s.now() < *s.retry_at) return std::unexpected(paused_error());
    // A failed link need not set needs_replay_: either nothing was ever linked, or the break that
    // dropped the channel has set it already.
    if (auto linked = link(s); !linked) return std::unexpected(linked.error());
  }
  auto answer = s.channel->exchange(kestrin::base::as_bytes(bytes.view()));
  if (!answer) {
    s.channel.reset();
    s.retry_at = s.now() + kServicePause;
    needs_replay_ = true;
    return std::unexpected(paused_error());
  }
  return read_answer(*answer);
}

// The replay uses exchange directly, so it neither recurses nor changes opens_. With a, b and c
// remembered and b failing, neither c nor the caller's request is sent, and the next call begins
// again with a.
CallResult VaultWorker::call(const Request& request) {
  if (needs_replay_) {
    const std::map<std::string, OpenSpec> replay = opens_;
    for (const auto& [name, spec] : replay) {
      auto reopened =
          exchange(Request{Request::Open{spec.root, spec.volume_root, spec.keys, spec.frozen}});
      if (!reopened) {
        // A vault another process took meanwhile: this child is no use, and
        // the next call starts yet another one and tries again.
        if (auto* runner = std::get_if<capped_worker::parent::Worker>(&backend_->road);
            runner != nullptr && reopened.error().is_vault("vault_busy")) {
          runner->reset();
        }
        return std::unexpected(reopened.error());
      }
    }
    needs_replay_ = false;
    replays_ += 1;
  }
  // A freeze is noted before it is sent, and stays noted if sending fails, so a replay after a
  // lost child opens the vault frozen. A thaw is noted only after it succeeded, in remember.
  if (const auto* f = request.get_if<Request::SetFrozen>(); f != nullptr && f->frozen) {
    if (auto it = opens_.find(f->vault); it != opens_.end()) it->second.frozen = true;
  }
  auto reply = exchange(request);
  if (!reply) return reply;
  remember(request, *reply);
  return reply;
}

// Runs only after a successful reply, so a close that failed leaves its vault remembered and due
// for replay.
void VaultWorker::remember(const Request& request, const Reply& reply) {
  auto keep = [&](const std::string& root, const std::string& volume_root,
                  const protocol::Keys& keys, bool frozen) {
    const auto* opened = reply.get_if<Reply::Opened>();
    if (opened == nullptr) return;
    // Drops entries with the same name or the same root, so a root is remembered once. If a root
    // opened as x is opened again as y, only y stays. It also clears the key for emplace, which
    // would not replace an existing entry.
    std::erase_if(opens_, [&](const auto& entry) {
      return entry.first == opened->vault || entry.second.root == root;
    });
    opens_.emplace(opened->vault, OpenSpec{root, volume_root, keys, frozen});
  };
  if (const auto* open = request.get_if<Request::Open>()) {
    keep(open->root, open->volume_root, open->keys, open->frozen);
  } else if (const auto* create = request.get_if<Request::Create>()) {
    // A created vault is remembered as an unfrozen open, so a replay opens it and does not create
    // it again.
    keep(create->root, create->volume_root, create->keys, false);
  } else if (const auto* close = request.get_if<Request::Close>()) {
    opens_.erase(close->vault);
  } else if (const auto* f = request.get_if<Request::SetFrozen>()) {
    if (!f->frozen) {
      if (auto it = opens_.find(f->vault); it != opens_.end()) it->second.frozen = false;
    }
  }
}

std::optional<Clock::duration> VaultWorker::service_retry_after() const {
  const auto* s = backend_ == nullptr ? nullptr : std::get_if<Service>(&backend_->road);
  if (s == nullptr || !s->retry_at) return std::nullopt;
  const auto now = s->now();
  // The passed time stays in retry_at until a new link succeeds or fails, so zero means that the
  // next request may try.
  if (now >= *s->retry_at) return Clock::duration::zero();
  return *s->retry_at - now;
}

std::vector<std::string> VaultWorker::open_vaults() const {
  std::vector<std::string> names;
  names.reserve(opens_.size());
  for (const auto& [name, spec] : opens_) names.push_back(name);
  return names;
}

bool VaultWorker::remembered_freeze(std::string_view root) const {
  // Scans the values because the map is keyed by vault name, not by root.
  return std::any_of(opens_.begin(), opens_.end(), [&](const auto& entry) {
    return entry.second.root == root && entry.second.frozen;
  });
}

}  // namespace kestrin_worker::client
