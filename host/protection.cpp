/*
 * Keeps the client and its options pointed at the folder where the vault lives while it moves into
 * or out of the protected store. The location marker on disk supplies the starting state; `poll`
 * then asks the service how things stand and either waits, asks again for a recorded move, opens
 * the vault in the store, or hands over to `come_back`, which swaps in a worker client and opens
 * the vault outside it. In both directions the marker is saved before the vault is opened, so the
 * recorded place does not depend on the open succeeding.
 */
#include "host/protection.h"

#include <system_error>

#include "base/utf8.h"
#include "host/protection_steps.h"
#include "ipc/service_client.h"

namespace kestrin_host::protection {

namespace json = kestrin::json;
using kestrin::base::IoError;

ClientError failure(std::string_view kind) {
  return ClientError::vault(std::string(kind), "The vault operation could not be completed");
}

// ---- Protection -------------------------------------------------------------------

namespace {

using Reply = protocol::Reply;
using Request = protocol::Request;
using steps::hello;
using steps::lossy;

constexpr auto kPollPending = std::chrono::seconds(1);
constexpr auto kPollIdle = std::chrono::seconds(30);

}  // namespace

Protection::Protection(const fs::path& vault, ClientMakers makers)
    : marker_(marker_for(vault)), makers_(std::move(makers)) {
  if (!makers_.service) {
    makers_.service = [] { return service_client(); };
  }
  if (!makers_.worker) makers_.worker = worker_client;
  if (!makers_.now) makers_.now = Clock::now;
  const json::Object marker = read_marker(marker_);
  // The pending key is tested first, so a marker with both keys set starts as a move under way. A
  // stored vault starts closed, because nothing has been opened yet.
  if (marker_true(marker, "service_pending")) {
    state_ = State::Moving;
  } else if (marker_true(marker, "service")) {
    state_ = State::StoredClosed;
  }
  next_poll_ = makers_.now();
}

fs::path Protection::beside_marker(std::string_view name) const {
  fs::path folder = marker_.parent_path();
  // A marker path that is a bare file name has no parent; "." then stands for its folder, giving
  // "./vault".
  if (folder.empty()) folder = ".";
  return folder / name;
}

// Every text value is checked before anything is written, so one bad path leaves the marker
// untouched.
std::expected<void, ClientError> Protection::save(const fs::path& marker,
                                                  const json::Object& keys) {
  // A marker value must be text: a path that is not UTF-8 cannot be recorded.
  for (const json::Member& key : keys) {
    if (const std::string* text = key.value.as_string();
        text != nullptr && !kestrin::base::is_valid_utf8(*text)) {
      return std::unexpected(failure("marker_failed"));
    }
  }
  if (!save_marker(marker, keys)) return std::unexpected(failure("marker_failed"));
  return {};
}

CallResult Protection::open(WorkerClient& client, const Options& options) {
  Request::Open open;
  open.root = options.vault_dir;
  open.volume_root = options.volume_root;
  open.keys = protocol::Keys{options.key_store, options.key_backup};
  // The freeze is looked up by folder, so `options.vault_dir` must already name the vault being
  // opened.
  open.frozen = client.remembered_freeze(options.vault_dir);
  auto reply = client.call(Request{std::move(open)});
  if (!reply) return reply;
  if (!reply->holds<Reply::Opened>()) return std::unexpected(failure("service_down"));
  return reply;
}

void Protection::expect_move() {
  state_ = State::Moving;
  next_poll_ = makers_.now();
}

// Only the open states change; a move under way stays one. Leaving `Stored` is what makes a later
// `poll` open the vault again even when its folder is the same.
void Protection::close_view() {
  if (state_ == State::Local) state_ = State::LocalClosed;
  if (state_ == State::Stored) state_ = State::StoredClosed;
}

// An empty result means no vault was opened by this call; a reply means one was just opened and
// `options` now describes it, with `client` replaced too if the vault came back out of the store.
std::expected<std::optional<Reply>, ClientError> Protection::poll(
    std::unique_ptr<WorkerClient>& client, Options& options) {
  using Outcome = std::expected<std::optional<Reply>, ClientError>;
  if (!uses_service()) return std::nullopt;
  const auto now = makers_.now();
  if (auto left = client->service_retry_after(); left && *left > Clock::duration::zero()) {
    close_view();
    next_poll_ = now + *left;
    return std::nullopt;
  }
  if (now < next_poll_) return std::nullopt;
  // Set before the call, so a failed request also waits out the interval instead of being repeated
  // at once.
  next_poll_ = now + (pending() ? Clock::duration(kPollPending) : Clock::duration(kPollIdle));
  // Taken now because `state_` may change below, and the marker must still be updated after a move
  // that has just ended.
  const bool earlier_pending = pending();

  auto greeted = client->call(hello());
  if (!greeted) {
    close_view();
    return Outcome(std::unexpect, greeted.error());
  }
  const auto* info = greeted->get_if<protocol::ServiceInfo>();
  if (info == nullptr) {
    close_view();
    return Outcome(std::unexpect, failure("service_down"));
  }
  service_ = *info;

  if (const auto& m = service_.migration) {
    if (m->state == "done" && m->direction == "out" && !service_.is_protected) {
      return come_back(client, options);
    }
    // Must precede the next test, which takes every state other than "done" for a move still
    // running.
    if (m->state == "failed") {
      state_ = State::StoredClosed;
      return std::nullopt;
    }
    if (m->state != "done") {
      state_ = State::Moving;
      return std::nullopt;
    }
  }

  if (!service_.is_protected) {
    // Not in the store yet: ask again for the move the marker still records.
    close_view();
    const json::Object marker = read_marker(marker_);
    const std::string* source = marker_string(marker, "migration_source");
    // The request is repeated only when the service reports no migration at all, so a move it
    // already knows of is not asked for twice.
    if (!service_.migration && marker_true(marker, "service_pending") && source != nullptr) {
      auto asked = client->call(Request{Request::Migrate{*source}});
      if (!asked) return Outcome(std::unexpect, asked.error());
      state_ = State::Moving;
      next_poll_ = now + kPollPending;
    }
    return std::nullopt;
  }

  // The vault is in the store, in the folder the service names.
  const std::string vault_dir = service_.vault_dir;
  // A relative folder would depend on this process's working directory, so it is refused before it
  // can reach the marker.
  if (!fs::path(vault_dir).is_absolute()) {
    close_view();
    return Outcome(std::unexpect, failure("service_down"));
  }
  if (earlier_pending || !marker_true(read_marker(marker_), "service")) {
    if (auto s =
            save(marker_, {{"service", true}, {"service_pending", false}, {"vault", vault_dir}});
        !s) {
      return Outcome(std::unexpect, s.error());
    }
    const json::Object marker = read_marker(marker_);
    const std::string* source = marker_string(marker, "migration_source");
    std::error_code ec;
    // The old folder is recycled only after the marker names the store, and never when it is the
    // store folder itself. A failed recycle does not stop the opening; it is recorded as
    // `recycle_pending` true.
    if (source != nullptr && *source != vault_dir && fs::exists(*source, ec)) {
      const bool failed = !kestrin_ipc::service_client::recycle_old_vault(*source);
      if (auto s = save(marker_, {{"recycle_pending", failed}}); !s)
        return Outcome(std::unexpect, s.error());
    }
  }
  if (state_ == State::Moving) state_ = State::StoredClosed;
  // An open view of the same folder needs nothing more; a different folder falls through and is
  // opened.
  if (state_ == State::Stored && options.vault_dir == vault_dir) return std::nullopt;

  options.vault_dir = vault_dir;
  auto root = store_volume_root(vault_dir);
  if (!root) return Outcome(std::unexpect, failure("open_failed"));
  options.volume_root = lossy(*root);
  auto opened = open(*client, options);
  if (!opened) return Outcome(std::unexpect, opened.error());
  state_ = State::Stored;
  return std::optional<Reply>(std::move(*opened));
}

std::expected<std::optional<Reply>, ClientError> Protection::come_back(
    std::unique_ptr<WorkerClient>& client, Options& options) {
  using Outcome = std::expected<std::optional<Reply>, ClientError>;
  const json::Object marker = read_marker(marker_);
  const std::string* named = marker_string(marker, "return_vault");
  const std::string folder = named != nullptr ? *named : lossy(beside_marker("vault"));
  // Saved before the client is replaced, so a failed save leaves the current client, options and
  // state as they were.
  if (auto s = save(marker_, {{"service", false}, {"service_pending", false}, {"vault", folder}});
      !s) {
    return Outcome(std::unexpect, s.error());
  }
  auto worker = makers_.worker(options.worker);
  if (!worker) return Outcome(std::unexpect, worker.error());
  client = std::move(*worker);

  options.vault_dir = folder;
  auto root = store_volume_root(folder);
  if (!root) return Outcome(std::unexpect, failure("open_failed"));
  options.volume_root = lossy(*root);
  // Set before opening, so a failed open leaves the vault known as local but closed.
  state_ = State::LocalClosed;
  auto opened = open(*client, options);
  if (!opened) return Outcome(std::unexpect, opened.error());
  state_ = State::Local;
  return std::optional<Reply>(std::move(*opened));
}

}  // namespace kestrin_host::protection
