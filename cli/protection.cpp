/*
 * Maintains the JSON marker that records where a vault lives, and runs a small state machine that
 * follows the vault into and out of a store held by a service. The constructor takes the starting
 * state from the marker; poll then greets the service, compares its answer with that state, and
 * updates marker, options and client before reopening the vault. Host requests enter through
 * handle, which may start a move and passes the result to ending for the final response. A move is
 * written to the marker before the service is asked, so an interrupted move into the store can be
 * requested again.
 */
#include "cli/protection.h"

#include <algorithm>
#include <system_error>

#include "base/bytes.h"
#include "base/file.h"
#include "base/path.h"
#include "base/utf8.h"
#include "cli/lib.h"
#include "cli/vault_place.h"
#include "ipc/service_client.h"
#include "platform/app_dirs.h"
#include "worker/protocol/host_request.h"

namespace kestrin_cli::protection {

namespace json = kestrin::json;
using kestrin::base::IoError;

namespace {

// Markers are flat; this only bounds what a damaged file can cost.
constexpr std::size_t kMarkerDepth = 64;

std::expected<void, IoError> write_marker(const fs::path& marker, json::Object object) {
  const std::string text = json::to_string(json::Value(std::move(object)));
  kestrin::base::WriteOptions options;
  options.temp_prefix = "location.json.next.";
  return kestrin::base::replace_file(marker, kestrin::base::as_bytes(text), options);
}

}  // namespace

json::Object read_marker(const fs::path& marker) {
  // The cap is one less than the limit, 65535 bytes, so a file of exactly 65536 is already
  // refused.
  auto bytes = kestrin::base::read_file(marker, kMarkerLimit - 1);
  if (!bytes) return {};
  auto value = json::parse(kestrin::base::as_text(*bytes), kMarkerDepth);
  if (!value) return {};
  // The lookups here stop at the first member with a matching key, so repeats are merged before
  // anyone searches; otherwise an outdated first value would win.
  json::Value merged = json::merge_repeated_keys(*value);
  if (json::Object* object = merged.as_object()) return std::move(*object);
  return {};
}

std::expected<void, IoError> save_marker(const fs::path& marker, const json::Object& keys) {
  // A missing marker reads as empty, so the first save creates the file with just the given keys.
  json::Object object = read_marker(marker);
  for (const json::Member& key : keys) {
    auto it = std::ranges::find(object, key.key, &json::Member::key);
    if (it != object.end()) {
      it->value = key.value;
    } else {
      object.push_back(key);
    }
  }
  return write_marker(marker, std::move(object));
}

std::expected<void, IoError> drop_marker_key(const fs::path& marker, std::string_view key) {
  json::Object object = read_marker(marker);
  const auto dropped = std::erase_if(object, [&](const json::Member& m) { return m.key == key; });
  // Returning before the write keeps a missing marker from being created just to drop a key.
  if (dropped == 0) return {};
  if (object.empty()) {
    std::error_code ec;
    // remove also returns false when the file was already gone, but then leaves ec clear; that
    // counts as success.
    if (!fs::remove(marker, ec) && ec) return std::unexpected(IoError::from_errno(ec.value()));
    return {};
  }
  return write_marker(marker, std::move(object));
}

// The result points into the marker passed in, so that object must outlive it unchanged; callers
// keep it in a named local. A missing key and a value that is not a string both give null.
const std::string* marker_string(const json::Object& marker, std::string_view key) {
  auto it = std::ranges::find(marker, key, &json::Member::key);
  return it == marker.end() ? nullptr : it->value.as_string();
}

// Only the JSON boolean counts: a string "true" or the number 1 reads as false.
bool marker_true(const json::Object& marker, std::string_view key) {
  auto it = std::ranges::find(marker, key, &json::Member::key);
  if (it == marker.end()) return false;
  const bool* b = it->value.as_bool();
  return b != nullptr && *b;
}

// For "/a/b/" the loop first strips the trailing separator to get "/a/b", and the answer is "/a";
// without it the answer would be "/a/b". A bare relative name such as "vault" gives an empty path,
// which beside_marker turns into ".".
fs::path parent_folder(const fs::path& path) {
  fs::path p = path;
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  if (p == p.root_path()) return p;
  return p.parent_path();
}

std::optional<fs::path> user_marker() {
  auto app = kestrin::platform::app_support_dir();
  if (!app) return std::nullopt;
  return *app / kMarkerName;
}

fs::path marker_for(const fs::path& vault) {
  const auto app = kestrin::platform::app_support_dir();
  if (!app) return parent_folder(vault) / kMarkerName;
  const fs::path user = *app / kMarkerName;
  // Tested before the marker is read, so the default vault keeps the per-user marker even when
  // that file is missing or names another folder.
  if (kestrin::base::same_path(vault, *app / "vault", kestrin::base::Dots::Skipped)) return user;
  const json::Object marker = read_marker(user);
  if (const std::string* named = marker_string(marker, "vault");
      named && kestrin::base::same_path(*named, vault, kestrin::base::Dots::Skipped)) {
    return user;
  }
  return parent_folder(vault) / kMarkerName;
}

bool uses_service(const fs::path& vault) {
  const json::Object marker = read_marker(marker_for(vault));
  return marker_true(marker, "service") || marker_true(marker, "service_pending");
}

std::expected<fs::path, IoError> store_volume_root(const fs::path& path) {
  if (!path.is_absolute()) {
    return std::unexpected(
        IoError::custom(kestrin::base::IoKind::InvalidInput, "store path invalid"));
  }
  return path.root_path();
}

// The message is the same for each kind, so callers can tell failures apart by the kind alone.
ClientError failure(std::string_view kind) {
  return ClientError::vault(std::string(kind), "The vault operation could not be completed");
}

// ---- Protection -------------------------------------------------------------------

namespace {

using Reply = protocol::Reply;
using Request = protocol::Request;

// The short interval applies while a move is under way, the long one otherwise.
constexpr auto kPollPending = std::chrono::seconds(1);
constexpr auto kPollIdle = std::chrono::seconds(30);

// Serves as a status query as well: poll expects a ServiceInfo in reply.
Request hello() { return Request{Request::ServiceHello{std::string(kClientVersion)}}; }

std::string lossy(const fs::path& p) { return kestrin::base::lossy_utf8(p.native()); }

// Any state other than the two final ones counts as running, including names this code does not
// know.
bool running(const protocol::MigrationInfo& m) { return m.state != "done" && m.state != "failed"; }

}  // namespace

Protection::Protection(const fs::path& vault, ClientMakers makers)
    : marker_(marker_for(vault)), makers_(std::move(makers)) {
  // Makers the caller left empty get the real ones, one by one. The clock must be filled in before
  // the first poll time is taken below.
  if (!makers_.service) {
    makers_.service = [] { return service_client(); };
  }
  if (!makers_.worker) makers_.worker = worker_client;
  if (!makers_.now) makers_.now = Clock::now;
  const json::Object marker = read_marker(marker_);
  // Pending is tested first, so a marker with both keys true starts as Moving. With neither, the
  // state stays Local.
  if (marker_true(marker, "service_pending")) {
    state_ = State::Moving;
  } else if (marker_true(marker, "service")) {
    state_ = State::StoredClosed;
  }
  next_poll_ = makers_.now();
}

fs::path Protection::beside_marker(std::string_view name) const {
  fs::path folder = marker_.parent_path();
  if (folder.empty()) folder = ".";
  return folder / name;
}

std::expected<void, ClientError> Protection::save(const fs::path& marker,
                                                  const json::Object& keys) {
  // A marker value must be text: a path that is not UTF-8 cannot be recorded.
  for (const json::Member& key : keys) {
    // The loop finishes before anything is written, so one bad value leaves the marker as it was.
    // Values that are not strings pass unchecked.
    if (const std::string* text = key.value.as_string();
        text != nullptr && !kestrin::base::is_valid_utf8(*text)) {
      return std::unexpected(failure("marker_failed"));
    }
  }
  if (!save_marker(marker, keys)) return std::unexpected(failure("marker_failed"));
  return {};
}

// Does not touch the state, being static: poll and come_back set Stored or Local themselves, and
// only once this has succeeded.
CallResult Protection::open(WorkerClient& client, const Options& options) {
  Request::Open open;
  open.root = options.vault_dir;
  open.volume_root = options.volume_root;
  open.keys = protocol::Keys{options.key_store, options.key_backup};
  open.frozen = client.remembered_freeze(options.vault_dir);
  auto reply = client.call(Request{std::move(open)});
  if (!reply) return reply;
  if (!reply->holds<Reply::Opened>()) return std::unexpected(failure("service_down"));
  return reply;
}

void Protection::expect_move() {
  state_ = State::Moving;
  // Makes the next poll due at once instead of after the rest of an idle interval of up to 30 s.
  next_poll_ = makers_.now();
}

void Protection::close_view() {
  if (state_ == State::Local) state_ = State::LocalClosed;
  if (state_ == State::Stored) state_ = State::StoredClosed;
}

std::expected<std::optional<Reply>, ClientError> Protection::poll(
    std::unique_ptr<WorkerClient>& client, Options& options) {
  using Outcome = std::expected<std::optional<Reply>, ClientError>;
  if (!uses_service()) return std::nullopt;
  const auto now = makers_.now();
  // The client's back-off is looked at before the poll interval, so the view closes promptly. With
  // 5 s left, the next greeting waits at least those 5 s.
  if (auto left = client->service_retry_after(); left && *left > Clock::duration::zero()) {
    close_view();
    next_poll_ = now + *left;
    return std::nullopt;
  }
  if (now < next_poll_) return std::nullopt;
  // Set before the call, so a greeting that fails also waits out the interval instead of being
  // repeated on every poll.
  next_poll_ = now + (pending() ? Clock::duration(kPollPending) : Clock::duration(kPollIdle));
  // Lets the poll that first finds the move finished bring the marker up to date further down.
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
    // A finished outward move counts only once the service no longer holds the vault. A finished
    // move in the other direction falls through to the code that reopens the vault in the store.
    if (m->state == "done" && m->direction == "out" && !service_.is_protected) {
      return come_back(client, options);
    }
    // Leaving Moving means that intervals chosen from now on are the long ones.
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
    // Asks only when the service reports no migration at all, so one it already knows of is not
    // requested twice.
    if (!service_.migration && marker_true(marker, "service_pending") && source != nullptr) {
      auto asked = client->call(Request{Request::Migrate{*source}});
      if (!asked) return Outcome(std::unexpect, asked.error());
      state_ = State::Moving;
      // Overrides the interval chosen above, which may have been the idle one if the state was not
      // Moving then.
      next_poll_ = now + kPollPending;
    }
    return std::nullopt;
  }

