// Fresh vault ids: 128 bits mixed by SipHash-1-3 from the vault folder, the
// time and the process id under per-thread random keys.

#include <array>
#include <bit>

#include "base/bytes.h"
#include "base/random.h"

namespace kestrin_cli {

namespace {

// The four words of SipHash state. round() is one SipRound; its rotation amounts and step order
// are fixed by the algorithm, so changing either changes every hash.
struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

// Each thread draws its key pair once; every hasher takes the current pair
// and moves k0 on by one, so that two hashers never share keys.
std::pair<std::uint64_t, std::uint64_t> next_keys() {
  // Being thread_local, the pair needs no lock; the seed is drawn on a thread's first call.
  thread_local std::array<std::uint64_t, 2> keys = [] {
    std::array<std::uint8_t, 16> seed{};
    kestrin::base::random_bytes(seed);
    return std::array<std::uint64_t, 2>{kestrin::base::load_le64(seed.data()),
                                        kestrin::base::load_le64(seed.data() + 8)};
  }();
  auto pair = std::pair(keys[0], keys[1]);
  keys[0] += 1;
  return pair;
}

}  // namespace

std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                      std::span<const std::uint8_t> data) {
  SipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
             k1 ^ 0x7465646279746573ull};
  auto compress = [&](std::uint64_t m) {
    s.v3 ^= m;
    for (int i = 0; i < c_rounds; ++i) s.round();
    s.v0 ^= m;
  };
  // Full 8-byte words are compressed first: 21 bytes give whole = 16 and leave 5 for the last
  // word.
  const std::size_t whole = data.size() - data.size() % 8;
  for (std::size_t i = 0; i < whole; i += 8) compress(kestrin::base::load_le64(data.data() + i));
  // The top byte carries the length modulo 256. At most 7 tail bytes follow, so they never reach
  // it: for 11 bytes it holds 0x0b and the tail fills bits 0 to 23. Empty input still compresses
  // one zero word.
  std::uint64_t last = static_cast<std::uint64_t>(data.size()) << 56;
  for (std::size_t i = whole; i < data.size(); ++i) {
    last |= static_cast<std::uint64_t>(data[i]) << (8 * (i - whole));
  }
  compress(last);
  // Marks the switch from compression to the final rounds.
  s.v2 ^= 0xff;
  for (int i = 0; i < d_rounds; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string generate_vault_id(std::string_view canonical_path, std::int64_t seconds,
                              std::uint32_t process_id) {
  namespace base = kestrin::base;
  base::Bytes first;
  base::append_le64(first, static_cast<std::uint64_t>(seconds));
  base::append_le32(first, process_id);
  base::append(first, canonical_path);
  auto [a0, a1] = next_keys();
  const std::uint64_t a = siphash(1, 3, a0, a1, first);

  base::Bytes second;
  // Feeding the first hash into the second makes the id's second half depend on the path and
  // process id too.
  base::append_le64(second, a);
  base::append_le64(second, static_cast<std::uint64_t>(seconds) + 1);
  auto [b0, b1] = next_keys();
  const std::uint64_t b = siphash(1, 3, b0, b1, second);

  std::array<std::uint8_t, 16> id{};
  base::store_le64(id.data(), a);
  base::store_le64(id.data() + 8, b);
  // The two masks overwrite six hash bits, leaving 122; a byte 0xb7 here becomes 0x47.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);  // version 4
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);  // variant 10

  const std::string hex = base::to_hex(id);
  // Sixteen bytes give 32 hex digits, cut 8-4-4-4-12 in the usual UUID form.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace kestrin_cli
