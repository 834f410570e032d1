/*
 * Gives failures their report words and numbers, and checks the syntax of object keys and
 * prefixes. Plain words become errors through reason, which folds synonyms into one kind and lets
 * an unknown word travel inside `other`; word reads either back. BackupError wraps a StoreError
 * and continues its numbering, so the enums and the two word tables must change together.
 */
#include "remote/store/error.h"

#include <algorithm>

namespace kestrin_remote::store {

namespace {

// Indexed by the value of StoreError::Kind without a range check, so the order must follow the
// enum.
constexpr std::array<std::string_view, 9> kKindWords{
    "timeout",     "denied",    "not_found",        "connect", "unsupported",
    "too_large",   "host_key_changed", "no_pin",    "other",
};

// Decodes the code point at `i` of valid or invalid UTF-8; an invalid byte
// counts as one unit of its own value, which is never a control character.
char32_t code_point_at(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // Two-byte sequences are decoded because the controls U+0080 to U+009F take that form: C2 85
  // gives (2 << 6) | 5 = 0x85. A longer sequence comes back byte by byte as U+FFFD, which
  // valid_key lets through.
  if ((b0 & 0xE0) == 0xC0 && i + 1 < s.size()) {
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if ((b1 & 0xC0) == 0x80) {
      i += 2;
      return static_cast<char32_t>(((b0 & 0x1F) << 6) | (b1 & 0x3F));
    }
  }
  ++i;
  return 0xFFFD;
}

}  // namespace

StoreError StoreError::other(std::string_view word) {
  StoreError e(Kind::other);
  const std::size_t n = std::min(word.size(), kMaxWord);
  std::copy_n(word.data(), n, e.word_.data());
  e.length_ = static_cast<std::uint8_t>(n);
  return e;
}

std::string_view StoreError::word() const {
  // An empty carried word falls back to "other" from the table, so the report word is never empty.
  if (kind_ == Kind::other && length_ > 0) return {word_.data(), length_};
  return kind_word(kind_);
}

std::string_view kind_word(StoreError::Kind kind) {
  return kKindWords[static_cast<std::size_t>(kind)];
}

StoreError reason(std::string_view word) {
  using K = StoreError::Kind;
  if (word == "timeout") return K::timeout;
  if (word == "denied" || word == "not_allowed" || word == "sign_in_failed") return K::denied;
  if (word == "not_found") return K::not_found;
  if (word == "network" || word == "unreachable" || word == "connect_failed") return K::connect;
  if (word == "unsupported") return K::unsupported;
  return StoreError::other(word);
}

std::expected<void, StoreError> valid_key(std::string_view key) {
  if (key.size() > kMaxKeyBytes) return std::unexpected(StoreError::Kind::too_large);
  const auto invalid = std::unexpected(StoreError::other("invalid_key"));
  if (key.empty() || key.front() == '/') return invalid;
  for (std::size_t i = 0; i < key.size();) {
    const char32_t c = code_point_at(key, i);
    if (c == '#' || c == ':' || c == '\\') return invalid;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return invalid;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = key.find('/', start);
    const std::string_view segment =
        key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // After a trailing slash, start equals key.size() and substr gives an empty segment, so "a/"
    // is refused just like "a//b". A segment such as "..." passes.
    if (segment.empty() || segment == "." || segment == "..") return invalid;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

std::expected<void, StoreError> valid_prefix(std::string_view prefix) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  // A prefix of slashes alone ends up empty here and passes, while "/a" still fails in valid_key
  // for its leading slash.
  if (prefix.empty()) return {};
  return valid_key(prefix);
}

}  // namespace kestrin_remote::store

namespace kestrin_remote::backup {

namespace {

constexpr std::array<std::string_view, 4> kBackupWords{"rollback", "tampered",
                                                       "unexpected_plaintext", "cancelled"};

}  // namespace

// store_ keeps its default `other`, which number and word report when the kind is Kind::store.
BackupError::BackupError(Kind kind) : kind_(kind) {}

unsigned BackupError::number() const {
  if (kind_ == Kind::store) return static_cast<unsigned>(store_.kind());
  // rollback has the value 1, so it gives 9, right after the store kind `other` at 8.
  return 8u + static_cast<unsigned>(kind_);
}

std::string_view BackupError::word() const {
  if (kind_ == Kind::store) return store_.word();
  // Kind::store has no entry in this table, hence the shift by one: cancelled, value 4, reads
  // index 3.
  return kBackupWords[static_cast<std::size_t>(kind_) - 1];
}

}  // namespace kestrin_remote::backup