  // The vault is in the store, in the folder the service names.
  const std::string vault_dir = service_.vault_dir;
  // Checked before the marker is written, so a relative path never gets recorded;
  // store_volume_root would refuse it later anyway.
  if (!fs::path(vault_dir).is_absolute()) {
    close_view();
    return Outcome(std::unexpect, failure("service_down"));
  }
  // Runs on arrival or when the marker lacks the service key, so that idle polls do not rewrite
  // the file each time.
  if (earlier_pending || !marker_true(read_marker(marker_), "service")) {
    if (auto s =
            save(marker_, {{"service", true}, {"service_pending", false}, {"vault", vault_dir}});
        !s) {
      return Outcome(std::unexpect, s.error());
    }
    const json::Object marker = read_marker(marker_);
    const std::string* source = marker_string(marker, "migration_source");
    std::error_code ec;
    // The old folder is recycled only if it differs from the one the service names; without that
    // test the live vault itself could be recycled.
    if (source != nullptr && *source != vault_dir && fs::exists(*source, ec)) {
      const bool failed = !kestrin_ipc::service_client::recycle_old_vault(*source);
      // A failed recycling is recorded as true and a successful one as false; neither stops the
      // vault from being reopened.
      if (auto s = save(marker_, {{"recycle_pending", failed}}); !s)
        return Outcome(std::unexpect, s.error());
    }
  }
  // Ends the move before opening, so a failed open leaves the vault closed in the store and a
  // later poll tries to open it again.
  if (state_ == State::Moving) state_ = State::StoredClosed;
  // Already open in the right folder, so there is nothing to report. If the service names another
  // folder, the vault is reopened there.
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
  // unprotect_vault records this folder before it asks for the move; without the key, the folder
  // "vault" beside the marker is used.
  const std::string* named = marker_string(marker, "return_vault");
  const std::string folder = named != nullptr ? *named : lossy(beside_marker("vault"));
  if (auto s = save(marker_, {{"service", false}, {"service_pending", false}, {"vault", folder}});
      !s) {
    return Outcome(std::unexpect, s.error());
  }
  // If no worker can be made, client and state are still unchanged, so the next due poll that
  // finds the move finished comes here again.
  auto worker = makers_.worker(options.worker);
  if (!worker) return Outcome(std::unexpect, worker.error());
  client = std::move(*worker);

