/*
 * Checks the text functions of the FTP target without a server: three parsers for listing lines,
 * the reader for certificate pins, the check on command arguments and the mapping of failures to
 * result words. The parser and failure tests are tables walked in a loop, and the parser loops
 * stream the input line into the message so that a broken row names itself.
 */
#include <gtest/gtest.h>

#include "remote/targets/ftps/client.h"
#include "remote/targets/ftps/listing.h"

namespace kestrin_remote::ftps {
namespace {

using T = Entry::Type;

// An empty want means the parser must refuse the line. That differs from an entry of type skip,
// where the line is understood but is no item of the folder, such as "total 12".
struct Case {
  const char* line;
  std::optional<Entry> want;
};

// The name begins after a semicolon and one blank, so "a b.txt" keeps its own blank. Fact names
// and type values are read in either case, and a line without a type is refused even when it has a
// name.
TEST(FtpListing, MlsdLines) {
  const std::vector<Case> cases{
      {"type=file;size=12;modify=20230102100000; a b.txt", Entry{"a b.txt", T::file}},
      {"Type=DIR;Modify=20230102100000; sub", Entry{"sub", T::folder}},
      {"type=cdir;perm=el; /data", Entry{"/data", T::skip}},
      {"type=pdir; ..", Entry{"..", T::skip}},
      {"type=OS.unix=slink:/etc;size=4; lnk", Entry{"lnk", T::link}},
      {"type=OS.unix=chr-1/3; null", Entry{"null", T::other}},
      {"size=3; nameless-type", std::nullopt},
      {"type=file;size=3;noname", std::nullopt},
      {"type=file;size=3 ", std::nullopt},
      {"type=file;broken; x", std::nullopt},
      {"type=file;size=3;x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_mlsd(c.line), c.want) << c.line;
}

// One blank after the time or year ends the columns, and a further one belongs to the name. A link
// loses its " -> /etc" part, and a device has "1,   3" where the size would be.
TEST(FtpListing, UnixLines) {
  const std::vector<Case> cases{
      {"-rw-r--r--    1 0        0              12 Jan 02 10:00 a b.txt",
       Entry{"a b.txt", T::file}},
      {"drwxr-xr-x    2 ftp      ftp          4096 Dec 31  2022 sub", Entry{"sub", T::folder}},
      // No group column, a name that starts with a blank.
      {"-rw-r--r-- 1 owner 5 Mar  7 09:05  lead", Entry{" lead", T::file}},
      {"lrwxrwxrwx    1 0        0               4 Jan 02 10:00 lnk -> /etc",
       Entry{"lnk", T::link}},
      {"crw-rw-rw-    1 0        0          1,   3 Jan 02 10:00 null", Entry{"null", T::other}},
      {"total 12", Entry{"", T::skip}},
      // Looks like a date inside the name: the first date after a size counts.
      {"-rw-r--r-- 1 u g 7 Jan 02 2020 Feb 03 2021 x", Entry{"Feb 03 2021 x", T::file}},
      {"-rw-r--r-- 1 u g 7 Jan 02 10:00", std::nullopt},
      {"?rw-r--r-- 1 u g 7 Jan 02 10:00 x", std::nullopt},
      {"-rw-r--r-- 1 u g seven Jan 02 10:00 x", std::nullopt},
      {"not a listing line at all", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_unix(c.line), c.want) << c.line;
}

// Years may have two or four digits and hours may run to 12 or 24, but the date needs dashes and
// the line needs a name.
TEST(FtpListing, DosLines) {
  const std::vector<Case> cases{
      {"01-02-23  10:00AM       <DIR>          sub dir", Entry{"sub dir", T::folder}},
      {"12-31-2022  09:15PM              1234 file.txt", Entry{"file.txt", T::file}},
      {"01-02-23  22:00                 0 empty", Entry{"empty", T::file}},
      {"01/02/23  10:00AM  <DIR>  x", std::nullopt},
      {"01-02-23  10:00AM  <LINK>  x", std::nullopt},
      {"01-02-23  10:00AM  12", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dos(c.line), c.want) << c.line;
}

TEST(FtpPin, ReadsBothFormsInEitherCaseAndRefusesTheRest) {
  const std::string hex(64, 'a');
  std::string pairs;
  for (int i = 0; i < 32; ++i) pairs += (i ? ":" : "") + std::string("AA");
  std::optional<Pin> a, b;
  ASSERT_TRUE(read_pin(hex, a));
  ASSERT_TRUE(read_pin("  " + pairs + " ", b));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ((*a)[0], 0xAA);
  // Filled beforehand so that the check after the call shows read_pin clearing an earlier value.
  std::optional<Pin> none = Pin{};
  EXPECT_TRUE(read_pin(std::nullopt, none));
  EXPECT_FALSE(none);
  EXPECT_TRUE(read_pin(std::string("   "), none));
  EXPECT_FALSE(none);
  // The pairs take 32 * 2 + 31 = 95 characters. Cutting to 94 and adding a colon keeps that length
  // but spoils the last digit.
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'g'),
                          pairs.substr(0, 94) + ":", std::string("sha256:") + hex}) {
    std::optional<Pin> out;
    EXPECT_FALSE(read_pin(bad, out)) << bad;
  }
}

TEST(FtpText, ArgumentsWithLineBreaksAreRefused) {
  EXPECT_TRUE(safe_arg("a b/c.d"));
  EXPECT_FALSE(safe_arg("a\r\nDELE x"));
  EXPECT_FALSE(safe_arg("a\nb"));
  // The length is given because a view made from the bare literal would end before the NUL.
  EXPECT_FALSE(safe_arg(std::string_view("a\0b", 3)));
}

TEST(FtpText, FailureWords) {
  using F = Failure;
  // Replies are not grouped by their first digit: 451 and 452 get different words. For the io kind
  // the system error decides.
  const std::vector<std::pair<F, std::string_view>> cases{
      {F{F::Kind::reply, 421}, "connect_failed"},
      {F{F::Kind::reply, 426}, "connect_failed"},
      {F{F::Kind::reply, 530}, "sign_in_failed"},
      {F{F::Kind::reply, 550}, "denied"},
      {F{F::Kind::reply, 553}, "denied"},
      {F{F::Kind::reply, 452}, "target_full"},
      {F{F::Kind::reply, 552}, "target_full"},
      {F{F::Kind::reply, 451}, "server_error"},
      {F{F::Kind::reply, 500}, "server_error"},
      {F{F::Kind::unreadable}, "server_error"},
      {F{F::Kind::tls}, "tls_failed"},
      {F{F::Kind::address}, "config_invalid"},
      {F{F::Kind::io, 0, std::make_error_code(std::errc::timed_out)}, "timeout"},
      {F{F::Kind::io, 0, std::make_error_code(std::errc::connection_refused)}, "connect_failed"},
      {F{F::Kind::io, 0, std::make_error_code(std::errc::network_unreachable)}, "failed"},
  };
  for (const auto& [f, word] : cases) EXPECT_EQ(ftp_code(f), word) << f.code;
}

}  // namespace
}  // namespace kestrin_remote::ftps
