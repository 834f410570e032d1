#pragma once
// Small helpers of the sync service: random bytes, the clock, device ids,
// hex text, private file writes, this device's addresses and the filter of
// private ones, and a textual folder-containment test.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/fs_fwd.h"
#include "base/io_error.h"
#include "sync/net/net.h"

namespace kestrin_sync::service {

using kestrin::base::IoError;

std::expected<kestrin::base::Bytes, IoError> random(std::size_t n);
// Unix seconds, 0 before 1970.
std::uint64_t now();
// The first 8 bytes of the BLAKE3 hash of a public key, as 16 hex digits.
std::string device_id(kestrin::base::ByteView public_key);
std::string hex(kestrin::base::ByteView bytes);
// Two characters at a time; a pair that is no hex number is skipped.
kestrin::base::Bytes unhex(std::string_view text);
// Writes the file whole (0600) under a temporary name, syncs it and renames
// it into place.
std::expected<void, IoError> write_private(const std::filesystem::path& path,
                                           kestrin::base::ByteView bytes);

bool is_lan(const net::SocketAddr& a);
// This device's LAN addresses with the port: at most 4, 192.168 first, then
// 10/8, then 172.16/12, then the rest.
std::vector<net::SocketAddr> local_addrs(std::uint16_t port);
// The same ordering over a given interface list (for the tests).
std::vector<net::SocketAddr> order_lan_addrs(const std::vector<net::SocketAddr>& found,
                                             std::uint16_t port);
// The private addresses of the list with a port, at most `max` of them.
std::vector<net::SocketAddr> private_addrs(const std::vector<net::SocketAddr>& addrs,
                                           std::size_t max);
// Whether an error says that the other device closed the link: the end of
// the stream, a reset or a broken pipe.
bool link_closed(const IoError& e);
// Whether an error says that the other device could not be reached, or that
// the link to it broke: closed, refused, timed out, no route to it, or no
// private address to try.
bool link_failed(const IoError& e);
// Whether `path` is `folder` or inside it, by text alone.
bool under(std::string_view path, std::string_view folder);
// ASCII letters, digits and "-", not empty: safe within one file name.
bool plain_name(std::string_view id);
// The web console of a paired server, on its first private IPv4 address.
std::optional<std::string> device_web_page(const std::optional<std::string>& kind,
                                           const std::vector<net::SocketAddr>& addrs);
// KESTRIN_SYNC_PORT's reading: an unsigned 16-bit decimal with an optional
// "+"; anything else gives 47110.
std::uint16_t port_from_text(const char* text);

}  // namespace kestrin_sync::service
