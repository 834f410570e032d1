#pragma once
// The failure of every remote store operation, and the wider failure of the
// backup library that wraps it.
//
// Both are plain values: copyable, no heap data, no message text. Only the
// report word reaches a progress record or the history file. The words of the
// two tables form one vocabulary:
//
//   0 timeout  1 denied  2 not_found  3 connect  4 unsupported  5 too_large
//   6 host_key_changed  7 no_pin  8 other (its carried word)
//   9 rollback  10 tampered  11 unexpected_plaintext  12 cancelled

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

namespace kestrin_remote::store {

class StoreError {
 public:
  enum class Kind : std::uint8_t {
    timeout,
    denied,
    not_found,
    connect,
    unsupported,
    too_large,
    host_key_changed,
    no_pin,
    other,
  };

  // The longest word `other` can carry; longer words are cut there. The
  // program's words are short snake_case texts, well below it.
  static constexpr std::size_t kMaxWord = 31;

  // Any kind but `other`; `other` made this way carries "other".
  constexpr StoreError(Kind kind) : kind_(kind) {}  // NOLINT: implicit on purpose
  // The kind `other` carrying a word of the program.
  static StoreError other(std::string_view word);

  Kind kind() const { return kind_; }
  // The report word: the kind's word, or the carried word of `other`.
  std::string_view word() const;

  bool operator==(const StoreError& o) const { return kind_ == o.kind_ && word() == o.word(); }

 private:
  Kind kind_;
  std::uint8_t length_ = 0;
  std::array<char, kMaxWord> word_{};
};

// The report word of a kind ("other" for Kind::other).
std::string_view kind_word(StoreError::Kind kind);

// The error for a reason word: "timeout" → timeout; "denied", "not_allowed",
// "sign_in_failed" → denied; "not_found" → not_found; "network",
// "unreachable", "connect_failed" → connect; "unsupported" → unsupported;
// any other word → other carrying it. Exact, case-sensitive comparison.
StoreError reason(std::string_view word);

// The syntax check of object keys and list prefixes: more than 4096 bytes is
// too_large; empty, a leading "/", one of "#", ":", "\", a control character
// (U+0000-U+001F, U+007F-U+009F), or an empty, "." or ".." segment between
// slashes is other "invalid_key".
std::expected<void, StoreError> valid_key(std::string_view key);

// The check of a list prefix: every trailing "/" removed, the rest must pass
// `valid_key` unless it is empty (the empty prefix lists everything).
std::expected<void, StoreError> valid_prefix(std::string_view prefix);

inline constexpr std::size_t kMaxKeyBytes = 4096;

// The word `other` carries for an operation, or a job, that needed a thread
// the system would not start (a process or task limit, or no room for its
// stack).
inline constexpr std::string_view kThreadStartFailed = "thread_start_failed";

}  // namespace kestrin_remote::store

namespace kestrin_remote::backup {

// A failure of the backup library: a store failure, or one of its own kinds.
class BackupError {
 public:
  enum class Kind : std::uint8_t {
    store,  // a StoreError, reported by its own word
    rollback,
    tampered,
    unexpected_plaintext,
    cancelled,
  };

  BackupError(store::StoreError e) : kind_(Kind::store), store_(e) {}  // NOLINT: implicit
  BackupError(store::StoreError::Kind k) : BackupError(store::StoreError(k)) {}  // NOLINT
  // One of the library's own kinds; Kind::store made this way is other "other".
  BackupError(Kind kind);  // NOLINT: implicit on purpose

  Kind kind() const { return kind_; }
  // The store failure, when this is one.
  const store::StoreError* store_error() const { return kind_ == Kind::store ? &store_ : nullptr; }
  // Place in the one vocabulary: 0 to 8 for store kinds, 9 to 12 for the rest.
  unsigned number() const;
  // The report word.
  std::string_view word() const;

  bool operator==(const BackupError& o) const {
    return kind_ == o.kind_ && (kind_ != Kind::store || store_ == o.store_);
  }

 private:
  Kind kind_;
  store::StoreError store_{store::StoreError::Kind::other};
};

}  // namespace kestrin_remote::backup
