// Vault ids and the SipHash that mixes them.

#include <gtest/gtest.h>
#include <sodium.h>

#include <set>

#include "base/bytes.h"
#include "cli/lib.h"
#include "testing/text_match.h"

namespace kestrin_cli {
namespace {

TEST(SipHash, TwoFourRoundsMatchLibsodium) {
  // sodium_init answers 0 the first time, 1 when it was already done and -1 on failure, so 1 must
  // pass too.
  ASSERT_GE(sodium_init(), 0);
  std::uint8_t key[crypto_shorthash_siphash24_KEYBYTES];
  for (std::size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<std::uint8_t>(i);
  // The 16 key bytes count up from 0 and are read as two little-endian halves: k0 is
  // 0x0706050403020100 and k1 is 0x0f0e0d0c0b0a0908.
  const std::uint64_t k0 = kestrin::base::load_le64(key);
  const std::uint64_t k1 = kestrin::base::load_le64(key + 8);
  kestrin::base::Bytes message;
  // Every tail length, and more than one whole block.
  for (std::size_t len = 0; len <= 40; ++len) {
    SCOPED_TRACE(len);
    std::uint8_t expected[crypto_shorthash_siphash24_BYTES];
    crypto_shorthash_siphash24(expected, message.data(), message.size(), key);
    EXPECT_EQ(siphash(2, 4, k0, k1, message), kestrin::base::load_le64(expected));
    // Grows the message after the comparison, so the round for len hashes the bytes 0 to len-1 and
    // the first round hashes an empty message.
    message.push_back(static_cast<std::uint8_t>(len));
  }
}

TEST(SipHash, RoundCountsMatter) {
  const kestrin::base::Bytes m = kestrin::base::to_bytes("kestrin");
  EXPECT_NE(siphash(1, 3, 1, 2, m), siphash(2, 4, 1, 2, m));
  EXPECT_NE(siphash(1, 3, 1, 2, m), siphash(1, 3, 2, 2, m));
}

TEST(VaultId, FormVersionVariantAndFreshness) {
  const std::string form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    // The same folder, second and process every time.
    std::string id = generate_vault_id("/home/a/Photos Vault", 1'700'000'000, 4242);
    EXPECT_EQ(id.size(), 36u);
    EXPECT_TRUE(kestrin::testing::matches_whole(id, form)) << id;
    seen.insert(id);
  }
  // A set drops duplicates, so 64 entries mean that no id came twice, although the arguments were
  // the same.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace kestrin_cli
