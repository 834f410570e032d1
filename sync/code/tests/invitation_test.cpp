/*
 * Tests invitation codes from the byte form up to the QR image. Most tests build an invitation
 * with make, turn it into text with code_of, read it back with parse and compare the fields with
 * expect_same. encode_raw and byte_form bypass the writer, so that parse also meets byte forms
 * to_code does not produce. The QR tests inspect the SVG text, and one of them runs it through
 * external programs, skipping itself when they are not installed.
 */
#include "sync/code/invitation.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/temp_dir.h"

namespace kestrin_sync::code {
namespace {

using net::SocketAddr;

SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  return SocketAddr::v4({a, b, c, d}, port);
}

Invitation make(std::vector<SocketAddr> addrs, std::array<std::uint8_t, 4> id,
                std::uint8_t secret_fill) {
  Invitation inv;
  inv.addrs = std::move(addrs);
  inv.id = id;
  // The secret counts up from secret_fill, so 1 gives 01 to 0a. Ten different bytes make a shifted
  // or swapped copy show up.
  for (std::size_t i = 0; i < 10; ++i) inv.secret[i] = static_cast<std::uint8_t>(secret_fill + i);
  return inv;
}

// Copies the text while the temporary returned by to_code is still alive; a view kept from it
// would dangle.
std::string code_of(const Invitation& inv) { return std::string(inv.to_code().view()); }

void expect_same(const Invitation& got, const Invitation& want) {
  // Separate checks, so that a failure names the field that differs. The order of the addresses
  // counts too.
  EXPECT_EQ(got.id, want.id);
  EXPECT_EQ(got.secret.array(), want.secret.array());
  EXPECT_EQ(got.addrs, want.addrs);
}

// Codes made by an independent base32 encoder (standard base32 mapped onto
// Crockford's alphabet) from hand-built byte forms.
TEST(InvitationCode, MatchesIndependentlyEncodedBytes) {
  // id de ad be ef, secret 01..0a, port 47110, 192.168.1.20
  const Invitation one = make({v4(192, 168, 1, 20, 47110)}, {0xde, 0xad, 0xbe, 0xef}, 1);
  // The first bytes 01 de ad split into the five-bit values 0, 7, 15 and 10, which are the symbols
  // "07FA".
  EXPECT_EQ(code_of(one), "07FA-VFQF-0410-6105-0R3G-G28A-Q030-3G58-04A0");

  // four addresses: 55 symbols in 14 groups, the last one short
  Invitation four = make({v4(10, 0, 0, 1, 8080), v4(10, 0, 0, 2, 8080), v4(172, 16, 0, 3, 8080),
                          v4(127, 0, 0, 1, 8080)},
                         {1, 2, 3, 4}, 0);
  // make can only count upwards, so ten equal bytes are set by hand.
  for (std::size_t i = 0; i < 10; ++i) four.secret[i] = 0xff;
  EXPECT_EQ(code_of(four), "040G-40R4-ZZZZ-ZZZZ-ZZZZ-ZZZZ-3Y80-82G0-000G-M000-0AP1-0003-FW00-008");
}

TEST(InvitationCode, RoundTripsOneToFourAddresses) {
  // One address makes 18 + 4 = 22 bytes, or 176 bits. That takes 36 symbols and 8 dashes, 44
  // characters in all. Two addresses make 26 bytes, 42 symbols and 10 dashes, so 52.
  const std::size_t lengths[] = {44, 52, 59, 68};
  for (std::size_t n = 1; n <= 4; ++n) {
    std::vector<SocketAddr> addrs;
    for (std::size_t i = 0; i < n; ++i) {
      addrs.push_back(v4(192, 168, static_cast<std::uint8_t>(i), 7, 47110));
    }
    const Invitation inv = make(addrs, {9, 8, 7, static_cast<std::uint8_t>(n)}, 0xf0);
    const std::string code = code_of(inv);
    EXPECT_EQ(code.size(), lengths[n - 1]) << code;
    auto back = Invitation::parse(code);
    ASSERT_TRUE(back) << code;
    expect_same(*back, inv);
  }
}

TEST(InvitationCode, TypedVariantsReadAsThePrintedCode) {
  const Invitation inv = make({v4(10, 1, 2, 3, 47110)}, {0, 1, 0x10, 0x11}, 0);
  const std::string code = code_of(inv);
  // The printed code has 0 and 1 in it, so the aliases below change something.
  ASSERT_NE(code.find('0'), std::string::npos);
  ASSERT_NE(code.find('1'), std::string::npos);

  auto replace = [&](char from, char to) {
    std::string s = code;
    for (char& c : s) {
      if (c == from) c = to;
    }
    return s;
  };
  auto lower = [&] {
    std::string s = code;
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::string bare;
  for (char c : code) {
    if (c != '-') bare.push_back(c);
  }
  // Dashes and blanks are skipped wherever they stand, also in front and at the end. Replacing a
  // dash by a dash changes nothing, so the last variant only adds extra dashes around the code.
  const std::string variants[] = {
      lower(),           replace('-', ' '), bare,
      replace('0', 'O'), replace('0', 'o'), replace('1', 'I'),
      replace('1', 'l'), "  " + code + " ", "-" + replace('-', '-') + "--",
  };
  for (const auto& v : variants) {
    auto back = Invitation::parse(v);
    ASSERT_TRUE(back) << v;
    expect_same(*back, inv);
  }
}

TEST(InvitationCode, RefusesTextsOutsideTheAlphabet) {
  const std::string code = code_of(make({v4(10, 1, 2, 3, 47110)}, {1, 2, 3, 4}, 5));
  // U is the one letter that is neither in the alphabet nor an alias. Added after a complete code
  // it still refuses, because parse checks every character. Among separators only blank and dash
  // are skipped, so a newline or tab refuses as well. The first 20 characters hold 16 symbols,
  // which give 10 bytes where the header needs 18.
  const std::string refused[] = {
      "",
      "- - --",
      code + "U",
      "U" + code,
      code.substr(0, 10) + "u" + code.substr(10),
      code + "\n",
      code.substr(0, 4) + "\t" + code.substr(5),
      code + ".",
      code.substr(0, 4) + "_" + code.substr(5),
      code + "\xc3\x89",   // É
      code.substr(0, 20),  // too few bytes
  };
  for (const auto& r : refused) EXPECT_FALSE(Invitation::parse(r)) << r;
}

// Builds a code from raw bytes with the same base32 the writer uses, for
// byte forms the writer never makes.
std::string encode_raw(const std::vector<std::uint8_t>& bytes) {
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto b : bytes) {
    // Old bits are not cleared here. They shift out at the top of the unsigned value, and the mask
    // with 31 keeps them out of each symbol.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(acc >> bits) & 31]);
    }
  }
  // Left-over bits move to the top of the last symbol, with zeros below. 22 bytes leave one bit,
  // so that symbol is 0 or G.
  if (bits > 0) out.push_back(kAlphabet[(acc << (5 - bits)) & 31]);
  return out;
}

