#pragma once
// How the server console reaches the vault: one host request put through the
// watcher's main loop, answered by its reply or by the text of why there is
// none. The same shape as the vault host's own host call, so the watcher
// hands its call in as it is.

#include <expected>
#include <functional>
#include <string>

namespace kestrin_worker::protocol {
struct HostRequest;
struct Reply;
}  // namespace kestrin_worker::protocol

namespace kestrin_view::console {

using HostCall = std::function<std::expected<kestrin_worker::protocol::Reply, std::string>(
    const kestrin_worker::protocol::HostRequest&)>;

}  // namespace kestrin_view::console
