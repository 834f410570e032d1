#include "sync/code/invitation.h"

#include <qrencode.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/blake3.h"

namespace kestrin_sync::code {

namespace {

using kestrin::base::SecretArray;
using kestrin::base::SecretString;

constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kHeader = 18;  // version, id, secret, port, count
constexpr std::size_t kMaxBytes = kHeader + 4 * kMaxCodeAddrs;

// The value of one symbol of a typed code, or -1 for a character that
// refuses the code. Blanks and dashes are handled by the caller.
int symbol_value(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (c >= '0' && c <= '9') return c - '0';
  switch (c) {
    case 'O':
      return 0;
    case 'I':
    case 'L':
      return 1;
    default:
      break;
  }
  const auto at = kAlphabet.find(c);
  if (at == std::string_view::npos || c < 'A' || c > 'Z') return -1;
  return static_cast<int>(at);
}

}  // namespace

SecretString Invitation::to_code() const {
  SecretArray<kMaxBytes> bytes;
  bytes[0] = kVersion;
  std::memcpy(bytes.data() + 1, id.data(), 4);
  std::memcpy(bytes.data() + 5, secret.data(), 10);
  const std::uint16_t port = addrs.empty() ? 0 : addrs.front().port();
  bytes[15] = static_cast<std::uint8_t>(port >> 8);
  bytes[16] = static_cast<std::uint8_t>(port & 0xff);
  std::size_t n = 0;
  for (const auto& a : addrs) {
    if (n == kMaxCodeAddrs) break;
    if (!a.is_v4()) continue;
    std::memcpy(bytes.data() + kHeader + 4 * n, a.ip().data(), 4);
    ++n;
  }
  bytes[17] = static_cast<std::uint8_t>(n);
  const std::size_t len = kHeader + 4 * n;

  // Base32, most significant bit first, the last group padded with zero bits.
  const std::size_t symbols = (len * 8 + 4) / 5;
  SecretString out;
  out.reserve(symbols + symbols / 4);
  std::uint32_t acc = 0;
  int pending = 0;
  std::size_t written = 0;
  auto put = [&](std::uint32_t v) {
    if (written > 0 && written % 4 == 0) out.push_back('-');
    out.push_back(kAlphabet[v & 31]);
    ++written;
  };
  for (std::size_t i = 0; i < len; ++i) {
    acc = (acc << 8) | bytes[i];
    pending += 8;
    while (pending >= 5) {
      pending -= 5;
      put(acc >> pending);
    }
    acc &= (1u << pending) - 1;
  }
  if (pending > 0) put(acc << (5 - pending));
  acc = 0;
  return out;
}

std::optional<Invitation> Invitation::parse(std::string_view text) {
  // Only the bytes the largest byte form can use are kept; the rest of the
  // text is still checked symbol by symbol.
  SecretArray<kMaxBytes> bytes;
  std::size_t len = 0;
  std::uint32_t acc = 0;
  int pending = 0;
  for (char c : text) {
    if (c == ' ' || c == '-') continue;
    const int v = symbol_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 5) | static_cast<std::uint32_t>(v);
    pending += 5;
    if (pending >= 8) {
      pending -= 8;
      if (len < kMaxBytes) bytes[len] = static_cast<std::uint8_t>(acc >> pending);
      ++len;
      acc &= (1u << pending) - 1;
    }
  }
  acc = 0;
  if (len < kHeader || bytes[0] != kVersion) return std::nullopt;
  const std::size_t n = bytes[17];
  if (n < 1 || n > kMaxCodeAddrs || len < kHeader + 4 * n) return std::nullopt;
  const auto port = static_cast<std::uint16_t>((bytes[15] << 8) | bytes[16]);
  if (port == 0) return std::nullopt;

  Invitation inv;
  std::memcpy(inv.id.data(), bytes.data() + 1, 4);
  std::memcpy(inv.secret.data(), bytes.data() + 5, 10);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* a = bytes.data() + kHeader + 4 * i;
    inv.addrs.push_back(net::SocketAddr::v4({a[0], a[1], a[2], a[3]}, port));
  }
  return inv;
}

SecretArray<32> Invitation::key() const {
  SecretArray<32> out;
  kestrin::base::blake3_derive_key(kInvitationKeyContext, secret.span(), out.span());
  return out;
}

namespace {

// Owns the encoder's result and wipes its modules, which spell out the code,
// before handing it back.
struct QrHolder {
  QRcode* qr = nullptr;
  ~QrHolder() {
    if (qr == nullptr) return;
    kestrin::base::wipe(qr->data, static_cast<std::size_t>(qr->width) * qr->width);
    QRcode_free(qr);
  }
};

void append_number(SecretString& out, std::size_t v) {
  char buf[24];
  const int n = std::snprintf(buf, sizeof buf, "%zu", v);
  out.append(std::string_view(buf, static_cast<std::size_t>(n)));
}

}  // namespace

std::optional<SecretString> Invitation::to_qr_svg() const {
  constexpr std::size_t kMinPixels = 220;
  constexpr std::size_t kQuiet = 4;

  // The encoder wants a NUL-terminated text.
  SecretString text = to_code();
  text.push_back('\0');
  QrHolder holder;
  // The mode hint only matters for Kanji: the encoder picks the segment
  // modes itself, and the smallest version for level M.
  holder.qr = QRcode_encodeString(text.data(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  text.clear();
  if (holder.qr == nullptr || holder.qr->width <= 0) return std::nullopt;

  const auto modules = static_cast<std::size_t>(holder.qr->width);
  const std::size_t span = modules + 2 * kQuiet;
  const std::size_t px = std::max<std::size_t>(1, (kMinPixels + span - 1) / span);
  const std::size_t size = span * px;

  SecretString svg;
  svg.append(R"(<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width=")");
  append_number(svg, size);
  svg.append(R"(" height=")");
  append_number(svg, size);
  svg.append(R"(" viewBox="0 0 )");
  append_number(svg, size);
  svg.push_back(' ');
  append_number(svg, size);
  svg.append(R"(" shape-rendering="crispEdges"><rect width="100%" height="100%" fill="#fff"/>)");
  svg.append(R"(<path fill="#000" d=")");
  // One rectangle per horizontal run of dark modules.
  for (std::size_t y = 0; y < modules; ++y) {
    std::size_t x = 0;
    while (x < modules) {
      if ((holder.qr->data[y * modules + x] & 1) == 0) {
        ++x;
        continue;
      }
      std::size_t run = 1;
      while (x + run < modules && (holder.qr->data[y * modules + x + run] & 1) != 0) ++run;
      svg.push_back('M');
      append_number(svg, (x + kQuiet) * px);
      svg.push_back(',');
      append_number(svg, (y + kQuiet) * px);
      svg.push_back('h');
      append_number(svg, run * px);
      svg.push_back('v');
      append_number(svg, px);
      svg.append("h-");
      append_number(svg, run * px);
      svg.push_back('z');
      x += run;
    }
  }
  svg.append(R"("/></svg>)");
  return svg;
}

}  // namespace kestrin_sync::code