std::vector<std::uint8_t> byte_form(std::uint8_t version, std::uint16_t port, std::uint8_t n,
                                    std::size_t addr_bytes) {
  // n and addr_bytes are independent, so the stated count can disagree with the bytes that follow.
  // The secret is a0 to a9, and the first address is 10.11.12.13.
  std::vector<std::uint8_t> b = {version, 1, 2, 3, 4};
  for (int i = 0; i < 10; ++i) b.push_back(static_cast<std::uint8_t>(0xa0 + i));
  b.push_back(static_cast<std::uint8_t>(port >> 8));
  b.push_back(static_cast<std::uint8_t>(port & 0xff));
  b.push_back(n);
  for (std::size_t i = 0; i < addr_bytes; ++i) b.push_back(static_cast<std::uint8_t>(10 + i));
  return b;
}

TEST(InvitationCode, ChecksTheByteForm) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool parses;
  };
  // Each refused case breaks one rule and keeps the others. Five addresses come with all 20 bytes,
  // so only the count refuses them. Two addresses need 26 bytes and get 25. The short header is 17
  // bytes of value 1, so its version is right and only its length is wrong.
  const Case cases[] = {
      {"one address", byte_form(1, 47110, 1, 4), true},
      {"extra bytes after the last address", byte_form(1, 47110, 1, 9), true},
      {"four addresses", byte_form(1, 1, 4, 16), true},
      {"version 2", byte_form(2, 47110, 1, 4), false},
      {"version 0", byte_form(0, 47110, 1, 4), false},
      {"no address", byte_form(1, 47110, 0, 4), false},
      {"five addresses", byte_form(1, 47110, 5, 20), false},
      {"stops inside an address", byte_form(1, 47110, 2, 7), false},
      {"port 0", byte_form(1, 0, 1, 4), false},
      {"header cut short", std::vector<std::uint8_t>(17, 1), false},
  };
  for (const auto& c : cases) {
    auto inv = Invitation::parse(encode_raw(c.bytes));
    EXPECT_EQ(inv.has_value(), c.parses) << c.what;
    if (inv && c.parses) {
      // The port differs between cases, so it is taken from the result itself and this compares
      // the address alone.
      EXPECT_EQ(inv->addrs.front(), v4(10, 11, 12, 13, inv->addrs.front().port())) << c.what;
      EXPECT_EQ(inv->id, (std::array<std::uint8_t, 4>{1, 2, 3, 4})) << c.what;
      // The last secret byte, a0 + 9, shows that the copy reaches the end of the field just before
      // the port.
      EXPECT_EQ(inv->secret[9], 0xa9) << c.what;
    }
  }
}

