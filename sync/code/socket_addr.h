#pragma once
// A socket address as devices exchange it: an IPv4 or IPv6 address and a
// port. Its text form is the usual one: "192.168.1.20:47110" for IPv4 and
// "[fe80::1]:47110" for IPv6 (no zone index).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin_sync {

struct SocketAddr {
  enum class Family : std::uint8_t { V4, V6 };

  Family family = Family::V4;
  // The address in network order; an IPv4 address uses the first 4 bytes
  // and leaves the rest zero.
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;

  static SocketAddr v4(std::array<std::uint8_t, 4> a, std::uint16_t port);
  static SocketAddr v6(const std::array<std::uint8_t, 16>& a, std::uint16_t port);

  bool is_v4() const { return family == Family::V4; }
  std::array<std::uint8_t, 4> v4_bytes() const { return {ip[0], ip[1], ip[2], ip[3]}; }

  // Reads the text form; nothing when the text is anything else (a missing
  // port, a port over 65535, a zone index, blanks).
  static std::optional<SocketAddr> parse(std::string_view text);
  std::string to_string() const;

  bool operator==(const SocketAddr&) const = default;
};

}  // namespace kestrin_sync
