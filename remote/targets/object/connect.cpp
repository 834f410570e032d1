#include "remote/targets/object/connect.h"

#include <sys/stat.h>

#include <cerrno>

#include "remote/store/check.h"
#include "remote/targets/object/local_client.h"
#include "remote/targets/object/s3_client.h"
#include "remote/targets/object/webdav_client.h"

namespace kestrin_remote::connect {

namespace {

// A field's value (or the kind's default), trimmed; empty when it has none.
std::string field(const profile::Profile& p, std::string_view name) {
  auto v = p.value(name);
  return v ? std::string(check::trim_blanks(*v)) : std::string();
}

std::unexpected<SetupError> fail(SetupError::Kind kind) {
  return std::unexpected(SetupError{kind, {}});
}

// What is at a share target's folder.
enum class ShareFolder : std::uint8_t { there, missing, not_a_folder, unknown };

ShareFolder share_folder(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? ShareFolder::there : ShareFolder::not_a_folder;
  }
  // A folder that cannot be looked at for another reason (no permission) is
  // left to the operations, which say why.
  return errno == ENOENT || errno == ENOTDIR ? ShareFolder::missing : ShareFolder::unknown;
}

// A non-empty text of ASCII letters and digits and the extra characters.
bool made_of(std::string_view text, std::string_view extra) {
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    const bool alnum = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
    if (!alnum && extra.find(ch) == std::string_view::npos) return false;
  }
  return !text.empty();
}

bool dns_name(std::string_view text) {
  for (const char ch : text) {
    if (ch >= 'A' && ch <= 'Z') return false;
  }
  return made_of(text, ".-");
}

// The secret field's value: empty when there is none.
std::expected<secrets::Secret, SetupError> secret(const profile::Profile& profile,
                                                  const secrets::JobSecrets& map,
                                                  std::string_view name,
                                                  const secrets::Source& source) {
  auto value = secrets::resolve(profile, map, name, source);
  if (!value) return fail(SetupError::Kind::secret_store);
  return value->has_value() ? std::move(**value) : secrets::Secret();
}

}  // namespace

// A folder on a server as a path without leading or trailing "/"; none when
// a segment is empty, "." or "..", or a character is a control character.
std::optional<std::string> server_folder(std::string_view folder) {
  while (!folder.empty() && folder.front() == '/') folder.remove_prefix(1);
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  std::string_view rest = folder;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  for (const char ch : folder) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7f) return std::nullopt;
  }
  return std::string(folder);
}

bool bucket_name_ok(std::string_view bucket, bool virtual_host) {
  // A bucket in a host name takes the characters of DNS names only.
  return virtual_host ? dns_name(bucket) : made_of(bucket, ".-_");
}

bool region_name_ok(std::string_view region) { return made_of(region, "-_"); }

std::string_view SetupError::reason_word() const {
  switch (kind) {
    case Kind::secret_store:
      return "secret_store";
    case Kind::unsupported:
      return "unsupported";
    case Kind::config_invalid:
      return "config_invalid";
    case Kind::word:
      return word;
  }
  return "config_invalid";
}

std::expected<std::shared_ptr<object::ObjectClient>, SetupError> operator_(
    const profile::Profile& profile, const secrets::JobSecrets& secrets,
    std::optional<std::string> root, const secrets::Source& source) {
  const std::string& kind = profile.kind;
  const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(profile.timeout());
  if (kind == "share") {
    const std::string folder = root ? *root : field(profile, "path");
    // Only an absolute folder names one place whatever the working folder.
    if (folder.empty() || folder.front() != '/') return fail(SetupError::Kind::config_invalid);
    const ShareFolder at = share_folder(folder);
    if (at == ShareFolder::missing || at == ShareFolder::not_a_folder) {
      return std::unexpected(SetupError{SetupError::Kind::word, "not_found"});
    }
    return object::local_client(folder);
  }
  if (kind == "s3") {
    object::S3Config c;
    auto endpoint = object::http::parse_endpoint(field(profile, "url"));
    auto folder = server_folder(root ? *root : field(profile, "folder"));
    c.bucket = field(profile, "bucket");
    c.region = field(profile, "region");
    c.access_key = field(profile, "access_key");
    c.virtual_host = field(profile, "virtual_host") == "true";
    if (!endpoint || !folder || !bucket_name_ok(c.bucket, c.virtual_host) ||
        !region_name_ok(c.region) || c.access_key.find_first_of(":\r\n") != std::string::npos) {
      return fail(SetupError::Kind::config_invalid);
    }
    auto key = secret(profile, secrets, "secret_key", source);
    if (!key) return std::unexpected(key.error());
    c.endpoint = std::move(*endpoint);
    c.root = std::move(*folder);
    c.secret_key = std::move(*key);
    c.timeout = timeout;
    return std::make_shared<object::S3Client>(std::move(c));
  }
  if (kind == "webdav") {
    object::WebdavConfig c;
    auto endpoint = object::http::parse_endpoint(field(profile, "url"));
    auto folder = server_folder(root ? *root : field(profile, "folder"));
    c.user = field(profile, "user");
    if (!endpoint || !folder || c.user.find_first_of(":\r\n") != std::string::npos) {
      return fail(SetupError::Kind::config_invalid);
    }
    auto password = secret(profile, secrets, "password", source);
    if (!password) return std::unexpected(password.error());
    c.endpoint = std::move(*endpoint);
    c.root = std::move(*folder);
    c.password = std::move(*password);
    c.timeout = timeout;
    return object::webdav_client(std::move(c));
  }
  // Plain FTP has a store of its own; every other kind has no client here.
  return fail(SetupError::Kind::unsupported);
}

std::optional<std::string> share_folder_missing(const profile::Profile& profile) {
  if (profile.kind != "share") return std::nullopt;
  const std::string folder = field(profile, "path");
  if (folder.empty() || folder.front() != '/') return std::nullopt;
  switch (share_folder(folder)) {
    case ShareFolder::missing:
      return "the backup folder " + folder +
             " does not exist: mount the disk that holds it, or make the folder";
    case ShareFolder::not_a_folder:
      return "the backup folder " + folder +
             " is not a folder: mount the disk that holds it, or make the folder";
    case ShareFolder::there:
    case ShareFolder::unknown:
      break;
  }
  return std::nullopt;
}

bool sends_credentials_in_clear(const profile::Profile& profile) {
  const std::string& kind = profile.kind;
  if (kind == "ftp") {
    // The FTP store takes the stored text exactly: only "ftp" is plain.
    return profile.value("security").value_or("") == "ftp";
  }
  if (kind != "s3" && kind != "webdav") return false;
  const std::string user = field(profile, kind == "s3" ? "access_key" : "user");
  if (user.empty()) return false;
  const auto endpoint = object::http::parse_endpoint(field(profile, "url"));
  return endpoint && endpoint->scheme == "http";
}

}  // namespace kestrin_remote::connect
