/*
 * Gives a test what it needs to reach a scripted peer. The profile points at the peer's port and
 * pins its certificate, and store_of opens a store from such a profile and secrets it builds
 * itself, so the password given there must match the peer's script.
 */
#pragma once
// The target profile, secrets and store that reach a scripted TDS peer.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "remote/store/open.h"
#include "remote/targets/mssql/tests/tds_peer.h"

namespace kestrin_remote::mssql::testing {

inline profile::Profile profile_for(const TdsPeer& peer,
                                    std::map<std::string, std::string> fields = {}) {
  profile::Profile p;
  p.id = "00000000000000cc";
  p.name = "sql";
  p.kind = "mssql";
  p.fields = {{"host", "127.0.0.1"},   {"port", std::to_string(peer.port())},
              {"database", "kestrin"}, {"user", "kestrin"},
              {"timeout", "10"},       {"tls_pin", peer.cert().pin_colon}};
  // Assigning replaces a default of the same name, so a test can override "timeout" or add a new
  // field.
  for (auto& [k, v] : fields) p.fields[k] = v;
  return p;
}

inline secrets::JobSecrets job_secrets(std::string password = "pw") {
  secrets::JobSecrets s;
  s.emplace(std::string(secrets::kJobOnly), secrets::Secret());
  s.emplace("password", secrets::Secret(password));
  return s;
}

inline store::StorePtr store_of(const profile::Profile& p, std::string password = "pw") {
  auto s = store::open(p, job_secrets(password));
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

}  // namespace kestrin_remote::mssql::testing
