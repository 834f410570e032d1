#pragma once
// The store factory: the store of a target from its profile and the job
// secrets map. It makes no connection itself; every store connects when it
// is first used.

#include "remote/store/profile.h"
#include "remote/store/secrets.h"
#include "remote/store/store.h"

namespace kestrin_remote::store {

// The store of the profile's kind. A kind not in the table, a "cloud" kind,
// "postgresql", and every kind whose store this build does not have, fail
// with unsupported before anything else is read.
Result<StorePtr> open(const profile::Profile& profile, const secrets::JobSecrets& secrets);

}  // namespace kestrin_remote::store
