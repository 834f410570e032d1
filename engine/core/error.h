#pragma once
// The vault engine's one error type: 28 kinds, each with its fixed English
// text; some kinds carry a payload that the text shows.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "base/fs_fwd.h"
#include "base/io_error.h"

namespace kestrin::error {

// A failure of the SQLite layer: the result code and the library's description.
struct SqlError {
  int code = 0;
  std::string text;
};

class Error {
 public:
  // Declaration order is part of the type; tests and callers rely on it.
  enum Kind : std::uint8_t {
    Io,
    ManifestJson,
    Index,
    ManifestSchema,
    ManifestField,
    TooLarge,
    SecretField,
    IndexSchemaNewer,
    NameCollision,
    InvalidIndex,
    NameLimits,
    ParentComponent,
    InvalidPath,
    ObjectMissing,
    Damaged,
    KeyMismatch,
    KeyNotFound,
    KeyBackupFailed,
    Frozen,
    SourceChanged,
    NotRestorable,
    TargetExists,
    PublishRefused,
    Busy,
    ReadOnly,
    InvalidSettings,
    InjectedCrash,
    StillProtected,
  };
  static constexpr int kKindCount = 28;

  // A kind without payload (or whose payload is not needed).
  Error(Kind kind) : kind_(kind) {}  // NOLINT: implicit on purpose

  // Copies, moves and the payload constructors are compiled once, in
  // error.cpp, rather than in every file that passes an error on.
  Error(const Error&);
  Error(Error&&) noexcept;
  Error& operator=(const Error&);
  Error& operator=(Error&&) noexcept;
  ~Error();

  static Error io(base::IoError e);
  static Error io_errno(int code);
  static Error manifest_json(std::string reader_error);
  static Error index(SqlError e);
  static Error manifest_schema(std::string found);
  static Error manifest_field(const char* reason);
  static Error secret_field(std::string pointer);
  static Error index_schema_newer(std::int64_t found, std::int64_t supported);
  static Error name_collision(std::int64_t node);
  static Error invalid_index(const char* reason);
  static Error object_missing(std::string id_hex);
  static Error damaged(const char* reason);
  static Error not_restorable(const char* reason);

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }

  // The same error with what it concerns said after the kind's fixed text
  // ("invalid path encoding or target: /a/b is a folder"). The kind, and so
  // the exit code and the failure counters, stay as they are.
  Error with_detail(std::string detail) const;
  const std::string& detail() const { return detail_; }

  // The one line a person sees: the kind's text, then the detail if any.
  std::string message() const;

  // The payloads, when the kind carries them (else null / empty).
  const base::IoError* io_error() const { return std::get_if<base::IoError>(&payload_); }
  const SqlError* sql_error() const { return std::get_if<SqlError>(&payload_); }
  // The fixed reason of ManifestField, InvalidIndex, Damaged and NotRestorable.
  std::string_view reason() const;
  // The owned text of ManifestJson, ManifestSchema, SecretField and ObjectMissing.
  std::string_view text() const;
  // The integers of NameCollision (first) and IndexSchemaNewer (first, second).
  std::int64_t first() const;
  std::int64_t second() const;

  bool operator==(const Error& other) const;

 private:
  struct Pair {
    std::int64_t a;
    std::int64_t b;
    bool operator==(const Pair&) const = default;
  };
  using Payload = std::variant<std::monostate, base::IoError, SqlError, std::string, const char*,
                               std::int64_t, Pair>;
  std::string fixed_text() const;

  template <class P>
  Error(Kind kind, P&& payload);

  Kind kind_;
  Payload payload_;
  std::string detail_;
};

template <class T>
using Result = std::expected<T, Error>;

// An I/O failure of `what` on `path` ("open /x/vault.lock: ...").
Error io_at(std::string_view what, const std::filesystem::path& path, base::IoError e);
Error io_at(std::string_view what, const std::filesystem::path& path, int code);

}  // namespace kestrin::error
