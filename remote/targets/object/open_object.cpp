#include "remote/store/open.h"
#include "remote/targets/object/connect.h"
#include "remote/targets/object/operator_store.h"

namespace kestrin_remote::store {

// The store of an object-storage kind: its client, the time-out and, for a
// share, the login kept for every operation.
Result<StorePtr> open_object_store(const profile::Profile& profile,
                                   const secrets::JobSecrets& secrets) {
  auto client = connect::operator_(profile, secrets);
  if (!client) return std::unexpected(reason(client.error().reason_word()));
  std::optional<ShareLogin> login;
  if (profile.kind == "share") login = ShareLogin{profile, secrets::Secret()};
  return std::make_unique<OperatorStore>(
      std::move(*client), std::chrono::duration_cast<std::chrono::milliseconds>(profile.timeout()),
      std::move(login));
}

}  // namespace kestrin_remote::store
