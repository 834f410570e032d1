/*
 * Builds and reads the TXT records by which devices announce themselves over multicast DNS, and
 * runs the browse that finds the others. A browse thread takes events from the responder, report
 * filters and bounds each one, and the callback gets what is left; Seen::kind then tells a
 * presence record from a pairing offer. In the other direction presence_txt and pair_txt_kind make
 * the properties, and announce publishes them with private addresses only. Both directions share
 * the constants below, so what one writes has to pass the checks of the other.
 */
#include "sync/discover/discover.h"

#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "base/blake3.h"
#include "base/bytes.h"
#include "base/json.h"
#include "base/utf8.h"

namespace kestrin_sync::discover {

namespace mdns = kestrin::platform::mdns;
using kestrin::base::IoKind;

namespace {

// The responder's type: the service type without the domain.
constexpr std::string_view kBrowseType = "_pelon._tcp";
// The start of every presence tag's input; the same on every device.
constexpr std::string_view kTagText = "ks-presence";
// The tag input is these 11 bytes followed directly by the 8 bytes of the window number; a changed
// text would change every tag, and devices would no longer recognise each other.
static_assert(kTagText.size() == 11);
constexpr std::string_view kApp = "ks";
constexpr std::string_view kRecordVersion = "5";
constexpr std::uint32_t kMinRecordVersion = 5;
constexpr std::size_t kMaxNameBytes = 63;
constexpr std::size_t kMaxFullName = 255;
constexpr std::size_t kMaxAddrs = 4;
// Counts the properties looked at, kept or not, so a record full of unusable ones still ends the
// loop early; the next bound counts those kept.
constexpr std::size_t kMaxRawProperties = 32;
constexpr std::size_t kMaxProperties = 16;
constexpr std::size_t kMaxKey = 16;
constexpr std::size_t kMaxValue = 255;
constexpr std::uint64_t kWindowSecs = 600;

// Walks the characters of valid UTF-8: the code point and its bytes.
template <class F>
void for_each_char(std::string_view s, F&& f) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The length comes from the lead byte alone, which is why the text has to be valid UTF-8: 0xC3
    // gives 2, and 0xC3 0xA9 becomes (3 << 6) | 0x29 = 0xE9.
    std::size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    if (i + len > s.size()) len = s.size() - i;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    if (!f(cp, s.substr(i, len))) return;
    i += len;
  }
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// Unicode's White_Space property.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

std::string trim_space(std::string_view s) {
  // begin equal to s.size() means that no visible character was seen yet; a text of white space
  // alone leaves it there with end at 0 and gives an empty result.
  std::size_t begin = s.size(), end = 0, pos = 0;
  for_each_char(s, [&](char32_t c, std::string_view bytes) {
    if (!is_space(c)) {
      if (begin == s.size()) begin = pos;
      end = pos + bytes.size();
    }
    pos += bytes.size();
    return true;
  });
  if (begin >= end) return {};
  return std::string(s.substr(begin, end - begin));
}

// An unsigned 32-bit decimal number with at most one leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so v is below 2^32 before it is multiplied and the 64-bit sum
    // cannot overflow; 4294967296 is refused at its last digit.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

kestrin::json::Value nearby_value(const NearbyView& v) {
  return kestrin::json::Object{{"id", v.id}, {"name", v.name}, {"os", v.os}, {"server", v.server}};
}

kestrin::json::Value pairing_value(const std::optional<PairingView>& v) {
  if (!v) return nullptr;
  return kestrin::json::Object{
      {"name", v->name},
      {"check", v->check},
      {"state", v->state},
      {"why", v->why ? kestrin::json::Value(*v->why) : kestrin::json::Value(nullptr)}};
}

kestrin::json::Value nearby_list(const std::vector<NearbyView>& list) {
  kestrin::json::Array out;
  out.reserve(list.size());
  for (const auto& n : list) out.push_back(nearby_value(n));
  return out;
}

}  // namespace

bool is_private(const IpAddress& ip) {
  const auto& b = ip.bytes;
  if (!ip.is_v4()) {
    static constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                            0, 0, 0, 0, 0, 0, 0, 1};
    return b == kLoopback;
  }
  // The masks keep the prefix bits of the second byte: & 0xf0 maps 16 to 31 onto 16 for 172.16/12,
  // and & 0xc0 maps 64 to 127 onto 64 for 100.64/10.
  return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
         (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254) ||
         (b[0] == 100 && (b[1] & 0xc0) == 64);
}

// The view points into pairs, so it holds only while they are unchanged. Keys are compared
// exactly, which works for found records because from_properties has lower-cased them.
std::optional<std::string_view> Seen::get(std::string_view key) const {
  for (const auto& [k, v] : pairs) {
    if (k == key) return std::string_view(v);
  }
  return std::nullopt;
}

