// Runs the browse filter on resolved records made from arbitrary bytes, as a
// hostile device on the LAN may announce them, and checks what is reported
// against the bounds a report promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"
#include "sync/discover/discover.h"

namespace {

namespace discover = kestrin_sync::discover;
namespace mdns = kestrin::platform::mdns;

// Turns the fuzzer's bytes into values. Reading past the end gives zeros and empty texts, so an
// input of any length describes a complete record.
struct Reader {
  std::string_view in;
  std::uint8_t byte() {
    if (in.empty()) return 0;
    auto b = static_cast<std::uint8_t>(in[0]);
    in.remove_prefix(1);
    return b;
  }
  // A text of a length given by the next byte (doubled, to reach past 255).
  std::string text() {
    // Lengths up to 511 put names and values on both sides of the 255-byte bounds.
    std::size_t n = std::size_t{byte()} * 2 + (byte() & 1);
    n = std::min(n, in.size());
    std::string out(in.substr(0, n));
    in.remove_prefix(n);
    return out;
  }
};

// bounded only removes characters, so a shorter result means that one was removed. Callers test
// the encoding first, as the walk behind it expects valid UTF-8.
bool has_control(std::string_view s) { return discover::Seen::bounded(s).size() != s.size(); }

// Aborting is how a broken bound reaches the fuzzer as a crash. The bounds are repeated as numbers
// because the constants sit in an unnamed namespace of discover.cpp.
void check(const discover::Found& f) {
  if (f.addrs.empty() || f.addrs.size() > 4) std::abort();
  for (std::size_t i = 0; i < f.addrs.size(); ++i) {
    if (!discover::is_private(f.addrs[i].ip) || f.addrs[i].port == 0) std::abort();
    for (std::size_t j = 0; j < i; ++j) {
      if (f.addrs[i] == f.addrs[j]) std::abort();
    }
  }
  if (!kestrin::base::is_valid_utf8(f.name) || has_control(f.name)) std::abort();
  const auto& pairs = f.seen.pairs;
  if (pairs.size() > 16) std::abort();
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& [k, v] = pairs[i];
    if (k.size() > 16 || v.size() > 255) std::abort();
    for (char c : k) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
    if (!kestrin::base::is_valid_utf8(v) || has_control(v)) std::abort();
    for (std::size_t j = 0; j < i; ++j) {
      if (pairs[j].first == k) std::abort();
    }
  }
  auto kind = f.seen.kind();
  if (const auto* offer = std::get_if<discover::PairOffer>(&kind)) {
    if (!discover::is_hex(offer->n) || offer->name.size() > 63) std::abort();
    // Cleaning twice must change nothing; this catches a cut or trim that leaves work for a second
    // pass.
    if (discover::clean_name(offer->name) != offer->name) std::abort();
  } else if (const auto* p = std::get_if<discover::Presence>(&kind)) {
    if (!discover::is_hex(p->t)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader r{std::string_view(reinterpret_cast<const char*>(data), size)};
  mdns::Resolved resolved;
  resolved.full_name = r.text();
  resolved.port = static_cast<std::uint16_t>(r.byte() | (r.byte() << 8));
  for (int n = r.byte() % 8; n > 0; --n) {
    mdns::IpAddress ip;
    if (r.byte() & 1) {
      ip.family = mdns::IpAddress::Family::V6;
      for (auto& b : ip.bytes) b = r.byte();
    } else {
      for (int i = 0; i < 4; ++i) ip.bytes[i] = r.byte();
    }
    resolved.addresses.push_back(ip);
  }
  // Ends because text() takes at least one byte whenever any are left.
  while (!r.in.empty()) {
    std::string key = r.text();
    if (r.byte() & 1) {
      resolved.txt.emplace_back(std::move(key), std::nullopt);
    } else {
      resolved.txt.emplace_back(std::move(key), r.text());
    }
  }
  if (auto b = discover::report(mdns::Event{resolved})) {
    if (const auto* f = std::get_if<discover::Found>(&*b)) check(*f);
  }
  // The full name is raw here, so this also covers the repair of ill-formed UTF-8, and it runs
  // even when report ignored the record.
  std::string cleaned = discover::clean_name(resolved.full_name);
  if (cleaned.size() > 63 || !kestrin::base::is_valid_utf8(cleaned) || has_control(cleaned)) {
    std::abort();
  }
  return 0;
}
