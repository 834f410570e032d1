#include "base/bytes.h"

#include <gtest/gtest.h>

namespace kestrin::base {
namespace {

TEST(Hex, RoundTripAndRefusals) {
  Bytes b = {0x00, 0x7f, 0x80, 0xff};
  EXPECT_EQ(to_hex(b), "007f80ff");
  EXPECT_EQ(from_hex("007F80ff"), b);
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("zz"));
  EXPECT_EQ(from_hex(""), Bytes{});
  EXPECT_TRUE(is_lower_hex("0123456789abcdef"));
  EXPECT_FALSE(is_lower_hex("ABC"));
}

TEST(LittleEndian, StoreLoadAndReaderBounds) {
  Bytes out;
  append_le16(out, 0x0102);
  append_le32(out, 0x03040506);
  append_le64(out, 0x0708090a0b0c0d0eULL);
  EXPECT_EQ(to_hex(out),
            "020106050403"
            "0e0d0c0b0a090807");
  Reader r(out);
  std::uint16_t a;
  std::uint32_t b;
  std::uint64_t c;
  ASSERT_TRUE(r.u16(a) && r.u32(b) && r.u64(c));
  EXPECT_EQ(a, 0x0102);
  EXPECT_EQ(b, 0x03040506u);
  EXPECT_EQ(c, 0x0708090a0b0c0d0eULL);
  std::uint8_t d;
  EXPECT_FALSE(r.u8(d));
}

}  // namespace
}  // namespace kestrin::base
