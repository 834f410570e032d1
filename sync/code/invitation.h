#pragma once
// Invitation codes: what a person carries from a sharing device to a joining
// one. The code says where to dial (up to four IPv4 addresses on one port),
// which invitation it is (4 id bytes) and a 10-byte secret from which both
// devices derive the pre-shared key of the invite session.
//
// Byte form (version 1): version 1, id (4), secret (10), port (2, big-endian,
// the port of the first address whatever its family, 0 without addresses),
// n (1), then n IPv4 addresses of 4 bytes. The text is that byte form in
// Crockford's base32 ("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), cut into groups of
// four symbols joined by "-", without check symbol or padding.
//
// The code text carries the secret: it is handed out in wiped buffers, and a
// refused code is reported without any text that could repeat it.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/secret.h"
#include "sync/net/net.h"

namespace kestrin_sync::code {

// The fixed context under which the invitation key is derived, the same on
// every device (26 ASCII bytes).
inline constexpr std::string_view kInvitationKeyContext = "kestrin-sync invitation v1";
static_assert(kInvitationKeyContext.size() == 26);

// Most IPv4 addresses a code carries; further ones are left out.
inline constexpr std::size_t kMaxCodeAddrs = 4;

struct Invitation {
  // Where the inviting device listens; only IPv4 addresses travel in the code.
  std::vector<net::SocketAddr> addrs;
  // Names the invitation; the body of the invite session's link hello.
  std::array<std::uint8_t, 4> id{};
  // Input of the invitation key.
  kestrin::base::SecretArray<10> secret;

  // The code text. Never fails.
  kestrin::base::SecretString to_code() const;

  // Reads a code a person typed (lower case, blanks for dashes, no
  // separators, O for 0 and I or L for 1 are all taken). Nothing for every
  // refusal, without a reason.
  static std::optional<Invitation> parse(std::string_view text);

  // The code as a QR image in SVG (level M, quiet zone of 4 modules, at
  // least 220 pixels square); nothing when the encoder refuses it.
  std::optional<kestrin::base::SecretString> to_qr_svg() const;

  // The 32-byte pre-shared key of the invite session: BLAKE3 key derivation
  // of the secret under kInvitationKeyContext.
  kestrin::base::SecretArray<32> key() const;
};

}  // namespace kestrin_sync::code
