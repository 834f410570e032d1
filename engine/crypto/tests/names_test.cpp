/*
 * Checks that lookup tokens depend on key, parent and name, and that sealed names open only in the
 * context they were sealed for. The tests build ciphers from a fixed key and vault id, so tokens
 * are repeatable while sealed bytes are not. A token feeds the associated data of a node's name,
 * which ties the two halves together: the name opens only with the token it was sealed under.
 */
#include "engine/crypto/names.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace kestrin::names {
namespace {

using base::Bytes;
using base::ByteView;
using error::Error;

// The two ids differ only in their last character, so the vault case in BindingTable fails to open
// on the smallest change of id.
constexpr std::string_view kVault = "0123abcd-0000-4000-8000-00000000beef";
constexpr std::string_view kOtherVault = "0123abcd-0000-4000-8000-00000000beee";

crypto::Key sevens() {
  crypto::Key k;
  for (std::size_t i = 0; i < 32; ++i) k[i] = 7;
  return k;
}

// The view borrows the characters, so it must not outlive them; the string literals passed here
// last for the whole run.
ByteView b(std::string_view s) { return base::as_bytes(s); }
std::string text(ByteView v) { return std::string(base::as_text(v)); }

// Worked out with an independent HMAC-SHA-256: pins the token layout and the
// lookup label, which every stored index depends on.
TEST(NameTokens, KnownAnswer) {
  NameCipher c(sevens().span(), b(kVault));
  EXPECT_EQ(base::to_hex(c.token(true, 42, b("REPORT.TXT"))),
            "8ff21c7137cfb73c5aa5ce94c78ec517370476c655b2e64afa4a850feb50d86e");
}

TEST(NameTokens, PlaceDecidesTheToken) {
  NameCipher c(sevens().span(), b(kVault));
  auto under_1 = c.token(true, 1, b("A.TXT"));
  EXPECT_EQ(under_1, c.token(true, 1, b("A.TXT")));
  EXPECT_NE(under_1, c.token(true, 2, b("A.TXT")));
  // A name directly in protected folder 1 is not the name under node 1.
  EXPECT_NE(under_1, c.token(false, 1, b("A.TXT")));
  EXPECT_NE(under_1, c.token(true, 1, b("B.TXT")));
  // Another name key gives other tokens.
  crypto::Key other = sevens();
  other[0] = 8;
  EXPECT_NE(under_1, NameCipher(other.span(), b(kVault)).token(true, 1, b("A.TXT")));
}

TEST(SealedNames, RoundTripForEachKind) {
  NameCipher c(sevens().span(), b(kVault));
  auto tok = c.token(true, 9, b("NOTES.MD"));
  auto node = c.seal(NameCipher::aad(b(kVault), "node", tok), b("notes.md"));
  ASSERT_TRUE(node);
  // Sealing adds 40 bytes to the plaintext, and "notes.md" has 8, giving 48.
  EXPECT_EQ(node->size(), 40u + 8u);
  auto name = c.open_name(tok, *node);
  ASSERT_TRUE(name);
  EXPECT_EQ(text(*name), "notes.md");

  auto root = c.seal_root(b("/home/ann/Documents"));
  ASSERT_TRUE(root);
  auto path = c.open_root(*root);
  ASSERT_TRUE(path);
  EXPECT_EQ(text(*path), "/home/ann/Documents");

  // The label's id enters the associated data as eight bytes, lowest first. open_label(3, ...)
  // gets only the number, so these bytes must match what it derives from 3.
  std::uint8_t id3[8] = {3, 0, 0, 0, 0, 0, 0, 0};
  auto label = c.seal(NameCipher::aad(b(kVault), "label", id3), b("Work"));
  ASSERT_TRUE(label);
  auto l = c.open_label(3, *label);
  ASSERT_TRUE(l);
  EXPECT_EQ(text(*l), "Work");

  // Sealing twice draws a new nonce.
  auto again = c.seal_root(b("/home/ann/Documents"));
  ASSERT_TRUE(again);
  EXPECT_NE(*root, *again);
}

TEST(SealedNames, BindingTable) {
  NameCipher c(sevens().span(), b(kVault));
  NameCipher other_vault(sevens().span(), b(kOtherVault));
  crypto::Key k2 = sevens();
  // Only the last key byte changes, so a cipher that ignored the tail of the key would be caught.
  k2[31] = 0;
  NameCipher other_key(k2.span(), b(kVault));

  auto tok = c.token(true, 9, b("NOTES.MD"));
  auto node = *c.seal(NameCipher::aad(b(kVault), "node", tok), b("notes.md"));
  auto root = *c.seal_root(b("/data"));
  std::uint8_t id3[8] = {3, 0, 0, 0, 0, 0, 0, 0};
  auto label = *c.seal(NameCipher::aad(b(kVault), "label", id3), b("Work"));

  // Each attempt is deferred so that it runs inside the loop, under the trace that names its case.
  struct Case {
    const char* name;
    std::function<Result<Bytes>()> attempt;
  };
  std::vector<Case> cases = {
      {"node_under_another_token",
       [&] { return c.open_name(c.token(true, 10, b("NOTES.MD")), node); }},
      {"node_opened_as_root", [&] { return c.open_root(node); }},
      {"root_opened_as_label", [&] { return c.open_label(0, root); }},
      {"label_of_folder_4", [&] { return c.open_label(4, label); }},
      {"root_in_other_vault", [&] { return other_vault.open_root(root); }},
      {"root_under_other_key", [&] { return other_key.open_root(root); }},
      {"flipped_byte",
       [&] {
         // Changes a copy, because the cases share `root` by reference.
         auto f = root;
         f[30] ^= 1;
         return c.open_root(f);
       }},
      {"39_bytes", [&] { return c.open_root(ByteView(root).first(39)); }},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = tc.attempt();
    // The first case that opens ends the whole test, since error() may only be read when there is
    // no value.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::KeyMismatch);
  }
}

// Fixes the lower bound that the 39-byte case falls just below: with no plaintext, only the 40
// bytes of overhead remain.
TEST(SealedNames, EmptyRootIsFortyBytesAndOpensEmpty) {
  NameCipher c(sevens().span(), b(kVault));
  auto root = c.seal_root({});
  ASSERT_TRUE(root);
  EXPECT_EQ(root->size(), 40u);
  auto path = c.open_root(*root);
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->empty());
}

}  // namespace
}  // namespace kestrin::names
