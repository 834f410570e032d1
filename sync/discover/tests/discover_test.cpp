/*
 * Checks the discovery code without a network: tables of inputs go through the address filter, the
 * record classifier, the property filter, the name cleaner and the tag functions, and each row
 * carries the result it must give. Responder events are built by hand and passed to report
 * directly, so no browse thread runs. Length and range limits are tested with values on both
 * sides. Only the last test calls Mdns::start, and it points the system bus at a path that does
 * not exist so that the start has to fail.
 */
#include "sync/discover/discover.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

namespace kestrin_sync::discover {
namespace {

namespace mdns = kestrin::platform::mdns;

// EXPECT is used because ASSERT needs a function that returns void; after a failure the default
// address lets the caller go on.
IpAddress ip(std::string_view text) {
  auto a = IpAddress::parse(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(IpAddress{});
}

// Flattens the variant into one text, so a table row can name its expected result as a string and
// a mismatch prints readably.
std::string describe(const SeenKind& k) {
  if (const auto* p = std::get_if<Presence>(&k)) return "presence t=" + p->t;
  if (const auto* o = std::get_if<PairOffer>(&k)) {
    return "pair n=" + o->n + " name=" + o->name + (o->server ? " server" : "");
  }
  return "nothing";
}

TEST(Discover, PrivateAddresses) {
  struct Case {
    std::string_view ip;
    bool is_private;
  };
  // Neighbours of the ranges show where the masks switch. For 100.64/10 the second byte is masked
  // with 0xc0: 63 gives 0, 64 and 127 give 64, and 128 gives 128, so only the middle two pass.
  const Case cases[] = {
      {"10.0.0.1", true},
      {"9.255.255.255", false},
      {"11.0.0.0", false},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"172.15.255.255", false},
      {"172.16.0.0", true},
      {"172.31.255.255", true},
      {"172.32.0.0", false},
      {"192.168.0.1", true},
      {"192.169.0.1", false},
      {"192.167.255.255", false},
      {"169.254.1.1", true},
      {"169.253.1.1", false},
      {"100.63.255.255", false},
      {"100.64.0.0", true},
      {"100.127.255.255", true},
      {"100.128.0.0", false},
      {"8.8.8.8", false},
      {"0.0.0.0", false},
      {"::1", true},
      {"::", false},
      {"fe80::1", false},
      {"fd00::1", false},
      {"::ffff:10.0.0.1", false},
      {"2001:db8::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_private(ip(c.ip)), c.is_private) << c.ip;
}

// The pairs go straight into Seen without from_properties, so this covers kind alone: keys are
// already lower-case and values arrive as written, control characters included.
TEST(Discover, SeenKindTable) {
  const std::string t = "0123456789abcdef";
  // Differs from t so that a result read from the wrong property shows.
  const std::string n = "fedcba9876543210";
  struct Case {
    const char* what;
    Txt txt;
    std::string expected;
  };
  // The v rows follow parse_u32: one plus sign and leading zeros are accepted, as 0005 is 5, while
  // 4294967296 is one past the 32-bit range. The mode rows show that only the exact text pair
  // leaves the presence path, and that a pairing offer without n is not rescued by a t.
  const Case cases[] = {
      {"presence", {{"app", "ks"}, {"v", "5"}, {"t", t}}, "presence t=" + t},
      {"upper-case hex tag kept as sent",
       {{"app", "ks"}, {"v", "5"}, {"t", "0123456789ABCDEF"}},
       "presence t=0123456789ABCDEF"},
      {"later version", {{"app", "ks"}, {"v", "4294967295"}, {"t", t}}, "presence t=" + t},
      {"app value in capitals", {{"app", "KS"}, {"v", "5"}, {"t", t}}, "nothing"},
      {"no app", {{"v", "5"}, {"t", t}}, "nothing"},
      {"no v", {{"app", "ks"}, {"t", t}}, "nothing"},
      {"v 4", {{"app", "ks"}, {"v", "4"}, {"t", t}}, "nothing"},
      {"v +5", {{"app", "ks"}, {"v", "+5"}, {"t", t}}, "presence t=" + t},
      {"v 0005", {{"app", "ks"}, {"v", "0005"}, {"t", t}}, "presence t=" + t},
      {"v -5", {{"app", "ks"}, {"v", "-5"}, {"t", t}}, "nothing"},
      {"v 5x", {{"app", "ks"}, {"v", "5x"}, {"t", t}}, "nothing"},
      {"v empty", {{"app", "ks"}, {"v", ""}, {"t", t}}, "nothing"},
      {"v plus alone", {{"app", "ks"}, {"v", "+"}, {"t", t}}, "nothing"},
      {"v two plus", {{"app", "ks"}, {"v", "++5"}, {"t", t}}, "nothing"},
      {"v blank", {{"app", "ks"}, {"v", " 5"}, {"t", t}}, "nothing"},
      {"v overflow", {{"app", "ks"}, {"v", "4294967296"}, {"t", t}}, "nothing"},
      {"t 15 digits", {{"app", "ks"}, {"v", "5"}, {"t", t.substr(1)}}, "nothing"},
      {"t not hex", {{"app", "ks"}, {"v", "5"}, {"t", "0123456789abcdeg"}}, "nothing"},
      {"no t", {{"app", "ks"}, {"v", "5"}}, "nothing"},
      {"pairing offer",
       {{"app", "ks"}, {"v", "5"}, {"mode", "pair"}, {"name", "Anna's laptop"}, {"n", n}},
       "pair n=" + n + " name=Anna's laptop"},
      {"pairing offer of a server",
       {{"app", "ks"}, {"v", "5"}, {"mode", "pair"}, {"name", "nas"}, {"n", n}, {"k", "server"}},
       "pair n=" + n + " name=nas server"},
      {"server flag is exact",
       {{"app", "ks"}, {"v", "5"}, {"mode", "pair"}, {"name", "nas"}, {"n", n}, {"k", "Server"}},
       "pair n=" + n + " name=nas"},
      {"pairing offer without name",
       {{"app", "ks"}, {"v", "5"}, {"mode", "pair"}, {"n", n}},
       "pair n=" + n + " name="},
      {"pairing name cleaned",
       {{"app", "ks"}, {"v", "5"}, {"mode", "pair"}, {"name", "  Bob\x01's Mac\t "}, {"n", n}},
       "pair n=" + n + " name=Bob's Mac"},
      {"n 15 digits", {{"app", "ks"}, {"v", "5"}, {"mode", "pair"}, {"n", n.substr(1)}}, "nothing"},
      {"n 17 digits", {{"app", "ks"}, {"v", "5"}, {"mode", "pair"}, {"n", n + "0"}}, "nothing"},
      {"n not hex",
       {{"app", "ks"}, {"v", "5"}, {"mode", "pair"}, {"n", "fedcba987654321x"}},
       "nothing"},
      {"pairing offer without n",
       {{"app", "ks"}, {"v", "5"}, {"mode", "pair"}, {"t", t}},
       "nothing"},
      {"PAIR in capitals is judged by t",
       {{"app", "ks"}, {"v", "5"}, {"mode", "PAIR"}, {"n", n}, {"t", t}},
       "presence t=" + t},
      {"PAIR in capitals without t",
       {{"app", "ks"}, {"v", "5"}, {"mode", "PAIR"}, {"n", n}},
       "nothing"},
      {"pairing offer with v 4",
       {{"app", "ks"}, {"v", "4"}, {"mode", "pair"}, {"n", n}},
       "nothing"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(Seen{c.txt}.kind()), c.expected) << c.what;
  }
}

// Ties the two directions together: what presence_txt and pair_txt_kind write must survive the
// browse filter and be classified again. A key or version text changed on one side only would fail
// here.
TEST(Discover, OwnRecordsAreRecognisedAfterTheBrowse) {
  auto as_raw = [](const Txt& txt) {
    std::vector<mdns::RawProperty> raw;
    for (const auto& [k, v] : txt) raw.emplace_back(k, v);
    return raw;
  };
  const std::string t = "00ff00ff00ff00ff";
  const std::string n = "a1b2c3d4e5f60718";
  EXPECT_EQ(describe(Seen::from_properties(as_raw(presence_txt(t))).kind()), "presence t=" + t);
  // The DEL is dropped first and the blanks around it are trimmed afterwards, which leaves Desk.
  EXPECT_EQ(describe(Seen::from_properties(as_raw(pair_txt_kind(" Desk\x7f ", n, false))).kind()),
            "pair n=" + n + " name=Desk");
  EXPECT_EQ(describe(Seen::from_properties(as_raw(pair_txt_kind("nas", n, true))).kind()),
            "pair n=" + n + " name=nas server");

  EXPECT_EQ(presence_txt(t), (Txt{{"app", "ks"}, {"v", "5"}, {"t", t}}));
  EXPECT_EQ(pair_txt_kind("nas", n, true), (Txt{{"app", "ks"},
                                                {"v", "5"},
                                                {"mode", "pair"},
                                                {"name", "nas"},
                                                {"n", n},
                                                {"k", "server"}}));
  EXPECT_EQ(pair_txt_kind("nas", n, false).back(), (std::pair<std::string, std::string>{"n", n}));
}

TEST(Discover, PropertiesTheBrowseKeeps) {
  using Raw = std::vector<mdns::RawProperty>;
  const std::string key16(16, 'k'), key17(17, 'k');
  const std::string value255(255, 'x'), value256(256, 'x');
  struct Case {
    const char* what;
    Raw raw;
    Txt kept;
  };
  // In the first row the keys are lower-cased before they are compared, so app repeats APP. In the
  // control character row the two-byte U+0085 is removed while U+00A0 stays, since bounded drops
  // control characters and does not touch white space.
  std::vector<Case> cases = {
      {"keys lower-cased, first of a repeated key wins",
       {{"APP", "ks"}, {"app", "other"}, {"V", "5"}, {"Mode", "PAIR"}},
       {{"app", "ks"}, {"v", "5"}, {"mode", "PAIR"}}},
      {"key length bound", {{key17, "a"}, {key16, "b"}}, {{key16, "b"}}},
      {"value length bound", {{"a", value256}, {"b", value255}}, {{"b", value255}}},
      {"missing and ill-formed values read as empty",
       {{"a", std::nullopt}, {"b", std::string("\xff\xfe")}, {"c", "ok"}},
       {{"a", ""}, {"b", ""}, {"c", "ok"}}},
      {"control characters leave values",
       {{"name", std::string("a\x01"
                             "b\x7f"
                             "c\xc2\x85"
                             "d\xc2\xa0"
                             "e\n")}},
       {{"name",
         "abcd\xc2\xa0"
         "e"}}},
  };
  // Only the first 32 properties are looked at, even when most are dropped.
  Case first32{"first 32 properties", {}, {}};
  // These keys are 18 or 19 bytes long, so all 31 are dropped for size but still use up places.
  for (int i = 0; i < 31; ++i) first32.raw.emplace_back(key17 + std::to_string(i), "x");
  // Takes place 32, the last one looked at; its key has 13 bytes and fits.
  first32.raw.emplace_back("thirty-second", "kept");
  first32.raw.emplace_back("thirty-third", "dropped");
  first32.kept = {{"thirty-second", "kept"}};
  cases.push_back(first32);
  // At most 16 are kept.
  Case sixteen{"16 kept", {}, {}};
  // All 20 would fit by size, so only the count removes k16 to k19.
  for (int i = 0; i < 20; ++i) sixteen.raw.emplace_back("k" + std::to_string(i), "v");
  for (int i = 0; i < 16; ++i) sixteen.kept.emplace_back("k" + std::to_string(i), "v");
  cases.push_back(sixteen);

  for (const auto& c : cases) EXPECT_EQ(Seen::from_properties(c.raw).pairs, c.kept) << c.what;

  Seen seen{{{"a", "1"}, {"b", "2"}}};
  EXPECT_EQ(seen.get("b"), "2");
  EXPECT_EQ(seen.get("B"), std::nullopt);
}

TEST(Discover, BrowseReports) {
  const std::string name = "ks-0123456789ab._pelon._tcp.local.";
  const std::vector<mdns::RawProperty> txt = {{"app", "ks"}, {"v", "5"}, {"t", "0123456789abcdef"}};
  // An empty full stands for the usual name, which is why the empty-name case below builds its
  // Resolved directly.
  auto resolved = [&](std::vector<std::string_view> addrs, std::uint16_t port = 4711,
                      std::string full = "") {
    mdns::Resolved r{full.empty() ? name : full, port, {}, txt};
    for (auto a : addrs) r.addresses.push_back(ip(a));
    return mdns::Event{r};
  };
  // Gives an empty list for no report and for Lost, so a wrong outcome shows as a list mismatch
  // instead of an exception from std::get.
  auto addrs_of = [](const std::optional<Browse>& b) {
    std::vector<std::string> out;
    if (!b || !std::holds_alternative<Found>(*b)) return out;
    for (const auto& sa : std::get<Found>(*b).addrs) {
      EXPECT_EQ(sa.port, 4711);
      out.push_back(sa.ip.to_string());
    }
    return out;
  };
  using V = std::vector<std::string>;

  // Five private addresses give the first four.
  EXPECT_EQ(
      addrs_of(report(resolved({"10.0.0.1", "10.0.0.2", "192.168.1.3", "172.16.0.4", "10.0.0.5"}))),
      (V{"10.0.0.1", "10.0.0.2", "192.168.1.3", "172.16.0.4"}));
  // Public ones are skipped, repeats too, and the bound counts what is kept.
  EXPECT_EQ(addrs_of(report(resolved({"8.8.8.8", "10.0.0.1", "10.0.0.1", "fe80::1", "::1",
                                      "100.64.0.1", "1.1.1.1", "169.254.0.9", "10.0.0.7"}))),
            (V{"10.0.0.1", "::1", "100.64.0.1", "169.254.0.9"}));
  // Only public addresses, port 0 or a bad name: no report.
  EXPECT_FALSE(report(resolved({"8.8.8.8", "2001:db8::1"})));
  EXPECT_FALSE(report(resolved({})));
  EXPECT_FALSE(report(resolved({"10.0.0.1"}, 0)));
  EXPECT_FALSE(report(mdns::Event{mdns::Resolved{"", 4711, {ip("10.0.0.1")}, txt}}));
  // The name bound is inclusive: 256 bytes are refused and 255 pass.
  EXPECT_FALSE(report(resolved({"10.0.0.1"}, 4711, std::string(256, 'a'))));
  EXPECT_TRUE(report(resolved({"10.0.0.1"}, 4711, std::string(255, 'a'))));

  // The name loses its control characters; the properties are kept.
  auto found = report(resolved({"10.0.0.1"}, 4711, "ks-\x1b[2Jx._pelon._tcp.local."));
  ASSERT_TRUE(found && std::holds_alternative<Found>(*found));
  // Only the escape byte is a control character; the [2J after it is plain text and stays.
  EXPECT_EQ(std::get<Found>(*found).name, "ks-[2Jx._pelon._tcp.local.");
  EXPECT_EQ(describe(std::get<Found>(*found).seen.kind()), "presence t=0123456789abcdef");

  // A removed record keeps its name as received, up to 255 bytes.
  auto lost = report(mdns::Event{mdns::Removed{"ks-\x1b." + name}});
  ASSERT_TRUE(lost && std::holds_alternative<Lost>(*lost));
  // Unlike Found, Lost does no cleaning, so the escape byte is still there.
  EXPECT_EQ(std::get<Lost>(*lost).name, "ks-\x1b." + name);
  EXPECT_FALSE(report(mdns::Event{mdns::Removed{std::string(256, 'a')}}));
}

TEST(Discover, CleanName) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string a62(62, 'a');
  // Several rows depend on the order of the steps: drop control characters, cut at 63 bytes, then
  // trim. Sixty z and three blanks make exactly 63 bytes, so the cut removes tail and the trim
  // then removes the blanks.
  const Case cases[] = {
      {std::string(70, 'x'), std::string(63, 'x')},
      {"   \t\n ", ""},
      {"", ""},
      {"  Anna's laptop  ", "Anna's laptop"},
      {"A\x01"
       "B\x7f"
       "C\xc2\x85"
       "D\x1b",
       "ABCD"},
      // Unicode white space is trimmed as well, inner blanks stay.
      {"\xc2\xa0"
       "Desk  top\xe3\x80\x80",
       "Desk  top"},
      // A character that would pass 63 bytes ends the name, even when a
      // later one would fit.
      {a62 + "\xc3\xa9"
             "b",
       a62},
      {a62 + "b\xc3\xa9", a62 + "b"},
      // Control characters take no room.
      {std::string(10, '\x01') + std::string(63, 'y'), std::string(63, 'y')},
      // Trimming happens after the cut.
      {std::string(60, 'z') + "   tail", std::string(60, 'z')},
      // Ill-formed bytes become replacement characters.
      {"ab\xff", "ab\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_name(c.in), c.out) << c.in;
}

TEST(Discover, IsHex) {
  EXPECT_TRUE(is_hex("0123456789abcdef"));
  // Digits of both cases pass here, although tag writes lower-case and tag_matches compares
  // exactly.
  EXPECT_TRUE(is_hex("ABCDEF0123456789"));
  EXPECT_FALSE(is_hex("0123456789abcde"));
  EXPECT_FALSE(is_hex("0123456789abcdef0"));
  EXPECT_FALSE(is_hex("0123456789abcdeg"));
  EXPECT_FALSE(is_hex(" 123456789abcdef"));
  EXPECT_FALSE(is_hex(""));
}

TEST(Discover, PresenceTags) {
  PresenceKey key{};
  // A fixed key with 32 different bytes, so that the expected tags below stay valid and a changed
  // byte order would show.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  // Checked against b3sum --keyed over "ks-presence" and the window number
  // as 8 bytes little-endian: every device must compute the same tag.
  EXPECT_EQ(tag(key, 2941234), "e2c76d1e6b23bcc7");
  EXPECT_EQ(tag(key, 0), "c2857b0cdb1aeaa7");

  PresenceKey other = key;
  other[31] ^= 1;
  EXPECT_NE(tag(other, 2941234), tag(key, 2941234));

  // Seventeen seconds into window 2941234. Nine minutes earlier is 523 seconds before its start,
  // in window 2941233, which still passes; twenty minutes earlier is 1183 seconds before it, in
  // window 2941232, which does not.
  const std::uint64_t now = 2941234ull * 600 + 17;
  struct Case {
    const char* what;
    std::string text;
    bool matches;
  };
  std::string upper = tag(key, 2941234);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {"current window", tag(key, now / 600), true},
      {"made 9 minutes ago", tag(key, (now - 9 * 60) / 600), true},
      {"made 20 minutes ago", tag(key, (now - 20 * 60) / 600), false},
      {"next window", tag(key, now / 600 + 1), false},
      {"another key", tag(other, now / 600), false},
      {"upper case", upper, false},
      {"cut short", tag(key, now / 600).substr(0, 15), false},
      {"too long", tag(key, now / 600) + "0", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tag_matches(key, c.text, now), c.matches) << c.what;

  // Window 0 has no window before it.
  EXPECT_TRUE(tag_matches(key, tag(key, 0), 0));
  // 599 / 600 is still window 0, 600 falls in window 1 with 0 before it, and 1200 falls in window
  // 2, whose predecessor is 1.
  EXPECT_TRUE(tag_matches(key, tag(key, 0), 599));
  EXPECT_TRUE(tag_matches(key, tag(key, 0), 600));
  EXPECT_FALSE(tag_matches(key, tag(key, 0), 1200));
}

TEST(Discover, RandomLabels) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto label = random_label();
    ASSERT_TRUE(label) << label.error().text;
    // Three bytes of prefix and 12 digits. ASSERT is needed because substr(3) below would throw on
    // a label shorter than that.
    ASSERT_EQ(label->size(), 15u);
    EXPECT_EQ(label->substr(0, 3), "ks-");
    for (char c : label->substr(3))
      EXPECT_TRUE(std::isdigit(c) || (c >= 'a' && c <= 'f')) << *label;
    seen.insert(*label);
  }
  // Four draws of 48 random bits give six pairs, so a chance repeat has odds of about 6 in 2^48.
  EXPECT_EQ(seen.size(), 4u);
}

TEST(Discover, Views) {
  DiscoveryView empty;
  // Absent optionals have to appear as null and empty lists as [], so a reader finds the same keys
  // in each state.
  EXPECT_EQ(to_json(empty),
            R"({"enabled":false,"window_secs_left":null,"nearby":[],"requests":[],"pairing":null,)"
            R"("error":null})");
  // Filled by position, so the order of members in DiscoveryView matters here: the first list is
  // nearby, the second requests.
  DiscoveryView full{true,
                     120,
                     {{"0a1b2c3d", "Desk \"top\"", "", true}},
                     {{"deadbeef", "nas", "", false}},
                     PairingView{"Desk", "123 456", "waiting", std::nullopt},
                     "LAN discovery is off: avahi-daemon is not running"};
  EXPECT_EQ(to_json(full),
            R"({"enabled":true,"window_secs_left":120,)"
            R"("nearby":[{"id":"0a1b2c3d","name":"Desk \"top\"","os":"","server":true}],)"
            R"("requests":[{"id":"deadbeef","name":"nas","os":"","server":false}],)"
            R"("pairing":{"name":"Desk","check":"123 456","state":"waiting","why":null},)"
            R"("error":"LAN discovery is off: avahi-daemon is not running"})");
  EXPECT_EQ(to_json(std::optional<PairingView>{}), "null");
  EXPECT_EQ(to_json(std::optional<PairingView>{PairingView{"a", "b", "refused", "busy"}}),
            R"({"name":"a","check":"b","state":"refused","why":"busy"})");
}

TEST(Discover, OffWhenNoResponderRuns) {
  // A system bus that is not there: discovery says it is off, in one line.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kestrin-no-system-bus", 1);
  // start returns at the failed responder, before the browse thread is made, so the empty callback
  // is not called.
  auto started = Mdns::start([](Browse) {});
  // Cleared before the assertions, because a failing ASSERT leaves the test at once and later
  // tests would inherit the setting.
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, kestrin::base::IoKind::Other);
  // The prefix comes from Mdns::start and the rest is the responder's own error text.
  EXPECT_EQ(started.error().text, "LAN discovery is off: avahi-daemon is not running");
}

}  // namespace
}  // namespace kestrin_sync::discover
