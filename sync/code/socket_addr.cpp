/*
 * Turns socket addresses into text and back. parse chooses the family by a leading bracket, checks
 * the port, lets inet_pton judge the address and builds the result through v4 or v6; to_string is
 * the reverse.
 */
#include "sync/code/socket_addr.h"

#include <arpa/inet.h>

#include <cstring>

namespace kestrin_sync {

SocketAddr SocketAddr::v4(std::array<std::uint8_t, 4> a, std::uint16_t port) {
  SocketAddr s;
  s.family = Family::V4;
  // The other 12 bytes keep their initial zeros. The defaulted comparison looks at all 16, so
  // equal IPv4 addresses need equal tails.
  std::memcpy(s.ip.data(), a.data(), 4);
  s.port = port;
  return s;
}

SocketAddr SocketAddr::v6(const std::array<std::uint8_t, 16>& a, std::uint16_t port) {
  SocketAddr s;
  s.family = Family::V6;
  s.ip = a;
  s.port = port;
  return s;
}

namespace {

// Decimal digits only, 1 to 5 of them, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five digits reach 99999 at most, so v cannot overflow before the range check. Leading zeros
  // pass: "00080" is 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  // inet_pton reads a NUL-terminated text; the longest address form is far
  // below this.
  char host[INET6_ADDRSTRLEN + 1];
  if (!text.empty() && text.front() == '[') {
    // For "[fe80::1]:47110" close is 8, so the address is the 7 characters from 1 and the port
    // starts at 10.
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view inner = text.substr(1, close - 1);
    // The strict bound leaves room for the NUL written after the copy.
    if (inner.empty() || inner.size() >= sizeof host) return std::nullopt;
    auto port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    std::memcpy(host, inner.data(), inner.size());
    host[inner.size()] = '\0';
    std::array<std::uint8_t, 16> a{};
    if (inet_pton(AF_INET6, host, a.data()) != 1) return std::nullopt;
    return v6(a, *port);
  }
  // An IPv6 address without brackets also gets here: "fe80::1:80" splits at its last colon, and
  // inet_pton then refuses "fe80::1" as IPv4.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view inner = text.substr(0, colon);
  if (inner.empty() || inner.size() >= sizeof host) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::memcpy(host, inner.data(), inner.size());
  host[inner.size()] = '\0';
  std::array<std::uint8_t, 4> a{};
  if (inet_pton(AF_INET, host, a.data()) != 1) return std::nullopt;
  return v4(a, *port);
}

std::string SocketAddr::to_string() const {
  char host[INET6_ADDRSTRLEN];
  if (is_v4()) {
    inet_ntop(AF_INET, ip.data(), host, sizeof host);
    return std::string(host) + ":" + std::to_string(port);
  }
  inet_ntop(AF_INET6, ip.data(), host, sizeof host);
  // The brackets keep the colons of the address apart from the one before the port.
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

}  // namespace kestrin_sync
