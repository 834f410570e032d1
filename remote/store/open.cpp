#include "remote/store/open.h"

#include "remote/store/kinds.h"
#include "remote/targets/ftps/store.h"

namespace kestrin_remote::store {

Result<StorePtr> open(const profile::Profile& profile, const secrets::JobSecrets& secrets) {
  const auto kind = kinds::kind(profile.kind);
  if (!kind || kind->group == "cloud") return std::unexpected(StoreError::Kind::unsupported);
  if (kind->id == "ftp") {
    // Plain FTP ("security" "ftp") runs through the same client without TLS;
    // its uploads take turns on the one connection like every operation.
    auto made = ftps::BackupStore::make(profile, secrets);
    if (!made) return std::unexpected(made.error());
    return StorePtr(std::move(*made));
  }
  // The stores of the object-storage kinds ("s3", "webdav", "share"), of
  // "ftp", of "sftp" and "mssql" (behind a LazyStore) and of "mysql" are
  // not part of this build yet; "postgresql" has none at all.
  return std::unexpected(StoreError::Kind::unsupported);
}

}  // namespace kestrin_remote::store
