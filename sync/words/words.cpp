/*
 * Turns the content of a file into a ranked list of search words. `extract` picks the route by
 * extension: text kinds are read up to a limit, decoded to UTF-8 and, for markup, stripped of
 * tags, while office kinds go to `office_words`, which gathers the text of chosen ZIP parts. Both
 * routes end in `words_of`, which splits the text with `pieces`, folds each piece with
 * `normalise`, then counts and ranks. Failures on the way become a skipped part or an empty list.
 * The functions share constants but no changing state.
 */
#include "sync/words/words.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>

#include "base/file.h"
#include "base/utf8.h"
#include "sync/archive/archive.h"

namespace kestrin_sync::words {

namespace {

// Compared with the result of `ext`, so entries must be lower case, without a dot and at most 10
// bytes long. The array size must match the list: a spare slot would be an empty string and match
// paths that have no extension.
constexpr std::array<std::string_view, 38> kTextKinds = {
    "txt", "md",  "markdown", "csv",  "tsv", "json", "xml", "html", "htm", "log",
    "ini", "cfg", "conf",     "yaml", "yml", "toml", "rs",  "py",   "js",  "ts",
    "tsx", "jsx", "cs",       "java", "c",   "h",    "cpp", "hpp",  "go",  "sql",
    "ps1", "sh",  "bat",      "css",  "rtf", "srt",  "vtt", "tex"};
constexpr std::array<std::string_view, 9> kOfficeKinds = {"docx", "xlsx", "pptx", "docm", "xlsm",
                                                          "pptm", "odt",  "ods",  "odp"};

constexpr std::size_t kTextRead = std::size_t{4} << 20;
// The least a text file's buffer grows by when the file is longer than it
// said.
constexpr std::size_t kTextStep = std::size_t{64} << 10;
// Bounds the memory of the counting table; `words_of` stops at the first distinct word beyond it.
constexpr std::size_t kMaxDistinct = 50'000;
constexpr std::size_t kOfficeEntries = 10'000;
constexpr std::size_t kOfficeParts = 200;
// Counts unpacked bytes, so a small archive that expands enormously is still cut. Four parts read
// to this limit use up `kOfficeBudget`.
constexpr std::uint64_t kPartRead = std::uint64_t{8} << 20;
constexpr std::uint64_t kOfficeBudget = std::uint64_t{32} << 20;

bool listed(std::string_view e, std::span<const std::string_view> kinds) {
  return std::find(kinds.begin(), kinds.end(), e) != kinds.end();
}

// Malformed input arrives as a negative value and separates words. The Arabic tatweel and vowel
// marks count as word characters so that a marked word stays in one piece until `normalise` drops
// them.
bool is_word_char(UChar32 c) {
  if (c < 0) return false;
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  if (c == 0x0640 || (c >= 0x064B && c <= 0x0652)) return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The macro does no checking, so `c` must be a valid code point and not a surrogate. Four bytes is
// the longest UTF-8 form.
void append_utf8(std::string& out, UChar32 c) {
  char buf[4];
  std::int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, c);
  out.append(buf, static_cast<std::size_t>(n));
}

// The full lower-case mapping of one character, appended as UTF-8; returns
// the number of characters appended.
std::size_t append_lower(std::string& out, UChar32 c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return 1;
  }
  UChar src[2];
  std::int32_t len = 0;
  // A character above U+FFFF takes two UTF-16 units, hence the array of two.
  U16_APPEND_UNSAFE(src, len, c);
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: no language-specific mappings.
  const std::int32_t n = u_strToLower(dst, 8, src, len, "", &status);
  // If the mapping fails or does not fit, the character is kept unchanged and counts as one.
  if (U_FAILURE(status) || n > 8) {
    append_utf8(out, c);
    return 1;
  }
  // Counts code points, not units or bytes, because `normalise` limits the length in characters;
  // U+0130 gives 2.
  std::size_t count = 0;
  for (std::int32_t i = 0; i < n;) {
    UChar32 d;
    U16_NEXT(dst, i, n, d);
    append_utf8(out, d);
    ++count;
  }
  return count;
}

// UTF-16 code units from the bytes (a trailing odd byte is ignored), unpaired
// surrogates replaced, as UTF-8.
std::string from_utf16(std::span<const std::uint8_t> bytes, bool big_endian) {
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t i) -> std::uint16_t {
    const std::uint8_t a = bytes[2 * i];
    const std::uint8_t b = bytes[2 * i + 1];
    return big_endian ? static_cast<std::uint16_t>((a << 8) | b)
                      : static_cast<std::uint16_t>((b << 8) | a);
  };
  std::string out;
  out.reserve(units);
  for (std::size_t i = 0; i < units; ++i) {
    const std::uint16_t u = unit(i);
    // A high surrogate needs a low one right after it. For D83D DE00 the sum is 0x10000 + 0xF400 +
    // 0x200 = 0x1F600, and the extra increment skips the second unit.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const std::uint16_t v = unit(i + 1);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      // U+FFFD is not a word character, so a broken pair splits the word around it.
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

// A byte order mark selects the encoding and is removed, or it would stay in front of the first
// word. Without a mark the bytes are taken as UTF-8 and malformed ones are replaced.
std::string decode_text(std::span<const std::uint8_t> b) {
  if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) return from_utf16(b.subspan(2), false);
  if (b.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF) return from_utf16(b.subspan(2), true);
  std::size_t from = 0;
  if (b.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) from = 3;
  return kestrin::base::lossy_utf8(
      std::string_view(reinterpret_cast<const char*>(b.data()) + from, b.size() - from));
}

// Goes through the text once from left to right and does not look again at what it inserted.
// `from` must not be empty: an empty match would not move `at` forward and the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t at = 0;
  for (;;) {
    const std::size_t hit = s.find(from, at);
    if (hit == std::string::npos) break;
    out.append(s, at, hit - at);
    out.append(to);
    at = hit + from.size();
  }
  // Still zero means there was no match, so the string is left alone without a copy.
  if (at == 0) return;
  out.append(s, at, std::string::npos);
  s = std::move(out);
}

