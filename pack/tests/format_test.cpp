// Names and the JSON index of export files.

#include <gtest/gtest.h>

#include <filesystem>

#include "pack/detail.h"
#include "pack/pack.h"

namespace kestrin_pack {
namespace {

// Each refused path breaks one rule, and several have an accepted neighbour that shows where the
// rule ends: 1024 bytes against 1025, U+00A0 against U+0085, and "..." against the components "."
// and "..".
TEST(SafeRel, AcceptsOnlyPathsThatStayInsideTheFolder) {
  struct Case {
    std::string path;
    bool safe;
  };
  // The path with a NUL is built with an explicit length, since a plain literal would end at the
  // NUL and test "a" instead. Drive-style colons and backslashes are refused on every platform.
  const std::vector<Case> cases = {
      {"a", true},
      {"docs/notes/plan.txt", true},
      {".profile", true},
      {"...", true},
      {"caf\xc3\xa9/\xe6\x9d\xb1\xe4\xba\xac.txt", true},
      {std::string(1024, 'x'), true},
      {"", false},
      {std::string(1025, 'x'), false},
      {"/etc/passwd", false},
      {"a//b", false},
      {"a/", false},
      {"./a", false},
      {"a/./b", false},
      {"../a", false},
      {"a/..", false},
      {"c:x", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"a\tb", false},
      {"a\x7f", false},
      {"a\xc2\x85", false},  // U+0085, a C1 control
      {"a\xc2\xa0", true},   // U+00A0 is not
      {"a\xff", false},      // not UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(safe_rel(c.path), c.safe) << c.path;
}

// The root may be absolute or relative and is kept as given.
TEST(Full, JoinsEachComponent) {
  EXPECT_EQ(full("/dest", "a/b/c.txt"), fs::path("/dest/a/b/c.txt"));
  EXPECT_EQ(full("rel", "x"), fs::path("rel/x"));
}

// Two entries are the same name when their full lower case of the root
// locale is equal; these cases differ from a byte-wise or ASCII lowering.
TEST(NameKey, UsesFullUnicodeLowerCase) {
  EXPECT_EQ(name_key("Docs/README.md"), "docs/readme.md");
  // The key can be shorter than the name: three bytes become one here, so a key's length says
  // nothing about the name's.
  EXPECT_EQ(name_key("\xe2\x84\xaa"), "k");  // KELVIN SIGN
  // Together with the next case this shows lower casing and not case folding: STRASSE and Straße
  // keep different keys and count as two names.
  EXPECT_EQ(name_key("STRASSE"), "strasse");
  // The literals are split before the "e" because it is a hex digit and would otherwise be read as
  // part of the \x9f escape.
  EXPECT_EQ(name_key("Stra\xc3\x9f"
                     "e"),
            "stra\xc3\x9f"
            "e");                                // ß stays
  // The key can also grow, here from two bytes to three.
  EXPECT_EQ(name_key("\xc4\xb0"), "i\xcc\x87");  // İ becomes i + dot above
  // Lower casing depends on position: the sigma that ends the word becomes U+03C2 while the first
  // becomes U+03C3, so a table applied character by character gives the wrong key.
  EXPECT_EQ(name_key("\xce\xa3\xce\x91\xce\xa3"), "\xcf\x83\xce\xb1\xcf\x82");  // ΣΑΣ -> σας
  EXPECT_EQ(name_key("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");                // ÉTÉ
}

// One entry of each shape: a folder, a file in chunks, an older version as a delta, and a file
// with the same content as another. Delta and Same name their target by its position in entries,
// so the 1 in both means "d/f", and a reordering of the list would change their meaning.
Index sample() {
  Index index;
  index.kind = "folder";
  index.created_ns = -5;
  index.app = "Kestrin 0.11.4";
  index.settings = kestrin::json::Object{{"label", nullptr}};
  index.records = {52, 9000};
  Entry dir;
  dir.p = "d";
  dir.dir = true;
  dir.m = 7;
  Entry file;
  file.p = "d/f";
  file.s = 3;
  file.m = 8;
  file.h = std::string(64, 'a');
  // Group, offset and length differ so that a swap of two of them in the JSON shows up.
  file.src = Chunks{{{1, 2, 3}}};
  Entry version = file;
  version.rev = 99;
  // A piece of 0 bytes is enough here, since these tests check the JSON and not the rules for
  // entries; the reader's fixtures treat such a piece as malformed.
  version.src = Delta{1, {{0, 0, 0}}};
  Entry same = file;
  same.p = "e";
  same.src = Same{1};
  index.entries = {dir, file, version, same};
  return index;
}

// The folder shows what is left out: "h" when it is empty and "rev" when there is none, while
// "dir" appears only when true. Sizes, times and the source are written even when they are zero or
// empty.
TEST(IndexJson, WritesTheKeysInTheirOrderAndLeavesOutWhatIsEmpty) {
  const std::string h(64, 'a');
  EXPECT_EQ(
      index_json(sample()),
      "{\"v\":1,\"kind\":\"folder\",\"created_ns\":-5,\"app\":\"Kestrin 0.11.4\","
      "\"settings\":{\"label\":null},\"records\":[52,9000],\"entries\":["
      "{\"p\":\"d\",\"dir\":true,\"s\":0,\"m\":7,\"src\":{\"k\":\"empty\"}},"
      "{\"p\":\"d/f\",\"s\":3,\"m\":8,\"h\":\"" +
          h +
          "\",\"src\":{\"k\":\"chunks\",\"c\":[{\"f\":1,\"o\":2,\"n\":3}]}},"
          "{\"p\":\"d/f\",\"s\":3,\"m\":8,\"h\":\"" +
          h +
          "\",\"rev\":99,\"src\":{\"k\":\"delta\",\"base\":1,\"c\":[{\"f\":0,\"o\":0,\"n\":0}]}},"
          "{\"p\":\"e\",\"s\":3,\"m\":8,\"h\":\"" +
          h + "\",\"src\":{\"k\":\"same\",\"of\":1}}]}");
}

TEST(IndexJson, ReadsBackWhatItWrote) {
  const Index index = sample();
  auto back = parse_index(index_json(index));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->entries, index.entries);
  EXPECT_EQ(back->records, index.records);
  EXPECT_EQ(back->settings, index.settings);
  EXPECT_EQ(back->created_ns, -5);
}

// Keys may come in any order, and unknown ones are skipped at every level, as is "of" on a chunks
// source, where it has no use. A null "rev" reads like a missing one, and missing "settings",
// "dir", "h" and "src" take their defaults.
TEST(IndexJson, DefaultsAndIgnoredKeys) {
  auto index = parse_index(
      "{\"entries\":[{\"src\":{\"k\":\"chunks\",\"c\":[{\"n\":1,\"o\":0,\"f\":0,\"x\":1}],"
      "\"of\":9},\"m\":-1,\"s\":1,\"p\":\"a\",\"rev\":null,\"extra\":[1]},"
      "{\"p\":\"b\",\"s\":0,\"m\":0}],"
      "\"records\":[],\"app\":\"x\",\"created_ns\":0,\"kind\":\"folder\",\"v\":1,\"zz\":{}}");
  ASSERT_TRUE(index.has_value());
  EXPECT_TRUE(index->settings.is_null());
  ASSERT_EQ(index->entries.size(), 2u);
  EXPECT_FALSE(index->entries[0].rev.has_value());
  EXPECT_EQ(index->entries[0].src, Source(Chunks{{{0, 0, 1}}}));
  EXPECT_EQ(index->entries[1].src, Source(Empty{}));
  EXPECT_FALSE(index->entries[1].dir);
  EXPECT_EQ(index->entries[1].h, "");
}

TEST(IndexJson, RefusesWhatIsNotItsShape) {
  // head + tail + "]}" would be a complete index without entries, so the cases built on these two
  // fail for the one thing they add or change.
  const std::string tail = ",\"records\":[],\"entries\":[";
  const std::string head = "{\"v\":1,\"kind\":\"k\",\"created_ns\":0,\"app\":\"a\"";
  // The large numbers are one past their type: 4294967296 is 2^32 for a 32-bit field and
  // 9223372036854775808 is 2^63 for a signed time. An unknown source kind is refused although
  // unknown keys are ignored.
  const std::vector<std::string> bad = {
      "",
      "[]",
      "{\"v\":1}",
      head + ",\"v\":1" + tail + "]}",                              // a key given twice
      head + tail + "{\"p\":\"a\",\"p\":\"b\",\"s\":0,\"m\":0}]}",  // in an entry too
      head + tail + "{\"s\":0,\"m\":0}]}",                          // "p" missing
      head + tail + "{\"p\":\"a\",\"s\":-1,\"m\":0}]}",
      head + tail + "{\"p\":\"a\",\"s\":1.0,\"m\":0}]}",
      head + tail + "{\"p\":\"a\",\"s\":0,\"m\":9223372036854775808}]}",
      head + tail + "{\"p\":\"a\",\"s\":0,\"m\":0,\"dir\":1}]}",
      head + tail + "{\"p\":\"a\",\"s\":0,\"m\":0,\"src\":{\"k\":\"link\"}}]}",
      head + tail + "{\"p\":\"a\",\"s\":0,\"m\":0,\"src\":{\"k\":\"same\"}}]}",
      head + tail +
          "{\"p\":\"a\",\"s\":0,\"m\":0,\"src\":{\"k\":\"chunks\",\"c\":[{\"f\":4294967296,\"o\":0,"
          "\"n\":1}]}}]}",
      head + tail + "{\"p\":\"a\",\"s\":0,\"m\":0,\"src\":{\"k\":\"delta\",\"c\":[]}}]}",
      head + tail + "]} x",
      "{\"v\":4294967296,\"kind\":\"k\",\"created_ns\":0,\"app\":\"a\"" + tail + "]}",
  };
  for (const std::string& text : bad) {
    auto index = parse_index(text);
    ASSERT_FALSE(index.has_value()) << text;
    EXPECT_EQ(index.error(), Error::damaged(reason::kIndex)) << text;
  }
}

// The reader of an index sees its text a window at a time: a value cut by
// the window's end (a number above all, which reads as a shorter number)
// is read again whole, whatever the cut, and an index cut short, or with
// more records than the file has, is refused.
TEST(IndexJson, ReadsTheSameWhereverTheTextIsCut) {
  Index index = sample();
  // Long numbers are cut many times by the small windows. The 19-digit time below is odd and above
  // 2^53, so it would also change if it were read through a double.
  index.created_ns = -1234567890123;
  index.records = {52, 9000, 123456789};
  index.entries[1].m = 1'734'270'000'123'456'789;
  // White space after the closing brace must be accepted, unlike the " x" refused above.
  const std::string text = index_json(index) + " \n";
  auto read = [&](std::string_view whole, std::size_t piece, std::uint64_t max_records) {
    std::size_t at = 0;
    // Hands out at most piece bytes a call, whatever size the reader asks for, and answers false
    // once the text is used up. The position lives outside the lambda so that it carries over
    // between calls.
    const detail::IndexText more = [&](std::string& out, std::size_t) -> Result<bool> {
      if (at >= whole.size()) return false;
      const std::size_t n = std::min(piece, whole.size() - at);
      out.append(whole.substr(at, n));
      at += n;
      return true;
    };
    std::vector<Entry> entries;
    auto got = detail::read_index(
        more,
        [&](Entry&& e) -> Result<void> {
          entries.push_back(std::move(e));
          return {};
        },
        max_records);
    // read_index passes entries to the callback one by one, so they are put back into the index
    // here to compare it whole.
    if (got) got->entries = std::move(entries);
    return got;
  };
  for (std::size_t piece : {1, 2, 3, 5, 7, 64}) {
    auto got = read(text, piece, 3);
    ASSERT_TRUE(got.has_value()) << piece;
    EXPECT_EQ(got->entries, index.entries) << piece;
    EXPECT_EQ(got->records, index.records) << piece;
    EXPECT_EQ(got->created_ns, index.created_ns) << piece;
    EXPECT_EQ(got->settings, index.settings) << piece;

    // Dropping 3 bytes removes the white space and the last brace, the smallest cut that leaves
    // the index incomplete. 20 bytes end inside the word "folder".
    for (std::size_t cut : {text.size() - 3, text.size() / 2, std::size_t{20}}) {
      auto short_text = read(std::string_view(text).substr(0, cut), piece, 3);
      ASSERT_FALSE(short_text.has_value()) << piece << " " << cut;
      EXPECT_EQ(short_text.error(), Error::damaged(reason::kIndex));
    }
    // The limit is inclusive: the three records pass with 3 above and are refused with 2.
    auto too_many = read(text, piece, 2);
    ASSERT_FALSE(too_many.has_value());
    EXPECT_EQ(too_many.error(), Error::damaged(reason::kIndex));
  }
}

}  // namespace
}  // namespace kestrin_pack