  options.vault_dir = folder;
  auto root = store_volume_root(folder);
  if (!root) return Outcome(std::unexpect, failure("open_failed"));
  options.volume_root = lossy(*root);
  // Set before opening, so a failed open does not pass for Local. In this state uses_service() is
  // false and poll returns at once.
  state_ = State::LocalClosed;
  auto opened = open(*client, options);
  if (!opened) return Outcome(std::unexpect, opened.error());
  state_ = State::Local;
  return std::optional<Reply>(std::move(*opened));
}

CallResult Protection::protect_vault(std::unique_ptr<WorkerClient>& client,
                                     const Options& options) {
  if (uses_service()) {
    const auto& m = service_.migration;
    // Answered from the info of the last poll, without a new call to the service.
    if (service_.is_protected || (m && running(*m))) return Reply{service_};
    const json::Object marker = read_marker(marker_);
    // The marker still names a source, so the same move is requested again. The state changes only
    // if the service accepts the call.
    if (const std::string* source = marker_string(marker, "migration_source")) {
      auto asked = client->call(Request{Request::Migrate{*source}});
      if (asked) expect_move();
      return asked;
    }
    return Reply{service_};
  }

  // Start a move into the store: only once the service answers, and only
  // when the vault's sync data can follow it.
  std::unique_ptr<WorkerClient> service = makers_.service();
  // Nothing has been changed yet, so a service that does not answer leaves marker, client and
  // vault as they were.
  if (auto greeted = service->call(hello()); !greeted) return std::unexpected(greeted.error());
  // The qualified name is needed: inside this class the member uses_service() hides the free
  // function that takes a path.
  const fs::path current =
      watch::sync_dir_for(options.vault_dir, protection::uses_service(options.vault_dir));
  const fs::path target = beside_marker("sync");
  std::error_code ec;
  // Sync data that exists anywhere but beside the marker blocks the move; a sync folder that does
  // not exist does not.
  if (!kestrin::base::same_path(current, target, kestrin::base::Dots::Skipped) &&
      fs::exists(current, ec)) {
    return std::unexpected(failure("sync_move_required"));
  }
  const std::string source = plain_path(std::string_view(options.vault_dir));
  // Written before the vaults are closed. After a restart from here on, the constructor finds
  // service_pending and starts as Moving, and poll can send the request again from
  // migration_source.
  if (auto s =
          save(marker_,
               {{"service_pending", true}, {"migration_source", source}, {"sync", lossy(target)}});
      !s) {
    return std::unexpected(s.error());
  }
  // Has to happen while the old client is still in place, since the next step replaces it. The
  // replies are ignored, so a failed close does not stop the move.
  for (const std::string& name : client->open_vaults())
    (void)client->call(Request{Request::Close{name}});
  client = std::move(service);
  // Set before the request is sent, unlike in the other paths: the client is already the
  // service's, so even if this call fails, poll follows up and can repeat it.
  expect_move();
  return client->call(Request{Request::Migrate{source}});
}