// The first `limit` bytes of an open file, or all of it when it is
// shorter; none when it cannot be read. The buffer starts at the size the
// file has now, so that a small file costs a small buffer, and grows while
// there is more to read: the file may have grown since, or not tell its size.
std::optional<std::vector<std::uint8_t>> read_head(int fd, std::size_t limit) {
  std::size_t want = 0;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    want = static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), limit));
  }
  std::vector<std::uint8_t> bytes(want);
  std::size_t have = 0;
  for (;;) {
    auto got = kestrin::base::read_full(fd, std::span(bytes).subspan(have));
    if (!got) return std::nullopt;
    have += *got;
    // Unfilled room means the end of the file. Reaching `limit` stops the loop before the probe
    // below, so nothing past the limit is read.
    if (have < bytes.size() || have == limit) break;
    // The buffer is full: one more byte tells the end of the file from a
    // file that grew.
    std::uint8_t next = 0;
    auto more = kestrin::base::read_full(fd, std::span(&next, 1));
    if (!more) return std::nullopt;
    if (*more == 0) break;
    // `have` is below `limit` here, so the new size has room for the probed byte. A file that
    // reports size 0 goes from 0 to 64 KiB, and a full buffer of 100,000 bytes doubles to 200,000.
    bytes.resize(std::min(limit, std::max(have * 2, kTextStep)));
    bytes[have++] = next;
  }
  bytes.resize(have);
  return bytes;
}

// The same names are accepted for all office kinds, and the comparison is case-sensitive. Styles,
// settings and relations are left out because they hold no text of the document.
bool is_office_part(std::string_view name) {
  if (name == "content.xml" || name == "word/document.xml" || name == "xl/sharedStrings.xml") {
    return true;
  }
  if (name.starts_with("ppt/slides/slide") && name.ends_with(".xml")) return true;
  return name.starts_with("word/header") || name.starts_with("word/footer");
}

// Reads up to `limit` bytes of an entry; none when it cannot be opened or
// read, or when it was read to its end and its checksum differs.
std::optional<std::vector<std::uint8_t>> read_part(archive::Source& source,
                                                   const archive::Item& item,
                                                   const archive::ZipEntry& entry,
                                                   std::uint64_t limit) {
  auto reader = archive::open_zip_entry(source, item, entry);
  if (!reader) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(std::size_t{1} << 16);
  bool ended = false;
  while (out.size() < limit) {
    // The last request shrinks to the room left, so the result does not exceed `limit`;
    // `office_words` needs this for its budget.
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit - out.size()));
    auto got = (*reader)->read(std::span(buf.data(), want));
    if (!got) return std::nullopt;
    if (*got == 0) {
      ended = true;
      break;
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
  }
  // The reader's checksum covers the bytes read so far, so it can be compared with the entry's
  // after the end was seen. For a part cut at the limit the two would differ although the data is
  // intact.
  if (ended && (*reader)->crc() != entry.crc) return std::nullopt;
  return out;
}

}  // namespace

