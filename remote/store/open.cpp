/*
 * Picks a store in two steps: the kinds table turns the profile's kind into an entry, then the
 * entry's id selects the function that opens it, which gets the profile and secrets unchanged.
 */
#include "remote/store/open.h"

#include "remote/store/kinds.h"
#include "remote/store/target_stores.h"

namespace kestrin_remote::store {

Result<StorePtr> open(const profile::Profile& profile, const secrets::JobSecrets& secrets) {
  const auto kind = kinds::kind(profile.kind);
  // An unlisted kind gives no entry, so the group may be read only after the first test.
  if (!kind || kind->group == "cloud") return std::unexpected(StoreError::Kind::unsupported);
  if (kind->id == "s3" || kind->id == "webdav" || kind->id == "share") {
    return open_object_store(profile, secrets);
  }
  if (kind->id == "ftp") return open_ftp(profile, secrets);
  if (kind->id == "sftp") return open_sftp(profile, secrets);
  if (kind->id == "mysql") return open_mysql(profile, secrets);
  if (kind->id == "mssql") return open_mssql(profile, secrets);
  // "postgresql" has no store at all.
  return std::unexpected(StoreError::Kind::unsupported);
}

}  // namespace kestrin_remote::store
