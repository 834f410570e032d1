/*
 * Runs a table of texts through SocketAddr::parse and checks that the refused ones give nothing
 * and that the accepted ones are written in one normal form that parses back to an equal address,
 * then looks at the bytes and port of one IPv4 address.
 */
#include "sync/code/socket_addr.h"

#include <gtest/gtest.h>

namespace kestrin_sync {
namespace {

TEST(SocketAddrText, ReadsAndWritesTheUsualForms) {
  struct Case {
    const char* text;
    const char* written;  // null: refused
  };
  const Case cases[] = {
      {"192.168.1.20:47110", "192.168.1.20:47110"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"10.0.0.1:65535", "10.0.0.1:65535"},
      {"[::1]:47110", "[::1]:47110"},
      {"[fe80:0:0:0:0:0:0:1]:80", "[fe80::1]:80"},
      {"[::ffff:10.1.2.3]:9", "[::ffff:10.1.2.3]:9"},
      {"10.0.0.1:007", "10.0.0.1:7"},
      {"10.0.0.1", nullptr},
      {"10.0.0.1:", nullptr},
      {"10.0.0.1:65536", nullptr},
      {"10.0.0.1:-1", nullptr},
      {"10.0.0.1:+1", nullptr},
      {"10.0.0.1: 1", nullptr},
      {" 10.0.0.1:1", nullptr},
      {"10.0.0:1", nullptr},
      {"10.0.0.256:1", nullptr},
      {"::1:47110", nullptr},
      {"[::1]", nullptr},
      {"[::1]:", nullptr},
      {"[fe80::1%eth0]:1", nullptr},
      {"[10.0.0.1]:1", nullptr},
      {"host.local:1", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto a = SocketAddr::parse(c.text);
    if (c.written == nullptr) {
      EXPECT_FALSE(a) << c.text;
      continue;
    }
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(a->to_string(), c.written) << c.text;
    // Parses the written form, not the input: fe80:0:0:0:0:0:0:1 comes back as fe80::1, and both
    // must be equal as values.
    EXPECT_EQ(SocketAddr::parse(a->to_string()), a) << c.text;
  }
  auto v4 = SocketAddr::parse("192.168.1.20:47110");
  ASSERT_TRUE(v4);
  EXPECT_TRUE(v4->is_v4());
  // The parentheses keep the macro from splitting its arguments at the commas inside the braces.
  EXPECT_EQ(v4->v4_bytes(), (std::array<std::uint8_t, 4>{192, 168, 1, 20}));
  EXPECT_EQ(v4->port, 47110);
}

}  // namespace
}  // namespace kestrin_sync
