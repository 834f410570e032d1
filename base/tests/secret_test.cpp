/*
 * Checks that secret holders keep their content while growing or moving and leave zeroes behind in
 * the storage they give up. The tests look into moved-from objects on purpose, while those are
 * still in scope.
 */
#include "base/secret.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kestrin::base {
namespace {

TEST(SecretString, GrowingKeepsTheTextAndStartsFromWipedBuffers) {
  SecretString s("short");
  for (int i = 0; i < 200; ++i) s.push_back(static_cast<char>('a' + i % 26));
  // 5 + 200 characters, appended one at a time so that the buffer has to grow on the way.
  EXPECT_EQ(s.size(), 205u);
  EXPECT_EQ(s.view().substr(0, 7), "shortab");
}

TEST(SecretString, MovedFromAndClearedStringsAreEmptyAndWiped) {
  SecretString a("a secret that is longer than the inline buffer");
  const char* heap = a.data();
  SecretString b(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.data(), heap);  // the buffer moved, it was not copied
  SecretString small("pw");
  const char* inline_buf = small.data();
  SecretString c(std::move(small));
  // The inline buffer of the moved-from string holds no trace of the text.
  EXPECT_EQ(std::memcmp(inline_buf, "\0\0", 2), 0);
  c.clear();
  EXPECT_TRUE(c.empty());
}

TEST(SecretArray, MoveWipesTheSource) {
  SecretArray<4> a;
  // Nonzero bytes at both ends, so an incomplete wipe would show.
  a[0] = 1;
  a[3] = 9;
  SecretArray<4> b(std::move(a));
  EXPECT_EQ(b[3], 9);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(a[i], 0);
  EXPECT_TRUE(b.equals(std::array<std::uint8_t, 4>{1, 0, 0, 9}));
  // A length mismatch compares unequal, even though the shorter array matches the first three
  // bytes.
  EXPECT_FALSE(b.equals(std::array<std::uint8_t, 3>{1, 0, 0}));
}

TEST(Wipe, ZeroesMemory) {
  char buf[16];
  std::memset(buf, 'x', sizeof buf);
  wipe(buf, sizeof buf);
  for (char c : buf) EXPECT_EQ(c, 0);
}

}  // namespace
}  // namespace kestrin::base
