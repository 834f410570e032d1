#pragma once
// The failure of the backup library: one of the nine kinds of a store
// failure, or one of the backup's own four. Every failure is reported by one
// short word, the same word in the progress record and the history; the kind
// `other` carries its word, which is always a fixed text of the program.

#include <cstdint>
#include <expected>
#include <string_view>

namespace kestrin_remote::backup {

class BackupError {
 public:
  // Numbered as reported: 0 to 8 are the store's kinds, 9 to 12 the backup's.
  enum class Kind : std::uint8_t {
    Timeout = 0,
    Denied = 1,
    NotFound = 2,
    Connect = 3,
    Unsupported = 4,
    TooLarge = 5,
    HostKeyChanged = 6,
    NoPin = 7,
    Other = 8,
    Rollback = 9,
    Tampered = 10,
    UnexpectedPlaintext = 11,
    Cancelled = 12,
  };

  constexpr explicit BackupError(Kind kind) : kind_(kind), word_(nullptr) {}
  // The kind `other` with its word (a string literal).
  static constexpr BackupError other(const char* word) { return BackupError(Kind::Other, word); }
  static constexpr BackupError too_large() { return BackupError(Kind::TooLarge); }
  static constexpr BackupError tampered() { return BackupError(Kind::Tampered); }
  static constexpr BackupError rollback() { return BackupError(Kind::Rollback); }
  static constexpr BackupError cancelled() { return BackupError(Kind::Cancelled); }
  static constexpr BackupError unexpected_plaintext() {
    return BackupError(Kind::UnexpectedPlaintext);
  }
  static constexpr BackupError not_found() { return BackupError(Kind::NotFound); }
  // The words the library's own steps use most.
  static constexpr BackupError local_io() { return other("local_io"); }
  static constexpr BackupError config_invalid() { return other("config_invalid"); }

  constexpr Kind kind() const { return kind_; }
  // The report word: the kind's word, or for `other` the carried word.
  std::string_view word() const;

  bool operator==(const BackupError& o) const { return kind_ == o.kind_ && word() == o.word(); }

 private:
  constexpr BackupError(Kind kind, const char* word) : kind_(kind), word_(word) {}
  Kind kind_;
  const char* word_;
};

template <class T>
using Result = std::expected<T, BackupError>;

inline std::unexpected<BackupError> fail(BackupError e) { return std::unexpected(e); }

}  // namespace kestrin_remote::backup
