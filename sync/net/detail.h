#pragma once
// Seams of the link for its tests: the single connection attempt that
// `dial` makes per address can be replaced.

#include <functional>

#include "sync/net/net.h"

namespace kestrin_sync::net::detail {

using Connector = std::function<std::expected<UniqueFd, IoError>(const SocketAddr&, Millis)>;

// One TCP connection attempt bounded by `timeout`; the socket comes back
// blocking.
std::expected<UniqueFd, IoError> tcp_connect(const SocketAddr& addr, Millis timeout);

// `dial` with the attempt made by `connector`.
std::expected<Stream, IoError> dial_via(std::span<const SocketAddr> addrs, const Timeouts& timeouts,
                                        const Connector& connector);

}  // namespace kestrin_sync::net::detail
