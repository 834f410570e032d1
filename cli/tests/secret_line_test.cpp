// Reading a password from the first line of a stream.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "base/file.h"
#include "cli/lib.h"

namespace kestrin_cli {
namespace {

// An anonymous file holding `text`, read from its start.
struct FilledStream {
  explicit FilledStream(const std::string& text)
      : read_end(::memfd_create("secret-line", MFD_CLOEXEC)) {
    EXPECT_TRUE(read_end.valid());
    EXPECT_TRUE(kestrin::base::write_all(read_end.get(), kestrin::base::as_bytes(text)));
    // Writing leaves the file offset at the end, so without this rewind the first read would find
    // nothing.
    EXPECT_EQ(::lseek(read_end.get(), 0, SEEK_SET), 0);
  }
  // Reads on from the offset that read_secret_line left behind, so it returns just the bytes that
  // call did not consume.
  std::string rest() {
    std::string s;
    char buf[256];
    for (ssize_t n; (n = ::read(read_end.get(), buf, sizeof buf)) > 0;) s.append(buf, n);
    return s;
  }
  kestrin::base::UniqueFd read_end;
};

TEST(SecretLine, FirstLineWithoutItsLineEnd) {
  struct Case {
    std::string input;
    std::string password;
    std::string left;
  };
  // Every carriage return directly before the line feed goes, so "pw\r\r\n" gives "pw", while the
  // one inside "in\rside" stays. An empty line and an empty stream both give an empty password,
  // not an error.
  const Case cases[] = {
      {"pass word\r\n", "pass word", ""},
      {"pw\nsecond line\n", "pw", "second line\n"},
      {"pw\r\r\nx", "pw", "x"},
      {"\n", "", ""},
      {"", "", ""},
      {"no line end", "no line end", ""},
      {"in\rside\n", "in\rside", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    FilledStream stream(c.input);
    auto got = read_secret_line(stream.read_end.get());
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->view(), c.password);
    // A reader that buffered past the line feed would fail here: "second line\n" must still be in
    // the stream.
    EXPECT_EQ(stream.rest(), c.left);
  }
}

TEST(SecretLine, EndlessLineIsRefused) {
  // One byte over the limit, with no line feed.
  FilledStream stream(std::string(kMaxSecretLine + 1, 'x'));
  auto got = read_secret_line(stream.read_end.get());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, kestrin::base::IoKind::InvalidInput);
}

TEST(SecretLine, UnreadableStreamIsAnError) {
  auto got = read_secret_line(-1);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().os_code, 0);
}

}  // namespace
}  // namespace kestrin_cli
