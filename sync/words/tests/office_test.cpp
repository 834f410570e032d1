// Office documents built as small ZIP archives.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "sync/archive/tests/archive_bytes.h"
#include "sync/words/words.h"
#include "testing/temp_dir.h"

namespace kestrin_sync::words {
namespace {

using archive::testing::Bytes;
using archive::testing::from_text;
using archive::testing::make_zip;
using archive::testing::ZipMember;
using Words = std::vector<std::string>;

// Writes the archive under `name` and returns its path. The stream closes on return, so the bytes
// are on disk before a caller opens the file. A second call with the same name replaces the first
// archive, which the loop over entry counts relies on.
std::filesystem::path write_zip(const kestrin::testing::TempDir& dir, const char* name,
                                const std::vector<ZipMember>& members) {
  const Bytes zip = make_zip(members);
  auto path = dir / name;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(zip.data()), static_cast<std::streamsize>(zip.size()));
  return path;
}

ZipMember part(std::string name, std::string_view xml, bool deflate = true) {
  ZipMember m{std::move(name), from_text(xml)};
  m.deflate = deflate;
  return m;
}

bool has(const Words& w, const std::string& word) {
  return std::find(w.begin(), w.end(), word) != w.end();
}

// The part names decide what is read, so cell and slide parts inside a .docx count too, while the
// content types and styles parts give nothing. "body" occurs twice and comes first; the rest tie
// and follow archive order.
TEST(Office, TextPartsOnly) {
  kestrin::testing::TempDir dir("office");
  auto path = write_zip(dir, "a.docx",
                        {part("[Content_Types].xml", "<Types>ignored</Types>"),
                         part("word/document.xml", "<w:t>body body</w:t>"),
                         part("word/header1.xml", "<w:t>heading</w:t>", false),
                         part("word/footer2.xml", "<w:t>footing &amp; more</w:t>"),
                         part("word/styles.xml", "<w:style>styled</w:style>"),
                         part("xl/sharedStrings.xml", "<si>cell</si>"),
                         part("ppt/slides/slide7.xml", "<a:t>slide</a:t>"),
                         part("content.xml", "<text:p>opendoc</text:p>")});
  // The upper-case extension of the relative name must still select the office reader.
  EXPECT_EQ(extract(path, "docs/A.DOCX"),
            (Words{"body", "heading", "footing", "more", "cell", "slide", "opendoc"}));
}

// One part that cannot be read and one whose checksum differs are skipped, and the parts around
// them still give their words.
TEST(Office, EncryptedBodyLeavesHeadersAndFooters) {
  kestrin::testing::TempDir dir("office");
  ZipMember body = part("word/document.xml", "<w:t>secret</w:t>");
  body.encrypted = true;
  ZipMember damaged = part("word/footer1.xml", "<w:t>damaged</w:t>", false);
  damaged.declared_crc = 1;
  auto path = write_zip(dir, "b.docx",
                        {body, part("word/header1.xml", "<w:t>header</w:t>"), damaged,
                         part("word/footer2.xml", "<w:t>footer</w:t>")});
  EXPECT_EQ(office_words(path), (Words{"header", "footer"}));
}

TEST(Office, TwoHundredPartsAtMost) {
  kestrin::testing::TempDir dir("office");
  std::vector<ZipMember> slides;
  for (int i = 1; i <= 300; ++i) {
    slides.push_back(part("ppt/slides/slide" + std::to_string(i) + ".xml",
                          "<a:t>s" + std::to_string(i) + "</a:t>", false));
  }
  const Words w = office_words(write_zip(dir, "deck.pptx", slides));
  // The words s1 to s200 are distinct and below the 400-word cap, so it is the part limit that
  // cuts the list here, not the ranking.
  EXPECT_EQ(w.size(), 200u);
  EXPECT_TRUE(has(w, "s200"));
  EXPECT_FALSE(has(w, "s201"));
}

TEST(Office, TooManyEntriesGiveNoWords) {
  kestrin::testing::TempDir dir("office");
  // The entry count is tested on both sides of the limit: 10,000 entries are read, one more gives
  // an empty list even though the body is the first member.
  for (std::size_t n : {std::size_t{10'000}, std::size_t{10'001}}) {
    std::vector<ZipMember> members(n);
    members[0] = part("word/document.xml", "<w:t>present</w:t>", false);
    for (std::size_t i = 1; i < n; ++i) members[i].name = "media/" + std::to_string(i);
    const Words w = office_words(write_zip(dir, "many.docx", members));
    EXPECT_EQ(has(w, "present"), n == 10'000) << n;
  }
}

TEST(Office, EightMebibytesPerPartThirtyTwoInAll) {
  kestrin::testing::TempDir dir("office");
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  std::vector<ZipMember> parts;
  for (int i = 1; i <= 5; ++i) {
    std::string xml = "<w:t>mark" + std::string(1, static_cast<char>('a' + i)) + "</w:t>";
    // Padding to 8 MiB - 4 puts the blank before "beyond" at that offset and b, e, y in the last
    // three bytes of the allowance.
    xml.resize(8 * kMiB - 4, ' ');
    xml += " beyond ";  // the 8 MiB cut falls inside this word
    xml.resize(8 * kMiB + 64, ' ');
    parts.push_back(part("word/header" + std::to_string(i) + ".xml", xml));
  }
  const Words w = office_words(write_zip(dir, "big.docx", parts));
  // Four parts of 8 MiB use up the 32 MiB, so the fifth part's "markf" is missing. "bey" occurs
  // four times and ranks first.
  EXPECT_EQ(w, (Words{"bey", "markb", "markc", "markd", "marke"}));
}

TEST(Office, NotAnArchive) {
  kestrin::testing::TempDir dir("office");
  { std::ofstream(dir / "fake.docx") << "just text, not a zip"; }
  EXPECT_TRUE(office_words(dir / "fake.docx").empty());
  EXPECT_TRUE(office_words(dir / "missing.docx").empty());
}

}  // namespace
}  // namespace kestrin_sync::words
