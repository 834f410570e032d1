/*
 * Tests the table of target kinds, the value and timeout lookups of a profile, the ranges of a
 * schedule, the text checks and the JSON form of profiles. The cases build a profile with make or
 * hand JSON text to read_profile, then compare plain values, so no store is opened. Accepted JSON
 * goes the whole way round: text is read to a record, written as compact text and read again, and
 * both records must be equal. Reading refuses wrong shapes, types and ids, while the ranges of a
 * schedule are left to valid.
 */
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <optional>
#include <set>
#include <string>

#include "remote/store/check.h"
#include "remote/store/kinds.h"
#include "remote/store/profile.h"

namespace kestrin_remote::profile {
namespace {

using namespace std::chrono_literals;

constexpr const char* kId = "0123456789abcdef";

// The kind is not checked, so a test can pass one the table does not hold. Schedule, retention and
// the flags keep their defaults.
Profile make(std::string kind, std::map<std::string, std::string> fields = {}) {
  Profile p;
  p.id = kId;
  p.name = "n";
  p.kind = std::move(kind);
  p.fields = std::move(fields);
  return p;
}

TEST(Kinds, TableShapeAndLookups) {
  const auto all = kinds::kinds();
  std::vector<std::string_view> ids;
  for (const auto& k : all) {
    ids.push_back(k.id);
    // Every kind but the cloud ones ends with the compression field.
    const bool has_compression = !k.fields.empty() && k.fields.back().name == "compression";
    EXPECT_EQ(has_compression, k.group != "cloud") << k.id;
  }
  // The order is compared along with the names, so moving a row of the table fails here too.
  EXPECT_EQ(ids, (std::vector<std::string_view>{"share", "ftp", "webdav", "s3", "sftp", "mysql",
                                                "postgresql", "mssql", "aws_s3", "azure_blob",
                                                "gdrive", "onedrive", "dropbox", "pcloud"}));
  const auto ftp = kinds::kind("ftp");
  ASSERT_TRUE(ftp);
  ASSERT_EQ(ftp->fields.size(), 9u);
  EXPECT_EQ(ftp->fields.back().name, "compression");
  EXPECT_EQ(ftp->fields.back().options,
            (std::vector<std::string_view>{"auto", "none", "fast", "strong"}));
  const auto gdrive = kinds::kind("gdrive");
  ASSERT_TRUE(gdrive);
  ASSERT_EQ(gdrive->fields.size(), 1u);
  EXPECT_EQ(gdrive->fields[0].name, "folder");
  // The lookup is exact: capitals are not folded, and an empty name finds nothing.
  EXPECT_FALSE(kinds::kind("FTP"));
  EXPECT_FALSE(kinds::kind(""));
}

// The hints a form shows beside a field are paths of this system: a path
// field's example is an absolute path (each of its alternatives), and no
// hint holds a backslash.
TEST(Kinds, PathHintsAreAbsolutePathsOfThisSystem) {
  for (const auto& k : kinds::kinds()) {
    for (const auto& field : k.fields) {
      // The assertions below are shared by all kinds and fields, so the trace is what names the
      // one that failed.
      SCOPED_TRACE(std::string(k.id) + "." + std::string(field.name));
      EXPECT_EQ(field.placeholder.find('\\'), std::string_view::npos) << field.placeholder;
      EXPECT_EQ(field.help.find('\\'), std::string_view::npos) << field.help;
      if (field.type != "path") continue;
      // Walks the alternatives of one placeholder. The separator has 6 characters, so "/a  or  /b"
      // is cut at 2, giving "/a", and the rest starts at 2 + 6 = 8 with "/b". An empty placeholder
      // skips the loop and passes.
      std::string_view rest = field.placeholder;
      while (!rest.empty()) {
        const auto cut = rest.find("  or  ");
        const std::string_view one = rest.substr(0, cut);
        EXPECT_TRUE(one.starts_with('/')) << field.placeholder;
        // npos has to be tested before the addition: npos + 6 wraps round to 5, and the loop would
        // go on with a wrong piece instead of ending.
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 6);
      }
    }
  }
}

// A field of nothing but white space counts as absent and gives way to the default of the kind. A
// field with any other content comes back as it was stored, outer blanks included, so a caller
// that needs it trimmed has to do that itself.
TEST(ProfileValue, FieldThenKindDefaultThenNone) {
  EXPECT_EQ(make("sftp").value("port"), "22");
  EXPECT_EQ(make("sftp", {{"port", "  \t"}}).value("port"), "22");
  // A field of only Unicode white space (no-break space, ideographic space).
  EXPECT_EQ(make("sftp", {{"port", "\u00a0\u3000"}}).value("port"), "22");
  EXPECT_EQ(make("sftp", {{"port", " 2222 "}}).value("port"), " 2222 ");
  // With neither a field nor a default the answer is nullopt, which a caller can tell from an
  // empty text.
  EXPECT_EQ(make("ftp").value("tls_pin"), std::nullopt);
  EXPECT_EQ(make("ftp").value("security"), "ftps");
  // An unknown kind has no defaults, but the fields the profile carries can still be read.
  EXPECT_EQ(make("nosuchkind", {{"host", "h"}}).value("host"), "h");
  EXPECT_EQ(make("nosuchkind").value("port"), std::nullopt);
}

// Digits with at most one leading plus are read as seconds and clamped to 1 to 300, so "0" gives 1
// s and "301" gives 300 s. Other text, even a number with a blank beside it, gives 10 s as if the
// field were absent.
TEST(ProfileTimeout, ParsedClampedOrTen) {
  // The last two rows show where parsing fails and where clamping starts. 18446744073709551615 is
  // 2^64 - 1, which still fits 64 bits and is clamped to 300 s; the longer number does not fit and
  // falls back to 10 s.
  const std::vector<std::pair<std::optional<std::string>, std::chrono::seconds>> cases{
      {std::nullopt, 10s},
      {"0", 1s},
      {"+45", 45s},
      {"301", 300s},
      {"300", 300s},
      {"1", 1s},
      {"abc", 10s},
      {"-5", 10s},
      {"4.5", 10s},
      {" 45", 10s},
      {"45 ", 10s},
      {"+", 10s},
      {"++4", 10s},
      {"99999999999999999999999", 10s},
      {"18446744073709551615", 300s},
  };
  for (const auto& [text, want] : cases) {
    auto p = make("sftp");
    // nullopt leaves the key out of the map altogether, which is a different case from a key with
    // unusable text.
    if (text) p.fields["timeout"] = *text;
    EXPECT_EQ(p.timeout(), want) << text.value_or("(absent)");
  }
  EXPECT_EQ(make("share", {{"timeout", "60"}}).timeout(), 60s);
  EXPECT_EQ(make("share").timeout(), 10s);
}

TEST(ProfileSecretKeys, SecretFieldsOfTheKind) {
  EXPECT_EQ(make("sftp").secret_keys(), std::vector<std::string>{"password"});
  EXPECT_EQ(make("s3").secret_keys(), std::vector<std::string>{"secret_key"});
  EXPECT_EQ(make("azure_blob").secret_keys(), std::vector<std::string>{"account_key"});
  // A kind without secret fields and an unknown kind both give an empty list, not an error.
  EXPECT_TRUE(make("share").secret_keys().empty());
  EXPECT_TRUE(make("nosuchkind").secret_keys().empty());
}

TEST(ScheduleValid, RangesAndWords) {
  EXPECT_TRUE(Schedule{}.valid());
  // Changes one member of a default Schedule, which the line above shows to be valid, so a refusal
  // can come only from that member.
  auto with = [](auto change) {
    Schedule s;
    change(s);
    return s.valid();
  };
  EXPECT_FALSE(with([](Schedule& s) { s.every = "monthly"; }));
  EXPECT_TRUE(with([](Schedule& s) { s.every = "weekly"; }));
  // The pairs sit on the edges of the ranges: at ends at 1439 and weekday at 6, and the next value
  // up is refused. The words for every and kind must match exactly, capitals included.
  EXPECT_TRUE(with([](Schedule& s) { s.at = 1439; }));
  EXPECT_FALSE(with([](Schedule& s) { s.at = 1440; }));
  EXPECT_TRUE(with([](Schedule& s) { s.weekday = 6; }));
  EXPECT_FALSE(with([](Schedule& s) { s.weekday = 7; }));
  EXPECT_TRUE(with([](Schedule& s) { s.kind = "full"; }));
  EXPECT_FALSE(with([](Schedule& s) { s.kind = "Full"; }));
}

// An identifier has 1 to 63 characters, may start with an underscore but not with a digit, and
// takes neither a dot nor a letter outside ASCII.
TEST(Checks, IdentifiersAndPins) {
  EXPECT_TRUE(check::is_identifier("kestrin_backup"));
  EXPECT_TRUE(check::is_identifier("_x9"));
  EXPECT_TRUE(check::is_identifier(std::string(63, 'a')));
  EXPECT_FALSE(check::is_identifier(std::string(64, 'a')));
  EXPECT_FALSE(check::is_identifier(""));
  EXPECT_FALSE(check::is_identifier("9lives"));
  EXPECT_FALSE(check::is_identifier("a.b"));
  EXPECT_FALSE(check::is_identifier("tabl\u00e9"));

  const std::string hex = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789";
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_TRUE(check::valid_tls_pin(hex));
  EXPECT_FALSE(check::valid_tls_pin(hex.substr(0, 63) + "g"));
  // Builds 32 pairs with 31 separators, 95 characters in all. Skipping i == 0 keeps a separator
  // from coming first. The two texts differ only in the separator, so the refusal of hyphens is
  // not about length or digits.
  std::string pairs, hyphens;
  for (int i = 0; i < 32; ++i) {
    if (i) {
      pairs += ':';
      hyphens += '-';
    }
    pairs += "aF";
    hyphens += "aF";
  }
  EXPECT_TRUE(check::valid_tls_pin(pairs));
  EXPECT_FALSE(check::valid_tls_pin(hyphens));
  EXPECT_FALSE(check::valid_tls_pin(hex.substr(0, 63)));
  EXPECT_FALSE(check::valid_tls_pin(hex + "0" + hex.substr(0, 31)));
  // A colon replaces the first digit, so the length stays 95 and a check of the length alone would
  // let it by.
  EXPECT_FALSE(check::valid_tls_pin(":" + pairs.substr(1)));
}

TEST(Checks, PinsGiveTheDigestTheyWereMadeOf) {
  std::array<std::uint8_t, 32> digest{};
  // 37 is odd, so i * 37 + 5 cut to eight bits gives 32 different bytes (5, 42, 79 and so on), and
  // a byte read from the wrong place shows up.
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 37 + 5);
  const std::string pairs = check::tls_fingerprint(digest);
  std::string plain, lower;
  // Derives the other two accepted spellings from the fingerprint: one without colons, one in
  // lower case with them. All three must lead back to the same digest.
  for (char c : pairs) {
    if (c != ':') plain.push_back(c);
    // std::tolower is defined only for values of unsigned char and EOF, hence the cast before the
    // call.
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  for (const std::string& pin : {pairs, plain, lower}) {
    EXPECT_EQ(check::tls_pin_digest(pin), digest) << pin;
  }
  // Each text is one step from a good pin: nothing at all, 63 digits, a g in the last place, a
  // blank in front, and a hyphen for the first colon. The last joins the parts before and after
  // index 2, so its length does not change.
  for (const std::string& bad : {std::string(), plain.substr(1), plain.substr(0, 63) + "g",
                                 " " + pairs, pairs.substr(0, 2) + "-" + pairs.substr(3)}) {
    EXPECT_EQ(check::tls_pin_digest(bad), std::nullopt) << bad;
  }
}

TEST(Checks, PortNumbers) {
  struct Case {
    std::string_view text;
    std::optional<std::uint16_t> port;
  };
  // The whole 16-bit range is accepted, 0 included, and 65536 is the first number past it. One
  // plus is allowed, but blanks are refused and not trimmed.
  const Case cases[] = {
      {"443", 443},          {"+443", 443},           {"0", 0},
      {"65535", 65535},      {"65536", std::nullopt}, {"", std::nullopt},
      {"+", std::nullopt},   {"-1", std::nullopt},    {" 80", std::nullopt},
      {"80 ", std::nullopt}, {"0x50", std::nullopt},  {"++80", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(check::port_number(c.text), c.port) << c.text;
  // Only the ends are trimmed, so the blank inside "host name" stays.
  EXPECT_EQ(check::trim_blanks(" \t\r\n\f\vhost name\v\f\n\r\t "), "host name");
  EXPECT_EQ(check::trim_blanks(" \t "), "");
}

TEST(TargetId, SixteenLowerCaseHexDigitsOnly) {
  EXPECT_TRUE(valid_id("0123456789abcdef"));
  // The near misses are capitals, 15 and 17 digits, and a slash or a g in the last place. The
  // check therefore has to look at every character as well as the length.
  for (const char* bad : {"0123456789ABCDEF", "0123456789abcde", "0123456789abcdef0",
                          "../../etc/passwd", "0123456789abcde/", "", "0123456789abcdeg"}) {
    EXPECT_FALSE(valid_id(bad)) << bad;
  }
  std::set<std::string> seen;
  // The set drops repeats, so a single id made twice would leave fewer than 64 entries.
  for (int i = 0; i < 64; ++i) {
    const std::string id = new_id();
    EXPECT_TRUE(valid_id(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// Reading then writing: the compact text that comes back.
struct RoundTrip {
  const char* name;
  std::string in;
  std::string out;
};

TEST(ProfileJson, ReadAndWriteGoldenText) {
  // The text is compared byte for byte, so key order and every default count. It starts after the
  // comma that ends head and has no closing brace, which lets a case be put together as head +
  // defaults + "}".
  const std::string defaults =
      R"("fields":{},"encrypt":false,"write_only":true,"enabled":false,)"
      R"("schedule":{"every":"off","at":120,"weekday":4,"kind":"incremental","wake":false},)"
      R"("retention":{"prune":true,"keep_days":30,"keep_min":7,"max_gb":0})";
  const std::string head = R"({"id":"0123456789abcdef","name":"N","kind":"sftp",)";
  const std::vector<RoundTrip> cases{
      {"only the required keys", R"({"id":"0123456789abcdef","name":"N","kind":"sftp"})",
       head + defaults + "}"},
      {"unknown keys at every level are dropped",
       R"({"x":[1,{"y":null}],"id":"0123456789abcdef","name":"N","kind":"sftp",)"
       R"("schedule":{"zz":{"a":[]}},"retention":{"q":true},"extra":{"k":"v"}})",
       head + defaults + "}"},
      {"fields sorted by key, exclude written last",
       R"({"id":"0123456789abcdef","name":"N","kind":"sftp","exclude":["*.tmp"],)"
       R"("fields":{"user":"u","host":"h","database":"d"}})",
       head +
           R"("fields":{"database":"d","host":"h","user":"u"},"encrypt":false,"write_only":true,)"
           R"("enabled":false,"schedule":{"every":"off","at":120,"weekday":4,"kind":"incremental",)"
           R"("wake":false},"retention":{"prune":true,"keep_days":30,"keep_min":7,"max_gb":0},)"
           R"("exclude":["*.tmp"]})"},
      {"empty exclude is not written",
       R"({"id":"0123456789abcdef","name":"N","kind":"sftp","exclude":[]})", head + defaults + "}"},
      {"partial schedule and retention take the missing defaults",
       R"({"id":"0123456789abcdef","name":"N","kind":"sftp","schedule":{"every":"daily"},)"
       R"("retention":{"keep_days":0},"encrypt":true,"write_only":false,"enabled":true})",
       head +
           R"("fields":{},"encrypt":true,"write_only":false,"enabled":true,)"
           R"("schedule":{"every":"daily","at":120,"weekday":4,"kind":"incremental","wake":false},)"
           R"("retention":{"prune":true,"keep_days":0,"keep_min":7,"max_gb":0}})"},
      {"a key repeated inside fields keeps its last value",
       R"({"id":"0123456789abcdef","name":"N","kind":"sftp","fields":{"a":"1","a":"2"}})",
       head +
           R"("fields":{"a":"2"},"encrypt":false,"write_only":true,"enabled":false,)"
           R"("schedule":{"every":"off","at":120,"weekday":4,"kind":"incremental","wake":false},)"
           R"("retention":{"prune":true,"keep_days":30,"keep_min":7,"max_gb":0}})"},
      {"no range check on reading",
       R"({"id":"0123456789abcdef","name":"N","kind":"sftp","schedule":{"at":1500,"every":"x"}})",
       head + R"("fields":{},"encrypt":false,"write_only":true,"enabled":false,)"
              R"("schedule":{"every":"x","at":1500,"weekday":4,"kind":"incremental","wake":false},)"
              R"("retention":{"prune":true,"keep_days":30,"keep_min":7,"max_gb":0}})"},
      {"the positional form", R"(["0123456789abcdef","N","sftp"])", head + defaults + "}"},
  };
  for (const auto& c : cases) {
    auto p = read_profile(c.in);
    // The streamed message is evaluated only when the assertion fails. That matters because
    // error() on a result that holds a value is undefined.
    ASSERT_TRUE(p.has_value()) << c.name << ": " << p.error().message();
    EXPECT_EQ(p->to_json(), c.out) << c.name;
    // What was written reads back to the same record.
    auto again = read_profile(p->to_json());
    ASSERT_TRUE(again.has_value()) << c.name;
    // Compares records and not texts: a member that the writer dropped would come back as its
    // default and differ from the first reading.
    EXPECT_EQ(*again, *p) << c.name;
  }
  // 1500 is above the highest at of 1439, yet the document is read. A successful read therefore
  // says nothing about the ranges, and a caller has to ask valid() as well.
  auto invalid =
      read_profile(R"({"id":"0123456789abcdef","name":"N","kind":"sftp","schedule":{"at":1500}})");
  ASSERT_TRUE(invalid.has_value());
  EXPECT_FALSE(invalid->schedule.valid());
}

TEST(ProfileJson, RefusedDocuments) {
  // Holds the three required keys without braces, so a case can add one more part and close the
  // object, and the refusal is then due to that part.
  const std::string ok = R"("id":"0123456789abcdef","name":"N","kind":"mysql")";
  // A repeated key is refused in the record and in the schedule, unlike one inside fields, where
  // the last value wins. 65536 and 4294967296 are the first numbers past 16 and 32 bits. The
  // positional list has 11 values, one more than the ten members a profile is written with.
  const std::vector<std::pair<const char*, std::string>> cases{
      {"missing kind", R"({"id":"0123456789abcdef","name":"N"})"},
      {"missing id", R"({"name":"N","kind":"mysql"})"},
      {"kind twice", "{" + ok + R"(,"kind":"sftp"})"},
      {"schedule key twice", "{" + ok + R"(,"schedule":{"at":1,"at":2}})"},
      {"a number in fields", "{" + ok + R"(,"fields":{"port":3306}})"},
      {"at beyond 16 bits", "{" + ok + R"(,"schedule":{"at":65536}})"},
      {"negative weekday", "{" + ok + R"(,"schedule":{"weekday":-1}})"},
      {"keep_days beyond 32 bits", "{" + ok + R"(,"retention":{"keep_days":4294967296}})"},
      {"encrypt as text", "{" + ok + R"(,"encrypt":"true"})"},
      {"a string, not an object", R"("profile")"},
      {"too many positional values",
       R"(["0123456789abcdef","N","sftp",{},false,true,false,{},{},[],1])"},
      {"text after the document", "{" + ok + "} x"},
      {"an id with a path in it", R"({"id":"../../x","name":"N","kind":"sftp"})"},
      {"an id in capitals", R"({"id":"0123456789ABCDEF","name":"N","kind":"sftp"})"},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_FALSE(read_profile(text).has_value()) << name;
  }
  // The counterpart of the refused number above: the same port given as text is read and reaches
  // value unchanged.
  auto port = read_profile("{" + ok + R"(,"fields":{"port":"3306"}})");
  ASSERT_TRUE(port.has_value());
  EXPECT_EQ(port->fields.at("port"), "3306");
  EXPECT_EQ(port->value("port"), "3306");
}

TEST(ProfileJson, Lists) {
  auto two = read_profiles(R"([{"id":"00000000000000aa","name":"A","kind":"sftp"},)"
                           R"({"id":"00000000000000bb","name":"B","kind":"mysql"}])");
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].name, "A");
  EXPECT_EQ((*two)[1].name, "B");
  auto none = read_profiles("[]");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(write_profiles(*none), "[]");
  // One bad id spoils the list: no path is ever built from it.
  EXPECT_FALSE(read_profiles(R"([{"id":"00000000000000aa","name":"A","kind":"sftp"},)"
                             R"({"id":"../x","name":"B","kind":"sftp"}])")
                   .has_value());
  // Both entries must survive the way out and back in the same order, since the lists are compared
  // whole.
  auto back = read_profiles(write_profiles(*two));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *two);
}

}  // namespace
}  // namespace kestrin_remote::profile
