#include "capped_worker/diagnostics.h"

#include <gtest/gtest.h>

#include <string>

namespace capped_worker::diagnostics {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Diagnostics, RecognisesOnlyTheExactMemoryFailureLine) {
  struct Case {
    std::string stream;
    bool flagged;
  };
  const Case cases[] = {
      {"memory allocation of 123 bytes failed\n", true},
      {"memory allocation of 123 bytes failed\r\n", true},
      {"noise\nmore noise\nmemory allocation of 9 bytes failed\n", true},
      {"memory allocation of  bytes failed\n", false},
      {"memory allocation of 12x bytes failed\n", false},
      {"error: memory allocation of 123 bytes failed\n", false},
      {"memory allocation of 123 bytes failed!\n", false},
      {"memory allocation of 123 bytes failed\r\r\n", false},
      // No line feed yet: the line is not complete.
      {"memory allocation of 123 bytes failed", false},
      // A line longer than 256 bytes is ignored, even when it ends like the line.
      {std::string(300, ' ') + "memory allocation of 123 bytes failed\n", false},
      {"memory allocation of " + std::string(230, '7') + " bytes failed\n", false},
      // After an overlong line, the next line counts again.
      {std::string(300, 'z') + "\nmemory allocation of 1 bytes failed\n", true},
  };
  for (const auto& c : cases) {
    LineScanner s;
    EXPECT_EQ(s.feed(bytes(c.stream)), c.flagged) << c.stream.substr(0, 60);
  }
}

TEST(Diagnostics, LinesContinueAcrossReads) {
  LineScanner s;
  EXPECT_FALSE(s.feed(bytes("memory alloc")));
  EXPECT_FALSE(s.feed(bytes("ation of 42 bytes ")));
  EXPECT_TRUE(s.feed(bytes("failed\nafter")));
  EXPECT_FALSE(s.feed(bytes("\n")));
}

TEST(Diagnostics, ALineOfExactly256BytesIsRead) {
  std::string head = "memory allocation of ";
  std::string tail = " bytes failed";
  std::string line = head + std::string(256 - head.size() - tail.size(), '5') + tail;
  ASSERT_EQ(line.size(), 256u);
  LineScanner s;
  EXPECT_TRUE(s.feed(bytes(line + "\n")));
  LineScanner t;
  EXPECT_FALSE(t.feed(bytes(head + "5" + line.substr(head.size()) + "\n")));
}

TEST(Diagnostics, TheLastLineIsShownClean) {
  const std::string cut_at = std::string(LastLine::kMaxKept - 1, 'x');
  struct Case {
    std::string stream;
    std::string shown;
  };
  const Case cases[] = {
      {"", ""},
      {"one\ntwo\n", "two"},
      {"one\ntwo", "two"},
      {"one\r\n", "one"},
      {"  padded\t \n", "padded"},
      {"kept\n\n \t\r\n", "kept"},
      {"kept\n   ", "kept"},
      // Control characters and ill-formed UTF-8 are not passed on; a tab is
      // a space.
      {"\x1b[31mred\x1b[0m\n", "\uFFFD[31mred\uFFFD[0m"},
      {std::string("a\tb\x07") + "c\xC2\x85" + "d\n", std::string("a b\uFFFD") + "c\uFFFD" + "d"},
      {"caf\xC3\xA9 \xFF\n", "caf\xC3\xA9 \uFFFD"},
      // A long line is cut, never within a character.
      {cut_at + "\xC3\xA9tail\n", cut_at + "..."},
      {std::string(LastLine::kMaxKept, 'y') + "z\n", std::string(LastLine::kMaxKept, 'y') + "..."},
      {std::string(LastLine::kMaxKept, 'y') + "\n", std::string(LastLine::kMaxKept, 'y')},
  };
  for (const auto& c : cases) {
    LastLine l;
    l.feed(bytes(c.stream));
    EXPECT_EQ(l.text(), c.shown) << c.stream.substr(0, 60);
  }
}

// Whatever a child writes, what is kept stays within the bound: one line of
// megabytes, and many lines fed in pieces.
TEST(Diagnostics, TheLastLineContinuesAcrossReads) {
  LastLine l;
  const std::string huge(4 << 20, 'h');
  l.feed(bytes(huge));
  EXPECT_EQ(l.text().size(), LastLine::kMaxKept + 3);
  l.feed(bytes("\n"));
  for (int i = 0; i < 1000; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    l.feed(bytes(std::string_view(line).substr(0, 3)));
    l.feed(bytes(std::string_view(line).substr(3)));
  }
  EXPECT_EQ(l.text(), "line 999");
}

}  // namespace
}  // namespace capped_worker::diagnostics
