#pragma once
// The object-storage client of a target, from its profile and the job
// secrets map.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "remote/store/profile.h"
#include "remote/store/secrets.h"
#include "remote/targets/object/client.h"

namespace kestrin_remote::connect {

// Why no client could be made: the secret store failed, the kind has no
// object-storage client, the client refused the configuration, or another
// reason word.
struct SetupError {
  enum class Kind : std::uint8_t { secret_store, unsupported, config_invalid, word };
  Kind kind = Kind::config_invalid;
  std::string_view word;  // a static text, for Kind::word

  // The reason word store::reason turns into a StoreError.
  std::string_view reason_word() const;
};

// The client of kinds "s3", "webdav" and "share", rooted at `root` when
// given, else at the profile's "folder" ("path" for "share"). Every other
// kind, plain FTP included, is refused with unsupported.
std::expected<std::shared_ptr<object::ObjectClient>, SetupError> operator_(
    const profile::Profile& profile, const secrets::JobSecrets& secrets,
    std::optional<std::string> root = std::nullopt,
    const secrets::Source& source = secrets::system_source());

// A folder on a server as the client takes it: without leading or trailing
// "/"; none when a segment is empty, "." or "..", or a character is a
// control character.
std::optional<std::string> server_folder(std::string_view folder);
// Whether an "s3" target's bucket is a name the client takes: ASCII letters,
// digits, ".", "-" and "_"; in a host name (`virtual_host`), only the
// characters of DNS names, no upper-case letter.
bool bucket_name_ok(std::string_view bucket, bool virtual_host);
// Whether an "s3" target's region is a name the client takes: ASCII
// letters, digits, "-" and "_".
bool region_name_ok(std::string_view region);

// Why a share target cannot take a backup now, for a person: the folder its
// "path" names is not there (a disk not mounted, a folder not made yet) or
// is not a folder. None for other kinds, and for a share whose folder is
// there. Such a folder is never made by a backup: it would land on whatever
// disk holds the place where the share was to be mounted.
std::optional<std::string> share_folder_missing(const profile::Profile& profile);

// Whether the target sends its credentials unencrypted: an "s3" or
// "webdav" target that signs in (an access key, a user) over an "http://"
// URL, or an "ftp" target with the security "ftp". Allowed, but the user is
// told so.
bool sends_credentials_in_clear(const profile::Profile& profile);

}  // namespace kestrin_remote::connect
