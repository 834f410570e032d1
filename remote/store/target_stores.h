#pragma once
// The stores of the target kinds whose code lives in remote/targets/, one
// function per kind, declared here so that the factory can name them without
// reaching up into the later layer; each is defined beside its store.

#include "remote/store/profile.h"
#include "remote/store/secrets.h"
#include "remote/store/store.h"

namespace kestrin_remote::store {

// "s3", "webdav" and "share": the object-storage store.
Result<StorePtr> open_object_store(const profile::Profile& profile,
                                   const secrets::JobSecrets& secrets);
// "ftp" and "ftps": the FTP store, with TLS or (security "ftp") without.
Result<StorePtr> open_ftp(const profile::Profile& profile, const secrets::JobSecrets& secrets);
// "sftp": a lazy store that connects on first use.
Result<StorePtr> open_sftp(const profile::Profile& profile, const secrets::JobSecrets& secrets);
// "mysql": the table "kestrin_backup" when the profile has no field "table".
Result<StorePtr> open_mysql(const profile::Profile& profile, const secrets::JobSecrets& secrets);
// "mssql": a lazy store that connects on first use.
Result<StorePtr> open_mssql(const profile::Profile& profile, const secrets::JobSecrets& secrets);

}  // namespace kestrin_remote::store
