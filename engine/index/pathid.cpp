/*
 * Turns a file-system name into the text used as its lookup key. lookup_key bounds the raw bytes,
 * has reencode turn them into well-formed UTF-8 through decode_at, then normalises and upper-cases
 * as the folder's rules ask. The order matters: the later steps read text, so undecodable bytes
 * must already have become tags. Nothing is kept between calls.
 */
#include "engine/index/pathid.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <vector>

#include "engine/index/index.h"
#include "unicode_normalize/normalize.h"

namespace kestrin::pathid {
namespace {

using error::Error;

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The unchecked ICU macro is used, so c must be a valid code point; four bytes hold the longest
// UTF-8 form.
void append_utf8(std::string& out, char32_t c) {
  char buf[4];
  std::int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(c));
  out.append(buf, static_cast<std::size_t>(n));
}

// The well-formed character at `i` with its length, or none. The three-byte
// forms of surrogates are decoded too; the caller decides what they mean.
struct Decoded {
  char32_t cp;
  std::size_t len;
};
std::optional<Decoded> decode_at(base::ByteView s, std::size_t i) {
  // U8_NEXT rejects surrogates, so they are caught first. ED A0 80 gives 0xD000 | 0x20 << 6 | 0 =
  // 0xD800.
  if (s[i] == 0xED && s.size() - i >= 3 && s[i + 1] >= 0xA0 && s[i + 1] <= 0xBF &&
      (s[i + 2] & 0xC0) == 0x80)
    return Decoded{0xD000u | (char32_t{s[i + 1] & 0x3Fu} << 6) | (s[i + 2] & 0x3Fu), 3};
  auto at = static_cast<std::int32_t>(i);
  UChar32 c;
  U8_NEXT(s.data(), at, static_cast<std::int32_t>(s.size()), c);
  if (c < 0) return std::nullopt;
  return Decoded{static_cast<char32_t>(c), static_cast<std::size_t>(at) - i};
}

// Bytes to text, losing nothing: every U+FFFD in the result carries a tag that
// says what it stands for.
std::string reencode(base::ByteView bytes, PlatformKind platform) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    auto d = decode_at(bytes, i);
    const bool surrogate = d && d->cp >= 0xD800 && d->cp <= 0xDFFF;
    if (d && !surrogate) {
      if (d->cp == 0xFFFD) {
        out += kReplacement;
        out += "{lit}";
      } else {
        out.append(reinterpret_cast<const char*>(bytes.data() + i), d->len);
      }
      // Only a decoded character moves on by its whole length. On a byte-name folder ED A0 80
      // falls to the last branch and comes out as three tags, {bed}, {ba0} and {b80}.
      i += d->len;
    } else if (surrogate && platform == PlatformKind::WideNames) {
      out += kReplacement;
      out += "{u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(d->cp >> shift) & 0xF];
      out += '}';
      i += d->len;
    } else {
      out += kReplacement;
      out += "{b";
      out += kHex[bytes[i] >> 4];
      out += kHex[bytes[i] & 0xF];
      out += '}';
      ++i;
    }
  }
  return out;
}

// The full upper-case mapping of c when it is one character, else c itself.
char32_t upper_single(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  UChar src[2];
  std::int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
  UChar dst[8];
  UErrorCode err = U_ZERO_ERROR;
  // The empty locale is ICU's root locale, so the key does not vary with the process's language
  // settings.
  const std::int32_t n = u_strToUpper(dst, 8, src, src_len, "", &err);
  if (U_FAILURE(err) || n <= 0) return c;
  std::int32_t k = 0;
  UChar32 first;
  U16_NEXT(dst, k, n, first);
  // Units left over mean the mapping has several characters: ß maps to SS, so ß is kept.
  return k == n ? static_cast<char32_t>(first) : c;
}

std::string upper_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // The text is well-formed by construction; keep U+FFFD for safety.
    append_utf8(out, c < 0 ? 0xFFFD : upper_single(static_cast<char32_t>(c)));
  }
  return out;
}

}  // namespace

// Every code other than kPlatformWide counts as a byte-name folder.
PlatformKind platform_kind(std::int64_t platform_code) {
  return platform_code == index::kPlatformWide ? PlatformKind::WideNames : PlatformKind::ByteNames;
}

error::Result<std::string> lookup_key(const OsName& name, const NameRules& rules) {
  // Checked again after re-encoding, because tags make text longer: one undecodable byte becomes
  // eight, so 1025 of them give 8200 bytes and fail.
  if (name.bytes().size() > kMaxNameBytes) return std::unexpected(Error(Error::NameLimits));
  std::string text = reencode(name.bytes(), rules.platform);
  if (rules.normalization_insensitive) {
    namespace un = pn_unicode_normalize;
    constexpr un::Limits kLimits{kMaxNameBytes, kMaxNameBytes, 1024, kMaxNameBytes};
    std::vector<std::uint8_t> buffer(kMaxNameBytes, 0);
    auto outcome = un::normalize_into(text, un::Form::Nfc, kLimits, buffer);
    if (!outcome) return std::unexpected(Error(Error::NameLimits));
    text.assign(reinterpret_cast<const char*>(buffer.data()), outcome->output_bytes);
  } else if (text.size() > kMaxNameBytes) {
    return std::unexpected(Error(Error::NameLimits));
  }
  // No limit is applied after this, and the text can still grow: U+0250 takes two bytes, its upper
  // case U+2C6F three.
  if (rules.case_insensitive) text = upper_case(text);
  return text;
}

}  // namespace kestrin::pathid
