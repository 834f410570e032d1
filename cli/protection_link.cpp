/*
 * Sends worker requests as JSON over a channel to the service and turns the answer bytes into a
 * reply or a ClientError. A call first makes sure a greeted channel exists, then exchanges the
 * bytes, parses the answer and notes what it says about open vaults. Failures of the link go
 * through one pause step, and its end time decides whether the next call may connect again. The
 * queries about open vaults read only those notes and never contact the service. Nothing here
 * locks, so calls on one client must not overlap.
 */
#include "cli/protection_link.h"

#include "base/secret.h"

namespace kestrin_cli::protection {

using kestrin::base::Bytes;
using kestrin::base::ByteView;
using kestrin::base::IoError;

namespace {

// The answer bytes may carry a key file or a seed: wiped once read.
struct WipeOnExit {
  // A reference, so the guard must be declared after the buffer it wipes: it is then destroyed
  // first, on every return path.
  Bytes& bytes;
  ~WipeOnExit() { kestrin::base::wipe(bytes.data(), bytes.size()); }
};

}  // namespace

std::string ClientError::text() const {
  switch (kind) {
    case Kind::Worker:
      return "vault worker failed: " + message;
    case Kind::Answer:
      return "vault error (" + error_kind + "): " + message;
    case Kind::Protocol:
      return "vault worker protocol error: " + message;
  }
  return message;
}

ClientError paused_error() { return ClientError::answer("service_down", "Protection paused"); }

std::chrono::milliseconds Channel::timeout_for(ByteView request) {
  // Bytes that do not parse as a request fall through to the long limit.
  auto parsed = protocol::Request::from_json(kestrin::base::as_text(request));
  if (parsed && (std::holds_alternative<protocol::Request::Ping>(parsed->value) ||
                 std::holds_alternative<protocol::Request::ServiceHello>(parsed->value))) {
    return std::chrono::seconds(5);
  }
  return std::chrono::seconds(600);
}

std::expected<Bytes, IoError> Channel::exchange(ByteView request) {
  return connection_.exchange_timeout(request, timeout_for(request));
}

std::expected<std::unique_ptr<ServiceChannel>, IoError> connect() {
  auto connection = kestrin_ipc::service_client::ServiceConnection::connect(kServiceConnectTimeout);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return std::make_unique<Channel>(std::move(*connection));
}

ClientError ServiceClient::pause() {
  channel_.reset();
  // Counted from this failure: one at 100 s holds calls off until 130 s. The remembered vaults
  // stay.
  paused_until_ = now_() + kPause;
  return paused_error();
}

std::optional<Clock::duration> ServiceClient::service_retry_after() const {
  if (!paused_until_) return std::nullopt;
  const auto now = now_();
  // An expired pause stays set until a greeting succeeds, so this reports zero rather than none.
  if (now >= *paused_until_) return Clock::duration::zero();
  return *paused_until_ - now;
}

std::expected<void, ClientError> ServiceClient::ensure_channel() {
  if (channel_) return {};
  if (paused_until_ && now_() < *paused_until_) return std::unexpected(paused_error());
  // Held locally until the greeting is accepted; a refused channel is closed on return and never
  // reaches call().
  auto channel = connect_();
  if (!channel) return std::unexpected(pause());

  const kestrin::base::SecretString hello =
      protocol::Request{protocol::Request::ServiceHello{std::string(kClientVersion)}}.to_json();
  auto answer = (*channel)->exchange(kestrin::base::as_bytes(hello.view()));
  if (!answer) return std::unexpected(pause());
  WipeOnExit wipe{*answer};
  auto response = protocol::Response::from_json(kestrin::base::as_text(*answer));
  const protocol::Reply* reply = response ? response->reply() : nullptr;
  if (reply == nullptr || !std::holds_alternative<protocol::ServiceInfo>(reply->value)) {
    // The service refused the greeting.
    return std::unexpected(pause());
  }
  channel_ = std::move(*channel);
  paused_until_.reset();
  return {};
}

CallResult ServiceClient::call(const protocol::Request& request) {
  if (auto ready = ensure_channel(); !ready) return std::unexpected(ready.error());
  const kestrin::base::SecretString bytes = request.to_json();
  auto answer = channel_->exchange(kestrin::base::as_bytes(bytes.view()));
  if (!answer) return std::unexpected(pause());
  WipeOnExit wipe{*answer};
  auto response = protocol::Response::from_json(kestrin::base::as_text(*answer));
  // The exchange itself worked, so an unreadable answer neither drops the channel nor starts a
  // pause; the same holds for an error answer below.
  if (!response) {
    return std::unexpected(
        ClientError{ClientError::Kind::Protocol, {}, response.error().message()});
  }
  if (const auto* e = std::get_if<protocol::Response::Error>(&response->value)) {
    return std::unexpected(ClientError::answer(e->kind, e->message));
  }
  protocol::Reply reply = std::move(std::get<protocol::Response::Ok>(response->value).result);
  // Reached only on success, so a refused open or close leaves the notes unchanged.
  remember(request, reply);
  return reply;
}

void ServiceClient::remember(const protocol::Request& request, const protocol::Reply& reply) {
  if (const auto* open = std::get_if<protocol::Request::Open>(&request.value)) {
    if (const auto* opened = std::get_if<protocol::Reply::Opened>(&reply.value)) {
      // Keyed by the name in the reply, while root and freeze come from the request; opening the
      // same name again overwrites both.
      opens_[opened->vault] = Opened{open->root, open->frozen};
    }
  } else if (const auto* close = std::get_if<protocol::Request::Close>(&request.value)) {
    opens_.erase(close->vault);
  } else if (const auto* frozen = std::get_if<protocol::Request::SetFrozen>(&request.value)) {
    // A vault with no remembered open is skipped, as its root is unknown here.
    if (auto it = opens_.find(frozen->vault); it != opens_.end())
      it->second.frozen = frozen->frozen;
  }
}

std::vector<std::string> ServiceClient::open_vaults() const {
  std::vector<std::string> names;
  names.reserve(opens_.size());
  for (const auto& [name, opened] : opens_) names.push_back(name);
  return names;
}

bool ServiceClient::remembered_freeze(std::string_view root) const {
  for (const auto& [name, opened] : opens_) {
    // Roots are compared as exact text, so another spelling of the same folder does not match.
    if (opened.root == root && opened.frozen) return true;
  }
  return false;
}

}  // namespace kestrin_cli::protection
