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

}  // namespace
}  // namespace capped_worker::diagnostics
