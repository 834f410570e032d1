// The console's write routes: sharing a NAS folder and stopping it, removing
// a kept folder no device uses, the vault's settings, speed tests and LAN
// discovery.

#include "base/io_error.h"
#include "sync/service/service.h"
#include "view/console.h"
#include "view/console_parts.h"
#include "worker/protocol/host_request.h"
#include "worker/protocol/reply.h"

namespace kestrin_view::console {

namespace {

namespace protocol = kestrin_worker::protocol;
using kestrin::base::IoError;
using kestrin::base::IoKind;
using protocol::HostRequest;

// A text field of the body: missing or not a text reads as empty.
std::string text_field(const json::Value& body, std::string_view name) {
  return text_or_empty(body, name);
}

// The host call's failure text, or why there is no host call.
std::optional<std::string> tell_vault(const Console& c, const HostRequest& request) {
  // An empty optional means the vault accepted, so callers treat any text as a refusal, and a
  // console without a host call refuses in the same way.
  if (!c.host) return std::string(kVaultNotRunning);
  auto reply = c.host(request);
  if (!reply) return reply.error();
  return std::nullopt;
}

}  // namespace

// Turns an error of the sync service's nas_add into a status and a sentence for the user.
// InvalidInput covers several cases told apart by the exact message word, so those words must stay
// the same on both sides; a word not listed here falls through to the general 400.
Answer nas_add_refusal(const IoError& e) {
  switch (e.kind) {
    case IoKind::NotFound:
      return fail(404, "no such NAS folder");
    case IoKind::PermissionDenied:
      return fail(403,
                  "the server cannot write to this folder: give the PUID user Read/Write on "
                  "that shared folder");
    case IoKind::AlreadyExists:
      return fail(409, "this folder is shared already");
    case IoKind::InvalidInput:
      if (e.message() == "inside_data") {
        return fail(400, "this folder is part of the server's own data and cannot be shared");
      }
      if (e.message() == "overlaps") {
        return fail(400, "this folder is inside, or holds, a folder that is shared already");
      }
      if (e.message() == "outside") {
        return fail(400,
                    "this entry leads outside the NAS folders (a link): mount the folder itself");
      }
      return fail(400, "this folder cannot be shared");
    case IoKind::Unsupported:
      return fail(400, "this is not a Kestrin Server");
    default:
      return fail(500, "the folder could not be shared");
  }
}

namespace {

// Shares first and asks the vault second, because the Protect request needs the folder that the
// sync call returns. A refusal is followed by nas_remove with the share id from the same result,
// and the id is answered only when both steps succeeded.
Answer nas_add(const Console& c, const json::Value& body) {
  auto added = c.sync->nas_add(text_field(body, "id"));
  if (!added) return nas_add_refusal(added.error());
  const auto& [share, folder] = *added;
  // A NAS folder is shared only while the vault keeps its versions.
  if (auto refused = tell_vault(c, HostRequest{HostRequest::Protect{folder}})) {
    (void)c.sync->nas_remove(share);
    return fail(503, "the vault could not keep versions of this folder (" + *refused +
                         "); it was not shared");
  }
  return ok(json::Object{{"id", share}});
}

// Ends the share before asking the vault to stop keeping versions. A vault that refuses, or no
// host call at all, therefore does not fail the request: it is still answered with ok, and
// versions_stopped is false.
Answer nas_remove(const Console& c, const json::Value& body) {
  auto removed = c.sync->nas_remove(text_field(body, "id"));
  if (!removed) {
    switch (removed.error().kind) {
      case IoKind::NotFound:
        return fail(404, "no such folder");
      case IoKind::InvalidInput:
        return fail(400, "not a NAS folder");
      default:
        return fail(500, "the folder could not be stopped");
    }
  }
  // The share has ended either way; the answer says whether the vault
  // stopped keeping versions too.
  const bool stopped =
      c.host && !tell_vault(c, HostRequest{HostRequest::Unprotect{plain_text(*removed)}});
  return ok(json::Object{{"versions_stopped", stopped}});
}

Answer remove_folder(const Console& c, const json::Value& body) {
  auto removed = c.sync->server_remove(text_field(body, "id"));
  if (!removed) {
    switch (removed.error().kind) {
      case IoKind::NotFound:
        return fail(404, "no such folder");
      case IoKind::InvalidInput:
        return fail(400, "only a folder no device uses can be removed");
      default:
        return fail(500, "the folder could not be moved to the Recycle Bin folder");
    }
  }
  return ok(json::Object{});
}

Answer settings(const Console& c, const json::Value& body) {
  const json::Value* vault = body.find("vault");
  if (vault == nullptr) return fail(400, "settings are not complete");
  auto record = protocol::SettingsInfo::from_json_value(*vault);
  // An unreadable record gets the same answer as a missing one, and in both cases nothing is sent
  // to the vault.
  if (!record) return fail(400, "settings are not complete");
  // The record is moved into the request, so it must not be used below. Any failure text, the
  // not-running one included, is answered word for word with 400.
  if (auto refused = tell_vault(c, HostRequest{HostRequest::SetSettings{std::move(*record)}})) {
    return fail(400, *refused);
  }
  return ok(json::Object{});
}

// Serves benchmark, which shows the error's own message. Kinds not listed, PermissionDenied among
// them, become 500.
std::uint16_t status_of(IoKind kind) {
  switch (kind) {
    case IoKind::NotFound:
      return 404;
    case IoKind::AlreadyExists:
      return 409;
    case IoKind::InvalidInput:
    case IoKind::Unsupported:
      return 400;
    default:
      return 500;
  }
}

Answer benchmark(const Console& c, const json::Value& body) {
  namespace bench = kestrin_sync::bench;
  const std::string share = text_field(body, "id");
  std::optional<std::string> device;
  // An empty device name counts as none, so bench_start gets either a name with text in it or no
  // value.
  if (std::string d = text_field(body, "device"); !d.empty()) device = std::move(d);
  // Stays unset for a missing kind and for "all". The words are compared exactly, so "Disk" is
  // refused with 400 before a test is started.
  std::optional<bench::Kind> kind;
  const std::string word = text_field(body, "kind");
  if (word == "disk") {
    kind = bench::Kind::Disk;
  } else if (word == "network") {
    kind = bench::Kind::Network;
  } else if (!word.empty() && word != "all") {
    return fail(400, "the test must be disk or network");
  }
  if (auto started = c.sync->bench_start(share, kind, device, 0); !started) {
    return fail(status_of(started.error().kind), started.error().message());
  }
  // Read after the start, so an error here is answered as a failure although bench_start
  // succeeded.
  auto view = c.sync->speed(share);
  if (!view) return fail(status_of(view.error().kind), view.error().message());
  return ok(view->to_json());
}

Answer discovery(const Console& c, const json::Value& body) {
  const json::Value* on = body.find("on");
  // Discovery is turned off only by an explicit false: an empty body gives true, and so does a
  // value that as_bool does not read. The order of the tests matters, since each one guards the
  // pointer the next one follows.
  const bool enable = on == nullptr || on->as_bool() == nullptr || *on->as_bool();
  if (auto r = c.sync->set_discovery(enable); !r) return fail(500, r.error().message());
  return ok(json::Object{});
}

}  // namespace

// The check of sync comes first because the handlers use it without looking; it also withholds
// settings, which needs only the host call. No value means that no route here took the request.
std::optional<Answer> Console::post(std::string_view route, const json::Value& body) const {
  if (!sync) return std::nullopt;
  if (route == "nas-add") return nas_add(*this, body);
  if (route == "nas-remove") return nas_remove(*this, body);
  if (route == "remove-folder") return remove_folder(*this, body);
  if (route == "settings") return settings(*this, body);
  if (route == "benchmark") return benchmark(*this, body);
  if (route == "discovery") return discovery(*this, body);
  return std::nullopt;
}

}  // namespace kestrin_view::console
