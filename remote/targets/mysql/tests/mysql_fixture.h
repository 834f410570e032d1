#pragma once
// What the tests of "mysql" targets share: one MariaDB server for the whole
// test binary (started before the first test, stopped after the last), a
// target profile on a table of its own, and the job's secrets.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "remote/store/open.h"
#include "remote/targets/mysql/tests/mariadb_server.h"

namespace kestrin_remote::store::mysql_fixture {

// The server's packet limit: rows of 8 KiB, so a few dozen kilobytes span
// several rows.
inline constexpr std::uint64_t kPacket = 65'536 + 8'192;
inline constexpr std::size_t kChunk = 8'192;

// The binary's server; null when it could not start (the cases skip).
extern db::testing::MariadbServer* server;

// A target on the server as "kestrin", pinned to its certificate, on a table
// no other case uses; `fields` replace or add fields.
profile::Profile mysql_profile(std::map<std::string, std::string> fields = {});
secrets::JobSecrets job_secrets(std::string password = "pw");
// The store the profile opens; null (and a failed expectation) when it cannot.
StorePtr make(const profile::Profile& p, const secrets::JobSecrets& s = job_secrets());

}  // namespace kestrin_remote::store::mysql_fixture