SeenKind Seen::kind() const {
  if (get("app") != kApp) return std::monostate{};
  auto v = get("v");
  if (!v) return std::monostate{};
  auto version = parse_u32(*v);
  if (!version || *version < kMinRecordVersion) return std::monostate{};
  // Once mode is pair, a bad or absent n makes the record nothing; it is not tried as a presence
  // record.
  if (get("mode") == "pair") {
    auto n = get("n");
    if (!n || !is_hex(*n)) return std::monostate{};
    return PairOffer{std::string(*n), clean_name(get("name").value_or("")), get("k") == "server"};
  }
  auto t = get("t");
  if (!t || !is_hex(*t)) return std::monostate{};
  return Presence{std::string(*t)};
}

std::string Seen::bounded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_char(text, [&](char32_t c, std::string_view bytes) {
    if (!is_control(c)) out.append(bytes);
    return true;
  });
  return out;
}

Seen Seen::from_properties(const std::vector<mdns::RawProperty>& raw) {
  Seen seen;
  std::size_t taken = 0;
  for (const auto& [raw_key, raw_value] : raw) {
    if (taken == kMaxRawProperties || seen.pairs.size() == kMaxProperties) break;
    ++taken;
    std::string key = kestrin::base::lossy_utf8(raw_key);
    std::string_view value;
    // A missing or ill-formed value stays empty but the key is still kept, and so still blocks a
    // later repeat.
    if (raw_value && kestrin::base::is_valid_utf8(*raw_value)) value = *raw_value;
    // Sizes are tested after ill-formed key bytes were replaced, which can lengthen a key, and
    // before control characters leave the value. A property dropped here does not block a later
    // one with the same key.
    if (key.size() > kMaxKey || value.size() > kMaxValue) continue;
    key = ascii_lower(key);
    bool repeat = false;
    for (const auto& kept : seen.pairs) repeat = repeat || kept.first == key;
    if (repeat) continue;
    seen.pairs.emplace_back(std::move(key), bounded(value));
  }
  return seen;
}

std::optional<Browse> report(const mdns::Event& event) {
  if (const auto* gone = std::get_if<mdns::Removed>(&event)) {
    if (gone->full_name.size() > kMaxFullName) return std::nullopt;
    return Lost{gone->full_name};
  }
  const auto& r = std::get<mdns::Resolved>(event);
  if (r.full_name.empty() || r.full_name.size() > kMaxFullName || r.port == 0) return std::nullopt;
  Found found;
  for (const IpAddress& ip : r.addresses) {
    // Counts addresses kept, so public ones and repeats in front do not use up the four places.
    if (found.addrs.size() == kMaxAddrs) break;
    if (!is_private(ip)) continue;
    SocketAddress sa{ip, r.port};
    bool repeat = false;
    for (const auto& kept : found.addrs) repeat = repeat || kept == sa;
    if (!repeat) found.addrs.push_back(sa);
  }
  if (found.addrs.empty()) return std::nullopt;
  found.seen = Seen::from_properties(r.txt);
  found.name = Seen::bounded(kestrin::base::lossy_utf8(r.full_name));
  return found;
}

Mdns::Mdns(std::unique_ptr<mdns::Responder> responder) : responder_(std::move(responder)) {}

Mdns::~Mdns() = default;

std::expected<std::shared_ptr<Announcer>, IoError> Mdns::start(Callback callback) {
  auto responder = mdns::Responder::start(std::string(kBrowseType));
  if (!responder) {
    return std::unexpected(
        IoError::custom(IoKind::Other, "LAN discovery is off: " + responder.error().text));
  }
  try {
    // The thread captures the event source and the callback but not the Mdns object, so it does
    // not depend on that object's lifetime. Nothing joins it: whatever the callback refers to has
    // to live until pop returns empty.
    std::thread browse([events = (*responder)->events(), callback = std::move(callback)] {
      pthread_setname_np(pthread_self(), "mdns-browse");
      while (auto event = events->pop()) {
        if (auto r = report(*event)) callback(std::move(*r));
      }
    });
    browse.detach();
  } catch (const std::system_error&) {
    return std::unexpected(
        IoError::custom(IoKind::Other,
                        "LAN discovery is off: thread_start_failed: the system would not start "
                        "a thread for it"));
  }
  return std::shared_ptr<Announcer>(new Mdns(std::move(*responder)));
}