CallResult Protection::unprotect_vault(WorkerClient& client) {
  if (!uses_service()) return std::unexpected(failure("no_service"));
  const fs::path folder = beside_marker("vault");
  // Recorded before the request, so that come_back finds the folder once the move is done. If
  // saving fails, no move is asked for.
  if (auto s = save(marker_, {{"return_vault", lossy(folder)}}); !s)
    return std::unexpected(s.error());
  auto asked = client.call(Request{Request::MoveBack{lossy(folder)}});
  if (asked) expect_move();
  return asked;
}

protocol::Response Protection::ending(CallResult result) {
  if (!result) {
    const ClientError& e = result.error();
    // Errors of the vault kind keep their own kind and message; the others are reported as the
    // paused error.
    if (e.kind == ClientError::Kind::Vault)
      return protocol::Response::error(e.error_kind, e.message);
    const ClientError paused = paused_error();
    return protocol::Response::error(paused.error_kind, paused.message);
  }
  if (const auto* info = result->get_if<protocol::ServiceInfo>(); info && uses_service()) {
    // Comes before the StoredClosed test on purpose: a migration that is not "done" turns the
    // state into Moving, so the caller gets the service's info rather than the paused error.
    if (info->migration && info->migration->state != "done") expect_move();
    if (state_ == State::StoredClosed) {
      const ClientError paused = paused_error();
      return protocol::Response::error(paused.error_kind, paused.message);
    }
  }
  return protocol::Response::ok(std::move(*result));
}

