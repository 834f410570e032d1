#include "remote/store/open.h"

#include "remote/store/kinds.h"
#include "remote/store/lazy.h"
#include "remote/targets/ftps/store.h"
#include "remote/targets/sftp/sftp.h"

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
  if (kind->id == "sftp") {
    // Each connect attempt has a slot of its own for the host key it
    // refuses; the last one refused is kept for the user to pin.
    auto reported = std::make_shared<sftp::Seen>();
    LazyStore::Connect connect =
        [reported](const profile::Profile& p,
                   const secrets::JobSecrets& s) -> asio::awaitable<Result<StorePtr>> {
      auto seen = std::make_shared<sftp::Seen>();
      auto made = co_await sftp::open_seen(p, s, seen);
      if (auto fingerprint = seen->get()) reported->set(*fingerprint);
      co_return made;
    };
    return StorePtr(std::make_unique<LazyStore>(profile, secrets, std::move(connect),
                                                [reported] { return reported->get(); }));
  }
  // The stores of the object-storage kinds ("s3", "webdav", "share"), of
  // "mssql" (behind a LazyStore) and of "mysql" are not part of this build
  // yet; "postgresql" has none at all.
  return std::unexpected(StoreError::Kind::unsupported);
}

}  // namespace kestrin_remote::store