std::expected<std::string, IoError> Mdns::announce(const Announcement& a) {
  mdns::Service service;
  for (const IpAddress& ip : a.addresses) {
    if (is_private(ip)) service.addresses.push_back(ip);
  }
  if (service.addresses.empty()) {
    return std::unexpected(IoError::custom(IoKind::NotFound, "no private address"));
  }
  service.instance = a.instance;
  service.host = a.host_label + ".local";
  service.port = a.port;
  service.txt = a.txt;
  return responder_->publish(service);
}

void Mdns::withdraw(const std::string& full_name) { responder_->withdraw(full_name); }

Txt presence_txt(std::string_view tag) {
  return {{"app", std::string(kApp)}, {"v", std::string(kRecordVersion)}, {"t", std::string(tag)}};
}

Txt pair_txt_kind(std::string_view device_name, std::string_view window_label, bool server) {
  Txt txt{{"app", std::string(kApp)},
          {"v", std::string(kRecordVersion)},
          {"mode", "pair"},
          {"name", clean_name(device_name)},
          {"n", std::string(window_label)}};
  // Left out entirely otherwise; kind reads anything but the exact text server as not a server.
  if (server) txt.emplace_back("k", "server");
  return txt;
}

std::expected<std::string, IoError> random_label() {
  std::array<std::uint8_t, 6> bytes{};
  std::size_t got = 0;
  // getrandom may return fewer bytes or be interrupted, so the loop continues where it stopped,
  // for at most 8 calls.
  for (int tries = 0; got < bytes.size() && tries < 8; ++tries) {
    ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got < bytes.size()) {
    return std::unexpected(IoError::custom(IoKind::Other, "no random source"));
  }
  return "ks-" + kestrin::base::to_hex(bytes);
}

std::string clean_name(std::string_view text) {
  // Owns the repaired text that the view is pointed at below, so it has to live until the walk
  // ends.
  std::string valid;
  if (!kestrin::base::is_valid_utf8(text)) {
    valid = kestrin::base::lossy_utf8(text);
    text = valid;
  }
  std::string out;
  for_each_char(text, [&](char32_t c, std::string_view bytes) {
    if (is_control(c)) return true;
    // Stops at the first character that does not fit, so no later, shorter one is appended: 62
    // bytes and a 2-byte character end the name at 62.
    if (out.size() + bytes.size() > kMaxNameBytes) return false;
    out.append(bytes);
    return true;
  });
  return trim_space(out);
}

bool is_hex(std::string_view text) {
  if (text.size() != 16) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string tag(const PresenceKey& key, std::uint64_t window) {
  std::array<std::uint8_t, 8> le{};
  // Little-endian on any host: window 600 is 0x258 and gives 58 02 and six zero bytes.
  for (std::size_t i = 0; i < le.size(); ++i) le[i] = static_cast<std::uint8_t>(window >> (8 * i));
  kestrin::base::Blake3 h(key);
  h.update(kTagText);
  h.update(kestrin::base::ByteView(le));
  auto digest = h.finalize();
  return kestrin::base::to_hex(kestrin::base::ByteView(digest.bytes.data(), 8));
}

bool tag_matches(const PresenceKey& key, std::string_view text, std::uint64_t now) {
  std::uint64_t w = now / kWindowSecs;
  // Collects the differences of all characters so that the time taken does not tell how many
  // matched. The comparison is exact, so a tag in upper-case digits passes is_hex but not this.
  auto same = [&](const std::string& expected) {
    if (expected.size() != text.size()) return false;
    unsigned diff = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      diff |= static_cast<unsigned char>(expected[i]) ^ static_cast<unsigned char>(text[i]);
    }
    return diff == 0;
  };
  bool current = same(tag(key, w));
  // Window 0 stands in for its own predecessor, as w - 1 would wrap around. For now = 1199 w is 1,
  // so tags of windows 1 and 0 pass.
  bool previous = same(tag(key, w == 0 ? 0 : w - 1));
  return current || previous;
}

std::string to_json(const DiscoveryView& v) {
  kestrin::json::Value out = kestrin::json::Object{
      {"enabled", v.enabled},
      {"window_secs_left", v.window_secs_left ? kestrin::json::Value(*v.window_secs_left)
                                              : kestrin::json::Value(nullptr)},
      {"nearby", nearby_list(v.nearby)},
      {"requests", nearby_list(v.requests)},
      {"pairing", pairing_value(v.pairing)},
      {"error", v.error ? kestrin::json::Value(*v.error) : kestrin::json::Value(nullptr)}};
  return kestrin::json::to_string(out);
}

std::string to_json(const NearbyView& v) { return kestrin::json::to_string(nearby_value(v)); }

std::string to_json(const std::optional<PairingView>& v) {
  return kestrin::json::to_string(pairing_value(v));
}

}  // namespace kestrin_sync::discover