TEST(InvitationCode, WritesOnlyTheFirstFourIpv4Addresses) {
  std::array<std::uint8_t, 16> six{};
  six[15] = 1;
  const SocketAddr v6 = SocketAddr::v6(six, 5000);

  // Six IPv4 addresses: the first four travel.
  std::vector<SocketAddr> many;
  for (std::uint8_t i = 1; i <= 6; ++i) many.push_back(v4(10, 0, 0, i, 47110));
  auto back = Invitation::parse(code_of(make(many, {1, 1, 1, 1}, 0)));
  ASSERT_TRUE(back);
  // The addresses must also come back in the order they were given.
  EXPECT_EQ(back->addrs, std::vector<SocketAddr>(many.begin(), many.begin() + 4));

  // IPv6 only: written with no address, and so refused when read.
  const std::string v6_only = code_of(make({v6, v6}, {1, 1, 1, 1}, 0));
  EXPECT_EQ(v6_only.size(), 36u);  // 18 bytes: 29 symbols in 8 groups
  // The port field holds 5000 here, so it is the count of 0 that refuses the code.
  EXPECT_FALSE(Invitation::parse(v6_only));

  // IPv6 first: its port, and the IPv4 address after it.
  back = Invitation::parse(code_of(make({v6, v4(192, 168, 0, 9, 47110)}, {1, 1, 1, 1}, 0)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->addrs, std::vector<SocketAddr>{v4(192, 168, 0, 9, 5000)});

  // No address at all: port 0, refused.
  EXPECT_FALSE(Invitation::parse(code_of(make({}, {1, 1, 1, 1}, 0))));
}

TEST(InvitationCode, KeyDependsOnTheSecretAlone) {
  // The two differ in address, port and id but share the secret 0 to 9, so equal keys mean that
  // nothing else enters the derivation.
  Invitation a = make({v4(10, 0, 0, 1, 1)}, {1, 2, 3, 4}, 0);
  Invitation b = make({v4(10, 0, 0, 2, 2)}, {5, 6, 7, 8}, 0);
  EXPECT_EQ(a.key().array(), b.key().array());
  // Flipping one bit of the last byte also shows that the derivation reads the secret to its end.
  b.secret[9] ^= 1;
  EXPECT_NE(a.key().array(), b.key().array());
  // The code carries what the joining side needs to derive the same key.
  auto joined = Invitation::parse(code_of(a));
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->key().array(), a.key().array());
}

