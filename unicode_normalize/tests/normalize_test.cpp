/*
 * Checks `normalize_into` in two ways: against tables of hand-worked results and against ICU on
 * generated text. Most tests go through `run`, which supplies a buffer and turns the written bytes
 * into a string; the one about untouched bytes calls the function directly, because it has to
 * inspect the buffer itself. Inputs are spelled as code points and encoded by `utf8`.
 */
#include "unicode_normalize/normalize.h"

#include <gtest/gtest.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <random>
#include <string>
#include <vector>

namespace pn_unicode_normalize {
namespace {

// In order: input bytes, code points after decomposition, longest run of marks, output bytes.
constexpr Limits kNameLimits{8192, 8192, 1024, 8192};

// Encodes through ICU, so expected texts do not depend on the UTF-8 writer under test.
std::string utf8(std::u32string_view cps) {
  std::string out;
  for (char32_t c : cps) icu::UnicodeString(static_cast<UChar32>(c)).toUTF8String(out);
  return out;
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

struct Normalised {
  std::expected<Outcome, Refusal> result;
  std::string text;  // the output bytes when it succeeded
};

// `text` is taken from the buffer only on success and stays empty after a refusal. `buffer_size`
// is separate from the output limit, so a test can make either one the tighter.
Normalised run(std::string_view input, Form form, const Limits& limits = kNameLimits,
               std::size_t buffer_size = 8192) {
  std::vector<std::uint8_t> buffer(buffer_size, 0);
  Normalised r{normalize_into(input, form, limits, buffer), {}};
  if (r.result) r.text.assign(reinterpret_cast<const char*>(buffer.data()), r.result->output_bytes);
  return r;
}

TEST(NormalizeInto, MeasuresAndWritesTheNormalisedText) {
  const std::string e_acute = utf8(U"e\u0301");
  struct Case {
    const char* what;
    std::string input;
    Form form;
    Outcome outcome;
    std::string output;
  };
  // Each outcome lists input bytes, code points, longest run and output bytes. For the reordering
  // case, s and two 2-byte marks make 5 bytes, 3 code points and a run of 2. Sorting puts U+0323
  // before U+0307, s composes with each in turn, and the single result U+1E69 takes 3 bytes.
  const Case cases[] = {
      {"empty input", "", Form::Nfc, {0, 0, 0, 0}, ""},
      {"ascii stays", "Report.txt", Form::Nfc, {10, 10, 0, 10}, "Report.txt"},
      {"composes e + acute", e_acute, Form::Nfc, {3, 2, 1, 2}, utf8(U"\u00e9")},
      {"decomposes under NFD", utf8(U"\u00e9"), Form::Nfd, {2, 2, 1, 3}, e_acute},
      // A Hangul syllable counts as its jamo and composes back into one syllable.
      {"hangul LVT under NFC", utf8(U"\uac01"), Form::Nfc, {3, 3, 0, 3}, utf8(U"\uac01")},
      {"hangul LVT under NFD",
       utf8(U"\uac01"),
       Form::Nfd,
       {3, 3, 0, 9},
       utf8(U"\u1100\u1161\u11a8")},
      {"ligature fi under NFKC", utf8(U"\ufb01"), Form::Nfkc, {3, 2, 0, 2}, "fi"},
      {"ligature fi under NFKD", utf8(U"\ufb01"), Form::Nfkd, {3, 2, 0, 2}, "fi"},
      {"ligature fi under NFC", utf8(U"\ufb01"), Form::Nfc, {3, 1, 0, 3}, utf8(U"\ufb01")},
      // Excluded from composition: the output is longer than the input.
      {"composition exclusion", utf8(U"\u0958"), Form::Nfc, {3, 2, 1, 6}, utf8(U"\u0915\u093c")},
      // Marks are reordered by combining class (220 before 230) and then composed.
      {"reorders marks", utf8(U"s\u0307\u0323"), Form::Nfc, {5, 3, 2, 3}, utf8(U"\u1e69")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Normalised r = run(c.input, c.form);
    // Stops the test on a refusal, since the next line dereferences the result; the refusal code
    // is read only when the assertion fails.
    ASSERT_TRUE(r.result.has_value()) << int(r.result.error());
    EXPECT_EQ(*r.result, c.outcome);
    EXPECT_EQ(r.text, c.output);
  }
}

TEST(NormalizeInto, RefusesAtEachLimit) {
  const std::string acute = utf8(U"\u0301");
  struct Case {
    const char* what;
    std::string input;
    Limits limits;
    std::size_t buffer;
    std::expected<Outcome, Refusal> expected;
  };
  // The limits are inclusive, so cases come in pairs on either side of an edge. With 1024 acutes
  // the input is 1 + 2048 = 2049 bytes; e absorbs the first acute into a 2-byte letter and the
  // other 1023 remain, giving 2 + 2046 = 2048 bytes. In the 8192-mark case e itself counts, so the
  // last mark is code point 8193, while the run limit of 10000 is still far off. U+0958 needs 6
  // output bytes, hence the limits and buffers of 5 and 6.
  const Case cases[] = {
      {"input at the limit", std::string(8192, 'a'), kNameLimits, 8192,
       Outcome{8192, 8192, 0, 8192}},
      {"input one byte over", std::string(8193, 'a'), kNameLimits, 8192,
       std::unexpected(Refusal::InputTooLong)},
      // The input check comes first, before any counting.
      {"input over with every other limit zero",
       "ab",
       {1, 0, 0, 0},
       0,
       std::unexpected(Refusal::InputTooLong)},
      {"run of 1024 marks", "e" + repeat(acute, 1024), kNameLimits, 8192,
       Outcome{2049, 1025, 1024, 2048}},
      {"run of 1025 marks", "e" + repeat(acute, 1025), kNameLimits, 8192,
       std::unexpected(Refusal::NonStarterRunTooLong)},
      {"8192 marks past the code point limit",
       "e" + repeat(acute, 8192),
       {20000, 8192, 10000, 20000},
       20000,
       std::unexpected(Refusal::TooManyCodePoints)},
      // Two code points once decomposed, though the input is one character.
      {"decomposition counts",
       utf8(U"\u00e9"),
       {8, 1, 8, 8},
       8,
       std::unexpected(Refusal::TooManyCodePoints)},
      {"output over the limit",
       utf8(U"\u0958"),
       {8, 8, 8, 5},
       8,
       std::unexpected(Refusal::OutputTooLong)},
      {"output exactly the limit", utf8(U"\u0958"), {8, 8, 8, 6}, 6, Outcome{3, 2, 1, 6}},
      {"buffer one byte short",
       utf8(U"\u0958"),
       {8, 8, 8, 8},
       5,
       std::unexpected(Refusal::BufferTooSmall)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Normalised r = run(c.input, Form::Nfc, c.limits, c.buffer);
    // Compares the whole outcome on success and the exact refusal otherwise, so being refused for
    // another reason also fails.
    EXPECT_EQ(r.result, c.expected);
  }
}

TEST(NormalizeInto, LeavesTheRestOfTheBufferAlone) {
  // 0xAA serves as a marker: any byte written beyond the output would show up as a change.
  std::vector<std::uint8_t> buffer(16, 0xAA);
  auto r = normalize_into(utf8(U"e\u0301"), Form::Nfc, kNameLimits, buffer);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->output_bytes, 2u);
  // U+00E9 in UTF-8: 0xC0 | (0xE9 >> 6) is 0xC3, and 0x80 | (0xE9 & 0x3F) is 0xA9.
  EXPECT_EQ(buffer[0], 0xC3);
  EXPECT_EQ(buffer[1], 0xA9);
  for (std::size_t i = 2; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xAA) << i;

  // A refusal writes nothing at all.
  std::vector<std::uint8_t> small(5, 0xAA);
  // The output needs 6 bytes and the buffer has 5; the size is compared before the writing pass
  // begins, so not even the first character is stored.
  EXPECT_FALSE(normalize_into(utf8(U"\u0958"), Form::Nfc, kNameLimits, small).has_value());
  EXPECT_EQ(small, std::vector<std::uint8_t>(5, 0xAA));
}

TEST(NormalizeInto, ReadsIllFormedBytesAsReplacementCharacters) {
  // 0xFF can never start a sequence, and 0xE9 lacks its continuation bytes, so each becomes one
  // U+FFFD and the z after them survives. The last three bytes would encode a surrogate, which
  // UTF-8 forbids; they are read as three separate errors, not one.
  Normalised r = run("a\xff\xe9z\xed\xa0\x80", Form::Nfc);
  ASSERT_TRUE(r.result.has_value());
  EXPECT_EQ(r.text, utf8(U"a\ufffd\ufffdz\ufffd\ufffd\ufffd"));
}

// Our segment-at-a-time normaliser must agree with the reference normaliser on
// mixed text: reordering across several marks, blocked and unblocked
// compositions, starters that compose with starters, Hangul, exclusions and
// compatibility mappings.
TEST(NormalizeInto, AgreesWithTheReferenceNormaliser) {
  // Small on purpose, so that short random strings often put interacting characters side by side,
  // such as the jamo U+1100, U+1161 and U+11A8, which join into one syllable.
  const std::u32string pool =
      U"aeAOsuKk\u00e9\u00c5\u212b\u1e69\u1e0b\u01d5\u0301\u0300\u0308\u0323\u0307\u0315"
      U"\u031b\u05b0\u0f71\u0f72\u0f73\u0344\u0345\u0958\u093c\u0915\u0b47\u0b3e\u0b57"
      U"\u304b\u3099\u1100\u1161\u11a8\uac00\uac01\ufb01\u2126\u00bd\ufdfa\u1f80\u03b9"
      U"\U0001D15E\U0001D165\U0001D16E\u0345\u1dce\u0335";
  UErrorCode err = U_ZERO_ERROR;
  // The order must follow the values of `Form`, because `f` below both indexes this array and is
  // cast to the enum. One `err` serves all four calls, as ICU functions do nothing once it holds a
  // failure.
  const icu::Normalizer2* reference[] = {
      icu::Normalizer2::getNFCInstance(err), icu::Normalizer2::getNFDInstance(err),
      icu::Normalizer2::getNFKCInstance(err), icu::Normalizer2::getNFKDInstance(err)};
  ASSERT_TRUE(U_SUCCESS(err));
  // The fixed seed repeats the same inputs on every run, so a failure can be reproduced.
  std::mt19937 rng(20240611);
  // Both bounds are inclusive, hence `pool.size() - 1`; a length of 0 also covers the empty text.
  std::uniform_int_distribution<std::size_t> length(0, 12), pick(0, pool.size() - 1);
  for (int iteration = 0; iteration < 20000; ++iteration) {
    std::u32string cps;
    for (std::size_t n = length(rng); n > 0; --n) cps += pool[pick(rng)];
    const std::string input = utf8(cps);
    for (int f = 0; f < 4; ++f) {
      std::string expected;
      icu::UnicodeString src = icu::UnicodeString::fromUTF8(input);
      reference[f]->normalize(src, err).toUTF8String(expected);
      ASSERT_TRUE(U_SUCCESS(err));
      // The limits are far above what 12 characters can reach, and the 4096-byte buffer leaves
      // about 341 bytes for each, so a refusal here is an error.
      Normalised r =
          run(input, static_cast<Form>(f), {1 << 20, 1 << 20, 1 << 20, 1 << 20}, 1 << 12);
      ASSERT_TRUE(r.result.has_value());
      ASSERT_EQ(r.text, expected) << "form " << f << " input " << testing::PrintToString(input);
    }
  }
}

}  // namespace
}  // namespace pn_unicode_normalize
