#include "remote/store/open.h"

#include "remote/store/kinds.h"
#include "remote/targets/object/connect.h"
#include "remote/targets/object/operator_store.h"

namespace kestrin_remote::store {

namespace {

// The store of an object-storage kind: its client, the time-out and, for a
// share, the login kept for every operation.
Result<StorePtr> open_operator(const profile::Profile& profile,
                               const secrets::JobSecrets& secrets) {
  auto client = connect::operator_(profile, secrets);
  if (!client) return std::unexpected(reason(client.error().reason_word()));
  std::optional<ShareLogin> login;
  if (profile.kind == "share") login = ShareLogin{profile, secrets::Secret()};
  return std::make_unique<OperatorStore>(
      std::move(*client), std::chrono::duration_cast<std::chrono::milliseconds>(profile.timeout()),
      std::move(login));
}

}  // namespace

Result<StorePtr> open(const profile::Profile& profile, const secrets::JobSecrets& secrets) {
  const auto kind = kinds::kind(profile.kind);
  if (!kind || kind->group == "cloud") return std::unexpected(StoreError::Kind::unsupported);
  if (kind->id == "s3" || kind->id == "webdav" || kind->id == "share") {
    return open_operator(profile, secrets);
  }
  // The stores of "ftp", of "sftp" and "mssql" (behind a LazyStore) and of
  // "mysql" are not part of this build yet; "postgresql" has none at all.
  return std::unexpected(StoreError::Kind::unsupported);
}

}  // namespace kestrin_remote::store
