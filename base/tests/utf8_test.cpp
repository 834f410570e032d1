#include "base/utf8.h"

#include <gtest/gtest.h>

namespace kestrin::base {
namespace {

TEST(Utf8, ChecksAndRepairsIllFormedSequences) {
  struct Case {
    std::string_view in;
    bool valid;
    std::string_view lossy;
  };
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

}  // namespace
}  // namespace kestrin::base
