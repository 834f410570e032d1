#include "base/bytes.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/pool.h"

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

// Faulting in a buffer's pages (on the pool or not) must leave what it holds alone,
// whether the range starts and ends on a page or not, and whether the buffer
// is written already or still fresh.
TEST(PopulateWide, KeepsContentsAtAnyAlignment) {
  WorkPool pool(3);
  for (const std::size_t size :
       {std::size_t{4096}, std::size_t{9} << 20, (std::size_t{21} << 20) + 123}) {
    Bytes filled;
    reserve_large(filled, size + 64);
    filled.resize(size + 64);
    for (std::size_t i = 0; i < filled.size(); ++i)
      filled[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const Bytes before = filled;
    populate_wide(filled.data() + 5, size, pool);
    EXPECT_EQ(filled, before) << size;
    populate(filled.data() + 3, size);
    EXPECT_EQ(filled, before) << size;

    Bytes fresh;
    reserve_large(fresh, size);
    populate_wide(fresh.data(), fresh.capacity(), pool);
    fresh.resize(size, 0xa5);
    EXPECT_TRUE(std::all_of(fresh.begin(), fresh.end(), [](std::uint8_t b) { return b == 0xa5; }))
        << size;
  }
}

}  // namespace
}  // namespace kestrin::base
