/*
 * Checks the path rules, the folding and ranking of words, the markup stripper and the extraction
 * of text files. Most tests walk a table of inputs and expected results, and a failing row prints
 * its input or file name. The extraction tests write exact bytes into a temporary folder and read
 * them back through `extract`, so they cover reading, decoding, splitting and ranking together.
 * Text outside ASCII is spelled as UTF-8 bytes, which keeps the expected results exact to the
 * byte.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "sync/words/words.h"
#include "testing/temp_dir.h"

namespace kestrin_sync::words {
namespace {

using Words = std::vector<std::string>;

// Takes a view with its length, so zero bytes inside UTF-16 samples are written too. The file is
// closed on return, before `extract` opens it.
void write_bytes(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The edges are a dot at index 0 (no extension) against one at index 1 ("..profile" has one), and
// 10 bytes after the dot against 11. A backslash does not separate segments, and the accented
// capital stays as it is because the lower-casing covers ASCII alone.
TEST(Ext, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"notes.TXT", "txt"},
      {".bashrc", ""},
      {"file.", ""},
      {"a/b.c/d", ""},
      {"x.abcdefghijk", ""},
      {"x.abcdefghij", "abcdefghij"},
      {"..profile", "profile"},
      {"Report.DOCX", "docx"},
      {"archive.tar.gz", "gz"},
      {"dir.x\\name", "x\\name"},
      {"a/.hidden", ""},
      {"caf\xC3\x89.T\xC3\x89", "t\xC3\x89"},
  };
  for (const auto& [path, e] : cases) EXPECT_EQ(ext(path), e) << path;
}

// The last extension alone counts, so "x.docx.zip" has no words although an office extension
// stands before it.
TEST(HasWords, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"a/Report.DOCX", true}, {"b/page.htm", true}, {"x.ODS", true},     {"src/main.rs", true},
      {"photo.jpg", false},    {"book.pdf", false},  {"Makefile", false}, {"x.docx.zip", false},
  };
  for (const auto& [path, yes] : cases) EXPECT_EQ(has_words(path), yes) << path;
}

// The length limits apply to characters after folding: forty letters pass, forty-one do not, and
// the single U+0130 passes the minimum of two because it folds into two.
TEST(Normalise, Table) {
  const std::string forty(40, 'k');
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Hello", "hello"},
      {"a", std::nullopt},
      {"2024", std::nullopt},
      {"x2", "x2"},
      {forty, forty},
      {forty + "k", std::nullopt},
      {"\xD9\xA3\xD9\xA4", "\xD9\xA3\xD9\xA4"},  // Arabic-Indic digits are not ASCII digits
      {"\xC4\xB0", "i\xCC\x87"},                 // U+0130: one character, two after folding
      {"\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x83"},  // no final-sigma context
      {"STRASSE", "strasse"},
      {"\xD9\x85\xD8\xAF\xD8\xB1\xD8\xB3\xD8\xA9", "\xD9\x85\xD8\xAF\xD8\xB1\xD8\xB3\xD9\x87"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalise(in), out) << in;
}

TEST(Normalise, ArabicFormsMeetInOneWord) {
  // الْكِتَابُ and الكتاب; مدرسة and مدرسه; أحمد and احمد.
  const std::pair<const char*, const char*> same[] = {
      {"\xD8\xA7\xD9\x84\xD9\x92\xD9\x83\xD9\x90\xD8\xAA\xD9\x8E\xD8\xA7\xD8\xA8\xD9\x8F",
       "\xD8\xA7\xD9\x84\xD9\x83\xD8\xAA\xD8\xA7\xD8\xA8"},
      {"\xD9\x85\xD8\xAF\xD8\xB1\xD8\xB3\xD8\xA9", "\xD9\x85\xD8\xAF\xD8\xB1\xD8\xB3\xD9\x87"},
      {"\xD8\xA3\xD8\xAD\xD9\x85\xD8\xAF", "\xD8\xA7\xD8\xAD\xD9\x85\xD8\xAF"},
  };
  for (const auto& [a, b] : same) {
    // Two empty results would compare equal, so the test first makes sure that the folded word
    // exists.
    ASSERT_TRUE(normalise(a).has_value()) << a;
    EXPECT_EQ(normalise(a), normalise(b)) << a;
    // Vowel marks must count as word characters when the text is split, or the marked spelling
    // would fall apart into several pieces here.
    EXPECT_EQ(words_of(a), words_of(b)) << a;
  }
}

// Covers counting across letter case, ties kept in order of first occurrence, dropped numbers and
// single letters, and a replacement character that separates words.
TEST(WordsOf, Ranking) {
  const std::pair<const char*, Words> cases[] = {
      {"Hello hello HELLO world", {"hello", "world"}},
      {"bb aa bb aa cc", {"bb", "aa", "cc"}},
      {"2024 x2 12", {"x2"}},
      {"a b c", {}},
      {"caf\xC3\xA9--caf\xC3\xA9 \xEF\xBF\xBDzz", {"caf\xC3\xA9", "zz"}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(words_of(text), expected) << text;
}

TEST(WordsOf, FourHundredAtMost) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "w" + std::to_string(i) + " ";
  // With these two, "w999" occurs three times and moves to the front. The others tie at one, so w0
  // to w398 fill the remaining 399 places.
  text += "w999 w999";
  auto w = words_of(text);
  ASSERT_EQ(w.size(), 400u);
  EXPECT_EQ(w[0], "w999");
  EXPECT_EQ(w[1], "w0");
  EXPECT_EQ(w[399], "w398");
}

// Counting stops at w50000, the 50,001st distinct word, so the tail is not reached. Were it
// counted, "w50" would have four occurrences and rank first instead of staying at index 50.
TEST(WordsOf, StopsAfterFiftyThousandAndOneDistinctWords) {
  std::string text;
  for (int i = 0; i < 60'000; ++i) text += "w" + std::to_string(i) + " ";
  // Occurrences after the cut are not counted, not even of earlier words.
  text += "w50 w50 w50 w59999";
  auto w = words_of(text);
  ASSERT_EQ(w.size(), 400u);
  EXPECT_EQ(w[0], "w0");
  EXPECT_EQ(w[50], "w50");
}

// Pins the decoding order: the ampersand goes first, so "&amp;lt;" turns into "&lt;" and then into
// "<". Names outside the five and numeric references stay as text, and a lone ">" disappears.
TEST(XmlText, MarkupAndEntities) {
  const std::pair<const char*, const char*> cases[] = {
      {"<p>caf&amp;eacute;</p>", " caf&eacute; "},
      {"a &amp;lt; b", "a < b"},
      {"x > y <b>z", "x  y  z"},
      {"&quot;q&quot; &apos;s&apos; &#65;", "\"q\" 's' &#65;"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(xml_text(in), out) << in;
}

// The strings with zero bytes carry an explicit length, since a plain literal would end at the
// first zero. The same markup is stored as .html and .txt to show that the text kind keeps "amp"
// as a word.
TEST(Extract, TextKinds) {
  kestrin::testing::TempDir dir("words");
  struct Case {
    const char* name;
    std::string bytes;
    Words words;
  };
  const std::string html = "<p>caf&amp;eacute;</p>";
  const Case cases[] = {
      {"le.txt", std::string("\xFF\xFEh\0i\0", 6), {"hi"}},
      {"odd.txt", std::string("\xFF\xFEh\0i\0j", 7), {"hi"}},
      {"be.txt", std::string("\xFE\xFF\0h\0i", 6), {"hi"}},
      // An unpaired surrogate splits the word around it.
      {"pair.txt",
       std::string("\xFF\xFE"
                   "a\0b\0\x00\xD8"
                   "c\0d\0",
                   12),
       {"ab", "cd"}},
      {"bom.md", "\xEF\xBB\xBFword word other", {"word", "other"}},
      {"plain.md", "word word other", {"word", "other"}},
      {"page.html", html, {"caf", "eacute"}},
      {"page.txt", html, {"caf", "amp", "eacute"}},
      {"data.XML", "a &amp;lt; bc", {"bc"}},
      {"bad.txt",
       "ab\xC3"
       "cd",
       {"ab", "cd"}},
      {"photo.jpg", "words words", {}},
  };
  for (const auto& c : cases) {
    write_bytes(dir / c.name, c.bytes);
    EXPECT_EQ(extract(dir / c.name, c.name), c.words) << c.name;
  }
  // The kind comes from the relative name, not from the file's own name.
  EXPECT_EQ(extract(dir / "photo.jpg", "renamed.txt"), (Words{"words"}));
  // A missing file and a folder both give an empty list instead of an error.
  EXPECT_TRUE(extract(dir / "missing.txt", "missing.txt").empty());
  EXPECT_TRUE(extract(dir.path(), "folder.txt").empty());
}

TEST(Extract, ReadsFourMebibytesAtMost) {
  kestrin::testing::TempDir dir("words");
  const std::size_t limit = std::size_t{4} << 20;
  // "early", blanks, then `tail` placed so that it ends `past` bytes after
  // the limit (before it when negative).
  auto sized = [&](std::string_view tail, std::ptrdiff_t past) {
    std::string text = "early";
    // For " lately" and 2, the text ends two bytes after the limit, so "ly" is cut off and "late"
    // remains. For " late" and 5, the whole tail lies beyond the limit.
    const auto end = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(limit) + past);
    text.resize(end - tail.size(), ' ');
    text += tail;
    return text;
  };
  struct Case {
    const char* name;
    std::string bytes;
    Words words;
  };
  const Case cases[] = {
      {"empty.txt", "", {}},
      {"small.txt", "tiny note, tiny", {"tiny", "note"}},
      {"under.txt", sized(" late", -1), {"early", "late"}},
      {"at.txt", sized(" late", 0), {"early", "late"}},
      // The word that crosses the limit is cut there.
      {"over.txt", sized(" lately", 2), {"early", "late"}},
      {"beyond.txt", sized(" late", 5), {"early"}},
      // A character cut at the limit is no letter.
      {"cut.txt", sized(" caf\xC3\xA9", 1), {"early", "caf"}},
  };
  for (const auto& c : cases) {
    write_bytes(dir / c.name, c.bytes);
    EXPECT_EQ(extract(dir / c.name, c.name), c.words) << c.name;
  }
}

TEST(Extract, ReadsAFileThatDoesNotTellItsSize) {
  // A kernel file says it is empty and holds text all the same.
  const auto w = extract("/proc/self/status", "status.txt");
  // The line "VmRSS" is found in lower case, which shows that the content was read although the
  // reported size is zero.
  EXPECT_NE(std::find(w.begin(), w.end(), "vmrss"), w.end());
}

// `pieces` keeps case and bare numbers, which `words_of` would fold or drop later; an underscore
// separates.
TEST(Pieces, SplitLikeWordCharacters) {
  EXPECT_EQ(pieces("Reports/Annual Report 2024.PDF"),
            (std::vector<std::string_view>{"Reports", "Annual", "Report", "2024", "PDF"}));
  EXPECT_EQ(pieces("--a_b--"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_TRUE(pieces("!!! ...").empty());
}

}  // namespace
}  // namespace kestrin_sync::words