std::string ext(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view seg = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = seg.rfind('.');
  // The search runs inside the last segment, so a dot in a folder name does not count. Index 0 is
  // a hidden file such as ".bashrc", whose name is not an extension.
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::size_t after = seg.size() - dot - 1;
  if (after == 0 || after > 10) return {};
  std::string out(seg.substr(dot + 1));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Judges the path without opening the file, so a true result can still go with an empty word list.
bool has_words(std::string_view path) {
  const std::string e = ext(path);
  return listed(e, kTextKinds) || listed(e, kOfficeKinds);
}

// The views point into `text`, which must outlive them; passing a temporary string and keeping the
// result would leave them dangling.
std::vector<std::string_view> pieces(std::string_view text) {
  std::vector<std::string_view> out;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  // The ICU macros index with 32-bit integers, hence the clamp.
  const auto n = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  std::int32_t start = -1;
  for (std::int32_t i = 0; i < n;) {
    // U8_NEXT moves `i` past the character, so its start is kept here; a piece ends where the
    // separator begins, not after it.
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (is_word_char(c)) {
      if (start < 0) start = at;
    } else if (start >= 0) {
      out.push_back(
          text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
      start = -1;
    }
  }
  // A piece that reaches the end of the text has no separator behind it to close it.
  if (start >= 0) out.push_back(text.substr(static_cast<std::size_t>(start)));
  return out;
}

// Changes case and nothing else: marks, letter forms and length stay outside its work, unlike in
// `normalise`.
std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  for (std::int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // A malformed sequence is negative and must be replaced first, since `append_lower` would take
    // it for an ASCII character.
    append_lower(out, c < 0 ? 0xFFFD : c);
  }
  return out;
}

std::optional<std::string> normalise(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  std::size_t chars = 0;
  bool all_digits = true;
  const auto* s = reinterpret_cast<const std::uint8_t*>(word.data());
  const auto n = static_cast<std::int32_t>(std::min<std::size_t>(word.size(), INT32_MAX));
  for (std::int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) c = 0xFFFD;
    // Dropped characters are not counted, so a word with and without vowel marks has the same
    // length and the same result.
    if ((c >= 0x064B && c <= 0x0652) || c == 0x0640 || c == 0x0670) continue;
    // Alef with madda, hamza or wasla becomes plain alef; below, teh marbuta becomes heh and alef
    // maksura becomes yeh. Spellings that differ in these letters then share one table entry.
    if (c == 0x0622 || c == 0x0623 || c == 0x0625 || c == 0x0671) c = 0x0627;
    if (c == 0x0629) c = 0x0647;
    if (c == 0x0649) c = 0x064A;
    if (c == 0x0627 || c == 0x0647 || c == 0x064A) {
      append_utf8(out, c);
      ++chars;
      all_digits = false;
    } else {
      const std::size_t before = out.size();
      chars += append_lower(out, c);
      // Looks at the bytes just added. Bytes of a non-ASCII character lie outside '0' to '9', so
      // digits of other scripts clear the flag and such numbers are kept.
      for (std::size_t k = before; k < out.size(); ++k) {
        if (out[k] < '0' || out[k] > '9') all_digits = false;
      }
    }
    // Checked inside the loop so that a very long piece is given up at its 41st character.
    if (chars > 40) return std::nullopt;
  }
  if (chars < 2 || all_digits) return std::nullopt;
  return out;
}

