/*
 * Runs the UTF-8 functions over two tables. The first pairs input bytes with the expected verdict
 * and repaired text; the second pairs code points with their bytes. Encoder output also goes back
 * through the validator, so the two halves must agree.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kestrin::base {
namespace {

TEST(Utf8, ChecksAndRepairsIllFormedSequences) {
  struct Case {
    std::string_view in;
    bool valid;
    std::string_view lossy;
  };
  // ED takes a second byte up to 9F only, so in ED A0 80 each byte fails alone and gives three
  // replacements. The literal after \xff is split because a hex escape would swallow the b.
  const Case cases[] = {
      {"", true, ""},
      {"plain/path", true, "plain/path"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\xa6", true,
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\xa6"},
      {"a\xff"
       "b",
       false,
       "a\xef\xbf\xbd"
       "b"},
      // Overlong form of '/', surrogate half, above U+10FFFF.
      {"\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf4\x90\x80\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      // A cut-off sequence is one replacement, and what follows is kept.
      {"x\xe2\x82", false, "x\xef\xbf\xbd"},
      {"\xe2\x82"
       "y",
       false,
       "\xef\xbf\xbd"
       "y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(lossy_utf8(c.in), c.lossy) << c.in;
  }
}

TEST(Utf8, EncodesEachCodePointAtTheEdgesOfItsLength) {
  struct Case {
    char32_t cp;
    std::string_view bytes;
  };
  // NUL needs an explicit length, since a plain literal would end up empty. D7FF and E000 border
  // the surrogate gap.
  const Case cases[] = {
      {U'\0', std::string_view("\0", 1)},
      {U'A', "A"},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0xE9, "\xc3\xa9"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0x20AC, "\xe2\x82\xac"},
      {0xD7FF, "\xed\x9f\xbf"},
      {0xE000, "\xee\x80\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x1F426, "\xf0\x9f\x90\xa6"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& c : cases) {
    // The leading x shows that encoding appends and does not overwrite.
    std::string out = "x";
    append_utf8(out, c.cp);
    EXPECT_EQ(out, "x" + std::string(c.bytes)) << std::hex << static_cast<std::uint32_t>(c.cp);
    EXPECT_TRUE(is_valid_utf8(out)) << std::hex << static_cast<std::uint32_t>(c.cp);
  }
}

}  // namespace
}  // namespace kestrin::base
