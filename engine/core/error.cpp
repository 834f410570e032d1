#include "engine/core/error.h"

namespace kestrin::error {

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
      return "filesystem operation failed: " +
             (io_error() ? io_error()->message() : std::string("unknown"));
    case ManifestJson:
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
  return "unknown error";
}

std::string_view Error::reason() const {
  if (auto p = std::get_if<const char*>(&payload_)) return *p;
  return {};
}

std::string_view Error::text() const {
  if (auto p = std::get_if<std::string>(&payload_)) return *p;
  return {};
}

std::int64_t Error::first() const {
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
  return Error::io(e.context(std::string(what) + " " + path.string()));
}

Error io_at(std::string_view what, const std::filesystem::path& path, int code) {
  return io_at(what, path, base::IoError::from_errno(code));
}

}  // namespace kestrin::error