std::optional<protocol::Response> Protection::handle(std::unique_ptr<WorkerClient>& client,
                                                     const Options& options,
                                                     const protocol::HostRequest& request) {
  using H = protocol::HostRequest;
  const auto first_open = [&] {
    // The pending requests need a vault name, and the first open vault supplies it. The empty
    // check is needed because front() on an empty list is undefined.
    const auto names = client->open_vaults();
    return names.empty() ? std::string() : names.front();
  };
  // This default is what a pending_cancel gets when the vault does not use the service.
  CallResult result = std::unexpected(failure("no_service"));
  if (request.holds<H::VaultProtection>()) {
    if (uses_service()) {
      result = client->call(hello());
    } else {
      // Asks through a temporary client, leaving the watcher's own in place. If the service cannot
      // be reached, a default ServiceInfo is returned instead of an error.
      result = makers_.service()->call(hello());
      if (!result) result = Reply{protocol::ServiceInfo{}};
    }
  } else if (request.holds<H::ProtectVault>()) {
    result = protect_vault(client, options);
  } else if (request.holds<H::UnprotectVault>()) {
    result = unprotect_vault(*client);
  } else if (request.holds<H::PendingList>()) {
    result = uses_service() ? client->call(Request{Request::ListPending{first_open()}})
                            : CallResult(Reply{Reply::Pending{}});
  } else if (const auto* cancel = request.get_if<H::PendingCancel>()) {
    if (uses_service())
      result = client->call(Request{Request::CancelPending{first_open(), cancel->id}});
  } else {
    // Returns before ending, so requests meant for the watcher have no effect on the state here.
    return std::nullopt;
  }
  return ending(std::move(result));
}

}  // namespace kestrin_cli::protection
