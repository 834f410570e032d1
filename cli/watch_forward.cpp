/*
 * Turns a request made to the vault host into the matching request for its worker. The kinds that
 * belong to the worker are tested in turn and rebuilt with the vault's name put first; the rest
 * come back as no request at all. The function keeps no state and reads only its arguments, and
 * Host::handle asks it first, before looking at the kinds it carries out itself.
 */
#include "cli/watch_forward.h"

#include "worker/protocol/host_request.h"

namespace kestrin_cli::watch {

std::optional<protocol::Request> forwarded(const protocol::HostRequest& request,
                                           const std::string& vault) {
  using protocol::Request;
  using H = protocol::HostRequest;
  if (request.holds<H::Status>()) return Request{Request::Status{vault}};
  // The fields are given by position, so their order has to follow the worker's struct, with the
  // vault in front.
  if (const auto* r = request.get_if<H::List>()) {
    return Request{Request::List{vault, r->under, r->filter, r->offset, r->limit}};
  }
  if (const auto* r = request.get_if<H::History>())
    return Request{Request::History{vault, r->path}};
  if (const auto* r = request.get_if<H::Restore>()) {
    return Request{Request::Restore{vault, r->revision, r->target, r->replace}};
  }
  if (const auto* r = request.get_if<H::Protect>())
    return Request{Request::Protect{vault, r->folder}};
  if (const auto* r = request.get_if<H::Unprotect>()) {
    return Request{Request::Unprotect{vault, r->folder}};
  }
  if (const auto* r = request.get_if<H::ForgetFolder>()) {
    return Request{Request::ForgetFolder{vault, r->folder}};
  }
  if (request.holds<H::GetSettings>()) return Request{Request::GetSettings{vault}};
  if (const auto* r = request.get_if<H::SetSettings>()) {
    return Request{Request::SetSettings{vault, r->settings}};
  }
  if (request.holds<H::Measure>()) return Request{Request::Measure{vault}};
  if (request.holds<H::Folders>()) return Request{Request::Folders{vault}};
  if (const auto* r = request.get_if<H::Subfolders>()) {
    return Request{Request::Subfolders{vault, r->under}};
  }
  if (const auto* r = request.get_if<H::Insights>()) {
    return Request{Request::Insights{vault, r->offset_min}};
  }
  if (const auto* r = request.get_if<H::Level>()) {
    return Request{Request::Level{vault, r->under, r->folders, r->offset, r->limit}};
  }
  if (const auto* r = request.get_if<H::SetLabel>()) {
    return Request{Request::SetLabel{vault, r->folder, r->label}};
  }
  if (request.holds<H::Remotes>()) return Request{Request::Remotes{vault}};
  if (const auto* r = request.get_if<H::SetRemotes>()) {
    return Request{Request::SetRemotes{vault, r->list}};
  }
  // A new kind without a branch above ends up here and is taken by Host::handle for one of its
  // own.
  return std::nullopt;
}

}  // namespace kestrin_cli::watch
