// The protected-store host requests: moving a vault into the store and
// back out, and the answers of the requests that follow such a move.

#include <algorithm>
#include <system_error>

#include "base/path.h"
#include "host/place.h"
#include "host/place_internal.h"
#include "host/protection.h"
#include "host/protection_steps.h"
#include "worker/protocol/host_request.h"

namespace kestrin_host::protection {

namespace json = kestrin::json;

namespace {

using Reply = protocol::Reply;
using Request = protocol::Request;
using steps::hello;
using steps::lossy;

bool running(const protocol::MigrationInfo& m) { return m.state != "done" && m.state != "failed"; }

}  // namespace

// With a vault already in the store, this answers from `service_` or asks again for the move named
// in the marker. Otherwise it starts a move: the greeting, the sync check and the marker write all
// come before `client` is replaced, so a failure in one of them leaves the caller its old client
// with its vaults still open.
CallResult Protection::protect_vault(std::unique_ptr<WorkerClient>& client,
                                     const Options& options) {
  if (uses_service()) {
    const auto& m = service_.migration;
    // With `is_protected` false and a migration state of "failed", `running` gives false and the
    // marker's `migration_source` is sent again below.
    if (service_.is_protected || (m && running(*m))) return Reply{service_};
    const json::Object marker = read_marker(marker_);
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
  if (auto greeted = service->call(hello()); !greeted) return std::unexpected(greeted.error());
  // The `protection::` prefix is needed: inside this class a bare `uses_service` finds the member,
  // which takes no path.
  const fs::path current =
      sync_dir_for(options.vault_dir, protection::uses_service(options.vault_dir));
  const fs::path target = beside_marker("sync");
  std::error_code ec;
  // A sync folder that does not exist has nothing to leave behind, so only an existing one outside
  // `target` refuses the move.
  if (!kestrin::base::same_path(current, target, kestrin::base::Dots::Skipped) &&
      fs::exists(current, ec)) {
    return std::unexpected(failure("sync_move_required"));
  }
  const std::string source = kestrin::base::plain_path(std::string_view(options.vault_dir));
  if (auto s =
          save(marker_,
               {{"service_pending", true}, {"migration_source", source}, {"sync", lossy(target)}});
      !s) {
    return std::unexpected(s.error());
  }
  // The vaults are closed through the old client while it still exists, since the assignment below
  // destroys it. The replies are dropped, so a failed close does not stop the move.
  for (const std::string& name : client->open_vaults())
    (void)client->call(Request{Request::Close{name}});
  client = std::move(service);
  expect_move();
  return client->call(Request{Request::Migrate{source}});
}

CallResult Protection::unprotect_vault(WorkerClient& client) {
  if (!uses_service()) return std::unexpected(failure("no_service"));
  const fs::path folder = beside_marker("vault");
  // The return folder is recorded before the service is asked, so no move back is requested
  // without that record.
  if (auto s = save(marker_, {{"return_vault", lossy(folder)}}); !s)
    return std::unexpected(s.error());
  auto asked = client.call(Request{Request::MoveBack{lossy(folder)}});
  if (asked) expect_move();
  return asked;
}

protocol::Response Protection::ending(CallResult result) {
  if (!result) {
    const ClientError& e = result.error();
    if (e.kind == ClientError::Kind::Vault)
      return protocol::Response::error(e.error_kind, e.message);
    const ClientError paused = paused_error();
    return protocol::Response::error(paused.error_kind, paused.message);
  }
  if (const auto* info = result->get_if<protocol::ServiceInfo>(); info && uses_service()) {
    if (info->migration && info->migration->state != "done") expect_move();
    // A closed vault in the store gives the paused error even after a successful call:
    // `protect_vault` may return `Reply{service_}`, and in state `StoredClosed` that reply is
    // replaced here.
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
    const auto names = client->open_vaults();
    return names.empty() ? std::string() : names.front();
  };
  // This stays the result when pending_cancel comes for a vault outside the store, as that branch
  // then assigns nothing.
  CallResult result = std::unexpected(failure("no_service"));
  if (request.holds<H::VaultProtection>()) {
    if (uses_service()) {
      result = client->call(hello());
    } else {
      // The client made here lives for this one greeting, and `client` stays as it is. If the
      // greeting fails, a default `ServiceInfo` stands in, so the request still gets an ok answer.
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
    return std::nullopt;
  }
  return ending(std::move(result));
}

}  // namespace kestrin_host::protection
