/*
 * Small helpers for device ids, hex text, private files, local network addresses, link errors and
 * settings text. They keep no state between calls. Addresses flow from the system's interface list
 * through the LAN filter, which sorts them by kind of range and cuts the list short. The error
 * tests build on each other, the wider one starting from the narrower. Parsers of outside text do
 * not report bad input: they skip it or fall back to a default.
 */
#include "sync/service/helpers.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/blake3.h"
#include "base/file.h"
#include "base/random.h"
#include "base/time.h"
#include "base/utf8.h"

namespace kestrin_sync::service {

namespace base = kestrin::base;

std::expected<base::Bytes, IoError> random(std::size_t n) {
  base::Bytes out(n);
  base::random_bytes(out);
  return out;
}

// A clock set before 1970 gives 0 instead of wrapping round to a huge unsigned number.
std::uint64_t now() {
  const std::int64_t s = base::now_secs();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// The first 8 bytes of the key's BLAKE3 hash, written as 16 hex digits. Access entries are looked
// up by this text, so changing its length or form would orphan stored ones.
std::string device_id(base::ByteView public_key) {
  const auto h = base::blake3(public_key);
  return hex(base::ByteView(h.bytes.data(), 8));
}

std::string hex(base::ByteView bytes) { return base::to_hex(bytes); }

// Reads two characters at a time. A pair that is not hex is skipped and an odd last character is
// ignored, so "0aF" gives the single byte 10.
base::Bytes unhex(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  base::Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const int lo = digit(text[i + 1]);
    const int hi = text[i] == '+' ? 0 : digit(text[i]);
    if (hi < 0 || lo < 0) continue;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::expected<void, IoError> write_private(const std::filesystem::path& path,
                                           base::ByteView bytes) {
  // Written whole beside the file and renamed over it: the file is private
  // from its first byte, also when an older one was readable by others, and
  // a failure part-way leaves the old one in place.
  base::WriteOptions options;
  options.mode = 0600;
  return base::replace_file(path, bytes, options);
}

namespace {
// Lower sorts first. Callers pass addresses that is_lan accepted, so 3 is left for the 100.64 to
// 100.127 range.
int lan_class(const net::SocketAddr& a) {
  const auto ip = a.ip();
  if (ip[0] == 192 && ip[1] == 168) return 0;
  if (ip[0] == 10) return 1;
  if (ip[0] == 172 && ip[1] >= 16 && ip[1] <= 31) return 2;
  return 3;
}
}  // namespace

bool is_lan(const net::SocketAddr& a) {
  if (!a.is_v4()) return false;
  const auto ip = a.ip();
  return ip[0] == 10 || (ip[0] == 172 && ip[1] >= 16 && ip[1] <= 31) ||
         (ip[0] == 192 && ip[1] == 168) || (ip[0] == 100 && ip[1] >= 64 && ip[1] <= 127);
}

std::vector<net::SocketAddr> order_lan_addrs(const std::vector<net::SocketAddr>& found,
                                             std::uint16_t port) {
  std::vector<net::SocketAddr> lan;
  for (const auto& a : found) {
    if (!is_lan(a)) continue;
    const auto ip = a.ip();
    lan.push_back(net::SocketAddr::v4({ip[0], ip[1], ip[2], ip[3]}, port));
  }
  std::stable_sort(lan.begin(), lan.end(),
                   [](const auto& x, const auto& y) { return lan_class(x) < lan_class(y); });
  lan.erase(std::unique(lan.begin(), lan.end()), lan.end());
  // Cut after sorting, so it is the less preferred ranges that drop out.
  if (lan.size() > 4) lan.resize(4);
  return lan;
}

std::vector<net::SocketAddr> local_addrs(std::uint16_t port) {
  std::vector<net::SocketAddr> found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      // getifaddrs may list an interface without an address, so the pointer is tested before the
      // family is read.
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
      if (auto a = net::SocketAddr::from_sockaddr(i->ifa_addr, sizeof(sockaddr_in))) {
        found.push_back(*a);
      }
    }
    ::freeifaddrs(list);
  }
  return order_lan_addrs(found, port);
}

std::vector<net::SocketAddr> private_addrs(const std::vector<net::SocketAddr>& addrs,
                                           std::size_t max) {
  std::vector<net::SocketAddr> out;
  for (const auto& a : addrs) {
    // Tested before adding, so a max of 0 gives an empty list.
    if (out.size() >= max) break;
    if (a.port() != 0 && net::is_private(a)) out.push_back(a);
  }
  return out;
}

bool link_closed(const IoError& e) {
  return e.kind == kestrin::base::IoKind::UnexpectedEof ||
         e.kind == kestrin::base::IoKind::BrokenPipe || e.os_code == ECONNRESET;
}

bool link_failed(const IoError& e) {
  using kestrin::base::IoKind;
  if (link_closed(e) || e.kind == IoKind::ConnectionRefused || e.kind == IoKind::TimedOut) {
    return true;
  }
  // NotFound alone is too broad to mean a failed link, so the text must match as well.
  if (e.kind == IoKind::NotFound && e.text == net::kNoPrivateAddress) return true;
  switch (e.os_code) {
    case ECONNABORTED:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENETUNREACH:
    case ENETDOWN:
      return true;
    default:
      return false;
  }
}

// Compares whole path parts: "a/bc" is not under "a/b", but "a/b" and "a/b/c" are. Slashes at the
// end of folder are ignored, and an empty folder or "/" covers every path.
bool under(std::string_view path, std::string_view folder) {
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  if (folder.empty()) return true;
  if (path == folder) return true;
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// Neither dots nor slashes pass, so an accepted id cannot name another directory when used as part
// of a path.
bool plain_name(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::optional<std::string> device_web_page(const std::optional<std::string>& kind,
                                           const std::vector<net::SocketAddr>& addrs) {
  if (kind != "server") return std::nullopt;
  for (const auto& a : addrs) {
    if (!a.is_v4()) continue;
    const auto ip = a.ip();
    // Wider than is_lan by the link-local range 169.254. The first address that fits is used, in
    // the order given.
    const bool ok = ip[0] == 10 || (ip[0] == 172 && ip[1] >= 16 && ip[1] <= 31) ||
                    (ip[0] == 192 && ip[1] == 168) || (ip[0] == 169 && ip[1] == 254) ||
                    (ip[0] == 100 && ip[1] >= 64 && ip[1] <= 127);
    if (!ok) continue;
    return "http://" + std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." +
           std::to_string(ip[2]) + "." + std::to_string(ip[3]) + ":47111/";
  }
  return std::nullopt;
}

// Text that is not a plain number up to 65535 gives the default: "+8080" gives 8080, "80a" gives
// 47110, and "0" is returned as 0.
std::uint16_t port_from_text(const char* text) {
  constexpr std::uint16_t kDefault = 47110;
  if (text == nullptr) return kDefault;
  std::string_view s(text);
  if (!base::is_valid_utf8(s)) return kDefault;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefault;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefault;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so v is at most 65535 before the next step and cannot overflow 32
    // bits, however long the text.
    if (v > 65535) return kDefault;
  }
  return static_cast<std::uint16_t>(v);
}

}  // namespace kestrin_sync::service
