/*
 * Checks the parts of the mDNS code that need no network: which TXT properties are accepted, how
 * the event queue behaves when it is full or closed, and how addresses are read and written. The
 * tests share no state.
 */
#include "platform/mdns.h"

#include <gtest/gtest.h>

namespace kestrin::platform::mdns {
namespace {

TEST(Mdns, TxtPropertiesTheResponderTakes) {
  struct Case {
    const char* what;
    Txt txt;
    bool ok;
  };
  // The limit counts key, equals sign and value together: 1 + 1 + 253 is 255 and passes, one more
  // byte fails.
  const Case cases[] = {
      {"plain", {{"app", "ks"}, {"v", "5"}}, true},
      {"empty value", {{"k", ""}}, true},
      {"255 bytes in all", {{"k", std::string(253, 'x')}}, true},
      {"256 bytes in all", {{"k", std::string(254, 'x')}}, false},
      {"empty key", {{"", "x"}}, false},
      {"= in the key", {{"a=b", "x"}}, false},
      {"control character in the key", {{"a\nb", "x"}}, false},
      {"non-ASCII key", {{"cl\xc3\xa9", "x"}}, false},
      {"= in the value", {{"a", "b=c"}}, true},
  };
  for (const auto& c : cases) {
    auto r = check_txt(c.txt);
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    if (!r) {
      EXPECT_EQ(r.error().kind, base::IoKind::Other) << c.what;
    }
  }
}

TEST(Mdns, EventChannelKeepsOrderAndBound) {
  EventChannel ch;
  // Pushes ten more than fit. The loop below expects s0 onwards without a gap, so a full queue
  // drops the newest events and keeps the oldest.
  for (std::size_t i = 0; i < EventChannel::kMaxQueued + 10; ++i) {
    ch.push(Removed{"s" + std::to_string(i)});
  }
  ch.close();
  ch.push(Removed{"after close"});
  std::size_t n = 0;
  // Closing does not discard what is queued: pop() hands out the rest first and then gives
  // nothing.
  while (auto e = ch.pop()) {
    ASSERT_EQ(std::get<Removed>(*e).full_name, "s" + std::to_string(n));
    ++n;
  }
  EXPECT_EQ(n, EventChannel::kMaxQueued);
  EXPECT_FALSE(ch.pop());
}

TEST(Mdns, AddressTexts) {
  for (const char* text : {"10.0.0.1", "192.168.77.254", "::1", "fe80::1"}) {
    auto a = IpAddress::parse(text);
    ASSERT_TRUE(a) << text;
    EXPECT_EQ(a->to_string(), text);
  }
  EXPECT_EQ(IpAddress::parse("10.0.0.1"), IpAddress::v4(10, 0, 0, 1));
  EXPECT_FALSE(IpAddress::parse("10.0.0.256"));
  EXPECT_FALSE(IpAddress::parse("10.0.0.1:80"));
  EXPECT_FALSE(IpAddress::parse(""));
}

}  // namespace
}  // namespace kestrin::platform::mdns
