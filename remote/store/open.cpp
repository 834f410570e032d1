#include "remote/store/open.h"

#include "remote/store/kinds.h"

namespace kestrin_remote::store {

Result<StorePtr> open(const profile::Profile& profile, const secrets::JobSecrets& secrets) {
  const auto kind = kinds::kind(profile.kind);
  if (!kind || kind->group == "cloud") return std::unexpected(StoreError::Kind::unsupported);
  if (kind->id == "s3" || kind->id == "webdav" || kind->id == "share") {
    return open_object_store(profile, secrets);
  }
  // The stores of "ftp", of "sftp" and "mssql" (behind a LazyStore) and of
  // "mysql" are not part of this build yet; "postgresql" has none at all.
  return std::unexpected(StoreError::Kind::unsupported);
}

}  // namespace kestrin_remote::store
