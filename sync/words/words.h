#pragma once
// The search words of a file's content: a short list of its most frequent
// normalised words, most frequent first. Plain-text kinds are read directly,
// office documents as ZIP archives whose XML parts hold the text; every other
// kind has no words. Extraction never fails: what cannot be opened, read or
// decoded yields fewer words or none.
//
// Also the small rules the rest of the service shares: the extension of a
// path, whether a path can carry words, and the normaliser of one word.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin_sync::words {

// Most words a list holds.
inline constexpr std::size_t kMaxWords = 400;

// The lower-cased extension of a relative path, without the dot: empty when
// the last segment has no dot, starts with its only dot, ends with it, or has
// more than 10 bytes after it. Only ASCII letters are lower-cased.
std::string ext(std::string_view path);

// True when the extension is a text kind or an office kind.
bool has_words(std::string_view path);

// The word list of a regular file: `file` is where its content is read,
// `name` its relative path in its folder, whose extension decides the kind.
std::vector<std::string> extract(const std::filesystem::path& file, std::string_view name);

// The word list of an office document (docx, xlsx, pptx, odt, ...).
std::vector<std::string> office_words(const std::filesystem::path& file);

// The ranking of a text's words: counted, most frequent first, ties in the
// order of first occurrence, at most 400.
std::vector<std::string> words_of(std::string_view text);

// One word folded (Arabic letter forms unified, vowel marks dropped, full
// lower case); none when the result has fewer than 2 or more than 40
// characters or is all ASCII digits.
std::optional<std::string> normalise(std::string_view word);

// Markup removed (each tag becomes one space) and the five predefined
// entities decoded.
std::string xml_text(std::string_view text);

// The pieces of a text between characters that are not word characters
// (letters and digits in the Unicode sense, and the Arabic tatweel and vowel
// marks), in order; empty pieces are left out.
std::vector<std::string_view> pieces(std::string_view text);

// The text in full Unicode lower case, character by character.
std::string lower(std::string_view text);

}  // namespace kestrin_sync::words
