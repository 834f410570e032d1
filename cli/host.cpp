// Calls to the running vault host over its control socket.

#include <cstdlib>

#include "base/bytes.h"
#include "base/utf8.h"
#include "cli/lib.h"
#include "ipc/ipc.h"

namespace kestrin_cli {

namespace protocol = kestrin_worker::protocol;

// An empty or non-UTF-8 KESTRIN_HOST is no error: control falls through to the default endpoint.
// The view points into the process environment, so an owned copy is returned.
std::optional<std::string> host_endpoint() {
  if (const char* set = std::getenv("KESTRIN_HOST"); set != nullptr) {
    std::string_view path(set);
    if (!path.empty() && kestrin::base::is_valid_utf8(path)) return std::string(path);
  }
  auto path = kestrin_ipc::endpoint("host");
  if (!path) return std::nullopt;
  return *path;
}

HostOutcome host_call(std::string_view socket_path, const protocol::HostRequest& request,
                      std::chrono::milliseconds budget) {
  const kestrin::base::SecretString text = request.to_json();
  auto answer = kestrin_ipc::call(socket_path, kestrin::base::as_bytes(text.view()), budget);
  // Whatever the reason the call failed, a timeout included, the caller sees the same empty
  // outcome.
  if (!answer) return HostNoAnswer{};
  auto response = protocol::Response::from_json(kestrin::base::as_text(*answer));
  if (!response) return HostErrorText{response.error().message()};
  if (const auto* e = std::get_if<protocol::Response::Error>(&response->value)) {
    return HostErrorText{e->kind + ": " + e->message};
  }
  // std::get throws on a wrong alternative. The Error case has returned above, so another
  // alternative added to Response would need its own branch before this line.
  return std::get<protocol::Response::Ok>(std::move(response->value)).result;
}

}  // namespace kestrin_cli