// Runs a command line through the shell; its exit status.
int run(const std::string& command) { return std::system(command.c_str()); }

std::string read_file(const std::string& path) {
  // A file that cannot be opened reads as an empty string, which then fails the comparison with
  // the code.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The size the SVG declares for itself.
std::size_t svg_width(const std::string& svg) {
  // The first match is in the svg tag, ahead of the width="100%" of the background. stoul stops at
  // the closing quote, and a missing width gives 0, which fails the size check.
  const auto at = svg.find("width=\"");
  if (at == std::string::npos) return 0;
  return std::stoul(svg.substr(at + 7));
}

TEST(InvitationQr, IsAtLeast220PixelsSquareForEveryAddressCount) {
  for (std::size_t n = 1; n <= 4; ++n) {
    std::vector<SocketAddr> addrs;
    // The addresses may repeat, since only their number changes the length of the code.
    for (std::size_t i = 0; i < n; ++i) addrs.push_back(v4(10, 0, 0, 1, 47110));
    auto svg = make(addrs, {1, 2, 3, 4}, 0).to_qr_svg();
    ASSERT_TRUE(svg);
    const std::string text(svg->view());
    // Pixels per module are rounded up to reach the minimum. A symbol 29 modules wide spans 37
    // with its quiet zone, gets 6 pixels per module and ends up 222 wide.
    EXPECT_GE(svg_width(text), 220u) << n;
    EXPECT_NE(text.find("height=\"" + std::to_string(svg_width(text)) + "\""), std::string::npos);
    EXPECT_NE(text.find("#000"), std::string::npos);
    EXPECT_NE(text.find("#fff"), std::string::npos);
  }
}

// The image read back by a real QR reader gives the code itself.
TEST(InvitationQr, DecodesBackToTheCode) {
  if (run("command -v rsvg-convert >/dev/null && command -v zbarimg >/dev/null") != 0) {
    GTEST_SKIP() << "rsvg-convert or zbarimg missing: run scripts/setup.sh";
  }
  kestrin::testing::TempDir dir("qr");
  // The shortest and the longest code that parse accepts from the writer. Both rounds use the same
  // file names, the second overwriting the first.
  for (std::size_t n : {1, 4}) {
    std::vector<SocketAddr> addrs;
    for (std::size_t i = 0; i < n; ++i) {
      addrs.push_back(v4(192, 168, 1, static_cast<std::uint8_t>(20 + i), 47110));
    }
    const Invitation inv = make(addrs, {0xca, 0xfe, 0x00, static_cast<std::uint8_t>(n)}, 0x33);
    auto svg = inv.to_qr_svg();
    ASSERT_TRUE(svg);
    const std::string svg_path = dir.str("code.svg");
    const std::string png_path = dir.str("code.png");
    const std::string out_path = dir.str("decoded.txt");
    {
      // The stream lives in its own block, so the file is flushed and closed before rsvg-convert
      // reads it.
      std::ofstream out(svg_path, std::ios::binary);
      out << svg->view();
    }
    ASSERT_EQ(run("rsvg-convert -o '" + png_path + "' '" + svg_path + "'"), 0);
    ASSERT_EQ(run("zbarimg --quiet --raw '" + png_path + "' > '" + out_path + "' 2>/dev/null"), 0);
    std::string decoded = read_file(out_path);
    // zbarimg ends its output with a newline that is not part of the code. Left in place it would
    // fail the comparison, and parse would refuse it.
    while (!decoded.empty() && (decoded.back() == '\n' || decoded.back() == '\r')) {
      decoded.pop_back();
    }
    EXPECT_EQ(decoded, code_of(inv));
    auto back = Invitation::parse(decoded);
    ASSERT_TRUE(back);
    expect_same(*back, inv);
  }
}

}  // namespace
}  // namespace kestrin_sync::code
