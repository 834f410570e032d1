/*
 * Builds, words and compares the engine's errors. A factory pairs a kind with a payload held in
 * one variant; fixed_text picks the sentence by kind and reads the payload back through accessors
 * that answer null, empty or 0 when another type is held. message adds the optional detail, and
 * equality rests on that final text, so rewording a kind also affects which errors compare equal.
 */
#include "engine/core/error.h"

#include <filesystem>

namespace kestrin::error {

// The argument's type selects the variant alternative, and so which accessor finds it later: a
// const char* stays a pointer for reason(), while a std::string goes to text(). The definition
// lives in this file, so code that needs this constructor goes through the factories below.
template <class P>
Error::Error(Kind kind, P&& payload) : kind_(kind), payload_(std::forward<P>(payload)) {}

Error::Error(const Error&) = default;
Error::Error(Error&&) noexcept = default;
Error& Error::operator=(const Error&) = default;
Error& Error::operator=(Error&&) noexcept = default;
Error::~Error() = default;

Error Error::io(base::IoError e) { return Error(Io, std::move(e)); }
Error Error::io_errno(int code) { return io(base::IoError::from_errno(code)); }
Error Error::manifest_json(std::string reader_error) {
  return Error(ManifestJson, std::move(reader_error));
}
Error Error::index(SqlError e) { return Error(Index, std::move(e)); }
Error Error::manifest_schema(std::string found) { return Error(ManifestSchema, std::move(found)); }
Error Error::manifest_field(const char* reason) { return Error(ManifestField, reason); }
Error Error::secret_field(std::string pointer) { return Error(SecretField, std::move(pointer)); }
// The order matters, as first() and second() read the pair back: found 9 and supported 7 give
// "index schema 9 is newer than supported schema 7".
Error Error::index_schema_newer(std::int64_t found, std::int64_t supported) {
  return Error(IndexSchemaNewer, Pair{found, supported});
}
Error Error::name_collision(std::int64_t node) { return Error(NameCollision, node); }
Error Error::invalid_index(const char* reason) { return Error(InvalidIndex, reason); }
Error Error::object_missing(std::string id_hex) { return Error(ObjectMissing, std::move(id_hex)); }
// Only the pointer is kept, so the reason must outlive the error and its copies; a string literal
// does.
Error Error::damaged(const char* reason) { return Error(Damaged, reason); }
Error Error::not_restorable(const char* reason) { return Error(NotRestorable, reason); }

// Works on a copy and replaces an earlier detail instead of adding to it.
Error Error::with_detail(std::string detail) const {
  Error e = *this;
  e.detail_ = std::move(detail);
  return e;
}

std::string Error::message() const {
  std::string text = fixed_text();
  if (!detail_.empty()) {
    text += ": ";
    text += detail_;
  }
  return text;
}

std::string Error::fixed_text() const {
  switch (kind_) {
    case Io:
      // An error made from the bare kind has no payload, hence the fallback: Error(Io) reads
      // "filesystem operation failed: unknown".
      return "filesystem operation failed: " +
             (io_error() ? io_error()->message() : std::string("unknown"));
    case ManifestJson:
      // The reader's own message is left out here and stays reachable through text(). Two such
      // errors with different reader messages therefore compare equal unless their details differ;
      // ManifestSchema behaves the same way.
      return "invalid manifest JSON";
    case Index:
      return "index operation failed: " +
             (sql_error() ? sql_error()->text : std::string("unknown"));
    case ManifestSchema:
      return "unsupported manifest schema";
    case ManifestField:
      return "invalid manifest field: " + std::string(reason());
    case TooLarge:
      return "manifest exceeds 1 MiB";
    case SecretField:
      return "secret field refused at " + std::string(text());
    case IndexSchemaNewer:
      return "index schema " + std::to_string(first()) + " is newer than supported schema " +
             std::to_string(second());
    case NameCollision:
      return "name collides with node " + std::to_string(first());
    case InvalidIndex:
      return "invalid index: " + std::string(reason());
    case NameLimits:
      return "name exceeds normalization limits";
    case ParentComponent:
      return "parent path components are refused";
    case InvalidPath:
      return "invalid path encoding or target";
    case ObjectMissing:
      return "object " + std::string(text()) + " is missing";
    case Damaged:
      return "object or marker is damaged: " + std::string(reason());
    case KeyMismatch:
      return "name key does not match this vault";
    case KeyNotFound:
      return "name key not found";
    case KeyBackupFailed:
      return "key backup could not be written and verified";
    case Frozen:
      return "vault is frozen; eviction refused";
    case SourceChanged:
      return "source changed during capture";
    case NotRestorable:
      return "revision cannot be restored: " + std::string(reason());
    case TargetExists:
      return "restore target already exists";
    case PublishRefused:
      return "publishing into the target folder was refused";
    case Busy:
      return "the vault is in use by another process";
    case ReadOnly:
      return "the vault is open read-only";
    case InvalidSettings:
      return "invalid settings";
    case InjectedCrash:
      return "injected crash";
    case StillProtected:
      return "the folder is still protected: stop protecting it first";
  }
  // Every enumerator returns above, so this is reached only by a value outside the enum. Leaving
  // out a default lets compilers warn when a new kind has no text.
  return "unknown error";
}

std::string_view Error::reason() const {
  if (auto p = std::get_if<const char*>(&payload_)) return *p;
  return {};
}

std::string_view Error::text() const {
  // The view points into this error's own payload, so it must not be used after the error is
  // destroyed or assigned to.
  if (auto p = std::get_if<std::string>(&payload_)) return *p;
  return {};
}

std::int64_t Error::first() const {
  // A lone integer and the first half of a pair share this accessor. The 0 for a missing payload
  // looks the same as a stored 0, so check the kind first.
  if (auto p = std::get_if<std::int64_t>(&payload_)) return *p;
  if (auto p = std::get_if<Pair>(&payload_)) return p->a;
  return 0;
}

std::int64_t Error::second() const {
  if (auto p = std::get_if<Pair>(&payload_)) return p->b;
  return 0;
}

bool Error::operator==(const Error& other) const {
  // Same kind and same visible text: errors from different sources compare by
  // what they say.
  return kind_ == other.kind_ && message() == other.message();
}

Error io_at(std::string_view what, const std::filesystem::path& path, base::IoError e) {
  // The operation and path become context on the I/O error itself, not the detail, so they appear
  // inside the Io text and count in comparisons.
  return Error::io(e.context(std::string(what) + " " + path.string()));
}

Error io_at(std::string_view what, const std::filesystem::path& path, int code) {
  return io_at(what, path, base::IoError::from_errno(code));
}

}  // namespace kestrin::error