std::vector<std::string> words_of(std::string_view text) {
  struct Seen {
    std::uint32_t count = 0;
    std::size_t first = 0;
  };
  std::unordered_map<std::string, Seen> table;
  std::size_t position = 0;
  for (std::string_view piece : pieces(text)) {
    // Counts rejected pieces too, which does no harm because positions serve to order words, not
    // to number them.
    ++position;
    auto word = normalise(piece);
    if (!word) continue;
    // An existing entry is left untouched, so `first` keeps the earliest position and the count
    // goes on from its old value.
    auto [it, fresh] = table.try_emplace(std::move(*word), Seen{0, position});
    if (it->second.count < UINT32_MAX) ++it->second.count;
    // The word that breaks the limit stays in the table with count 1 and the latest position. It
    // ranks behind the 50,000 others and cannot reach the list.
    if (fresh && table.size() > kMaxDistinct) break;
  }
  // Holds pointers to the table's keys, so the table must not change or go away until the words
  // are copied out.
  std::vector<std::pair<const std::string*, Seen>> ranked;
  ranked.reserve(table.size());
  for (const auto& [w, seen] : table) ranked.emplace_back(&w, seen);
  const std::size_t keep = std::min(kMaxWords, ranked.size());
  auto better = [](const auto& a, const auto& b) {
    if (a.second.count != b.second.count) return a.second.count > b.second.count;
    // No two words share a first position, so the order is complete and does not depend on how the
    // hash table is walked.
    return a.second.first < b.second.first;
  };
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep),
                    ranked.end(), better);
  std::vector<std::string> out;
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) out.push_back(*ranked[i].first);
  return out;
}

std::string xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_tag = false;
  for (char c : text) {
    if (c == '<') {
      // The space keeps words in neighbouring elements apart: "<t>one</t><t>two</t>" must not give
      // "onetwo". Text after an unclosed "<" is dropped as part of a tag.
      out.push_back(' ');
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      out.push_back(c);
    }
  }
  // The order of these calls shapes the result: with the ampersand first, text that was escaped
  // twice, such as "&amp;lt;", is fully decoded.
  replace_all(out, "&amp;", "&");
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&apos;", "'");
  return out;
}

std::vector<std::string> extract(const std::filesystem::path& file, std::string_view name) {
  const std::string kind = ext(name);
  if (listed(kind, kOfficeKinds)) return office_words(file);
  if (!listed(kind, kTextKinds)) return {};
  auto fd = kestrin::base::open_fd(file, O_RDONLY);
  if (!fd) return {};
  auto bytes = read_head(fd->get(), kTextRead);
  if (!bytes) return {};
  // The descriptor is no longer needed once the bytes are in memory, and below the raw buffer is
  // freed once decoded, so neither is held during splitting and counting.
  fd->reset();
  std::string text = decode_text(*bytes);
  bytes.reset();
  if (kind == "xml" || kind == "html" || kind == "htm") text = xml_text(text);
  return words_of(text);
}

std::vector<std::string> office_words(const std::filesystem::path& file) {
  auto source = archive::FileSource::open(file);
  if (!source) return {};
  auto dir = archive::zip_directory(*source);
  if (!dir) return {};
  // Tested before any part is opened, so an oversized archive costs no unpacking.
  if (dir->declared > kOfficeEntries) return {};

  std::vector<std::size_t> parts;
  // Parts are taken in directory order, and matches after the 200th are left out. The order also
  // decides ties, since it sets which word occurs first.
  for (std::size_t i = 0; i < dir->items.size() && parts.size() < kOfficeParts; ++i) {
    if (is_office_part(dir->items[i].name)) parts.push_back(i);
  }
  std::string text;
  std::uint64_t budget = kOfficeBudget;
  for (std::size_t index : parts) {
    const std::string& name = dir->items[index].name;
    // The entry is opened by name: the first entry that carries it.
    std::size_t first = index;
    for (std::size_t i = 0; i < index; ++i) {
      if (dir->items[i].name == name) {
        first = i;
        break;
      }
    }
    // `items` and `entries` are used with the same index, so the two must stay parallel. The limit
    // is the smaller of 8 MiB and what remains of the budget.
    auto bytes =
        read_part(*source, dir->items[first], dir->entries[first], std::min(kPartRead, budget));
    // An unreadable or damaged part is passed over without charging the budget.
    if (!bytes) continue;
    // Markup is removed part by part, so a tag cut off at the limit cannot swallow the text of the
    // next part.
    text += xml_text(kestrin::base::lossy_utf8(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
    // Keeps the last word of this part from joining the first word of the next.
    text.push_back(' ');
    // Cannot go below zero, because the part was read with a limit no larger than the budget.
    budget -= bytes->size();
    if (budget == 0) break;
  }
  return words_of(text);
}

}  // namespace kestrin_sync::words
