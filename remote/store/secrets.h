#pragma once
// The secret fields of a backup target (the kind's fields of type "secret")
// live in the operating system's secret store, one item per target and field:
// service "Kestrin remote", account "<target id>/<field name>". This system
// only reads them.
//
// A job secrets map carries them to a job that must not touch the secret
// store itself: its key "__job_only" (empty value) marks it complete, and a
// store then takes its secrets from the map alone. The values are wiped when
// the map drops them.

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.h"
#include "remote/store/profile.h"

namespace kestrin_remote::secrets {

using Secret = kestrin::base::SecretString;
using JobSecrets = std::map<std::string, Secret, std::less<>>;

inline constexpr std::string_view kJobOnly = "__job_only";
inline constexpr std::string_view kService = "Kestrin remote";

// A failure of the secret store. It carries nothing: the store's own error
// never reaches a report.
struct Failure {
  bool operator==(const Failure&) const = default;
};

template <class T>
using Result = std::expected<T, Failure>;

// Where secrets are read from: the system's secret store, or a fake in tests.
class Source {
 public:
  virtual ~Source() = default;
  // The item of the service "Kestrin remote" and this account: its secret,
  // none when there is no such item, or a failure (no access, not UTF-8, a
  // platform error).
  virtual Result<std::optional<Secret>> lookup(std::string_view account) const = 0;
};

// The Secret Service of the session, through libsecret.
const Source& system_source();

// A handle of one item: its account.
struct Entry {
  std::string account;
};

// The item of a target field; fails when the id is not a target id.
Result<Entry> entry(std::string_view profile_id, std::string_view field);

// The item's secret, none when there is no item, or a failure.
Result<std::optional<Secret>> get(std::string_view profile_id, std::string_view field,
                                  const Source& source = system_source());

// The value a store uses for a secret field: a non-empty value of the map;
// else none when the map is marked complete; else the secret store's.
Result<std::optional<Secret>> resolve(const profile::Profile& profile, const JobSecrets& map,
                                      std::string_view field,
                                      const Source& source = system_source());

// All secret fields of the profile's kind, read into a map marked complete
// (a missing item as an empty value). On failure nothing read stays in memory.
Result<JobSecrets> for_job(const profile::Profile& profile, const Source& source = system_source());

// The fields of a profile that hold a secret in clear: a non-empty value under
// the name of a secret field of any kind (a password given to a kind that has
// none is still a password), in byte order of the names. Such a value belongs
// in the secret store; no store reads it from the profile.
std::vector<std::string> in_clear(const profile::Profile& profile);

}  // namespace kestrin_remote::secrets
